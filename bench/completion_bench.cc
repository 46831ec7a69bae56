// Completing file names over 100,000 real names (the file names found under
// /usr, made unique) in one directory: a query typed key by key through the
// command-line completion of an edit command, in ms per keystroke, with the
// listing of the directory and the ranking of the names timed apart; beside
// `fzf --filter` on the same names when fzf is installed. Many similar names
// make the ranking, not the listing, decide.
#include "builtin_options.hh"
#include "command_manager.hh"
#include "context.hh"
#include "file.hh"
#include "option_manager.hh"
#include "regex.hh"
#include "register_manager.hh"
#include "scope.hh"
#include "shell_manager.hh"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Jexmire;
namespace fs = std::filesystem;

namespace
{

// This is both the cap on the scan of /usr and the exact number of names the setup ends with,
// since a short scan is topped up to it.
constexpr size_t name_count = 100'000;
// Nine characters, so each benchmark iteration makes nine steps, for the prefixes "l", "li" and so
// on up to the whole word.
constexpr const char* query = "libstdcxx";

void nop(const ParametersParser&, Context&, const ShellContext&) {}

// The fixture all benchmarks share: the command with its completer, the directory of empty files
// and the list of their names for fzf.
struct World
{
    World()
    {
        register_options();
        // Only the completer of this command matters here; nothing runs its body. The completer
        // reads the ignored_files option at each call, so the options must be registered first.
        commands.register_command(
            "edit", nop, "", {}, CommandFlags::None, {},
            [](const Context& context, ConstArrayView<String> params, size_t index, ByteCount pos) {
                return Completions{0, pos,
                                   complete_filename(params[index],
                                                     context.options()["ignored_files"].get<Regex>(),
                                                     pos, FilenameFlags::Expand)};
            });

        // The names come from many directories but go into one, so a name found twice must count
        // once.
        std::set<std::string> names;
        std::error_code ec;
        // With an error code, a failed step ends the walk instead of throwing, and the top-up
        // below makes good what is lacking.
        for (auto it = fs::recursive_directory_iterator("/usr", fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator() and names.size() < name_count; it.increment(ec))
        {
            const std::string name = it->path().filename().string();
            if (not name.empty() and name[0] != '.') names.insert(name);
        }
        // Too few on a small system: numbered copies keep the names real.
        for (int copy = 1; names.size() < name_count; ++copy)
        {
            // The copies are gathered apart, because names inserted into the set during the walk
            // could be visited in the same pass. From 30,000 names, copy 1 gives 60,000; copy 2
            // then adds the 40,000 still needed and stops at 100,000.
            std::vector<std::string> more;
            for (auto& name : names)
                if (names.size() + more.size() < name_count) more.push_back(name + "." + std::to_string(copy));
            names.insert(more.begin(), more.end());
        }

        char templ[] = "/tmp/jex-completion-bench-XXXXXX";
        dir = mkdtemp(templ);
        // The list lies beside the directory, not in it, so that it is not one more entry to
        // complete; the destructor therefore removes it separately.
        std::ofstream list{dir + ".names"};
        for (auto& name : names)
        {
            // The temporary stream creates an empty file and closes it at once, so open
            // descriptors do not pile up.
            std::ofstream{dir + "/" + name};
            list << name << "\n";
        }
        has_fzf = system("command -v fzf > /dev/null 2>&1") == 0;
    }
    ~World()
    {
        fs::remove_all(dir);
        fs::remove(dir + ".names");
    }

    GlobalScope global;
    CommandManager commands;
    RegisterManager registers;
    ShellManager shells{{}};
    Context context{Context::EmptyContextFlag{}};
    std::string dir;
    bool has_fzf = false;
};

World& world()
{
    // Built at the first call and kept until exit. The benchmarks call this before their timed
    // loop, which keeps the creation of the files out of the results.
    static World instance;
    return instance;
}

void per_keystroke(benchmark::State& state)
{
    // The rate divides by the elapsed seconds and the inversion turns it round. Ten iterations in
    // 1.8 s give 9 * 10 / 1000 = 0.09, a rate of 0.05 and so 20 ms per key.
    state.counters["ms_per_keystroke"] = benchmark::Counter(
        (double)strlen(query) * (double)state.iterations() / 1000.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The whole completion of ":edit DIR/q", ":edit DIR/qu", ... as typed.
void BM_EditCompletionKeystrokes(benchmark::State& state)
{
    World& w = world();
    // One completer serves all keystrokes and iterations, so any state it holds carries over from
    // one key to the next.
    CommandManager::Completer completer;
    size_t candidates = 0;
    for (auto _ : state)
    {
        for (size_t typed = 1; typed <= strlen(query); ++typed)
        {
            // The view below points into this string, which must live until the completer returns.
            const std::string line = "edit " + w.dir + "/" + std::string{query, typed};
            const StringView view{line.data(), (int)line.size()};
            candidates = completer(w.context, view, view.length()).candidates.size();
        }
    }
    // The count left by the full query in the last iteration, which shows whether the completion
    // found anything.
    state.counters["last_candidates"] = (double)candidates;
    per_keystroke(state);
}
BENCHMARK(BM_EditCompletionKeystrokes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListDirectory(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state)
        for (size_t typed = 1; typed <= strlen(query); ++typed)
        {
            size_t count = 0;
            // The listing does not depend on the typed prefix; it is repeated once per key so that
            // the division in per_keystroke holds here too. This variant also hands the callback a
            // stat structure for each entry.
            list_files(StringView{w.dir.c_str()}, [&](StringView, const struct stat&) { ++count; });
            benchmark::DoNotOptimize(count);
        }
    per_keystroke(state);
}
BENCHMARK(BM_ListDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The listing file-name completion does: names and directory marks only.
void BM_ListDirectoryNames(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state)
        for (size_t typed = 1; typed <= strlen(query); ++typed)
        {
            size_t count = 0;
            list_file_names(StringView{w.dir.c_str()}, [&](StringView) { ++count; });
            benchmark::DoNotOptimize(count);
        }
    per_keystroke(state);
}
BENCHMARK(BM_ListDirectoryNames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RankNames(benchmark::State& state)
{
    World& w = world();
    Vector<String> names;
    // Listed once before the timed loop, so that only the ranking is measured.
    list_files(StringView{w.dir.c_str()}, [&](StringView name, const struct stat&) { names.push_back(name.str()); });
    for (auto _ : state)
        for (size_t typed = 1; typed <= strlen(query); ++typed)
            benchmark::DoNotOptimize(complete(StringView{query, (int)typed}, (int)typed, names));
    per_keystroke(state);
}
BENCHMARK(BM_RankNames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FzfFilter(benchmark::State& state)
{
    World& w = world();
    if (not w.has_fzf)
    {
        state.SkipWithError("fzf is not installed");
        return;
    }
    for (auto _ : state)
        for (size_t typed = 1; typed <= strlen(query); ++typed)
        {
            // Each key starts a new fzf that reads the whole list again, so the shell, the process
            // start and the reading are part of its time.
            const std::string command = "fzf --filter '" + std::string{query, typed} + "' < " +
                                        w.dir + ".names > /dev/null";
            benchmark::DoNotOptimize(system(command.c_str()));
        }
    per_keystroke(state);
}
BENCHMARK(BM_FzfFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
