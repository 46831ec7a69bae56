// String utilities: escaping, integer parsing, padding, quoting and the rest.
#include "string_utils.hh"

#include "exception.hh"
#include "format.hh"
#include "utf8.hh"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace Jexmire
{

namespace
{

bool contains_byte(StringView characters, char c)
{
    return std::find(characters.begin(), characters.end(), c) != characters.end();
}

ColumnCount text_width(StringView str)
{
    return utf8::column_distance(str.begin(), str.end());
}

} // namespace

String escape(StringView str, StringView characters, char escape)
{
    String result;
    result.reserve(str.length());
    const char* pos = str.begin();
    for (auto it = pos; it != str.end(); ++it)
    {
        if (contains_byte(characters, *it))
        {
            result += StringView{pos, it};
            result += StringView{escape};
            pos = it;
        }
    }
    result += StringView{pos, str.end()};
    return result;
}

String unescape(StringView str, StringView characters, char escape)
{
    String result;
    result.reserve(str.length());
    const char* pos = str.begin();
    const char* const end = str.end();
    while (true)
    {
        const char* it = std::find(pos, end, escape);
        if (it == end or it + 1 == end)
        {
            result += StringView{pos, end};
            return result;
        }
        if (contains_byte(characters, *(it + 1)))
        {
            result += StringView{pos, it};
            result += StringView{*(it + 1)};
            pos = it + 2;
        }
        else
        {
            result += StringView{pos, it + 1};
            pos = it + 1;
        }
    }
}

String indent(StringView str, StringView indent)
{
    String result;
    result.reserve(str.length());
    bool was_eol = true;
    for (char c : str)
    {
        if (was_eol) result += indent;
        result += StringView{c};
        was_eol = c == '\n';
    }
    return result;
}

String replace(StringView str, StringView substr, StringView replacement)
{
    if (substr.empty()) return String{str};

    String result;
    const char* pos = str.begin();
    while (true)
    {
        const char* match = std::search(pos, str.end(), substr.begin(), substr.end());
        result += StringView{pos, match};
        if (match == str.end()) return result;
        result += replacement;
        pos = match + (int)substr.length();
    }
}

Optional<int> str_to_int_ifp(StringView str)
{
    const bool negative = not str.empty() and str.front() == '-';
    const char* it = str.begin() + (negative ? 1 : 0);
    if (it == str.end()) return {};

    // 64-bit accumulation stopped as soon as the value leaves int's range, so
    // nothing overflows and nothing wraps.
    const int64_t limit = negative ? -(int64_t)INT_MIN : INT_MAX;
    int64_t value = 0;
    for (; it != str.end(); ++it)
    {
        if (*it < '0' or *it > '9') return {};
        value = value * 10 + (*it - '0');
        if (value > limit) return {};
    }
    return (int)(negative ? -value : value);
}

int str_to_int(StringView str)
{
    if (auto value = str_to_int_ifp(str)) return *value;
    throw runtime_error(str + " is not a number");
}

bool subsequence_match(StringView str, StringView subseq)
{
    auto it = str.begin();
    for (char c : subseq)
    {
        it = std::find(it, str.end(), c);
        if (it == str.end()) return false;
        ++it;
    }
    return true;
}

bool prefix_match(StringView str, StringView prefix)
{
    return prefix.length() <= str.length() and
           std::equal(prefix.begin(), prefix.end(), str.begin());
}

String double_up(StringView str, StringView characters)
{
    String result;
    result.reserve(str.length());
    for (char c : str)
    {
        result += StringView{c};
        if (contains_byte(characters, c)) result += StringView{c};
    }
    return result;
}

String expand_tabs(StringView line, ColumnCount tabstop, ColumnCount col)
{
    // A tab stop below 1 would divide by zero or go backwards.
    if (tabstop < 1) tabstop = 1;

    String result;
    result.reserve(line.length());
    for (auto it = line.begin(); it != line.end();)
    {
        if (*it == '\t')
        {
            const ColumnCount count = tabstop * (col / tabstop + 1) - col;
            result += String{U' ', count};
            col += count;
            ++it;
        }
        else
        {
            auto start = it;
            const Codepoint cp = utf8::read_codepoint(it, line.end());
            result += StringView{start, it};
            col += codepoint_width(cp);
        }
    }
    return result;
}

namespace
{

String padding(StringView str, ColumnCount size, Codepoint fill)
{
    const ColumnCount missing = size - text_width(str);
    return missing > 0 ? String{fill, CharCount{(int)missing}} : String{};
}

StringView cut_to_width(StringView str, ColumnCount size)
{
    if (size < 0) return str;
    return {str.begin(), utf8::advance(str.begin(), str.end(), size)};
}

} // namespace

String left_pad(StringView str, ColumnCount size, Codepoint fill)
{
    return padding(str, size, fill) + cut_to_width(str, size);
}

String right_pad(StringView str, ColumnCount size, Codepoint fill)
{
    return cut_to_width(str, size) + padding(str, size, fill);
}

String trim_indent(StringView str)
{
    if (str.empty()) return {};

    const char* begin = str.begin();
    const char* end = str.end();
    if (*begin == '\n') ++begin;
    while (begin != end and (unsigned char) * (end - 1) < 0x80 and
           is_blank((Codepoint) * (end - 1)))
        --end;
    if (begin == end) return {};

    const char* indent_end = begin;
    while (indent_end != end)
    {
        auto next = indent_end;
        if (not is_horizontal_blank(utf8::read_codepoint(next, end))) break;
        indent_end = next;
    }
    const StringView indent{begin, indent_end};

    String result;
    for (const char* line = begin; line != end;)
    {
        const char* eol = std::find(line, end, '\n');
        const char* line_end = eol == end ? end : eol + 1;
        const StringView text{line, line_end};
        if (text == "\n")
            result += text;
        else if (text.starts_with(indent))
            result += text.substr(indent.length());
        else
            throw runtime_error("inconsistent indentation in the string");
        line = line_end;
    }
    return result;
}

String quote(StringView str)
{
    return format("'{}'", double_up(str, "'"));
}

String shell_quote(StringView str)
{
    return format("'{}'", replace(str, "'", R"('\'')"));
}

QuoterFunc quoter(Quoting quoting)
{
    switch (quoting)
    {
    case Quoting::Jexmire:
        return &quote;
    case Quoting::Shell:
        return &shell_quote;
    case Quoting::Raw:
    default:
        return [](StringView str) { return String{str}; };
    }
}

} // namespace Jexmire
