// The command language: command text cut into tokens (words, quoted strings,
// %-expansions, separators) with their positions, then run as commands.
// Depends on strings, formatting and the error hierarchy.
#pragma once

#include "array_view.hh"
#include "exception.hh"
#include "function.hh"
#include "hash_map.hh"
#include "completion.hh"
#include "optional.hh"
#include "parameters_parser.hh"
#include "ref_ptr.hh"
#include "scope.hh"
#include "singleton.hh"
#include "string.hh"

namespace Jexmire
{

// ---- Command-line tokenizer ------------------------------------------------

// Every error of tokenizing: "parse error: " followed by what went wrong.
struct parse_error : runtime_error
{
    parse_error(StringView error);
};

struct Token
{
    enum class Type : int
    {
        Raw,
        RawQuoted,
        Expand,
        ShellExpand,
        RegisterExpand,
        OptionExpand,
        ValExpand,
        ArgExpand,
        FileExpand,
        CommandSeparator
    };

    Type type;
    // Offset in the parsed text of the content (of a quoted or expansion
    // token: just past its opening delimiter; of a separator: just past it).
    ByteCount pos;
    // Quoting removed; for an expansion, the unexpanded text. Usually a view of
    // the parsed text, so it is only valid while that text lives.
    String content;
    // The closing delimiter was found; always false for words and separators.
    bool terminated = false;
};

// A cursor over the text being parsed; true while bytes remain.
struct ParseState
{
    StringView str;
    const char* pos;

    explicit operator bool() const { return pos != str.end(); }
};

struct ParseResult
{
    String content;
    bool terminated;
};

inline bool is_command_separator(char c)
{
    return c == ';' or c == '\n';
}

// Space, tab and form feed: the blanks that separate words.
inline bool is_ascii_horizontal_blank(char c)
{
    return c == ' ' or c == '\t' or c == '\f';
}

// Reads up to the first lone `delimiter` (a doubled one stands for one),
// leaving the state past it; unterminated at the end of the text. A delimiter
// outside ASCII is matched code point by code point.
ParseResult parse_quoted(ParseState& state, Codepoint delimiter);

// Reads up to the `closing` that balances the `opening` already consumed,
// counting only that pair; unterminated at the end of the text.
template <char opening, char closing>
ParseResult parse_quoted_balanced(ParseState& state);

// Reads an expansion, the state being just past its `%`. Throws parse_error
// only when `throw_on_unterminated` is set; otherwise a missing delimiter gives
// an empty Raw token at position 0 and an unknown name a RawQuoted token.
Token parse_percent_token(ParseState& state, bool throw_on_unterminated);

// Reads the tokens of one text, front to back. The text must outlive the
// parser and the tokens it returns.
class CommandParser
{
public:
    CommandParser(StringView command_line);

    // The next token, or none when only blanks, comments and line
    // continuations remain. With `throw_on_unterminated`, malformed input
    // throws parse_error and the parser is to be abandoned.
    Optional<Token> read_token(bool throw_on_unterminated);

    const char* pos() const { return m_state.pos; }
    bool done() const { return not m_state; }

private:
    ParseState m_state;
};

// ---- end of command-line tokenizer -----------------------------------------

// ---- Command execution -----------------------------------------------------

class Context;

// What command text sees besides its context: positional parameters and
// named values.
struct ShellContext
{
    ConstArrayView<String> params;
    HashMap<String, String, MemoryDomain::EnvVars> env_vars;
};

// The scope of one command line: a child of the context's innermost scope,
// pushed on the context's local scopes for its lifetime.
class LocalScope : public Scope
{
public:
    LocalScope(Context& context);
    ~LocalScope();

    LocalScope(const LocalScope&) = delete;
    LocalScope& operator=(const LocalScope&) = delete;

private:
    Context& m_context;
};

// ---- Expansions --------------------------------------------------------------

// Replaces every expansion in `text` by its result; "%%" stands for one "%".
// Throws the errors of tokenizing and of each expansion, and runtime_error
// when expansions nest too deeply.
String expand(StringView text, const Context& context, const ShellContext& shell_context);
// The same, with each expansion's result passed through `postprocess`.
String expand(StringView text, const Context& context, const ShellContext& shell_context,
              const FunctionRef<String(String)>& postprocess);

// ---- Command registry and execution ------------------------------------------

enum class CommandFlags
{
    None = 0,
    Hidden = 1,
};

constexpr bool with_bit_ops(Meta::Type<CommandFlags>)
{
    return true;
}

using CommandFunc = Function<void(const ParametersParser&, Context&, const ShellContext&)>;
using CommandHelper = Function<String(const Context&, ConstArrayView<String>)>;
using CommandCompleter =
    Function<Completions(const Context&, ConstArrayView<String>, size_t, ByteCount)>;

struct CommandInfo
{
    String name;
    String info;
};

class CommandManager : public Singleton<CommandManager>
{
public:
    // Registers `name`, or replaces every part of the command of that name,
    // which keeps its place. A call of the old definition that is running
    // finishes with it.
    void register_command(String name, CommandFunc func, String docstring = {},
                          ParameterDesc param_desc = {}, CommandFlags flags = CommandFlags::None,
                          CommandHelper helper = {}, CommandCompleter completer = {});

    bool command_defined(StringView name) const;

    // Throws runtime_error "no such command '{}'" for an unknown name.
    void set_command_completer(StringView name, CommandCompleter completer);

    // Runs the text in `context` inside a fresh local scope, command after
    // command, each expanded after the previous one ran. An error of a
    // command is prefixed with "line:column: 'command': " (keeping its type);
    // failure, tokenizing and expansion errors pass unchanged.
    void execute(StringView command_line, Context& context,
                 const ShellContext& shell_context = ShellContext{});

    // Runs one command of final words; the first names it, through one level
    // of aliases. At most 101 commands run nested.
    void execute_single_command(ConstArrayView<String> words, Context& context,
                                const ShellContext& shell_context);

    // The help of the last command of the text, unexpanded; none when that
    // command is unknown or its name is not a plain word.
    Optional<CommandInfo> command_info(const Context& context, StringView command_line) const;

    // The command `name` stands for as an alias (one level), else `name`.
    StringView resolve_alias(const Context& context, StringView name) const;

    // Declares a module, or replaces the text of one not loaded yet; throws
    // runtime_error for a module that is loading or loaded.
    void register_module(String module_name, String commands);
    // True for a module in any state.
    bool module_defined(StringView module_name) const;
    // Runs the module's text once, in an empty context, then its ModuleLoaded
    // hooks in `context`. A text that fails leaves the module to be tried
    // again; a module that requires itself while loading fails.
    void load_module(StringView module_name, Context& context);

    using ModuleSet = HashSet<String, MemoryDomain::Commands>;
    // The loaded modules, in order of declaration.
    ModuleSet loaded_modules() const;

    // Names of the commands that are not hidden and of the aliases visible
    // from the context, best first; span 0 to the query's length, flags Menu
    // and NoEmpty.
    Completions complete_command_name(const Context& context, StringView query) const;

    // Names of the modules neither loading nor loaded, best first.
    CandidateList complete_module_name(StringView query) const;

    // Completes the command line typed at a prompt: command names, switches,
    // switch arguments, command arguments and expansion contents. Remembers
    // the completer of the last command it completed arguments for, so that a
    // completer keeping state keeps it while that command's arguments are
    // edited. Throws runtime_error "unknown expansion" for an unfinished
    // expansion of a type that completes nothing inside a double-quoted word;
    // errors of command completers pass through.
    struct Completer
    {
        Completions operator()(const Context& context, StringView command_line,
                               ByteCount cursor_pos);

    private:
        String m_last_complete_command;
        CommandCompleter m_command_completer;
    };

    // Completes a command line given as the arguments of another command
    // (word 0 the command name), in the coordinates of the word completed.
    struct NestedCompleter
    {
        Completions operator()(const Context& context, ConstArrayView<String> params,
                               size_t token_to_complete, ByteCount pos_in_token);

    private:
        String m_last_complete_command;
        CommandCompleter m_command_completer;
    };

private:
    // Shared with running calls, so that registering a command again cannot
    // destroy the definition a call is still running.
    struct Command : RefCountable
    {
        CommandFunc func;
        String docstring;
        ParameterDesc param_desc;
        CommandFlags flags;
        CommandHelper helper;
        CommandCompleter completer;
    };
    using CommandMap = HashMap<String, RefPtr<Command>, MemoryDomain::Commands>;

    struct Module
    {
        enum class State
        {
            Registered,
            Loading,
            Loaded
        };
        State state = State::Registered;
        // Released once the module has loaded.
        String commands;
    };
    using ModuleMap = HashMap<String, Module, MemoryDomain::Commands>;

    CommandMap m_commands;
    int m_command_depth = 0;
    ModuleMap m_modules;
};

} // namespace Jexmire
