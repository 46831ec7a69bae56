// Buffers drawn through the whole window pipeline, compared with golden files
// under tests/window_goldens (one row per line: text, "|", a face letter per
// column; letters in window_fixture.hh): tabs, wide and combining characters,
// unprintable characters, selections and cursors, scrolling, a multi-line
// replacement near the bottom, the face and whitespace highlighters, wrapping,
// line numbers and flags, regex captures and regions.
// JEX_UPDATE_GOLDENS=1 rewrites the files. ASCII rows with tabs are also
// checked against expand(1).

#include "expand_program.hh"
#include "highlighters/regions_highlighter.hh"
#include "window_fixture.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

std::string golden_path(const std::string& name)
{
    return std::string{JEX_SOURCE_DIR} + "/tests/window_goldens/" + name + ".txt";
}

std::string joined(const std::vector<std::string>& rows)
{
    std::string text;
    for (const auto& row : rows) text += row + "\n";
    return text;
}

void declare_specs_option()
{
    auto& registry = GlobalScope::instance().option_registry();
    if (not registry.option_exists("specs"))
        registry.declare_option<RangeAndStringList>("specs", "", RangeAndStringList{});
}

RangeAndString element(const char* range, const char* text)
{
    return {option_from_string(Meta::Type<InclusiveBufferRange>{}, range), String{text}};
}

struct Golden
{
    const char* name;
    const char* text;
    DisplayCoord dimensions;
    // Sets options, selections, position and highlighters before drawing.
    std::function<void(WindowFixture&)> setup;
};

const char* const twelve_lines = "line 0\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\n";

void declare_flags_option()
{
    auto& registry = GlobalScope::instance().option_registry();
    if (not registry.option_exists("flags"))
        registry.declare_option<LineAndSpecList>("flags", "", LineAndSpecList{});
}

void set_tabstop(int tabstop)
{
    GlobalScope::instance().options()["tabstop"].set<int>(tabstop);
}

// The view at a column, the cursor left where it is.
auto scrolled(int tabstop, ColumnCount column)
{
    return [=](WindowFixture& f)
    {
        set_tabstop(tabstop);
        f.context().ensure_cursor_visible = false;
        f.window->set_position({0, column});
    };
}

const char* const tab_text = "\tx\t|\n"
                             "a\tbc\td\n"
                             "abcdefgh\t|\n"
                             "  \t \t  x\n"
                             "1234567\t12345678\t1\n";

const Golden goldens[] = {
    {"tabs_ts2", tab_text, {5, 24}, scrolled(2, 0)},
    {"tabs_ts4", tab_text, {5, 24}, scrolled(4, 0)},
    {"tabs_ts8", tab_text, {5, 24}, scrolled(8, 0)},
    {"tabs_ts4_scrolled3", tab_text, {5, 24}, scrolled(4, 3)},
    {"tabs_ts8_scrolled5", tab_text, {5, 12}, scrolled(8, 5)},
    // Columns 1-2 and 5-8 are wide: cut at the right edge and the scroll
    // column, the kept half shown as a space.
    {"wide_cut_right", "a中b中中c\n中中中中\n", {2, 6}, scrolled(8, 0)},
    {"wide_cut_scroll", "a中b中中c\n中中中中\n", {2, 6}, scrolled(8, 2)},
    {"combining_marks", "e\xcc\x81 x\xcc\x81y\xcc\x81\xcc\x81z\n\xcc\x81lead\n", {2, 10},
     scrolled(8, 0)},
    // Controls and separators show U+FFFD in Error; U+0085 and DEL stay.
    {"unprintable", "a\x01" "b\xe2\x80\xa8" "c\xc2\x85" "d\x7f" "e\x1b\n\tq\x02\n", {2, 16},
     [](WindowFixture& f) { f.select({{{1, 2}, {1, 2}}}); }},
    {"selected_unprintable", "a\x01\x02" "b\n", {1, 8},
     [](WindowFixture& f) { f.select({{{0, 0}, {0, 3}}}); }},
    {"selections_and_cursors", "forward sel\nbackward sel\neol cursor\nsecondary\n", {4, 16},
     [](WindowFixture& f)
     {
         f.select({{{0, 0}, {0, 6}},
                   {{1, 11}, {1, 2}},
                   {{2, 0}, {2, 10}},
                   {{3, 3}, {3, 9}}},
                  1);
     }},
    {"scrolloff_down", "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\n", {5, 8},
     [](WindowFixture& f)
     {
         GlobalScope::instance().options()["scrolloff"].set<DisplayCoord>({2, 0});
         f.select({{{7, 0}, {7, 0}}});
     }},
    {"scrolloff_up", "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\n", {5, 8},
     [](WindowFixture& f)
     {
         GlobalScope::instance().options()["scrolloff"].set<DisplayCoord>({2, 0});
         f.window->set_position({8, 0});
         f.select({{{9, 0}, {9, 0}}});
     }},
    {"scrolloff_columns", "0123456789abcdefghijklmnopqrstuvwxyz\n", {1, 10},
     [](WindowFixture& f)
     {
         GlobalScope::instance().options()["scrolloff"].set<DisplayCoord>({0, 3});
         f.select({{{0, 20}, {0, 20}}});
     }},
    // Three rows of replacement on the last shown line push the top rows out,
    // keeping the cursor in view.
    {"replacement_near_bottom", "l0\nl1\nl2\nl3\nABCD\nl5\n", {5, 12},
     [](WindowFixture& f)
     {
         declare_specs_option();
         f.buffer.options().get_local_option("specs").set(RangeAndStringList{
             f.buffer.timestamp(), {element("5.2,5.3", "{Marked}x\ny\nz")}});
         f.add("specs", "replace-ranges", {"specs"});
         f.select({{{5, 0}, {5, 0}}});
     }},
    {"column_ruler_wide", "a中b\nab\na  b\n", {3, 8},
     [](WindowFixture& f) { f.add("ruler", "column", {"-ruler", "|", "3", "Marked"}); }},
    {"column_plain", "a中b\nab\n\tb\n", {3, 8},
     [](WindowFixture& f) { f.add("col", "column", {"3", "Marked"}); }},
    {"column_right_of_window", "abc\n", {1, 4},
     [](WindowFixture& f) { f.add("col", "column", {"5", "Marked"}); }},
    {"line_to_right_edge", "abc\ndef\nghi\n", {3, 8},
     [](WindowFixture& f) { f.add("line", "line", {"2", "Marked"}); }},
    {"fill", "abc\ndef\n", {2, 6}, [](WindowFixture& f) { f.add("fill", "fill", {"Marked"}); }},
    {"show_whitespaces", "  x\tb c\xc2\xa0" "d \n        e\n", {2, 16},
     [](WindowFixture& f)
     {
         set_tabstop(4);
         f.add("ws", "show-whitespaces", {});
         f.select({{{1, 9}, {1, 9}}});
     }},
    {"show_matching", "(a(b)c) [x\n", {1, 12},
     [](WindowFixture& f)
     {
         f.add("match", "show-matching", {});
         f.select({{{0, 0}, {0, 0}}, {{0, 4}, {0, 4}}, {{0, 8}, {0, 8}}}, 0);
     }},
    {"show_matching_previous", "(a) b\n", {1, 8},
     [](WindowFixture& f)
     {
         f.add("match", "show-matching", {"-previous"});
         f.select({{{0, 3}, {0, 3}}});
     }},
    // Wrapping: at word boundaries, indented with a marker, a wide
    // character at the edge.
    {"wrap_word", "the quick brown fox jumps over\n", {5, 10},
     [](WindowFixture& f) { f.add("wrap", "wrap", {"-word"}); }},
    {"wrap_indent_marker", "    indented words that wrap\n\tx\n", {6, 12},
     [](WindowFixture& f) { f.add("wrap", "wrap", {"-indent", "-marker", "↪"}); }},
    {"wrap_wide_edge", "abc漢字def\n", {4, 4}, [](WindowFixture& f) { f.add("wrap", "wrap", {}); }},
    // Line numbers relative to the cursor, the cursor line as 0, and the
    // cursor line highlighted across its wrapped rows.
    {"number_lines_relative", twelve_lines, {5, 14},
     [](WindowFixture& f)
     {
         f.add("n", "number-lines", {"-relative"});
         f.select({{{9, 0}, {9, 2}}});
     }},
    {"number_lines_full_relative", twelve_lines, {5, 14},
     [](WindowFixture& f)
     {
         f.add("n", "number-lines", {"-full-relative", "-separator", ": "});
         f.select({{{9, 0}, {9, 2}}});
     }},
    {"number_lines_hlcursor_wrapped", "first line is long\nsecond\n", {5, 10},
     [](WindowFixture& f)
     {
         f.add("wrap", "wrap", {});
         f.add("n", "number-lines", {"-hlcursor"});
         f.select({{{0, 8}, {0, 8}}});
     }},
    // Flags of widths 1 to 3 in a column, and after the line.
    {"flag_lines", "a\nb\nc\nd\n", {4, 10},
     [](WindowFixture& f)
     {
         declare_flags_option();
         f.buffer.options().get_local_option("flags").set(LineAndSpecList{
             f.buffer.timestamp(),
             {{LineCount{1}, "{Marked}1"}, {LineCount{2}, "22"}, {LineCount{4}, "{Error}333"}}});
         f.add("flags", "flag-lines", {"Whitespace", "flags"});
     }},
    {"flag_lines_after", "a\nb\nc\n", {3, 10},
     [](WindowFixture& f)
     {
         declare_flags_option();
         f.buffer.options().get_local_option("flags").set(LineAndSpecList{
             f.buffer.timestamp(), {{LineCount{2}, "{Marked}<-"}}});
         f.add("flags", "flag-lines", {"-after", "Whitespace", "flags"});
     }},
    // Captures by number and by name.
    {"regex_captures", "key=value x=1\nnone\n", {2, 16},
     [](WindowFixture& f)
     { f.add("re", "regex", {"(?<key>\\w+)=(\\w+)", "key:Marked", "2:Error"}); }},
    // A match cut at the window end searched first stays cut when the view
    // moves down: the next line's text is found as a match of its own.
    {"regex_cut_at_old_window_end", "a\na\na\na\nz\nz\na\na\n", {3, 6},
     [](WindowFixture& f)
     {
         f.add("re", "regex", {"z(\n)*(z)?", "0:Marked", "2:Error"});
         f.context().ensure_cursor_visible = false;
         f.rows();
         f.window->set_position({3, 0});
     }},
    // Regions: a default region between them, nested parentheses, closing
    // delimiters matched by capture, an empty region, a region over rows.
    {"regions", "a \"s\" (x (y) z) c\n<q>in</p>out</q>[]e\n/* one\ntwo */ f\n", {4, 24},
     [](WindowFixture& f)
     {
         auto regions = make_unique_ptr<RegionsHighlighter>();
         auto child = [&](std::vector<String> params)
         {
             const String name = params[0];
             const String type = params[1];
             params.erase(params.begin(), params.begin() + 2);
             regions->add_child(name, HighlighterRegistry::instance().find(type)->value.factory(
                                          params, regions.get()),
                                false);
         };
         child({"code", "default-region", "regex", "\\w+", "0:Whitespace"});
         child({"str", "region", "\"", "\"", "fill", "Marked"});
         child({"paren", "region", "-recurse", "\\(", "\\(", "\\)", "fill", "Error"});
         child({"tag", "region", "-match-capture", "<(\\w)>", "</(\\w)>", "fill",
                "WhitespaceIndent"});
         child({"empty", "region", "(?=\\[)", "(?=\\[)", "fill", "Marked"});
         child({"comment", "region", "/\\*", "\\*/", "fill", "SecondarySelection"});
         f.window->highlighters().group().add_child("regions", std::move(regions), false);
         f.select({{{3, 7}, {3, 7}}});
     }},
};

TEST(WindowGoldens, RowsMatchTheGoldenFiles)
{
    const bool update = std::getenv("JEX_UPDATE_GOLDENS") != nullptr;
    for (const auto& golden : goldens)
    {
        WindowFixture f{golden.text, golden.dimensions};
        golden.setup(f);
        const std::string rows = joined(f.rows());
        if (update)
        {
            std::ofstream{golden_path(golden.name)} << rows;
            continue;
        }
        std::ifstream file{golden_path(golden.name)};
        ASSERT_TRUE(file) << "missing " << golden_path(golden.name);
        std::stringstream expected;
        expected << file.rdbuf();
        EXPECT_EQ(rows, expected.str()) << golden.name;
    }
}

TEST(WindowGoldens, AsciiRowsMatchExpand)
{
    const std::string text = std::string{tab_text} + "\t\t\tend\nno tabs\n";
    for (int tabstop : {1, 2, 3, 4, 8})
    {
        std::istringstream expanded{expand_with(tabstop, text)};
        std::vector<std::string> lines;
        for (std::string line; std::getline(expanded, line);) lines.push_back(line + " ");
        for (ColumnCount scroll : {0, 1, 5, 9})
        {
            const ColumnCount width = 13;
            WindowFixture f{text, {20, width}};
            scrolled(tabstop, scroll)(f);
            const auto rows = f.rows();
            ASSERT_EQ(rows.size(), lines.size());
            for (size_t i = 0; i < rows.size(); ++i)
            {
                const std::string& line = lines[i];
                const std::string expected =
                    (int)scroll < (int)line.size() ? line.substr((int)scroll, (int)width) : "";
                EXPECT_EQ(rows[i].substr(0, rows[i].rfind('|')), expected)
                    << "tabstop " << tabstop << ", scroll " << (int)scroll << ", line " << i;
            }
        }
    }
}

} // namespace
