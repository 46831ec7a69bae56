// Tokenizing command text as command execution does (executing mode), over
// 100,000 lines; reports the time and the allocations per line. "Plain" is
// the common shape: words, a quoted string, expansions, none needing a copy.
// "Doubled" needs its quoted contents rebuilt (doubled quotes), the one case
// that allocates. "PlainExecuted" runs the plain lines as commands (a `nop`
// that takes any words), beside "Dash" running as many `: a 'b c' "e$1"` from
// a script file (wall time, dash's start included).
#include "builtin_options.hh"
#include "command_manager.hh"
#include "context.hh"
#include "memory.hh"
#include "scope.hh"
#include "shell_manager.hh"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace Jexmire;

namespace
{

constexpr int line_count = 100'000;

String repeat_line(StringView line)
{
    String text;
    text.reserve(line.length() * line_count);
    for (int i = 0; i < line_count; ++i) text += line;
    return text;
}

size_t total_allocations()
{
    size_t total = 0;
    for (auto& stats : memory_stats) total += stats.total_allocation_count;
    return total;
}

// Seconds per line, shown with an SI prefix ("45n" is 45 ns), and
// allocations per line.
void report_per_line(benchmark::State& state, size_t allocations)
{
    state.SetItemsProcessed(state.iterations() * line_count);
    state.counters["time_per_line"] =
        benchmark::Counter((double)state.iterations() * line_count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_line"] =
        (double)allocations / ((double)state.iterations() * line_count);
}

void tokenize_lines(benchmark::State& state, StringView line)
{
    const String text = repeat_line(line);
    size_t allocations = 0;
    for (auto _ : state)
    {
        const size_t before = total_allocations();
        CommandParser parser{text};
        while (auto token = parser.read_token(true))
            benchmark::DoNotOptimize(token->content.data());
        allocations += total_allocations() - before;
    }
    report_per_line(state, allocations);
}

void Plain(benchmark::State& state)
{
    tokenize_lines(state, "nop a 'b c' %{d} \"e%arg{1}\"\n");
}

void Doubled(benchmark::State& state)
{
    tokenize_lines(state, "nop 'it''s a longer quoted string' \"say \"\"hi\"\" now, please\"\n");
}

void PlainExecuted(benchmark::State& state)
{
    GlobalScope global;
    register_options();
    CommandManager commands;
    commands.register_command(
        "nop", [](const ParametersParser&, Context&, const ShellContext&) {}, "",
        ParameterDesc{{}, ParameterDesc::Flags::SwitchesAsPositional});
    Context context{Context::EmptyContextFlag{}};
    const Vector<String> params{"x"};
    const ShellContext shell_context{params, {}};
    const String text = repeat_line("nop a 'b c' %{d} \"e%arg{1}\"\n");
    size_t allocations = 0;
    for (auto _ : state)
    {
        const size_t before = total_allocations();
        commands.execute(text, context, shell_context);
        allocations += total_allocations() - before;
    }
    report_per_line(state, allocations);
}

void Dash(benchmark::State& state)
{
    if (system("command -v dash > /dev/null") != 0) return state.SkipWithError("no dash");
    std::string path = (std::filesystem::temp_directory_path() / "jex-dash-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd == -1) return state.SkipWithError("no temporary file");
    close(fd);
    {
        std::ofstream script{path};
        for (int i = 0; i < line_count; ++i) script << ": a 'b c' \"e$1\"\n";
    }
    const std::string command = "dash " + path + " x";
    for (auto _ : state)
        if (system(command.c_str()) != 0)
        {
            state.SkipWithError("dash failed");
            break;
        }
    std::filesystem::remove(path);
    report_per_line(state, 0);
    state.counters.erase("allocs_per_line");
}

BENCHMARK(Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(Doubled)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainExecuted)->Unit(benchmark::kMillisecond);
BENCHMARK(Dash)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
