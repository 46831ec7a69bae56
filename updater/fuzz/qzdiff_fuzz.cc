// Fuzz entry for the QZDIFF10 reader and applier. Most inputs describe a patch
// rather than being one, so that mutations keep the header's sizes in step
// with the blocks and reach the apply loop and its bounds checks; chosen
// parts are made wrong on purpose. Every patch is read and applied over a
// source of exactly the announced size (a heap block, so that a read past it
// is caught), and the outcome is compared with a plain model of the format:
// the same result code, and on success the same bytes.
//
// Input layout, read from the front (a missing byte reads as 0):
//   form      1 byte: 0x80 = the rest of the input is the patch file as it
//             is; otherwise flags of what to get wrong (0: nothing): 0x01 the
//             tag, 0x02 the result size, 0x04 the file size, 0x08 a control
//             block length that is no multiple of 12, 0x10 wide control
//             numbers, 0x20 the diff and extra block lengths, 0x40 an output
//             that refuses writes past a limit
//   slen      2 bytes, big-endian, modulo 513: the source size
//   count     1 byte, modulo 17: the number of control triples
//   triples   copy length, insert length and seek: 1 byte each (the seek
//             signed), or 4 big-endian bytes each when wide
//   deltas    4 signed bytes: added to the result size, the file size, the
//             diff length and the extra length when their flag is set
//   limit     2 bytes, big-endian: the output's limit in its low 15 bits;
//             the high bit makes the output unbuffered
//   data      the diff block, then the extra block
// Seeds: corpus/qzdiff_fuzz (written by make_seeds.py).
#include "error_numbers.hh"
#include "qzdiff_patch_handler.hh"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{

// Large enough for every bounds check, small enough for thousands of runs a
// second: wide control numbers get blocks of at most this size.
constexpr size_t max_block = 1 << 12;
constexpr uint8_t tag_wrong = 0x01, dlen_wrong = 0x02, size_wrong = 0x04,
                  cblen_ragged = 0x08, wide = 0x10, blocks_wrong = 0x20,
                  output_refuses = 0x40, raw = 0x80;

int g_patch_fd = -1;

struct Reader
{
    const uint8_t* pos;
    const uint8_t* end;

    uint8_t byte() { return pos == end ? 0 : *pos++; }
    uint32_t be32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
};

void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (24 - 8 * i)));
}

uint32_t get_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint8_t source_byte(size_t i)
{
    return uint8_t(i * 7 + (i >> 3));
}

// Adds a signed delta to a size, never below 0.
size_t moved(size_t value, int8_t delta)
{
    if (delta >= 0) return value + size_t(delta);
    return size_t(-delta) > value ? 0 : value - size_t(-delta);
}

// Where the patched bytes go: all of them, or (when limited) none once a
// write would pass the limit.
struct Output
{
    bool limited = false;
    bool unbuffered = false;
    size_t limit = 0;
};

// Builds a patch file from a description (see the layout above).
std::vector<uint8_t> build_patch(Reader in, uint8_t form, Output& output)
{
    const uint32_t slen = (uint32_t(in.byte()) << 8 | in.byte()) % 513;
    const unsigned count = in.byte() % 17;
    std::vector<uint8_t> control;
    uint64_t copied = 0, inserted = 0;
    for (unsigned i = 0; i < count; ++i)
    {
        uint32_t x, y, z;
        if (form & wide)
            x = in.be32(), y = in.be32(), z = in.be32();
        else
            x = in.byte(), y = in.byte(), z = uint32_t(int32_t(int8_t(in.byte())));
        put_be32(control, x);
        put_be32(control, y);
        put_be32(control, z);
        copied += x;
        inserted += y;
    }
    const int8_t dlen_delta = int8_t(in.byte()), size_delta = int8_t(in.byte()),
                 diff_delta = int8_t(in.byte()), extra_delta = int8_t(in.byte());
    const uint16_t limit = uint16_t(in.byte() << 8 | in.byte());
    output.limited = form & output_refuses;
    output.unbuffered = limit & 0x8000;
    output.limit = limit & 0x7FFF;
    if (form & cblen_ragged) control.resize(control.size() + 1 + (dlen_delta & 7));

    size_t difflen = copied < max_block ? size_t(copied) : max_block;
    size_t extralen = inserted < max_block ? size_t(inserted) : max_block;
    if (form & blocks_wrong)
    {
        difflen = moved(difflen, diff_delta);
        extralen = moved(extralen, extra_delta);
    }
    uint32_t dlen = uint32_t(copied + inserted);
    if (form & dlen_wrong) dlen += uint32_t(int32_t(dlen_delta));

    std::vector<uint8_t> patch(qzdiff_header_size);
    memcpy(patch.data(), form & tag_wrong ? "QZDIFF11" : "QZDIFF10", 8);
    patch.resize(8);
    put_be32(patch, slen);
    put_be32(patch, 0); // the source's CRC is the caller's to check
    put_be32(patch, dlen);
    put_be32(patch, uint32_t(control.size()));
    put_be32(patch, uint32_t(difflen));
    put_be32(patch, uint32_t(extralen));
    patch.insert(patch.end(), control.begin(), control.end());
    const size_t given = std::min(difflen + extralen, size_t(in.end - in.pos));
    patch.insert(patch.end(), in.pos, in.pos + given);
    patch.resize(patch.size() + difflen + extralen - given); // zeros past the input
    if (form & size_wrong) patch.resize(moved(patch.size(), size_delta));
    return patch;
}

struct Outcome
{
    int read_result = UPDATE_OK;
    int apply_result = UPDATE_OK;
    std::vector<uint8_t> output;
};

// The format as the header describes it, written for clarity. An output
// that refuses a write (unbuffered, so at that write) ends with 64.
Outcome model(const std::vector<uint8_t>& patch, const Output& sink)
{
    Outcome out;
    if (patch.size() < qzdiff_header_size)
    {
        out.read_result = READ_ERROR;
        return out;
    }
    const uint8_t* h = patch.data();
    const uint64_t slen = get_be32(h + 8), dlen = get_be32(h + 16), cblen = get_be32(h + 20),
                   difflen = get_be32(h + 24), extralen = get_be32(h + 28);
    if (memcmp(h, "QZDIFF10", 8) != 0 || patch.size() - qzdiff_header_size !=
                                             cblen + difflen + extralen)
    {
        out.read_result = UNUSABLE_PATCH_ERROR;
        return out;
    }
    out.apply_result = UNUSABLE_PATCH_ERROR;
    if (slen > max_block || cblen % 12 != 0) return out;
    const uint8_t* control = h + qzdiff_header_size;
    const uint8_t* diff = control + cblen;
    const uint8_t* extra = diff + difflen;
    uint64_t source_pos = 0, diff_pos = 0, extra_pos = 0;
    auto refused = [&](uint64_t count)
    { return sink.limited && count != 0 && out.output.size() + count > sink.limit; };
    for (uint64_t at = 0; at < cblen; at += 12)
    {
        const uint64_t x = get_be32(control + at), y = get_be32(control + at + 4);
        const int64_t z = int32_t(get_be32(control + at + 8));
        if (source_pos + x > slen || diff_pos + x > difflen || out.output.size() + x > dlen)
            return out;
        if (refused(x))
        {
            out.apply_result = PATCH_WRITE_ERROR;
            return out;
        }
        for (uint64_t i = 0; i < x; ++i)
            out.output.push_back(uint8_t(diff[diff_pos + i] + source_byte(source_pos + i)));
        if (extra_pos + y > extralen || out.output.size() + y > dlen) return out;
        if (refused(y))
        {
            out.apply_result = PATCH_WRITE_ERROR;
            return out;
        }
        out.output.insert(out.output.end(), extra + extra_pos, extra + extra_pos + y);
        const int64_t next = int64_t(source_pos + x) + z;
        if (next < 0 || next > int64_t(slen)) return out;
        source_pos = uint64_t(next);
        diff_pos += x;
        extra_pos += y;
    }
    if (out.output.size() != dlen) return out;
    out.apply_result = UPDATE_OK;
    return out;
}

struct Sink
{
    Output rules;
    std::vector<uint8_t> bytes;
};

ssize_t sink_write(void* cookie, const char* data, size_t size)
{
    Sink& sink = *static_cast<Sink*>(cookie);
    // 0 is the refusal (fopencookie: a write function never returns less).
    if (sink.rules.limited && sink.bytes.size() + size > sink.rules.limit) return 0;
    sink.bytes.insert(sink.bytes.end(), data, data + size);
    return ssize_t(size);
}

Outcome run(const std::vector<uint8_t>& patch_bytes, const Output& rules)
{
    Outcome out;
    if (ftruncate(g_patch_fd, 0) != 0 ||
        pwrite(g_patch_fd, patch_bytes.data(), patch_bytes.size(), 0) !=
            ssize_t(patch_bytes.size()) ||
        lseek(g_patch_fd, 0, SEEK_SET) != 0)
        abort();
    FILE* patch = fdopen(dup(g_patch_fd), "rb");
    if (!patch) abort();
    BsdiffPatchHandler handler;
    out.read_result = handler.ReadHeader(patch);
    if (out.read_result == UPDATE_OK)
    {
        const uint32_t slen = handler.GetSourceSize();
        out.apply_result = UNUSABLE_PATCH_ERROR;
        if (slen <= max_block)
        {
            std::unique_ptr<uint8_t[]> source(new uint8_t[slen]);
            for (size_t i = 0; i < slen; ++i) source[i] = source_byte(i);
            Sink sink{rules, {}};
            FILE* output = fopencookie(&sink, "wb", {nullptr, sink_write, nullptr, nullptr});
            if (!output) abort();
            if (rules.unbuffered) setvbuf(output, nullptr, _IONBF, 0);
            out.apply_result = handler.Apply(source.get(), slen, output);
            fclose(output);
            if (out.apply_result == UPDATE_OK) out.output = std::move(sink.bytes);
        }
    }
    handler.Release();
    fclose(patch);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_patch_fd = memfd_create("qzdiff-fuzz", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_patch_fd < 0 || size == 0 || size > 1 << 20) return 0;
    const uint8_t form = data[0];
    Output rules;
    const std::vector<uint8_t> patch = form == raw
                                           ? std::vector<uint8_t>(data + 1, data + size)
                                           : build_patch({data + 1, data + size}, form, rules);
    const Outcome expected = model(patch, rules);
    const Outcome got = run(patch, rules);
    if (got.read_result != expected.read_result) abort();
    if (got.read_result != UPDATE_OK) return 0;
    // A source larger than the model's bound is never applied here.
    if (get_be32(patch.data() + 8) > max_block) return 0;
    bool agree = got.apply_result == expected.apply_result;
    // A buffered output may refuse a write only when the buffer goes out:
    // later than the model says, or earlier than a later bounds check.
    if (rules.limited && !rules.unbuffered && expected.apply_result != UPDATE_OK)
        agree = got.apply_result == UNUSABLE_PATCH_ERROR || got.apply_result == PATCH_WRITE_ERROR;
    if (!agree || (got.apply_result == UPDATE_OK && got.output != expected.output))
    {
        fprintf(stderr, "apply gave %d and %zu bytes, the model %d and %zu bytes\n",
                got.apply_result, got.output.size(), expected.apply_result,
                expected.output.size());
        abort();
    }
    return 0;
}
