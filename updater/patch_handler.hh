// The contract every binary patch format implements for the patch actions:
// read and check a patch, answer what the file to be patched must look like,
// and write the patched file. Depends only on the C library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One handler object serves one patch application. The caller owns the patch
// stream and the output stream; a handler never closes either. Every int result
// is an updater error number, 0 for success.
class PatchHandler
{
public:
    virtual ~PatchHandler() = default;

    // Stores in *crc the format's checksum of length bytes at buffer.
    virtual int ComputeCrc(const uint8_t* buffer, size_t length, uint32_t* crc) = 0;

    // What the file to be patched must be, and the size of the result; valid
    // only after ReadHeader returned 0.
    virtual uint32_t GetSourceSize() = 0;
    virtual uint32_t GetDestSize() = 0;
    virtual uint32_t GetSourceCrc() = 0;

    // Writes the patched file to out from the in-memory source (GetSourceSize()
    // bytes, already checked by the caller). On failure out holds undefined
    // contents and the caller discards it.
    virtual int Apply(const uint8_t* source, size_t length, FILE* out) = 0;

    // Drops whatever the handler still holds of the patch.
    virtual int Release() = 0;

    // Reads and checks the patch from the stream's start; 0 when it is of this
    // handler's format and usable. The handler may keep the stream for Apply.
    virtual int ReadHeader(FILE* patch) = 0;
};
