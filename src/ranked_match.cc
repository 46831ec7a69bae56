// Scoring of a candidate against a query and the ranking order of scores.
// Depends on the core string, UTF-8 and character-class helpers.
#include "ranked_match.hh"

#include "optional.hh"
#include "unicode.hh"
#include "utf8.hh"

#include <cwctype>

namespace Jexmire
{

namespace
{

using Flags = RankedMatch::Flags;

// No previous character: neither alphanumeric nor lower-case.
constexpr Codepoint no_codepoint = static_cast<Codepoint>(-1);

// ASCII is decided without the locale; above that the result depends on the current locale through
// iswalnum. no_codepoint is ruled out first because it stands for no character.
bool is_alnum(Codepoint c)
{
    if (c < 128) return is_basic_alpha(c) or is_basic_digit(c);
    return c != no_codepoint and iswalnum(static_cast<wint_t>(c));
}

bool is_lower_cp(Codepoint c)
{
    return c != no_codepoint and is_lower(c);
}

// A lower-case query character matches both cases, others match themselves alone: 'a' accepts 'a'
// and 'A', while 'A' accepts just 'A'.
bool smartcase_eq(Codepoint candidate, Codepoint query)
{
    return query == (is_lower(query) ? to_lower(candidate) : candidate);
}

// The byte form used for the contiguous search: bytes of multi-byte
// characters compare exactly.
bool smartcase_eq_byte(char candidate, char query)
{
    return query == ((query >= 'a' and query <= 'z') ? to_lower(candidate) : candidate);
}

struct SubseqRes
{
    // Position of the last matched character, counted in code points, not bytes.
    int max_index;
    bool single_word;
};

// Takes the earliest possible candidate character for each query character, which is enough to
// decide whether a match exists. For "foo bar" and "fb", f is found at 0 and b at 4, so max_index
// is 4, and the characters passed between the two are tested for single_word.
Optional<SubseqRes> subsequence_match_smart_case(StringView candidate, StringView query)
{
    bool single_word = true;
    int max_index = -1;
    int index = 0;
    const char* it = candidate.begin();
    const char* const end = candidate.end();
    for (const char* qit = query.begin(); qit != query.end();)
    {
        if (it == end) return {};
        const Codepoint c = utf8::read_codepoint(qit, query.end());
        if (single_word and not is_word_char(c)) single_word = false;

        while (true)
        {
            const Codepoint x = utf8::read_codepoint(it, end);
            if (smartcase_eq(x, c)) break;
            if (max_index != -1 and single_word and not is_word_char(x)) single_word = false;
            ++index;
            if (it == end) return {};
        }
        max_index = index++;
    }
    return SubseqRes{max_index, single_word};
}

// True where the alphanumeric state or the lower-case state changes, as between 'o' and 'B' in
// "fooBar". operator< applies it to the first characters that differ.
bool is_word_boundary(Codepoint prev, Codepoint c)
{
    const bool prev_alnum = is_alnum(prev), c_alnum = is_alnum(c);
    if (prev_alnum != c_alnum) return true;
    return is_lower_cp(prev) != is_lower_cp(c);
}

// Counts word starts in the candidate that match query characters in order. A match moves qpos
// past the matched character, skipping the query characters before it; a start without a match
// leaves qpos alone. For "fooBar" and "fob", f and B match and o is skipped, so the count is 2,
// less than the 3 characters of the query.
int count_word_boundaries_match(StringView candidate, StringView query)
{
    int count = 0;
    const char* qpos = query.begin();
    const char* const qend = query.end();
    Codepoint prev = 0;
    for (const char* it = candidate.begin(); it != candidate.end() and qpos != qend;)
    {
        const Codepoint c = utf8::read_codepoint(it, candidate.end());
        const bool at_boundary = prev == 0 or (not is_alnum(prev) and is_alnum(c)) or
                                 (is_lower_cp(prev) and is_upper(c));
        prev = c;
        if (not at_boundary) continue;

        const Codepoint lc = to_lower(c);
        for (const char* qit = qpos; qit != qend;)
        {
            const Codepoint q = utf8::read_codepoint(qit, qend);
            if (q == (is_lower(q) ? lc : c))
            {
                ++count;
                qpos = qit;
                break;
            }
        }
    }
    return count;
}

// Walks the maximal runs of alphanumeric characters of a text.
struct WordSplitter
{
    StringView text;
    const char* pos;

    explicit WordSplitter(StringView text) : text{text}, pos{text.begin()} {}

    // The next word, or an empty view at the end.
    StringView next()
    {
        const char* const end = text.end();
        while (pos != end)
        {
            const char* start = pos;
            if (not is_alnum(utf8::read_codepoint(pos, end))) continue;
            const char* word_end = pos;
            while (pos != end)
            {
                const char* cur = pos;
                if (not is_alnum(utf8::read_codepoint(pos, end)))
                {
                    pos = cur;
                    break;
                }
                word_end = pos;
            }
            return {start, word_end};
        }
        return {};
    }
};

// Measured in bytes. Longer words are left out on both sides, which bounds the cost of one
// comparison.
constexpr ByteCount max_word_len = 100;

// Counts query words that occur as whole words in the candidate, with exact case. The candidate is
// split again for each query word, and the break counts a query word once however often it occurs:
// query "foo" against candidate "foo foo" gives 1, the reverse gives 2.
int count_full_word_match(StringView candidate, StringView query)
{
    int count = 0;
    WordSplitter query_words{query};
    for (StringView query_word = query_words.next(); not query_word.empty();
         query_word = query_words.next())
    {
        if (query_word.length() > max_word_len) continue;
        WordSplitter candidate_words{candidate};
        for (StringView word = candidate_words.next(); not word.empty();
             word = candidate_words.next())
        {
            if (word.length() <= max_word_len and word == query_word)
            {
                ++count;
                break;
            }
        }
    }
    return count;
}

} // namespace

// Sums up a text as a bit set: bits 0 to 25 for a-z, 26 to 51 for A-Z, 53 and 54 for '_' and '-',
// and 63 for other characters. 'b' sets bit 1 and 'B' bit 27. Order and repetition are lost, so
// the set can rule out a match but not prove one.
UsedLetters used_letters(StringView str)
{
    // The text is decoded exactly as the match decodes it, so that a sequence
    // the match reads as a letter (an overlong form of one included) counts
    // as that letter here too.
    UsedLetters res = 0;
    for (const char* it = str.begin(), *end = str.end(); it != end;)
    {
        const Codepoint c = utf8::read_codepoint(it, end);
        if (c >= 'a' and c <= 'z')
            res |= 1uLL << (c - 'a');
        else if (c >= 'A' and c <= 'Z')
            res |= 1uLL << (c - 'A' + 26);
        else if (c == '_')
            res |= 1uLL << 53;
        else if (c == '-')
            res |= 1uLL << 54;
        else
        {
            res |= 1uLL << 63;
            // A character that smart case folds onto a lower-case letter
            // (KELVIN SIGN onto 'k') also counts as that letter.
            const Codepoint lower = to_lower(c);
            if (lower >= 'a' and lower <= 'z') res |= 1uLL << (lower - 'a');
        }
    }
    return res;
}

// Tests the length, then func, then the subsequence; a failure returns before m_candidate and
// m_matches are assigned. After that come the flags and counts that operator< reads.
template <typename TestFunc>
RankedMatch::RankedMatch(StringView candidate, StringView query, TestFunc func)
{
    if (candidate.length() < query.length()) return;

    if (query.empty())
    {
        m_candidate = candidate;
        m_matches = true;
        return;
    }

    if (not func()) return;

    auto res = subsequence_match_smart_case(candidate, query);
    if (not res) return;

    m_candidate = candidate;
    m_matches = true;
    m_max_index = res->max_index;
    if (res->single_word) m_flags |= Flags::SingleWord;

    // The base name follows the last '/' that is not the final byte.
    const char* sep = nullptr;
    // The candidate is not empty here, since it is at least as long as a non-empty query. Stepping
    // back before reading leaves out the final byte: "src/foo/" has the base name "foo/".
    for (const char* it = candidate.end() - 1; it != candidate.begin();)
    {
        if (*--it == '/')
        {
            sep = it;
            break;
        }
    }
    const StringView base_name = sep ? StringView{sep + 1, candidate.end()} : candidate;
    if (not sep or subsequence_match_smart_case(base_name, query))
    {
        m_flags |= Flags::BaseName;
        if (query.length() <= base_name.length())
        {
            bool prefix = true;
            const char* bit = base_name.begin();
            for (const char* qit = query.begin(); qit != query.end() and prefix;)
            {
                const Codepoint q = utf8::read_codepoint(qit, query.end());
                prefix = bit != base_name.end() and
                         smartcase_eq(utf8::read_codepoint(bit, base_name.end()), q);
            }
            // Sets Prefix for the start of the base name as well: "main" is a prefix match for
            // "src/main.cc".
            if (prefix) m_flags |= Flags::Prefix;
        }
    }

    const int query_len = static_cast<int>(query.length());
    const int last_start = static_cast<int>(candidate.length()) - query_len;
    // last_start is not negative, thanks to the length test at the top. The leftmost occurrence
    // alone is examined, so start == 0 detects a prefix of the whole candidate.
    for (int start = 0; start <= last_start; ++start)
    {
        const char* cand = candidate.data() + start;
        int i = 0;
        while (i < query_len and smartcase_eq_byte(cand[i], query.data()[i])) ++i;
        if (i != query_len) continue;

        m_flags |= Flags::Contiguous;
        bool all_word = true;
        for (const char* qit = query.begin(); qit != query.end() and all_word;)
            all_word = is_word_char(utf8::read_codepoint(qit, query.end()));
        // The subsequence scan may have left the word although the query also occurs in one piece:
        // for "a bab" and "ab" it takes a at 0 and b at 2, yet "ab" stands at 3.
        if (all_word) m_flags |= Flags::SingleWord;
        if (start == 0)
        {
            m_flags |= Flags::Prefix;
            if (candidate.length() == query.length())
            {
                m_flags |= Flags::SmartFullMatch;
                if (candidate == query) m_flags |= Flags::FullMatch;
            }
        }
        break;
    }

    m_full_word_match_count = count_full_word_match(candidate, query);
    m_word_boundary_match_count = count_word_boundaries_match(candidate, query);
    // Holds when each query character matched a word start, as "fb" does in "fooBar".
    if (m_word_boundary_match_count == static_cast<int>(query.char_length()))
        m_flags |= Flags::OnlyWordBoundary;
}

RankedMatch::RankedMatch(StringView candidate, StringView query)
    : RankedMatch{candidate, query, [] { return true; }}
{
}

RankedMatch::RankedMatch(StringView candidate, UsedLetters candidate_letters, StringView query,
                         UsedLetters query_letters)
    : RankedMatch{candidate, query,
                  [&]
                  {
                      // First asks for the letters regardless of case, then for the upper-case
                      // letters of the query as upper case, in line with smartcase_eq.
                      return matches(to_lower(query_letters), to_lower(candidate_letters)) and
                             matches(query_letters & upper_mask, candidate_letters & upper_mask);
                  }}
{
}

bool RankedMatch::operator==(const RankedMatch& other) const
{
    return m_candidate == other.m_candidate;
}

// True when this match ranks before the other. Each criterion decides only if the ones before it
// tie, and the last one is the text itself.
bool RankedMatch::operator<(const RankedMatch& other) const
{
    if (m_flags != other.m_flags)
    {
        // The highest flag in which the two differ decides.
        const int diff = static_cast<int>(m_flags) ^ static_cast<int>(other.m_flags);
        const Flags diff_flags{diff};
        // For flags 0110 and 0101 the differing bits are 0011; masking leaves 0010 and 0001, so
        // the first ranks higher.
        return to_underlying(static_cast<Flags>(m_flags & diff_flags)) >
               to_underlying(static_cast<Flags>(other.m_flags & diff_flags));
    }

    // The flags are equal here, so testing one side covers both.
    if (not(m_flags & (Flags::Prefix | Flags::SingleWord)) and
        m_word_boundary_match_count != other.m_word_boundary_match_count)
        return m_word_boundary_match_count > other.m_word_boundary_match_count;

    if (m_full_word_match_count != other.m_full_word_match_count)
        return m_full_word_match_count > other.m_full_word_match_count;

    if (m_max_index != other.m_max_index) return m_max_index < other.m_max_index;

    if (m_input_sequence_number != other.m_input_sequence_number)
        return m_input_sequence_number < other.m_input_sequence_number;

    // The texts are compared code point by code point as decoded from their
    // start, so that malformed bytes cannot make the walk stall or the order
    // depend on where a character seems to begin when read backwards.
    const char* it1 = m_candidate.begin();
    const char* const end1 = m_candidate.end();
    const char* it2 = other.m_candidate.begin();
    const char* const end2 = other.m_candidate.end();
    Codepoint prev = no_codepoint;
    while (it1 != end1 and it2 != end2)
    {
        if (*it1 == *it2 and static_cast<unsigned char>(*it1) < 0x80)
        {
            prev = static_cast<unsigned char>(*it1);
            ++it1, ++it2;
            continue;
        }

        const Codepoint c1 = utf8::read_codepoint(it1, end1);
        const Codepoint c2 = utf8::read_codepoint(it2, end2);
        if (c1 == c2)
        {
            prev = c1;
            continue;
        }

        // At the first difference, a character at a word boundary ranks first, then a lower-case
        // one, then the order of the code points decides.
        const bool is_wb1 = is_word_boundary(prev, c1);
        const bool is_wb2 = is_word_boundary(prev, c2);
        if (is_wb1 != is_wb2) return is_wb1;

        const bool low1 = is_lower_cp(c1);
        const bool low2 = is_lower_cp(c2);
        if (low1 != low2) return low1;

        // A path separator sorts before every other character; the others
        // keep their order one above their value so that none ties with it.
        auto order = [](Codepoint c) -> uint64_t { return c == '/' ? 0 : uint64_t{c} + 1; };
        return order(c1) < order(c2);
    }
    // A text that is a prefix of the other ranks first; equal texts give false, as a strict
    // ordering needs.
    return it1 == end1 and it2 != end2;
}

} // namespace Jexmire
