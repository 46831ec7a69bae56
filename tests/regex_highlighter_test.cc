// The regex highlighter: its creation errors and capture handling, and the
// faces it draws compared with a brute-force search of each shown line over
// random text, edits, scrolls and jumps; then the cache's resets and cap.

#include "error_of.hh"
#include "highlighters/regex_highlighter.hh"
#include "window_fixture.hh"

#include <gtest/gtest.h>

#include <random>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Creation failures leave this function as exceptions, so callers that expect one wrap the call in
// error_of and drop the result.
UniquePtr<Highlighter> make(std::vector<String> params)
{
    return RegexHighlighter::create(params, nullptr);
}

TEST(RegexHighlighter, CreationErrors)
{
    const std::pair<std::vector<String>, const char*> cases[] = {
        {{"a"}, "wrong parameter count"},
        {{}, "wrong parameter count"},
        {{"a", "1red"}, "wrong face spec: '1red' expected <capture>:<facespec>"},
        {{"(a)", "foo:red"}, "capture name foo is neither a capture index, nor an existing "
                             "capture name"},
        {{"(a)", "-1:red"}, "capture name -1 is neither a capture index, nor an existing "
                            "capture name"},
        {{"(a)", ":red"}, "capture name  is neither a capture index, nor an existing capture "
                          "name"},
        {{"(a", "0:red"}, nullptr},      // the regex error, whatever its text
        {{"a", "0:red,nocolor"}, nullptr}, // the face error
    };
    for (const auto& [params_, expected] : cases)
    {
        // Before C++20 a lambda cannot capture a structured binding, so the lambda below captures
        // this plain reference instead.
        const auto& params = params_;
        const String error = error_of([&] { make(params); });
        if (expected)
            EXPECT_EQ(error, expected);
        else
            EXPECT_FALSE(error.empty());
    }
    // Names, indices beyond the groups and a face holding ':' are accepted.
    EXPECT_EQ(error_of([&] { make({"(?<x>a)", "x:red", "5:blue", "0:rgb:ff0000"}); }),
              "no error");
}

// The face letters of one line, searched alone over the whole buffer.
std::string expected_letters(const Buffer& buffer, LineCount line, const Regex& regex,
                             const std::vector<std::pair<size_t, char>>& faces)
{
    const StringView text = buffer[line];
    // One letter per byte of the line, its newline included. A '.' stands for a byte that no face
    // covers.
    std::string letters((size_t)(int)text.length(), '.');
    // Matches are taken from this line alone, but the last two iterators hand over the whole
    // buffer, so lookbehinds and \b judge the line's edges by the text really around them.
    RegexIterator<BufferIterator> matches{buffer.iterator_at({line, 0}),
                                          buffer.iterator_at({line + 1, 0}), buffer.begin(),
                                          buffer.end(), regex};
    for (const auto& match : matches)
        for (auto [capture, letter] : faces)
        {
            // Faces are painted in list order, so a later one overwrites an earlier one. With
            // (a)(b)?c on "ac", capture 0 paints "rr", then capture 1 turns it into "xr".
            const auto sub = match[capture];
            // An optional group such as (b)? can take no part in a match, and then has no
            // coordinates to walk.
            if (not sub.matched) continue;
            // The step only raises the column and never moves on to the next line, so a capture
            // has to end on the line where it starts. The patterns used below keep to that.
            for (auto c = sub.first.coord(); c < sub.second.coord() and c.line == line;
                 c.column += 1)
                letters[(size_t)(int)c.column] = letter;
        }
    return letters;
}

std::string random_text(std::mt19937& rng, int lines)
{
    std::string text;
    for (int i = 0; i < lines; ++i)
    {
        // Zero to eleven characters, so empty lines occur as well.
        const int length = (int)(rng() % 12);
        for (int j = 0; j < length; ++j) text += "ab c_"[rng() % 5];
        text += "\n";
    }
    return text;
}

TEST(RegexHighlighter, FacesEqualEachShownLineSearchedAlone)
{
    // Patterns whose matches stay within a line and are never empty.
    const char* const patterns[] = {"a+",      "ab|b",        "(a)(b)?c",  "[ab]c",
                                    "\\bab",   "a(?=b)",      "(?<=a)b+",  "c\\b",
                                    "_+a|a_+", "(?<n>b)a",    "a b",       "[^ \\n]+"};
    // The fixed seed repeats the same texts and steps on each run. All patterns draw from this one
    // generator, so adding a pattern or a draw changes what the later ones are tested on.
    std::mt19937 rng{807};
    for (const char* pattern : patterns)
    {
        const Regex regex{pattern};
        // This list has to mirror the parameters given to the highlighter below: 'r' is the letter
        // drawn for Marked and 'x' the one for Error, in the same order.
        const std::vector<std::pair<size_t, char>> faces =
            regex.mark_count() > 0 ? std::vector<std::pair<size_t, char>>{{0, 'r'}, {1, 'x'}}
                                   : std::vector<std::pair<size_t, char>>{{0, 'r'}};
        WindowFixture f{random_text(rng, 60), {8, 400}};
        std::vector<String> params{pattern, "0:Marked"};
        if (regex.mark_count() > 0) params.push_back("1:Error");
        f.add("re", "regex", params);
        // The cursor must not pull the window back, or the scrolls and jumps below would not stay
        // where they are set.
        f.context().ensure_cursor_visible = false;

        for (int step = 0; step < 150; ++step)
        {
            switch (rng() % 5)
            {
            case 0: // scroll by a few lines
                f.window->set_position({f.window->position().line + (int)(rng() % 7) - 3, 0});
                break;
            case 1: // jump anywhere
                f.window->set_position({(int)(rng() % (int)f.buffer.line_count()), 0});
                break;
            case 2: // insert
            {
                const LineCount line{(int)(rng() % (int)f.buffer.line_count())};
                // A line holds at least its newline, so the modulo never divides by zero and the
                // insert lands at or before that newline.
                const ByteCount column{(int)(rng() % (int)f.buffer[line].length())};
                // The source is up to eleven characters and a newline, cut to one to six bytes. A
                // short draw such as "ab\n" cut to four keeps its newline, so some inserts split a
                // line.
                const std::string inserted = random_text(rng, 1).substr(0, rng() % 6 + 1);
                f.buffer.insert({line, column}, StringView{inserted.c_str()});
                break;
            }
            case 3: // erase
            {
                // Keeps enough lines to fill the window and keeps the modulo below positive.
                if (f.buffer.line_count() < 10) break;
                // Stopping two short of the line count means that line + 1 exists, so an erase
                // reaching the next line's start joins two real lines.
                const LineCount line{(int)(rng() % ((int)f.buffer.line_count() - 2))};
                const ByteCount column{(int)(rng() % (int)f.buffer[line].length())};
                f.buffer.erase({line, column}, {line + (int)(rng() % 2), 0});
                break;
            }
            default: // redraw unchanged
                break;
            }
            const auto rows = f.rows();
            // Read back from the window after drawing, so the comparison follows the position
            // really shown and not the one the step asked for.
            const LineCount first = f.window->position().line;
            for (size_t i = 0; i < rows.size(); ++i)
            {
                const LineCount line = first + (int)i;
                std::string expected = expected_letters(f.buffer, line, regex, faces);
                const BufferCoord cursor = f.context().selections().main().cursor();
                // The cursor's letter replaces the face below it: 'E' on the newline, 'C'
                // elsewhere. For "ab\n", of length 3, column 2 gives 'E'.
                if (line == cursor.line)
                    expected[(size_t)(int)cursor.column] =
                        cursor.column + 1 == f.buffer[line].length() ? 'E' : 'C';
                const std::string& row = rows[i];
                // A row is the shown text, a '|' and the letters. The random text has no '|', so
                // the last one is the separator.
                EXPECT_EQ(row.substr(row.rfind('|') + 1), expected)
                    << "pattern " << pattern << " step " << step << " line " << (int)line
                    << ": " << row;
            }
        }
    }
}

TEST(RegexHighlighter, CacheResetsAndCap)
{
    WindowFixture f{numbered_lines(40), {5, 20}};
    auto owned = make({"line", "0:Marked"});
    // Taken before ownership moves to the window's group. The object itself stays in place, so the
    // reference is good for as long as the group keeps it.
    auto& highlighter = static_cast<RegexHighlighter&>(*owned);
    f.window->highlighters().group().add_child("re", std::move(owned), false);
    f.context().ensure_cursor_visible = false;

    f.rows();
    EXPECT_EQ(highlighter.cached_range_count(f.buffer), 1u);
    // Scrolling within reach extends the searched range, far away adds one.
    f.window->set_position({4, 0});
    f.rows();
    EXPECT_EQ(highlighter.cached_range_count(f.buffer), 1u);
    f.window->set_position({30, 0});
    f.rows();
    EXPECT_EQ(highlighter.cached_range_count(f.buffer), 2u);
    // An edit drops everything searched.
    f.buffer.insert({0, 0}, "x");
    f.rows();
    EXPECT_EQ(highlighter.cached_range_count(f.buffer), 1u);
    // "line" takes four letters, and the four dots are the space, the two digits and the newline.
    EXPECT_EQ(f.rows()[0], "line 30 |rrrr....");

    // Each highlight range has an entry of its own; past the cap the cache
    // starts afresh.
    const DisplaySetup setup{0, 5, 0, 0, {}};
    DisplayBuffer display;
    display.lines().push_back(DisplayLine{});
    display.lines()[0].push_back(DisplayAtom{f.buffer, {{0, 0}, {1, 0}}});
    // Has to follow the adding of the atom, since the range is worked out from the display's
    // content.
    display.compute_range();
    // Only the end of the range differs, which gives 1002 distinct ranges. A final count below 10
    // means the cache was emptied within the last few calls, so a change of the cap calls for a
    // new loop count here.
    for (int i = 0; i < 1002; ++i)
        highlighter.highlight({f.context(), setup, HighlightPass::Colorize, {}}, display,
                              {{0, 0}, {1 + i, 0}});
    EXPECT_LE(highlighter.cached_range_count(f.buffer), RegexHighlighter::max_cached_ranges + 1);
    EXPECT_LT(highlighter.cached_range_count(f.buffer), 10u);
}

} // namespace
