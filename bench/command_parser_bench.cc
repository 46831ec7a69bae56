// Tokenizing command text as command execution does (executing mode), over
// 100,000 lines; reports the time and the allocations per line. "Plain" is
// the common shape: words, a quoted string, expansions, none needing a copy.
// "Doubled" needs its quoted contents rebuilt (doubled quotes), the one case
// that allocates.
#include "command_manager.hh"
#include "memory.hh"

#include <benchmark/benchmark.h>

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
    state.SetItemsProcessed(state.iterations() * line_count);
    // Seconds per line, shown with an SI prefix ("45n" is 45 ns).
    state.counters["time_per_line"] =
        benchmark::Counter((double)state.iterations() * line_count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_line"] =
        (double)allocations / ((double)state.iterations() * line_count);
}

void Plain(benchmark::State& state)
{
    tokenize_lines(state, "nop a 'b c' %{d} \"e%arg{1}\"\n");
}

void Doubled(benchmark::State& state)
{
    tokenize_lines(state, "nop 'it''s a longer quoted string' \"say \"\"hi\"\" now, please\"\n");
}

BENCHMARK(Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(Doubled)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
