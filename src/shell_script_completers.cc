// The shell-script completers: starting and ending scripts, reading their
// output in bounded steps, and ranking the lines of a candidates script.
#include "shell_script_completers.hh"

#include "client.hh"
#include "client_manager.hh"
#include "context.hh"
#include "file.hh"
#include "input_handler.hh"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace Jexmire
{

// Completes command parameters from the output of shell scripts. A completer call starts a script
// through spawn_script and returns at once with the candidates it has so far. The event loop later
// calls read_stdout, which gathers bytes in m_stdout_buffer, cuts them with hand_over_lines and
// passes each line to the handler given at the start, which fills m_candidates. A completer has
// one script at a time: a new start ends the one before, and so do end of output and the limits.
// One completer returns lines as printed, the other ranks them against the typed text.
void hand_over_lines(Vector<char, MemoryDomain::Completion>& buffer, bool at_end,
                     FunctionRef<void(StringView)> handle)
{
    auto end = buffer.end();
    if (not at_end)
    {
        auto last_newline = std::find(buffer.rbegin(), buffer.rend(), '\n');
        // base() of the reverse iterator points just past the newline. With "ab\n\ncd" the range
        // ends at offset 4: "ab" is handed over, the empty line skipped, and "cd" stays for the
        // next read.
        end = last_newline == buffer.rend() ? buffer.begin() : last_newline.base();
    }
    for (auto it = buffer.begin(); it != end;)
    {
        auto eol = std::find(it, end, '\n');
        if (eol != it) handle(StringView{&*it, (int)(eol - it)});
        it = eol == end ? end : eol + 1;
    }
    // Erased only after the loop, since the views given to the handler point into the buffer; a
    // handler that keeps a line must copy it.
    buffer.erase(buffer.begin(), end);
}

namespace
{

// Whether a client still owns the input handler; never dereferences it.
bool owned_by_a_client(const InputHandler* input_handler)
{
    // Without a manager, instance() would dereference a null pointer.
    if (not ClientManager::has_instance()) return false;
    for (auto& client : ClientManager::instance())
        if (&client->context().input_handler() == input_handler) return true;
    return false;
}

// Callers act only on Ended; after More or Drained the watcher stays enabled and a later call goes
// on reading.
enum class ReadResult
{
    More,  // the descriptor may hold more: come back on the next pass
    Drained,
    Ended, // end of output, or a read that failed
};

// Reads at most max_read_per_call bytes in steps of 2048, giving each chunk
// to `take`.
template <typename Take>
ReadResult read_some(int fd, Take&& take)
{
    char chunk[2048];
    int total = 0;
    while (fd_readable(fd))
    {
        // Lets the event loop run between batches of a script that prints without pause: 32 full
        // chunks make 65536 bytes, and the next pass returns More.
        if (total >= AsyncShellScript::max_read_per_call) return ReadResult::More;
        const ssize_t size = ::read(fd, chunk, sizeof(chunk));
        if (size == 0) return ReadResult::Ended;
        if (size < 0)
        {
            // Neither error means the end of output, so the descriptor is tested again before the
            // next read.
            if (errno == EINTR or errno == EAGAIN) continue;
            return ReadResult::Ended;
        }
        take(StringView{chunk, (int)size});
        total += (int)size;
    }
    return ReadResult::Drained;
}

} // namespace

void AsyncShellScript::spawn_script(const Context& context, const ShellContext& shell_context,
                                    Function<void(StringView)> handler)
{
    InputHandler* input_handler = &context.input_handler();
    Shell shell = ShellManager::instance().spawn(m_shell_script, context, false, shell_context);

    // Comes after the two calls that may throw, so a failed start leaves the earlier script
    // running, and before the new handler is stored, because end_script clears m_handle_line.
    end_script();
    m_running_script.emplace(std::move(shell));
    m_handle_line = std::move(handler);
    // The unfinished line of an earlier script is not this one's.
    m_stdout_buffer.clear();
    m_kept_bytes = m_kept_lines = 0;

    m_watcher.emplace(m_running_script->out.descriptor, FdEvents::Read, EventMode::Urgent,
                      [this, input_handler](FDWatcher&, FdEvents, EventMode)
                      { read_stdout(input_handler); });
    m_stderr_watcher.emplace(m_running_script->err.descriptor, FdEvents::Read,
                             EventMode::Urgent,
                             [this](FDWatcher&, FdEvents, EventMode) { read_stderr(); });
    m_time_limit.emplace(Clock::now() + time_limit, [this](Timer&) { end_script(); });
}

void AsyncShellScript::end_script()
{
    // Disabled, not destroyed: this may run inside one of their callbacks.
    if (m_watcher) m_watcher->disable();
    if (m_stderr_watcher) m_stderr_watcher->disable();
    if (m_time_limit) m_time_limit->disable();
    m_running_script.reset();
    m_handle_line = {};
}

void AsyncShellScript::read_stderr()
{
    if (not m_running_script) return;
    // The bytes are dropped, but they must be read: a script blocks once its error pipe is full.
    // At end of file the descriptor stays readable, so the watcher would fire on every pass if
    // left enabled. The script itself goes on until its standard output ends.
    if (read_some(m_running_script->err.descriptor, [](StringView) {}) == ReadResult::Ended)
        m_stderr_watcher->disable();
}

void AsyncShellScript::read_stdout(InputHandler* input_handler)
{
    if (not m_running_script) return;
    const bool has_client = owned_by_a_client(input_handler);
    const ReadResult result = read_some(m_running_script->out.descriptor, [this](StringView data)
                                        { m_stdout_buffer.insert(m_stdout_buffer.end(),
                                                                 data.begin(), data.end()); });
    const bool at_end = result == ReadResult::Ended;
    bool over_limit = false;
    hand_over_lines(m_stdout_buffer, at_end,
                    [&](StringView line)
                    {
                        if (over_limit) return;
                        m_kept_bytes += (size_t)(int)line.length();
                        // The millionth line is still kept; the next one sets the flag and is
                        // dropped with the rest of the batch. Ending the script here would clear
                        // m_handle_line in the middle of the loop, so that waits until the end of
                        // the method.
                        if (++m_kept_lines > max_kept_lines or m_kept_bytes > max_kept_bytes)
                        {
                            over_limit = true;
                            return;
                        }
                        m_handle_line(line);
                    });
    // Bytes of an unfinished line are not in m_kept_bytes yet, so output without any newline needs
    // its own check.
    if (m_stdout_buffer.size() > max_kept_bytes) over_limit = true;

    if (has_client) input_handler->refresh_ifn();
    if (at_end or over_limit or not has_client) end_script();
}

Completions ShellScriptCompleter::operator()(const Context& context,
                                             ConstArrayView<String> params,
                                             size_t token_to_complete, ByteCount pos_in_token)
{
    // The same position gets the lines received so far, with no new script, so a refresh does not
    // restart the one that is running.
    if ((int)token_to_complete == m_last_token and pos_in_token == m_last_pos_in_token)
        return {0, pos_in_token, m_candidates, m_flags};

    ShellContext shell_context{params, {}};
    shell_context.env_vars[String{"token_to_complete"}] = to_string(token_to_complete);
    shell_context.env_vars[String{"pos_in_token"}] = to_string((int)pos_in_token);
    spawn_script(context, shell_context,
                 [this](StringView line) { m_candidates.push_back(line.str()); });

    // The new script's lines arrive only through the watcher, so these are still the previous
    // query's; they are shown until the new ones come in.
    CandidateList candidates = std::move(m_candidates);
    m_candidates.clear();
    m_last_token = (int)token_to_complete;
    m_last_pos_in_token = pos_in_token;
    return {0, pos_in_token, std::move(candidates), m_flags};
}

void ShellCandidatesCompleter::add_candidate(StringView line)
{
    // The letters are computed once per line here, not again for each query.
    m_candidates.emplace_back(line.str(), used_letters(line));
}

Completions ShellCandidatesCompleter::operator()(const Context& context,
                                                 ConstArrayView<String> params,
                                                 size_t token_to_complete,
                                                 ByteCount pos_in_token)
{
    // Only the token under the cursor can be completed.
    if (token_to_complete >= params.size()) return {0, 0, {}, m_flags};

    // The script depends on the token index alone; typing within the same token only ranks again,
    // over the lines that have arrived by then.
    if ((int)token_to_complete != m_last_token)
    {
        ShellContext shell_context{params, {}};
        shell_context.env_vars[String{"token_to_complete"}] = to_string(token_to_complete);
        spawn_script(context, shell_context, [this](StringView line) { add_candidate(line); });
        m_candidates.clear();
        m_last_token = (int)token_to_complete;
    }

    const StringView token = params[token_to_complete];
    // Text after the cursor is left out: token "foobar" with position 3 gives the query "foo". A
    // negative position, or one at or past the end, takes the whole token.
    const StringView query = pos_in_token >= 0 and pos_in_token < token.length()
                                 ? token.substr(0, pos_in_token)
                                 : token;
    return rank_candidates(query);
}

Completions ShellCandidatesCompleter::rank_candidates(StringView query) const
{
    const UsedLetters query_letters = used_letters(query);
    Vector<RankedMatch, MemoryDomain::Completion> matches;
    for (size_t i = 0; i < m_candidates.size(); ++i)
    {
        const auto& [line, letters] = m_candidates[i];
        if (RankedMatch match{line, letters, query, query_letters})
        {
            match.set_input_sequence_number(i);
            matches.push_back(std::move(match));
        }
    }

    // A max-heap on "worse", so the best comes out first.
    auto worse = [](const RankedMatch& lhs, const RankedMatch& rhs) { return rhs < lhs; };
    // Building the heap takes linear time and each pop logarithmic time, so a long list is not
    // fully sorted for 100 results.
    std::make_heap(matches.begin(), matches.end(), worse);
    CandidateList candidates;
    for (auto end = matches.end(); end != matches.begin() and candidates.size() < 100; --end)
    {
        std::pop_heap(matches.begin(), end, worse);
        const StringView candidate = (end - 1)->candidate();
        // Only neighbours in rank order are compared: A, A, B gives A, B. A skipped line does not
        // count towards the 100.
        if (not candidates.empty() and candidates.back() == candidate) continue;
        candidates.push_back(candidate.str());
    }
    return {0, query.length(), std::move(candidates), m_flags};
}

} // namespace Jexmire
