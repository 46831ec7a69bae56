// Line diff of a large file against a copy with 1% scattered edits, beside GNU
// diff run as a subprocess on the same two files in the same program (its
// wall time and peak memory).
// Inputs are generated: lines of varied words with frequent repeats (blank
// lines, braces, common statements), which make matching lines ambiguous and
// are the hard case for a diff; edits are changed, deleted and inserted lines.
#include "process_runner.hh"

#include "diff.hh"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace Jexmire;

namespace
{

struct Input
{
    std::vector<std::string> a, b;
    std::string path_a, path_b;
    size_t bytes = 0;
};

std::vector<std::string> generate_lines(int count, std::mt19937& rng)
{
    static const char* words[] = {"int",   "return", "value", "buffer", "line",  "if",
                                  "else",  "for",    "while", "const",  "auto",  "size",
                                  "count", "index",  "data",  "result", "error", "next"};
    static const char* repeated[] = {"", "{", "}", "    return result;", "    break;", "#endif"};
    std::vector<std::string> lines;
    lines.reserve(count);
    for (int i = 0; i < count; ++i)
    {
        if (rng() % 5 == 0)
        {
            lines.push_back(repeated[rng() % std::size(repeated)]);
            continue;
        }
        std::string line(4 * (rng() % 3), ' ');
        for (int w = 1 + rng() % 8; w > 0; --w)
        {
            line += words[rng() % std::size(words)];
            line += ' ';
        }
        line += std::to_string(rng() % 1000);
        lines.push_back(std::move(line));
    }
    return lines;
}

const Input& input(int line_count)
{
    static std::vector<std::pair<int, Input>> cache;
    for (auto& [count, input] : cache)
        if (count == line_count) return input;

    std::mt19937 rng(line_count);
    Input input;
    input.a = generate_lines(line_count, rng);
    input.b = input.a;
    for (int e = line_count / 100; e > 0; --e)
    {
        size_t pos = rng() % input.b.size();
        switch (rng() % 3)
        {
        case 0:
            input.b[pos] += " changed";
            break;
        case 1:
            input.b.erase(input.b.begin() + pos);
            break;
        case 2:
            input.b.insert(input.b.begin() + pos, "new line " + std::to_string(e));
            break;
        }
    }

    char dir[] = "/tmp/jex-diff-bench-XXXXXX";
    if (not mkdtemp(dir)) abort();
    input.path_a = std::string(dir) + "/a";
    input.path_b = std::string(dir) + "/b";
    for (auto [lines, path] : {std::pair{&input.a, &input.path_a}, {&input.b, &input.path_b}})
    {
        std::ofstream out(*path);
        for (auto& line : *lines)
        {
            out << line << '\n';
            input.bytes += line.size() + 1;
        }
    }
    cache.emplace_back(line_count, std::move(input));
    return cache.back().second;
}

void diff_engine(benchmark::State& state)
{
    const auto& in = input(state.range(0));
    std::vector<std::string_view> a(in.a.begin(), in.a.end()), b(in.b.begin(), in.b.end());
    int edits = 0;
    for (auto _ : state)
    {
        edits = 0;
        for_each_diff(a.begin(), (int)a.size(), b.begin(), (int)b.size(),
                      [&](DiffOp op, int len)
                      {
                          if (op != DiffOp::Keep) edits += len;
                      });
        benchmark::DoNotOptimize(edits);
    }
    state.SetBytesProcessed(state.iterations() * in.bytes);
    state.counters["edits"] = edits;
    // The engine's only allocation: one work block for the whole call.
    state.counters["work_bytes"] = double(sizeof(int) * (4 * (a.size() + b.size()) + 2));
}

void run_gnu_diff(benchmark::State& state, bool minimal)
{
    const auto& in = input(state.range(0));
    std::vector<std::string> args{"diff"};
    if (minimal) args.push_back("--minimal");
    args.push_back(in.path_a);
    args.push_back(in.path_b);

    long peak_kib = 0;
    for (auto _ : state)
    {
        double seconds;
        // diff exits with 1 when the files differ.
        if (not process_runner::run_child(state, args, seconds, peak_kib, 1)) break;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * in.bytes);
    state.counters["peak_MiB"] = peak_kib / 1024.0;
}

void gnu_diff(benchmark::State& state)
{
    run_gnu_diff(state, false);
}
void gnu_diff_minimal(benchmark::State& state)
{
    run_gnu_diff(state, true);
}

} // namespace

BENCHMARK(diff_engine)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gnu_diff)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(gnu_diff_minimal)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK_MAIN();
