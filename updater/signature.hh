// Verification of an update archive's signature block against one signing
// certificate, through NSS (initialised by the caller without a database).
// Depends on archive_reader and NSS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct UpkArchive;

// 0 when the archive carries exactly one signature and it verifies with the
// public key of this DER certificate; -1 otherwise, with "ERROR: " lines on
// standard error.
int upk_verify_signatures(const UpkArchive* archive, const unsigned char* certData,
                          size_t certLength);

// Hashes the signed bytes of an archive while upk_open reads them into
// archive.data, so that upk_verify_signatures finds their digest ready.
// readUpTo(n) waits until at least n bytes were read and returns the count
// read so far, or returns less than n once reading has ended. The digest is
// kept in the archive only when the walk reached the end of reading; an
// archive whose signature block is malformed is left to the check itself.
void upk_hash_while_reading(UpkArchive& archive,
                            const std::function<uint64_t(uint64_t)>& readUpTo);

// The two signing certificates built into the program.
struct EmbeddedCertificate
{
    const unsigned char* data;
    size_t length;
};
extern const EmbeddedCertificate kSigningCertificates[2];
