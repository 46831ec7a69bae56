// What the patch apply benchmarks share: the generated pair of files (an old
// file and the edits that make the new one), a child process per measured
// application with its time and peak memory, and the draft path of a "patch"
// action driven directly. Depends on the updater's patch action and Google
// Benchmark.
#pragma once

#include "patch_action.hh"
#include "updater_state.hh"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace patch_bench
{

constexpr size_t kChunk = 1u << 20;
constexpr uint32_t kInserted = 256; // new bytes after each chunk
constexpr int32_t kSkipped = 128;   // old bytes skipped after each chunk

// Size of the old file: 100 MiB, or PATCH_BENCH_MIB mebibytes (for a quick run).
inline size_t OldSize()
{
    const char* mib = std::getenv("PATCH_BENCH_MIB");
    const long value = mib ? std::strtol(mib, nullptr, 10) : 0;
    return size_t(value > 0 && value <= 1024 ? value : 100) << 20;
}

// One chunk of the new file: old bytes [old_position, old_position + length)
// with some bytes changed (added to, modulo 256, never by 0), followed by
// inserted bytes; the old position then moves on by length + skip.
struct Chunk
{
    uint32_t old_position = 0;
    uint32_t length = 0;
    std::map<uint32_t, uint8_t> changes; // offset in the chunk -> byte added
    std::vector<uint8_t> inserted;
    int32_t skip = 0;
};

// The shape of a program rebuilt with small changes: nearly all of the new
// file is old bytes with sparse changes.
struct Pair
{
    std::vector<uint8_t> old_data;
    std::vector<Chunk> chunks;
    size_t new_size = 0;
};

inline Pair MakePair()
{
    const size_t old_size = OldSize();
    Pair pair;
    std::mt19937 rng(1);
    pair.old_data.resize(old_size);
    // Code-like bytes: a small alphabet with runs, so that compressors have
    // something to do but the data is not trivial.
    for (size_t i = 0; i < old_size; ++i)
        pair.old_data[i] = (rng() % 4 == 0) ? uint8_t(rng()) : pair.old_data[i ? i - 1 : 0];

    size_t position = 0;
    while (position < old_size)
    {
        Chunk chunk;
        chunk.old_position = uint32_t(position);
        chunk.length = uint32_t(std::min(kChunk, old_size - position));
        for (int k = 0; k < 64; ++k)
        {
            const uint32_t at = rng() % chunk.length;
            chunk.changes[at] = uint8_t(rng() | 1); // a later change of a byte wins
        }
        for (uint32_t k = 0; k < kInserted; ++k) chunk.inserted.push_back(uint8_t(rng()));
        chunk.skip = position + chunk.length + kSkipped <= old_size
                         ? kSkipped
                         : int32_t(old_size - position - chunk.length);
        pair.new_size += chunk.length + kInserted;
        position += chunk.length + size_t(chunk.skip);
        pair.chunks.push_back(std::move(chunk));
    }
    return pair;
}

inline std::string MakeScratchDirectory(const char* name)
{
    std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    return pattern;
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// Lets the benchmark drive the draft path of a "patch" action directly.
class BenchPatch : public PatchFile
{
public:
    int Run(const std::string& rel, FILE* patch)
    {
        mRelPath = rel;
        mFile = std::string(gInstallDirPath) + "/" + rel;
        mPatchStream = patch;
        return LoadSourceFile(true);
    }
};

// Runs child() in a child process per iteration and records its wall time and
// peak resident set. The parent must not hold the pair's data when it forks,
// or the child's peak would count it.
template <typename Child>
void Measure(benchmark::State& state, size_t new_size, Child child)
{
    long peak_kib = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) _exit(child());
        int status = 0;
        struct rusage usage;
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
        {
            state.SkipWithError("the application failed");
            break;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        peak_kib = std::max(peak_kib, usage.ru_maxrss);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(new_size));
    state.counters["peak_rss_MiB"] = double(peak_kib) / 1024.0;
}

// The draft path of a "patch" action on directory/old with the patch at
// patch_path, measured; the draft is directory/old.vtl-draft.
inline void MeasurePatchAction(benchmark::State& state, const std::string& directory,
                               const std::string& patch_path, size_t new_size)
{
    snprintf(gInstallDirPath, sizeof gInstallDirPath, "%s", directory.c_str());
    sStagedUpdate = false;
    Measure(state, new_size,
            [&]
            {
                FILE* patch = fopen(patch_path.c_str(), "rb");
                if (!patch) return 1;
                BenchPatch action;
                return action.Run("old", patch) == 0 ? 0 : 1;
            });
}

// Runs the registered benchmarks, then removes the scratch directory.
inline int RunBenchmarks(int argc, char** argv, const std::string& (*directory)())
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system(("rm -rf '" + directory() + "'").c_str());
    return 0;
}

} // namespace patch_bench
