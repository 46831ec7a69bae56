// Running shell commands: the one POSIX shell found at start-up, the editor's
// own PATH, and the primitive that starts a shell on a command line with pipes
// to its standard streams. Depends on strings, files and the errors.
#pragma once

#include "array_view.hh"
#include "singleton.hh"
#include "string.hh"
#include "vector.hh"

#include <utility>

namespace Jexmire
{

class Context;

// One row of the table of built-in values exported to shells.
struct EnvVarDesc
{
    using Retriever = Vector<String, MemoryDomain::Undefined> (*)(StringView name, const Context&);

    // The name, or for a prefix row the beginning of every name it serves.
    StringView str;
    bool prefix;
    // A prefix row receives the whole name.
    Retriever func;
};

// Owns one descriptor (-1: none) and releases it with `close_fn`.
template <void (*close_fn)(int)>
struct UniqueDescriptor
{
    UniqueDescriptor(int descriptor = -1) : descriptor(descriptor) {}
    UniqueDescriptor(UniqueDescriptor&& other) noexcept
        : descriptor(std::exchange(other.descriptor, -1))
    {
    }
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept
    {
        if (this != &other)
        {
            close();
            descriptor = std::exchange(other.descriptor, -1);
        }
        return *this;
    }
    ~UniqueDescriptor() { close(); }

    void close()
    {
        if (descriptor != -1) close_fn(std::exchange(descriptor, -1));
    }

    int descriptor;
};

void close_fd(int fd);
// Ends and reaps a child: SIGTERM, a short grace period, then SIGKILL. Never
// blocks for long, even on a process that ignores SIGTERM.
void closepid(int pid);

using UniqueFd = UniqueDescriptor<&close_fd>;
using UniquePid = UniqueDescriptor<&closepid>;

// A started shell. Destroying it closes the pipes, then ends and reaps the
// process; whoever reaps the process itself sets `pid` to -1 first.
struct Shell
{
    UniquePid pid;
    // Write end of its standard input; -1 when it reads "/dev/null".
    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
};

class ShellManager : public Singleton<ShellManager>
{
public:
    // Finds the shell (JEXMIRE_POSIX_SHELL, else "sh" in the system's default
    // search path) and puts the libexec directory first in PATH. Throws
    // runtime_error when no usable shell is found. The table must outlive it.
    ShellManager(ConstArrayView<EnvVarDesc> builtin_env_vars);

    // The absolute or search-path location of the shell, fixed at start-up.
    const String& shell() const { return m_shell; }

private:
    String m_shell;
    ConstArrayView<EnvVarDesc> m_env_vars;
};

// Starts `shell` on «sh -c cmdline» with `params` as $1... ($0 being the shell
// path when there are any), the editor's environment followed by `jex_env`,
// and pipes to its output and error (and input when `open_stdin`; else it
// reads "/dev/null"). Every descriptor made is close-on-exec in the editor, and
// the shell starts with an empty signal mask. Throws runtime_error, having
// closed what it made and started nothing, when a descriptor or the process
// cannot be created. A shell that cannot be executed writes "execve failed: "
// and the reason on its error pipe and exits with status 255.
Shell spawn_shell(const char* shell, StringView cmdline, ConstArrayView<String> params,
                  ConstArrayView<String> jex_env, bool open_stdin);

} // namespace Jexmire
