// Large requests of the JSON-RPC interface arriving in pipe-sized pieces
// (64 KiB, what a fast writer leaves in a pipe between two reads), handed to
// the reader as its standard input watcher does, at 1, 16 and 64 MB. The time
// per MB must stay flat: the reader must not scan a request again at every
// piece. Inputs:
// - whitespace: megabytes of blanks and line feeds before one short request,
//   where a reader that keeps the blanks scans all of them at every piece;
// - paste: one "paste" request whose string is the whole size, the longest
//   single value a driving program sends;
// - keys: one "keys" request of many short strings, a value of many elements.
#include "event_manager.hh"
#include "json_ui.hh"

#include <benchmark/benchmark.h>

using namespace Jexmire;

namespace
{

constexpr size_t piece = 64 * 1024;

String make_input(int kind, size_t megabytes)
{
    const size_t size = megabytes << 20;
    String text;
    text.reserve((int)size + 100);
    if (kind == 0)
    {
        for (size_t i = 0; i < size; ++i) text += (i % 64 == 63) ? "\n" : " ";
        text += R"({"jsonrpc": "2.0", "method": "paste", "params": ["end"]})" "\n";
    }
    else if (kind == 1)
    {
        text += R"({"jsonrpc": "2.0", "method": "paste", "params": [")";
        for (size_t i = 0; i < size; ++i) text += (char)('a' + i % 26);
        text += "\"]}\n";
    }
    else
    {
        text += R"({"jsonrpc": "2.0", "method": "keys", "params": [)";
        while ((size_t)(int)text.length() < size) text += R"("abc", "<esc>", )";
        text += "\"x\"]}\n";
    }
    return text;
}

void BM_JsonRequestInPieces(benchmark::State& state)
{
    const int kind = (int)state.range(0);
    const size_t megabytes = (size_t)state.range(1);
    const String input = make_input(kind, megabytes);
    const size_t size = (size_t)(int)input.length();

    EventManager event_manager;
    size_t pasted = 0, keys = 0;
    for (auto _ : state)
    {
        JsonUI ui;
        ui.set_on_key([&](Key) { ++keys; });
        ui.set_on_paste([&](StringView text) { pasted += (size_t)(int)text.length(); });
        for (size_t pos = 0; pos < size; pos += piece)
            ui.feed(StringView{input.data() + pos, input.data() + std::min(size, pos + piece)});
    }
    if (pasted == 0 and keys == 0) state.SkipWithError("no request was handled");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    state.counters["time_per_MB"] =
        benchmark::Counter((double)megabytes, benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
    state.SetLabel(kind == 0 ? "whitespace" : kind == 1 ? "paste" : "keys");
}

BENCHMARK(BM_JsonRequestInPieces)
    ->ArgsProduct({{0, 1, 2}, {1, 16, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
