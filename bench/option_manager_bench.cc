// Options and hooks on the paths that run for every key and every redraw.
//  - RunHookNoMatch: run_hook of a kind no hook matches, from a per-command
//    local scope over window, buffer and global levels (the walk every key
//    pays at every level); allocations per call are counted over all memory
//    domains and should be zero.
//  - OptionReadFourLevels: a typed read of an option held only at the global
//    level, through local, window and buffer levels, beside
//  - UnorderedMapFourLevels: one std::unordered_map<std::string, int> lookup
//    per level, three misses and a hit.
#include "builtin_options.hh"
#include "command_manager.hh"
#include "context.hh"
#include "memory.hh"
#include "scope.hh"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

using namespace Jexmire;

namespace
{

size_t total_allocations()
{
    size_t count = 0;
    for (auto& stats : memory_stats) count += stats.total_allocation_count;
    return count;
}

struct Levels
{
    Levels()
    {
        register_options();
        // Hooks of other kinds and one whose filter never matches.
        global.hooks().add_hook(Hook::NormalKey, "", HookFlags::None, Regex{".*"}, "", context);
        window.hooks().add_hook(Hook::RawKey, "g", HookFlags::None, Regex{"<esc>"}, "", context);
    }

    GlobalScope global;
    CommandManager commands;
    Scope buffer{global};
    Scope window{buffer};
    Context context{Context::EmptyContextFlag{}};
};

void RunHookNoMatch(benchmark::State& state)
{
    Levels levels;
    LocalScope local{levels.context};
    local.reparent(levels.window);
    HookManager& hooks = levels.context.hooks();
    hooks.run_hook(Hook::RawKey, "a", levels.context);

    const size_t before = total_allocations();
    for (auto _ : state) hooks.run_hook(Hook::RawKey, "a", levels.context);
    state.counters["allocs/call"] = benchmark::Counter((double)(total_allocations() - before),
                                                       benchmark::Counter::kAvgIterations);
}
BENCHMARK(RunHookNoMatch);

void OptionReadFourLevels(benchmark::State& state)
{
    Levels levels;
    LocalScope local{levels.context};
    local.reparent(levels.window);
    const OptionManager& options = levels.context.options();
    long sum = 0;
    for (auto _ : state)
    {
        sum += options["tabstop"].get<int>();
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(OptionReadFourLevels);

void UnorderedMapFourLevels(benchmark::State& state)
{
    std::unordered_map<std::string, int> maps[4];
    for (auto& map : maps)
    {
        for (auto name : {"indentwidth", "filetype", "scrolloff", "autoreload"}) map[name] = 1;
    }
    maps[3]["tabstop"] = 8;
    const std::string key = "tabstop";
    long sum = 0;
    for (auto _ : state)
    {
        for (auto& map : maps)
        {
            if (auto it = map.find(key); it != map.end())
            {
                sum += it->second;
                break;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(UnorderedMapFourLevels);

} // namespace

BENCHMARK_MAIN();
