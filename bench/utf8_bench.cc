// Counting code points and display columns of UTF-8 text, beside the C
// library's mbstowcs (counting only, no output buffer) on the same bytes.
// Inputs, each swept over 4 KiB, 64 KiB and 1 MiB:
//  - Ascii: plain code; the one-test-per-byte fast path.
//  - Latin: French prose, one two-byte character in six; branches mispredict.
//  - Cjk: three-byte characters of width 2; every character is multi-byte.
//  - Emoji: four-byte characters; the longest sequences.
//  - Malformed: random bytes; the C library stops at the first invalid
//    sequence, so it has no counterpart here (the editor never validates).
// Throughput is MB/s of input; nothing is allocated while counting.
#include "utf8.hh"

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdlib>
#include <random>
#include <string>

using namespace Jexmire;

namespace
{

enum Input
{
    Ascii,
    Latin,
    Cjk,
    Emoji,
    Malformed
};

std::string make_input(Input input, size_t size)
{
    const char* unit = "";
    switch (input)
    {
    case Ascii:
        unit = "for (int i = 0; i < count; ++i) total += values[i];\n";
        break;
    case Latin:
        unit = "L'\xC3\xA9t\xC3\xA9 \xC3\xA0 la f\xC3\xAAte, o\xC3\xB9 l'on d\xC3\xAEne.\n";
        break;
    case Cjk:
        unit = "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC\xE7\xBC\x96\xE8\xBE\x91";
        break;
    case Emoji:
        unit = "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89\xF0\x9F\x9A\x80";
        break;
    case Malformed:
    {
        std::string bytes(size, '\0');
        std::mt19937 rng{1};
        for (auto& c : bytes) c = (char)(1 + rng() % 255);
        return bytes;
    }
    }
    std::string text;
    while (text.size() < size) text += unit;
    // Cut at a character start so that the C library sees valid text.
    size_t end = size;
    while (end > 0 and not utf8::is_character_start(text[end])) --end;
    text.resize(end);
    return text;
}

void set_locale()
{
    if (not setlocale(LC_ALL, "C.UTF-8")) std::abort();
}

void CountChars(benchmark::State& state)
{
    set_locale();
    const std::string text = make_input((Input)state.range(0), state.range(1));
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (auto _ : state) benchmark::DoNotOptimize(utf8::distance(begin, end));
    state.SetBytesProcessed(state.iterations() * text.size());
}

void CountColumns(benchmark::State& state)
{
    set_locale();
    const std::string text = make_input((Input)state.range(0), state.range(1));
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (auto _ : state) benchmark::DoNotOptimize(utf8::column_distance(begin, end));
    state.SetBytesProcessed(state.iterations() * text.size());
}

void Mbstowcs(benchmark::State& state)
{
    set_locale();
    const std::string text = make_input((Input)state.range(0), state.range(1));
    for (auto _ : state)
    {
        const size_t count = mbstowcs(nullptr, text.c_str(), 0);
        if (count == (size_t)-1)
        {
            state.SkipWithError("invalid text for mbstowcs");
            break;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void sizes(benchmark::internal::Benchmark* bench, bool with_malformed)
{
    for (int input = Ascii; input <= (with_malformed ? Malformed : Emoji); ++input)
        for (int size : {4 << 10, 64 << 10, 1 << 20}) bench->Args({input, size});
    bench->ArgNames({"input", "bytes"});
}

} // namespace

BENCHMARK(CountChars)->Apply([](auto* bench) { sizes(bench, true); });
BENCHMARK(Mbstowcs)->Apply([](auto* bench) { sizes(bench, false); });
BENCHMARK(CountColumns)->Apply([](auto* bench) { sizes(bench, true); });

BENCHMARK_MAIN();
