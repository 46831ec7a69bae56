// Applying a Trellis patch of one raw element between two 100 MiB files: the
// whole "patch" action path (source read, CRC check, the Trellis handler with
// its mapped patch and mapped new file), and the engine alone into memory.
// Each run is a child process, so time and peak memory (maximum resident set)
// are those of one application. The pair is the one of the QZDIFF10
// benchmark (patch_bench_support.hh): chunks copied with changed bytes (raw
// deltas), inserted bytes after each (extra data) and old bytes skipped.
// PATCH_BENCH_MIB selects a smaller old file for a quick run.
// When TRELLIS_BENCH_OLD_EXE and TRELLIS_BENCH_NEW_EXE name two builds of one
// program (bench/jex_pair.sh makes two stripped jex builds), the patch action
// also applies the writer's executable-aware patch between them, beside
// bspatch on the bsdiff patch of the same pair: the shape of a real update,
// where most changed bytes are shifted branch and pointer fields.
#include "patch_bench_support.hh"

#include "tools/trellis_writer.hh"
#include "trellis/base/files/file.hh"
#include "trellis/base/files/memory_mapped_file.hh"
#include "trellis/components/trellis/patch_reader.hh"
#include "trellis/components/trellis/trellis_apply.hh"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct Files
{
    std::string dir, old_path, patch_path;
    size_t new_size = 0;
};

// Scratch directories made so far, removed at exit.
std::vector<std::string>& ScratchDirectories()
{
    static std::vector<std::string> directories;
    return directories;
}

// Writes the old file and the patch once.
const Files& GetFiles()
{
    static Files files = []
    {
        Files f;
        f.dir = patch_bench::MakeScratchDirectory("trellis-bench");
        ScratchDirectories().push_back(f.dir);
        f.old_path = f.dir + "/old";
        f.patch_path = f.dir + "/patch.trellis";

        const patch_bench::Pair pair = patch_bench::MakePair();
        trellis_writer::Element element;
        std::vector<uint8_t> new_data;
        new_data.reserve(pair.new_size);
        uint32_t copy_base = 0;
        for (const patch_bench::Chunk& chunk : pair.chunks)
        {
            const size_t dst = new_data.size();
            const auto from = pair.old_data.begin() + chunk.old_position;
            new_data.insert(new_data.end(), from, from + chunk.length);
            element.equivalences.push_back({chunk.old_position, uint32_t(dst), chunk.length});
            for (auto [at, added] : chunk.changes)
            {
                new_data[dst + at] = uint8_t(new_data[dst + at] + added);
                element.raw_deltas.push_back({copy_base + at, added});
            }
            copy_base += chunk.length;
            new_data.insert(new_data.end(), chunk.inserted.begin(), chunk.inserted.end());
            element.extra_data.insert(element.extra_data.end(), chunk.inserted.begin(),
                                      chunk.inserted.end());
        }
        element.old_length = uint32_t(pair.old_data.size());
        element.new_length = uint32_t(new_data.size());
        f.new_size = new_data.size();
        const trellis_writer::Bytes patch = trellis_writer::EncodePatch(
            trellis_writer::HeaderFor(pair.old_data, new_data), {element});
        if (!patch_bench::WriteFile(f.old_path, pair.old_data) ||
            !patch_bench::WriteFile(f.patch_path, patch))
            abort();
        return f;
    }();
    return files;
}

struct ExeFiles
{
    std::string dir, old_path, patch_path, bsdiff_path;
    size_t new_size = 0;
};

trellis_writer::Bytes ReadWholeFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) abort();
    return trellis_writer::Bytes(std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>());
}

// Copies the old executable and writes both patches once; the pair's bytes
// are released before any child is forked.
const ExeFiles& GetExeFiles()
{
    static ExeFiles files = []
    {
        ExeFiles f;
        f.dir = patch_bench::MakeScratchDirectory("trellis-exe-bench");
        ScratchDirectories().push_back(f.dir);
        f.old_path = f.dir + "/old";
        f.patch_path = f.dir + "/patch.trellis";
        f.bsdiff_path = f.dir + "/patch.bsdiff";
        const trellis_writer::Bytes old_file = ReadWholeFile(getenv("TRELLIS_BENCH_OLD_EXE"));
        const trellis_writer::Bytes new_file = ReadWholeFile(getenv("TRELLIS_BENCH_NEW_EXE"));
        f.new_size = new_file.size();
        const std::string new_path = f.dir + "/new";
        if (!patch_bench::WriteFile(f.old_path, old_file) ||
            !patch_bench::WriteFile(new_path, new_file) ||
            !patch_bench::WriteFile(f.patch_path,
                                    trellis_writer::MakeExecutablePatch(old_file, new_file)))
            abort();
        const std::string bsdiff = "bsdiff '" + f.old_path + "' '" + new_path + "' '" +
                                   f.bsdiff_path + "'";
        if (std::system(bsdiff.c_str()) != 0) abort();
        return f;
    }();
    return files;
}

void BM_TrellisExePatchAction(benchmark::State& state)
{
    const ExeFiles& f = GetExeFiles();
    patch_bench::MeasurePatchAction(state, f.dir, f.patch_path, f.new_size);
}

void BM_ExeBspatch(benchmark::State& state)
{
    const ExeFiles& f = GetExeFiles();
    const std::string out = f.dir + "/by-bspatch";
    patch_bench::Measure(state, f.new_size,
                         [&]
                         {
                             execlp("bspatch", "bspatch", f.old_path.c_str(), out.c_str(),
                                    f.bsdiff_path.c_str(), static_cast<char*>(nullptr));
                             return 127;
                         });
}

void BM_TrellisPatchAction(benchmark::State& state)
{
    const Files& f = GetFiles();
    patch_bench::MeasurePatchAction(state, f.dir, f.patch_path, f.new_size);
}

// The engine alone: the patch mapped read-only, the old file mapped, the new
// element built in memory.
void BM_TrellisEngineApply(benchmark::State& state)
{
    const Files& f = GetFiles();
    patch_bench::Measure(
        state, f.new_size,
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
    if (getenv("TRELLIS_BENCH_OLD_EXE") && getenv("TRELLIS_BENCH_NEW_EXE"))
    {
        benchmark::RegisterBenchmark("BM_TrellisExePatchAction", BM_TrellisExePatchAction)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(5);
        benchmark::RegisterBenchmark("BM_ExeBspatch", BM_ExeBspatch)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(5);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& directory : ScratchDirectories())
        std::system(("rm -rf '" + directory + "'").c_str());
    return 0;
}
