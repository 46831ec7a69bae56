// Applying a Trellis patch of one raw element between two 100 MiB files: the
// whole "patch" action path (source read, CRC check, the Trellis handler with
// its mapped patch and mapped new file), and the engine alone into memory.
// Each run is a child process, so time and peak memory (maximum resident set)
// are those of one application. The pair is the one of the QZDIFF10
// benchmark: 1 MiB chunks copied with 64 changed bytes each (raw deltas),
// 256 inserted bytes after each (extra data) and 128 old bytes skipped.
#include "patch_action.hh"
#include "updater_state.hh"

#include "tools/trellis_writer.hh"
#include "trellis/base/files/file.hh"
#include "trellis/base/files/memory_mapped_file.hh"
#include "trellis/components/trellis/patch_reader.hh"
#include "trellis/components/trellis/trellis_apply.hh"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t kOldSize = 100u << 20;
constexpr size_t kChunk = 1u << 20;
constexpr uint32_t kInserted = 256;
constexpr int32_t kSkipped = 128;

struct Files
{
    std::string dir, old_path, patch_path;
    size_t new_size = 0;
};

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

const Files& GetFiles()
{
    static Files files = []
    {
        Files f;
        char pattern[] = "/tmp/trellis-bench-XXXXXX";
        if (!mkdtemp(pattern)) abort();
        f.dir = pattern;
        f.old_path = f.dir + "/old";
        f.patch_path = f.dir + "/patch.trellis";

        std::mt19937 rng(1);
        std::vector<uint8_t> old_data(kOldSize);
        for (size_t i = 0; i < kOldSize; ++i)
            old_data[i] = (rng() % 4 == 0) ? uint8_t(rng()) : old_data[i ? i - 1 : 0];

        trellis_writer::Element element;
        std::vector<uint8_t> new_data;
        new_data.reserve(kOldSize + kOldSize / kChunk * kInserted + kInserted);
        size_t position = 0;
        uint32_t copy_base = 0;
        while (position < kOldSize)
        {
            const uint32_t x = uint32_t(std::min(kChunk, kOldSize - position));
            std::map<uint32_t, uint8_t> changes; // last write of a position wins
            for (int k = 0; k < 64; ++k)
            {
                const uint32_t at = rng() % x;
                changes[at] = uint8_t(rng() | 1);
            }
            const size_t dst = new_data.size();
            new_data.insert(new_data.end(), old_data.begin() + position,
                            old_data.begin() + position + x);
            element.equivalences.push_back({uint32_t(position), uint32_t(dst), x});
            for (auto [at, diff] : changes)
            {
                new_data[dst + at] = uint8_t(new_data[dst + at] + diff);
                element.raw_deltas.push_back({copy_base + at, diff});
            }
            copy_base += x;
            for (uint32_t k = 0; k < kInserted; ++k)
            {
                const uint8_t byte = uint8_t(rng());
                new_data.push_back(byte);
                element.extra_data.push_back(byte);
            }
            const int32_t z =
                position + x + kSkipped <= kOldSize ? kSkipped : int32_t(kOldSize - position - x);
            position += x + size_t(z);
        }
        element.old_length = uint32_t(old_data.size());
        element.new_length = uint32_t(new_data.size());
        f.new_size = new_data.size();
        const trellis_writer::Bytes patch =
            trellis_writer::EncodePatch(trellis_writer::HeaderFor(old_data, new_data), {element});
        if (!WriteFile(f.old_path, old_data) || !WriteFile(f.patch_path, patch)) abort();
        return f;
    }();
    return files;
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

template <typename Child>
void Measure(benchmark::State& state, Child child)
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
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(GetFiles().new_size));
    state.counters["peak_rss_MiB"] = double(peak_kib) / 1024.0;
}

void BM_TrellisPatchAction(benchmark::State& state)
{
    const Files& f = GetFiles();
    snprintf(gInstallDirPath, sizeof gInstallDirPath, "%s", f.dir.c_str());
    sStagedUpdate = false;
    Measure(state,
            [&]
            {
                FILE* patch = fopen(f.patch_path.c_str(), "rb");
                if (!patch) return 1;
                BenchPatch action;
                return action.Run("old", patch) == 0 ? 0 : 1; // writes old.vtl-draft
            });
}

// The engine alone: the patch mapped read-only, the old file mapped, the new
// element built in memory.
void BM_TrellisEngineApply(benchmark::State& state)
{
    const Files& f = GetFiles();
    Measure(
        state,
        [&]
        {
            base::MemoryMappedFile patch_file, old_file;
            if (!patch_file.Initialize(
                    base::File(base::ScopedFD(open(f.patch_path.c_str(), O_RDONLY))), 0, 0,
                    base::MemoryMappedFile::READ_ONLY) ||
                !old_file.Initialize(base::File(base::ScopedFD(open(f.old_path.c_str(), O_RDONLY))),
                                     0, 0, base::MemoryMappedFile::READ_ONLY))
                return 1;
            std::optional<trellis::TrellisPatch> patch =
                trellis::ReadPatch({patch_file.data(), patch_file.length()});
            if (!patch) return 1;
            std::vector<uint8_t> new_file(patch->header.new_size);
            for (const trellis::PatchElement& element : patch->elements)
            {
                const trellis::ElementMatch& match = element.element_match();
                if (!trellis::ApplyElement(
                        element.exe_type(), {old_file.data() + match.old_offset, match.old_length},
                        element, {new_file.data() + match.new_offset, match.new_length}))
                    return 1;
            }
            benchmark::DoNotOptimize(new_file.data());
            return 0;
        });
}

BENCHMARK(BM_TrellisPatchAction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_TrellisEngineApply)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system(("rm -rf '" + GetFiles().dir + "'").c_str());
    return 0;
}
