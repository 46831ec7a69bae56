// Shell evaluation against real shells (/bin/sh and /bin/bash through
// JEXMIRE_POSIX_SHELL): exported values read back exactly, which references
// export what, large output on both streams, exit statuses, input the shell
// never reads, cancellation, waiting for output, and the debug traces.
#include "shell_manager.hh"

#include "builtin_options.hh"
#include "command_manager.hh"
#include "context.hh"
#include "error_of.hh"
#include "event_manager.hh"
#include "option_manager.hh"
#include "scope.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

using namespace Jexmire;
using namespace std::chrono_literals;

namespace
{

[[maybe_unused]] const bool handlers_installed = install_start_up_signal_handlers();

using Values = Vector<String, MemoryDomain::Undefined>;

// A value table standing in for the editor's: two plain rows, a list and a
// prefix row that echoes its suffix; "broken" fails like a value that needs
// what the context lacks.
const EnvVarDesc test_env_vars[] = {
    {"awkward", false, [](StringView, const Context&) -> Values { return {"it's \\ \"$x\"\n-"}; }},
    {"list", false, [](StringView, const Context&) -> Values { return {"a b", "", "c'd"}; }},
    {"broken", false,
     [](StringView, const Context&) -> Values { throw runtime_error("no buffer in context"); }},
    {"pre_", true, [](StringView name, const Context&) -> Values { return {name.str()}; }},
};

// Standard error goes to a file for the duration, so that a test can read
// what was logged however much it is.
struct StderrToFile
{
    std::string path = "/tmp/jex-eval-stderr-" + std::to_string(getpid());
    int saved = dup(2);
    StderrToFile()
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string finish()
    {
        if (saved != -1)
        {
            dup2(saved, 2);
            close(saved);
            saved = -1;
        }
        std::ifstream file{path};
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    ~StderrToFile()
    {
        finish();
        unlink(path.c_str());
    }
};

struct ShellEval : testing::TestWithParam<const char*>
{
    ShellEval()
    {
        setenv("JEXMIRE_POSIX_SHELL", GetParam(), 1);
        register_options();
    }
    ~ShellEval() { unsetenv("JEXMIRE_POSIX_SHELL"); }

    // Waits for the output too: without the flag, output still in the pipe
    // when the shell is reaped is left unread.
    std::pair<String, int> eval(StringView cmdline, StringView input = {},
                                ShellManager::Flags flags = ShellManager::Flags::WaitForStdout)
    {
        return shells.eval(cmdline, context, input, flags, shell_context);
    }

    // The positional parameters after `eval "set -- $VAR"`, NUL-terminated.
    std::string read_back(const char* var)
    {
        const String cmd = format(R"(eval "set -- ${}"; printf '%s\0' "$@")", var);
        auto [out, status] = eval(cmd);
        EXPECT_EQ(status, 0) << var;
        return str(out);
    }

    EventManager events;
    GlobalScope global;
    ShellManager shells{test_env_vars};
    Context context{Context::EmptyContextFlag{}};
    ShellContext shell_context;
};

INSTANTIATE_TEST_SUITE_P(RealShells, ShellEval, testing::Values("/bin/sh", "/bin/bash"));

TEST_P(ShellEval, QuotedValuesReadBackExactly)
{
    EXPECT_EQ(read_back("jex_quoted_awkward"), std::string("it's \\ \"$x\"\n-") + '\0');
    EXPECT_EQ(read_back("jex_quoted_list"), std::string("a b\0\0c'd\0", 9));

    // Values of the command itself: the quoted form is one shell word, which
    // runs nothing whatever it holds.
    const std::string dir = "/tmp/jex-eval-" + std::to_string(getpid());
    std::filesystem::create_directory(dir);
    const std::string evil = "a; touch " + dir + "/x 'b'";
    shell_context.env_vars.insert({"v", String{evil.c_str()}});
    std::string invalid_utf8 = "\xff\xfe -n\n$HOME `id`";
    shell_context.env_vars.insert({"u", String{invalid_utf8.c_str()}});
    EXPECT_EQ(read_back("jex_quoted_v"), evil + '\0');
    EXPECT_EQ(read_back("jex_quoted_u"), invalid_utf8 + '\0');
    EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
    std::filesystem::remove_all(dir);

    // The plain form is the text unchanged.
    EXPECT_EQ(str(eval(R"(printf '%s|' "$jex_v" "$jex_list")").first), evil + "|a b  c'd|");
}

TEST_P(ShellEval, PositionalParametersAndTheirReferences)
{
    const Vector<String> params{"-n", "", "it's\n\\", "$jex_pre_x", "\xff"};
    shell_context.params = params;
    auto [out, status] = eval(R"(printf '%s\0' "$@"; printf '%s' "$jex_pre_x")");
    EXPECT_EQ(str(out), std::string("-n\0\0it's\n\\\0$jex_pre_x\0\xff\0pre_x", 29));
    EXPECT_EQ(status, 0);
}

TEST_P(ShellEval, OnlyWholeKnownReferencesAreExportedOnce)
{
    auto [out, status] = eval("env | grep '^jex_' | sort; : myjex_list jex_nosuch jex_broken "
                              "${jex_pre_a} $jex_pre_a jex_quoted_pre_a jex_quoted");
    EXPECT_EQ(str(out), "jex_pre_a=pre_a\njex_quoted_pre_a='pre_a'\n");
    EXPECT_EQ(status, 0);
}

TEST_P(ShellEval, LargeOutputOnBothStreamsWithoutDeadlock)
{
    StderrToFile capture;
    std::string input(20 << 20, 'x');
    for (size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
    auto [out, status] = eval("tee /dev/stderr", StringView{input.data(), input.data() + input.size()});
    const std::string logged = capture.finish();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(str(out) == input) << "output of " << (int)out.length() << " bytes";
    EXPECT_EQ(logged.size(), input.size() + 22);
    EXPECT_EQ(logged.substr(0, 13), "shell stderr:");
}

TEST_P(ShellEval, ExitStatusesAndSignals)
{
    EXPECT_EQ(eval("exit 3").second, 3);
    EXPECT_EQ(eval("kill -9 $$").second, -1);
    // A shell that never reads its input: the write fails, the input ends.
    std::string input(1 << 20, 'y');
    auto [out, status] = eval("echo done", StringView{input.data(), input.data() + input.size()});
    EXPECT_EQ(str(out), "done\n");
    EXPECT_EQ(status, 0);
}

TEST_P(ShellEval, WaitingForOutputOfBackgroundProcesses)
{
    const auto start = std::chrono::steady_clock::now();
    auto [out, status] = eval("(sleep 0.3; echo late) & echo now",
                              {}, ShellManager::Flags::WaitForStdout);
    EXPECT_EQ(str(out), "now\nlate\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // Without the flag the evaluation ends with the shell: its background job
    // waits for a file made only once the evaluation has returned (for 30 s
    // at most, then it prints), however long a loaded machine takes.
    TempDir tmp;
    const std::string go = tmp / "go", ended = tmp / "ended";
    auto [early, early_status] =
        eval(format("(i=0; while [ ! -e '{}' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); "
                    "done; : > '{}'; echo late) & echo now",
                    go.c_str(), ended.c_str()),
             {}, ShellManager::Flags::None);
    EXPECT_TRUE(str(early) == "now\n" or early.empty()) << str(early);
    // The job ends before its directory goes.
    std::ofstream{go};
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (access(ended.c_str(), F_OK) != 0 and std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    EXPECT_EQ(access(ended.c_str(), F_OK), 0) << "the background job did not end within 40 s";
}

TEST_P(ShellEval, EachCancelRequestInterruptsOnceAndOneCancelEnds)
{
    const std::string file = "/tmp/jex-eval-ints-" + std::to_string(getpid());
    const std::string ready = file + "-ready";
    const std::string first_taken = file + "-first";
    unlink(ready.c_str());
    unlink(first_taken.c_str());
    // Requests start once the shell has set its trap: an interrupt before that
    // would end the shell instead of being counted (seen on loaded machines).
    // The second waits until the trap has run for the first: two interrupts
    // pending at once are delivered as one.
    int requests = 0;
    int polls = 0;
    Timer timer{Clock::now() + 50ms,
                [&](Timer& timer)
                {
                    const std::string& awaited = requests == 0 ? ready : first_taken;
                    if (access(awaited.c_str(), F_OK) != 0 and ++polls < 600)
                        return timer.set_next_date(Clock::now() + 50ms);
                    if (++requests < 2) timer.set_next_date(Clock::now() + 50ms);
                    throw cancel{};
                },
                EventMode::Urgent};
    const String cmd = format("n=0; trap 'n=$((n+1)); : > {}' INT; : > {}; i=0; "
                              "while [ $n -lt 2 ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
                              "echo $n > {}",
                              first_taken.c_str(), ready.c_str(), file.c_str());
    bool cancelled = false;
    try
    {
        eval(cmd);
    }
    catch (cancel& error)
    {
        cancelled = true;
        EXPECT_EQ(error.what(), StringView{"cancellation requested"});
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(requests, 2) << "the shell never made " << (requests == 0 ? ready : first_taken);
    std::ifstream result{file};
    std::string count;
    std::getline(result, count);
    EXPECT_EQ(count, "2");
    unlink(file.c_str());
    unlink(ready.c_str());
    unlink(first_taken.c_str());
}

TEST_P(ShellEval, TracesAndStderrGoToTheDebugBuffer)
{
    global.options()["debug"].set_from_strings(Vector<String>{"shell|profile"});
    const Vector<String> params{"a b", "c\\d"};
    shell_context.params = params;
    StderrToFile capture;
    auto [out, status] = eval("echo oops >&2");
    const std::string logged = capture.finish();
    EXPECT_EQ(str(out), "");
    EXPECT_EQ(logged.substr(0, logged.find("shell execution took")),
              "shell:\necho oops >&2\n----\nargs: 'a\\ b' 'c\\\\d'\n----\n\n"
              "shell stderr: <<<\noops\n>>>\n");
    EXPECT_NE(logged.find(" us (spawn: "), std::string::npos) << logged;
}

TEST_P(ShellEval, SpawnExportsValuesButReturnsAtOnce)
{
    Shell shell = shells.spawn("printf %s \"$jex_pre_z\"", context, false, shell_context);
    EXPECT_EQ(shell.in.descriptor, -1);
    char buffer[64];
    std::string out;
    ssize_t count;
    while ((count = read(shell.out.descriptor, buffer, sizeof(buffer))) > 0) out.append(buffer, count);
    EXPECT_EQ(out, "pre_z");
}

TEST(ShellValues, LookupAndCompletion)
{
    GlobalScope global;
    ShellManager shells{test_env_vars};
    Context context{Context::EmptyContextFlag{}};
    EXPECT_EQ(shells.get_val("pre_", context), (Values{"pre_"}));
    EXPECT_EQ(shells.get_val("list", context).size(), 3u);
    try
    {
        shells.get_val("lis", context);
        ADD_FAILURE() << "no error for an unknown name";
    }
    catch (runtime_error& error)
    {
        EXPECT_EQ(error.what(), StringView{"no such variable: lis"});
    }
    EXPECT_EQ(shells.complete_env_var("pr", 2), (CandidateList{"pre_"}));
}

} // namespace

namespace
{

// Command fifos with test commands: `record` keeps its words, `fail` fails,
// `echo -to-file` answers.
struct CommandFifos : ShellEval
{
    CommandFifos()
    {
        auto to_file = [](StringView path, StringView text)
        {
            std::ofstream file{path.str().c_str()};
            file << text.str().c_str();
        };
        commands.register_command("record", [this](const ParametersParser& parser, Context&,
                                                   const ShellContext&)
                                  { recorded.push_back(join(parser, ' ', false)); });
        commands.register_command("fail", [](const ParametersParser&, Context&, const ShellContext&)
                                  { throw failure("failed on purpose"); });
        commands.register_command(
            "echo",
            [to_file](const ParametersParser& parser, Context&, const ShellContext&)
            { to_file(*parser.get_switch("to-file"), join(parser, ' ', false)); },
            "",
            ParameterDesc{{{"to-file",
                            {ArgCompleter{[](const Context&, StringView, ByteCount)
                                          { return Completions{}; }},
                             ""}}}});
        setenv("TMPDIR", tmp.c_str(), 1);
        std::filesystem::create_directory(tmp);
    }
    ~CommandFifos()
    {
        unsetenv("TMPDIR");
        std::filesystem::remove_all(tmp);
    }

    bool tmp_empty() { return std::filesystem::is_empty(tmp); }

    CommandManager commands;
    std::string tmp = "/tmp/jex-fifo-test-" + std::to_string(getpid());
    Vector<String> recorded;
};

INSTANTIATE_TEST_SUITE_P(RealShells, CommandFifos, testing::Values("/bin/sh", "/bin/bash"));

TEST_P(CommandFifos, RequestsAnsweredWhileTheShellRuns)
{
    auto [out, status] = eval(R"(
        printf '%s' "echo -to-file $jex_response_fifo hello" > "$jex_command_fifo"
        cat "$jex_response_fifo"; echo " $$"
        case "$jex_response_fifo" in "$TMPDIR"/jex-fifo.??????/response-fifo) echo in-tmpdir;; esac)");
    EXPECT_EQ(str(out).substr(0, 6), "hello ");
    EXPECT_NE(str(out).find("in-tmpdir"), std::string::npos) << str(out);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(tmp_empty());
}

TEST_P(CommandFifos, OneOpenIsOneCommandLineAndFailuresLeaveTheFifoServed)
{
    StderrToFile capture;
    auto [out, status] = eval(R"(
        printf 'record a\necho -to-file %s first\nfail\nrecord b' "$jex_response_fifo" > "$jex_command_fifo"
        cat "$jex_response_fifo"
        printf 'record c; echo -to-file %s ok' "$jex_response_fifo" > "$jex_command_fifo"
        cat "$jex_response_fifo")");
    const std::string logged = capture.finish();
    EXPECT_EQ(str(out), "firstok");
    EXPECT_EQ(recorded, (Vector<String>{"a", "c"}));
    EXPECT_NE(logged.find("error while waiting for shell: failed on purpose"), std::string::npos)
        << logged;
    EXPECT_TRUE(tmp_empty());
}


TEST_P(CommandFifos, IdleBetweenRequestsAndNoneLost)
{
    // Twenty requests as fast as the shell can open the fifo, one answered,
    // then the shell idles: the wait must sleep, not poll a hung-up fifo.
    const double start = thread_cpu_seconds();
    auto [out, status] = eval(R"(
        i=1
        while [ $i -le 20 ]; do printf 'record %s\n' $i > "$jex_command_fifo"; i=$((i + 1)); done
        printf 'echo -to-file %s ok' "$jex_response_fifo" > "$jex_command_fifo"
        cat "$jex_response_fifo"
        sleep 0.5)");
    const double cpu = thread_cpu_seconds() - start;
    EXPECT_EQ(str(out), "ok");
    Vector<String> expected;
    for (int i = 1; i <= 20; ++i) expected.push_back(format("{}", i));
    EXPECT_EQ(recorded, expected);
    // Spinning costs most of the half second; sleeping, a few milliseconds.
    EXPECT_LT(cpu, 0.2) << "CPU seconds used by the editor while the shell slept 0.5 s";
}

// A shell started from a fifo request while the outer script runs inherits
// none of the editor's descriptors (the outer shell's pipes, the fifos) and
// starts with no blocked signal. Descriptors are compared by identity, since
// each shell's own redirections show up in its listing. The nested shell reads
// its own mask with builtins only: a forked reader could catch the shell in
// the moment around the fork when it blocks every signal.
TEST_P(CommandFifos, NestedShellInheritsNoDescriptorAndNoSignalMask)
{
    const std::string dir = "/tmp/jex-nested-fds-" + std::to_string(getpid());
    std::filesystem::create_directory(dir);
    const std::string list_fds = "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done > ";
    const std::string script =
        list_fds + dir + "/outer\n"
        "cat > \"$jex_command_fifo\" <<'EOF'\n"
        "record %sh{ " + list_fds + dir + "/inner; "
        "while read -r line; do case $line in SigBlk:*) printf '%s\\n' \"$line\";; esac; done "
        "< /proc/$$/status > " + dir + "/mask }\n"
        "EOF\n"
        "printf 'echo -to-file %s ok' \"$jex_response_fifo\" > \"$jex_command_fifo\"\n"
        "cat \"$jex_response_fifo\"\n";
    auto [out, status] = eval(String{script.c_str()});
    EXPECT_EQ(str(out), "ok");
    auto lines_of = [](const std::string& path)
    {
        std::ifstream file{path};
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    };
    const auto outer = lines_of(dir + "/outer");
    const auto inner = lines_of(dir + "/inner");
    ASSERT_FALSE(inner.empty()) << "the nested shell listed no descriptor";
    std::string inner_text;
    for (auto& line : inner) inner_text += line + "\n";
    // Lines are "<descriptor> <target>"; the outer shell's pipes are its
    // standard streams (descriptors the test runner itself passed on to both
    // shells are not the editor's).
    auto target = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
    for (auto& line : outer)
    {
        const bool standard = line.starts_with("0 ") or line.starts_with("1 ") or line.starts_with("2 ");
        if (not standard or not target(line).starts_with("pipe:")) continue;
        for (auto& held : inner)
            EXPECT_NE(target(held), target(line))
                << "the nested shell holds the outer shell's " << target(line)
                << "; its descriptors:\n" << inner_text;
    }
    EXPECT_EQ(inner_text.find("jex-fifo."), std::string::npos) << inner_text;
    const auto mask = lines_of(dir + "/mask");
    ASSERT_EQ(mask.size(), 1u);
    EXPECT_EQ(mask[0], "SigBlk:\t0000000000000000");
    std::filesystem::remove_all(dir);
}

// An evaluation started from a fifo request runs while the outer one has
// SIGCHLD blocked. Its wait must still wake when its shell exits, even when
// nothing else will happen: the shell closes its outputs first and exits only
// after the once-only busy timers have fired. A watchdog timer ends the wait
// if the exit goes unnoticed.
TEST_P(CommandFifos, NestedEvaluationNoticesItsShellsExit)
{
    bool watchdog_fired = false;
    Timer watchdog{Clock::now() + 30s, [&](Timer&) { watchdog_fired = true; }, EventMode::Urgent};
    auto [out, status] = eval(R"(
        printf 'record %%sh{ exec >/dev/null 2>&1; sleep 2; }; echo -to-file %s ok' \
            "$jex_response_fifo" > "$jex_command_fifo"
        cat "$jex_response_fifo")");
    EXPECT_EQ(str(out), "ok");
    EXPECT_FALSE(watchdog_fired)
        << "waited 30 s for the nested shell's exit to be noticed; it was only when the watchdog woke the wait";
}

TEST_P(CommandFifos, QuotedPathsAndNoFifosWithoutReference)
{
    auto [out, status] = eval(R"(printf '%s|' "$jex_quoted_command_fifo" "$jex_command_fifo")");
    const std::string text = str(out);
    const auto bar = text.find('|');
    ASSERT_NE(bar, std::string::npos) << text;
    EXPECT_EQ("'" + text.substr(bar + 1, text.size() - bar - 2) + "'", text.substr(0, bar));
    EXPECT_EQ(str(eval("env | grep -c '^jex_'").first), "0\n");
}

TEST_P(CommandFifos, UnusableTemporaryDirectory)
{
    const std::string file = tmp + "/file";
    std::ofstream{file};
    setenv("TMPDIR", file.c_str(), 1);
    auto [out, status] = eval("env | grep '^jex_'; echo ran");
    EXPECT_EQ(str(out), "ran\n");
}

TEST_P(CommandFifos, CreationFailingPartWayLeavesNothing)
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The sanitizer build also checks dynamic types, and that check needs a
    // free descriptor to probe memory: with none left, every virtual call of
    // the evaluation is reported as a bad type. The ordinary build runs this.
    GTEST_SKIP() << "needs free descriptors under the sanitizers' type checks";
#endif
#endif
    // Nothing of the test's own class is touched while the limit is low: the
    // sanitizers' type checks need descriptors of their own.
    ShellManager& manager = shells;
    const Context& ctx = context;
    const ShellContext& values = shell_context;
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // The lowest free descriptor becomes the limit: opening the fifo fails.
    const int lowest = dup(0);
    close(lowest);
    rlimit lowered = saved;
    lowered.rlim_cur = lowest;
    setrlimit(RLIMIT_NOFILE, &lowered);
    const String error = error_of(
        [&] { manager.eval("echo $jex_command_fifo", ctx, StringView{}, ShellManager::Flags::None, values); });
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(str(error).substr(0, 21), "unable to create pipe") << str(error);
    EXPECT_TRUE(tmp_empty());
}

} // namespace
