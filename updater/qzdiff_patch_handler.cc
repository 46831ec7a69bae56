// Reading and applying QZDIFF10 patches. The control block is read into
// memory; the diff and extra blocks are streamed from the patch by position in
// steps that stay in the cache; the source is the caller's in-memory copy of
// the old file.
#include "qzdiff_patch_handler.hh"

#include "error_numbers.hh"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr size_t kStep = 1u << 20; // block bytes read, added and written at a time

uint32_t read_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Tables for eight bytes at a time: kCrcTables[k][b] is the CRC contribution
// of byte b followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables()
{
    CrcTables tables{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        tables[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            tables[k][i] = (tables[k - 1][i] << 8) ^ tables[0][tables[k - 1][i] >> 24];
    return tables;
}

constexpr CrcTables kCrcTables = make_crc_tables();

// Writes all of [data, data + size) or reports the refusal.
bool write_all(FILE* out, const uint8_t* data, size_t size)
{
    return size == 0 || fwrite(data, 1, size, out) == size;
}

// Reads exactly size bytes at offset, or reports a short patch.
bool read_at(int fd, uint8_t* data, size_t size, off_t offset)
{
    while (size > 0)
    {
        const ssize_t n = pread(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

// One block of the patch read in order, by position, so that the diff and
// extra blocks can be read side by side through one descriptor.
struct BlockCursor
{
    off_t offset;
    uint32_t left;
};

// Reads the next length bytes of the block in steps into step_buffer; each
// step goes to use(bytes, count), which returns an error number or 0.
template <typename Use>
int stream_block(int fd, BlockCursor& block, uint32_t length, uint8_t* step_buffer, Use use)
{
    for (uint32_t done = 0; done < length;)
    {
        const size_t n = length - done < kStep ? length - done : kStep;
        if (!read_at(fd, step_buffer, n, block.offset)) return READ_ERROR;
        block.offset += off_t(n);
        block.left -= uint32_t(n);
        if (const int rv = use(step_buffer, n, done)) return rv;
        done += uint32_t(n);
    }
    return UPDATE_OK;
}

} // namespace

uint32_t qzdiff_crc32(const uint8_t* buffer, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (; length >= 8; buffer += 8, length -= 8)
    {
        crc ^= read_be32(buffer);
        crc = kCrcTables[7][crc >> 24] ^ kCrcTables[6][(crc >> 16) & 0xFF] ^
              kCrcTables[5][(crc >> 8) & 0xFF] ^ kCrcTables[4][crc & 0xFF] ^
              kCrcTables[3][buffer[4]] ^ kCrcTables[2][buffer[5]] ^ kCrcTables[1][buffer[6]] ^
              kCrcTables[0][buffer[7]];
    }
    for (; length > 0; ++buffer, --length) crc = (crc << 8) ^ kCrcTables[0][(crc >> 24) ^ *buffer];
    return ~crc;
}

void qzdiff_add(uint8_t* diff, const uint8_t* source, size_t length)
{
    // Sixteen lanes at a time through the compiler's vector types; the
    // byte-wise loop is not vectorised at every optimisation level.
    typedef uint8_t Lanes __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + sizeof(Lanes) <= length; i += sizeof(Lanes))
    {
        Lanes d, s;
        memcpy(&d, diff + i, sizeof d);
        memcpy(&s, source + i, sizeof s);
        d += s;
        memcpy(diff + i, &d, sizeof d);
    }
    for (; i < length; ++i) diff[i] = uint8_t(diff[i] + source[i]);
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
    const int fd = fileno(mPatch);
    const off_t start = ftello(mPatch); // right after the header
    if (start < 0) return READ_ERROR;
    std::unique_ptr<uint8_t[]> control(new (std::nothrow) uint8_t[mHeader.cblen ? mHeader.cblen : 1]);
    std::unique_ptr<uint8_t[]> step(new (std::nothrow) uint8_t[kStep]);
    if (!control || !step) return PATCH_MEM_ERROR;
    if (!read_at(fd, control.get(), mHeader.cblen, start)) return READ_ERROR;
    if (mHeader.cblen % 12 != 0) return UNUSABLE_PATCH_ERROR;

    BlockCursor diff{start + off_t(mHeader.cblen), mHeader.difflen};
    BlockCursor extra{diff.offset + off_t(mHeader.difflen), mHeader.extralen};
    size_t source_pos = 0;
    size_t written = 0;
    for (const uint8_t* triple = control.get(); triple != control.get() + mHeader.cblen;
         triple += 12)
    {
        const uint32_t x = read_be32(triple);
        const uint32_t y = read_be32(triple + 4);
        const int32_t z = int32_t(read_be32(triple + 8));

        if (x > mHeader.slen - source_pos || x > diff.left) return UNUSABLE_PATCH_ERROR;
        // The result may not outgrow the size the patch announces.
        if (x > mHeader.dlen - written) return UNUSABLE_PATCH_ERROR;
        int rv = stream_block(fd, diff, x, step.get(),
                              [&](uint8_t* bytes, size_t n, uint32_t done)
                              {
                                  qzdiff_add(bytes, source + source_pos + done, n);
                                  return write_all(out, bytes, n) ? UPDATE_OK : PATCH_WRITE_ERROR;
                              });
        if (rv) return rv;
        written += x;

        if (y > extra.left || y > mHeader.dlen - written) return UNUSABLE_PATCH_ERROR;
        rv = stream_block(fd, extra, y, step.get(),
                          [&](uint8_t* bytes, size_t n, uint32_t)
                          { return write_all(out, bytes, n) ? UPDATE_OK : PATCH_WRITE_ERROR; });
        if (rv) return rv;
        written += y;

        const int64_t moved = int64_t(source_pos) + x + z;
        if (moved < 0 || moved > int64_t(mHeader.slen)) return UNUSABLE_PATCH_ERROR;
        source_pos = size_t(moved);
    }

    // A short result would leave the reserved tail of the new file as zeros.
    if (written != mHeader.dlen) return UNUSABLE_PATCH_ERROR;
    // A write error may surface only when the buffered tail goes out.
    if (fflush(out) != 0) return PATCH_WRITE_ERROR;
    return UPDATE_OK;
}
