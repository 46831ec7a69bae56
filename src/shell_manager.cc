// Finding the shell at start-up and starting shell processes: all memory is
// prepared before vfork, the child only moves descriptors and executes.
#include "shell_manager.hh"

#include "client.hh"
#include "context.hh"
#include "debug.hh"
#include "event_manager.hh"
#include "exception.hh"
#include "face_registry.hh"
#include "file.hh"
#include "format.hh"
#include "option_manager.hh"
#include "on_scope_end.hh"
#include "option_types.hh"
#include "ranges.hh"
#include "regex.hh"
#include "string_utils.hh"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace Jexmire
{

void close_fd(int fd)
{
    ::close(fd);
}

void closepid(int pid)
{
    // Never signal a process group or every process.
    if (pid <= 0) return;

    kill(pid, SIGTERM);
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + 100ms;
    while (true)
    {
        const int res = waitpid(pid, nullptr, WNOHANG);
        if (res == pid or (res == -1 and errno != EINTR)) return;
        if (steady_clock::now() >= deadline) break;
        const timespec pause{0, 2'000'000};
        nanosleep(&pause, nullptr);
    }
    // A process that ignores SIGTERM must not freeze the editor.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) == -1 and errno == EINTR)
        ;
}

namespace
{

bool is_executable_file(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 and S_ISREG(st.st_mode) and (st.st_mode & 0111);
}

// The system's default search path; empty when it has none.
String default_search_path()
{
    const size_t size = confstr(_CS_PATH, nullptr, 0);
    if (size <= 1) return {};
    String path;
    path.resize((int)size, 0);
    confstr(_CS_PATH, path.data(), size);
    path.resize((int)size - 1, 0);
    return path;
}

// A relative path would name another file after the editor changes directory.
String absolute_path(const char* path)
{
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (not getcwd(cwd, sizeof(cwd))) return path;
    return format("{}/{}", cwd, path);
}

String find_shell()
{
    if (const char* value = getenv("JEXMIRE_POSIX_SHELL"))
    {
        if (not is_executable_file(value))
            throw runtime_error(format("JEXMIRE_POSIX_SHELL '{}' is not executable", value));
        return absolute_path(value);
    }

    const String search_path = default_search_path();
    for (const char *it = search_path.begin(), *end = search_path.end();; ++it)
    {
        const char* colon = std::find(it, end, ':');
        String candidate = format("{}/sh", StringView{it, colon});
        if (is_executable_file(candidate.c_str())) return candidate;
        if ((it = colon) == end) break;
    }
    throw runtime_error(format("unable to find a posix shell in {}", search_path));
}

void make_pipe(UniqueFd& read_end, UniqueFd& write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw runtime_error(format("unable to create pipe, errno: {}", strerror(errno)));
    read_end = fds[0];
    write_end = fds[1];
}

// Runs in the vforked child, which shares the editor's memory: it allocates
// nothing and only moves descriptors, resets its signal mask and executes.
[[noreturn]] void exec_child(const char* shell, const int (&child_fds)[3],
                             const int (&parent_fds)[3], char* const* argv, char* const* envp)
{
    for (int fd : parent_fds)
    {
        if (fd != -1) close(fd);
    }

    int fds[3] = {child_fds[0], child_fds[1], child_fds[2]};
    // A source sitting on another stream's number would be replaced before use.
    for (int i = 0; i < 3; ++i)
    {
        if (fds[i] < 3 and fds[i] != i) fds[i] = fcntl(fds[i], F_DUPFD, 3);
    }
    for (int i = 0; i < 3; ++i)
    {
        if (fds[i] == i)
            fcntl(i, F_SETFD, 0);
        else
        {
            dup2(fds[i], i);
            close(fds[i]);
        }
    }

    // The editor blocks SIGCHLD while it waits; a shell must not inherit that.
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigprocmask(SIG_SETMASK, &empty_mask, nullptr);

    execve(shell, argv, envp);

    char buffer[1024];
    const StringView message = format_to(buffer, "execve failed: {}\n", strerror(errno));
    (void)!::write(2, message.data(), (size_t)(int)message.length());
    _exit(-1);
}

} // namespace

ShellManager::ShellManager(ConstArrayView<EnvVarDesc> builtin_env_vars)
    : m_shell(find_shell()), m_env_vars(builtin_env_vars)
{
    const String binary = get_jex_binary_path();
    const StringView binary_dir = split_path(binary).first;
    // An empty PATH element would mean the working directory: fall back to the
    // system's default search path instead.
    const char* path = getenv("PATH");
    const String rest = (path and *path) ? String{path} : default_search_path();
    const String libexec = format("{}../libexec/jex", binary_dir);
    // An editor started from a shell of another (or a second manager in one
    // process) finds the directory already in front: adding it again would
    // grow PATH with every nesting.
    if (rest == libexec or StringView{rest}.starts_with(format("{}:", libexec)))
        return;
    const String new_path = rest.empty() ? libexec : format("{}:{}", libexec, rest);
    setenv("PATH", new_path.c_str(), 1);
}

Shell spawn_shell(const char* shell, StringView cmdline, ConstArrayView<String> params,
                  ConstArrayView<String> jex_env, bool open_stdin)
{
    // Everything the child needs is made here: it may not allocate.
    Vector<StringView::ZeroTerminatedString, MemoryDomain::Undefined> strings;
    strings.reserve(1 + params.size() + jex_env.size());
    strings.push_back(cmdline.zstr());
    for (auto& param : params) strings.push_back(StringView{param}.zstr());
    for (auto& entry : jex_env) strings.push_back(StringView{entry}.zstr());

    Vector<const char*, MemoryDomain::Undefined> argv = {"sh", "-c", strings[0]};
    if (not params.empty())
    {
        argv.push_back(shell);
        for (size_t i = 0; i < params.size(); ++i) argv.push_back(strings[1 + i]);
    }
    argv.push_back(nullptr);

    Vector<const char*, MemoryDomain::Undefined> envp;
    for (char** entry = environ; entry and *entry; ++entry) envp.push_back(*entry);
    for (size_t i = 0; i < jex_env.size(); ++i) envp.push_back(strings[1 + params.size() + i]);
    envp.push_back(nullptr);

    UniqueFd stdin_read, stdin_write, out_read, out_write, err_read, err_write;
    if (open_stdin)
        make_pipe(stdin_read, stdin_write);
    else if ((stdin_read = open("/dev/null", O_RDONLY | O_CLOEXEC)).descriptor == -1)
        throw runtime_error(format("unable to open /dev/null, errno: {}", strerror(errno)));
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);

    const int child_fds[3] = {stdin_read.descriptor, out_write.descriptor, err_write.descriptor};
    const int parent_fds[3] = {stdin_write.descriptor, out_read.descriptor, err_read.descriptor};
    const pid_t pid = vfork();
    if (pid == 0)
        exec_child(shell, child_fds, parent_fds, const_cast<char* const*>(argv.data()),
                   const_cast<char* const*>(envp.data()));
    if (pid == -1) throw runtime_error(format("unable to start a shell: {}", strerror(errno)));

    return Shell{pid, std::move(stdin_write), std::move(out_read), std::move(err_read)};
}

namespace
{

using EnvEntries = Vector<String, MemoryDomain::Undefined>;
using ValueFunc = FunctionRef<String(StringView name, Quoting quoting)>;

// The exported entries: one per distinct `jex_` reference in the command line
// and then the parameters; a value that cannot be computed is left out.
EnvEntries generate_env(StringView cmdline, ConstArrayView<String> params, ValueFunc get_value)
{
    static const Regex re(R"(\bjex_(quoted_)?(\w+)\b)");

    EnvEntries env;
    auto scan = [&](StringView text)
    {
        for (auto& match : RegexIterator<const char*>{text.begin(), text.end(), re})
        {
            const StringView whole{match[0].first, match[0].second};
            const bool quoted = match[1].matched;
            const StringView name{match[2].first, match[2].second};
            const bool seen = std::any_of(env.begin(), env.end(), [&](const String& entry) {
                return entry.length() > whole.length() and
                       StringView{entry}.substr(0, whole.length()) == whole and
                       entry[whole.length()] == '=';
            });
            if (seen) continue;
            try
            {
                const String value = get_value(name, quoted ? Quoting::Shell : Quoting::Raw);
                env.push_back(format("jex_{}{}={}", quoted ? "quoted_" : "", name, value));
            }
            catch (runtime_error&)
            {
            }
        }
    };
    scan(cmdline);
    for (auto& param : params) scan(param);
    return env;
}

// A value from the command's own values or the fifos: its plain form as is,
// its quoted form as one shell word, whatever it holds.
String quoted_as(StringView value, Quoting quoting)
{
    return quoting == Quoting::Shell ? shell_quote(value) : String{value};
}

// Values looked up for the shell: the command's own values first, then the
// built-in table, whose strings are quoted one by one.
String value_of(const ShellManager& manager, StringView name, Quoting quoting,
                const Context& context, const ShellContext& shell_context)
{
    if (auto it = shell_context.env_vars.find(name); it != shell_context.env_vars.end())
        return quoted_as(it->value, quoting);
    return join(manager.get_val(name, context) |
                    transform([quoting](const String& s) { return quoted_as(s, quoting); }),
                ' ', false);
}

template <typename OnClose>
FDWatcher make_reader(int fd, String& contents, OnClose&& on_close)
{
    return {fd, FdEvents::Read, EventMode::Urgent,
            [&contents, on_close](FDWatcher& watcher, FdEvents, EventMode) mutable
            {
                const int fd = watcher.fd();
                // A pipe's whole capacity per read: big outputs cost few calls.
                char buffer[64 * 1024];
                while (fd_readable(fd))
                {
                    const ssize_t size = ::read(fd, buffer, sizeof(buffer));
                    if (size > 0)
                    {
                        contents += StringView{buffer, buffer + size};
                        continue;
                    }
                    if (size == -1 and (errno == EAGAIN or errno == EINTR)) continue;
                    watcher.disable();
                    on_close(size == 0);
                    return;
                }
            }};
}

FDWatcher make_pipe_writer(UniqueFd& fd, FunctionRef<StringView()> generator,
                           StringView& chunk)
{
    const int flags = fcntl(fd.descriptor, F_GETFL);
    fcntl(fd.descriptor, F_SETFL, flags | O_NONBLOCK);
    chunk = generator();
    return {fd.descriptor, FdEvents::Write, EventMode::Urgent,
            [&fd, generator, &chunk](FDWatcher& watcher, FdEvents, EventMode)
            {
                auto end_input = [&]
                {
                    fd.close();
                    watcher.disable();
                };
                while (fd_writable(fd.descriptor))
                {
                    if (chunk.empty()) return end_input();
                    const ssize_t size =
                        ::write(fd.descriptor, chunk.data(), (size_t)(int)chunk.length());
                    if (size == -1 and errno == EAGAIN) return;
                    if (size == -1 and errno == EINTR) continue;
                    if (size <= 0) return end_input();
                    chunk = chunk.substr(ByteCount{(int)size});
                    if (chunk.empty())
                    {
                        chunk = generator();
                        if (chunk.empty()) return end_input();
                    }
                }
            }};
}

// The private directory, fifos and watcher through which a shell sends command
// lines while an evaluation waits for it. Created in place, never moved.
class CommandFifos
{
public:
    CommandFifos(Context& context, const ShellContext& shell_context)
        : m_base_dir(format("{}/jex-fifo.XXXXXX", tmpdir())),
          m_command_watcher(make_command_reader(context, shell_context))
    {
        auto fail = [](int error)
        {
            throw runtime_error(
                format("unable to create command/response fifos, errno: {}", strerror(error)));
        };
        if (not mkdtemp(m_base_dir.data())) fail(errno);
        // What was made before a failing step goes with it.
        bool created = false;
        OnScopeEnd cleanup{[&]
        {
            if (not created) remove_files();
        }};
        if (mkfifo(command_fifo_path().c_str(), 0600) != 0 or
            mkfifo(response_fifo_path().c_str(), 0600) != 0)
            fail(errno);

        m_fd = open(command_fifo_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd == -1) fail(errno);
        try
        {
            m_command_watcher.reset_fd(m_fd);
        }
        catch (runtime_error&)
        {
            ::close(m_fd);
            throw;
        }
        created = true;
    }

    ~CommandFifos()
    {
        m_command_watcher.disable();
        if (m_fd != -1) ::close(m_fd);
        remove_files();
    }

    CommandFifos(const CommandFifos&) = delete;
    CommandFifos& operator=(const CommandFifos&) = delete;

    String command_fifo_path() const { return format("{}/command-fifo", m_base_dir); }
    String response_fifo_path() const { return format("{}/response-fifo", m_base_dir); }

private:
    void remove_files()
    {
        unlink(command_fifo_path().c_str());
        unlink(response_fifo_path().c_str());
        rmdir(m_base_dir.c_str());
    }

    // Armed once the fifo is open. A request ends when its writers have all
    // closed the fifo. From then on poll reports the descriptor hung up until
    // it is reopened, so it is reopened after every request: otherwise the
    // wait loop would spin. The new reader is opened before the old one is
    // closed, so that text a script wrote in between stays in the pipe.
    FDWatcher make_command_reader(Context& context, const ShellContext& shell_context)
    {
        return {-1, FdEvents::Read, EventMode::Urgent,
                [this, &context, &shell_context](FDWatcher& watcher, FdEvents, EventMode)
                {
                    const int fd = watcher.fd();
                    char buffer[1024];
                    while (true)
                    {
                        // Read until the pipe is empty rather than while poll
                        // says readable: a reader opened with no writer
                        // present is never told that a later one hung up.
                        const ssize_t size = ::read(fd, buffer, sizeof(buffer));
                        if (size > 0)
                        {
                            m_command += StringView{buffer, buffer + size};
                            continue;
                        }
                        if (size == -1 and errno == EINTR) continue;
                        if (size == -1 and errno == EAGAIN) return;
                        if (size == -1)
                        {
                            watcher.disable();
                            write_to_debug_buffer(format(
                                "error reading from command fifo '{}'", strerror(errno)));
                            return;
                        }
                        break;
                    }
                    // Disarmed while the command runs, so that a nested wait
                    // does not serve it; re-armed however the command ends, or
                    // the script's next request would hang.
                    watcher.disable();
                    OnScopeEnd rearm{[this]
                    {
                        m_command.clear();
                        reopen();
                        m_command_watcher.reset_fd(m_fd);
                    }};
                    if (not m_command.empty())
                        CommandManager::instance().execute(m_command, context, shell_context);
                }};
    }

    // The new reader takes the old one's number, which stays watchable. The
    // hung-up descriptor is kept when no new one can be had: served needlessly
    // often, but no request is lost.
    void reopen()
    {
        const int fd = open(command_fifo_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd == -1) return;
        dup3(fd, m_fd, O_CLOEXEC);
        ::close(fd);
    }

    String m_base_dir;
    String m_command;
    int m_fd = -1;
    FDWatcher m_command_watcher;
};

// SIGCHLD stays blocked except while waiting for events, so that a shell's exit
// cannot slip in between the check and the wait. The wait unblocks it even
// when an outer evaluation had already blocked it: otherwise a nested
// evaluation would sleep through its own shell's exit.
struct SignalMaskGuard
{
    SignalMaskGuard()
    {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGCHLD);
        sigprocmask(SIG_BLOCK, &mask, &saved);
        waiting = saved;
        sigdelset(&waiting, SIGCHLD);
    }
    ~SignalMaskGuard() { sigprocmask(SIG_SETMASK, &saved, nullptr); }

    sigset_t saved;
    sigset_t waiting;
};

} // namespace

Vector<String, MemoryDomain::Undefined> ShellManager::get_val(StringView name,
                                                             const Context& context) const
{
    for (auto& desc : m_env_vars)
    {
        const bool serves = desc.prefix ? name.substr(0, desc.str.length()) == desc.str
                                        : name == desc.str;
        if (serves) return desc.func(name, context);
    }
    throw runtime_error(format("no such variable: {}", name));
}

CandidateList ShellManager::complete_env_var(StringView prefix, ByteCount cursor_pos) const
{
    Vector<StringView, MemoryDomain::Undefined> names;
    for (auto& desc : m_env_vars) names.push_back(desc.str);
    return complete(prefix, cursor_pos, names);
}

Shell ShellManager::spawn(StringView cmdline, const Context& context, bool open_stdin,
                          const ShellContext& shell_context)
{
    const EnvEntries env = generate_env(
        cmdline, shell_context.params,
        [&](StringView name, Quoting quoting)
        { return value_of(*this, name, quoting, context, shell_context); });
    return spawn_shell(m_shell.c_str(), cmdline, shell_context.params, env, open_stdin);
}

std::pair<String, int> ShellManager::eval(StringView cmdline, const Context& context,
                                          StringView input, Flags flags,
                                          const ShellContext& shell_context)
{
    return eval(cmdline, context,
                [&input]() { return std::exchange(input, StringView{}); }, flags, shell_context);
}

std::pair<String, int> ShellManager::eval(StringView cmdline, const Context& context,
                                          FunctionRef<StringView()> input_generator, Flags flags,
                                          const ShellContext& shell_context)
{
    using namespace std::chrono;
    const DebugFlags debug_flags = context.options()["debug"].get<DebugFlags>();
    const bool profile = (bool)(debug_flags & DebugFlags::Profile);
    if (debug_flags & DebugFlags::Shell)
        write_to_debug_buffer(format("shell:\n{}\n----\nargs: {}\n----\n", cmdline,
                                     join(shell_context.params | transform(shell_quote), ' ')));
    const auto start_time = profile ? steady_clock::now() : steady_clock::time_point{};

    // Removed last, once the shell is gone. Commands read from the fifo run in
    // the caller's context, which evaluation itself never changes.
    Optional<CommandFifos> fifos;
    EnvEntries env = generate_env(
        cmdline, shell_context.params,
        [&](StringView name, Quoting quoting)
        {
            if (name == "command_fifo" or name == "response_fifo")
            {
                if (not fifos) fifos.emplace(const_cast<Context&>(context), shell_context);
                return quoted_as(name == "command_fifo" ? fifos->command_fifo_path()
                                                        : fifos->response_fifo_path(),
                                 quoting);
            }
            return value_of(*this, name, quoting, context, shell_context);
        });

    const auto spawn_time = profile ? steady_clock::now() : steady_clock::time_point{};
    Shell shell = spawn_shell(m_shell.c_str(), cmdline, shell_context.params, env, true);
    const auto wait_time = steady_clock::now();

    String stdout_contents, stderr_contents;
    StringView chunk;
    bool terminated = false, failed = false, cancelling = false;
    int status = 0;

    // Declared after the shell so that they go before it: the watchers refer to
    // its descriptors.
    FDWatcher stdout_watcher = make_reader(shell.out.descriptor, stdout_contents,
                                           [&](bool) { shell.out.close(); });
    FDWatcher stderr_watcher = make_reader(shell.err.descriptor, stderr_contents,
                                           [&](bool) { shell.err.close(); });
    FDWatcher stdin_watcher = make_pipe_writer(shell.in, input_generator, chunk);

    SignalMaskGuard mask;
    auto reap = [&]
    {
        if (waitpid(shell.pid.descriptor, &status, WNOHANG) == shell.pid.descriptor)
        {
            terminated = true;
            shell.pid.descriptor = -1;
        }
    };
    if (const int res = waitpid(shell.pid.descriptor, &status, WNOHANG); res != 0)
    {
        terminated = true;
        if (res == shell.pid.descriptor) shell.pid.descriptor = -1;
    }

    {
        BusyIndicator busy_indicator{
            context,
            [&](seconds elapsed) -> DisplayLine
            {
                return DisplayLine{format("waiting for shell command to finish{} ({}s)",
                                          terminated ? " (shell terminated)" : "",
                                          elapsed.count()),
                                   context.faces()[failed ? "Error" : "Information"]};
            },
            Clock::now()};

        while (not(terminated and shell.in.descriptor == -1 and
                   (not(flags & Flags::WaitForStdout) or
                    (shell.out.descriptor == -1 and shell.err.descriptor == -1))))
        {
            try
            {
                EventManager::instance().handle_next_events(EventMode::Urgent, &mask.waiting);
            }
            catch (termination_request&)
            {
                // The session ends now: leaving ends the shell (SIGTERM, then
                // SIGKILL), however long it meant to run.
                throw;
            }
            catch (cancel&)
            {
                if (shell.pid.descriptor > 0) kill(shell.pid.descriptor, SIGINT);
                cancelling = true;
            }
            catch (runtime_error& error)
            {
                write_to_debug_buffer(format("error while waiting for shell: {}", error.what()));
                failed = true;
            }
            if (not terminated) reap();
        }
    }

    if (not stderr_contents.empty())
        write_to_debug_buffer(format("shell stderr: <<<\n{}>>>", stderr_contents));

    if (profile)
    {
        const auto now = steady_clock::now();
        auto us = [](auto duration) { return (long long)(duration_cast<nanoseconds>(duration).count() / 1000); };
        write_to_debug_buffer(format("shell execution took {} us (spawn: {}, wait: {})",
                                     us(now - start_time), us(wait_time - spawn_time),
                                     us(now - wait_time)));
    }

    if (cancelling) throw cancel{};

    return {std::move(stdout_contents), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

} // namespace Jexmire
