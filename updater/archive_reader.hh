// Reader of the update archive (".upk"): the whole file is loaded into
// memory, its product information read, items looked up by name through its
// index and decoded from xz into an open file. One archive slot per process.
// Messages go to standard error as "ERROR: " lines; results are error
// numbers (error_numbers.hh). Depends on liblzma, and on signature for
// hashing the signed bytes while the archive is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr uint64_t kMaxUpkSize = 524288000; // 500 MiB

// The archive's numbers are big-endian 32-bit words.
inline uint32_t be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

struct UpkItem
{
    UpkItem* next; // bucket chain
    uint32_t offset;
    uint32_t length;
    uint32_t flags; // permission bits for files made from the item
    char name[1];   // NUL-terminated, allocated to fit
};

struct UpkRange
{
    UpkRange* next;
    uint32_t offset;
    uint32_t length;
};

struct UpkArchive
{
    unsigned char* data = nullptr; // private memory, never a file mapping
    uint64_t size = 0;
    size_t capacity = 0; // bytes mapped at data
    UpkItem* buckets[256] = {};
    UpkRange* ranges = nullptr; // byte ranges handed out so far
    bool indexRead = false;
    // SHA-384 of the signed bytes, kept by the first signature check so that
    // the check with the other certificate does not hash the archive again.
    mutable bool signedDigestKnown = false;
    mutable unsigned char signedDigest[48] = {};
};

// The archive in the process's slot, or null.
UpkArchive* upk_current();

// Loads the file into a new archive in the slot (close the previous first).
// The file is opened without following a final symbolic link and without
// blocking; anything but a regular file fails as an unopenable file does
// ("ERROR: could not open file in upk_open()", 6).
int upk_open(const char* path);
// Frees the archive in the slot and the extraction buffers.
void upk_close();

// Channel and product version from the product-information block.
bool upk_read_product_info(const UpkArchive* archive, std::string& channel, std::string& version);

// The item of that name, or null. A non-empty item is handed out once per
// opened archive: items whose bytes overlap a range handed out before are
// refused ("ERROR: file content collision in upk_find_item()").
const UpkItem* upk_find_item(UpkArchive* archive, const char* name);

// Decodes the item into out.
int upk_extract_item(const UpkItem* item, FILE* out);

// 64-bit CityHash (1.0 series) of a byte string; picks the index bucket.
uint64_t CityHash64(const char* s, size_t len);
