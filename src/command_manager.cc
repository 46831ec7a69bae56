// The command language: tokenizing command text in one forward pass (contents
// stay views of the text unless doubled delimiters must be reduced), then
// running it as commands.
#include "command_manager.hh"

#include "completion.hh"
#include "regex.hh"
#include "scope.hh"

#include "alias_registry.hh"
#include "context.hh"
#include "debug.hh"
#include "file.hh"
#include "format.hh"
#include "hook_manager.hh"
#include "option_manager.hh"
#include "option_types.hh"
#include "ranges.hh"
#include "register_manager.hh"
#include "shell_manager.hh"
#include "string_utils.hh"
#include "utf8.hh"

#include <chrono>
#include "on_scope_end.hh"

#include <cstring>
#include <cwctype>

namespace Jexmire
{

// ---- Command-line tokenizer ------------------------------------------------

parse_error::parse_error(StringView error) : runtime_error{format("parse error: {}", error)} {}

namespace
{

bool is_expansion_name_letter(char c)
{
    return c >= 'a' and c <= 'z';
}

// Content that needed no reduction stays a view of the parsed text.
String content_of(String& reduced, bool was_reduced, const char* begin, const char* end)
{
    // An unreduced result points into the parsed text, so that text must outlive the token. A
    // reduced one owns its characters and gets the tail that follows the last reduction appended
    // before it is moved out.
    if (not was_reduced) return String::no_copy({begin, end});
    reduced += StringView{begin, end};
    return std::move(reduced);
}

// The next occurrence of `delimiter` from `it`; `after` is set just past it.
// Returns `end` when there is none.
const char* find_delimiter(const char* it, const char* end, Codepoint delimiter, const char*& after)
{
    // In UTF-8 a byte below 0x80 is not part of a longer sequence, so a plain byte search cannot
    // stop inside another character. Other delimiters need the decoding loop below.
    if (delimiter < 0x80)
    {
        const void* found = memchr(it, (int)delimiter, (size_t)(end - it));
        if (not found) return end;
        after = static_cast<const char*>(found) + 1;
        return after - 1;
    }
    while (it != end)
    {
        const char* start = it;
        if (utf8::read_codepoint(it, end) == delimiter)
        {
            after = it;
            return start;
        }
    }
    return end;
}

// A backslash directly before a newline joins two lines and both bytes are skipped. A comment is
// skipped up to its newline, but the newline stays unread so that read_token still sees it.
void skip_blanks_and_comments(ParseState& state)
{
    const char* end = state.str.end();
    while (state.pos != end)
    {
        const char c = *state.pos;
        if (is_ascii_horizontal_blank(c))
            ++state.pos;
        else if (c == '\\' and state.pos + 1 != end and state.pos[1] == '\n')
            state.pos += 2;
        else if (c == '#')
        {
            const void* eol = memchr(state.pos, '\n', (size_t)(end - state.pos));
            state.pos = eol ? static_cast<const char*>(eol) : end;
        }
        else
            break;
    }
}

// A plain word: up to a separator or blank, where a backslash just before the
// stopping byte makes that byte part of the word instead.
String parse_unquoted(ParseState& state)
{
    const char* const word_begin = state.pos;
    const char* const end = state.str.end();
    const char* begin = state.pos;
    String reduced;
    bool was_reduced = false;
    for (; state.pos != end; ++state.pos)
    {
        const char c = *state.pos;
        if (not is_command_separator(c) and not is_ascii_horizontal_blank(c)) continue;
        // The test against word_begin comes first so that the byte before the word is not
        // examined. A separator at the very start therefore ends the word at once, with empty
        // content.
        if (state.pos == word_begin or state.pos[-1] != '\\') break;
        // Copies the text before the backslash and drops the backslash itself: a\;b becomes a;b.
        // Backslashes elsewhere stay, so a\b is unchanged, and a\\; keeps its first backslash and
        // gives a\; as the word.
        reduced += StringView{begin, state.pos - 1};
        reduced.push_back(c);
        was_reduced = true;
        begin = state.pos + 1;
    }
    return content_of(reduced, was_reduced, begin, state.pos);
}

Token::Type token_type(StringView name, bool& known)
{
    known = true;
    // An empty name is the bare form, as in %{text}, whose content is taken literally. An unknown
    // name yields the same type, so the caller has to look at known to tell the two apart.
    if (name.empty()) return Token::Type::RawQuoted;
    if (name == "sh") return Token::Type::ShellExpand;
    if (name == "reg") return Token::Type::RegisterExpand;
    if (name == "opt") return Token::Type::OptionExpand;
    if (name == "val") return Token::Type::ValExpand;
    if (name == "arg") return Token::Type::ArgExpand;
    if (name == "exp") return Token::Type::Expand;
    if (name == "file") return Token::Type::FileExpand;
    known = false;
    return Token::Type::RawQuoted;
}

// Line and column, both from 1, of `pos` in `text`.
std::pair<int, int> compute_coord(StringView text, const char* pos)
{
    int line = 1;
    const char* line_start = text.begin();
    for (const char* it = text.begin(); it != pos; ++it)
    {
        if (*it == '\n')
        {
            ++line;
            line_start = it + 1;
        }
    }
    return {line, (int)(pos - line_start) + 1};
}

// "line:column" of `pos`, which begins every parse error: in a sourced file
// the error is found again in the file.
String position_of(StringView text, const char* pos)
{
    const auto [line, column] = compute_coord(text, pos);
    return format("{}:{}", line, column);
}

} // namespace

// Expects state.pos just past the opening delimiter and leaves it just past the closing one, or at
// the end of the text when there is none. For it''s' the doubled quote puts it' into reduced, the
// next search stops at the last quote, and the content is it's.
ParseResult parse_quoted(ParseState& state, Codepoint delimiter)
{
    const char* const end = state.str.end();
    const char* begin = state.pos;
    String reduced;
    bool was_reduced = false;
    while (true)
    {
        // find_delimiter leaves after alone when it finds nothing, hence the initial value.
        const char* after = end;
        const char* found = find_delimiter(state.pos, end, delimiter, after);
        if (found == end) break;

        const char* second_after = after;
        if (after != end and utf8::read_codepoint(second_after, end) == delimiter)
        {
            // A doubled delimiter: keep the first, drop the second.
            reduced += StringView{begin, after};
            was_reduced = true;
            begin = state.pos = second_after;
            continue;
        }
        state.pos = after;
        return {content_of(reduced, was_reduced, begin, found), true};
    }
    state.pos = end;
    return {content_of(reduced, was_reduced, begin, end), false};
}

// The opening delimiter is already consumed, so counting starts at 1. For a{b}c} the level goes 1,
// 2, 1, 0 and the content is a{b}c. Nothing is reduced: a backslash protects no bracket, brackets
// of other kinds are ordinary text, and the content stays a view.
template <char opening, char closing>
ParseResult parse_quoted_balanced(ParseState& state)
{
    const char* const end = state.str.end();
    const char* const begin = state.pos;
    int level = 1;
    for (; state.pos != end; ++state.pos)
    {
        const char c = *state.pos;
        if (c == opening)
            ++level;
        else if (c == closing and --level == 0)
            return {String::no_copy({begin, state.pos++}), true};
    }
    return {String::no_copy({begin, end}), false};
}

// The template body is in this source file, so other translation units can link against these four
// pairs and need a further line here for another one.
template ParseResult parse_quoted_balanced<'(', ')'>(ParseState&);
template ParseResult parse_quoted_balanced<'[', ']'>(ParseState&);
template ParseResult parse_quoted_balanced<'{', '}'>(ParseState&);
template ParseResult parse_quoted_balanced<'<', '>'>(ParseState&);

// Expects state.pos just past the percent sign. With throw_on_unterminated every malformed form
// raises a parse_error; without it, as completion calls it, the result is a token that tells how
// far the text got.
Token parse_percent_token(ParseState& state, bool throw_on_unterminated)
{
    const char* const end = state.str.end();
    const char* const name_begin = state.pos;
    while (state.pos != end and is_expansion_name_letter(*state.pos)) ++state.pos;
    const StringView name{name_begin, state.pos};

    const Codepoint next = utf8::codepoint(state.pos, end);
    // The name loop stops at the first byte outside a to z, so a letter found here, such as the X
    // of %shX, follows the name directly and cannot serve as a delimiter.
    if (state.pos == end or (next <= 0x10FFFF and iswalpha((wint_t)next)))
    {
        if (throw_on_unterminated)
            throw parse_error{format("{}: expected a string delimiter after '%{}'",
                                     position_of(state.str, state.pos), name)};
        // Position 0 with no content marks an expansion whose delimiter has not been typed; the
        // completer tests for this combination. state.pos stays behind the name, so parsing can
        // continue from there.
        return {Token::Type::Raw, 0, {}, false};
    }

    const char* const delimiter_begin = state.pos;
    const Codepoint delimiter = utf8::read_codepoint(state.pos, end);
    const StringView opening{delimiter_begin, state.pos};

    bool known = false;
    const Token::Type type = token_type(name, known);
    if (not known and throw_on_unterminated)
        throw parse_error{format("{}: unknown expand '{}'", position_of(state.str, name_begin), name)};

    const char* const content_begin = state.pos;
    // Outside the four bracket pairs the closing delimiter equals the opening one, as in %|text|,
    // and can be written inside the content by doubling it.
    StringView closing = opening;
    ParseResult result;
    switch (delimiter)
    {
    case '(':
        closing = ")";
        result = parse_quoted_balanced<'(', ')'>(state);
        break;
    case '[':
        closing = "]";
        result = parse_quoted_balanced<'[', ']'>(state);
        break;
    case '{':
        closing = "}";
        result = parse_quoted_balanced<'{', '}'>(state);
        break;
    case '<':
        closing = ">";
        result = parse_quoted_balanced<'<', '>'>(state);
        break;
    default:
        result = parse_quoted(state, delimiter);
    }

    if (not result.terminated and throw_on_unterminated)
    {
        throw parse_error{format("{}: unterminated string '%{}{}...{}'",
                                 position_of(state.str, content_begin), name, opening, closing)};
    }
    // The position is that of the content, not of the percent sign: at the start of a line %sh{ls}
    // gives 4.
    return {type, (int)(content_begin - state.str.begin()), std::move(result.content),
            result.terminated};
}

CommandParser::CommandParser(StringView command_line) : m_state{command_line, command_line.begin()}
{
}

// The first byte decides the kind of token, so a quote or percent further on in a plain word is an
// ordinary character: a%sh is one literal word. An empty result means that nothing but blanks and
// comments was left.
Optional<Token> CommandParser::read_token(bool throw_on_unterminated)
{
    skip_blanks_and_comments(m_state);
    if (not m_state) return {};

    const char* const end = m_state.str.end();
    const char c = *m_state.pos;
    const ByteCount offset = (int)(m_state.pos - m_state.str.begin());

    if (is_command_separator(c))
    {
        // One token is made per separator, so consecutive separators follow one another as tokens,
        // and execute then runs an empty command, which does nothing.
        ++m_state.pos;
        return Token{Token::Type::CommandSeparator, offset + 1, {}, false};
    }
    if (c == '"' or c == '\'')
    {
        ++m_state.pos;
        ParseResult result = parse_quoted(m_state, (Codepoint)c);
        if (not result.terminated and throw_on_unterminated)
            throw parse_error{format("{}: unterminated string {1}...{1}",
                                     position_of(m_state.str, m_state.str.begin() + (int)offset + 1),
                                     StringView{c})};
        // Double quotes give an Expand token, whose content is expanded when the command is run;
        // single quotes give literal text.
        return Token{c == '"' ? Token::Type::Expand : Token::Type::RawQuoted, offset + 1,
                     std::move(result.content), result.terminated};
    }
    if (c == '%')
    {
        ++m_state.pos;
        return parse_percent_token(m_state, throw_on_unterminated);
    }
    // An escaped quote or percent starts a plain word taken literally.
    if (c == '\\' and m_state.pos + 1 != end and
        (m_state.pos[1] == '"' or m_state.pos[1] == '\'' or m_state.pos[1] == '%'))
        ++m_state.pos;
    // offset was taken before the escaping backslash was skipped, so the position includes it. A
    // plain word has no closing mark and is reported as not terminated, which lets the completer
    // treat it as still being typed.
    return Token{Token::Type::Raw, offset, parse_unquoted(m_state), false};
}

// ---- end of command-line tokenizer -----------------------------------------

// ---- Command execution -----------------------------------------------------

LocalScope::LocalScope(Context& context) : Scope(context.scope(true)), m_context(context)
{
    // The parent scope was fetched in the initializer, before this push. The destructor pops
    // whatever is last, so local scopes of one context must end in the reverse order of their
    // creation.
    m_context.m_local_scopes.push_back(this);
}

LocalScope::~LocalScope()
{
    m_context.m_local_scopes.pop_back();
}

// ---- Expansions --------------------------------------------------------------

namespace
{

// Each level of %exp{...} or double quotes is a frame of expand_impl: the
// depth is bounded so that hostile text cannot exhaust the stack.
constexpr int max_expansion_depth = 1000;
int expansion_depth = 0;

struct ExpansionDepth
{
    ExpansionDepth()
    {
        // The check precedes the increment, and a constructor that throws gets no destructor call,
        // so a refused level leaves the counter as it was.
        if (expansion_depth >= max_expansion_depth)
            throw runtime_error("expansions nested too deeply");
        ++expansion_depth;
    }
    ~ExpansionDepth() { --expansion_depth; }
};

// Declared ahead because expand_token and expand_impl call each other.
String expand_impl(StringView text, const Context& context, const ShellContext& shell_context,
                   const FunctionRef<String(String)>* postprocess);

String arg_value(StringView content, const ShellContext& shell_context)
{
    if (content == "@") return join(shell_context.params, ' ', false);
    const int index = str_to_int(content);
    if (index < 1) throw runtime_error("invalid argument index");
    // Arguments count from 1. With two parameters, 2 gives the second and 3 gives an empty string;
    // a missing argument is not an error, while 0 or less is.
    return (size_t)index <= shell_context.params.size() ? shell_context.params[index - 1]
                                                          : String{};
}

// Appends a token's result to `target`: one string (string expansion) or
// the words of a command.
template <typename Target>
void expand_token(const Token& token, const Context& context, const ShellContext& shell_context,
                  Target& target)
{
    // Decided at compile time: a list of words can gain several entries from one token, whereas a
    // String target is assigned and so holds just the value of the latest token.
    constexpr bool as_words = not std::is_same_v<Target, String>;
    auto add = [&](String value)
    {
        if constexpr (as_words)
            target.push_back(std::move(value));
        else
            target = std::move(value);
    };
    const StringView content = token.content;
    switch (token.type)
    {
    case Token::Type::Raw:
    case Token::Type::RawQuoted:
        return add(token.content);
    case Token::Type::Expand:
        // No postprocess goes to the inner level. The outer expand_impl applies it once to the
        // finished value, so nested parts are not processed twice.
        return add(expand_impl(content, context, shell_context, nullptr));
    case Token::Type::ShellExpand:
    {
        auto [output, status] = ShellManager::instance().eval(
            content, context, StringView{}, ShellManager::Flags::WaitForStdout, shell_context);
        // One trailing newline is dropped, not several. The output is not split into words: as
        // part of a command it forms one word, even when it contains blanks.
        if (not output.empty() and output.back() == '\n')
            output.resize(output.length() - 1, 0);
        return add(std::move(output));
    }
    case Token::Type::RegisterExpand:
        if constexpr (as_words)
        {
            for (auto& value : RegisterManager::instance()[content].get(context))
                target.push_back(value);
            return;
        }
        else
            return add(context.main_sel_register_value(content).str());
    case Token::Type::OptionExpand:
    {
        const Option& option = context.options()[content];
        if constexpr (as_words)
        {
            for (auto& value : option.get_as_strings()) target.push_back(value);
            return;
        }
        else
            return add(option.get_as_string(Quoting::Raw));
    }
    case Token::Type::ValExpand:
    {
        // Values set for this particular call take precedence over those that ShellManager would
        // compute.
        if (auto it = shell_context.env_vars.find(content); it != shell_context.env_vars.end())
            return add(it->value);
        auto values = ShellManager::instance().get_val(content, context);
        if constexpr (as_words)
        {
            for (auto& value : values) target.push_back(std::move(value));
            return;
        }
        else
            return add(join(values, ' ', false));
    }
    case Token::Type::ArgExpand:
        if constexpr (as_words)
        {
            // Each parameter becomes a word of its own, so one with blanks stays whole, and no
            // parameters add no word. In a String target the same %arg{@} joins them with spaces
            // instead.
            if (content == "@")
            {
                for (auto& param : shell_context.params) target.push_back(param);
                return;
            }
        }
        return add(arg_value(content, shell_context));
    case Token::Type::FileExpand:
        return add(read_file(content));
    case Token::Type::CommandSeparator:
        return;
    }
}

String expand_impl(StringView text, const Context& context, const ShellContext& shell_context,
                   const FunctionRef<String(String)>* postprocess)
{
    ExpansionDepth depth;
    ParseState state{text, text.begin()};
    String result;
    while (state)
    {
        // Text up to the next percent is copied unchanged; after it comes either a second percent,
        // which stands for one literal percent (100%% gives 100%), or an expansion.
        const char* percent = std::find(state.pos, text.end(), '%');
        result += StringView{state.pos, percent};
        state.pos = percent;
        if (percent == text.end()) break;
        ++state.pos;
        if (state and *state.pos == '%')
        {
            result += StringView{"%"};
            ++state.pos;
            continue;
        }
        String value;
        // A fresh value is used for each expansion since expand_token assigns to it. Parsing is
        // strict here, and positions in its errors refer to this text, not to a command line
        // around it.
        expand_token(parse_percent_token(state, true), context, shell_context, value);
        // Only the values of expansions pass through postprocess; the literal text around them
        // does not.
        result += postprocess ? (*postprocess)(std::move(value)) : value;
    }
    return result;
}

} // namespace

String expand(StringView text, const Context& context, const ShellContext& shell_context)
{
    return expand_impl(text, context, shell_context, nullptr);
}

String expand(StringView text, const Context& context, const ShellContext& shell_context,
              const FunctionRef<String(String)>& postprocess)
{
    return expand_impl(text, context, shell_context, &postprocess);
}

// ---- Command registry and execution ------------------------------------------

void CommandManager::register_command(String name, CommandFunc func, String docstring,
                                      ParameterDesc param_desc, CommandFlags flags,
                                      CommandHelper helper, CommandCompleter completer)
{
    auto* entry = new Command;
    entry->func = std::move(func);
    entry->docstring = std::move(docstring);
    entry->param_desc = std::move(param_desc);
    entry->flags = flags;
    entry->helper = std::move(helper);
    entry->completer = std::move(completer);
    RefPtr<Command> command{entry};
    // Assigning replaces the entry in place; a running call holds its own
    // reference to the previous definition.
    m_commands[std::move(name)] = std::move(command);
}

bool CommandManager::command_defined(StringView name) const
{
    return m_commands.contains(name);
}

void CommandManager::set_command_completer(StringView name, CommandCompleter completer)
{
    auto it = m_commands.find(name);
    if (it == m_commands.end()) throw runtime_error(format("no such command '{}'", name));
    it->value->completer = std::move(completer);
}

StringView CommandManager::resolve_alias(const Context& context, StringView name) const
{
    // One step of lookup: if an alias names another alias, the second one is not followed.
    const StringView command = context.aliases()[name];
    return command.empty() ? name : command;
}

void CommandManager::execute_single_command(ConstArrayView<String> words, Context& context,
                                            const ShellContext& shell_context)
{
    // Blank lines and repeated separators arrive here as an empty list.
    if (words.empty()) return;
    // The depth is 0 for the outermost call, so up to 101 calls can be active; the next one sees
    // 101 and is refused before the counter changes.
    if (m_command_depth > 100) throw runtime_error("maximum nested command depth hit");
    ++m_command_depth;
    OnScopeEnd depth{[this] { --m_command_depth; }};

    auto it = m_commands.find(resolve_alias(context, words[0]));
    // The message omits the name because execute puts the position and the first word in front of
    // it.
    if (it == m_commands.end()) throw runtime_error("no such command");
    const RefPtr<Command> command = it->value;

    // Read once before the command runs, so a command that changes the debug option does not
    // affect the reporting of its own call.
    const DebugFlags debug_flags = context.options()["debug"].get<DebugFlags>();
    if (debug_flags & DebugFlags::Commands)
        write_to_debug_buffer(format("command {}", join(words, ' ')));
    const bool profile = (bool)(debug_flags & DebugFlags::Profile);
    const auto start = profile ? std::chrono::steady_clock::now()
                               : std::chrono::steady_clock::time_point{};
    // Runs when the scope is left, so the time is reported for a command that throws as well.
    OnScopeEnd trace{[&]
    {
        if (not profile) return;
        using namespace std::chrono;
        const auto elapsed = duration_cast<microseconds>(steady_clock::now() - start);
        write_to_debug_buffer(format("command {} took {} us", words[0], (long long)elapsed.count()));
    }};

    ParametersParser parser{words.subrange(1), command->param_desc};
    command->func(parser, context, shell_context);
}

// Words are gathered up to a separator or the end of the text and then run. A command is expanded
// just before it runs, after those ahead of it have finished, so it sees the option and register
// values they set. One LocalScope spans the whole text.
void CommandManager::execute(StringView command_line, Context& context,
                             const ShellContext& shell_context)
{
    LocalScope local_scope{context};
    CommandParser parser{command_line};
    Vector<String, MemoryDomain::Commands> words;
    ByteCount command_start = 0;
    while (true)
    {
        Optional<Token> token = parser.read_token(true);
        if (token and token->type != Token::Type::CommandSeparator)
        {
            if (words.empty()) command_start = token->pos;
            // Expansion is outside the try block below: a parse_error from read_token or from here
            // carries its own position and gets no command name added.
            fail_on_exhaustion([&] { expand_token(*token, context, shell_context, words); });
            continue;
        }
        try
        {
            fail_on_exhaustion([&] { execute_single_command(words, context, shell_context); });
        }
        catch (failure&)
        {
            // Handlers are tried in order, so this one stands before the runtime_error handler,
            // which rewrites the message; a failure goes up with its text unchanged.
            throw;
        }
        catch (runtime_error& error)
        {
            const auto [line, column] = compute_coord(
                command_line, command_line.begin() + std::min(command_start, command_line.length()));
            // words[0] exists, as an empty list returns without throwing. Nested calls to execute
            // each add their own prefix, so a message can read 1:1: 'outer': 2:3: 'inner': no such
            // command.
            error.set_what(format("{}:{}: '{}': {}", line, column, words[0], error.what()));
            throw;
        }
        // No token means the end of the text; the last command has just run without needing a
        // separator behind it.
        if (not token) return;
        words.clear();
    }
}

Optional<CommandInfo> CommandManager::command_info(const Context& context,
                                                   StringView command_line) const
{
    CommandParser parser{command_line};
    Vector<Token, MemoryDomain::Commands> tokens;
    // Parsing is lenient since the line may be half typed. A separator discards what came before
    // it, so the information concerns the last command on the line.
    while (Optional<Token> token = parser.read_token(false))
    {
        if (token->type == Token::Type::CommandSeparator)
            tokens.clear();
        else
            tokens.push_back(std::move(*token));
    }
    // Nothing is expanded here, so a command word that is an expansion cannot be resolved and
    // gives no information.
    if (tokens.empty() or
        (tokens[0].type != Token::Type::Raw and tokens[0].type != Token::Type::RawQuoted))
        return {};

    auto it = m_commands.find(resolve_alias(context, tokens[0].content));
    if (it == m_commands.end()) return {};
    const Command& command = *it->value;

    String info;
    if (not command.docstring.empty()) info += format("{}\n", command.docstring);
    if (command.helper)
    {
        Vector<String> params;
        for (auto& token : ConstArrayView<Token>{tokens}.subrange(1))
        {
            // Parameters that would need a shell, register, option or similar lookup are left out
            // of the helper's list; double-quoted ones are passed with their text unexpanded.
            if (token.type == Token::Type::Raw or token.type == Token::Type::RawQuoted or
                token.type == Token::Type::Expand)
                params.push_back(token.content);
        }
        const String helper_info = command.helper(context, params);
        if (not helper_info.empty()) info += format("{}\n", helper_info);
    }
    String aliases;
    for (auto& alias : context.aliases().aliases_for(it->key)) aliases += format(" {}", alias);
    if (not aliases.empty()) info += format("Aliases:{}\n", aliases);
    if (not command.param_desc.switches.empty())
        info += format("Switches:\n{}", indent(generate_switches_doc(command.param_desc.switches), "    "));
    return CommandInfo{it->key, std::move(info)};
}

// ---- Modules -------------------------------------------------------------------

void CommandManager::register_module(String module_name, String commands)
{
    auto it = m_modules.find(module_name);
    // A module can be registered again, with new text, until loading starts. A load that failed
    // puts it back into Registered, so replacement is possible then too.
    if (it != m_modules.end() and it->value.state != Module::State::Registered)
        throw runtime_error(format("module already loaded: '{}'", module_name));
    m_modules[std::move(module_name)] = Module{Module::State::Registered, std::move(commands)};
}

bool CommandManager::module_defined(StringView module_name) const
{
    return m_modules.contains(module_name);
}

void CommandManager::load_module(StringView module_name, Context& context)
{
    auto it = m_modules.find(module_name);
    if (it == m_modules.end())
        throw runtime_error(format("no such module: '{}'", module_name));
    if (it->value.state == Module::State::Loading)
        throw runtime_error(format("module '{}' loaded recursively", module_name));
    if (it->value.state == Module::State::Loaded) return;

    // Set before the text runs, so that a module which ends up loading itself meets the Loading
    // check above instead of recursing.
    it->value.state = Module::State::Loading;
    // The module's text may register modules, which can move the entries:
    // look the module up again afterwards. Running from a copy keeps the text
    // alive even if it is replaced meanwhile.
    const String commands = it->value.commands;
    try
    {
        // The module's commands run in a context of their own; the caller's context is used for
        // the ModuleLoaded hook alone.
        Context empty_context{Context::EmptyContextFlag{}};
        execute(commands, empty_context, ShellContext{});
    }
    catch (...)
    {
        // Back to Registered, so that a later load can try again after an error.
        if (auto again = m_modules.find(module_name); again != m_modules.end())
            again->value.state = Module::State::Registered;
        throw;
    }
    auto loaded = m_modules.find(module_name);
    // The text is not needed any more: a loaded module returns early above and register_module
    // refuses to replace it.
    loaded->value.commands = String{};
    loaded->value.state = Module::State::Loaded;

    // The state is already Loaded here, so a hook that asks for this module again returns at once.
    context.hooks().run_hook(Hook::ModuleLoaded, module_name, context);
}

CommandManager::ModuleSet CommandManager::loaded_modules() const
{
    ModuleSet result;
    for (auto& [name, module] : m_modules)
    {
        if (module.state == Module::State::Loaded) result.insert(name);
    }
    return result;
}

// ---- Command-line completion -------------------------------------------------

Completions CommandManager::complete_command_name(const Context& context,
                                                  StringView query) const
{
    Vector<StringView, MemoryDomain::Completion> names;
    for (auto& [name, command] : m_commands)
    {
        if (not(command->flags & CommandFlags::Hidden)) names.push_back(name);
    }
    for (auto& item : context.aliases().flatten_aliases()) names.push_back(item.key);
    // Positions are relative to the query; callers shift them to the place of the word in the
    // line.
    return {0, query.length(), complete(query, query.length(), names),
            Completions::Flags::Menu | Completions::Flags::NoEmpty};
}

CandidateList CommandManager::complete_module_name(StringView query) const
{
    Vector<StringView, MemoryDomain::Completion> names;
    for (auto& [name, module] : m_modules)
    {
        if (module.state == Module::State::Registered) names.push_back(name);
    }
    return complete(query, query.length(), names);
}

namespace
{

// `quote` is the delimiter that opened a RawQuoted word, 0 when unknown.
Completions requote(Completions completions, Token::Type token_type, char quote_char = 0)
{
    if (completions.flags & Completions::Flags::Quoted) return completions;

    if (token_type == Token::Type::RawQuoted)
    {
        // The flag marks the candidates as fit for the place they go to, so that a requote further
        // out leaves them alone.
        completions.flags |= Completions::Flags::Quoted;
        // Inside single quotes a quote only reads back as itself doubled.
        if (quote_char == '\'')
        {
            for (auto& candidate : completions.candidates)
            {
                candidate = replace(candidate, "'", "''");
            }
        }
        return completions;
    }
    if (token_type != Token::Type::Raw) return completions;

    // Positions are still relative to the word because callers apply offset_pos after requote; 0
    // therefore means that the candidate replaces the word from its beginning.
    const bool at_word_start = completions.start == 0;
    for (auto& candidate : completions.candidates)
    {
        if (candidate.empty()) continue;
        bool needs_quoting = false;
        for (char c : candidate)
        {
            if (is_ascii_horizontal_blank(c) or is_command_separator(c)) needs_quoting = true;
        }
        // At the start of a word these characters would be read as a quote,
        // an expansion, a comment or an escape.
        const char first = candidate[ByteCount{0}];
        if (at_word_start and
            (first == '%' or first == '#' or first == '\'' or first == '"' or first == '\\'))
            needs_quoting = true;
        if (not needs_quoting) continue;

        if (at_word_start)
            candidate = quote(candidate);
        else
        {
            String escaped;
            for (char c : candidate)
            {
                if (is_ascii_horizontal_blank(c) or is_command_separator(c)) escaped += '\\';
                escaped += c;
            }
            candidate = std::move(escaped);
        }
    }
    return completions;
}

// The delimiter that opened the RawQuoted word whose content starts at `pos`.
char opening_quote(StringView line, ByteCount pos)
{
    // Token positions point at the content, so the delimiter is the byte before it. For a plain
    // word the result is whatever precedes the word, which requote ignores.
    return pos > 0 and pos <= line.length() ? line[pos - 1] : 0;
}

Completions complete_expansion(const Context& context, const Token& token, ByteCount start,
                               ByteCount cursor_pos, ByteCount pos_in_token)
{
    switch (token.type)
    {
    case Token::Type::ShellExpand:
        // shell_complete answers with positions inside the shell text, which are shifted into the
        // line; the cases below replace everything from the start of the content to the cursor.
        return offset_pos(shell_complete(context, token.content, pos_in_token), start);
    case Token::Type::RegisterExpand:
        return {start, cursor_pos,
                RegisterManager::instance().complete_register_name(token.content, pos_in_token)};
    case Token::Type::OptionExpand:
        return {start, cursor_pos,
                GlobalScope::instance().option_registry().complete_option_name(token.content,
                                                                               pos_in_token)};
    case Token::Type::ValExpand:
        return {start, cursor_pos,
                ShellManager::instance().complete_env_var(token.content, pos_in_token)};
    case Token::Type::FileExpand:
        return {start, cursor_pos,
                complete_filename(token.content, context.options()["ignored_files"].get<Regex>(),
                                  pos_in_token, FilenameFlags::Expand)};
    default:
        throw runtime_error("unknown expansion");
    }
}

// The unfinished expansion under the cursor inside a double-quoted word.
Completions complete_expand(const Context& context, const Token& token, ByteCount start,
                            ByteCount cursor_pos, ByteCount pos_in_token)
{
    const StringView content = token.content;
    ParseState state{content, content.begin()};
    const char* const end = content.end();
    while (state.pos != end)
    {
        if (*state.pos++ != '%') continue;
        if (state.pos != end and *state.pos == '%')
        {
            ++state.pos;
            continue;
        }
        const Token expansion = parse_percent_token(state, false);
        // The content ends at the cursor, so a closed expansion lies wholly before it and the
        // search goes on to the unfinished one.
        if (expansion.terminated) continue;
        if (expansion.type == Token::Type::Raw or expansion.type == Token::Type::RawQuoted)
            return {};
        // expansion.pos counts from the start of the quoted content. For echo "a%opt{ta the
        // content starts at 6 and the name at 6 within it, so candidates replace from 12, and the
        // cursor, 8 into the content, is 2 into the name.
        return complete_expansion(context, expansion, start + expansion.pos, cursor_pos,
                                  pos_in_token - expansion.pos);
    }
    return {};
}

bool is_expansion_token(Token::Type type)
{
    return type == Token::Type::ShellExpand or type == Token::Type::RegisterExpand or
           type == Token::Type::OptionExpand or type == Token::Type::ValExpand or
           type == Token::Type::FileExpand;
}

} // namespace

Completions CommandManager::Completer::operator()(const Context& context,
                                                  StringView command_line, ByteCount cursor_pos)
{
    // Cutting the line at the cursor makes the last token the one being completed. A cursor
    // outside the line stands for its end.
    const StringView prefix = cursor_pos >= 0 and cursor_pos < command_line.length()
                                  ? command_line.substr(0, cursor_pos)
                                  : command_line;
    cursor_pos = prefix.length();

    CommandParser parser{prefix};
    Vector<Token, MemoryDomain::Commands> tokens;
    while (true)
    {
        Optional<Token> token = parser.read_token(false);
        if (not token)
        {
            // Reached when blanks follow the last word: the cursor then starts a new, empty word.
            // Directly behind a word the loop ends through done() instead, with that word last.
            tokens.push_back({Token::Type::Raw, prefix.length(), {}, false});
            break;
        }
        if (token->type == Token::Type::CommandSeparator)
            tokens.clear();
        else
            tokens.push_back(std::move(*token));
        if (parser.done()) break;
    }
    // A separator ending the text starts a new, still empty, command word.
    if (tokens.empty()) tokens.push_back({Token::Type::Raw, prefix.length(), {}, false});

    const Token& token = tokens.back();
    // A closed quote or expansion is complete, so nothing is offered for it.
    if (token.terminated) return {};

    const ByteCount start = token.pos;
    const ByteCount pos_in_token = cursor_pos - start;
    const bool is_command_word = tokens.size() == 1;

    if (token.type == Token::Type::ArgExpand) return {};
    if (token.type == Token::Type::Expand)
        return complete_expand(context, token, start, cursor_pos, pos_in_token);
    if (is_expansion_token(token.type))
        return complete_expansion(context, token, start, cursor_pos, pos_in_token);

    if (is_command_word)
    {
        const StringView query = prefix.substr(start);
        return offset_pos(requote(CommandManager::instance().complete_command_name(context, query),
                                  token.type, opening_quote(prefix, start)),
                          start);
    }

    // An expansion head still missing its delimiter (a lone "%sh") comes
    // back as an empty word at the start of the line: nothing to offer yet.
    if (token.type == Token::Type::Raw and token.pos == 0)
        return {cursor_pos, cursor_pos};

    const StringView command_word = tokens.front().content;
    auto& commands = CommandManager::instance().m_commands;
    auto it = commands.find(CommandManager::instance().resolve_alias(context, command_word));
    if (it == commands.end()) return {};
    const Command& command = *it->value;

    // The completer is copied when the command word changes and kept otherwise, so state that it
    // holds between calls, as NestedCompleter does, survives while the parameters are typed.
    if (command_word != m_last_complete_command)
    {
        m_last_complete_command = command_word.str();
        m_command_completer = command.completer;
    }

    Vector<String, MemoryDomain::Commands> params;
    // Parameters are passed as typed, without running any expansion.
    for (auto& param : ConstArrayView<Token>{tokens}.subrange(1)) params.push_back(param.content);
    const ParametersParser parser_result{params, command.param_desc, true};

    switch (parser_result.state())
    {
    case ParametersParser::State::Switch:
    {
        // The leading dash is not part of a switch name, hence the cut here and the start + 1
        // below. With edit -ex the query is ex and replacement begins at 6, just after the dash.
        const StringView query = params.back().substr(ByteCount{1}, pos_in_token - 1);
        Vector<StringView, MemoryDomain::Completion> names;
        for (auto& [name, desc] : command.param_desc.switches)
        {
            // A switch already given on the line is not offered again. The extra "-" added after
            // the loop completes to --.
            if (not parser_result.get_switch(name)) names.push_back(name);
        }
        names.push_back("-");
        CandidateList candidates = complete(query, query.length(), names);
        if (candidates.empty()) return {};
        return {start + 1, cursor_pos, std::move(candidates), Completions::Flags::Menu};
    }
    case ParametersParser::State::SwitchArgument:
    {
        if (params.size() < 2) return {};
        // The word before the one being completed is the switch that takes this argument; its dash
        // is dropped for the lookup.
        const StringView switch_name = params[params.size() - 2].substr(ByteCount{1});
        auto desc = command.param_desc.switches.find(switch_name);
        if (desc == command.param_desc.switches.end() or not desc->value.arg_completer or
            not *desc->value.arg_completer)
            return {};
        return offset_pos(requote((*desc->value.arg_completer)(context, params.back(), pos_in_token),
                                  token.type, opening_quote(prefix, start)),
                          start);
    }
    case ParametersParser::State::Positional:
    default:
    {
        if (not m_command_completer) return {};
        Vector<String, MemoryDomain::Commands> positionals;
        // Iterating the parser yields the positional parameters without switches and their
        // arguments. The word at the cursor is the last of them, hence the index size() - 1.
        for (auto& param : parser_result) positionals.push_back(param);
        if (positionals.empty()) return {};
        return offset_pos(requote(m_command_completer(context, positionals, positionals.size() - 1,
                                                      pos_in_token),
                                  token.type, opening_quote(prefix, start)),
                          start);
    }
    }
}

Completions CommandManager::NestedCompleter::operator()(const Context& context,
                                                        ConstArrayView<String> params,
                                                        size_t token_to_complete,
                                                        ByteCount pos_in_token)
{
    const StringView first = params.empty() ? StringView{} : StringView{params[0]};
    // Index 0 is the name of the inner command itself; later indexes are its parameters.
    if (token_to_complete == 0)
    {
        const StringView query = pos_in_token >= 0 and pos_in_token < first.length()
                                     ? first.substr(0, pos_in_token)
                                     : first;
        return CommandManager::instance().complete_command_name(context, query);
    }

    if (first != m_last_complete_command)
    {
        m_last_complete_command = first.str();
        auto& commands = CommandManager::instance().m_commands;
        auto it = commands.find(CommandManager::instance().resolve_alias(context, first));
        // An unknown command stores an empty completer, which also clears the one left from the
        // previous name.
        m_command_completer = it != commands.end() ? it->value->completer : CommandCompleter{};
    }
    if (not m_command_completer) return {};
    // The inner command's own name is dropped, so both the list and the index shift by one:
    // parameter 1 here is parameter 0 for its completer.
    return m_command_completer(context, params.subrange(1), token_to_complete - 1, pos_in_token);
}

} // namespace Jexmire
