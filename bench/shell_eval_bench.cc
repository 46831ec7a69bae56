// Shell evaluation against its peers: one `eval` of `true` (a whole round
// trip: values exported, shell started, output and status collected) beside
// system("true"); 20 MB through `cat` (written to its input, read back from
// its output) beside the same bytes through a plain shell pipe.
#include "builtin_options.hh"
#include "context.hh"
#include "event_manager.hh"
#include "format.hh"
#include "option_manager.hh"
#include "scope.hh"
#include "shell_manager.hh"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <string>

using namespace Jexmire;

namespace
{

constexpr int megabytes = 20;
constexpr int total_bytes = megabytes * 1024 * 1024;

// What the editor has around an evaluation: the event loop, the debug option,
// a context, and start-up's empty SIGCHLD handler so that waits wake up.
struct Editor
{
    Editor()
    {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGCHLD, SIGPIPE}) sigaction(signal, &action, nullptr);
        register_options();
    }

    EventManager events;
    GlobalScope global;
    ShellManager shells{ConstArrayView<EnvVarDesc>{}};
    Context context{Context::EmptyContextFlag{}};
};

void EvalTrue(benchmark::State& state)
{
    Editor editor;
    for (auto _ : state)
    {
        auto result = editor.shells.eval("true", editor.context);
        benchmark::DoNotOptimize(result.second);
    }
}

void SystemTrue(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(system("true"));
}

void EvalCat(benchmark::State& state)
{
    Editor editor;
    const std::string bytes(total_bytes, ' ');
    const String input{StringView{bytes.data(), (int)bytes.size()}};
    for (auto _ : state)
    {
        auto [output, status] = editor.shells.eval("cat", editor.context, input,
                                                   ShellManager::Flags::WaitForStdout);
        if (output.length() != total_bytes) state.SkipWithError("cat gave back another size");
    }
    state.SetBytesProcessed(state.iterations() * total_bytes);
}

void ShellPipe(benchmark::State& state)
{
    const String command = format("head -c {} /dev/zero | cat | cat > /dev/null", total_bytes);
    for (auto _ : state)
        if (system(command.c_str()) != 0) state.SkipWithError("the shell pipe failed");
    state.SetBytesProcessed(state.iterations() * total_bytes);
}

// Wall time: the work is done by the children, not by this process. The time
// column of the round trips is microseconds per round trip.
BENCHMARK(EvalTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SystemTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(EvalCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ShellPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
