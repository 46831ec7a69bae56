// The placeholder scanner shared by format, format_to and format_with, and the
// number conversions behind to_string.
#include "format.hh"

#include "exception.hh"
#include "string_utils.hh"
#include "utf8.hh"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace Jexmire
{

namespace
{

// Scans `fmt` once, handing every emitted piece to `append` in order.
template <typename Append>
void format_impl(StringView fmt, ArrayView<const StringView> params, Append&& append)
{
    const char* pos = fmt.begin();
    const char* const end = fmt.end();
    // Index an empty "{}" takes: one past the last placeholder's, so "{2}{}" uses parameters 2 and
    // 3.
    int implicit_index = 0;

    while (pos != end)
    {
        const char* opening = std::find(pos, end, '{');
        if (opening == end)
        {
            append(StringView{pos, end});
            return;
        }

        // An escaped brace: the text before the backslash and a lone "{" are emitted, so "a\{b}"
        // gives "a{b}". The closing brace needs no escape, since only '{' is searched for in plain
        // text. The first test keeps the look-behind from reading before pos.
        if (opening != pos and *(opening - 1) == '\\')
        {
            append(StringView{pos, opening - 1});
            append(StringView{"{"});
            pos = opening + 1;
            continue;
        }

        append(StringView{pos, opening});
        const char* closing = std::find(opening + 1, end, '}');
        if (closing == end) throw runtime_error("format string error, unclosed '{'");

        // Without a colon the search stops at closing, so index_text then spans the whole
        // placeholder.
        const char* colon = std::find(opening + 1, closing, ':');
        const StringView index_text{opening + 1, colon};
        const int index = index_text.empty() ? implicit_index : str_to_int(index_text);
        // The sign is tested first, because a negative index cast to size_t would become a huge
        // number.
        if (index < 0 or (size_t) index >= params.size())
            throw runtime_error("format string parameter index too big");

        const StringView param = params[index];
        if (colon != closing)
        {
            const char* width_text = colon + 1;
            // A leading '0' selects the fill and is not part of the width: "{:05}" pads with zeros
            // to 5 columns.
            const char fill = (width_text != closing and *width_text == '0') ? '0' : ' ';
            if (fill == '0') ++width_text;
            const ColumnCount width = str_to_int({width_text, closing});
            // Padding goes on the left and counts display columns, not bytes. "-42" under "{:05}"
            // becomes "00-42", the zeros preceding the sign; a parameter already wider than the
            // width is emitted whole.
            for (ColumnCount col = param.column_length(); col < width; ++col)
                append(StringView{fill});
        }
        append(param);

        implicit_index = index + 1;
        pos = closing + 1;
    }
}

// Runs a std::to_chars style converter over the N characters of the result. The terminator is
// added only when a character is left for it, so a text of exactly N characters gets none.
template <size_t N, typename Converter>
InplaceString<N> convert(Converter&& converter)
{
    InplaceString<N> result;
    auto [end, ec] = converter(result.m_data, result.m_data + N);
    if (ec != std::errc{}) throw runtime_error("to_string error");
    result.m_length = end - result.m_data;
    if (result.m_length < N) *end = '\0';
    return result;
}

template <size_t N, typename T>
InplaceString<N> to_string_impl(T val)
{
    return convert<N>([val](char* begin, char* end) { return std::to_chars(begin, end, val); });
}

} // namespace

String format(StringView fmt, ArrayView<const StringView> params)
{
    // Only an estimate: padding or a parameter used twice can need more, and the placeholders' own
    // text needs none.
    ByteCount size = fmt.length();
    for (auto& param : params) size += param.length();

    String result;
    result.reserve(size);
    format_impl(fmt, params, [&](StringView piece) { result += piece; });
    return result;
}

// The buffer must also hold a final NUL, which the returned view leaves out: "abc" needs 4 chars.
// On a throw, the pieces already copied stay in the buffer.
StringView format_to(ArrayView<char> buffer, StringView fmt, ArrayView<const StringView> params)
{
    size_t size = 0;
    auto write = [&](StringView piece)
    {
        for (char c : piece)
        {
            if (size == buffer.size()) throw runtime_error("buffer is too small");
            buffer[size++] = c;
        }
    };
    format_impl(fmt, params, write);
    // The explicit length makes a one-byte view of the NUL, and going through write gives the
    // terminator the same bounds check as the text.
    write(StringView{"\0", 1});
    return {buffer.pointer(), ByteCount((int)size - 1)};
}

// Pieces are delivered as the scan proceeds, so append may already have received the start of the
// text when a later placeholder throws.
void format_with(FunctionRef<void(StringView)> append, StringView fmt,
                 ArrayView<const StringView> params)
{
    format_impl(fmt, params, append);
}

InplaceString<15> to_string(int val)
{
    return to_string_impl<15>(val);
}
InplaceString<15> to_string(unsigned int val)
{
    return to_string_impl<15>(val);
}
InplaceString<23> to_string(long int val)
{
    return to_string_impl<23>(val);
}
InplaceString<23> to_string(long long int val)
{
    return to_string_impl<23>(val);
}
InplaceString<23> to_string(unsigned long val)
{
    return to_string_impl<23>(val);
}
InplaceString<23> to_string(unsigned long long val)
{
    return to_string_impl<23>(val);
}

InplaceString<23> to_string(Hex val)
{
    return convert<23>([val](char* begin, char* end)
                       { return std::to_chars(begin, end, val.val, 16); });
}

InplaceString<31> to_string(Grouped val)
{
    char digits[20];
    auto [digits_end, ec] = std::to_chars(digits, digits + sizeof(digits), val.val);
    if (ec != std::errc{}) throw runtime_error("to_string error");

    InplaceString<31> result;
    const int count = digits_end - digits;
    for (int i = 0; i < count; ++i)
    {
        // A comma precedes a digit when a multiple of three digits remains: for 1234567, at i = 1
        // and i = 4, giving "1,234,567".
        if (i != 0 and (count - i) % 3 == 0) result.m_data[result.m_length++] = ',';
        result.m_data[result.m_length++] = digits[i];
    }
    return result;
}

InplaceString<23> to_string(float val)
{
    return convert<23>([val](char* begin, char* end)
                       { return std::to_chars(begin, end, val, std::chars_format::general); });
}

InplaceString<7> to_string(char32_t c)
{
    InplaceString<7> result;
    char* end = result.m_data;
    // dump advances end past the bytes it writes, which yields the length.
    utf8::dump(end, c);
    result.m_length = end - result.m_data;
    *end = '\0';
    return result;
}

} // namespace Jexmire
