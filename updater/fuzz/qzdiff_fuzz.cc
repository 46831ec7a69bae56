// Fuzz entry for the QZDIFF10 reader and applier over a fixed source. Each
// input runs twice: as it is (header checks), and with its block lengths made
// consistent with its size and its control numbers folded into small ranges,
// so that most inputs, text seeds included, drive the control loop.
#include "qzdiff_patch_handler.hh"

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

uint8_t g_source[512];
int g_patch_fd = -1;
FILE* g_sink = nullptr;

void put_be32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t get_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void run(const uint8_t* data, size_t size)
{
    if (ftruncate(g_patch_fd, 0) != 0 || pwrite(g_patch_fd, data, size, 0) != ssize_t(size)) return;
    FILE* patch = fdopen(dup(g_patch_fd), "rb");
    if (!patch) return;
    BsdiffPatchHandler handler;
    if (handler.ReadHeader(patch) == 0)
    {
        // The source is as large as the header says, up to the fixed buffer.
        const uint32_t slen = handler.GetSourceSize();
        if (slen <= sizeof g_source) handler.Apply(g_source, slen, g_sink);
    }
    handler.Release();
    fclose(patch);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (size_t i = 0; i < sizeof g_source; ++i) g_source[i] = uint8_t(i * 7 + (i >> 3));
    g_patch_fd = memfd_create("qzdiff-fuzz", 0);
    g_sink = fopen("/dev/null", "wb");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_patch_fd < 0 || !g_sink) return 0;
    run(data, size);
    if (size < qzdiff_header_size) return 0;

    std::string repaired(reinterpret_cast<const char*>(data), size);
    auto* bytes = reinterpret_cast<uint8_t*>(repaired.data());
    const uint32_t room = uint32_t(size - qzdiff_header_size);
    const uint32_t cblen = get_be32(bytes + 20) % (room + 1);
    const uint32_t difflen = get_be32(bytes + 24) % (room - cblen + 1);
    put_be32(bytes + 8, get_be32(bytes + 8) % (sizeof g_source + 1));
    put_be32(bytes + 20, cblen);
    put_be32(bytes + 24, difflen);
    put_be32(bytes + 28, room - cblen - difflen);
    for (uint32_t at = 0; at + 12 <= cblen; at += 12)
    {
        uint8_t* triple = bytes + qzdiff_header_size + at;
        put_be32(triple, get_be32(triple) % 257);
        put_be32(triple + 4, get_be32(triple + 4) % 257);
        put_be32(triple + 8, uint32_t(int32_t(get_be32(triple + 8) % 1025) - 512));
    }
    run(bytes, size);
    return 0;
}
