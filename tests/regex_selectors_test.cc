// Selection by regex: the documented cases, and random small buffers,
// selections and regexes against an oracle that runs the regex engine over
// the same text as one flat string.
#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "context.hh"
#include "error_of.hh"
#include "input_handler.hh"
#include "selectors.hh"

#include <gtest/gtest.h>

#include <random>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Checks the selectors on buffers in two ways: fixed cases with written-out results, and random
// cases whose answers are worked out again on a flat std::string. Each buffer comes from the
// fixture, and the selector's result is turned into one line of text, so a whole list is compared
// as a single string. The oracle works in byte offsets and turns them into coordinates only when
// it prints, so both describe functions must keep exactly the same format. Errors are compared
// too, by their message.
struct RegexSelectorsTest : testing::Test
{
    // The counter goes up before use, so the buffers of a test are named b1, b2 and so on. The
    // reference points to a buffer made by the manager, so it must not be used after the fixture
    // is gone.
    Buffer& make(const std::string& text)
    {
        return *manager.create_buffer(format("b{}", ++count), Buffer::Flags::None,
                                      lines_of(text));
    }

    // Members are built in this order and destroyed in reverse, so the registry exists before the
    // manager and outlives it.
    StringData::Registry registry;
    BufferManager manager;
    int count = 0;
};

// Both ends are inclusive and may come in either order: {0,4} to {0,0} covers five columns with
// the cursor on the first.
Selection sel(BufferCoord anchor, BufferCoord cursor)
{
    return Selection{anchor, BufferCoordAndTarget{cursor}};
}

using Selections = Vector<Selection, MemoryDomain::Selections>;

struct Found
{
    BufferCoord anchor, cursor;
    bool wrapped;
};

// The search takes its context from a handler made here with the given selection as its only one.
// If nothing matches, the error passes through to the caller, which the last check of the
// documented cases relies on.
Found next_match(Buffer& buffer, Selection from, StringView re, RegexMode mode)
{
    InputHandler handler{SelectionList{buffer, from}};
    bool wrapped = false;
    // A program runs only in the directions it was compiled for, so the flags must follow the
    // mode.
    const auto flags = mode & RegexMode::Forward
                           ? RegexCompileFlags::None
                           : RegexCompileFlags::Backward | RegexCompileFlags::NoForward;
    Selection result = find_next_match(handler.context(), from, Regex{re, flags}, mode, wrapped);
    return {result.anchor(), result.cursor(), wrapped};
}

TEST_F(RegexSelectorsTest, FindNextMatchDocumentedCases)
{
    Buffer& foo = make("foo\nfoo\n");
    Found found = next_match(foo, sel({1, 1}, {1, 2}), "o", RegexMode::Forward);
    EXPECT_EQ(found.anchor, (BufferCoord{0, 1}));
    EXPECT_EQ(found.cursor, (BufferCoord{0, 1}));
    EXPECT_TRUE(found.wrapped);

    Buffer& ab = make("ab ab\n");
    // Going backward the cursor lands on the first character of the match and the anchor on its
    // last: "ab" in columns 0 and 1 gives anchor 1, cursor 0.
    found = next_match(ab, sel({0, 3}, {0, 4}), "ab", RegexMode::Backward);
    EXPECT_EQ(found.anchor, (BufferCoord{0, 1}));
    EXPECT_EQ(found.cursor, (BufferCoord{0, 0}));
    EXPECT_FALSE(found.wrapped);
    // Nothing precedes column 0, so this search wraps and takes the last "ab", in columns 3 and 4.
    found = next_match(ab, sel({0, 0}, {0, 0}), "ab", RegexMode::Backward);
    EXPECT_EQ(found.anchor, (BufferCoord{0, 4}));
    EXPECT_EQ(found.cursor, (BufferCoord{0, 3}));
    EXPECT_TRUE(found.wrapped);

    EXPECT_EQ(error_of([&] { next_match(ab, sel({0, 0}, {0, 0}), "xyz", RegexMode::Forward); }),
              "no matches found: 'xyz'");
}

// Writes "(line,column)-(line,column)" anchor first, then each capture in brackets, then a space.
// The space also follows the last selection, so the expected strings end with one.
String describe(const Buffer& buffer, const Selections& sels)
{
    String result;
    for (auto& s : sels)
    {
        result += format("({},{})-({},{})", s.anchor().line, s.anchor().column, s.cursor().line,
                         s.cursor().column);
        for (auto& capture : s.captures()) result += format("[{}]", capture);
        result += " ";
    }
    (void)buffer;
    return result;
}

TEST_F(RegexSelectorsTest, SelectAndSplitDocumentedCases)
{
    // Splitting keeps the direction of the input: "ab,cd" selected from column 4 back to 0 gives
    // (0,1)-(0,0) and (0,4)-(0,3).
    struct Case
    {
        const char* text;
        BufferCoord anchor, cursor;
        const char* re;
        // Group to select or split on, 0 being the whole match. With group 2 of "(\w)=(\w)" only
        // the second letter is selected, but the captures still list the whole match and both
        // groups.
        int capture;
        bool split;
        const char* result;
    } cases[] = {
        {"a12b345\n", {0, 0}, {0, 6}, "\\d+", 0, false, "(0,1)-(0,2)[12] (0,4)-(0,6)[345] "},
        {"a=b c=d\n", {0, 0}, {0, 7}, "(\\w)=(\\w)", 2, false,
         "(0,2)-(0,2)[a=b][a][b] (0,6)-(0,6)[c=d][c][d] "},
        {"a\nb\nc\n", {0, 0}, {2, 1}, "^", 0, false, "(0,0)-(0,0)[] (1,0)-(1,0)[] (2,0)-(2,0)[] "},
        {"ab,cd\n", {0, 4}, {0, 0}, ",", 0, true, "(0,1)-(0,0) (0,4)-(0,3) "},
        {"a,b,c\n", {0, 0}, {0, 4}, ",", 0, true, "(0,0)-(0,0) (0,2)-(0,2) (0,4)-(0,4) "},
        {"a,,b\n", {0, 0}, {0, 3}, ",", 0, true, "(0,0)-(0,0) (0,2)-(0,2) (0,3)-(0,3) "},
        {",a\n", {0, 0}, {0, 1}, ",", 0, true, "(0,1)-(0,1) "},
        {"a,\n", {0, 0}, {0, 1}, ",", 0, true, "(0,0)-(0,0) "},
        {"a,b\n", {0, 0}, {0, 2}, "(x)?,", 1, true, "(0,0)-(0,2) "},
        // Empty matches cut between characters: each character once.
        {"xrdo\n", {0, 0}, {0, 4}, "x*", 0, true,
         "(0,1)-(0,1) (0,2)-(0,2) (0,3)-(0,3) (0,4)-(0,4) "},
        {"ab\n", {0, 0}, {0, 1}, "b*", 0, true, "(0,0)-(0,0) "},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.re);
        Buffer& buffer = make(c.text);
        Selection input = sel(c.anchor, c.cursor);
        const Selections result =
            c.split ? split_on_matches(buffer, {input}, Regex{c.re}, c.capture)
                    : select_matches(buffer, {input}, Regex{c.re}, c.capture);
        EXPECT_EQ(describe(buffer, result), c.result);
    }

    Buffer& buffer = make("a=b\n");
    const Selection whole = sel({0, 0}, {0, 2});
    // The pattern has groups 0 to 2, so 3 is the first number too high and -1 the first too low.
    EXPECT_EQ(error_of([&] { select_matches(buffer, {whole}, Regex{"(a)(b)"}, 3); }),
              "invalid capture number");
    EXPECT_EQ(error_of([&] { split_on_matches(buffer, {whole}, Regex{"(a)(b)"}, -1); }),
              "invalid capture number");
    EXPECT_EQ(error_of([&] { select_matches(buffer, {whole}, Regex{"x"}); }), "nothing selected");
    // The separator covers the whole selection, so there is no piece before it and none after it.
    EXPECT_EQ(error_of([&] { split_on_matches(buffer, {sel({0, 0}, {0, 0})}, Regex{"a"}); }),
              "nothing selected");
}

// ---- Oracle over the flat text ----

int next_char(const std::string& text, int offset)
{
    // The end of the text is a fixed point, so stepping from the last character gives the text
    // size, an exclusive end.
    if (offset >= (int)text.size()) return (int)text.size();
    // Takes one byte, then the continuation bytes (10xxxxxx) after it: from 0 in "éa" the offset
    // goes to 1, then to 2.
    ++offset;
    while (offset < (int)text.size() and (text[offset] & 0xC0) == 0x80) ++offset;
    return offset;
}

// Mirror of next_char. It also turns an exclusive end into the offset of the last character
// inside: end 2 of "é" becomes 0.
int prev_char(const std::string& text, int offset)
{
    if (offset == 0) return 0;
    --offset;
    while (offset > 0 and (text[offset] & 0xC0) == 0x80) --offset;
    return offset;
}

// Captures are held as copies, so they do not depend on the iterator's results once it moves on.
struct OracleMatch
{
    int begin, end;
    std::vector<std::string> captures;
};

// Entry 0 is the whole match. An unset group gives an empty string, so it prints as [] just like a
// group that matched nothing.
std::vector<std::string> captures_of(const MatchResults<const char*>& res)
{
    std::vector<std::string> captures;
    for (size_t i = 0; i < res.size(); ++i)
        captures.push_back(res[i].matched ? std::string{res[i].first, res[i].second} : "");
    return captures;
}

// Offsets must lie on the first byte of a character. Split pieces pass no captures and so print no
// brackets.
String describe(const std::string& text, int anchor, int cursor,
                const std::vector<std::string>& captures)
{
    const BufferCoord a = coord_of(text, anchor), c = coord_of(text, cursor);
    String result = format("({},{})-({},{})", a.line, a.column, c.line, c.column);
    for (auto& capture : captures) result += format("[{}]", StringView{capture.c_str()});
    return result + " ";
}

TEST_F(RegexSelectorsTest, RandomCasesMatchTheFlatTextOracle)
{
    // Word boundaries are left out: the oracle searches without the buffer's
    // flags. The last ones look outside the selection, which only
    // find_next_match shows (its subject is the whole buffer).
    const char* regexes[] = {"a",   "b+",   "ab",      "^a",      "a$",       "(a)(b)?", "a*",
                             "\\n", "ba|a", ".",       "(b)|(a)", "é",        "a\\n",    "$",
                             "^",   "\\Ab", "(?<=a)b", "a\\z",    "b(?=\\n)", "(?<!a)b"};
    // Counts the entries at the end of the list, from "\Ab" to "(?<!a)b". A new pattern that looks
    // outside the selection must be added there and this number raised.
    const size_t whole_subject_only = 5;
    const char* pieces[] = {"a", "b", "\n", "ab", "é"};
    // The fixed seed gives the same cases in each run, so a failure can be repeated.
    std::mt19937 rng{104};
    for (int iteration = 0; iteration < 1500; ++iteration)
    {
        std::string text;
        for (int i = 0, n = (int)(rng() % 8); i < n; ++i) text += pieces[rng() % std::size(pieces)];
        // Besides ending the last line, this keeps the text from being empty, so there is always
        // at least one start to pick below and no remainder by zero.
        if (text.empty() or text.back() != '\n') text += '\n';
        // Only first bytes of characters qualify, as a selection end inside 'é' would not be a
        // valid coordinate.
        std::vector<int> starts;
        for (int i = 0; i < (int)text.size(); ++i)
            if ((text[i] & 0xC0) != 0x80) starts.push_back(i);
        const int anchor = starts[rng() % starts.size()];
        const int cursor = starts[rng() % starts.size()];
        const size_t re_index = rng() % std::size(regexes);
        const char* re = regexes[re_index];
        SCOPED_TRACE(testing::Message() << "text '" << text << "' sel " << anchor << "-" << cursor
                                        << " regex '" << re << "'");
        Buffer& buffer = make(text);
        const Selection input = sel(coord_of(text, anchor), coord_of(text, cursor));
        // max is the start of the last selected character, not the end of the selection, which is
        // next_char(text, max).
        const int min = std::min(anchor, cursor), max = std::max(anchor, cursor);
        const bool forward_sel = anchor <= cursor;
        const char* const begin = text.data();
        const char* const end = text.data() + text.size();

        // Next match, both directions.
        for (bool forward : {true, false})
        {
            const Regex regex{re, forward ? RegexCompileFlags::None
                                          : RegexCompileFlags::Backward |
                                                RegexCompileFlags::NoForward};
            MatchResults<const char*> res;
            bool wrapped = false, found = false;
            if (forward)
            {
                // The forward search starts after the whole last character. When that is the end
                // of the text, the first search is skipped and the wrapped one over the full text
                // decides.
                const int pos = next_char(text, max);
                if (pos != (int)text.size())
                    found = regex_search(begin + pos, end, begin, end, res, regex);
                if (not found)
                    wrapped = true, found = regex_search(begin, end, begin, end, res, regex);
            }
            else
            {
                // Backward, the first search covers what lies before the selection. NotInitialNull
                // bars an empty match right at min, where a pattern such as "a*" would otherwise
                // stay in place.
                if (min != 0)
                    found = regex_search<const char*, RegexMode::Backward>(
                        begin, begin + min, begin, end, res, regex, RegexExecFlags::NotInitialNull);
                if (not found)
                    wrapped = true, found = regex_search<const char*, RegexMode::Backward>(
                                        begin, end, begin, end, res, regex,
                                        RegexExecFlags::NotInitialNull);
            }
            InputHandler handler{SelectionList{buffer, input}};
            bool got_wrapped = false;
            String got;
            try
            {
                Selection result = find_next_match(
                    handler.context(), input, regex,
                    forward ? RegexMode::Forward : RegexMode::Backward, got_wrapped);
                got = describe(buffer, Selections{result});
            }
            catch (runtime_error& error)
            {
                got = error.what().str();
            }
            String expected;
            // A match that starts at the end of the text has no character to put a cursor on, so
            // it counts as no match.
            if (not found or res[0].first == end)
                expected = format("no matches found: '{}'", StringView{re});
            else
            {
                // An empty match selects the one character at its position; any other ends on its
                // last character, so offsets 3 to 5 of ASCII text become 3 and 4.
                const int b = (int)(res[0].first - begin), e = (int)(res[0].second - begin);
                const int last = b == e ? b : prev_char(text, e);
                expected = forward ? describe(text, b, last, captures_of(res))
                                   : describe(text, last, b, captures_of(res));
            }
            ASSERT_EQ(got, expected) << (forward ? "forward" : "backward");
            // Also compared when an error was thrown: the flag is set before the search is known
            // to fail.
            ASSERT_EQ(got_wrapped, wrapped);
        }

        // Matches and splits inside the selection.
        if (re_index >= std::size(regexes) - whole_subject_only) continue;
        const Regex regex{re};
        // Exclusive end of the selection. The iterators below search only up to it but still get
        // the whole text as subject.
        const int sel_end = next_char(text, max);
        std::vector<OracleMatch> matches;
        for (auto& res : RegexIterator<const char*>{begin + min, begin + sel_end, begin, end, regex})
            matches.push_back({(int)(res[0].first - begin), (int)(res[0].second - begin),
                               captures_of(res)});

        for (int capture = 0; capture <= (int)regex.mark_count(); ++capture)
        {
            // Group positions are recomputed from the flat matches.
            std::vector<std::pair<int, int>> groups;
            // Runs over the same matches in the same order, so groups[i] belongs to matches[i]. An
            // unset group is stored as -1.
            for (auto& res : RegexIterator<const char*>{begin + min, begin + sel_end, begin, end,
                                                         regex})
                groups.push_back(res[capture].matched
                                     ? std::pair{(int)(res[capture].first - begin),
                                                 (int)(res[capture].second - begin)}
                                     : std::pair{-1, -1});

            // Keeps the offsets beside the printed form, as the list is sorted by position and the
            // text would not sort that way.
            std::vector<std::pair<String, std::pair<int, int>>> selected;
            for (size_t i = 0; i < matches.size(); ++i)
            {
                auto [b, e] = groups[i];
                // An empty match at sel_end lies just past the selection and is dropped.
                if (b < 0 or b == sel_end) continue;
                const int last = b == e ? b : prev_char(text, e);
                selected.push_back({forward_sel ? describe(text, b, last, matches[i].captures)
                                                : describe(text, last, b, matches[i].captures),
                                    {b, last}});
            }
            std::stable_sort(selected.begin(), selected.end(),
                             [](auto& l, auto& r) { return l.second < r.second; });
            String expected_select;
            for (auto& s : selected) expected_select += s.first;
            if (selected.empty()) expected_select = "nothing selected";

            String expected_split;
            // Start of the piece that is still open; each cut closes it and moves this past the
            // separator.
            int piece_begin = min;
            for (size_t i = 0; i < matches.size(); ++i)
            {
                auto [b, e] = groups[i];
                if (b < 0 or b == (int)text.size()) continue;
                // An empty match at the start of a piece cuts nothing. Splitting "xrdo" on "x*"
                // takes 'x' first, skips the empty match at 1, and the one at 2 closes the piece
                // "r".
                if (b == e and b == piece_begin) continue;
                // A separator at the very start has nothing before it, so ",a" gives just the
                // piece "a".
                if (b != min)
                {
                    // Two separators in a row leave an empty piece, shown as the character where
                    // it stands: in "a,,b" it is the second comma, column 2.
                    const int last = piece_begin == b ? b : prev_char(text, b);
                    expected_split += forward_sel ? describe(text, piece_begin, last, {})
                                                  : describe(text, last, piece_begin, {});
                }
                piece_begin = e;
            }
            // The rest after the last cut. In "a," the cut ends at 2, beyond max at 1, so no piece
            // follows.
            if (piece_begin <= max)
                expected_split += forward_sel ? describe(text, piece_begin, max, {})
                                              : describe(text, max, piece_begin, {});
            if (expected_split.empty()) expected_split = "nothing selected";

            // Takes either selector, and turns a thrown error into its message so that failures
            // compare like results.
            auto run = [&](auto func) -> String {
                try
                {
                    return describe(buffer, func(buffer, ConstArrayView<Selection>{input}, regex,
                                                 capture));
                }
                catch (runtime_error& error)
                {
                    return error.what().str();
                }
            };
            ASSERT_EQ(run(select_matches), expected_select) << "select capture " << capture;
            ASSERT_EQ(run(split_on_matches), expected_split) << "split capture " << capture;
            // What a selection list needs: in order, no two sharing a character.
            try
            {
                const Selections pieces =
                    split_on_matches(buffer, ConstArrayView<Selection>{input}, regex, capture);
                // min and max are inclusive, so equal values would already mean a shared
                // character. An empty or single list passes without a check.
                for (size_t i = 1; i < pieces.size(); ++i)
                    ASSERT_LT(pieces[i - 1].max(), pieces[i].min()) << "split capture " << capture;
            }
            catch (runtime_error&)
            {
            }
        }
    }
}

} // namespace
