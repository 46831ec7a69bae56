// The command language: tokenizing command text in one forward pass (contents
// stay views of the text unless doubled delimiters must be reduced), then
// running it as commands.
#include "command_manager.hh"

#include "context.hh"
#include "format.hh"
#include "utf8.hh"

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
    if (not was_reduced) return String::no_copy({begin, end});
    reduced += StringView{begin, end};
    return std::move(reduced);
}

// The next occurrence of `delimiter` from `it`; `after` is set just past it.
// Returns `end` when there is none.
const char* find_delimiter(const char* it, const char* end, Codepoint delimiter, const char*& after)
{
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
        if (state.pos == word_begin or state.pos[-1] != '\\') break;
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

} // namespace

ParseResult parse_quoted(ParseState& state, Codepoint delimiter)
{
    const char* const end = state.str.end();
    const char* begin = state.pos;
    String reduced;
    bool was_reduced = false;
    while (true)
    {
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

template ParseResult parse_quoted_balanced<'(', ')'>(ParseState&);
template ParseResult parse_quoted_balanced<'[', ']'>(ParseState&);
template ParseResult parse_quoted_balanced<'{', '}'>(ParseState&);
template ParseResult parse_quoted_balanced<'<', '>'>(ParseState&);

Token parse_percent_token(ParseState& state, bool throw_on_unterminated)
{
    const char* const end = state.str.end();
    const char* const name_begin = state.pos;
    while (state.pos != end and is_expansion_name_letter(*state.pos)) ++state.pos;
    const StringView name{name_begin, state.pos};

    const Codepoint next = utf8::codepoint(state.pos, end);
    if (state.pos == end or (next <= 0x10FFFF and iswalpha((wint_t)next)))
    {
        if (throw_on_unterminated)
            throw parse_error{format("expected a string delimiter after '%{}'", name)};
        return {Token::Type::Raw, 0, {}, false};
    }

    const char* const delimiter_begin = state.pos;
    const Codepoint delimiter = utf8::read_codepoint(state.pos, end);
    const StringView opening{delimiter_begin, state.pos};

    bool known = false;
    const Token::Type type = token_type(name, known);
    if (not known and throw_on_unterminated) throw parse_error{format("unknown expand '{}'", name)};

    const char* const content_begin = state.pos;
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
        auto [line, column] = compute_coord(state.str, content_begin);
        throw parse_error{format("{}:{}: unterminated string '%{}{}...{}'", line, column, name,
                                 opening, closing)};
    }
    return {type, (int)(content_begin - state.str.begin()), std::move(result.content),
            result.terminated};
}

CommandParser::CommandParser(StringView command_line) : m_state{command_line, command_line.begin()}
{
}

Optional<Token> CommandParser::read_token(bool throw_on_unterminated)
{
    skip_blanks_and_comments(m_state);
    if (not m_state) return {};

    const char* const end = m_state.str.end();
    const char c = *m_state.pos;
    const ByteCount offset = (int)(m_state.pos - m_state.str.begin());

    if (is_command_separator(c))
    {
        ++m_state.pos;
        return Token{Token::Type::CommandSeparator, offset + 1, {}, false};
    }
    if (c == '"' or c == '\'')
    {
        ++m_state.pos;
        ParseResult result = parse_quoted(m_state, (Codepoint)c);
        if (not result.terminated and throw_on_unterminated)
            throw parse_error{format("unterminated string {0}...{0}", StringView{c})};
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
    return Token{Token::Type::Raw, offset, parse_unquoted(m_state), false};
}

// ---- end of command-line tokenizer -----------------------------------------

// ---- Command execution -----------------------------------------------------

LocalScope::LocalScope(Context& context) : Scope(context.scope(true)), m_context(context)
{
    m_context.m_local_scopes.push_back(this);
}

LocalScope::~LocalScope()
{
    m_context.m_local_scopes.pop_back();
}

void CommandManager::execute(StringView command_line, Context& context,
                             const ShellContext& shell_context)
{
    LocalScope local_scope{context};
    if (not m_runner) throw runtime_error("command execution is not available");
    m_runner(command_line, context, shell_context);
}

} // namespace Jexmire
