// The built-in commands of the command language: the constant table that
// describes them, their registration with the command manager, and the
// command bodies, and the completers of their arguments. Depends on the command manager, buffers, contexts, clients
// and registers.
#pragma once

#include "array_view.hh"
#include "command_manager.hh"
#include "completion.hh"
#include "input_handler.hh"

namespace Jexmire
{

// Thrown by "kill" once every client is removed: not an error, it travels up
// to the server run, which ends the process with `exit_status`.
struct kill_session
{
    int exit_status;
};

// Registers "nop" and every row of the built-in table, in table order, with
// the command manager, and each row's alias in the global alias registry.
// Called once at start-up, after both exist.
void register_commands();

// Throws "<n> modified buffers remaining: [<names>]" when a file buffer is
// modified, after switching the context to one of them when its own buffer
// is not modified.
void ensure_all_buffers_are_saved(Context& context);

// ---- Per-argument and name completers -------------------------------------------------

// A command completer with one word completer (context, word, cursor) per
// positional position: position k goes to the k-th completer with params[k]
// (empty when missing); positions past the last complete nothing.
template <typename... Completers>
struct PerArgumentCommandCompleter;

template <>
struct PerArgumentCommandCompleter<>
{
    Completions operator()(const Context&, ConstArrayView<String>, size_t, ByteCount) const
    {
        return {};
    }
};

template <typename Completer, typename... Rest>
struct PerArgumentCommandCompleter<Completer, Rest...> : PerArgumentCommandCompleter<Rest...>
{
    template <typename C, typename... R>
    constexpr PerArgumentCommandCompleter(C&& completer, R&&... rest)
        : PerArgumentCommandCompleter<Rest...>(std::forward<R>(rest)...),
          m_completer(std::forward<C>(completer))
    {
    }

    Completions operator()(const Context& context, ConstArrayView<String> params,
                           size_t token_to_complete, ByteCount pos_in_token) const
    {
        if (token_to_complete == 0)
        {
            const String word = params.empty() ? String{} : params[0];
            return m_completer(context, word, pos_in_token);
        }
        return PerArgumentCommandCompleter<Rest...>::operator()(
            context, params.empty() ? params : params.subrange(1), token_to_complete - 1,
            pos_in_token);
    }

    Completer m_completer;
};

template <typename... Completers>
constexpr auto make_completer(Completers&&... completers)
{
    return PerArgumentCommandCompleter<std::decay_t<Completers>...>{
        std::forward<Completers>(completers)...};
}

// The word completer with `flags` added to its results.
template <typename Completer>
auto add_flags(Completer completer, Completions::Flags flags)
{
    return [completer = std::move(completer), flags](const Context& context, StringView prefix,
                                                     ByteCount cursor_pos) {
        Completions completions = completer(context, prefix, cursor_pos);
        completions.flags |= flags;
        return completions;
    };
}

// One position completed to the single word `func` gives for the context.
template <typename Func>
auto make_single_word_completer(Func func)
{
    return make_completer([func = std::move(func)](const Context& context, StringView prefix,
                                                   ByteCount cursor_pos) -> Completions {
        const String word = func(context);
        return {0, cursor_pos, complete(prefix, cursor_pos, ConstArrayView<String>{word})};
    });
}

// Files and directories, directory parts expanded; Menu for the true form.
template <bool menu>
Completions filename_word_completer(const Context& context, StringView prefix,
                                    ByteCount cursor_pos);
template <bool menu>
inline constexpr auto filename_completer = make_completer(&filename_word_completer<menu>);

// Directories only, directory parts as typed; Menu for the true form.
template <bool menu>
Completions filename_arg_completer(const Context& context, StringView prefix,
                                   ByteCount cursor_pos);

// Client names, flags Menu.
Completions client_arg_completer(const Context& context, StringView prefix, ByteCount cursor_pos);

// A switch argument chosen from fixed words, flags Menu.
template <size_t N>
PromptCompleter arg_completer(Array<const char*, N> words)
{
    return [words](const Context&, StringView prefix, ByteCount cursor_pos) -> Completions {
        return {0, cursor_pos, complete(prefix, cursor_pos, words), Completions::Flags::Menu};
    };
}

// The command and alias names for the text before the cursor.
Completions complete_command_name(const Context& context, StringView prefix,
                                  ByteCount cursor_pos);

// Buffer names: file buffers whose base name ranks first, then the others
// whose whole name ranks. The true form leaves out the context's buffer and
// throws "no buffer in context" without one.
template <bool ignore_current>
Completions complete_buffer_name(const Context& context, StringView prefix,
                                 ByteCount cursor_pos);

// Serves a command completer where a prompt completer is expected: the whole
// prompt text is position 0.
template <typename CommandCompleterType>
struct PromptCompleterAdapter
{
    PromptCompleterAdapter(CommandCompleterType completer) : m_completer(std::move(completer)) {}

    operator PromptCompleter() &&
    {
        return [completer = std::move(m_completer)](const Context& context, StringView text,
                                                    ByteCount cursor_pos) {
            const String word = text.str();
            return completer(context, ConstArrayView<String>{word}, 0, cursor_pos);
        };
    }

private:
    CommandCompleterType m_completer;
};

// ---- end of per-argument and name completers -------------------------------------------

// ---- Scopes by name ----------------------------------------------------------------

// The scope a word names for the context: any prefix of "global", "buffer",
// "window" or "local" (tried in that order, so the empty word is global), or
// "buffer=NAME". Null when it names none, or "local" outside a command line.
// The buffer and window forms raise the context's "no buffer in context" or
// "no window in context", "buffer=NAME" the buffer manager's "no such buffer".
Scope* get_scope_ifp(StringView scope, const Context& context);
// The same, "no such scope: '{}'" instead of null.
Scope& get_scope(StringView scope, const Context& context);
// The four scope words matching the prefix up to the cursor, best first.
Completions complete_scope(const Context& context, StringView prefix, ByteCount cursor_pos);

// ---- Key mappings and user modes ----------------------------------------------------------

// An empty name is normal mode, a prefix of a regular mode name that mode,
// else a user mode of exactly that name; "no such keymap mode: '{}'".
KeymapMode parse_keymap_mode(StringView name, const KeymapManager::UserModeList& user_modes);
// Waits for one key and replays its mapping in `mode` as one undo step, in a
// normal mode given `params`; with `lock`, waits again until Escape.
void enter_user_mode(Context& context, NormalParams params, String name, KeymapMode mode,
                     bool lock);

// ---- Command completers ---------------------------------------------------------------

// The completer of one of the types "file", "client", "buffer",
// "shell-script", "shell-script-candidates", "command" and "shell"; `param` is
// the script of the two shell-script types, which need one. Throws
// "invalid command completion type '{}'" for any other type.
CommandCompleter make_command_completer(StringView type, StringView param,
                                        Completions::Flags completions_flags);
// The completer of the first completion switch the parser holds, in the
// order -file-completion, -client-completion, -buffer-completion,
// -shell-script-completion, -shell-script-candidates, -command-completion,
// -shell-completion; empty when none is given.
CommandCompleter parse_completion_switch(const ParametersParser& parser,
                                         Completions::Flags completions_flags);
// The seven completer type names matching the prefix up to the cursor.
Completions complete_completer_type(const Context& context, StringView prefix,
                                    ByteCount cursor_pos);

} // namespace Jexmire
