// Code points and their classes: blanks, word characters, punctuation, case
// and display width. Above ASCII they follow the C library and the locale
// taken from the environment at start-up. Depends on unit types and array views.
#pragma once

#include "array_view.hh"
#include "units.hh"

#include <wchar.h>
#include <wctype.h>

namespace Jexmire
{

// Not limited to the Unicode range: malformed UTF-8 decodes to values from
// 0xFFFFFF80 up, above every real code point.
using Codepoint = char32_t;

inline bool is_eol(Codepoint c) noexcept
{
    return c == '\n';
}

inline bool is_horizontal_blank(Codepoint c) noexcept
{
    return c == '\t' or c == '\f' or c == ' ' or c == 0xA0 or c == 0x1680 or
           (c >= 0x2000 and c <= 0x200A) or c == 0x2028 or c == 0x2029 or c == 0x202F or
           c == 0x205F or c == 0x3000 or c == 0xFEFF;
}

inline bool is_blank(Codepoint c) noexcept
{
    return c == '\n' or c == '\v' or c == '\r' or is_horizontal_blank(c);
}

inline bool is_basic_alpha(Codepoint c) noexcept
{
    return (c >= 'a' and c <= 'z') or (c >= 'A' and c <= 'Z');
}

inline bool is_basic_digit(Codepoint c) noexcept
{
    return c >= '0' and c <= '9';
}

inline bool is_identifier(Codepoint c) noexcept
{
    return is_basic_alpha(c) or is_basic_digit(c) or c == '-' or c == '_';
}

// Terminal cells taken by `c`: 1 for every ASCII value (controls included),
// else wcwidth, with unprintable and malformed values counting 1.
inline ColumnCount codepoint_width(Codepoint c) noexcept
{
    if (c < 0x80) return 1;
    const int width = wcwidth((wchar_t)c);
    return width >= 0 ? width : 1;
}

// Words of letters, digits and extra characters, or runs of non-blanks.
enum WordType : int
{
    Word,
    WORD
};

enum class CharCategories : int
{
    Blank,
    EndOfLine,
    Word,
    Punctuation
};

// The underscore is a word character only when the extra list holds it.
template <WordType word_type = Word>
inline bool is_word(Codepoint c, ConstArrayView<Codepoint> extra_word_chars) noexcept
{
    if constexpr (word_type == WORD)
        return not is_blank(c);
    else
    {
        if (c < 0x80 ? (is_basic_alpha(c) or is_basic_digit(c)) : iswalnum((wint_t)c) != 0)
            return true;
        for (Codepoint extra : extra_word_chars)
            if (extra == c) return true;
        return false;
    }
}

// Letters, digits and the underscore: words where no option gives the extra
// characters.
inline bool is_word_char(Codepoint c) noexcept
{
    static constexpr Codepoint extra[] = {'_'};
    return is_word<Word>(c, extra);
}

inline bool is_punctuation(Codepoint c, ConstArrayView<Codepoint> extra_word_chars) noexcept
{
    return not(is_word<Word>(c, extra_word_chars) or is_blank(c));
}

template <WordType word_type = Word>
inline CharCategories categorize(Codepoint c, ConstArrayView<Codepoint> extra_word_chars) noexcept
{
    if (is_eol(c)) return CharCategories::EndOfLine;
    if (is_horizontal_blank(c)) return CharCategories::Blank;
    if (word_type == WORD or is_word<Word>(c, extra_word_chars)) return CharCategories::Word;
    return CharCategories::Punctuation;
}

inline bool is_lower(char c) noexcept
{
    return c >= 'a' and c <= 'z';
}

inline bool is_upper(char c) noexcept
{
    return c >= 'A' and c <= 'Z';
}

inline char to_lower(char c) noexcept
{
    return is_upper(c) ? c - 'A' + 'a' : c;
}

inline char to_upper(char c) noexcept
{
    return is_lower(c) ? c - 'a' + 'A' : c;
}

inline bool is_lower(Codepoint c) noexcept
{
    return c < 0x80 ? is_lower((char)c) : iswlower((wint_t)c) != 0;
}

inline bool is_upper(Codepoint c) noexcept
{
    return c < 0x80 ? is_upper((char)c) : iswupper((wint_t)c) != 0;
}

inline Codepoint to_lower(Codepoint c) noexcept
{
    return c < 0x80 ? (Codepoint)to_lower((char)c) : (Codepoint)towlower((wint_t)c);
}

inline Codepoint to_upper(Codepoint c) noexcept
{
    return c < 0x80 ? (Codepoint)to_upper((char)c) : (Codepoint)towupper((wint_t)c);
}

} // namespace Jexmire
