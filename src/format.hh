// Message formatting: format strings with "{}", "{N}" and width placeholders,
// delivered as a new String, into a caller's buffer, or piece by piece to a
// callback; and to_string for numbers into small fixed-capacity strings.
// Depends on strings, units, array views and callables.
#pragma once

#include "array_view.hh"
#include "function.hh"
#include "string.hh"
#include "units.hh"

#include <cstdint>
#include <type_traits>

namespace Jexmire
{

// Fixed-capacity text returned by to_string: never allocates. Except for the
// grouped form, a NUL follows the text when there is room.
template <size_t N>
struct InplaceString
{
    static_assert(N < 256, "the length is kept in one byte");

    constexpr operator StringView() const { return {m_data, ByteCount{m_length}}; }
    operator String() const { return {m_data, ByteCount{m_length}}; }

    uint8_t m_length = 0;
    char m_data[N];
};

struct Hex
{
    size_t val;
};
constexpr Hex hex(size_t val)
{
    return {val};
}

struct Grouped
{
    size_t val;
};
constexpr Grouped grouped(size_t val)
{
    return {val};
}

// Failures below throw runtime_error "to_string error"; they cannot happen for
// these types.
InplaceString<15> to_string(int val);
InplaceString<15> to_string(unsigned int val);
InplaceString<23> to_string(long int val);
InplaceString<23> to_string(long long int val);
InplaceString<23> to_string(unsigned long val);
InplaceString<23> to_string(unsigned long long val);
// Lowercase hexadecimal without prefix or leading zeros.
InplaceString<23> to_string(Hex val);
// Decimal with "," between groups of three digits: up to 26 characters for
// 64-bit values, hence the larger capacity.
InplaceString<31> to_string(Grouped val);
// Shortest text that reads back to the same value, laid out as printf's %g.
InplaceString<23> to_string(float val);
// The UTF-8 encoding; empty above U+10FFFF.
InplaceString<7> to_string(char32_t c);

template <typename RealType, typename ValueType>
decltype(auto) to_string(const StronglyTypedNumber<RealType, ValueType>& val)
{
    return to_string((ValueType)val);
}

// Placeholders: "{}", "{N}", "{:W}", "{N:W}", "{:0W}", "{N:0W}" (arguments are
// right-aligned to W display columns with spaces, or with zeros after ":0");
// "\{" gives a literal "{". Errors throw runtime_error: "format string error,
// unclosed '{'", "format string parameter index too big", or the message of
// str_to_int for a malformed index or width.
String format(StringView fmt, ArrayView<const StringView> params);

// Writes into `buffer` without allocating, NUL-terminated; returns the text
// without the NUL. Throws runtime_error "buffer is too small" when the text and
// its NUL do not fit, leaving the bytes written so far.
StringView format_to(ArrayView<char> buffer, StringView fmt, ArrayView<const StringView> params);

// Hands every piece to `append`: literal runs (possibly empty), escaped braces,
// fill characters one by one, and arguments.
void format_with(FunctionRef<void(StringView)> append, StringView fmt,
                 ArrayView<const StringView> params);

namespace detail
{

// Text is viewed directly; everything else goes through its to_string, whose
// temporary lives until the formatting call returns.
template <typename T>
decltype(auto) format_param(const T& val)
{
    if constexpr (std::is_convertible_v<T, StringView>)
        return (val);
    else
        return to_string(val);
}

} // namespace detail

template <typename... Types>
String format(StringView fmt, Types&&... params)
{
    return format(fmt, ArrayView<const StringView>{detail::format_param(params)...});
}

template <typename... Types>
StringView format_to(ArrayView<char> buffer, StringView fmt, Types&&... params)
{
    return format_to(buffer, fmt, ArrayView<const StringView>{detail::format_param(params)...});
}

template <typename... Types>
void format_with(FunctionRef<void(StringView)> append, StringView fmt, Types&&... params)
{
    format_with(append, fmt, ArrayView<const StringView>{detail::format_param(params)...});
}

} // namespace Jexmire
