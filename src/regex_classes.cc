// Membership tests for character types and bracket classes.
// Follows the C library's classification above ASCII (the locale taken at
// start-up).
#include "regex_classes.hh"

#include <cwctype>

namespace Jexmire
{

// The first requested type that cp belongs to settles the answer, so the negated types matter just
// when the plain ones fail. A set holding both Word and NotWord comes out true either way.
bool is_ctype_above_ascii(CharacterType ctype, Codepoint cp)
{
    auto has = [&](CharacterType t) { return (ctype & t) != CharacterType::None; };
    const Codepoint underscore[] = {'_'};
    auto word = [&] { return is_word(cp, ConstArrayView<Codepoint>{underscore, 1}); };
    auto digit = [&] { return iswdigit(static_cast<wint_t>(cp)) != 0; };

    if (has(CharacterType::Whitespace) and is_blank(cp)) return true;
    if (has(CharacterType::HorizontalWhitespace) and is_horizontal_blank(cp)) return true;
    if (has(CharacterType::Word) and word()) return true;
    if (has(CharacterType::Digit) and digit()) return true;
    if (has(CharacterType::NotWhitespace) and not is_blank(cp)) return true;
    if (has(CharacterType::NotHorizontalWhitespace) and not is_horizontal_blank(cp)) return true;
    if (has(CharacterType::NotWord) and not word()) return true;
    if (has(CharacterType::NotDigit) and not digit()) return true;
    return false;
}

bool CharacterClass::matches(Codepoint cp) const
{
    if (ignore_case) cp = to_lower(cp);

    for (auto& range : ranges)
    {
        // Ranges are sorted by min, so once cp lies below one, no later range can hold it. In
        // [^a-c], 'b' falls inside and gives false, while 'd' leaves the loop and, with no types
        // set, gets negative, which is true.
        if (cp < range.min) break;
        if (cp <= range.max) return not negative;
    }
    if (ctypes == CharacterType::None) return negative;
    return is_ctype(ctypes, cp) != negative;
}

} // namespace Jexmire
