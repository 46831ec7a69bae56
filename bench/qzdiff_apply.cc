// Applying a QZDIFF10 patch between two 100 MiB files through the updater's
// patch action (source read, CRC check, handler apply into the draft), beside
// bspatch on the equivalent BSDIFF40 patch. Each run is a child process, so
// time and peak memory (maximum resident set) are those of one application.
// Then the handler alone (header and apply, the source already in memory) and
// its parts one by one: reading the patch once, the CRC of the old file, the
// add loop over it and writing the new file once.
// The pair (patch_bench_support.hh): sparse byte changes in every chunk (the
// diff block), inserted bytes (the extra block) and skipped bytes (forward
// seeks). PATCH_BENCH_MIB selects a smaller old file for a quick run.
#include "patch_bench_support.hh"
#include "qzdiff_patch_handler.hh"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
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

// The old file in memory, read once for the in-process benchmarks (which run
// after the forking ones, so that no child's peak counts it).
const std::vector<uint8_t>& old_data()
{
    static const std::vector<uint8_t> data = []
    {
        std::vector<uint8_t> bytes;
        FILE* f = fopen(files().old_path.c_str(), "rb");
        if (!f) abort();
        bytes.resize(size_t(lseek(fileno(f), 0, SEEK_END)));
        if (pread(fileno(f), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) abort();
        fclose(f);
        return bytes;
    }();
    return data;
}

constexpr size_t kStep = 1u << 20; // the handler's step through the blocks

// Times body() once per iteration; the bytes processed are those of the new
// file, as for the whole application.
template <typename Body>
void time_each(benchmark::State& state, Body body)
{
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        if (!body())
        {
            state.SkipWithError("the step failed");
            break;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(files().new_size));
}

// A fresh output file with its space reserved, as the patch action makes it.
FILE* new_output(const std::string& path, size_t size)
{
    unlink(path.c_str());
    FILE* out = fopen(path.c_str(), "wb+");
    if (out) (void)posix_fallocate(fileno(out), 0, off_t(size));
    return out;
}

void BM_QzdiffHandler(benchmark::State& state)
{
    const Files& f = files();
    const std::vector<uint8_t>& source = old_data();
    const std::string out_path = f.dir + "/by-handler";
    time_each(state,
              [&]
              {
                  FILE* patch = fopen(f.patch_path.c_str(), "rb");
                  FILE* out = new_output(out_path, f.new_size);
                  BsdiffPatchHandler handler;
                  const bool ok = patch && out && handler.ReadHeader(patch) == 0 &&
                                  handler.Apply(source.data(), source.size(), out) == 0;
                  if (patch) fclose(patch);
                  return out && fclose(out) == 0 && ok;
              });
}

void BM_QzdiffPartReadPatch(benchmark::State& state)
{
    std::vector<uint8_t> step(kStep);
    time_each(state,
              [&]
              {
                  const int fd = open(files().patch_path.c_str(), O_RDONLY);
                  ssize_t n = 0;
                  while (fd >= 0 && (n = read(fd, step.data(), step.size())) > 0)
                  {
                  }
                  if (fd >= 0) close(fd);
                  return fd >= 0 && n == 0;
              });
}

void BM_QzdiffPartCrc(benchmark::State& state)
{
    const std::vector<uint8_t>& source = old_data();
    time_each(state,
              [&]
              {
                  benchmark::DoNotOptimize(qzdiff_crc32(source.data(), source.size()));
                  return true;
              });
}

void BM_QzdiffPartAddLoop(benchmark::State& state)
{
    const std::vector<uint8_t>& source = old_data();
    std::vector<uint8_t> step(kStep, 1);
    time_each(state,
              [&]
              {
                  for (size_t at = 0; at < source.size(); at += kStep)
                      qzdiff_add(step.data(), source.data() + at, std::min(kStep, source.size() - at));
                  benchmark::DoNotOptimize(step.data());
                  return true;
              });
}

void BM_QzdiffPartWrite(benchmark::State& state)
{
    const Files& f = files();
    const std::string out_path = f.dir + "/written";
    std::vector<uint8_t> step(kStep, 7);
    time_each(state,
              [&]
              {
                  FILE* out = new_output(out_path, f.new_size);
                  bool ok = out != nullptr;
                  for (size_t at = 0; ok && at < f.new_size; at += kStep)
                  {
                      const size_t n = std::min(kStep, f.new_size - at);
                      ok = fwrite(step.data(), 1, n, out) == n;
                  }
                  return out && fclose(out) == 0 && ok;
              });
}

BENCHMARK(BM_QzdiffPatchAction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Bspatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QzdiffHandler)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QzdiffPartReadPatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QzdiffPartCrc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QzdiffPartAddLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QzdiffPartWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return patch_bench::RunBenchmarks(argc, argv, &scratch_directory);
}
