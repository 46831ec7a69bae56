// Text objects, surrounding pairs, matching pairs, select-to and nested
// objects, checked against plain restatements over std::string on seeded
// random texts (brackets, quotes, separators, digits, blanks, newlines and
// multi-byte characters), plus tables of the cases that tell the rules apart.
// Every result must lie inside the buffer with both ends on a character's
// first byte.
#include "key_driver.hh"

#include "error_of.hh"
#include "selectors.hh"
#include "thread_cpu_time.hh"
#include "utf8.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Offsets = std::pair<int, int>; // anchor, cursor as byte offsets
using Result = std::optional<Offsets>;

constexpr ObjectFlags ToBegin = ObjectFlags::ToBegin;
constexpr ObjectFlags ToEnd = ObjectFlags::ToEnd;
constexpr ObjectFlags Inner = ObjectFlags::Inner;

// The six combinations that ask for at least one direction, each with and without Inner. Random
// tests draw from this list, so they do not try Inner alone or an empty set of flags.
const ObjectFlags all_flags[] = {ToBegin, ToEnd, ToBegin | ToEnd, ToBegin | Inner, ToEnd | Inner,
                                 ToBegin | ToEnd | Inner};

// Meant for a single flag: with a combination it would be true as soon as one of the bits is set.
bool has(ObjectFlags flags, ObjectFlags flag)
{
    return (bool)(flags & flag);
}

// The text under test with its buffer and a context on it.
struct Subject
{
    // Loads the text and records where each line begins. "a\nb\n" gives line starts 0 and 2; the
    // final newline opens no further line, because the loop stops at the text's size. The models
    // need the text to end in a newline, as the loaded buffer's lines do.
    explicit Subject(const std::string& t) : text{t}
    {
        driver.load(text, "1.1,1.1");
        for (int i = 0; i < (int)text.size(); ++i)
            if (i == 0 or text[i - 1] == '\n') line_starts.push_back(i);
    }

    BufferCoord coord(int offset) const
    {
        const int line = int(std::upper_bound(line_starts.begin(), line_starts.end(), offset) -
                             line_starts.begin()) - 1;
        return {line, offset - line_starts[line]};
    }
    // The inverse of coord(). It indexes line_starts without a test, so check() has to compare the
    // line with the bounds before calling it.
    int offset(BufferCoord coord) const { return line_starts[(int)coord.line] + (int)coord.column; }

    Selection selection(int anchor, int cursor) const { return Selection{coord(anchor), coord(cursor)}; }

    // The result as offsets, after checking that both ends are first bytes
    // of characters inside the buffer.
    Result check(const Optional<Selection>& sel) const
    {
        // No selection is a valid outcome and maps to an empty Result, which the models return for
        // the same case.
        if (not sel) return {};
        for (BufferCoord c : {sel->anchor(), static_cast<BufferCoord>(sel->cursor())})
        {
            EXPECT_GE(c.line, 0);
            EXPECT_LT(c.line, (int)line_starts.size()) << text;
            // EXPECT does not leave the function, so a bad line has to return here before it is
            // used as an index. {-1, -1} equals no model result built from real offsets, so the
            // caller's comparison fails as well.
            if (c.line < 0 or c.line >= (int)line_starts.size()) return Offsets{-1, -1};
            // The length includes the newline, which makes the newline itself a valid position.
            // The last line has no following start and runs to the end of the text.
            const int line_length = (c.line + 1 < (int)line_starts.size()
                                         ? line_starts[(int)c.line + 1]
                                         : (int)text.size()) -
                                    line_starts[(int)c.line];
            EXPECT_GE(c.column, 0);
            EXPECT_LT(c.column, line_length) << text;
            if (c.column < 0 or c.column >= line_length) return Offsets{-1, -1};
            EXPECT_TRUE(utf8::is_character_start(text[offset(c)])) << text << " at " << offset(c);
        }
        return Offsets{offset(sel->anchor()), offset(sel->cursor())};
    }

    Context& context() { return driver.context(); }

    void select(int anchor, int cursor)
    {
        // Replaces the context's selections by this one. The nested functions read their ranges
        // from the context, while the other selectors take a selection as an argument.
        context().selections_write_only() = SelectionList{*driver.buffer, selection(anchor, cursor)};
    }

    std::string text;
    std::vector<int> line_starts;
    KeyDriver driver;
};

// ---- models over the string -----------------------------------------------------

bool is_cont(const std::string& t, int i)
{
    return not utf8::is_character_start(t[i]);
}

// Gives the offset just behind the character at `i`, stopping at the text's size. On a two-byte
// character at 0 it gives 2. It moves by at least one byte before the end, so loops over it
// finish.
int next_cp(const std::string& t, int i)
{
    if (i >= (int)t.size()) return (int)t.size();
    ++i;
    while (i < (int)t.size() and is_cont(t, i)) ++i;
    return i;
}

// Gives the start of the character before `i`, and 0 when there is none. Applied to an exclusive
// end it yields the inclusive last character: behind a three-byte character at 1, the end 4
// becomes 1. As it stays at 0, loops using it need a lower bound of their own.
int prev_cp(const std::string& t, int i)
{
    if (i <= 0) return 0;
    --i;
    while (i > 0 and is_cont(t, i)) --i;
    return i;
}

// `i` must lie before the end of the text and on a character's first byte.
Codepoint cp_at(const std::string& t, int i)
{
    return utf8::codepoint(t.begin() + i, t.end());
}

// Character starts in order.
std::vector<int> char_starts(const std::string& t)
{
    std::vector<int> res;
    for (int i = 0; i < (int)t.size(); i = next_cp(t, i)) res.push_back(i);
    return res;
}

// Joins `pieces` random pieces and a final newline, so the result is never empty and its byte
// length varies with the wide characters drawn. The space is listed twice and so comes up twice as
// often. "\xff" puts in a byte that is not valid UTF-8.
std::string random_text(std::mt19937& rng, int pieces)
{
    static const char* alphabet[] = {"(", ")", "[", "]", "{", "}", "<", ">", "\"", "'", "\\",
                                     ",", ";", ".", "-", "0", "7", "a", "b", "x", "_", " ",
                                     " ", "\t", "\n", "é", "中", "😀", "\u00a0", "\xff", "ab"};
    std::string t;
    // Both bounds are inclusive, hence the minus one. The mapping from generator to range is left
    // to the standard library, so one seed may give different texts on different platforms.
    std::uniform_int_distribution<int> pick(0, std::size(alphabet) - 1);
    for (int i = 0; i < pieces; ++i) t += alphabet[pick(rng)];
    return t + "\n";
}

// Within a generous bound of CPU time, which a loaded machine does not
// stretch: the calls walk a few hundred bytes, so only a spin shows here.
// Not inlined: inlined, it leads GCC 12 to a false -Wfree-nonheap-object
// warning in a test that uses it.
template <typename Func>
[[gnu::noinline]] auto bounded(Func func)
{
    // The time is compared after `func` has returned. The result is handed back by value, so
    // callers can iterate over it or check it directly.
    const double start = thread_cpu_seconds();
    auto res = func();
    EXPECT_LT(thread_cpu_seconds() - start, 2.0);
    return res;
}

// Start offsets of every occurrence of `d` (its matches: none of the
// delimiters used can overlap itself); `skip_escaped` drops those after a
// backslash.
std::vector<int> occurrences(const std::string& t, const std::string& d, bool skip_escaped = false)
{
    // Comparing i + size with the text's size avoids an unsigned subtraction that would wrap for a
    // text shorter than the delimiter. With `skip_escaped` just the one byte before is looked at,
    // as the lookbehind in the regex does, so a quote after two backslashes is dropped too.
    std::vector<int> res;
    for (size_t i = 0; i + d.size() <= t.size(); ++i)
        if (t.compare(i, d.size(), d) == 0 and not(skip_escaped and i > 0 and t[i - 1] == '\\'))
            res.push_back((int)i);
    return res;
}

// The string version of the surrounding search, working on two ascending lists of delimiter
// offsets. `nestable` is false when opening and closing are the same text: then depth has no
// meaning and `level` is ignored.
struct PairModel
{
    std::vector<int> opens, closes;
    int open_len, close_len;
    bool nestable;

    // Finds the opening of the enclosing pair, `level` pairs further out, as [begin, end). `pos`
    // is an exclusive end: an opening counts if it ends at or before it.
    std::optional<std::pair<int, int>> find_opening(int pos, long long level) const
    {
        if (nestable)
        {
            for (auto it = closes.rbegin(); it != closes.rend(); ++it)
                if (*it + close_len <= pos)
                {
                    // A closing that ends exactly at `pos` is the one under the cursor. Stepping
                    // before it makes the cursor belong to that pair: in "(a)" with the cursor on
                    // 2, `pos` goes from 3 to 2, and the opening at 0 is found without this
                    // closing being counted against it.
                    if (*it + close_len == pos) pos = *it;
                    break;
                }
        }
        for (auto it = opens.rbegin(); it != opens.rend(); ++it)
        {
            // Closings between an opening and `pos` are pairs to skip. In "(a (b) c)" from `pos`
            // 8, the opening at 3 has the closing at 5 behind it, so `level` becomes 1, then drops
            // to 0 as `pos` moves to 3. The opening at 0 has none left and is the result. Moving
            // `pos` keeps a closing from being counted twice.
            const int o = *it;
            if (o + open_len > pos) continue;
            if (nestable)
                for (int c : closes)
                    if (c >= o + open_len and c + close_len <= pos) ++level;
            if (not nestable or level == 0) return std::pair{o, o + open_len};
            pos = o;
            --level;
        }
        return {};
    }

    // The mirror of find_opening: a closing counts if it begins at or after `pos`, and openings
    // between the two raise `level`. In "(a (b) c)" from 1, the closing at 5 is used up by the
    // opening at 3, `pos` moves to 6, and the closing at 8 is returned.
    std::optional<std::pair<int, int>> find_closing(int pos, long long level) const
    {
        for (int c : closes)
        {
            if (c < pos) continue;
            if (not nestable) return std::pair{c, c + close_len};
            for (int o : opens)
                if (o >= pos and o + open_len <= c) ++level;
            if (level == 0) return std::pair{c, c + close_len};
            --level;
            pos = c + close_len;
        }
        return {};
    }

    std::optional<std::pair<int, int>> find_surrounding(const std::string& t, int pos,
                                                        ObjectFlags flags, long long level) const
    {
        // The end not asked for stays on the cursor. When just the end is wanted and an opening
        // begins at the cursor, the search starts behind it, so that "(ab)" from 0 reaches its own
        // closing at 3 instead of counting the opening as a nested one.
        int first = pos, last = pos;
        if (has(flags, ToBegin))
        {
            // The search begins behind the cursor's character, so an opening that ends there
            // counts. In "ab x cd" the opening "ab" encloses a cursor on 1 but not one on 0, where
            // the search ends at 1.
            auto res = find_opening(next_cp(t, pos), level);
            if (not res) return {};
            first = has(flags, Inner) ? res->second : res->first;
            if (has(flags, ToEnd))
            {
                // `level` has been spent on choosing the opening. Its own closing is then the
                // first balanced one behind it, hence the reset to 0.
                last = res->second;
                level = 0;
            }
        }
        else if (std::find(opens.begin(), opens.end(), pos) != opens.end())
            last = pos + open_len;
        if (has(flags, ToEnd))
        {
            auto res = find_closing(last, level);
            if (not res) return {};
            // Turns the exclusive end into the start of the last character. For an inner "()" this
            // gives 0 while `first` is 1, and the test below turns such an empty inside into no
            // result.
            last = prev_cp(t, has(flags, Inner) ? res->first : res->second);
        }
        if (first > last) return {};
        return std::pair{first, last};
    }

    Result select(const std::string& t, int anchor, int cursor, int level, ObjectFlags flags) const
    {
        auto res = find_surrounding(t, cursor, flags, level);
        if (not res) return {};
        // If the result is what is already selected, in the directions asked for, the search is
        // repeated one level out. In "(a (b) c)" with 3 to 5 selected, the pair 3 to 5 is found
        // again and the answer becomes 0 to 8. Inner results are exempt, and for equal delimiters
        // the repeat finds the same pair.
        const int min = std::min(anchor, cursor), max = std::max(anchor, cursor);
        if (not has(flags, Inner) and (not has(flags, ToBegin) or res->first == min) and
            (not has(flags, ToEnd) or res->second == max))
        {
            res = find_surrounding(t, cursor, flags, level + 1);
            if (not res) return {};
        }
        // The cursor goes to the end that was asked for, the last one if both were. For the begin
        // alone the old cursor becomes the anchor: "(ab)" from 2 gives 2 to 0. The selection's
        // former anchor is dropped.
        if (has(flags, ToEnd)) return Offsets{res->first, res->second};
        return Offsets{res->second, res->first};
    }
};

// One delimiter pair in two forms, the regexes for the code under test and the plain strings for
// occurrences(). Both must describe the same matches, with `skip_escaped` standing for the
// lookbehind.
struct Delimiters
{
    const char* opening_regex;
    const char* closing_regex;
    std::string opening, closing;
    bool skip_escaped = false;
};

// \Q makes the text after it literal. The sets cover nesting and equal delimiters, delimiters of
// two bytes, and quotes that a backslash escapes.
const Delimiters delimiter_sets[] = {
    {"\\Q(", "\\Q)", "(", ")"},
    {"\\Q\"", "\\Q\"", "\"", "\""},
    {"\\Q'", "\\Q'", "'", "'"},
    {"\\Q<(", "\\Q)>", "<(", ")>"},
    {"(?<!\\\\)\"", "(?<!\\\\)\"", "\"", "\"", true},
};

TEST(SurroundingPairs, AgreeWithTheRestatementOnRandomTexts)
{
    // The seed fixes the generator's sequence, and everything in the test draws from it in turn. A
    // draw added or removed anywhere changes each case after it.
    std::mt19937 rng{35};
    for (int round = 0; round < 150; ++round)
    {
        Subject s{random_text(rng, 40)};
        const auto starts = char_starts(s.text);
        for (const Delimiters& d : delimiter_sets)
        {
            const Regex opening{d.opening_regex, RegexCompileFlags::Backward};
            const Regex closing{d.closing_regex, RegexCompileFlags::Backward};
            const PairModel model{occurrences(s.text, d.opening, d.skip_escaped),
                                  occurrences(s.text, d.closing, d.skip_escaped),
                                  (int)d.opening.size(), (int)d.closing.size(),
                                  d.opening != d.closing};
            for (int k = 0; k < 6; ++k)
            {
                const int cursor = starts[rng() % starts.size()];
                // In about one case of three the anchor is drawn on its own, which can give wider
                // and backward selections. These matter to the rule that a pair already selected
                // leads one level out.
                const int anchor = rng() % 3 == 0 ? starts[rng() % starts.size()] : cursor;
                const int level = rng() % 3;
                const ObjectFlags flags = all_flags[rng() % std::size(all_flags)];
                const Result got = bounded([&] {
                    return s.check(select_surrounding(s.context(), s.selection(anchor, cursor),
                                                      opening, closing, level, flags));
                });
                EXPECT_EQ(got, model.select(s.text, anchor, cursor, level, flags))
                    << s.text << " " << d.opening_regex << " anchor " << anchor << " cursor "
                    << cursor << " level " << level << " flags " << (int)flags;
            }
        }
    }
}

// Balanced parentheses with filler between them; every pair is listed.
struct Balanced
{
    // Pairs are recorded when they close, so inner ones come before those around them: "(a(b))"
    // lists 2 to 4, then 0 to 5. depth_of_pair runs parallel to the pairs, here 1 and 0, counting
    // the pairs outside each.
    std::string text;
    std::vector<std::pair<int, int>> pairs; // open, close offsets
    std::vector<int> depth_of_pair;
};

Balanced balanced_text(std::mt19937& rng)
{
    static const char* filler[] = {"a", " ", "\n", "é", "中", ",", "\"", "x1"};
    Balanced b;
    std::vector<int> stack;
    for (int i = 0; i < 40; ++i)
    {
        // Half of the draws add filler, and so does a closing drawn while nothing is open. No
        // filler holds a parenthesis, so the list of pairs is complete.
        const int choice = rng() % 4;
        if (choice == 0)
        {
            stack.push_back((int)b.text.size());
            b.text += "(";
        }
        else if (choice == 1 and not stack.empty())
        {
            b.pairs.emplace_back(stack.back(), (int)b.text.size());
            stack.pop_back();
            // Taken after the pop, so the size is the number of pairs still open around this one,
            // and an outermost pair gets depth 0.
            b.depth_of_pair.push_back((int)stack.size());
            b.text += ")";
        }
        else
            b.text += filler[rng() % std::size(filler)];
    }
    // Closes what is still open, innermost first, which keeps the text balanced.
    while (not stack.empty())
    {
        b.pairs.emplace_back(stack.back(), (int)b.text.size());
        stack.pop_back();
        b.depth_of_pair.push_back((int)stack.size());
        b.text += ")";
    }
    b.text += "\n";
    return b;
}

TEST(SurroundingPairs, BalancedTextsGiveTheEnclosingPairOfTheLevel)
{
    std::mt19937 rng{3535};
    const Regex opening{"\\Q(", RegexCompileFlags::Backward};
    const Regex closing{"\\Q)", RegexCompileFlags::Backward};
    for (int round = 0; round < 150; ++round)
    {
        const Balanced b = balanced_text(rng);
        Subject s{b.text};
        for (int cursor : char_starts(b.text))
        {
            // Both ends count as inside, so a cursor on a parenthesis belongs to that pair. Pairs
            // around one position lie within each other, so sorting by descending opening puts the
            // innermost first and makes the level an index.
            std::vector<std::pair<int, int>> enclosing;
            for (auto& p : b.pairs)
                if (p.first <= cursor and cursor <= p.second) enclosing.push_back(p);
            std::sort(enclosing.begin(), enclosing.end(),
                      [](auto& l, auto& r) { return l.first > r.first; });
            const int level = rng() % 3;
            for (bool inner : {false, true})
            {
                // Stays empty when fewer pairs enclose the cursor than the level needs, or when an
                // inner object would hold nothing. The selection is one character and a pair at
                // least two, so the step outwards for a pair already selected does not come into
                // play.
                Result expected;
                if (level < (int)enclosing.size())
                {
                    auto [o, c] = enclosing[level];
                    if (not inner)
                        expected = Offsets{o, c};
                    else if (o + 1 <= prev_cp(b.text, c))
                        expected = Offsets{o + 1, prev_cp(b.text, c)};
                }
                const Result got = s.check(select_surrounding(
                    s.context(), s.selection(cursor, cursor), opening, closing, level,
                    inner ? ToBegin | ToEnd | Inner : ToBegin | ToEnd));
                EXPECT_EQ(got, expected) << b.text << " cursor " << cursor << " level " << level
                                         << " inner " << inner;
            }
        }
    }
}

TEST(SurroundingPairs, Table)
{
    struct Case
    {
        const char* text;
        const char* opening;
        const char* closing;
        int anchor, cursor, level;
        ObjectFlags flags;
        Result expected;
    };
    // The rows with a missing result differ in cause. "()" has an empty inside; "(a (b c" has no
    // closing; "(a)" from 2 to its end finds the closing already selected and no pair further out.
    // For quotes, a cursor on the second one takes it as an opening, and nothing closes it.
    const Case cases[] = {
        {"(a (b) c)\n", "\\Q(", "\\Q)", 4, 4, 0, ToBegin | ToEnd, Offsets{3, 5}},
        {"(a (b) c)\n", "\\Q(", "\\Q)", 4, 4, 0, ToBegin | ToEnd | Inner, Offsets{4, 4}},
        {"(a (b) c)\n", "\\Q(", "\\Q)", 3, 5, 0, ToBegin | ToEnd, Offsets{0, 8}},
        {"(a (b) c)\n", "\\Q(", "\\Q)", 4, 4, 1, ToBegin | ToEnd, Offsets{0, 8}},
        {"(a)\n", "\\Q(", "\\Q)", 2, 2, 0, ToBegin | ToEnd, Offsets{0, 2}},
        {"()\n", "\\Q(", "\\Q)", 1, 1, 0, ToBegin | ToEnd | Inner, {}},
        {"(ab)\n", "\\Q(", "\\Q)", 2, 2, 0, ToBegin, Offsets{2, 0}},
        {"(ab)\n", "\\Q(", "\\Q)", 1, 1, 0, ToEnd, Offsets{1, 3}},
        {"(ab)\n", "\\Q(", "\\Q)", 0, 0, 0, ToEnd, Offsets{0, 3}},
        {"a 'b' c\n", "\\Q'", "\\Q'", 3, 3, 2, ToBegin | ToEnd, Offsets{2, 4}},
        {"a 'b' c\n", "\\Q'", "\\Q'", 4, 4, 0, ToBegin | ToEnd, {}},
        {"(a (b c\n", "\\Q(", "\\Q)", 6, 6, 0, ToBegin | ToEnd, {}},
        {"(a)\n", "\\Q(", "\\Q)", 2, 2, 0, ToEnd, {}},
        {"()\n", "\\Q(", "\\Q)", 0, 0, 0, ToBegin, {}},
        {"ab x cd\n", "ab", "cd", 1, 1, 0, ToBegin | ToEnd, Offsets{0, 6}},
        {"ab x cd\n", "ab", "cd", 5, 5, 0, ToBegin | ToEnd | Inner, Offsets{2, 4}},
        {"ab x cd\n", "ab", "cd", 0, 0, 0, ToBegin | ToEnd, {}},
        {"ab x cd\n", "ab", "cd", 0, 0, 0, ToEnd, Offsets{0, 6}},
        // A delimiter of several bytes under the cursor counts as enclosing.
        {"中(a)\n", "\\Q(", "\\Q)", 4, 4, 0, ToBegin | ToEnd | Inner, Offsets{4, 4}},
        {"x中x\n", "\\Q中", "\\Qx", 1, 1, 0, ToBegin | ToEnd, Offsets{1, 4}},
    };
    for (const Case& c : cases)
    {
        Subject s{c.text};
        const Regex opening{c.opening, RegexCompileFlags::Backward};
        const Regex closing{c.closing, RegexCompileFlags::Backward};
        EXPECT_EQ(s.check(select_surrounding(s.context(), s.selection(c.anchor, c.cursor), opening,
                                             closing, c.level, c.flags)),
                  c.expected)
            << c.text << " cursor " << c.cursor << " flags " << (int)c.flags;
    }
}

// ---- nested delimited objects -----------------------------------------------------

// The two-regex walk over the delimiter positions inside [b, e).
std::vector<Offsets> nested_pairs_model(const std::string& t, const PairModel& m, int b, int e,
                                        int count, bool inner)
{
    // Delimiters that do not lie wholly inside the range are dropped first, so a pair cut by the
    // range loses one half and the depth is counted from the range's start.
    std::vector<int> opens, closes;
    for (int o : m.opens)
        if (o >= b and o + m.open_len <= e) opens.push_back(o);
    for (int c : m.closes)
        if (c >= b and c + m.close_len <= e) closes.push_back(c);
    std::vector<Offsets> res;
    // `p` is an exclusive end and is stored as the start of the last character. Empty spans are
    // dropped, as for the inside of "()".
    auto append = [&](int s, int p) {
        if (s < p) res.emplace_back(s, prev_cp(t, p));
    };
    if (opens.empty()) return res;
    // Starts so low that the opening number count + 1 lifts it to 0. For "(()())" and count 1 it
    // goes from -2 over -1 to 0 at offset 1, which starts an object. The closing at 2 ends it and
    // brings the depth back to -1, and the opening at 3 starts the second.
    long long depth = -(count + 1);
    bool pending = false;
    int start = 0;
    size_t oi = 0;
    for (int c : closes)
    {
        // Openings up to the closing's own position are taken in before the closing is. Those
        // behind the last closing are not reached at all, so "(a)(" yields just "(a)".
        for (; oi < opens.size() and opens[oi] <= c; ++oi)
            if (++depth == 0)
            {
                start = inner ? opens[oi] + m.open_len : opens[oi];
                pending = true;
            }
        // The decrement happens for each closing, matched or not. In "a) (b) (c" the stray closing
        // leaves the depth at -2, the next opening gets to -1, and nothing is found.
        if (depth-- == 0 and pending)
        {
            append(start, inner ? c : c + m.close_len);
            pending = false;
        }
    }
    // An object still open runs to the end of the range: "((a)\n" at count 0 gives the whole text,
    // since its one closing takes the depth from 1 to 0.
    if (pending) append(start, e);
    return res;
}

std::vector<Offsets> nested_delimiter_model(const std::string& t, const std::vector<int>& all,
                                            int len, int b, int e, bool inner)
{
    // With one delimiter for both sides, the matches in the range take turns opening and closing.
    // The pairing starts anew at `b`: with 3 to 9 selected in "a 'b' c 'd' e" the first quote seen
    // is the one after b, and the object is "' c '". An opening without a partner runs to `e`.
    std::vector<Offsets> res;
    bool open = false;
    int start = 0;
    auto append = [&](int s, int p) {
        if (s < p) res.emplace_back(s, prev_cp(t, p));
    };
    for (int d : all)
    {
        if (d < b or d + len > e) continue;
        if (not open)
            start = inner ? d + len : d;
        else
            append(start, inner ? d : d + len);
        open = not open;
    }
    if (open) append(start, e);
    return res;
}

// The objects found, or the error as the one element {-1, -1}.
std::vector<Offsets> nested_result(Subject& s, auto func)
{
    std::vector<Offsets> res;
    try
    {
        // check() is empty just for an empty argument, and a real selection is passed here, so the
        // dereference is valid.
        for (const Selection& sel : bounded(func)) res.push_back(*s.check(sel));
    }
    catch (runtime_error& error)
    {
        // This message is the one accepted for a search without result. An exception of another
        // type is not caught and fails the test.
        EXPECT_EQ(error.what(), "nothing selected");
        res.emplace_back(-1, -1);
    }
    return res;
}

// Gives an empty expectation the form that nested_result() uses for the error. A function that
// returned an empty list instead of throwing would therefore not compare equal.
std::vector<Offsets> or_nothing(std::vector<Offsets> res)
{
    if (res.empty()) res.emplace_back(-1, -1);
    return res;
}

TEST(NestedObjects, DelimitedPairsAgreeWithTheWalkOnRandomRanges)
{
    std::mt19937 rng{353535};
    for (int round = 0; round < 150; ++round)
    {
        Subject s{random_text(rng, 40)};
        const auto starts = char_starts(s.text);
        for (const Delimiters& d : delimiter_sets)
        {
            // Compiled without the Backward flag, unlike the same regexes in the tests of the
            // surrounding pairs.
            const Regex opening{d.opening_regex};
            const Regex closing{d.closing_regex};
            const PairModel model{occurrences(s.text, d.opening, d.skip_escaped),
                                  occurrences(s.text, d.closing, d.skip_escaped),
                                  (int)d.opening.size(), (int)d.closing.size(),
                                  d.opening != d.closing};
            int first = starts[rng() % starts.size()], last = starts[rng() % starts.size()];
            // About one round in three takes the whole text, so that ranges cutting through pairs
            // do not make up the entire test. The ends are then put in order, because the models
            // expect the range as begin and end.
            if (rng() % 3 == 0) first = 0, last = starts.back();
            if (first > last) std::swap(first, last);
            s.select(first, last);
            // The selection includes its last character, while the models take an exclusive end.
            const int e = next_cp(s.text, last);
            for (bool inner : {false, true})
            {
                const ObjectFlags flags = inner ? ToBegin | ToEnd | Inner : ToBegin | ToEnd;
                if (model.nestable)
                {
                    const int count = rng() % 3;
                    // Distinct delimiters go to the two-regex form, which takes a count. Equal
                    // ones go to the one-regex form, which has none.
                    EXPECT_EQ(nested_result(s, [&] { return regex_select_nested(s.context(), opening, closing, count, flags); }),
                              or_nothing(nested_pairs_model(s.text, model, first, e, count, inner)))
                        << s.text << " " << d.opening_regex << " " << first << " " << last;
                }
                else
                    EXPECT_EQ(nested_result(s, [&] { return regex_select_nested(s.context(), opening, flags); }),
                              or_nothing(nested_delimiter_model(s.text, model.opens, model.open_len,
                                                                first, e, inner)))
                        << s.text << " " << d.opening_regex << " " << first << " " << last;
            }
        }
    }
}

TEST(NestedObjects, BalancedTextsGiveThePairsAtEachDepth)
{
    std::mt19937 rng{35353535};
    const Regex opening{"\\Q("};
    const Regex closing{"\\Q)"};
    for (int round = 0; round < 150; ++round)
    {
        const Balanced b = balanced_text(rng);
        Subject s{b.text};
        // The last byte is the newline, so this selects the whole text and no pair is cut.
        s.select(0, (int)b.text.size() - 1);
        for (int depth = 0; depth < 3; ++depth)
            for (bool inner : {false, true})
            {
                std::vector<std::pair<int, int>> at_depth;
                for (size_t i = 0; i < b.pairs.size(); ++i)
                    if (b.depth_of_pair[i] == depth) at_depth.push_back(b.pairs[i]);
                // Pairs were recorded in the order of their closings, while the objects are
                // expected in text order. Pairs of the same depth do not overlap, so ordering by
                // opening is enough.
                std::sort(at_depth.begin(), at_depth.end());
                std::vector<Offsets> expected;
                for (auto [o, c] : at_depth)
                    if (not inner)
                        expected.emplace_back(o, c);
                    else if (o + 1 < c)
                        expected.emplace_back(o + 1, prev_cp(b.text, c));
                EXPECT_EQ(nested_result(s, [&] {
                              return regex_select_nested(
                                  s.context(), opening, closing, depth,
                                  inner ? ToBegin | ToEnd | Inner : ToBegin | ToEnd);
                          }),
                          or_nothing(expected))
                    << b.text << " depth " << depth << " inner " << inner;
            }
    }
}

TEST(NestedObjects, EmptyMatchesOnBothSidesEndAndEveryStartStaysInTheRange)
{
    // Openings and closings that can both match nothing at one place.
    Subject s{"xyxy\n"};
    // Both regexes match the empty string, so a search that did not advance after such a match
    // would stay in place. Termination, the error text and the range are tested, not which objects
    // come out. A search that finds nothing gives -1, which passes too.
    s.select(0, 4);
    const Regex x{"x*"}, y{"y*"};
    for (int count : {0, 1, 5})
        for (ObjectFlags flags : {ToBegin | ToEnd, ToBegin | ToEnd | Inner})
            for (const Offsets& o : nested_result(s, [&] { return regex_select_nested(s.context(), x, y, count, flags); }))
                EXPECT_LE(o.second, 4);

    // An opening or a delimiter matching nothing at the range's end.
    Subject t{"ab\n"};
    // The range ends before the newline at 2, where "$" can match nothing. The return values are
    // dropped on purpose, since nested_result() makes the checks itself: time, positions and
    // message.
    t.select(0, 1);
    const Regex end{"$|a"};
    nested_result(t, [&] { return regex_select_nested(t.context(), end, ToBegin | ToEnd | Inner); });
    nested_result(t, [&] { return regex_select_nested(t.context(), end, Regex{"b"}, 0, ToBegin | ToEnd | Inner); });
}

TEST(NestedObjects, DelimitedTable)
{
    struct Case
    {
        const char* text;
        int first, last;
        const char* opening;
        const char* closing; // null: the one-regex form
        int count;
        bool inner;
        std::vector<const char*> expected;
    };
    // In the row with 2 to 13 selected, the range starts inside the outermost parenthesis, so
    // "(b)" counts as depth 0. The openings at 11 and 13 have no closing in the range and come
    // after the last one, so they start nothing.
    const Case cases[] = {
        {"f(a, g(b), (c(d)))\n", 0, 18, "\\(", "\\)", 0, false, {"(a, g(b), (c(d)))"}},
        {"f(a, g(b), (c(d)))\n", 0, 18, "\\(", "\\)", 1, false, {"(b)", "(c(d))"}},
        {"f(a, g(b), (c(d)))\n", 0, 18, "\\(", "\\)", 2, true, {"d"}},
        {"(()())\n", 0, 6, "\\(", "\\)", 0, true, {"()()"}},
        {"(()())\n", 0, 6, "\\(", "\\)", 1, true, {}},
        {"a) (b) (c\n", 0, 9, "\\(", "\\)", 0, false, {}},
        {"((a)\n", 0, 4, "\\(", "\\)", 0, false, {"((a)\n"}},
        {"((a)\n", 0, 4, "\\(", "\\)", 0, true, {"(a)\n"}},
        {"(a)(\n", 0, 4, "\\(", "\\)", 0, false, {"(a)"}},
        {"f(a, g(b), (c(d)))\n", 2, 13, "\\(", "\\)", 0, false, {"(b)"}},
        {"a 'b' c 'd' e\n", 0, 13, "'", nullptr, 0, false, {"'b'", "'d'"}},
        {"a 'b' c 'd' e\n", 0, 13, "'", nullptr, 0, true, {"b", "d"}},
        {"'a' 'b\n", 0, 6, "'", nullptr, 0, false, {"'a'", "'b\n"}},
        {"''\n", 0, 2, "'", nullptr, 0, true, {}},
        {"a 'b' c 'd' e\n", 3, 9, "'", nullptr, 0, false, {"' c '"}},
        {"x(a\n", 2, 3, "^\\(", "\\)", 0, false, {}},
    };
    for (const Case& c : cases)
    {
        Subject s{c.text};
        s.select(c.first, c.last);
        std::vector<std::string> got;
        const String error = error_of([&] {
            const NestedSelections res =
                c.closing ? regex_select_nested(s.context(), Regex{c.opening}, Regex{c.closing},
                                                c.count, c.inner ? ToBegin | ToEnd | Inner : ToBegin | ToEnd)
                          : regex_select_nested(s.context(), Regex{c.opening},
                                                c.inner ? ToBegin | ToEnd | Inner : ToBegin | ToEnd);
            for (const Selection& sel : res)
            {
                auto [a, b] = *s.check(sel);
                // `b` is the start of the last character, so next_cp is needed to take in all its
                // bytes.
                got.push_back(s.text.substr(a, next_cp(s.text, b) - a));
            }
        });
        std::vector<std::string> expected(c.expected.begin(), c.expected.end());
        EXPECT_EQ(got, expected) << c.text << " " << c.opening << " count " << c.count;
        // Finding nothing must raise the error, and finding something must not.
        EXPECT_EQ(error, expected.empty() ? "nothing selected" : "no error") << c.text;
    }
}

// ---- text objects against their definitions ------------------------------------------

// A maximal run of bytes or code points satisfying `in` around `pos`, as
// [begin, end) with code point steps.
template <typename In>
std::pair<int, int> run_around(const std::string& t, int pos, In in)
{
    // The predicate should hold at `pos`: if it does not, `end` stays there while `begin` may
    // still move left. word_model tests this first.
    int begin = pos;
    while (begin > 0 and in(prev_cp(t, begin))) begin = prev_cp(t, begin);
    int end = pos;
    while (end < (int)t.size() and in(end)) end = next_cp(t, end);
    return {begin, end};
}

// Puts the cursor on the end asked for, the last one if both are. For the begin alone the two
// offsets change places.
Result two_positions(int first, int last, ObjectFlags flags)
{
    if (has(flags, ToEnd)) return Offsets{first, last};
    return Offsets{last, first};
}

template <WordType word_type>
Result word_model(const std::string& t, int cursor, ObjectFlags flags)
{
    static const Codepoint underscore[] = {'_'};
    // The underscore is handed over as an extra word character. For "foo  bar" from 1 the run is
    // [0, 3), the blanks behind it extend that to 5, and the last character is 4. Inner leaves the
    // blanks out and ends at 2.
    auto in = [&](int i) { return is_word<word_type>(cp_at(t, i), underscore); };
    if (not in(cursor)) return {};
    auto [begin, end] = run_around(t, cursor, in);
    if (not has(flags, Inner))
        while (end < (int)t.size() and is_horizontal_blank(cp_at(t, end))) end = next_cp(t, end);
    return two_positions(has(flags, ToBegin) ? begin : cursor,
                         has(flags, ToEnd) ? prev_cp(t, end) : cursor, flags);
}

Result number_model(const std::string& t, int cursor, ObjectFlags flags)
{
    const bool inner = has(flags, Inner);
    // A dot belongs to the number unless Inner is asked for, so inner "3.14" falls into 3 and 14,
    // and a cursor on the dot has no number. Single bytes can be tested because ASCII bytes do not
    // occur within wider characters.
    auto number = [&](int i) { return (t[i] >= '0' and t[i] <= '9') or (not inner and t[i] == '.'); };
    if (not number(cursor) and t[cursor] != '-') return {};
    int first = cursor, last = cursor;
    if (number(cursor))
    {
        auto [begin, end] = [&] {
            int b = cursor, e = cursor;
            while (b > 0 and number(b - 1)) --b;
            while (e < (int)t.size() and number(e)) ++e;
            return std::pair{b, e};
        }();
        // One minus directly before the digits is taken in, whatever stands in front of it: "5-3"
        // from 2 gives 1 to 2, and so does "--5".
        first = begin > 0 and t[begin - 1] == '-' ? begin - 1 : begin;
        last = end - 1;
    }
    else
    {
        // On a minus the number is what follows it. With nothing behind, `e` stays at cursor + 1
        // and the result is the minus alone, as in "a - b".
        int e = cursor + 1;
        while (e < (int)t.size() and number(e)) ++e;
        last = e - 1;
    }
    return two_positions(has(flags, ToBegin) ? first : cursor, has(flags, ToEnd) ? last : cursor,
                         flags);
}

Result whitespace_model(const std::string& t, int cursor, ObjectFlags flags)
{
    const bool inner = has(flags, Inner);
    // A newline counts unless Inner is asked for, so the full object can span lines, and an inner
    // one is missing when the cursor is on a newline. Other blanks, such as a form feed, do not
    // count.
    auto ws = [&](int i) { return t[i] == ' ' or t[i] == '\t' or (not inner and t[i] == '\n'); };
    if (not ws(cursor)) return {};
    int b = cursor, e = cursor;
    while (b > 0 and ws(b - 1)) --b;
    while (e < (int)t.size() and ws(e)) ++e;
    return two_positions(has(flags, ToBegin) ? b : cursor, has(flags, ToEnd) ? e - 1 : cursor,
                         flags);
}

TEST(TextObjects, WordsNumbersAndWhitespaceAreMaximalRuns)
{
    std::mt19937 rng{5335};
    for (int round = 0; round < 200; ++round)
    {
        Subject s{random_text(rng, 40)};
        for (int cursor : char_starts(s.text))
        {
            const ObjectFlags flags = all_flags[rng() % std::size(all_flags)];
            // The selection is the cursor's character alone, so the models need no anchor.
            const Selection sel = s.selection(cursor, cursor);
            const std::string where = s.text + " cursor " + std::to_string(cursor) + " flags " +
                                      std::to_string((int)flags);
            EXPECT_EQ(s.check(select_word<Word>(s.context(), sel, 0, flags)),
                      word_model<Word>(s.text, cursor, flags))
                << where;
            EXPECT_EQ(s.check(select_word<WORD>(s.context(), sel, 0, flags)),
                      word_model<WORD>(s.text, cursor, flags))
                << where;
            EXPECT_EQ(s.check(select_number(s.context(), sel, 0, flags)),
                      number_model(s.text, cursor, flags))
                << where;
            EXPECT_EQ(s.check(select_whitespaces(s.context(), sel, 0, flags)),
                      whitespace_model(s.text, cursor, flags))
                << where;
        }
    }
}

// Lines of the text with their indentation.
Result indent_model(const std::string& t, const std::vector<int>& line_starts, int cursor,
                    ObjectFlags flags, int tabstop)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < line_starts.size(); ++i)
        lines.push_back(t.substr(line_starts[i], (i + 1 < line_starts.size() ? line_starts[i + 1]
                                                                             : (int)t.size()) -
                                                      line_starts[i]));
    // A tab moves to the next multiple of the tab stop: with a stop of 4, two spaces and a tab
    // give (2 / 4 + 1) * 4 = 4, not 6.
    auto indent_of = [&](int l) {
        int indent = 0;
        for (char c : lines[l])
            if (c == ' ')
                ++indent;
            else if (c == '\t')
                indent = (indent / tabstop + 1) * tabstop;
            else
                break;
        return indent;
    };
    // The two differ on a line of spaces. It is not empty, so its indentation counts and can end a
    // block, but it is blank, so Inner trims it.
    auto empty = [&](int l) { return lines[l] == "\n"; };
    auto blank = [&](int l) { return lines[l].find_first_not_of(" \t\n") == std::string::npos; };
    const int line = int(std::upper_bound(line_starts.begin(), line_starts.end(), cursor) -
                         line_starts.begin()) - 1;
    // The indentation of the nearest non-empty line above, else below.
    int indent = 0;
    // Sets the indentation that the block is measured by. The cursor's own line is tried first,
    // then those above; lines below are tried just when these are all empty. In "\n\n  a\n
    // b\nc\n" from 0 it comes from the third line and is 2. A text of empty lines leaves it at 0.
    for (int l = line; l >= 0; --l)
        if (not empty(l))
        {
            indent = indent_of(l);
            goto found;
        }
    for (int l = line + 1; l < (int)lines.size(); ++l)
        if (not empty(l))
        {
            indent = indent_of(l);
            break;
        }
found:
    // The block: every line around indented at least as much, empty ones too.
    int begin = line, end = line;
    if (has(flags, ToBegin))
        while (begin > 0 and (empty(begin - 1) or indent_of(begin - 1) >= indent)) --begin;
    if (has(flags, ToEnd))
        while (end + 1 < (int)lines.size() and (empty(end + 1) or indent_of(end + 1) >= indent)) ++end;
    // Blank lines go from both ends, but one line is kept even if it is blank, since the loops
    // stop when begin and end meet. This may leave the cursor outside the result.
    if (has(flags, Inner) and begin < end)
    {
        while (begin < end and blank(begin)) ++begin;
        while (end > begin and blank(end)) --end;
    }
    // The newline of the last line belongs to the block, so this is its offset.
    const int end_byte = line_starts[end] + (int)lines[end].size() - 1;
    if (has(flags, ToEnd)) return Offsets{has(flags, ToBegin) ? line_starts[begin] : cursor, end_byte};
    if (has(flags, ToBegin)) return Offsets{cursor, line_starts[begin]};
    return Offsets{cursor, cursor};
}

TEST(TextObjects, IndentBlocksAreLineBlocks)
{
    std::mt19937 rng{353};
    static const char* lines[] = {"\n", "  \n", "a\n", " a\n", "  a\n", "\ta\n", "    b\n",
                                  "\t\tc\n", "  \t中\n"};
    for (int round = 0; round < 300; ++round)
    {
        std::string text;
        for (int i = 0; i < 8; ++i) text += lines[rng() % std::size(lines)];
        Subject s{text};
        // The tab stop is set on the context and handed to the model as well. The two have to
        // agree, because it decides which lines are indented far enough.
        const int tabstop = rng() % 2 ? 8 : 4;
        s.context().options()["tabstop"].set(tabstop);
        for (int cursor : char_starts(text))
        {
            const ObjectFlags flags = all_flags[rng() % std::size(all_flags)];
            EXPECT_EQ(s.check(select_indent(s.context(), s.selection(cursor, cursor), 0, flags)),
                      indent_model(text, s.line_starts, cursor, flags, tabstop))
                << text << " cursor " << cursor << " flags " << (int)flags;
        }
    }
}

// The argument object: the separator scans of the definition over bytes,
// with brackets of any kind nesting.
Result argument_model(const std::string& t, int cursor, int level, ObjectFlags flags)
{
    auto opening = [&](int i) { return t[i] == '(' or t[i] == '[' or t[i] == '{'; };
    auto closing = [&](int i) { return t[i] == ')' or t[i] == ']' or t[i] == '}'; };
    auto separator = [&](int i) { return t[i] == ',' or t[i] == ';'; };
    auto blank = [&](int i) { return std::string_view{" \t\f\n\v\r"}.find(t[i]) != std::string_view::npos; };
    const int n = (int)t.size();
    const bool inner = has(flags, Inner);

    int pos = cursor;
    // An opening or a separator counts to what stands before it. In "f(a, b, c)" a cursor on the
    // comma at 3 becomes 2 and selects the first argument. The moved position also serves as
    // anchor when the begin is not asked for: "中(a)" from 3 to its end starts at 0.
    if ((opening(pos) or separator(pos)) and pos > 0) pos = prev_cp(t, pos);
    bool first_arg = false, last_arg = false;
    int begin = pos;
    // Walks left to the separator or opening that starts the argument, with `level` brackets to
    // leave first. In "f(a, g(x, y), c)" from 10 at level 1, the comma at 8 is skipped, the
    // opening at 6 uses up the level, and the comma at 3 makes the begin 4. Byte 0 is not
    // examined; reaching it ends the walk.
    for (long long depth = level; begin > 0; --begin)
    {
        if (closing(begin))
            ++depth;
        else if (opening(begin) and depth-- == 0)
        {
            first_arg = true;
            ++begin;
            break;
        }
        else if (separator(begin) and depth == 0)
        {
            ++begin;
            break;
        }
    }
    int end = pos;
    for (long long depth = level; end < n; ++end)
    {
        // A closing under the cursor is passed over without a decrement. The walk to the left has
        // counted it as a nested bracket, so here it is part of the argument and not its end.
        if (opening(end))
            ++depth;
        else if (closing(end) and end != pos and depth-- == 0)
        {
            last_arg = true;
            end = prev_cp(t, end);
            break;
        }
        else if (separator(end) and depth == 0)
        {
            // The first argument takes the blanks behind its separator too: "f(a, b, c)" from 2
            // gives 2 to 4. A middle argument stops at the separator and keeps the blank before it
            // instead, as 4 to 6 from offset 5.
            if (first_arg and not inner)
                while (end + 1 < n and blank(end + 1)) ++end;
            break;
        }
    }
    if (inner)
    {
        // Without a closing bracket, `end` is on the separator or behind the text and has to go
        // back one character. A separator at 0 leaves nothing before it, so ",a" from 0 has no
        // inner argument.
        if (not last_arg)
        {
            if (end == 0) return {};
            end = prev_cp(t, end);
        }
        while (begin < end and blank(begin)) ++begin;
        while (end > begin and blank(end)) end = prev_cp(t, end);
        // Two separators in a row end here: in "f(a,,b)" from 4, `begin` is 4 and `end` is 2. The
        // last branch below covers the last argument in full form, which takes the separator
        // before it: "f(a, b, c)" from 8 gives 6 to 8.
        if (end < begin) return {};
    }
    else if (not first_arg and last_arg and begin > 0)
        --begin;
    // The walk may run off the text when no separator or bracket stops it. The size is not a
    // position, so the last character is used.
    if (end == n) end = prev_cp(t, end);
    if (has(flags, ToBegin) and not has(flags, ToEnd)) return Offsets{pos, begin};
    return Offsets{has(flags, ToBegin) ? begin : pos, end};
}

TEST(TextObjects, ArgumentsFollowTheBracketDepthScans)
{
    std::mt19937 rng{53};
    for (int round = 0; round < 200; ++round)
    {
        Subject s{random_text(rng, 40)};
        for (int cursor : char_starts(s.text))
        {
            const ObjectFlags flags = all_flags[rng() % std::size(all_flags)];
            const int level = rng() % 3;
            EXPECT_EQ(s.check(select_argument(s.context(), s.selection(cursor, cursor), level, flags)),
                      argument_model(s.text, cursor, level, flags))
                << s.text << " cursor " << cursor << " level " << level << " flags " << (int)flags;
        }
    }
}

TEST(TextObjects, EveryObjectStaysInTheBufferOnRandomTexts)
{
    std::mt19937 rng{535};
    for (int round = 0; round < 100; ++round)
    {
        // Sentences and paragraphs have no model over the string, so here just the positions and
        // the time are checked, and the results are dropped. The table below holds their exact
        // results.
        Subject s{random_text(rng, 60)};
        for (int cursor : char_starts(s.text))
            for (ObjectFlags flags : all_flags)
            {
                const Selection sel = s.selection(cursor, cursor);
                const int count = rng() % 3;
                bounded([&] { return s.check(select_sentence(s.context(), sel, count, flags)); });
                bounded([&] { return s.check(select_paragraph(s.context(), sel, count, flags)); });
                bounded([&] { return s.check(select_indent(s.context(), sel, count, flags)); });
            }
    }
}

TEST(TextObjects, Table)
{
    using Selector = Optional<Selection> (*)(const Context&, const Selection&, int, ObjectFlags);
    struct Case
    {
        // Printed when the row fails; the name has no part in the comparison.
        const char* name;
        Selector selector;
        const char* text;
        int cursor, count;
        ObjectFlags flags;
        Result expected;
    };
    const ObjectFlags whole = ToBegin | ToEnd;
    // A sentence takes the blank behind it, so in "One. Two three! Four" it ends at 15, or at 14
    // for Inner, and a cursor on the blank at 4 belongs to the sentence before. A paragraph takes
    // its empty lines along in the same way, but from the empty line at 4 the next paragraph is
    // selected, 5 to 10.
    const Case cases[] = {
        {"word", select_word<Word>, "foo  bar\n", 1, 0, whole, Offsets{0, 4}},
        {"word inner", select_word<Word>, "foo  bar\n", 1, 0, whole | Inner, Offsets{0, 2}},
        {"word to begin", select_word<Word>, "foo  bar\n", 1, 0, ToBegin, Offsets{1, 0}},
        {"WORD", select_word<WORD>, "a.b c\n", 0, 0, whole, Offsets{0, 3}},
        {"number with a dot", select_number, "x=3.14;\n", 3, 0, whole, Offsets{2, 5}},
        {"number inner on the dot", select_number, "x=3.14;\n", 3, 0, whole | Inner, {}},
        {"number inner", select_number, "x=3.14;\n", 4, 0, whole | Inner, Offsets{4, 5}},
        {"minus kept", select_number, "5-3\n", 2, 0, whole, Offsets{1, 2}},
        {"double minus", select_number, "--5\n", 2, 0, whole, Offsets{1, 2}},
        {"lone minus", select_number, "a - b\n", 2, 0, whole, Offsets{2, 2}},
        {"sentence", select_sentence, "One. Two three! Four\n", 9, 0, whole, Offsets{5, 15}},
        {"sentence inner", select_sentence, "One. Two three! Four\n", 9, 0, whole | Inner, Offsets{5, 14}},
        {"sentence on its end", select_sentence, "One. Two three! Four\n", 4, 0, whole, Offsets{0, 4}},
        {"last sentence", select_sentence, "One. Two three! Four\n", 17, 0, whole, Offsets{16, 20}},
        {"sentence count", select_sentence, "One. Two three! Four\n", 0, 1, whole, Offsets{0, 15}},
        {"sentence count inner", select_sentence, "One. Two three! Four\n", 0, 1, whole | Inner, Offsets{0, 3}},
        {"sentence to begin count", select_sentence, "One. Two three! Four\n", 17, 1, ToBegin, Offsets{17, 5}},
        {"sentence from a blank", select_sentence, "Hello world. This\n", 12, 0, whole, Offsets{0, 12}},
        {"sentence over lines", select_sentence, "ab\ncd.\n\nef\n", 1, 0, whole, Offsets{0, 5}},
        {"sentence after an empty line", select_sentence, "ab\ncd.\n\nef\n", 9, 0, whole, Offsets{8, 10}},
        {"sentence without an end", select_sentence, "ab\ncd\n\nef\n", 3, 0, whole, Offsets{0, 5}},
        {"paragraph", select_paragraph, "a\nb\n\nc\nd\n\n\ne\n", 0, 0, whole, Offsets{0, 4}},
        {"paragraph inner", select_paragraph, "a\nb\n\nc\nd\n\n\ne\n", 0, 0, whole | Inner, Offsets{0, 3}},
        {"paragraph from an empty line", select_paragraph, "a\nb\n\nc\nd\n\n\ne\n", 4, 0, whole, Offsets{5, 10}},
        {"paragraph to begin", select_paragraph, "a\nb\n\nc\nd\n\n\ne\n", 5, 0, ToBegin, Offsets{4, 0}},
        {"paragraph count", select_paragraph, "a\nb\n\nc\nd\n\n\ne\n", 0, 1, whole, Offsets{0, 10}},
        {"paragraph count later", select_paragraph, "a\nb\n\nc\nd\n\n\ne\n", 5, 1, whole, Offsets{5, 10}},
        {"whitespace", select_whitespaces, "a \t b\n", 2, 0, whole, Offsets{1, 3}},
        {"whitespace over lines", select_whitespaces, "a  \n  b\n", 2, 0, whole, Offsets{1, 5}},
        {"whitespace inner", select_whitespaces, "a  \n  b\n", 2, 0, whole | Inner, Offsets{1, 2}},
        {"whitespace inner on a newline", select_whitespaces, "a  \n  b\n", 3, 0, whole | Inner, {}},
        {"form feed", select_whitespaces, "a\fb\n", 1, 0, whole, {}},
        {"indent", select_indent, "a\n  b\n\n  c\n    d\n  e\nf\n", 10, 0, whole, Offsets{2, 20}},
        {"indent from an empty line", select_indent, "a\n  b\n\n  c\n    d\n  e\nf\n", 6, 0, whole, Offsets{2, 20}},
        {"indent inner", select_indent, "x\n  \n  a\n  \ny\n", 7, 0, whole | Inner, Offsets{5, 8}},
        {"indent leading empty lines", select_indent, "\n\n  a\n  b\nc\n", 0, 0, whole, Offsets{0, 9}},
        {"argument", select_argument, "f(a, b, c)\n", 5, 0, whole, Offsets{4, 6}},
        {"argument inner", select_argument, "f(a, b, c)\n", 5, 0, whole | Inner, Offsets{5, 5}},
        {"first argument", select_argument, "f(a, b, c)\n", 2, 0, whole, Offsets{2, 4}},
        {"last argument", select_argument, "f(a, b, c)\n", 8, 0, whole, Offsets{6, 8}},
        {"argument on a comma", select_argument, "f(a, b, c)\n", 3, 0, whole, Offsets{2, 4}},
        {"argument to end", select_argument, "f(a, b, c)\n", 5, 0, ToEnd, Offsets{5, 6}},
        {"argument level", select_argument, "f(a, g(x, y), c)\n", 10, 1, whole, Offsets{4, 12}},
        {"argument level inner", select_argument, "f(a, g(x, y), c)\n", 10, 1, whole | Inner, Offsets{5, 11}},
        {"multi-line argument", select_argument, "f(\n  a,\n  b\n)\n", 5, 0, whole, Offsets{2, 9}},
        {"empty inner argument", select_argument, "f(a,,b)\n", 4, 0, whole | Inner, {}},
        {"inner argument at the start", select_argument, ",a\n", 0, 0, whole | Inner, {}},
        {"argument after a wide character", select_argument, "中(a)\n", 3, 0, ToEnd, Offsets{0, 6}},
    };
    for (const Case& c : cases)
    {
        Subject s{c.text};
        EXPECT_EQ(s.check(c.selector(s.context(), s.selection(c.cursor, c.cursor), c.count, c.flags)),
                  c.expected)
            << c.name;
    }
}

TEST(TextObjects, HugeCountsStopWhenAPassChangesNothing)
{
    // The text has far fewer than 50 sentences or paragraphs, so a count of 50 already reaches the
    // final state. The largest int must give the same result, and within the time bound, which it
    // cannot do by making each of its passes.
    Subject s{"a\nb\n\nc\nd\n\n\ne\n\nf.\n"};
    for (ObjectFlags flags : all_flags)
        for (int cursor : {0, 5})
        {
            const Selection sel = s.selection(cursor, cursor);
            EXPECT_EQ(bounded([&] { return s.check(select_paragraph(s.context(), sel, 2147483647, flags)); }),
                      s.check(select_paragraph(s.context(), sel, 50, flags)));
            EXPECT_EQ(bounded([&] { return s.check(select_sentence(s.context(), sel, 2147483647, flags)); }),
                      s.check(select_sentence(s.context(), sel, 50, flags)));
        }
    Subject t{"abcabc\n"};
    // The target is at the start of the buffer, where further passes have nowhere to go. The
    // result stays there instead of becoming empty, as the count being too large would do
    // elsewhere.
    EXPECT_EQ(bounded([&] { return t.check(select_to_reverse(t.context(), t.selection(5, 5), 'a', 2147483647, true)); }),
              Offsets(5, 0));
}

// ---- nested text objects ---------------------------------------------------------

TEST(NestedObjects, WordsAndWhitespaceAreThePlainObjectsAtTheirStarts)
{
    std::mt19937 rng{3553};
    for (int round = 0; round < 200; ++round)
    {
        Subject s{random_text(rng, 40)};
        s.select(0, (int)s.text.size() - 1);
        for (bool inner : {false, true})
        {
            const ObjectFlags flags = inner ? ToBegin | ToEnd | Inner : ToBegin | ToEnd;
            using Plain = Optional<Selection> (*)(const Context&, const Selection&, int, ObjectFlags);
            using Nested = NestedSelections (*)(const Context&, int, ObjectFlags);
            // Each plain selector is paired with the nested one that must agree with it. Both take
            // the same flags and a count of 0.
            const std::pair<Plain, Nested> kinds[] = {
                {select_word<Word>, select_nested_words<Word>},
                {select_word<WORD>, select_nested_words<WORD>},
                {select_whitespaces, select_nested_whitespaces},
            };
            for (const auto& kind : kinds)
            {
                const Plain plain = kind.first;
                const Nested nested = kind.second;
                std::vector<Offsets> expected;
                for (int i : char_starts(s.text))
                {
                    // An object starts where the plain one from here does.
                    auto obj = s.check(plain(s.context(), s.selection(i, i), 0, flags));
                    if (obj and obj->first == i and
                        (expected.empty() or expected.back().second < i))
                        expected.push_back(*obj);
                }
                EXPECT_EQ(nested_result(s, [&] { return nested(s.context(), 0, flags); }),
                          or_nothing(expected))
                    << s.text << " inner " << inner;
            }
        }
    }
}

TEST(NestedObjects, TextObjectTable)
{
    using Nested = NestedSelections (*)(const Context&, int, ObjectFlags);
    struct Case
    {
        Nested nested;
        const char* text;
        int first, last;
        bool inner;
        std::vector<const char*> expected;
    };
    // Objects are cut to the selection: 2 to 5 of "foo bar, baz_1" gives "o " and "ba". For
    // arguments the depth starts at 0 where the selection does, so commas that separate when it
    // begins inside the brackets are nested ones when it begins before them. A stray closing also
    // hides the commas behind it, as in "a)b,c".
    const Case cases[] = {
        {select_nested_words<Word>, "foo bar, baz_1\n", 0, 14, false, {"foo ", "bar", "baz_1"}},
        {select_nested_words<WORD>, "foo bar, baz_1\n", 0, 14, false, {"foo ", "bar, ", "baz_1"}},
        {select_nested_words<Word>, "foo bar, baz_1\n", 2, 5, false, {"o ", "ba"}},
        {select_nested_sentences, "One. Two three!  Four\n", 0, 21, false, {"One. ", "Two three!  ", "Four\n"}},
        {select_nested_sentences, "One. Two three!  Four\n", 0, 21, true, {"One.", "Two three!", "Four\n"}},
        {select_nested_sentences, "a.\tb.\n", 0, 5, false, {"a.", "b."}},
        {select_nested_paragraphs, "a\nb\n\n\nc\n", 0, 7, false, {"a\nb\n\n\n", "c\n"}},
        {select_nested_paragraphs, "a\nb\n\n\nc\n", 0, 7, true, {"a\nb\n", "c\n"}},
        {select_nested_paragraphs, "a\n\n\n", 0, 3, true, {"a\n"}},
        {select_nested_paragraphs, "a\n\n\n", 2, 3, false, {}},
        {select_nested_whitespaces, "a  b\t\nc\n", 0, 7, false, {"  ", "\t\n", "\n"}},
        {select_nested_whitespaces, "a  b\t\nc\n", 0, 7, true, {"  ", "\t"}},
        {select_nested_numbers, "x=-1.5, y=2.0.1 - z 3\n", 0, 21, false, {"-1.5", "2.0.1", "3"}},
        {select_nested_numbers, "x=-1.5, y=2.0.1 - z 3\n", 0, 21, true, {"-1", "5", "2", "0", "1", "3"}},
        {select_nested_arguments, "f(a, g(b, c), d); e\n", 2, 15, false, {"a,", " g(b, c),", " d)"}},
        {select_nested_arguments, "f(a, g(b, c), d); e\n", 2, 15, true, {"a", "g(b, c)", "d)"}},
        {select_nested_arguments, "f(a, g(b, c), d); e\n", 0, 19, false, {"f(a, g(b, c), d);", " e\n"}},
        {select_nested_arguments, "a, b,\n", 0, 4, false, {"a,", " b,"}},
        {select_nested_arguments, "a)b,c\n", 0, 4, false, {"a)b,c"}},
        {select_nested_arguments, "a,  \n b\n", 0, 6, true, {"a", "b"}},
        {select_nested_arguments, ",a,,b\n", 0, 4, true, {"a", "b"}},
        {select_nested_words<Word>, "  \n", 0, 2, false, {}},
    };
    for (const Case& c : cases)
    {
        Subject s{c.text};
        s.select(c.first, c.last);
        std::vector<std::string> got;
        const String error = error_of([&] {
            for (const Selection& sel : c.nested(s.context(), 0, c.inner ? ToBegin | ToEnd | Inner : ToBegin | ToEnd))
            {
                auto [a, b] = *s.check(sel);
                got.push_back(s.text.substr(a, next_cp(s.text, b) - a));
            }
        });
        std::vector<std::string> expected(c.expected.begin(), c.expected.end());
        EXPECT_EQ(got, expected) << c.text << " inner " << c.inner;
        EXPECT_EQ(error, expected.empty() ? "nothing selected" : "no error") << c.text;
    }

    Subject s{"ab cd\n"};
    // The selection later in the text is listed first, and the objects are expected in the order
    // of the selections, not sorted by position.
    s.context().selections_write_only() = SelectionList{
        *s.driver.buffer, Vector<Selection, MemoryDomain::Selections>{s.selection(3, 4), s.selection(0, 1)},
        s.driver.buffer->timestamp()};
    EXPECT_EQ(nested_result(s, [&] { return select_nested_words<Word>(s.context(), 0, ToBegin | ToEnd); }),
              (std::vector<Offsets>{{3, 4}, {0, 1}}));
    // Nested indents report this error instead of selecting, even though the selected text is
    // valid.
    EXPECT_EQ(error_of([&] { select_nested_indents(s.context(), 0, ToBegin | ToEnd); }),
              "nested indents are not implemented");
}

// ---- matching pairs and select-to ------------------------------------------------------

Result matching_model(const std::string& t, int cursor, bool forward)
{
    // Openings have even indexes and the closing follows its opening, so index - index % 2 finds
    // the pair from either side.
    const std::string pairs = "(){}[]<>";
    const auto starts = char_starts(t);
    int i = int(std::find(starts.begin(), starts.end(), cursor) - starts.begin());
    // The code point is compared with 128 before it is narrowed to char, as a wide one could
    // otherwise turn into a bracket.
    auto in_pairs = [&](int k) { return k < (int)starts.size() and cp_at(t, starts[k]) < 128 and pairs.find((char)cp_at(t, starts[k])) != std::string::npos; };
    if (forward)
        while (i < (int)starts.size() and not in_pairs(i)) ++i;
    else
        while (i >= 0 and not in_pairs(i)) --i;
    if (i < 0 or i >= (int)starts.size()) return {};
    const size_t index = pairs.find((char)cp_at(t, starts[i]));
    const char opening = pairs[index - index % 2], closing = pairs[index - index % 2 + 1];
    // From an opening the scan goes forward, from a closing backward, whichever way the bracket
    // was looked for. In "x(a)" from 2, forward finds the closing at 3 and gives 3 to 1, while
    // backward finds the opening at 1 and gives 1 to 3. The anchor is the bracket, not the cursor.
    const int step = index % 2 == 0 ? 1 : -1;
    const char same = step == 1 ? opening : closing, other = step == 1 ? closing : opening;
    int level = 0;
    // Begins on the bracket itself, which sets the level to 1; the partner is where it returns to
    // 0. Brackets of other kinds are ignored, even when they are not balanced in between.
    for (int k = i; k >= 0 and k < (int)starts.size(); k += step)
    {
        const Codepoint c = cp_at(t, starts[k]);
        if (c == (Codepoint)same)
            ++level;
        else if (c == (Codepoint)other and --level == 0)
            return Offsets{starts[i], starts[k]};
    }
    return {};
}

Result select_to_model(const std::string& t, int cursor, Codepoint c, int count, bool inclusive,
                       bool reverse)
{
    const auto starts = char_starts(t);
    const int i = int(std::find(starts.begin(), starts.end(), cursor) - starts.begin());
    // The character under the cursor is not looked at, since the scan starts one step away. A
    // count below 1 works like 1. An exclusive result stops one character short of the target, so
    // with the target right behind the cursor it is the cursor itself.
    int found = 0;
    for (int k = i + (reverse ? -1 : 1); k >= 0 and k < (int)starts.size(); k += reverse ? -1 : 1)
        if (cp_at(t, starts[k]) == c and ++found >= std::max(count, 1))
            return Offsets{cursor, starts[inclusive ? k : k + (reverse ? 1 : -1)]};
    // Further passes backward stay on a `c` at the buffer's start.
    if (reverse and found > 0 and i > 0 and cp_at(t, 0) == c)
        return Offsets{cursor, inclusive ? 0 : starts[1]};
    return {};
}

TEST(MatchingAndSelectTo, AgreeWithStringScans)
{
    std::mt19937 rng{335};
    const Codepoint targets[] = {'a', '(', ',', 0x4E2D, '\n', 0x1F600, 0xE9};
    for (int round = 0; round < 200; ++round)
    {
        Subject s{random_text(rng, 40)};
        for (int cursor : char_starts(s.text))
        {
            const Selection sel = s.selection(cursor, cursor);
            const std::string where = s.text + " cursor " + std::to_string(cursor);
            EXPECT_EQ(s.check(select_matching<true>(s.context(), sel)), matching_model(s.text, cursor, true)) << where;
            EXPECT_EQ(s.check(select_matching<false>(s.context(), sel)), matching_model(s.text, cursor, false)) << where;
            const Codepoint c = targets[rng() % std::size(targets)];
            // Gives -1 to 2, which includes the counts that have to work like 1. The cast comes
            // before the subtraction, because the generator's values are unsigned and 0 - 1 would
            // wrap.
            const int count = (int)(rng() % 4) - 1;
            const bool inclusive = rng() % 2;
            EXPECT_EQ(s.check(select_to(s.context(), sel, c, count, inclusive)),
                      select_to_model(s.text, cursor, c, count, inclusive, false))
                << where << " c " << (uint32_t)c << " count " << count;
            EXPECT_EQ(s.check(select_to_reverse(s.context(), sel, c, count, inclusive)),
                      select_to_model(s.text, cursor, c, count, inclusive, true))
                << where << " reverse c " << (uint32_t)c << " count " << count;
        }
    }
}

TEST(MatchingAndSelectTo, Table)
{
    Subject s{"(a(b)c)\n"};
    EXPECT_EQ(s.check(select_matching<true>(s.context(), s.selection(0, 0))), Offsets(0, 6));
    EXPECT_EQ(s.check(select_matching<false>(s.context(), s.selection(0, 0))), Offsets(0, 6));
    Subject x{"x(a)\n"};
    EXPECT_EQ(x.check(select_matching<true>(x.context(), x.selection(2, 2))), Offsets(3, 1));
    EXPECT_EQ(x.check(select_matching<false>(x.context(), x.selection(2, 2))), Offsets(1, 3));
    Subject bar{"|a|\n"};
    // With the same character on both sides no match is expected, although a second bar follows.
    bar.context().options()["matching_pairs"].set(Vector<Codepoint, MemoryDomain::Options>{'|', '|'});
    EXPECT_EQ(bar.check(select_matching<true>(bar.context(), bar.selection(0, 0))), Result{});

    Subject t{"abcabc\n"};
    EXPECT_EQ(t.check(select_to(t.context(), t.selection(0, 0), 'c', 1, true)), Offsets(0, 2));
    EXPECT_EQ(t.check(select_to(t.context(), t.selection(0, 0), 'c', 1, false)), Offsets(0, 1));
    EXPECT_EQ(t.check(select_to(t.context(), t.selection(0, 0), 'c', 2, true)), Offsets(0, 5));
    EXPECT_EQ(t.check(select_to(t.context(), t.selection(0, 0), 'c', 3, true)), Result{});
    EXPECT_EQ(t.check(select_to(t.context(), t.selection(0, 0), 'b', 0, false)), Offsets(0, 0));
    EXPECT_EQ(t.check(select_to_reverse(t.context(), t.selection(5, 5), 'a', 1, true)), Offsets(5, 3));
    EXPECT_EQ(t.check(select_to_reverse(t.context(), t.selection(5, 5), 'a', 1, false)), Offsets(5, 4));
    // The text holds two of the targets before the cursor, at 3 and 0, and asks for three. It
    // starts with the target, so the result stays at 0; the same request for 'b' in the last row
    // finds nothing, because the text starts with another character.
    EXPECT_EQ(t.check(select_to_reverse(t.context(), t.selection(5, 5), 'a', 3, true)), Offsets(5, 0));
    EXPECT_EQ(t.check(select_to_reverse(t.context(), t.selection(0, 0), 'a', 1, true)), Result{});
    EXPECT_EQ(t.check(select_to_reverse(t.context(), t.selection(5, 5), 'b', 3, true)), Result{});
}

TEST(ObjectFlagsText, NamesTheSetFlagsInOrder)
{
    EXPECT_EQ(option_to_string(ToBegin | ToEnd | Inner), "to_begin|to_end|inner");
    // Nested has no name in the text: it is left out beside other flags, and alone it gives an
    // empty string.
    EXPECT_EQ(option_to_string(ToEnd | ObjectFlags::Nested), "to_end");
    EXPECT_EQ(option_to_string(ObjectFlags::Nested), "");
}

} // namespace
