// The QZDIFF10 patch format: a 32-byte big-endian header, a control block of
// (copy-with-add, insert, seek) triples, a diff block and an extra block.
// BsdiffPatchHandler reads and applies it for the patch actions; it depends
// only on the PatchHandler contract and the C library.
#pragma once

#include "patch_handler.hh"

#include <cstdint>

// The header's six numbers, in host order.
struct QzdiffHeader
{
    uint8_t tag[8];
    uint32_t slen;     // size of the file to be patched
    uint32_t scrc32;   // CRC of the file to be patched (CRC-32/BZIP2)
    uint32_t dlen;     // size of the patched file
    uint32_t cblen;    // control block length, a multiple of 12
    uint32_t difflen;  // diff block length
    uint32_t extralen; // extra block length; the blocks end the file
};

constexpr size_t qzdiff_header_size = 32;

// CRC-32 in its most-significant-bit-first form (polynomial 0x04C11DB7,
// initial value and final complement 0xFFFFFFFF); the CRC of no bytes is 0.
uint32_t qzdiff_crc32(const uint8_t* buffer, size_t length);

// Adds source[i] to diff[i] (modulo 256) for i below length: the copy-with-add
// of a triple.
void qzdiff_add(uint8_t* diff, const uint8_t* source, size_t length);

// Handler of one QZDIFF10 patch. The patch stream is borrowed from the action,
// which owns it; ReadHeader leaves it positioned after the header for Apply.
class BsdiffPatchHandler final : public PatchHandler
{
public:
    BsdiffPatchHandler() = default;

    int ComputeCrc(const uint8_t* buffer, size_t length, uint32_t* crc) override;
    uint32_t GetSourceSize() override { return mHeader.slen; }
    uint32_t GetDestSize() override { return mHeader.dlen; }
    uint32_t GetSourceCrc() override { return mHeader.scrc32; }

    // Applies the control, diff and extra blocks to source (header.slen bytes)
    // and writes the result to out. The control block is read whole; the diff
    // and extra blocks are read side by side in steps of 1 MiB, each step added
    // and written while it is in the cache, so the patch is read once, the
    // result written once, and memory stays small whatever the sizes. Returns 0
    // once exactly header.dlen bytes were written and flushed; 6 when the patch
    // is shorter than announced; 12 without memory; 41 for a control block
    // that is not whole triples, control data outside its bounds or a result
    // of another size; 64 when out refuses a write. Each part of a triple
    // (copy, insert) is checked before it is read or written, so nothing is
    // read outside the source or the blocks, and no more than header.dlen
    // bytes are written.
    int Apply(const uint8_t* source, size_t length, FILE* out) override;
    int Release() override { return 0; }

    // 6 when the header cannot be read or the stream examined; 41 when the tag
    // is not "QZDIFF10" or the block lengths do not add up to the file's size.
    int ReadHeader(FILE* patch) override;

    const QzdiffHeader& header() const { return mHeader; }

private:
    FILE* mPatch = nullptr;
    QzdiffHeader mHeader{};
};
