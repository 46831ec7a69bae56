// Applying a QZDIFF10 patch between two 100 MiB files through the updater's
// patch action (source read, CRC check, handler apply into the draft), beside
// bspatch on the equivalent BSDIFF40 patch. Each run is a child process, so
// time and peak memory (maximum resident set) are those of one application.
// Input: a generated old file, and a new file made of it by sparse byte
// changes in every chunk (the diff block), inserted bytes (the extra block)
// and skipped bytes (forward seeks): the shape of a program rebuilt with small
// changes, where nearly all data goes through copy-with-add.
#include "patch_action.hh"
#include "qzdiff_patch_handler.hh"
#include "updater_state.hh"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t kOldSize = 100u << 20;
constexpr size_t kChunk = 1u << 20;
constexpr uint32_t kInserted = 256; // extra bytes after each chunk
constexpr int32_t kSkipped = 128;   // old bytes skipped after each chunk

struct Files
{
    std::string dir, old_path, patch_path, bsdiff_path;
    size_t new_size = 0;
};

void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// Writes the old file, the QZDIFF10 patch and its BSDIFF40 twin once.
const Files& files()
{
    static Files f = []
    {
        Files f;
        char pattern[] = "/tmp/qzdiff-bench-XXXXXX";
        if (!mkdtemp(pattern)) abort();
        f.dir = pattern;
        f.old_path = f.dir + "/old";
        f.patch_path = f.dir + "/patch.qz";
        f.bsdiff_path = f.dir + "/patch.bsdiff";

        std::mt19937 rng(1);
        std::vector<uint8_t> old_data(kOldSize);
        // Code-like bytes: a small alphabet with runs, so that bzip2 has
        // something to do but the data is not trivial.
        for (size_t i = 0; i < kOldSize; ++i)
            old_data[i] = (rng() % 4 == 0) ? uint8_t(rng()) : old_data[i ? i - 1 : 0];

        std::vector<uint8_t> control, diff, extra;
        size_t pos = 0;
        while (pos < kOldSize)
        {
            const uint32_t x = uint32_t(std::min(kChunk, kOldSize - pos));
            const size_t diff_start = diff.size();
            diff.resize(diff_start + x);
            for (int k = 0; k < 64; ++k) diff[diff_start + rng() % x] = uint8_t(rng() | 1);
            for (uint32_t k = 0; k < kInserted; ++k) extra.push_back(uint8_t(rng()));
            const int32_t z =
                pos + x + kSkipped <= kOldSize ? kSkipped : int32_t(kOldSize - pos - x);
            put_be32(control, x);
            put_be32(control, kInserted);
            put_be32(control, uint32_t(z));
            f.new_size += x + kInserted;
            pos += x + size_t(z);
        }

        std::vector<uint8_t> patch = {'Q', 'Z', 'D', 'I', 'F', 'F', '1', '0'};
        put_be32(patch, uint32_t(kOldSize));
        put_be32(patch, qzdiff_crc32(old_data.data(), old_data.size()));
        put_be32(patch, uint32_t(f.new_size));
        put_be32(patch, uint32_t(control.size()));
        put_be32(patch, uint32_t(diff.size()));
        put_be32(patch, uint32_t(extra.size()));
        patch.insert(patch.end(), control.begin(), control.end());
        patch.insert(patch.end(), diff.begin(), diff.end());
        patch.insert(patch.end(), extra.begin(), extra.end());
        if (!write_file(f.old_path, old_data) || !write_file(f.patch_path, patch)) abort();

        const std::string convert = std::string("python3 '") + JEX_SOURCE_DIR +
                                    "/updater/tools/qzdiff_patch.py' to-bsdiff '" + f.patch_path +
                                    "' '" + f.bsdiff_path + "'";
        if (std::system(convert.c_str()) != 0) abort();
        return f;
    }();
    return f;
}

// Lets the benchmark drive the draft path of a "patch" action directly.
class BenchPatch : public PatchFile
{
public:
    int run(const std::string& rel, FILE* patch)
    {
        mRelPath = rel;
        mFile = std::string(gInstallDirPath) + "/" + rel;
        mPatchStream = patch;
        return LoadSourceFile(true);
    }
};

// Runs child() in a child process; returns its wall time and peak RSS.
template <typename Child>
void measure(benchmark::State& state, Child child)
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
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(files().new_size));
    state.counters["peak_rss_MiB"] = double(peak_kib) / 1024.0;
}

void BM_QzdiffPatchAction(benchmark::State& state)
{
    const Files& f = files();
    snprintf(gInstallDirPath, sizeof gInstallDirPath, "%s", f.dir.c_str());
    sStagedUpdate = false;
    measure(state,
            [&]
            {
                FILE* patch = fopen(f.patch_path.c_str(), "rb");
                if (!patch) return 1;
                BenchPatch action;
                return action.run("old", patch) == 0 ? 0 : 1; // writes old.vtl-draft
            });
}

void BM_Bspatch(benchmark::State& state)
{
    const Files& f = files();
    const std::string out = f.dir + "/by-bspatch";
    measure(state,
            [&]
            {
                execlp("bspatch", "bspatch", f.old_path.c_str(), out.c_str(), f.bsdiff_path.c_str(),
                       static_cast<char*>(nullptr));
                return 127;
            });
}

BENCHMARK(BM_QzdiffPatchAction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Bspatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Files& f = files();
    std::system(("rm -rf '" + f.dir + "'").c_str());
    return 0;
}
