// The matching machine against a slow backtracking reference that walks the
// parsed tree, on generated patterns over the whole syntax (non-ASCII text,
// case folding, \K, quoting, lookarounds, counted repeats) and short subjects.
// Searches with many groups, which find them in a second run, against the
// same patterns with few. Repeated groups that can match the empty string are
// left out: there the machine cuts an empty iteration through its visit marks
// instead of ending the loop, by design.
#include "regex.hh"
#include "regex_parser.hh"
#include "regex_pattern_generator.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace Jexmire;
using namespace RegexTests;

namespace
{

// Kept for its initialiser alone: setlocale runs during static initialisation, before main and so
// before any test. Nothing reads the flag, hence the attribute.
[[maybe_unused]] const bool locale_is_set = std::setlocale(LC_ALL, "") != nullptr;

// Matches in continuation-passing style: each matching method gets the rest of the pattern as `k`,
// calls it with the position it reached, and returns true only if that rest matched too. A false
// sends the caller to its next choice, which is how backtracking happens. The methods share
// m_saves under one rule: a call that returns false leaves it as it found it, while a call that
// returns true leaves the groups in place.
class Backtracker
{
public:
    // Keeps references to both arguments, so the tree and the subject must outlive the object.
    Backtracker(const ParsedRegex& parsed, const std::string& subject)
        : m_parsed{parsed}, m_subject{subject}, m_saves(parsed.capture_count * 2, -1)
    {
    }

    // Group spans of the leftmost-first match, or empty.
    Spans search()
    {
        // Starts are tried from left to right, one codepoint apart, and the first that succeeds
        // wins. The end of the subject is a start as well, since an empty match may exist only
        // there.
        for (int start = 0; start <= int(m_subject.size()); start = next(start))
        {
            std::fill(m_saves.begin(), m_saves.end(), -1);
            std::vector<int> result;
            // Node 0 is the root of the tree. No slot is set here: group 0 gets its span from a
            // node whose value is 0, and its begin possibly from a later ResetStart.
            if (match(0, start,
                      [&](int)
                      {
                          // Reached only once the whole pattern has matched, so the slots hold the
                          // final groups at this point.
                          result = m_saves;
                          return true;
                      }))
            {
                Spans spans;
                for (size_t i = 0; i < result.size(); i += 2)
                    spans.push_back(result[i] < 0 or result[i + 1] < 0
                                        ? std::pair<long, long>{-1, -1}
                                        : std::pair<long, long>{result[i], result[i + 1]});
                return spans;
            }
            // Leaves before the loop would call next at the end, where there is no codepoint left
            // to step over.
            if (start == int(m_subject.size())) break;
        }
        return {};
    }

private:
    using Cont = std::function<bool(int)>;
    using Node = ParsedRegex::Node;

    int size() const { return int(m_subject.size()); }
    const char* at(int pos) const { return m_subject.data() + pos; }
    // Positions are byte offsets, but steps go by whole codepoints: over "é", two bytes in UTF-8,
    // next(0) is 2. Callers check the bounds first: next and cp_at need a position before the end,
    // prev one after 0.
    int next(int pos) const { return int(utf8::next(at(pos), at(size())) - m_subject.data()); }
    int prev(int pos) const { return int(utf8::previous(at(pos), at(0)) - m_subject.data()); }
    Codepoint cp_at(int pos) const { return utf8::codepoint(at(pos), at(size())); }

    static bool word(Codepoint cp)
    {
        const Codepoint underscore[] = {'_'};
        return is_word(cp, ConstArrayView<Codepoint>{underscore, 1});
    }

    // Tests one codepoint against a node that consumes exactly one. What node.value means depends
    // on the op: the codepoint of a literal, an index into character_classes, or a character type.
    // `fold` is the case flag of an enclosing lookaround. It lowers the subject's codepoint before
    // any test, so a class sees 'A' as 'a', while a literal is lowered on both sides.
    bool single(const Node& node, Codepoint cp, bool fold) const
    {
        if (fold) cp = to_lower(cp);
        switch (node.op)
        {
        case ParsedRegex::Literal:
            return (node.ignore_case or fold) ? to_lower(cp) == to_lower(node.value)
                                              : cp == node.value;
        case ParsedRegex::AnyChar:
            return true;
        case ParsedRegex::AnyCharExceptNewLine:
            return cp != '\n';
        case ParsedRegex::CharClass:
            return m_parsed.character_classes[node.value].matches(cp);
        case ParsedRegex::CharType:
            return is_ctype(CharacterType(node.value), cp);
        default:
            return false;
        }
    }

    // The nodes lie in one array, a parent right before its first child, and children_end is the
    // index just past a node's subtree, hence that of its next sibling. With a parent at 3 ending
    // at 8 and a first child at 4 ending at 6, the children are 4 and 6. A leaf ends at index + 1
    // and gives none.
    std::vector<int> children(int index) const
    {
        std::vector<int> res;
        for (int child = index + 1; child < m_parsed.nodes[index].children_end;
             child = m_parsed.nodes[child].children_end)
            res.push_back(child);
        return res;
    }

    // Tells whether the body matches at `pos`; negation is left to the caller. Each item stands
    // for exactly one codepoint, so no continuation or backtracking is needed.
    bool lookaround(int index, int pos) const
    {
        const Node& node = m_parsed.nodes[index];
        const bool ahead =
            node.op == ParsedRegex::LookAhead or node.op == ParsedRegex::NegativeLookAhead;
        auto items = children(index);
        int p = pos;
        if (not ahead)
        {
            // A lookbehind steps back one codepoint per item and is then compared forwards like a
            // lookahead, ending at `pos` again.
            for (size_t i = 0; i < items.size(); ++i)
            {
                // Too little text before `pos` means the body does not match, so a negative
                // lookbehind holds there: (?<!ab) succeeds at position 1.
                if (p == 0) return false;
                p = prev(p);
            }
        }
        for (int item : items)
        {
            if (p == size() or not single(m_parsed.nodes[item], cp_at(p), node.ignore_case))
                return false;
            p = next(p);
        }
        return true;
    }

    // Chains the items: the continuation of item i matches item i + 1, and after the last one
    // comes `k`. When a later item fails, control returns into item i, which tries its next way to
    // match. Capturing by reference is sound because the continuations run before this call
    // returns.
    bool match_items(const std::vector<int>& items, size_t i, int pos, const Cont& k)
    {
        if (i == items.size()) return k(pos);
        return match(items[i], pos, [&](int p) { return match_items(items, i + 1, p, k); });
    }

    // The node once, without its quantifier.
    bool match_once(int index, int pos, const Cont& k)
    {
        const Node& node = m_parsed.nodes[index];
        switch (node.op)
        {
        case ParsedRegex::Literal:
        case ParsedRegex::AnyChar:
        case ParsedRegex::AnyCharExceptNewLine:
        case ParsedRegex::CharClass:
        case ParsedRegex::CharType:
            // The bounds check must come first, as cp_at reads at `pos`.
            return pos < size() and single(node, cp_at(pos), false) and k(next(pos));
        case ParsedRegex::Sequence:
        case ParsedRegex::Alternation:
        {
            // A value of -1 marks a group that does not capture. Otherwise it is the group's
            // number n, with its begin in slot 2n and its end in 2n + 1: group 2 uses slots 4 and
            // 5.
            const bool capture = node.value != Codepoint(-1);
            auto body = [&](const Cont& inner)
            {
                auto items = children(index);
                if (node.op == ParsedRegex::Sequence) return match_items(items, 0, pos, inner);
                // Alternatives are tried in order, each together with the rest of the pattern, so
                // the first that leads to a full match wins even if a later one is longer: a|ab on
                // "ab" gives [0,1).
                for (int alternative : items)
                    if (match(alternative, pos, inner)) return true;
                return false;
            };
            if (not capture) return body(k);
            const int slot = int(node.value) * 2;
            const int old_begin = m_saves[slot];
            const int old_end = m_saves[slot + 1];
            // The begin is written on entry and put back if the body or the rest fails. For (a)*
            // on "ab", the second iteration sets it to 1, fails on 'b' and restores 0, so the
            // group stays [0,1).
            m_saves[slot] = pos;
            bool res = body(
                [&](int p)
                {
                    const int saved_end = m_saves[slot + 1];
                    // The end must be stored before `k` runs, since the final copy of the slots is
                    // taken inside it. If `k` fails, the body may still match up to another
                    // position, so the former end comes back first.
                    m_saves[slot + 1] = p;
                    if (k(p)) return true;
                    m_saves[slot + 1] = saved_end;
                    return false;
                });
            if (not res)
            {
                m_saves[slot] = old_begin;
                m_saves[slot + 1] = old_end;
            }
            return res;
        }
        case ParsedRegex::LineStart:
            // Also holds at the end of the subject after a final newline. Looking at a single byte
            // is enough, as UTF-8 never uses the newline byte inside a longer sequence.
            return (pos == 0 or m_subject[pos - 1] == '\n') and k(pos);
        case ParsedRegex::LineEnd:
            return (pos == size() or m_subject[pos] == '\n') and k(pos);
        case ParsedRegex::WordBoundary:
        case ParsedRegex::NotWordBoundary:
        {
            // Both ends of the subject count as boundaries whatever the text, so NotWordBoundary
            // fails there. Testing them first also keeps prev and cp_at within the subject.
            bool boundary = pos == 0 or pos == size() or word(cp_at(prev(pos))) != word(cp_at(pos));
            return boundary == (node.op == ParsedRegex::WordBoundary) and k(pos);
        }
        case ParsedRegex::SubjectBegin:
            return pos == 0 and k(pos);
        case ParsedRegex::SubjectEnd:
            return pos == size() and k(pos);
        case ParsedRegex::ResetStart:
        {
            // Overwrites the begin that group 0 got on entry, so the reported match starts here:
            // a\Kb on "ab" gives [1,2). The old begin returns if the rest fails.
            const int old = m_saves[0];
            m_saves[0] = pos;
            if (k(pos)) return true;
            m_saves[0] = old;
            return false;
        }
        case ParsedRegex::LookAhead:
        case ParsedRegex::LookBehind:
            // `pos` is passed on unchanged: a lookaround consumes nothing.
            return lookaround(index, pos) and k(pos);
        case ParsedRegex::NegativeLookAhead:
        case ParsedRegex::NegativeLookBehind:
            return not lookaround(index, pos) and k(pos);
        }
        return false;
    }

    // Repeats as the compiler lays them out: max(min, 1) copies are taken
    // only when min is not 0, then optional copies up to max (a loop when
    // unbounded), greedy or lazy.
    bool repeat(int index, int count, int pos, const Cont& k)
    {
        const auto& q = m_parsed.nodes[index].quantifier;
        const bool unbounded = q.max == ParsedRegex::Quantifier::infinite;
        // The largest of the three bounds, so odd ones still end: min 3 with max 2 gives three
        // copies, and 0 with 0 gives one optional copy. Unused when the repeat is unbounded.
        const int limit = std::max<int>({q.max, q.min, 1});
        // Mandatory copies offer no way out to `k`. They may be empty, as the growing count ends
        // the recursion anyway.
        if (count < q.min)
            return match_once(index, pos, [&](int p) { return repeat(index, count + 1, p, k); });
        if (not unbounded and count >= limit) return k(pos);
        // An unbounded loop stops at an empty iteration; counted copies may
        // match the empty string.
        auto more = [&]
        {
            return match_once(index, pos,
                              [&](int p) {
                                  // Without the position check, an unbounded repeat of a body that
                                  // matches the empty string would recurse forever at the same
                                  // place. Refusing that iteration makes the caller fall back to
                                  // `k`.
                                  return (not unbounded or p != pos) and
                                         repeat(index, count + 1, p, k);
                              });
        };
        // Greediness only sets the order of the two choices: on "aa", a* takes both letters first,
        // while a*? tries the rest at once and matches [0,0).
        if (q.greedy) return more() or k(pos);
        return k(pos) or more();
    }

    // Children are entered through here rather than through match_once, so that their quantifiers
    // apply.
    bool match(int index, int pos, const Cont& k) { return repeat(index, 0, pos, k); }

    const ParsedRegex& m_parsed;
    const std::string& m_subject;
    // Two byte offsets per group, -1 while unset.
    std::vector<int> m_saves;
};

// The whole syntax: non-ASCII text, case folding, \\K, quoting, lookarounds,
// counted repeats (some of them malformed, hence literal).
PatternVocabulary whole_syntax()
{
    // Items fill eight of the fourteen equally likely entries below and groups two, which keeps
    // most terms simple.
    const TermKind item{TermKind::Item};
    return {
        .items = {"a",    "b",        "é",        "k",    ".",   "\\N",  "[aé]",
                  "[^a]", "[a-c]",    "[A-Za-z]", "[aA]", "\\w", "\\W",  "\\s",
                  "\\d",  "[\\w\\s]", "[^\\w]",   "\\n",  "A",   "\\x61"},
        .terms = {{TermKind::Fixed, {"^", "$", "\\b", "\\B", "\\A", "\\z", "\\K"}},
                  {TermKind::Fixed, {"(?i)", "(?I)", "(?S)", "(?s)"}},
                  {TermKind::Lookaround},
                  {TermKind::Fixed, {"\\Qa.\\E"}, true},
                  {TermKind::Group},
                  {TermKind::Group},
                  item,
                  item,
                  item,
                  item,
                  item,
                  item,
                  item,
                  item},
        .quantifiers = {{"*", true, true},
                        {"+", false, true},
                        {"?", true, false},
                        {"{2}", false, true},
                        {"{1,3}", false, true},
                        {"{0}", true, false},
                        {"{3,2}", false, true},
                        {"{,2}", true, true},
                        {"{}", true, false}},
        .subject_pieces = {"a", "b", "é", "É", "\n", " ", "A", "_", "1", "K", "\xe2\x84\xaa", "ab"},
        .subject_length_bound = 9,
        .ignore_case_one_in = 0,
    };
}

TEST(RegexReference, GeneratedPatternsAgreeWithABacktracker)
{
    PatternGenerator generator{whole_syntax(), 1216};
    int compared = 0;
    int failures = 0;
    // The seed is fixed, so each run draws the same patterns. The failure limit is checked between
    // patterns only: the ten subjects of the current one are finished first.
    for (int round = 0; round < 3000 and failures < 20; ++round)
    {
        const std::string pattern = generator.pattern();
        if (generator.has_empty_loop()) continue;
        const StringView view{pattern.data(), pattern.data() + pattern.size()};
        // The reference walks this tree and does no parsing of its own, so what the test compares
        // is how the pattern is matched, not how it is read.
        const ParsedRegex parsed = parse_regex(view);
        const Regex re{view};
        for (int i = 0; i < 10; ++i)
        {
            const std::string subject = generator.subject();
            auto expected = Backtracker{parsed, subject}.search();
            auto got = engine_search(re, subject);
            ++compared;
            if (got != expected)
            {
                ++failures;
                ADD_FAILURE() << "pattern '" << pattern << "' on '" << subject << "': got "
                              << describe(got) << ", reference " << describe(expected);
            }
        }
    }
    // Guards against passing with hardly anything compared. Of at most 30000 comparisons more than
    // half must remain, so at least 1501 of the 3000 patterns must get past the empty loop filter.
    EXPECT_GT(compared, 15000);
}

// Every match in a direction with its group spans, for all the groups but
// the `skipped` ones after group 0.
template <RegexMode mode>
std::vector<Spans> all_matches(const Regex& re, const std::string& subject, size_t skipped)
{
    std::vector<Spans> res;
    const char* begin = subject.data();
    for (auto& match : RegexIterator<const char*, mode>{begin, begin + subject.size(), re})
    {
        Spans spans;
        for (size_t i = 0; i < match.size(); ++i)
        {
            // Drops the groups added in front so that the others line up: with 16 skipped, group
            // 17 lands where group 1 of the plain pattern does. Group 0 always stays.
            if (i >= 1 and i <= skipped) continue;
            auto sub = match[i];
            spans.push_back(sub.matched ? std::pair<long, long>{sub.first - begin, sub.second - begin}
                                        : std::pair<long, long>{-1, -1});
        }
        res.push_back(spans);
    }
    return res;
}

// A search with many groups keeps only where each thread started and finds
// the groups in a second run from the start of the match: the same patterns
// behind sixteen empty groups give the same matches and groups, forwards and
// backwards, through iteration (which refuses an empty match where the last
// one ended).
TEST(RegexReference, ManyGroupsGiveTheMatchesOfFewGroups)
{
    PatternGenerator generator{whole_syntax(), 1917};
    std::string empty_groups;
    for (int i = 0; i < 16; ++i) empty_groups += "()";
    int compared = 0;
    for (int round = 0; round < 1500; ++round)
    {
        const std::string pattern = generator.pattern();
        if (generator.has_empty_loop()) continue;
        // The plain group around the pattern keeps its alternatives together. Without it, the
        // empty groups before a|b would belong to the first alternative only.
        const std::string many = empty_groups + "(?:" + pattern + ")";
        // Both regexes are compiled with this flag because each is also searched backwards below.
        const auto flags = RegexCompileFlags::Backward;
        const Regex re{StringView{pattern.data(), pattern.data() + pattern.size()}, flags};
        const Regex many_re{StringView{many.data(), many.data() + many.size()}, flags};
        // Sixteen empty groups and group 0 make 17 groups of two slots, so at least 34 even if the
        // pattern has no group of its own.
        ASSERT_GT(many_re.impl()->save_count, 32u);
        for (int i = 0; i < 6; ++i)
        {
            const std::string subject = generator.subject();
            EXPECT_EQ(all_matches<RegexMode::Forward>(many_re, subject, 16),
                      all_matches<RegexMode::Forward>(re, subject, 0))
                << pattern << " on " << subject;
            EXPECT_EQ(all_matches<RegexMode::Backward>(many_re, subject, 16),
                      all_matches<RegexMode::Backward>(re, subject, 0))
                << pattern << " on " << subject;
            ++compared;
        }
    }
    // At most 9000 subjects are drawn, six per pattern, so more than 1000 patterns must be left
    // after the filter. A subject counts once for both directions.
    EXPECT_GT(compared, 6000);
}

} // namespace
