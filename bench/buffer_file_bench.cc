// Buffers from files: opening a 100 MB file of real text (the headers of
// /usr/include repeated) in a child process, with its wall time and peak
// resident memory, beside `vim -u NONE -es -c q` on the same file; and
// reloading a 1M-line file after 1% and after 100% of its lines changed,
// beside `diff` on the two versions. The files are made at start-up in a
// temporary directory and removed at the end.
#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "option_types.hh"
#include "regex.hh"
#include "scope.hh"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace Jexmire;
namespace fs = std::filesystem;

namespace
{

std::string g_dir;
std::string g_self;

// The global scope with the built-in options buffers read, which start-up
// does not declare yet.
struct BufferScope
{
    BufferScope()
    {
        OptionsRegistry& registry = global.option_registry();
        registry.declare_option<bool>("readonly", "", false);
        registry.declare_option<EolFormat>("eolformat", "", EolFormat::Lf);
        registry.declare_option<FinalEol>("finaleol", "", FinalEol::Present);
        registry.declare_option<ByteOrderMark>("BOM", "", ByteOrderMark::None);
        registry.declare_option<DebugFlags>("debug", "", DebugFlags::None);
        registry.declare_option<Regex>("disabled_hooks", "", Regex{});
        registry.declare_option<Vector<Codepoint, MemoryDomain::Options>>(
            "extra_word_chars", "", Vector<Codepoint, MemoryDomain::Options>{'_'});
    }
    GlobalScope global;
};

std::string path(const char* name) { return g_dir + "/" + name; }

// About `size` bytes of the text headers under /usr/include, in a stable
// order, repeated as often as needed.
std::string header_text(size_t size)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/include", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) and it->path().extension() == ".h") files.push_back(it->path());
    std::sort(files.begin(), files.end());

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

// Runs `argv` with its output discarded; its wall time and peak memory.
bool run_child(benchmark::State& state, std::vector<std::string> argv, double& seconds,
               long& peak_kib)
{
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        state.SkipWithError((argv[0] + " cannot be run").c_str());
        return false;
    }
    int status;
    rusage usage;
    wait4(pid, &status, 0, &usage);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_kib = usage.ru_maxrss;
    // diff exits with 1 when the files differ.
    if (not WIFEXITED(status) or WEXITSTATUS(status) > 1)
    {
        state.SkipWithError((argv[0] + " failed").c_str());
        return false;
    }
    return true;
}

void run_peer(benchmark::State& state, std::vector<std::string> argv)
{
    long peak = 0;
    for (auto _ : state)
    {
        double seconds;
        if (not run_child(state, argv, seconds, peak)) break;
        state.SetIterationTime(seconds);
    }
    state.counters["peak_MiB"] = peak / 1024.0;
}

void open_jex(benchmark::State& state)
{
    run_peer(state, {g_self, "--open", path("big.txt")});
    state.SetBytesProcessed(state.iterations() * fs::file_size(path("big.txt")));
}

void open_vim(benchmark::State& state)
{
    run_peer(state, {"vim", "-u", "NONE", "-es", "-c", "q", path("big.txt")});
    state.SetBytesProcessed(state.iterations() * fs::file_size(path("big.txt")));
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
    put(path("big.txt"), header_text(100 * 1000 * 1000));
    put(path("original.txt"), numbered_lines(lines, "old"));
    put(path("some.txt"), changed_lines(lines, 100));
    put(path("all.txt"), changed_lines(lines, 1));

    benchmark::RegisterBenchmark("open_100MB/jex", open_jex)->UseManualTime()->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("open_100MB/vim", open_vim)->UseManualTime()->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    for (int every : {100, 1})
    {
        const std::string share = every == 1 ? "100pct" : "1pct";
        benchmark::RegisterBenchmark(("reload_1M_lines_" + share + "/jex").c_str(), reload_jex)
            ->Arg(every)->Iterations(3)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("reload_1M_lines_" + share + "/diff").c_str(), reload_diff)
            ->Arg(every)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_dir);
    return 0;
}
