// Editing through many selections: one character typed at each of N cursors
// (ten per line, so every line is rebuilt ten times and the change list grows
// by N records), then a second, stale copy of the selections brought up to
// date across those N changes, as a context does when it reads them again.
// Swept over N up to a million. Counters: selections per second, the bytes of
// the line arrays, change list and undo records (memory domains BufferContent
// and BufferMeta) and of the selections, and the process's peak resident set.
#include "buffer.hh"
#include "builtin_options.hh"
#include "scope.hh"
#include "selection.hh"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

using namespace Jexmire;

namespace
{

BufferLines make_lines(int count)
{
    BufferLines lines;
    lines.reserve(count);
    for (int i = 0; i < count; ++i) lines.push_back(StringData::create("0123456789\n"));
    return lines;
}

// The global scope buffers belong to, with the options they set.
GlobalScope& buffer_scope()
{
    static GlobalScope* global = []
    {
        auto* scope = new GlobalScope;
        register_options();
        return scope;
    }();
    return *global;
}

void InsertAtEachSelection(benchmark::State& state)
{
    StringData::Registry registry;
    buffer_scope();
    const int selection_count = (int)state.range(0);
    const int line_count = selection_count / 10;
    size_t selections_bytes = 0, content_bytes = 0, meta_bytes = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        {
            Buffer buffer{"bench", Buffer::Flags::None, make_lines(line_count)};
            SelectionList::Selections sels;
            sels.reserve(selection_count);
            for (int line = 0; line < line_count; ++line)
                for (int column = 0; column < 10; ++column)
                    sels.push_back(Selection{{line, column}});
            SelectionList list{buffer, std::move(sels)};
            SelectionList stale = list;
            state.ResumeTiming();

            list.for_each([&](size_t, Selection& sel) { insert(buffer, sel, sel.cursor(), "x"); });
            stale.update();
            benchmark::DoNotOptimize(stale.main());

            state.PauseTiming();
            content_bytes = memory_stats[(size_t)MemoryDomain::BufferContent].allocated_bytes +
                            memory_stats[(size_t)MemoryDomain::SharedString].allocated_bytes;
            meta_bytes = memory_stats[(size_t)MemoryDomain::BufferMeta].allocated_bytes;
            selections_bytes = memory_stats[(size_t)MemoryDomain::Selections].allocated_bytes;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * selection_count);
    state.counters["content_MB"] = content_bytes / 1e6;
    state.counters["changes_undo_MB"] = meta_bytes / 1e6;
    state.counters["selections_MB"] = selections_bytes / 1e6;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = usage.ru_maxrss / 1024.0;
}

} // namespace

BENCHMARK(InsertAtEachSelection)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
