// UTF-8 decoding, encoding and stepping over any byte iterator (character
// pointers, buffer iterators), with an iterator or a coordinate as the end.
// Input is never validated: any byte sequence decodes to some values, and only
// reading at the end consults the invalid policy. Depends on unicode and units.
#pragma once

#include "unicode.hh"
#include "units.hh"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Jexmire::utf8
{

namespace InvalidPolicy
{

// Reading at the end yields 0xFFFFFFFF (-1).
struct Pass
{
    Codepoint operator()(Codepoint cp) const noexcept { return cp; }
};

} // namespace InvalidPolicy

// True for every byte that is not a continuation byte (10xxxxxx).
inline bool is_character_start(char c) noexcept
{
    return (c & 0xC0) != 0x80;
}

// The byte at `it`; `it` steps forward.
template <typename Iterator>
inline char read(Iterator& it) noexcept
{
    char c = *it;
    ++it;
    return c;
}

// The rest of a sequence whose lead byte (not ASCII) has been read. Bytes after
// a lead are taken without checking that they are continuation bytes; a lead
// with nothing after it, a continuation byte or 0xF8-0xFF yields the byte
// sign-extended (0xFFFFFF80 and above) having consumed only that byte.
template <typename InvalidPolicy = InvalidPolicy::Pass, typename Iterator, typename Sentinel>
[[gnu::noinline]] Codepoint read_codepoint_multibyte(Iterator& it, const Sentinel& end, char byte)
{
    const Codepoint lone = (Codepoint)(int32_t)(signed char)byte;
    if (it == end) return lone;

    const unsigned char lead = (unsigned char)byte;
    if ((lead & 0xE0) == 0xC0) return ((lead & 0x1F) << 6) | (read(it) & 0x3F);
    if ((lead & 0xF0) == 0xE0)
    {
        Codepoint cp = ((lead & 0x0F) << 12) | ((read(it) & 0x3F) << 6);
        if (it == end) return cp;
        return cp | (read(it) & 0x3F);
    }
    if ((lead & 0xF8) == 0xF0)
    {
        Codepoint cp = ((lead & 0x0F) << 18) | ((read(it) & 0x3F) << 12);
        if (it == end) return cp;
        cp |= (read(it) & 0x3F) << 6;
        if (it == end) return cp;
        return cp | (read(it) & 0x3F);
    }
    return lone;
}

// Decodes the code point at `it` and leaves `it` after it. At `end` nothing is
// read and the policy is applied to 0xFFFFFFFF (the policy may throw).
template <typename InvalidPolicy = InvalidPolicy::Pass, typename Iterator, typename Sentinel>
inline Codepoint read_codepoint(Iterator& it, const Sentinel& end)
{
    if (it == end) return InvalidPolicy{}(-1);
    const char byte = read(it);
    if (not(byte & 0x80)) return (Codepoint)byte;
    return read_codepoint_multibyte<InvalidPolicy>(it, end, byte);
}

// As read_codepoint, leaving `it` where it is.
template <typename InvalidPolicy = InvalidPolicy::Pass, typename Iterator, typename Sentinel>
inline Codepoint codepoint(Iterator it, const Sentinel& end)
{
    return read_codepoint<InvalidPolicy>(it, end);
}

// Bytes in the sequence that `lead` starts: 1 for ASCII and for bytes that
// lead nothing.
template <typename InvalidPolicy = InvalidPolicy::Pass>
inline ByteCount codepoint_size(char lead) noexcept
{
    const unsigned char byte = (unsigned char)lead;
    if (byte < 0x80) return 1;
    if ((byte & 0xE0) == 0xC0) return 2;
    if ((byte & 0xF0) == 0xE0) return 3;
    if ((byte & 0xF8) == 0xF0) return 4;
    return 1;
}

// Bytes of the encoding of `cp`; 0 above 0x10FFFF, which encodes to nothing.
template <typename InvalidPolicy = InvalidPolicy::Pass>
inline ByteCount codepoint_size(Codepoint cp) noexcept
{
    if (cp <= 0x7F) return 1;
    if (cp <= 0x7FF) return 2;
    if (cp <= 0xFFFF) return 3;
    if (cp <= 0x10FFFF) return 4;
    return 0;
}

// Moves to the start of the next character, never past `end`.
template <typename Iterator, typename Sentinel>
inline void to_next(Iterator& it, const Sentinel& end)
{
    if (it != end) ++it;
    while (it != end and not is_character_start(*it)) ++it;
}

template <typename Iterator, typename Sentinel>
inline Iterator next(Iterator it, const Sentinel& end)
{
    to_next(it, end);
    return it;
}

// Moves to the start of the previous character, never before `begin`.
template <typename Iterator, typename Sentinel>
inline void to_previous(Iterator& it, const Sentinel& begin)
{
    if (it == begin) return;
    --it;
    while (it != begin and not is_character_start(*it)) --it;
}

template <typename Iterator, typename Sentinel>
inline Iterator previous(Iterator it, const Sentinel& begin)
{
    to_previous(it, begin);
    return it;
}

// The start of the character holding `it`, never before `begin`.
template <typename Iterator, typename Sentinel>
inline Iterator character_start(Iterator it, const Sentinel& begin)
{
    while (it != begin and not is_character_start(*it)) --it;
    return it;
}

// Moves by `count` characters: forwards towards `end`, or backwards when
// `count` is negative, in which case `end` is the lower limit.
template <typename Iterator, typename Sentinel>
inline Iterator advance(Iterator it, const Sentinel& end, CharCount count)
{
    if (it == end or count == 0) return it;
    if (count > 0)
    {
        while (count != 0 and it != end)
        {
            to_next(it, end);
            --count;
        }
    }
    else
    {
        while (count != 0 and it != end)
        {
            to_previous(it, end);
            ++count;
        }
    }
    return it;
}

// Moves by `count` display columns, like the CharCount form. Forwards, a wide
// character that would cross the target column is not entered unless it ends
// the text; backwards, it is passed even when it overshoots.
template <typename Iterator, typename Sentinel>
inline Iterator advance(Iterator it, const Sentinel& end, ColumnCount count)
{
    if (it == end or count == 0) return it;
    if (count > 0)
    {
        const Iterator begin = it;
        while (true)
        {
            count -= codepoint_width(read_codepoint(it, end));
            if (count < 0 and it != end)
            {
                to_previous(it, begin);
                return it;
            }
            if (count <= 0 or it == end) return it;
        }
    }
    while (true)
    {
        const Iterator prev = it;
        to_previous(it, end);
        count += codepoint_width(codepoint(it, prev));
        if (it == end or count >= 0) return it;
    }
}

// Number of character-start bytes in the range: C3 41 counts 2 although it
// decodes as one value.
template <typename Iterator, typename Sentinel>
inline CharCount distance(Iterator begin, const Sentinel& end)
{
    if constexpr (std::is_pointer_v<Iterator> and std::is_same_v<Iterator, Sentinel>)
    {
        // Eight bytes at a time: a continuation byte has bit 7 set and bit 6
        // clear.
        size_t starts = 0;
        for (; end - begin >= 8; begin += 8)
        {
            uint64_t word;
            memcpy(&word, begin, 8);
            const uint64_t continuations = (word & ~(word << 1) & 0x8080808080808080ull) >> 7;
            // One 0/1 per byte; the multiply sums them into the top byte.
            starts += 8 - (size_t)((continuations * 0x0101010101010101ull) >> 56);
        }
        for (; begin != end; ++begin) starts += is_character_start(*begin) ? 1 : 0;
        return (int)starts;
    }
    else
    {
        int dist = 0;
        for (; begin != end; ++begin) dist += is_character_start(*begin) ? 1 : 0;
        return dist;
    }
}

// Display width of the range.
template <typename Iterator, typename Sentinel>
inline ColumnCount column_distance(Iterator begin, const Sentinel& end)
{
    ColumnCount dist = 0;
    while (begin != end)
    {
        const char byte = read(begin);
        if (not(byte & 0x80))
            dist += 1;
        else
            dist += codepoint_width(read_codepoint_multibyte(begin, end, byte));
    }
    return dist;
}

// The code point of the character that ends at `it`; 0xFFFFFFFF when `it` is
// at or before `begin`.
template <typename InvalidPolicy = InvalidPolicy::Pass, typename Iterator, typename Sentinel>
inline Codepoint prev_codepoint(Iterator it, const Sentinel& begin)
{
    bool at_begin;
    if constexpr (requires { it <= begin; })
        at_begin = it <= begin;
    else
        at_begin = it == begin;
    if (at_begin) return (Codepoint)-1;
    const Iterator end = it;
    to_previous(it, begin);
    return codepoint<InvalidPolicy>(it, end);
}

// Appends the UTF-8 encoding of `cp` through `it` (a back-inserter, or a
// character pointer that moves on). Nothing is written above 0x10FFFF, so a
// decoded malformed byte is dropped; surrogates are encoded like any value.
template <typename OutputIterator, typename InvalidPolicy = InvalidPolicy::Pass>
inline void dump(OutputIterator&& it, Codepoint cp)
{
    if (cp <= 0x7F)
        *it++ = (char)cp;
    else if (cp <= 0x7FF)
    {
        *it++ = (char)(0xC0 | (cp >> 6));
        *it++ = (char)(0x80 | (cp & 0x3F));
    }
    else if (cp <= 0xFFFF)
    {
        *it++ = (char)(0xE0 | (cp >> 12));
        *it++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *it++ = (char)(0x80 | (cp & 0x3F));
    }
    else if (cp <= 0x10FFFF)
    {
        *it++ = (char)(0xF0 | (cp >> 18));
        *it++ = (char)(0x80 | ((cp >> 12) & 0x3F));
        *it++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *it++ = (char)(0x80 | (cp & 0x3F));
    }
}

} // namespace Jexmire::utf8
