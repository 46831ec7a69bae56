// Ranking file paths against short queries as file completion does: score
// every candidate, then keep the best 100 in rank order.
//
// Inputs (each swept over 10,000 and 100,000 paths):
// - listing: real paths under /usr (include, lib, share), sorted; deep
//   directories with long shared prefixes, so the text order breaks many ties.
// - synthetic: generated project trees with mixed case, '_' and '-', digits
//   and non-ASCII names; a fixed seed makes every run score the same set.
// Queries: "c" (almost everything matches), "str", "inc/std" (a separator),
// "Make" (smart case with a capital), "xq_z" (almost nothing matches).
//
// Beside them: the letter-set form with per-candidate sets computed once,
// and a plain case-sensitive subsequence filter sorted by length, the floor
// of what any ranking costs. Counters: candidates per second (items), MB/s of
// candidate text, matches, and the process's peak resident memory.
#include "ranked_match.hh"
#include "string_utils.hh"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace Jexmire;

namespace
{

constexpr size_t kept = 100;

std::vector<std::string> usr_listing(size_t count)
{
    std::vector<std::string> paths;
    for (const char* root : {"/usr/include", "/usr/lib", "/usr/share"})
    {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator() and paths.size() < count;
             it.increment(ec))
        {
            if (ec) break;
            paths.push_back(it->path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    // A small system still yields the full count: repeat under new roots.
    for (size_t i = 0, base = paths.size(); paths.size() < count and base != 0; ++i)
        paths.push_back("/copy" + std::to_string(i / base) + paths[i % base]);
    return paths;
}

std::vector<std::string> synthetic_paths(size_t count)
{
    static const char* dirs[] = {"src",  "include",     "lib",       "test",
                                 "Docs", "third_party", "build-x86", "CoreUtils",
                                 "net",  "résumé",      "io_uring",  "v2"};
    static const char* names[] = {"string",   "StringView", "str_utils", "main",  "config-parser",
                                  "Makefile", "README",     "io",        "event", "ranked_match",
                                  "HashMap",  "utf8",       "Ünïcode",   "x86_64"};
    static const char* exts[] = {".cc", ".hh", ".c", ".h", ".py", ".md", "", ".txt"};
    std::mt19937 rng{2024};
    std::vector<std::string> paths;
    paths.reserve(count);
    while (paths.size() < count)
    {
        std::string path;
        for (int depth = 1 + rng() % 5; depth > 0; --depth)
            path += std::string(dirs[rng() % std::size(dirs)]) + "/";
        path += names[rng() % std::size(names)];
        if (rng() % 3 == 0) path += "_" + std::to_string(rng() % 100);
        path += exts[rng() % std::size(exts)];
        paths.push_back(std::move(path));
    }
    return paths;
}

const std::vector<std::string>& input(int kind, size_t count)
{
    static std::vector<std::string> cache[2][2];
    auto& paths = cache[kind][count == 100000];
    // Character classes above ASCII follow the locale, as in the editor.
    setlocale(LC_ALL, "");
    if (paths.empty()) paths = kind == 0 ? usr_listing(count) : synthetic_paths(count);
    return paths;
}

const char* queries[] = {"c", "str", "inc/std", "Make", "xq_z"};

StringView view(const std::string& s)
{
    return {s.data(), static_cast<int>(s.size())};
}

void report(benchmark::State& state, const std::vector<std::string>& paths, size_t matches)
{
    state.SetLabel(std::string(state.range(0) == 0 ? "listing" : "synthetic") + " '" +
                   queries[state.range(2)] + "'");
    size_t bytes = 0;
    for (auto& path : paths) bytes += path.size();
    state.SetItemsProcessed(state.iterations() * paths.size());
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["matches"] = static_cast<double>(matches);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = usage.ru_maxrss / 1024.0;
}

// Keeps the best `kept` matches, best first.
template <typename Match, typename Less>
void keep_best(std::vector<Match>& matches, Less less)
{
    const size_t n = std::min(kept, matches.size());
    std::partial_sort(matches.begin(), matches.begin() + n, matches.end(), less);
    matches.erase(matches.begin() + n, matches.end());
}

// Scores every path with `score(index, query)`, numbers the matches in input
// order and keeps the best.
template <typename Score>
void rank(benchmark::State& state, const std::vector<std::string>& paths, Score score)
{
    const StringView query = queries[state.range(2)];
    std::vector<RankedMatch> matches;
    size_t match_count = 0;
    for (auto _ : state)
    {
        matches.clear();
        size_t sequence = 0;
        for (size_t i = 0; i < paths.size(); ++i)
        {
            RankedMatch match = score(i, query);
            if (not match) continue;
            match.set_input_sequence_number(sequence++);
            matches.push_back(match);
        }
        match_count = matches.size();
        keep_best(matches, std::less<>{});
        benchmark::DoNotOptimize(matches.data());
    }
    report(state, paths, match_count);
}

void RankPaths(benchmark::State& state)
{
    const auto& paths = input(state.range(0), state.range(1));
    rank(state, paths,
         [&](size_t i, StringView query) {
             return RankedMatch{view(paths[i]), query};
         });
}

void RankPathsWithLetterSets(benchmark::State& state)
{
    const auto& paths = input(state.range(0), state.range(1));
    std::vector<UsedLetters> letters;
    for (auto& path : paths) letters.push_back(used_letters(view(path)));
    // The query's set is computed once per completion, as word completion does.
    rank(state, paths,
         [&](size_t i, StringView query) {
             return RankedMatch{view(paths[i]), letters[i], query, used_letters(query)};
         });
}

void PlainSubsequenceFilter(benchmark::State& state)
{
    const auto& paths = input(state.range(0), state.range(1));
    const StringView query = queries[state.range(2)];
    std::vector<StringView> matches;
    size_t match_count = 0;
    for (auto _ : state)
    {
        matches.clear();
        for (auto& path : paths)
        {
            if (subsequence_match(view(path), query)) matches.push_back(view(path));
        }
        match_count = matches.size();
        keep_best(matches,
                  [](StringView lhs, StringView rhs) { return lhs.length() < rhs.length(); });
        benchmark::DoNotOptimize(matches.data());
    }
    report(state, paths, match_count);
}

void grid(benchmark::internal::Benchmark* bench)
{
    bench->ArgNames({"input", "paths", "query"});
    for (int kind : {0, 1})
        for (int count : {10000, 100000})
            for (int query = 0; query < static_cast<int>(std::size(queries)); ++query)
                bench->Args({kind, count, query});
    bench->Unit(benchmark::kMillisecond);
}

BENCHMARK(RankPaths)->Apply(grid);
BENCHMARK(RankPathsWithLetterSets)->Apply(grid);
BENCHMARK(PlainSubsequenceFilter)->Apply(grid);

} // namespace

BENCHMARK_MAIN();
