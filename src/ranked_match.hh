// Fuzzy ranking of completion candidates: a candidate is matched against the
// typed query as a subsequence under smart case, scored with flags and
// counts, and candidates are ordered best first by operator<.
// Depends on the core string types only; nothing here allocates.
#pragma once

#include "flags.hh"
#include "string.hh"

#include <cstdint>

namespace Jexmire
{

// One bit per class of the code points of a text, decoded as the match decodes
// them (malformed bytes included), for a cheap pre-filter: 'a'-'z' bits 0-25,
// 'A'-'Z' bits 26-51, '_' bit 53, '-' bit 54, every other code point bit 63,
// and also the bit of the lower-case letter it folds onto, if any.
using UsedLetters = uint64_t;
UsedLetters used_letters(StringView str);

constexpr UsedLetters upper_mask = 0x000FFFFFFC000000;

// Moves the capital-letter bits onto the lower-case ones.
constexpr UsedLetters to_lower(UsedLetters letters)
{
    return (letters & ~upper_mask) | ((letters & upper_mask) >> 26);
}

// True when every class of `query` is present in `letters`.
constexpr bool matches(UsedLetters query, UsedLetters letters)
{
    return (query & letters) == query;
}

// The candidate is only viewed: it must outlive the RankedMatch.
struct RankedMatch
{
    RankedMatch(StringView candidate, StringView query);
    // Same result, but rejects early on letter sets the caller computed once.
    RankedMatch(StringView candidate, UsedLetters candidate_letters, StringView query,
                UsedLetters query_letters);

    StringView candidate() const { return m_candidate; }
    explicit operator bool() const { return m_matches; }
    void set_input_sequence_number(size_t number) { m_input_sequence_number = number; }

    // True when *this ranks before other; a strict weak order on matching
    // values, ending in a total order on the candidate texts.
    bool operator<(const RankedMatch& other) const;
    // Byte-for-byte equality of the candidate texts.
    bool operator==(const RankedMatch& other) const;

    // A higher flag outranks all lower ones together.
    enum class Flags : int
    {
        None = 0,
        SingleWord = 1 << 0,
        Contiguous = 1 << 1,
        OnlyWordBoundary = 1 << 2,
        Prefix = 1 << 3,
        BaseName = 1 << 4,
        SmartFullMatch = 1 << 5,
        FullMatch = 1 << 6,
    };

    Flags flags() const { return m_flags; }

private:
    template <typename TestFunc>
    RankedMatch(StringView candidate, StringView query, TestFunc test);

    StringView m_candidate{};
    bool m_matches = false;
    Flags m_flags = Flags::None;
    int m_full_word_match_count = 0;
    int m_word_boundary_match_count = 0;
    int m_max_index = 0;
    uint64_t m_input_sequence_number = 0;
};

constexpr bool with_bit_ops(Meta::Type<RankedMatch::Flags>)
{
    return true;
}

} // namespace Jexmire
