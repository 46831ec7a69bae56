// Character types, bracket classes and the error type shared by every stage
// of the regex engine (parser, compiler, start descriptors, matching machine).
// Depends only on the core string, memory, unicode, flags and exception
// headers.
#pragma once

#include "exception.hh"
#include "flags.hh"
#include "memory.hh"
#include "vector.hh"
#include "unicode.hh"

namespace Jexmire
{

// A set of character types; the class escapes of one bracket class are or-ed.
// A set may hold a type and its negation at once, and then holds for every
// code point.
enum class CharacterType : unsigned char
{
    None = 0,
    Whitespace = 1 << 0,
    HorizontalWhitespace = 1 << 1,
    Word = 1 << 2,
    Digit = 1 << 3,
    NotWhitespace = 1 << 4,
    NotHorizontalWhitespace = 1 << 5,
    NotWord = 1 << 6,
    NotDigit = 1 << 7,
};

constexpr bool with_bit_ops(Meta::Type<CharacterType>)
{
    return true;
}

// The types of each ASCII code point, which no locale changes: the matching
// machine tests ASCII through this table and calls out only above it.
inline constexpr auto ascii_ctypes = []
{
    struct
    {
        CharacterType types[128];
    } table{};
    for (Codepoint cp = 0; cp < 128; ++cp)
    {
        const bool horizontal = cp == '\t' or cp == '\f' or cp == ' ';
        const bool blank = horizontal or cp == '\n' or cp == '\v' or cp == '\r';
        const bool digit = cp >= '0' and cp <= '9';
        const bool word =
            digit or cp == '_' or (cp >= 'a' and cp <= 'z') or (cp >= 'A' and cp <= 'Z');
        auto& types = table.types[cp];
        types = (blank ? CharacterType::Whitespace : CharacterType::NotWhitespace) |
                (horizontal ? CharacterType::HorizontalWhitespace
                            : CharacterType::NotHorizontalWhitespace) |
                (word ? CharacterType::Word : CharacterType::NotWord) |
                (digit ? CharacterType::Digit : CharacterType::NotDigit);
    }
    return table;
}();

// Whether cp belongs to at least one of the types in ctype, for code points
// above ASCII.
bool is_ctype_above_ascii(CharacterType ctype, Codepoint cp);

// Whether cp belongs to at least one of the types in ctype; false for None.
inline bool is_ctype(CharacterType ctype, Codepoint cp)
{
    if (cp < 128) return (ascii_ctypes.types[cp] & ctype) != CharacterType::None;
    return is_ctype_above_ascii(ctype, cp);
}

// A bracket class. Ranges are sorted by min and never overlap or touch; when
// ignore_case is set they hold lower-case forms and the subject code point is
// lowered before the range test.
struct CharacterClass
{
    struct Range
    {
        Codepoint min;
        Codepoint max;
        friend bool operator==(const Range&, const Range&) = default;
    };

    Vector<Range, MemoryDomain::Regex> ranges;
    CharacterType ctypes = CharacterType::None;
    bool negative = false;
    bool ignore_case = false;

    friend bool operator==(const CharacterClass&, const CharacterClass&) = default;

    bool matches(Codepoint cp) const;
};

// The ASCII members of a class, one bit per code point, so that the matching
// machine tests ASCII without walking the ranges.
struct AsciiSet
{
    uint64_t bits[2] = {};

    explicit AsciiSet(const CharacterClass& cc)
    {
        for (Codepoint cp = 0; cp < 128; ++cp)
            if (cc.matches(cp)) bits[cp >> 6] |= uint64_t{1} << (cp & 63);
    }

    // cp must be below 128.
    bool contains(Codepoint cp) const { return (bits[cp >> 6] >> (cp & 63)) & 1; }
};

// Raised for every pattern that does not parse or does not fit the program
// limits; the message is what the user sees.
class regex_error : public runtime_error
{
public:
    using runtime_error::runtime_error;
};

} // namespace Jexmire
