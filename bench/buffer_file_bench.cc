// Buffers from files: opening a 100 MB and a 1 GB file of real text (the
// headers of /usr/include repeated) in a child process, with its wall time,
// CPU time (user and system: the system time shows what getting the file's
// bytes costs) and peak resident memory, beside `vim -u NONE -es -c q` on the
// same file; and
// reloading a 1M-line file after 1% and after 100% of its lines changed,
// beside `diff` on the two versions; writing a 100 MB buffer over a 100 MB
// file in place (`overwrite`, which first keeps a synced copy of the old
// text) and by renaming a new file over it (`replace`). The files are made at start-up in a
// temporary directory and removed at the end.
#include "process_runner.hh"
#include "header_files.hh"

#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "builtin_options.hh"
#include "scope.hh"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace Jexmire;
namespace fs = std::filesystem;

namespace
{

std::string g_dir;
std::string g_self;

// The global scope with the built-in options.
struct BufferScope
{
    BufferScope() { register_options(); }
    GlobalScope global;
};

std::string path(const char* name) { return g_dir + "/" + name; }

// About `size` bytes of the text headers under /usr/include, in a stable
// order, repeated as often as needed.
std::string header_text(size_t size)
{
    const std::vector<fs::path> files = header_files();

    std::string text;
    text.reserve(size + 1024 * 1024);
    while (text.size() < size and not files.empty())
        for (auto& file : files)
        {
            std::ifstream in{file, std::ios::binary};
            std::stringstream content;
            content << in.rdbuf();
            std::string bytes = content.str();
            if (bytes.empty() or memchr(bytes.data(), 0, bytes.size())) continue;
            if (bytes.back() != '\n') bytes += '\n';
            text += bytes;
            if (text.size() >= size) break;
        }
    return text;
}

std::string numbered_lines(size_t count, const char* tag)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + " of the " + tag + " version\n";
    return text;
}

// Every hundredth line, or every line, differs from the original.
std::string changed_lines(size_t count, size_t every)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + " of the " + (i % every == 0 ? "new" : "old") +
                " version\n";
    return text;
}

void put(const std::string& file, const std::string& bytes)
{
    std::ofstream{file, std::ios::binary | std::ios::trunc} << bytes;
}

void run_peer(benchmark::State& state, std::vector<std::string> argv)
{
    long peak = 0;
    process_runner::CpuTimes total;
    for (auto _ : state)
    {
        double seconds;
        process_runner::CpuTimes cpu;
        // diff exits with 1 when the files differ.
        if (not process_runner::run_child(state, argv, seconds, peak, 1, &cpu)) break;
        state.SetIterationTime(seconds);
        total.user += cpu.user;
        total.system += cpu.system;
    }
    state.counters["peak_MiB"] = peak / 1024.0;
    state.counters["user_s"] = benchmark::Counter(total.user, benchmark::Counter::kAvgIterations);
    state.counters["sys_s"] = benchmark::Counter(total.system, benchmark::Counter::kAvgIterations);
}

void open_jex(benchmark::State& state, const char* file)
{
    run_peer(state, {g_self, "--open", path(file)});
    state.SetBytesProcessed(state.iterations() * fs::file_size(path(file)));
}

void open_vim(benchmark::State& state, const char* file)
{
    run_peer(state, {"vim", "-u", "NONE", "-es", "-c", "q", path(file)});
    state.SetBytesProcessed(state.iterations() * fs::file_size(path(file)));
}

// range(0): one changed line in how many.
void reload_jex(benchmark::State& state)
{
    const std::string changed = path(state.range(0) == 1 ? "all.txt" : "some.txt");
    const std::string target = path("reloaded.txt");
    BufferScope scope;
    StringData::Registry registry;
    BufferManager manager;
    for (auto _ : state)
    {
        state.PauseTiming();
        fs::copy_file(path("original.txt"), target, fs::copy_options::overwrite_existing);
        Buffer* buffer = open_file_buffer(target.c_str(), Buffer::Flags::None);
        fs::copy_file(changed, target, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        reload_file_buffer(*buffer);
        state.PauseTiming();
        manager.delete_buffer(*buffer);
        state.ResumeTiming();
    }
}

// range(0): the WriteMethod; range(1): the WriteFlags.
void write_jex(benchmark::State& state)
{
    const std::string target = path("written.txt");
    BufferScope scope;
    StringData::Registry registry;
    BufferManager manager;
    fs::copy_file(path("big.txt"), target, fs::copy_options::overwrite_existing);
    Buffer* buffer = open_file_buffer(path("big.txt").c_str(), Buffer::Flags::None);
    for (auto _ : state)
        write_buffer_to_file(*buffer, target.c_str(), (WriteMethod)state.range(0),
                             (WriteFlags)state.range(1));
    state.SetBytesProcessed(state.iterations() * fs::file_size(target));
    manager.delete_buffer(*buffer);
}

void reload_diff(benchmark::State& state)
{
    run_peer(state, {"diff", path("original.txt"),
                     path(state.range(0) == 1 ? "all.txt" : "some.txt")});
}

// The child of open_jex: one buffer from the file, then exit.
int open_only(const char* file)
{
    BufferScope scope;
    StringData::Registry registry;
    BufferManager manager;
    Buffer* buffer = open_file_buffer(file, Buffer::Flags::None);
    return buffer->line_count() > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 and strcmp(argv[1], "--open") == 0) return open_only(argv[2]);

    g_self = fs::canonical("/proc/self/exe");
    char dir_template[] = "/tmp/buffer_file_bench.XXXXXX";
    const char* tmp = mkdtemp(dir_template);
    if (not tmp) return 1;
    g_dir = tmp;

    constexpr size_t lines = 1000000;
    const std::string big = header_text(100 * 1000 * 1000);
    put(path("big.txt"), big);
    {
        std::ofstream out{path("big1G.txt"), std::ios::binary | std::ios::trunc};
        for (int i = 0; i < 10; ++i) out << big;
    }
    put(path("original.txt"), numbered_lines(lines, "old"));
    put(path("some.txt"), changed_lines(lines, 100));
    put(path("all.txt"), changed_lines(lines, 1));

    for (auto [size, file] : {std::pair{"100MB", "big.txt"}, std::pair{"1GB", "big1G.txt"}})
    {
        benchmark::RegisterBenchmark((std::string{"open_"} + size + "/jex").c_str(), open_jex, file)
            ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string{"open_"} + size + "/vim").c_str(), open_vim, file)
            ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }
    for (int every : {100, 1})
    {
        const std::string share = every == 1 ? "100pct" : "1pct";
        benchmark::RegisterBenchmark(("reload_1M_lines_" + share + "/jex").c_str(), reload_jex)
            ->Arg(every)->Iterations(3)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("reload_1M_lines_" + share + "/diff").c_str(), reload_diff)
            ->Arg(every)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }

    for (auto [name, method, flags] :
         {std::tuple{"overwrite", WriteMethod::Overwrite, WriteFlags::None},
          std::tuple{"replace", WriteMethod::Replace, WriteFlags::None},
          std::tuple{"overwrite_sync", WriteMethod::Overwrite, WriteFlags::Sync},
          std::tuple{"replace_sync", WriteMethod::Replace, WriteFlags::Sync}})
        benchmark::RegisterBenchmark((std::string{"write_100MB/"} + name).c_str(), write_jex)
            ->Args({(int)method, (int)flags})->Iterations(5)->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_dir);
    return 0;
}
