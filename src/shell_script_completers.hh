// Command completers fed by shell scripts: the script runs without blocking,
// its output is read line by line by event-loop watchers as it arrives and the
// prompt is asked to refresh. Depends on the shell manager, the event loop,
// contexts and input handlers, and the fuzzy ranking of candidates.
#pragma once

#include "command_manager.hh"
#include "completion.hh"
#include "event_manager.hh"
#include "function.hh"
#include "optional.hh"
#include "ranked_match.hh"
#include "shell_manager.hh"
#include "string.hh"
#include "vector.hh"

#include <chrono>
#include <utility>

namespace Jexmire
{

class InputHandler;

// Hands the complete lines of `buffer` to `handle` (all of it at `at_end`),
// skipping empty ones, and erases what it handed over; an unfinished last
// line stays.
void hand_over_lines(Vector<char, MemoryDomain::Completion>& buffer, bool at_end,
                     FunctionRef<void(StringView)> handle);

// Owns the running script and its watchers. Output is data: a watcher call
// reads at most 64 KiB and returns to the loop; past 16 MiB or a million
// lines kept, or past the run-time limit, the script is ended and what was
// kept stays; standard error is read and dropped. The watchers refresh the
// input handler of the context that started the script only while a client
// still owns it.
class AsyncShellScript
{
public:
    AsyncShellScript(String shell_script, Completions::Flags flags)
        : m_shell_script(std::move(shell_script)), m_flags(flags)
    {
    }
    // A copy has the script text and flags but nothing running.
    AsyncShellScript(const AsyncShellScript& other)
        : m_shell_script(other.m_shell_script), m_flags(other.m_flags)
    {
    }
    AsyncShellScript& operator=(const AsyncShellScript&) = delete;

    static constexpr int max_read_per_call = 64 * 1024;
    static constexpr size_t max_kept_bytes = 16 * 1024 * 1024;
    static constexpr size_t max_kept_lines = 1000 * 1000;
    // How long a script may run; lowered by tests.
    static inline std::chrono::milliseconds time_limit{30'000};

    bool running() const { return (bool)m_running_script; }

protected:
    // Starts the script with `shell_context` and hands each line of its output
    // to `handler`. Throws "no input handler in context" or the spawn's error
    // having changed nothing; otherwise the previous script is ended.
    void spawn_script(const Context& context, const ShellContext& shell_context,
                      Function<void(StringView)> handler);
    void read_stdout(InputHandler* input_handler);
    void read_stderr();
    // Ends the script (descriptors closed, SIGTERM, reaped) and its watchers.
    void end_script();

    // Members in reverse order of release: the handler goes first, the text
    // last.
    String m_shell_script;
    Optional<Shell> m_running_script;
    Optional<Timer> m_time_limit;
    Optional<FDWatcher> m_stderr_watcher;
    Optional<FDWatcher> m_watcher;
    Vector<char, MemoryDomain::Completion> m_stdout_buffer;
    size_t m_kept_bytes = 0;
    size_t m_kept_lines = 0;
    Function<void(StringView)> m_handle_line;
    Completions::Flags m_flags;
};

// Every line the script prints for the token under the cursor is a
// candidate, in the order printed; a new script per query.
class ShellScriptCompleter : public AsyncShellScript
{
public:
    ShellScriptCompleter(String shell_script, Completions::Flags flags)
        : AsyncShellScript(std::move(shell_script), flags)
    {
    }
    ShellScriptCompleter(const ShellScriptCompleter& other)
        : AsyncShellScript(other), m_candidates(other.m_candidates),
          m_last_token(other.m_last_token), m_last_pos_in_token(other.m_last_pos_in_token)
    {
    }

    Completions operator()(const Context& context, ConstArrayView<String> params,
                           size_t token_to_complete, ByteCount pos_in_token);

private:
    CandidateList m_candidates;
    int m_last_token = -1;
    ByteCount m_last_pos_in_token = -1;
};

// The script prints a parameter's possible values once; each keystroke ranks
// them against the typed text.
class ShellCandidatesCompleter : public AsyncShellScript
{
public:
    ShellCandidatesCompleter(String shell_script, Completions::Flags flags)
        : AsyncShellScript(std::move(shell_script), flags)
    {
    }
    ShellCandidatesCompleter(const ShellCandidatesCompleter& other)
        : AsyncShellScript(other), m_candidates(other.m_candidates),
          m_last_token(other.m_last_token)
    {
    }

    Completions operator()(const Context& context, ConstArrayView<String> params,
                           size_t token_to_complete, ByteCount pos_in_token);

    // At most 100 lines matching the query, best first, a line equal to the
    // one before it left out; span 0 to the query's length.
    Completions rank_candidates(StringView query) const;

    // Lines as received; for tests and the fuzz target.
    void add_candidate(StringView line);

private:
    Vector<std::pair<String, UsedLetters>, MemoryDomain::Completion> m_candidates;
    int m_last_token = -1;
};

} // namespace Jexmire
