// Test-side writer of QZDIFF10 patches from explicit control triples, and
// small helpers to run a handler over in-memory data through real streams.
// Depends on the handler's header and the C library only.
#pragma once

#include "qzdiff_patch_handler.hh"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qzdiff_test
{

struct Triple
{
    uint32_t x;
    uint32_t y;
    int32_t z;
};

inline void put_be32(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(value >> shift));
}

// A patch description; the header fields are derived unless overridden.
struct PatchPlan
{
    std::string source;
    std::vector<Triple> triples = {};
    std::string diff = {};
    std::string extra = {};
    int64_t dest_size = -1;       // -1: the sum of all x and y
    int64_t source_size = -1;     // -1: source.size()
    int64_t source_crc = -1;      // -1: the CRC of source
    std::string raw_control = {}; // used instead of the triples when not empty
};

inline std::string write_patch(const PatchPlan& plan)
{
    std::string control = plan.raw_control;
    uint64_t produced = 0;
    if (control.empty())
        for (const Triple& t : plan.triples)
        {
            put_be32(control, t.x);
            put_be32(control, t.y);
            put_be32(control, uint32_t(t.z));
            produced += uint64_t(t.x) + t.y;
        }
    const auto* bytes = reinterpret_cast<const uint8_t*>(plan.source.data());
    std::string patch = "QZDIFF10";
    put_be32(patch, uint32_t(plan.source_size < 0 ? plan.source.size() : plan.source_size));
    put_be32(patch, uint32_t(plan.source_crc < 0 ? qzdiff_crc32(bytes, plan.source.size())
                                                 : plan.source_crc));
    put_be32(patch, uint32_t(plan.dest_size < 0 ? produced : plan.dest_size));
    put_be32(patch, uint32_t(control.size()));
    put_be32(patch, uint32_t(plan.diff.size()));
    put_be32(patch, uint32_t(plan.extra.size()));
    return patch + control + plan.diff + plan.extra;
}

// An anonymous file holding data, positioned at its start; closed by fclose.
inline FILE* stream_of(const std::string& data)
{
    FILE* f = tmpfile();
    if (f && !data.empty()) fwrite(data.data(), 1, data.size(), f);
    if (f) rewind(f);
    return f;
}

inline std::string contents_of(FILE* f)
{
    fflush(f);
    rewind(f);
    std::string data;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, got);
    return data;
}

inline std::string read_file(const std::string& path)
{
    std::string data;
    if (FILE* f = fopen(path.c_str(), "rb"))
    {
        data = contents_of(f);
        fclose(f);
    }
    return data;
}

inline void write_file(const std::string& path, const std::string& data)
{
    if (FILE* f = fopen(path.c_str(), "wb"))
    {
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
}

} // namespace qzdiff_test
