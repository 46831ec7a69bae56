// Shell discovery and process spawning against real shells (/bin/sh and
// /bin/bash): arguments, environment, pipes under load, exit statuses,
// descriptor and signal hygiene, running out of descriptors, and ending
// shells that ignore SIGTERM.
#include "shell_manager.hh"

#include "file.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Jexmire;
using namespace std::chrono_literals;

namespace
{

// Static initialisation makes this call before main starts running tests, so it is done by the
// time any shell is spawned.
[[maybe_unused]] const bool handlers_installed = install_start_up_signal_handlers();

// copy_file without options throws when the target exists, so callers pass a path in a fresh
// TempDir. The explicit chmod makes the copy executable whatever mode it came with.
void copy_executable(const char* from, const std::string& to)
{
    std::filesystem::copy_file(from, to);
    chmod(to.c_str(), 0755);
}

// status is the raw value from waitpid, to be taken apart with WIFEXITED and the like, and stays
// -1 until the process is reaped. problem gathers text about timeouts and is empty when there were
// none, so tests print it to explain a failure or compare it with an empty string.
struct Outcome
{
    std::string out;
    std::string err;
    int status = -1;
    std::string problem;
};

// Waits for the process, at most `timeout`; kills it after that.
int reap(pid_t pid, std::string& problem, std::chrono::seconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child is still running, so this polls about once a
    // millisecond until it ends or the deadline passes.
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            problem += "process still running after the timeout; ";
            kill(pid, SIGKILL);
            // SIGKILL can't be caught or ignored, so a wait without WNOHANG is fine here. It
            // collects the child, and the returned status then reports the signal instead of an
            // exit code.
            waitpid(pid, &status, 0);
            break;
        }
        usleep(1000);
    }
    return status;
}

// Feeds `input` to the shell while reading both its outputs, then reaps it.
// A deadlock shows as streams that stop moving: the wait ends after 30 s
// without a byte either way (however long a loaded machine takes for the
// whole), or after 300 s in all.
Outcome communicate(Shell shell, const std::string& input = {})
{
    Outcome outcome;
    if (shell.in.descriptor != -1)
    {
        // A blocking write of a large input would not return until all of it fitted in the pipe.
        // The shell, stuck writing output nobody reads, would then stop reading, and both sides
        // would wait forever. Non-blocking, the write takes what fits and the loop goes back to
        // reading.
        fcntl(shell.in.descriptor, F_SETFL, O_NONBLOCK);
        if (input.empty()) shell.in.close();
    }
    size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    auto last_progress = start;
    char buffer[65536];
    // The loop lasts until both outputs reach end of file. Input isn't part of the condition,
    // because a shell may end without reading it all.
    while (shell.out.descriptor != -1 or shell.err.descriptor != -1)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress > 30s or now - start > 300s)
        {
            auto seconds = [](auto duration)
            { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()); };
            outcome.problem += "outputs still open after " + seconds(now - start) + " s (" +
                               seconds(now - last_progress) + " s without a byte moving; " +
                               std::to_string(written) + " bytes written, " +
                               std::to_string(outcome.out.size()) + " and " +
                               std::to_string(outcome.err.size()) + " read); ";
            break;
        }
        // A closed stream has descriptor -1, which poll skips while setting its revents to 0. The
        // array can therefore keep fixed positions: 0 and 1 for the outputs, 2 for the input.
        pollfd fds[3] = {{shell.out.descriptor, POLLIN, 0},
                         {shell.err.descriptor, POLLIN, 0},
                         {shell.in.descriptor, POLLOUT, 0}};
        // The 100 ms limit brings control back to the deadline check above even when no stream
        // moves. An interrupted poll returns -1 and is simply tried again.
        if (poll(fds, 3, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i)
        {
            // Any event counts, not just POLLIN: a writer that has gone may raise POLLHUP alone,
            // and the read must still happen to return 0 and close the descriptor. Otherwise the
            // outer loop would spin on it until the time limit.
            if (not fds[i].revents) continue;
            UniqueFd& fd = i == 0 ? shell.out : shell.err;
            const ssize_t count = read(fd.descriptor, buffer, sizeof(buffer));
            if (count > 0)
            {
                (i == 0 ? outcome.out : outcome.err).append(buffer, (size_t)count);
                last_progress = std::chrono::steady_clock::now();
            }
            else if (count == 0 or errno != EINTR)
                fd.close();
        }
        if (fds[2].revents)
        {
            // Once the shell has closed its end this fails with EPIPE, which closes the input
            // below. That needs SIGPIPE not to have its default action, which would end the test
            // process here.
            const ssize_t count =
                write(shell.in.descriptor, input.data() + written, input.size() - written);
            if (count > 0)
            {
                written += (size_t)count;
                last_progress = std::chrono::steady_clock::now();
            }
            else if (errno != EAGAIN and errno != EINTR)
                shell.in.close(); // the shell stopped reading
            // Closing the pipe is what gives the shell its end of file. A command such as cat
            // would otherwise keep waiting for more and hold its output open.
            if (written == input.size()) shell.in.close();
        }
    }
    // Taking the pid out of the Shell leaves its destructor no process to end. Without the
    // exchange it would act on a pid that reap has already collected and that the system may have
    // given to another process.
    outcome.status = reap(std::exchange(shell.pid.descriptor, -1), outcome.problem);
    return outcome;
}

// With the defaults the shell gets an input pipe that communicate closes at once, so it reads end
// of file. Passing open_stdin as false tests the other way, where no pipe is made at all.
Outcome run(const char* shell, const char* cmdline, std::vector<String> params = {},
            std::vector<String> env = {}, const std::string& input = {}, bool open_stdin = true)
{
    return communicate(spawn_shell(shell, cmdline, params, env, open_stdin), input);
}

class SpawnShell : public testing::TestWithParam<const char*>
{
};

// Each TEST_P below runs twice, once per path, with GetParam() giving the path.
INSTANTIATE_TEST_SUITE_P(RealShells, SpawnShell, testing::Values("/bin/sh", "/bin/bash"));

TEST_P(SpawnShell, ArgumentsAndPositionalParameters)
{
    // Without parameters $0 is plain "sh" for both shells, while with parameters it is the path
    // that was passed in, as the second half checks. printf repeats its format for each argument,
    // hence "0|sh|" from one "%s|".
    auto plain = run(GetParam(), R"(printf '%s|' "$#" "$0")");
    EXPECT_EQ(plain.out, "0|sh|") << plain.problem;

    // The entries cover what a shell could misread: an empty string, words that look like options,
    // text open to expansion or quoting, newlines, and bytes that aren't valid UTF-8.
    const std::vector<String> awkward = {"a",    "",  "-x",       "a b", "$HOME", "'\"\\",
                                         "\n\n", "*", "\xff\xfe", "--",  "-c"};
    // NUL can't occur inside an argument, so ending each one with it keeps empty arguments and
    // those made of newlines apart. An empty parameter shows up as a lone NUL.
    auto with_params = run(GetParam(), R"(printf '%s\0' "$0" "$@")", awkward);
    std::string expected = std::string{GetParam()} + '\0';
    for (auto& param : awkward) expected += str(param) + '\0';
    EXPECT_EQ(with_params.out, expected) << with_params.problem;
    EXPECT_EQ(with_params.status, 0);
}

TEST_P(SpawnShell, CommandLineViewStopsAtItsEnd)
{
    // The view passed on covers the first 8 bytes, "echo one", and has no NUL after it. Reading
    // the command up to the string's terminator would run the second echo as well and print "two".
    const String text = "echo one; echo two";
    auto outcome = communicate(spawn_shell(
        GetParam(), StringView{text}.substr(ByteCount{0}, ByteCount{8}), {}, {}, false));
    EXPECT_EQ(outcome.out, "one\n") << outcome.problem;
}

TEST_P(SpawnShell, WithoutStdinTheShellReadsNothing)
{
    // cat must meet end of file at once. If the shell had inherited the test's own standard input,
    // cat could wait on a terminal or print what it found there.
    Shell shell = spawn_shell(GetParam(), "cat; echo end", {}, {}, false);
    EXPECT_EQ(shell.in.descriptor, -1);
    auto outcome = communicate(std::move(shell));
    EXPECT_EQ(outcome.out, "end\n") << outcome.problem;
}

TEST_P(SpawnShell, InheritedEnvironmentEntryComesFirst)
{
    ScopedEnv env{"JEX_DUP_TEST", "inherited"};
    // /proc/PID/environ shows the block as it was handed to execve, with duplicates and their
    // order, which a shell's own variables can't show. $$ stays the pid of the main shell even
    // inside the pipeline.
    auto outcome = run(GetParam(), R"(tr '\0' '\n' < /proc/$$/environ | grep '^JEX_DUP_TEST=')", {},
                       {"JEX_DUP_TEST=given"});
    EXPECT_EQ(outcome.out, "JEX_DUP_TEST=inherited\nJEX_DUP_TEST=given\n") << outcome.problem;
}

TEST_P(SpawnShell, ExitStatuses)
{
    auto three = run(GetParam(), "exit 3");
    ASSERT_TRUE(WIFEXITED(three.status)) << three.problem;
    EXPECT_EQ(WEXITSTATUS(three.status), 3);

    auto killed = run(GetParam(), "kill -9 $$");
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.problem;
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
}

TEST_P(SpawnShell, TwentyMegabytesEachWayWithoutDeadlock)
{
    // 20 << 20 is 20971520, the count given to head in the command below, so the two must change
    // together. The input repeats every 23 bytes, which doesn't divide block sizes that are powers
    // of two, so a lost or swapped block shows up as a difference.
    constexpr size_t size = 20 << 20;
    std::string input(size, '\0');
    for (size_t i = 0; i < size; ++i) input[i] = (char)('a' + i % 23);
    // head fills the error pipe in the background while cat echoes the input. Either stream far
    // exceeds a pipe's capacity, so draining one before the other would hang. The final wait keeps
    // the shell until head is done.
    auto outcome = run(GetParam(), "head -c 20971520 /dev/zero >&2 & cat; wait", {}, {}, input);
    EXPECT_EQ(outcome.problem, "");
    EXPECT_EQ(outcome.out.size(), size);
    EXPECT_TRUE(outcome.out == input);
    EXPECT_EQ(outcome.err, std::string(size, '\0'));
    EXPECT_EQ(outcome.status, 0);
}

TEST_P(SpawnShell, ShellExitingWithoutReadingItsInput)
{
    // 4 MiB can't fit in the pipe, so part of the input is still unwritten when the shell exits.
    // communicate must treat that as a normal end, with nothing in problem.
    auto outcome = run(GetParam(), "exit 0", {}, {}, std::string(4 << 20, 'x'));
    EXPECT_EQ(outcome.problem, "");
    EXPECT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
}

TEST(SpawnShell, UnexecutableShellReportsOnItsErrorPipe)
{
    // spawn_shell returns normally here: execve fails in the child, which is left to report
    // through its error pipe and its exit status.
    auto outcome = run("/nonexistent/sh", "true");
    EXPECT_EQ(outcome.err, "execve failed: No such file or directory\n") << outcome.problem;
    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 255);
}

// For the calling process itself the set also names the descriptor that the directory iterator was
// using, which is closed again by the time the set is returned.
std::set<std::string> open_descriptors(pid_t pid)
{
    std::set<std::string> fds;
    for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(entry.path().filename().string());
    return fds;
}

std::string status_field(pid_t pid, const std::string& field)
{
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(status, line);)
    {
        // The 2 skips the colon and the tab after the name: for "SigBlk" the value starts at
        // offset 8.
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 2);
    }
    return "missing";
}

TEST(SpawnShell, ChildHoldsOnlyItsStreamsAndBlocksNoSignal)
{
    TempDir dir;
    const String file = (dir / "file").c_str();
    write_to_file(file, "x");
    const int temp_fd = open_temp_file(file);
    ASSERT_GE(temp_fd, 0);
    const int created_fd = create_file((dir / "created").c_str());
    ASSERT_GE(created_fd, 0);
    const int read_fd = open(file.c_str(), O_RDONLY); // not the editor's: may leak
    // This shell stays alive while the next one is spawned, so its three pipe ends are open and
    // could leak into it. A leaked copy of its input end would keep this cat from seeing end of
    // file.
    Shell outer = spawn_shell("/bin/sh", "cat", {}, {}, true);

    sigset_t blocked, saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGUSR1);
    // A signal mask survives both fork and execve. Blocking two signals around the spawn means the
    // child's SigBlk can be all zeros only if spawn_shell clears the mask for it.
    sigprocmask(SIG_BLOCK, &blocked, &saved);
    Shell inner = spawn_shell("/bin/sh", "exec cat", {}, {}, true);
    sigprocmask(SIG_SETMASK, &saved, nullptr);

    // Once the echo comes back, cat is running in place of the shell.
    ASSERT_EQ(write(inner.in.descriptor, "x\n", 2), 2);
    pollfd ready{inner.out.descriptor, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 20000), 1) << "no echo from cat within 20 s";
    char echo[2];
    ASSERT_EQ(read(inner.out.descriptor, echo, 2), 2);

    // Descriptors inherited from whoever started the tests, and the one opened
    // here without close-on-exec, pass through; none of the editor's may.
    std::set<std::string> expected = {"0", "1", "2"};
    for (auto& fd : open_descriptors(getpid()))
    {
        const int flags = fcntl(std::stoi(fd), F_GETFD);
        // flags is -1 for the iterator's own descriptor, listed but closed since, so it is left
        // out. The others above 2 count as inherited when close-on-exec is not set.
        if (std::stoi(fd) > 2 and flags != -1 and not(flags & FD_CLOEXEC)) expected.insert(fd);
    }
    EXPECT_TRUE(expected.contains(std::to_string(read_fd)));
    for (int fd :
         {temp_fd, created_fd, outer.in.descriptor, outer.out.descriptor, outer.err.descriptor,
          inner.in.descriptor, inner.out.descriptor, inner.err.descriptor})
        EXPECT_FALSE(expected.contains(std::to_string(fd))) << fd << " is not close-on-exec";
    EXPECT_EQ(open_descriptors(inner.pid.descriptor), expected);
    EXPECT_EQ(status_field(inner.pid.descriptor, "SigBlk"), "0000000000000000");

    close(temp_fd);
    close(created_fd);
    close(read_fd);
}

TEST(SpawnShell, DescriptorShortageThrowsStartsNothingLeaksNothing)
{
    // In a child process: its descriptor limit and children are its own.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0)
    {
        // Emptying the table above the standard three makes the number of free descriptors depend
        // on the limit alone.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        rlimit full, limit;
        getrlimit(RLIMIT_NOFILE, &full);
        limit = full;
        for (bool open_stdin : {true, false})
        {
            // Three pipes take 6 descriptors. Without an input pipe it is two pipes and one
            // descriptor for /dev/null, so 5.
            const int needed = open_stdin ? 6 : 5;
            for (int available = 0; available <= needed; ++available)
            {
                // The limit is one above the highest usable number. With 0, 1 and 2 taken,
                // available = 4 gives a limit of 7 and leaves 3 to 6 free. Only the soft limit
                // changes, so it can be raised again afterwards.
                limit.rlim_cur = 3 + available;
                setrlimit(RLIMIT_NOFILE, &limit);
                bool thrown = false;
                try
                {
                    Shell shell = spawn_shell("/bin/sh", "exit 0", {}, {}, open_stdin);
                    std::string problem;
                    reap(std::exchange(shell.pid.descriptor, -1), problem);
                }
                catch (runtime_error& error)
                {
                    thrown = true;
                    // The sanitizers need descriptors of their own to check calls.
                    setrlimit(RLIMIT_NOFILE, &full);
                    const std::string message = str(error.what());
                    if (message.rfind("unable to create pipe, errno: ", 0) != 0 and
                        message.rfind("unable to open /dev/null, errno: ", 0) != 0)
                        _exit(1);
                }
                if (thrown != (available < needed)) _exit(2);
                for (int fd = 3; fd < 3 + available; ++fd)
                {
                    if (fcntl(fd, F_GETFD) != -1) _exit(3);
                }
                // waitpid fails with ECHILD only when there are no children at all, whether
                // running or waiting to be collected.
                if (waitpid(-1, nullptr, WNOHANG) != -1 or errno != ECHILD) _exit(4);
            }
        }
        // _exit skips the exit handlers and buffered output copied from the parent at fork.
        // Failures travel as exit codes, because an expectation failing in this process would not
        // reach the parent's results.
        _exit(0);
    }
    std::string problem;
    const int status = reap(pid, problem);
    EXPECT_EQ(problem, "");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: wrong message, 2: throw or not, 3: descriptor leaked, 4: a child was left";
}

TEST(SpawnShell, DroppingAShellThatIgnoresTermEndsItQuickly)
{
    // An ignored signal stays ignored across exec, so sleep ignores SIGTERM just as the shell did.
    Shell shell = spawn_shell("/bin/sh", "trap '' TERM; exec sleep 60", {}, {}, false);
    const pid_t pid = shell.pid.descriptor;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string comm;
    // Dropping the shell before its trap has run would let a plain SIGTERM end it and prove
    // nothing. Once the name is "sleep", the trap is in place.
    while (comm != "sleep" and std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream{"/proc/" + std::to_string(pid) + "/comm"} >> comm;
        usleep(1000);
    }
    ASSERT_EQ(comm, "sleep") << "the shell did not start sleep within 20 s";

    const auto start = std::chrono::steady_clock::now();
    {
        Shell dropped = std::move(shell);
    }
    // Far below the sleep's 60 s, however loaded the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Signal 0 merely checks that the pid exists, and a dead child nobody has waited for still
    // does. A result of -1 therefore shows that the process was also reaped.
    EXPECT_EQ(kill(pid, 0), -1) << "the process is still there";
}

// ---- discovery -------------------------------------------------------------

std::string discovery_error()
{
    try
    {
        ShellManager manager{{}};
    }
    catch (runtime_error& error)
    {
        // A constructor that throws never has its destructor run, so an instance registered before
        // the throw would stay registered unless the constructor undid it.
        if (ShellManager::has_instance()) return "instance left registered";
        return str(error.what());
    }
    return "no error";
}

TEST(ShellManager, UnusableConfiguredShellIsRefused)
{
    TempDir dir;
    std::ofstream{dir / "plain"} << "#!/bin/sh\n";
    // In turn: a directory, a file that ofstream created without execute permission, a path that
    // doesn't exist, and an empty value, which is refused too instead of meaning the default
    // shell.
    const std::string cases[] = {dir.path, dir / "plain", dir / "missing", ""};
    for (auto& value : cases)
    {
        ScopedEnv env{"JEXMIRE_POSIX_SHELL", value.c_str()};
        EXPECT_EQ(discovery_error(), "JEXMIRE_POSIX_SHELL '" + value + "' is not executable");
    }
}

TEST(ShellManager, ConfiguredShellOutsideTheSearchPath)
{
    TempDir dir;
    copy_executable("/bin/sh", dir / "myshell");
    ScopedEnv path{"PATH", "/usr/bin:/bin"};
    {
        ScopedEnv env{"JEXMIRE_POSIX_SHELL", (dir / "myshell").c_str()};
        ShellManager manager{{}};
        EXPECT_EQ(str(manager.shell()), dir / "myshell");
    }
    {
        // A relative value keeps naming the same file after a change of directory.
        ScopedCwd cwd{dir.path};
        ScopedEnv env{"JEXMIRE_POSIX_SHELL", "myshell"};
        ShellManager manager{{}};
        EXPECT_EQ(str(manager.shell()), dir / "myshell");
        std::filesystem::current_path("/");
        // With the working directory now "/", this works only because shell() holds an absolute
        // path and not the "myshell" it was given.
        auto outcome = run(manager.shell().c_str(), "echo ok");
        EXPECT_EQ(outcome.out, "ok\n") << outcome.problem;
    }
}

std::string default_search_path()
{
    char buffer[4096];
    // confstr returns the size including the terminating NUL, or 0 when there is no value, and
    // then the buffer must not be read.
    const size_t size = confstr(_CS_PATH, buffer, sizeof(buffer));
    return size ? std::string{buffer} : std::string{};
}

std::string libexec_dir()
{
    const std::string binary = str(get_jex_binary_path());
    // The slash is kept and the ".." left unresolved: a binary at /usr/bin/jex gives
    // "/usr/bin/../libexec/jex". The tests compare PATH as text, so the spelling must match the
    // manager's exactly.
    return binary.substr(0, binary.rfind('/') + 1) + "../libexec/jex";
}

TEST(ShellManager, DefaultShellAndPath)
{
    ScopedEnv shell{"JEXMIRE_POSIX_SHELL", nullptr};
    {
        ScopedEnv path{"PATH", "/opt/x:/usr/bin"};
        {
            ShellManager manager{{}};
            EXPECT_TRUE(StringView{manager.shell()}.ends_with("/sh"));
            EXPECT_EQ(access(manager.shell().c_str(), X_OK), 0);
            EXPECT_EQ(std::string{getenv("PATH")}, libexec_dir() + ":/opt/x:/usr/bin");
        }
        // A later manager, or an editor started from the first one's
        // shells, finds the directory in front and leaves PATH alone.
        ShellManager again{{}};
        // The first manager is gone, but its change to PATH remains. Adding the directory without
        // a check would put it here twice.
        EXPECT_EQ(std::string{getenv("PATH")}, libexec_dir() + ":/opt/x:/usr/bin");
    }
    // Both a null and an empty value must give the system's default path. Putting the directory
    // before an empty value would leave an empty entry, which a shell reads as the working
    // directory.
    for (const char* value : {(const char*)nullptr, ""})
    {
        ScopedEnv path{"PATH", value};
        ShellManager manager{{}};
        EXPECT_EQ(std::string{getenv("PATH")}, libexec_dir() + ":" + default_search_path());
    }
}

TEST(ShellManager, WithoutPathSystemCommandsRunButNotTheWorkingDirectory)
{
    TempDir dir;
    // The copy sits in the working directory under a name the system directories aren't expected
    // to have. If the search reached it, it would exit with 0; 127 is the shell's status for a
    // command it can't find.
    copy_executable("/bin/true", dir / "probe");
    ScopedCwd cwd{dir.path};
    ScopedEnv shell{"JEXMIRE_POSIX_SHELL", nullptr};
    ScopedEnv path{"PATH", nullptr};
    ShellManager manager{{}};

    auto ls = run(manager.shell().c_str(), "ls / >/dev/null");
    EXPECT_EQ(ls.status, 0) << ls.err << ls.problem;
    auto probe = run(manager.shell().c_str(), "probe");
    ASSERT_TRUE(WIFEXITED(probe.status)) << probe.problem;
    EXPECT_EQ(WEXITSTATUS(probe.status), 127);
}

} // namespace
