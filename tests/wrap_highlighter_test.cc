// The wrap highlighter through a real window: rows cut as a simple model cuts
// them at every width, with and without marker and indentation, on lines
// mixing ASCII, tabs, wide and combining characters and stray bytes; rows
// joined give the line back and every shown character maps to its cell and
// back. Word wrapping keeps the same invariants; its edge cases are a table.

#include "window_fixture.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// One piece of a buffer line as the display places it: a code point, or a
// tab replaced by spaces and moved whole.
struct Unit
{
    int begin;
    int end;
    int width;
    bool tab;
};

std::vector<Unit> units_of(const std::string& line, int tabstop)
{
    std::vector<Unit> units;
    int column = 0;
    for (const char* it = line.data(); it != line.data() + line.size();)
    {
        const char* start = it;
        const Codepoint cp = utf8::read_codepoint(it, line.data() + line.size());
        int width = cp == '\t' ? tabstop - column % tabstop : (int)codepoint_width(cp);
        units.push_back({(int)(start - line.data()), (int)(it - line.data()), width, cp == '\t'});
        column += width;
    }
    return units;
}

int text_columns(const std::string& text)
{
    int width = 0;
    for (const char* it = text.data(); it != text.data() + text.size();)
        width += (int)codepoint_width(utf8::read_codepoint(it, text.data() + text.size()));
    return width;
}

// The byte where each row starts: a code point goes on the row when the row
// has room for it, a tab only when it ends before the wrap column, and every
// row takes at least one piece.
std::vector<int> model_rows(const std::vector<Unit>& units, int wrap, int prefix)
{
    std::vector<int> starts{0};
    int column = 0;
    bool empty = true;
    for (const Unit& unit : units)
    {
        const bool fits = unit.tab ? column + unit.width < wrap
                                   : column < wrap and column + unit.width <= wrap;
        if (not fits and not empty)
        {
            starts.push_back(unit.begin);
            column = prefix;
        }
        column += unit.width;
        empty = false;
    }
    return starts;
}

struct Row
{
    std::string prefix; // marker and indentation
    std::string text;   // buffer bytes shown
    int begin = -1;     // first buffer byte
    int width = 0;      // columns of the buffer bytes
    int units = 0;
};

// The rows of a one-line buffer, read from the display atoms. The display
// may merge the indentation with a replaced tab after it: the columns beyond
// the tab's own are the indentation.
std::vector<Row> read_rows(WindowFixture& f, const std::vector<Unit>& units = {})
{
    std::vector<Row> rows;
    const DisplayBuffer& display = f.window->update_display_buffer(f.context());
    const StringView line = f.buffer[0];
    auto buffer_width = [&](int begin, int end)
    {
        int width = 0;
        for (const Unit& unit : units)
            if (unit.begin >= begin and unit.end <= end) width += unit.width;
        return width;
    };
    for (const DisplayLine& display_line : display.lines())
    {
        Row row;
        for (const DisplayAtom& atom : display_line)
        {
            if (not atom.has_buffer_range() or atom.begin() == atom.end())
            {
                row.prefix += std::string{atom.content().begin(), atom.content().end()};
                continue;
            }
            const int begin = (int)atom.begin().column;
            const int end = atom.end().line > 0 ? (int)line.length() : (int)atom.end().column;
            if (row.begin < 0) row.begin = begin;
            row.text.append(line.begin() + begin, line.begin() + end);
            int width = (int)atom.length();
            if (atom.type() == DisplayAtom::Type::ReplacedRange and not units.empty())
            {
                const int own = buffer_width(begin, end);
                row.prefix += std::string(width - own, ' ');
                width = own;
            }
            row.width += width;
        }
        row.units = (int)units_of(row.text, 1).size();
        rows.push_back(row);
    }
    return rows;
}

struct Variant
{
    const char* marker;
    bool indent;
    bool word;
};

std::vector<String> params_of(const Variant& variant, int width)
{
    std::vector<String> params{"-width", String{std::to_string(width).c_str()}};
    if (*variant.marker) params.insert(params.end(), {"-marker", variant.marker});
    if (variant.indent) params.push_back("-indent");
    if (variant.word) params.push_back("-word");
    return params;
}

// The line with its control and non-ASCII bytes in hexadecimal, for messages.
std::string escaped(const std::string& line)
{
    std::string text;
    for (unsigned char c : line)
    {
        if (c >= 0x20 and c < 0x7f)
            text += (char)c;
        else
        {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

std::string random_line(std::mt19937& rng)
{
    static const char* const pieces[] = {"a", "b", " ", " ", "\t", "漢", "字", "e\xcc\x81",
                                         "\xff", "\xfe", "_", "-", "x", ".", "\xe2\x80\x83"};
    std::string line;
    if (rng() % 2) line += std::string(rng() % 5, rng() % 2 ? ' ' : '\t');
    const int count = (int)(rng() % 30);
    for (int i = 0; i < count; ++i) line += pieces[rng() % std::size(pieces)];
    return line + "\n";
}

TEST(WrapHighlighter, RowsFollowTheModelAtEveryWidth)
{
    std::mt19937 rng{34};
    const Variant variants[] = {{"", false, false}, {"»", false, false}, {"", true, false},
                                {"+>", true, false}, {"", false, true},  {"»", true, true}};
    for (int round = 0; round < 40; ++round)
    {
        const std::string line = random_line(rng);
        const int tabstop = round % 2 ? 4 : 3;
        const auto units = units_of(line, tabstop);
        for (const Variant& variant : variants)
        {
            for (int wrap = 1; wrap <= 30; ++wrap)
            {
                WindowFixture f{line, {400, 200}};
                GlobalScope::instance().options()["tabstop"].set<int>(tabstop);
                f.add("wrap", "wrap", params_of(variant, wrap));
                const std::string where = "line '" + escaped(line) + "' width " + std::to_string(wrap) +
                                          " marker '" + variant.marker + "' indent " +
                                          std::to_string(variant.indent) + " word " +
                                          std::to_string(variant.word);

                int marker = text_columns(variant.marker);
                if (marker >= wrap) marker = 0;
                int indent = 0;
                if (variant.indent)
                {
                    for (const Unit& unit : units)
                    {
                        if (line[unit.begin] != ' ' and line[unit.begin] != '\t') break;
                        indent += unit.width;
                    }
                    if (indent >= wrap) indent = 0;
                }
                const int prefix = std::max(marker, indent);

                const auto rows = read_rows(f, units);
                std::string joined;
                for (size_t i = 0; i < rows.size(); ++i)
                {
                    const Row& row = rows[i];
                    joined += row.text;
                    ASSERT_GT(row.units, 0) << where << " row " << i;
                    const int room = i == 0 ? wrap : wrap - prefix;
                    if (row.units > 1)
                    {
                        EXPECT_LE(row.width, room) << where << " row " << i;
                    }
                    if (i > 0)
                    {
                        std::string expected_prefix = marker > 0 ? variant.marker : "";
                        if (indent > marker) expected_prefix += std::string(indent - marker, ' ');
                        EXPECT_EQ(row.prefix, expected_prefix) << where << " row " << i;
                    }
                }
                ASSERT_EQ(joined, line) << where;

                if (not variant.word)
                {
                    std::vector<int> starts;
                    for (const Row& row : rows) starts.push_back(row.begin);
                    EXPECT_EQ(starts, model_rows(units, wrap, prefix)) << where;
                }

                // Every shown code point maps to its cell and back (tabs are
                // shown by replacements that the display merges, a code point
                // without width has no cell of its own, and a stray byte is no
                // character start for the buffer).
                for (const Unit& unit : units)
                {
                    const unsigned char lead = (unsigned char)line[unit.begin];
                    if (unit.tab or unit.width == 0 or (lead & 0xC0) == 0x80 or lead >= 0xF8)
                        continue;
                    const BufferCoord coord{0, unit.begin};
                    auto cell = f.window->display_coord(coord);
                    ASSERT_TRUE(cell) << where << " byte " << unit.begin;
                    auto back = f.window->buffer_coord(*cell);
                    ASSERT_TRUE(back) << where << " byte " << unit.begin;
                    // Code points without width before it share its cell.
                    bool same_cell = back->line == 0 and back->column <= coord.column;
                    for (const Unit& other : units)
                        if (other.begin >= (int)back->column and other.begin < unit.begin and
                            other.width != 0)
                            same_cell = false;
                    EXPECT_TRUE(same_cell) << where << " byte " << unit.begin << " at "
                                           << (int)cell->line << ":" << (int)cell->column
                                           << " back to " << (int)back->column;
                }
            }
        }
    }
}

// Rows as text (the line feed shown as a space) and face letters.
std::vector<std::string> wrapped(const std::string& text, DisplayCoord dimensions,
                                 std::vector<String> params)
{
    WindowFixture f{text, dimensions};
    f.add("wrap", "wrap", std::move(params));
    return f.rows();
}

TEST(WrapHighlighter, EdgeCases)
{
    using Rows = std::vector<std::string>;
    // As wide as the wrap column: the line feed alone on a second row.
    EXPECT_EQ(wrapped("abcd\n", {4, 4}, {}), (Rows{"abcd|C...", " |."}));
    EXPECT_EQ(wrapped(std::string(45, 'x') + "\n", {4, 20}, {}),
              (Rows{std::string(20, 'x') + "|C" + std::string(19, '.'),
                    std::string(20, 'x') + "|" + std::string(20, '.'), "xxxxx |......"}));
    // Width 0 or negative: nothing wraps.
    EXPECT_EQ(wrapped("abcdef\n", {2, 4}, {"-width", "0"}), (Rows{"abcd|C..."}));
    EXPECT_EQ(wrapped("abcdef\n", {2, 4}, {"-width", "-3"}), (Rows{"abcd|C..."}));
    // Words move whole when they fit on the continuation row.
    EXPECT_EQ(wrapped("abc def ghi\n", {3, 9}, {"-word"}),
              (Rows{"abc def |C.......", "ghi |...."}));
    // A word longer than the room is cut at the wrap column.
    EXPECT_EQ(wrapped("ab cdefghijkl\n", {3, 5}, {"-word"}),
              (Rows{"ab cd|C....", "efghi|.....", "jkl |...."}));
    // A marker of two columns and an indentation of four.
    EXPECT_EQ(wrapped("    abcdefgh\n", {3, 8}, {"-marker", "»>", "-indent"}),
              (Rows{"    abcd|C.......", "»>  efgh|MM......", "»>   |MM..."}));
    // A marker as wide as the wrap column is not drawn.
    EXPECT_EQ(wrapped("abcdef\n", {3, 3}, {"-marker", "abc"}),
              (Rows{"abc|C..", "def|...", " |."}));
    // A double-width character straddling the wrap column starts the next row.
    EXPECT_EQ(wrapped("abc漢d\n", {3, 4}, {}), (Rows{"abc|C..", "漢d |...."}));
    // A tab that would reach the wrap column moves whole, and keeps its row
    // when wider than the room (tabstop 8).
    EXPECT_EQ(wrapped("ab\tc\n", {3, 4}, {}), (Rows{"ab|C.", "    |....", "c |.."}));
}

// Every row keeps at least one character, so a character wider than the room
// is placed on a row of its own instead of being pushed down forever.
TEST(WrapHighlighter, EveryRowKeepsACharacter)
{
    {
        WindowFixture f{"漢字\n", {6, 10}};
        f.add("wrap", "wrap", {"-width", "1"});
        const auto rows = read_rows(f);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].text, "漢");
        EXPECT_EQ(rows[1].text, "字");
        EXPECT_EQ(rows[2].text, "\n");
    }
    {
        WindowFixture f{"漢d字\n", {6, 10}};
        f.add("wrap", "wrap", {"-marker", "ab", "-width", "3"});
        const auto rows = read_rows(f);
        std::vector<std::string> texts;
        for (const auto& row : rows) texts.push_back(row.text);
        EXPECT_EQ(texts, (std::vector<std::string>{"漢d", "字", "\n"}));
        EXPECT_EQ(rows[1].prefix, "ab");
    }
    {
        // The indentation leaves one column: each wide character has a row.
        WindowFixture f{"  漢字\n", {6, 10}};
        f.add("wrap", "wrap", {"-indent", "-width", "3"});
        const auto rows = read_rows(f);
        std::vector<std::string> texts;
        for (const auto& row : rows) texts.push_back(row.text);
        EXPECT_EQ(texts, (std::vector<std::string>{"  ", "漢", "字", "\n"}));
    }
    EXPECT_EQ(wrapped("漢\n", {3, 1}, {}).size(), 2u);
    EXPECT_EQ(wrapped("漢字\n", {4, 3}, {"-marker", "ab"}).size(), 3u);
}

} // namespace
