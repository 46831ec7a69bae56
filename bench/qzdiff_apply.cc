// Applying a QZDIFF10 patch between two 100 MiB files through the updater's
// patch action (source read, CRC check, handler apply into the draft), beside
// bspatch on the equivalent BSDIFF40 patch. Each run is a child process, so
// time and peak memory (maximum resident set) are those of one application.
// The pair (patch_bench_support.hh): sparse byte changes in every chunk (the
// diff block), inserted bytes (the extra block) and skipped bytes (forward
// seeks). PATCH_BENCH_MIB selects a smaller old file for a quick run.
#include "patch_bench_support.hh"
#include "qzdiff_patch_handler.hh"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct Files
{
    std::string dir, old_path, patch_path, bsdiff_path;
    size_t new_size = 0;
};

void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// Writes the old file, the QZDIFF10 patch and its BSDIFF40 twin once.
const Files& files()
{
    static Files f = []
    {
        Files f;
        f.dir = patch_bench::MakeScratchDirectory("qzdiff-bench");
        f.old_path = f.dir + "/old";
        f.patch_path = f.dir + "/patch.qz";
        f.bsdiff_path = f.dir + "/patch.bsdiff";

        const patch_bench::Pair pair = patch_bench::MakePair();
        f.new_size = pair.new_size;
        std::vector<uint8_t> control, diff, extra;
        for (const patch_bench::Chunk& chunk : pair.chunks)
        {
            const size_t diff_start = diff.size();
            diff.resize(diff_start + chunk.length);
            for (auto [at, added] : chunk.changes) diff[diff_start + at] = added;
            extra.insert(extra.end(), chunk.inserted.begin(), chunk.inserted.end());
            put_be32(control, chunk.length);
            put_be32(control, uint32_t(chunk.inserted.size()));
            put_be32(control, uint32_t(chunk.skip));
        }

        std::vector<uint8_t> patch = {'Q', 'Z', 'D', 'I', 'F', 'F', '1', '0'};
        put_be32(patch, uint32_t(pair.old_data.size()));
        put_be32(patch, qzdiff_crc32(pair.old_data.data(), pair.old_data.size()));
        put_be32(patch, uint32_t(f.new_size));
        put_be32(patch, uint32_t(control.size()));
        put_be32(patch, uint32_t(diff.size()));
        put_be32(patch, uint32_t(extra.size()));
        patch.insert(patch.end(), control.begin(), control.end());
        patch.insert(patch.end(), diff.begin(), diff.end());
        patch.insert(patch.end(), extra.begin(), extra.end());
        if (!patch_bench::WriteFile(f.old_path, pair.old_data) ||
            !patch_bench::WriteFile(f.patch_path, patch))
            abort();

        const std::string convert = std::string("python3 '") + JEX_SOURCE_DIR +
                                    "/updater/tools/qzdiff_patch.py' to-bsdiff '" + f.patch_path +
                                    "' '" + f.bsdiff_path + "'";
        if (std::system(convert.c_str()) != 0) abort();
        return f;
    }();
    return f;
}

const std::string& scratch_directory()
{
    return files().dir;
}

void BM_QzdiffPatchAction(benchmark::State& state)
{
    const Files& f = files();
    patch_bench::MeasurePatchAction(state, f.dir, f.patch_path, f.new_size);
}

void BM_Bspatch(benchmark::State& state)
{
    const Files& f = files();
    const std::string out = f.dir + "/by-bspatch";
    patch_bench::Measure(state, f.new_size,
                         [&]
                         {
                             execlp("bspatch", "bspatch", f.old_path.c_str(), out.c_str(),
                                    f.bsdiff_path.c_str(), static_cast<char*>(nullptr));
                             return 127;
                         });
}

BENCHMARK(BM_QzdiffPatchAction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Bspatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return patch_bench::RunBenchmarks(argc, argv, &scratch_directory);
}
