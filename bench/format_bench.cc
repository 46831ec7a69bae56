// format against snprintf on the same messages, and to_string against
// snprintf for numbers. FormatTo writes into a caller's buffer as snprintf
// does; Format also allocates its result once.
#include "format.hh"

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace Jexmire;

namespace
{

// Each benchmark formats one fixed set of arguments per iteration and passes the result, or the
// buffer that holds it, to DoNotOptimize so that the compiler must keep the work. Buffers and
// input values are declared before the loops, so a pass covers only the formatting, plus the
// String's construction and destruction here. No state is shared between functions; their
// registration order at the end puts the rows to be compared next to each other.
void Format(benchmark::State& state)
{
    for (auto _ : state)
    {
        String result = format("{}:{}: error in '{}': {}", "some/file/name.jex", 1234, "command",
                               "something went wrong here");
        benchmark::DoNotOptimize(result.data());
    }
}

void FormatTo(benchmark::State& state)
{
    char buffer[256];
    for (auto _ : state)
    {
        auto result = format_to(buffer, "{}:{}: error in '{}': {}", "some/file/name.jex", 1234,
                                "command", "something went wrong here");
        benchmark::DoNotOptimize(result.data());
    }
}

void Snprintf(benchmark::State& state)
{
    // The message is 70 characters long, so 256 bytes hold it and its terminator without
    // truncation.
    char buffer[256];
    for (auto _ : state)
    {
        int length = snprintf(buffer, sizeof(buffer), "%s:%d: error in '%s': %s",
                              "some/file/name.jex", 1234, "command", "something went wrong here");
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(buffer);
    }
}

void FormatPadded(benchmark::State& state)
{
    char buffer[64];
    for (auto _ : state)
    {
        auto result = format_to(buffer, "{:8} {:08}", "ab", 42);
        benchmark::DoNotOptimize(result.data());
    }
}

void SnprintfPadded(benchmark::State& state)
{
    char buffer[64];
    for (auto _ : state)
    {
        // Gives "ab" after six spaces, a space and "00000042": 8 + 1 + 8 = 17 characters.
        int length = snprintf(buffer, sizeof(buffer), "%8s %08d", "ab", 42);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(buffer);
    }
}

void ToStringInt(benchmark::State& state)
{
    int value = -123456789;
    for (auto _ : state)
    {
        auto text = to_string(value);
        benchmark::DoNotOptimize(text);
    }
}

void SnprintfInt(benchmark::State& state)
{
    // "-123456789" takes 10 characters and the terminator; even the lowest 32-bit int needs only
    // 12 bytes.
    char buffer[16];
    int value = -123456789;
    for (auto _ : state)
    {
        snprintf(buffer, sizeof(buffer), "%d", value);
        benchmark::DoNotOptimize(buffer);
    }
}

void ToStringGrouped(benchmark::State& state)
{
    size_t value = 18446744073709551615ull;
    for (auto _ : state)
    {
        auto text = to_string(grouped(value));
        benchmark::DoNotOptimize(text);
    }
}

void SnprintfGrouped(benchmark::State& state)
{
    char buffer[32];
    // The largest 64-bit value, 20 digits. Grouped by threes with a one-byte separator it gets 6
    // separators, so 26 characters and the terminator fit in 32 bytes.
    size_t value = 18446744073709551615ull;
    for (auto _ : state)
    {
        // The thousands separator of the C library depends on the locale.
        snprintf(buffer, sizeof(buffer), "%'zu", value);
        benchmark::DoNotOptimize(buffer);
    }
}

} // namespace

BENCHMARK(Format);
BENCHMARK(FormatTo);
BENCHMARK(Snprintf);
BENCHMARK(FormatPadded);
BENCHMARK(SnprintfPadded);
BENCHMARK(ToStringInt);
BENCHMARK(SnprintfInt);
BENCHMARK(ToStringGrouped);
BENCHMARK(SnprintfGrouped);

BENCHMARK_MAIN();
