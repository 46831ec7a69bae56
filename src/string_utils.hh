// Free functions that build new strings from views: escaping, indentation,
// replacement, integer parsing, matching, tab expansion, padding, quoting for
// the command language and for the POSIX shell, and joining. None keeps state.
// Depends on strings, Optional, units and Unicode helpers.
#pragma once

#include "array_view.hh"
#include "flags.hh"
#include "optional.hh"
#include "string.hh"
#include "unicode.hh"
#include "units.hh"

namespace Jexmire
{

// How a value is turned into text: unchanged, quoted as one word of the
// command language, or quoted for the POSIX shell.
enum class Quoting
{
    Raw,
    Jexmire,
    Shell
};

// The names a quoting style goes by in commands.
constexpr auto enum_desc(Meta::Type<Quoting>)
{
    return Array{EnumDesc<Quoting>{Quoting::Raw, "raw"},
                 EnumDesc<Quoting>{Quoting::Jexmire, "jexmire"},
                 EnumDesc<Quoting>{Quoting::Shell, "shell"}};
}

// Inserts `escape` before every byte of `str` found in `characters`.
String escape(StringView str, StringView characters, char escape);
// Drops `escape` where it directly precedes a byte of `characters`; the
// escaped byte is never itself taken for an escape.
String unescape(StringView str, StringView characters, char escape);

template <char character, char escape>
String unescape(StringView str)
{
    static constexpr char characters[] = {character, escape};
    return unescape(str, StringView{characters, 2}, escape);
}

// Inserts `indent` at the start and after every newline followed by more text.
String indent(StringView str, StringView indent);
// Replaces every non-overlapping occurrence of `substr`, left to right. An
// empty `substr` leaves the text unchanged.
String replace(StringView str, StringView substr, StringView replacement);

// An optional '-' then one or more ASCII digits, and nothing else, within the
// range of int. Anything else, including a number out of range, is not an
// integer: the first gives an empty Optional, the second throws runtime_error
// "<text> is not a number".
Optional<int> str_to_int_ifp(StringView str);
int str_to_int(StringView str);

bool subsequence_match(StringView str, StringView subseq);
bool prefix_match(StringView str, StringView prefix);

// Writes every byte of `str` found in `characters` twice.
String double_up(StringView str, StringView characters);

// Replaces tabs with spaces up to the next multiple of `tabstop` columns,
// counting from `col`. A tab stop below 1 counts as 1.
String expand_tabs(StringView line, ColumnCount tabstop, ColumnCount col = 0);

// The text cut to `size` display columns, with `fill` before (left_pad) or
// after (right_pad) it up to `size` columns of the whole text.
String left_pad(StringView str, ColumnCount size, Codepoint fill = ' ');
String right_pad(StringView str, ColumnCount size, Codepoint fill = ' ');

// Drops one leading newline, trailing blanks and the common indentation of a
// documentation string. Throws runtime_error "inconsistent indentation in the
// string" when a non-empty line lacks the first line's indentation.
String trim_indent(StringView str);

// 'text' with inner single quotes doubled: reads back as one word of the
// command language.
String quote(StringView str);
// 'text' with each inner single quote written '\'': one word for the POSIX
// shell, whatever bytes it holds.
String shell_quote(StringView str);

using QuoterFunc = String (*)(StringView);
QuoterFunc quoter(Quoting quoting);

inline String option_to_string(StringView str, Quoting quoting)
{
    return quoter(quoting)(str);
}

// Joins with `joiner`; when `esc_joiner` is set, the joiner and the backslash
// inside elements are escaped with a backslash. A joiner is added only after
// text was produced, so leading empty elements leave none.
template <typename Range>
String join(const Range& range, char joiner, bool esc_joiner = true)
{
    const char to_escape[2] = {joiner, '\\'};
    String result;
    for (const auto& element : range)
    {
        if (not result.empty()) result += StringView{joiner};
        if (esc_joiner)
            result += escape(element, StringView{to_escape, 2}, '\\');
        else
            result += element;
    }
    return result;
}

template <typename Range>
String join(const Range& range, StringView joiner)
{
    String result;
    for (const auto& element : range)
    {
        if (not result.empty()) result += joiner;
        result += element;
    }
    return result;
}

} // namespace Jexmire
