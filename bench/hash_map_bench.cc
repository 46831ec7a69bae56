// HashMap against std::unordered_map.
//  - Profile*: the built-in profiling workload (insert shuffled keys, then
//    random reads, erasures and finds), swept over sizes; integer keys.
//  - Words*: 10^6 generated words as string keys (insert, lookup, erase);
//    hashing and comparing strings dominates, unlike with integer keys.
// Index and item bytes of HashMap are reported from its memory domain.
#include "hash_map.hh"
#include "string.hh"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace Jexmire;

namespace
{

// Runs the same operations on HashMap and std::unordered_map, with input built from fixed seeds so
// that both containers get the same keys in the same order. The integer workload is one template
// instantiated for each map; the word workloads share a list generated on first use, which
// to_strings converts to String keys for HashMap. Each HashMap here uses this domain, whose
// allocated_bytes counter the insert benchmark reads before and after filling a map.
constexpr auto bench_domain = MemoryDomain::Completion;
using IntHashMap = HashMap<size_t, size_t, bench_domain>;
using IntStdMap = std::unordered_map<size_t, size_t>;

std::vector<size_t> shuffled_keys(size_t count)
{
    std::vector<size_t> keys(count);
    for (size_t i = 0; i < count; ++i) keys[i] = i;
    // The fixed seed makes every call with the same count return the same order, so both Profile
    // instantiations insert identical sequences.
    std::shuffle(keys.begin(), keys.end(), std::minstd_rand0{42});
    return keys;
}

template <typename Map>
void Profile(benchmark::State& state)
{
    const size_t count = state.range(0);
    const auto keys = shuffled_keys(count);
    // Seeded outside the loop: successive iterations draw different numbers, while each map type
    // starts from the same sequence.
    std::minstd_rand0 generator{7};
    // Both ends are included, so with count 1000 the draws are 0 to 1000 while the inserted keys
    // are 0 to 999; a draw of 1000 is the one that can miss.
    std::uniform_int_distribution<size_t> draw{0, count};
    size_t found = 0;
    for (auto _ : state)
    {
        Map map;
        for (size_t key : keys) map.insert({key, draw(generator)});
        for (size_t i = 0; i < count; ++i) ++map[draw(generator)];
        for (size_t i = 0; i < count; ++i) map.erase(draw(generator));
        // The count erasures draw keys with repeats, so a given key survives them with a chance of
        // about 1/e. Roughly 37% of these finds hit and 63% miss.
        for (size_t key : keys) found += map.find(key) != map.end() ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
    // Four passes of count operations each: insert, increment, erase, find.
    state.SetItemsProcessed(state.iterations() * count * 4);
}

std::vector<String> to_strings(const std::vector<std::string>& list)
{
    std::vector<String> result;
    result.reserve(list.size());
    for (auto& text : list) result.emplace_back(text.data(), (int)text.size());
    return result;
}

// Distinct lowercase words of 3 to 12 letters, in a fixed pseudo-random order.
const std::vector<std::string>& words()
{
    // Built once, on the first call. The benchmarks call words() before their timed loops, so
    // generating the list is not measured.
    static const std::vector<std::string> result = []
    {
        std::vector<std::string> words;
        std::mt19937 rng{1234};
        std::unordered_map<std::string, bool> seen;
        while (words.size() < 1000000)
        {
            std::string word(3 + rng() % 10, 'a');
            for (char& c : word) c = 'a' + rng() % 26;
            // Short words repeat often, as there are only 26^3 = 17,576 of three letters, and a
            // repeat is dropped. emplace copies the word into the set of seen ones, so it can
            // still be moved into the list afterwards.
            if (seen.emplace(word, true).second) words.push_back(std::move(word));
        }
        return words;
    }();
    return result;
}

void WordsInsertHashMap(benchmark::State& state)
{
    const auto keys = to_strings(words());
    size_t bytes = 0;
    for (auto _ : state)
    {
        // Read after the keys are built, so that the difference covers only what the map adds to
        // the domain.
        const size_t before = memory_stats[(int)bench_domain].allocated_bytes;
        HashMap<String, int, bench_domain> map;
        for (auto& key : keys) map.insert({key, 1});
        // Must be read while the map is alive, since its destruction at the end of the iteration
        // gives the memory back. The last iteration's value is the one reported.
        bytes = memory_stats[(int)bench_domain].allocated_bytes - before;
        benchmark::DoNotOptimize(map.size());
    }
    state.counters["map_bytes"] = bytes;
    state.SetItemsProcessed(state.iterations() * keys.size());
}

void WordsInsertStdMap(benchmark::State& state)
{
    const auto& keys = words();
    for (auto _ : state)
    {
        std::unordered_map<std::string, int> map;
        for (auto& key : keys) map.insert({key, 1});
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
}

void WordsLookupHashMap(benchmark::State& state)
{
    const auto& list = words();
    HashMap<String, int, bench_domain> map;
    for (auto& word : list) map.insert({String{word.c_str()}, 1});
    auto probes = to_strings(list);
    // Probing runs opposite to insertion order. Every probe is a key of the map, so each lookup is
    // a hit.
    std::reverse(probes.begin(), probes.end());
    for (auto _ : state)
    {
        size_t found = 0;
        for (auto& probe : probes) found += map.contains(StringView{probe});
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * probes.size());
}

void WordsLookupStdMap(benchmark::State& state)
{
    const auto& list = words();
    std::unordered_map<std::string, int> map;
    for (auto& word : list) map.insert({word, 1});
    std::vector<std::string> probes(list.rbegin(), list.rend());
    for (auto _ : state)
    {
        size_t found = 0;
        for (auto& probe : probes) found += map.count(probe);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * probes.size());
}

// Fills a map with every key outside the timing, then erases them all.
template <typename Map, typename Keys>
void erase_all(benchmark::State& state, const Keys& keys)
{
    for (auto _ : state)
    {
        // Each iteration needs a full map again, as the loop below empties it; the pause keeps the
        // refill out of the result.
        state.PauseTiming();
        Map map;
        for (auto& key : keys) map.insert({key, 1});
        state.ResumeTiming();
        // Erases in insertion order. The keys are distinct, so each call removes one item and the
        // map ends empty.
        for (auto& key : keys) map.erase(key);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
}

void WordsEraseHashMap(benchmark::State& state)
{
    // The temporary vector lives until the call returns, so erase_all can hold it by reference.
    erase_all<HashMap<String, int, bench_domain>>(state, to_strings(words()));
}

void WordsEraseStdMap(benchmark::State& state)
{
    erase_all<std::unordered_map<std::string, int>>(state, words());
}

} // namespace

// Gives the sizes 1000, 10,000, 100,000 and 1,000,000, the same as for IntHashMap below, so the
// rows pair up by size.
BENCHMARK(Profile<IntStdMap>)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Profile<IntHashMap>)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(WordsInsertStdMap)->Unit(benchmark::kMillisecond);
BENCHMARK(WordsInsertHashMap)->Unit(benchmark::kMillisecond);
BENCHMARK(WordsLookupStdMap)->Unit(benchmark::kMillisecond);
BENCHMARK(WordsLookupHashMap)->Unit(benchmark::kMillisecond);
BENCHMARK(WordsEraseStdMap)->Unit(benchmark::kMillisecond);
BENCHMARK(WordsEraseHashMap)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
