// Reading and applying QZDIFF10 patches. The whole block data is read into
// memory once; the source is the caller's in-memory copy of the old file.
#include "qzdiff_patch_handler.hh"

#include "error_numbers.hh"

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace
{

uint32_t read_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// Writes all of [data, data + size) or reports the refusal.
bool write_all(FILE* out, const uint8_t* data, size_t size)
{
    return size == 0 || fwrite(data, 1, size, out) == size;
}

} // namespace

uint32_t qzdiff_crc32(const uint8_t* buffer, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ crc_table[(crc >> 24) ^ buffer[i]];
    return ~crc;
}

int qzdiff_apply_blocks(const QzdiffHeader& header, uint8_t* blocks, const uint8_t* source,
                        FILE* out)
{
    if (header.cblen % 12 != 0) return UNUSABLE_PATCH_ERROR;

    const uint8_t* control = blocks;
    const uint8_t* control_end = blocks + header.cblen;
    uint8_t* diff = blocks + header.cblen;
    uint8_t* diff_end = diff + header.difflen;
    const uint8_t* extra = diff_end;
    const uint8_t* extra_end = extra + header.extralen;
    size_t source_pos = 0;
    size_t written = 0;

    for (; control != control_end; control += 12)
    {
        const uint32_t x = read_be32(control);
        const uint32_t y = read_be32(control + 4);
        const int32_t z = int32_t(read_be32(control + 8));

        if (x > header.slen - source_pos || x > size_t(diff_end - diff))
            return UNUSABLE_PATCH_ERROR;
        // The result may not outgrow the size the patch announces.
        if (x > header.dlen - written) return UNUSABLE_PATCH_ERROR;
        for (uint32_t i = 0; i < x; ++i) diff[i] = uint8_t(diff[i] + source[source_pos + i]);
        if (!write_all(out, diff, x)) return PATCH_WRITE_ERROR;
        written += x;

        if (y > size_t(extra_end - extra) || y > header.dlen - written) return UNUSABLE_PATCH_ERROR;
        if (!write_all(out, extra, y)) return PATCH_WRITE_ERROR;
        written += y;

        const int64_t moved = int64_t(source_pos) + x + z;
        if (moved < 0 || moved > int64_t(header.slen)) return UNUSABLE_PATCH_ERROR;
        source_pos = size_t(moved);
        diff += x;
        extra += y;
    }

    // A short result would leave the reserved tail of the new file as zeros.
    if (written != header.dlen) return UNUSABLE_PATCH_ERROR;
    return UPDATE_OK;
}

int BsdiffPatchHandler::ComputeCrc(const uint8_t* buffer, size_t length, uint32_t* crc)
{
    *crc = qzdiff_crc32(buffer, length);
    return UPDATE_OK;
}

int BsdiffPatchHandler::ReadHeader(FILE* patch)
{
    mPatch = patch;
    uint8_t raw[qzdiff_header_size];
    if (fread(raw, 1, sizeof raw, patch) != sizeof raw) return READ_ERROR;

    memcpy(mHeader.tag, raw, 8);
    mHeader.slen = read_be32(raw + 8);
    mHeader.scrc32 = read_be32(raw + 12);
    mHeader.dlen = read_be32(raw + 16);
    mHeader.cblen = read_be32(raw + 20);
    mHeader.difflen = read_be32(raw + 24);
    mHeader.extralen = read_be32(raw + 28);

    struct stat status;
    if (fstat(fileno(patch), &status) != 0) return READ_ERROR;

    if (memcmp(mHeader.tag, "QZDIFF10", 8) != 0) return UNUSABLE_PATCH_ERROR;
    const int64_t file_size = status.st_size;
    if (file_size < int64_t(qzdiff_header_size) || file_size > 2147483647)
        return UNUSABLE_PATCH_ERROR;
    int64_t rest = file_size - int64_t(qzdiff_header_size) - mHeader.cblen;
    if (rest < 0) return UNUSABLE_PATCH_ERROR;
    rest -= mHeader.difflen;
    if (rest < 0 || rest != mHeader.extralen) return UNUSABLE_PATCH_ERROR;
    return UPDATE_OK;
}

int BsdiffPatchHandler::Apply(const uint8_t* source, size_t, FILE* out)
{
    // ReadHeader bounded the sum by the patch's size, below 2 GiB.
    const size_t total = size_t(mHeader.cblen) + mHeader.difflen + mHeader.extralen;
    std::unique_ptr<uint8_t[]> blocks(new (std::nothrow) uint8_t[total ? total : 1]);
    if (!blocks) return PATCH_MEM_ERROR;
    if (fread(blocks.get(), 1, total, mPatch) != total) return READ_ERROR;

    const int result = qzdiff_apply_blocks(mHeader, blocks.get(), source, out);
    if (result != UPDATE_OK) return result;
    // A write error may surface only when the buffered tail goes out.
    if (fflush(out) != 0) return PATCH_WRITE_ERROR;
    return UPDATE_OK;
}
