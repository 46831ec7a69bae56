// Verification of an update archive's signature block against one signing
// certificate, through NSS (initialised by the caller without a database).
// Depends on archive_reader and NSS.
#pragma once

#include <cstddef>
#include <cstdint>

struct UpkArchive;

// 0 when the archive carries exactly one signature and it verifies with the
// public key of this DER certificate; -1 otherwise, with "ERROR: " lines on
// standard error.
int upk_verify_signatures(const UpkArchive* archive, const unsigned char* certData,
                          size_t certLength);

// The two signing certificates built into the program.
struct EmbeddedCertificate
{
    const unsigned char* data;
    size_t length;
};
extern const EmbeddedCertificate kSigningCertificates[2];
