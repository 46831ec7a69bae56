// Finding the shell at start-up and starting shell processes: all memory is
// prepared before vfork, the child only moves descriptors and executes.
#include "shell_manager.hh"

#include "exception.hh"
#include "file.hh"
#include "format.hh"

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

extern char** environ;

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
    const String new_path = rest.empty() ? format("{}../libexec/jex", binary_dir)
                                         : format("{}../libexec/jex:{}", binary_dir, rest);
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

} // namespace Jexmire
