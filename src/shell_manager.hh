// Running shell commands: the one POSIX shell found at start-up, the editor's
// own PATH, and the primitive that starts a shell on a command line with pipes
// to its standard streams. Depends on strings, files and the errors.
#pragma once

#include "array_view.hh"
#include "command_manager.hh"
#include "completion.hh"
#include "function.hh"
#include "singleton.hh"
#include "string.hh"
#include "vector.hh"

#include <utility>

namespace Jexmire
{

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

    enum class Flags
    {
        None = 0,
        // Also wait until the shell's output and error streams are closed.
        WaitForStdout = 1,
    };

    // Runs `cmdline` to completion, serving urgent events meanwhile, and
    // returns its standard output and exit status (-1: ended by a signal).
    // Values named `jex_NAME` or `jex_quoted_NAME` in the command line or the
    // positional parameters are exported; unknown ones are left out. The
    // generator gives successive chunks of standard input, an empty one ending
    // it. Throws cancel, once the shell has ended, when the user cancelled while
    // waiting (the shell received SIGINT for each request).
    std::pair<String, int> eval(StringView cmdline, const Context& context,
                                FunctionRef<StringView()> input_generator, Flags flags,
                                const ShellContext& shell_context = {});
    std::pair<String, int> eval(StringView cmdline, const Context& context, StringView input = {},
                                Flags flags = Flags::None, const ShellContext& shell_context = {});

    // Starts `cmdline` with the same exported values (but no command fifos)
    // and returns at once; the caller reads, closes and reaps the shell.
    Shell spawn(StringView cmdline, const Context& context, bool open_stdin,
                const ShellContext& shell_context = {});

    // The built-in value `name`; throws runtime_error "no such variable: NAME"
    // when no row of the table serves it.
    Vector<String, MemoryDomain::Undefined> get_val(StringView name, const Context& context) const;

    // The built-in value names (prefix rows by their prefix) ranked for
    // `prefix` completed at `cursor_pos`.
    CandidateList complete_env_var(StringView prefix, ByteCount cursor_pos) const;

private:
    String m_shell;
    ConstArrayView<EnvVarDesc> m_env_vars;
};

constexpr bool with_bit_ops(Meta::Type<ShellManager::Flags>)
{
    return true;
}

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
