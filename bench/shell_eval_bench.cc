// Shell evaluation against its peers: one `eval` of `true` (a whole round
// trip: values exported, shell started, output and status collected) beside
// system("true"); the same with 100 `jex_` values named in the command line
// (every exact built-in value of a client on a 1,000-line buffer, then
// options and registers) beside `sh -c true` started with 100 variables of
// the same sizes, and the export step alone (the values computed); 20 MB
// through `cat` (written to its input, read back from its output) beside the
// same bytes through a plain shell pipe.
#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "builtin_env_vars.hh"
#include "builtin_options.hh"
#include "client.hh"
#include "client_manager.hh"
#include "command_manager.hh"
#include "commands.hh"
#include "context.hh"
#include "dummy_ui.hh"
#include "register_manager.hh"
#include "remote.hh"
#include "shared_string.hh"
#include "event_manager.hh"
#include "format.hh"
#include "option_manager.hh"
#include "scope.hh"
#include "shell_manager.hh"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

using namespace Jexmire;

namespace
{

constexpr int megabytes = 20;
constexpr int total_bytes = megabytes * 1024 * 1024;

// Start-up's empty SIGCHLD and SIGPIPE handlers, so that waits wake up.
void ignore_child_signals()
{
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGCHLD, SIGPIPE}) sigaction(signal, &action, nullptr);
}

// What the editor has around an evaluation: the event loop, the debug option,
// a context, and start-up's signal handlers.
struct Editor
{
    Editor()
    {
        ignore_child_signals();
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

// A session with one client on a 1,000-line buffer: every built-in value
// can be computed.
struct ClientSession
{
    ClientSession()
    {
        ignore_child_signals();
        register_options();
        register_registers();
        String text;
        for (int line = 0; line < 1000; ++line) text += format("line {} of the buffer\n", line);
        create_buffer_from_string("bench", Buffer::Flags::None, text);
        client = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, getpid(),
                                              "client0", {}, {}, "bench", {}, {});
        for (char reg = 'a'; reg <= 'z'; ++reg)
            register_manager[reg].set(client->context(),
                                      ConstArrayView<String>{String{format("value of {}", reg)}});

        for (auto& desc : builtin_env_vars)
            if (not desc.prefix) names.push_back(String{desc.str});
        for (auto& option : global_scope.options().flatten_options())
            if (names.size() < 63) names.push_back(format("opt_{}", option->name()));
        for (const char* reg : {"dquote", "slash", "pipe", "caret", "arobase", "percent", "hash",
                                "underscore", "colon"})
            names.push_back(format("reg_{}", reg));
        for (char reg = 'a'; reg <= 'z' and names.size() < 100; ++reg)
            names.push_back(format("reg_{}", reg));
        for (char reg = 'a'; names.size() < 100; ++reg) names.push_back(format("main_reg_{}", reg));

        cmdline = "true";
        for (auto& name : names) cmdline += format(" $jex_{}", name);
        cmdline = format(": {}; true", cmdline);
    }

    Context& context() { return client->context(); }

    EventManager events;
    Server server{"bench", false};
    StringData::Registry strings;
    GlobalScope global_scope;
    ShellManager shells{builtin_env_vars};
    CommandManager commands;
    RegisterManager register_manager;
    ClientManager client_manager;
    BufferManager buffer_manager;
    Client* client = nullptr;
    std::vector<String> names;
    String cmdline;
};

void EvalHundredValues(benchmark::State& state)
{
    ClientSession session;
    if (session.names.size() != 100) state.SkipWithError("not 100 value names");
    for (auto _ : state)
    {
        auto result = session.shells.eval(session.cmdline, session.context());
        if (result.second != 0) state.SkipWithError("the shell failed");
    }
}

// The export step without the shell: every value computed and joined.
void ComputeHundredValues(benchmark::State& state)
{
    ClientSession session;
    for (auto _ : state)
    {
        size_t bytes = 0;
        for (auto& name : session.names)
            bytes += (size_t)(int)join(session.shells.get_val(name, session.context()), ' ',
                                       false)
                         .length();
        benchmark::DoNotOptimize(bytes);
    }
}

// The peer: sh -c true with 100 variables of the same sizes.
void ShWithHundredVariables(benchmark::State& state)
{
    ClientSession session;
    std::vector<std::string> entries;
    for (char** env = environ; *env; ++env) entries.emplace_back(*env);
    for (auto& name : session.names)
    {
        const String value = join(session.shells.get_val(name, session.context()), ' ', false);
        entries.push_back("jex_" + std::string{name.c_str()} + "=" +
                          std::string(value.c_str(), (size_t)(int)value.length()));
    }
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char sh[] = "sh", dash_c[] = "-c", cmd[] = "true";
    char* argv[] = {sh, dash_c, cmd, nullptr};
    for (auto _ : state)
    {
        pid_t pid;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, envp.data()) != 0)
            state.SkipWithError("sh cannot be started");
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

BENCHMARK(EvalHundredValues)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ShWithHundredVariables)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ComputeHundredValues)->Unit(benchmark::kMicrosecond);

// Wall time: the work is done by the children, not by this process. The time
// column of the round trips is microseconds per round trip.
BENCHMARK(EvalTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SystemTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(EvalCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ShellPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
