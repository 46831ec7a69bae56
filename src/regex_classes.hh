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

// Whether cp belongs to at least one of the types in ctype; false for None.
bool is_ctype(CharacterType ctype, Codepoint cp);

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

// Raised for every pattern that does not parse or does not fit the program
// limits; the message is what the user sees.
class regex_error : public runtime_error
{
public:
    using runtime_error::runtime_error;
};

} // namespace Jexmire
