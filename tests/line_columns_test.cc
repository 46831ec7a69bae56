// Columns beside the text: line numbers (widths, relative forms, the cursor
// and wrapped rows) and line flags (widths, -after, markup errors, lines
// following edits, renumbering at the ends of the line range), and rows that
// stand for no buffer line under wrap, number-lines and flag-lines together.

#include "stderr_capture.hh"
#include "window_fixture.hh"

#include <gtest/gtest.h>

#include <climits>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Rows = std::vector<std::string>;

void declare_line_specs(const char* name)
{
    auto& registry = GlobalScope::instance().option_registry();
    if (not registry.option_exists(name))
        registry.declare_option<LineAndSpecList>(name, "", LineAndSpecList{});
}

void declare_range_specs(const char* name)
{
    auto& registry = GlobalScope::instance().option_registry();
    if (not registry.option_exists(name))
        registry.declare_option<RangeAndStringList>(name, "", RangeAndStringList{});
}

TEST(LineNumbers, WidthsAndFaces)
{
    {
        WindowFixture f{numbered_lines(9), {3, 12}};
        f.add("n", "number-lines", {});
        EXPECT_EQ(f.rows(), (Rows{" 1│line 0 |nnnC......", " 2│line 1 |nnn.......",
                                  " 3│line 2 |nnn......."}));
        EXPECT_EQ(f.window->last_display_setup().widget_columns, 3);
    }
    {
        WindowFixture f{numbered_lines(12345), {1, 12}};
        f.add("n", "number-lines", {});
        f.rows();
        EXPECT_EQ(f.window->last_display_setup().widget_columns, 6);
    }
    {
        // Relative: the cursor line keeps its own number.
        WindowFixture f{numbered_lines(20), {3, 12}};
        f.add("n", "number-lines", {"-relative", "-separator", ":"});
        f.select({{{9, 0}, {9, 0}}});
        f.window->set_position({8, 0});
        f.context().ensure_cursor_visible = false;
        EXPECT_EQ(f.rows(), (Rows{" 1:line 8 |nnn.......", "10:line 9 |nnnC......",
                                  " 1:line 10 |nnn........"}));
    }
    {
        // Full-relative: the cursor line is 0 and the width follows the
        // distances shown.
        WindowFixture f{numbered_lines(2000), {3, 12}};
        f.add("n", "number-lines", {"-full-relative", "-min-digits", "0", "-separator", "|"});
        f.select({{{9, 0}, {9, 0}}});
        f.window->set_position({8, 0});
        f.context().ensure_cursor_visible = false;
        EXPECT_EQ(f.rows(), (Rows{"1|line 8 |nn.......", "0|line 9 |nnC......",
                                  "1|line 10 |nn........"}));
    }
    {
        // -hlcursor: the cursor line's number in LineNumberCursor, its
        // continuation rows in LineNumbersWrapped.
        WindowFixture f{"abcdefgh\nx\n", {4, 7}};
        f.add("wrap", "wrap", {});
        f.add("n", "number-lines", {"-hlcursor", "-separator", "|", "-cursor-separator", ">"});
        EXPECT_EQ(f.rows(), (Rows{" 1>abcd|NNnC...", " 1|efgh|WWn....", " 1| |WWn.",
                                  " 2|x |nnn.."}));
    }
}

TEST(FlagLines, ColumnsFollowTheOption)
{
    declare_line_specs("flags");
    WindowFixture f{"a\nb\nc\nd\n", {4, 10}};
    auto& option = f.buffer.options().get_local_option("flags");
    option.set(LineAndSpecList{f.buffer.timestamp(),
                               {{LineCount{1}, "{Marked}x"}, {LineCount{2}, "yy"},
                                {LineCount{3}, "zzz"}, {LineCount{3}, "s"}}});
    f.add("flags", "flag-lines", {"Whitespace", "flags"});
    // Widths 1 to 3: every row gets three columns in the default face.
    EXPECT_EQ(f.rows(), (Rows{"x  a |rwwC.", "yy b |www..", "zzzc |www..", "   d |www.."}));

    // A line inserted above line 3 moves its flag; the option follows.
    f.buffer.insert({2, 0}, "new\n");
    EXPECT_EQ(f.rows()[3], "zzzc |www..");
    EXPECT_EQ(std::get<0>(option.get<LineAndSpecList>().list[2]), 4);
    EXPECT_EQ(option.get<LineAndSpecList>().prefix, f.buffer.timestamp());
    // Deleting the flagged line drops its element.
    f.buffer.erase({0, 0}, {1, 0});
    f.rows();
    EXPECT_EQ(option.get<LineAndSpecList>().list.size(), 3u);

    // After the line: nothing reserved, lines without a flag unchanged.
    WindowFixture g{"a\nb\n", {2, 10}};
    g.buffer.options().get_local_option("flags").set(
        LineAndSpecList{g.buffer.timestamp(), {{LineCount{2}, "{Marked}!"}}});
    g.add("flags", "flag-lines", {"-after", "Whitespace", "flags"});
    EXPECT_EQ(g.rows(), (Rows{"a |C.", "b !|..r"}));
    EXPECT_EQ(g.window->last_display_setup().widget_columns, 0);

    // Bad markup: no column drawn or reserved, a message each time.
    WindowFixture h{"a\n", {1, 10}};
    h.buffer.options().get_local_option("flags").set(
        LineAndSpecList{h.buffer.timestamp(), {{LineCount{1}, "{nosuchface"}}});
    h.add("flags", "flag-lines", {"Error", "flags"});
    std::string errors = capture_stderr([&] { EXPECT_EQ(h.rows(), (Rows{"a |C."})); });
    EXPECT_NE(errors.find("Error while evaluating line flag: "), std::string::npos) << errors;
}

// Renumbering in 64 bits: an element pushed past the largest line is
// dropped, one at the smallest stays.
TEST(FlagLines, RenumberingAtTheEndsOfTheLineRange)
{
    Buffer buffer{"ends", Buffer::Flags::None, lines_of("a\nb\n")};
    LineAndSpecList list{buffer.timestamp(),
                         {{LineCount{INT_MIN}, "a"}, {LineCount{1}, "c"}, {LineCount{INT_MAX}, "b"}}};
    buffer.insert({0, 0}, "top\n");
    update_line_specs_ifn(buffer, list);
    ASSERT_EQ(list.list.size(), 2u);
    EXPECT_EQ(list.list[0], (LineAndSpec{LineCount{INT_MIN}, "a"}));
    EXPECT_EQ(list.list[1], (LineAndSpec{LineCount{2}, "c"}));
    EXPECT_EQ(list.prefix, buffer.timestamp());
}

// A replacement ending in a line feed makes a row of text only: it has no
// buffer line, so the columns are blank there and nothing reads past the
// buffer.
TEST(LineColumns, RowsWithoutBufferLine)
{
    declare_line_specs("flags");
    declare_range_specs("specs");
    WindowFixture f{"a\nb\ncd\n", {6, 16}};
    f.buffer.options().get_local_option("specs").set(RangeAndStringList{
        f.buffer.timestamp(),
        {{option_from_string(Meta::Type<InclusiveBufferRange>{}, "3.1,3.3"), "x\n"}}});
    f.buffer.options().get_local_option("flags").set(
        LineAndSpecList{f.buffer.timestamp(), {{LineCount{3}, "F"}}});
    f.add("specs", "replace-ranges", {"specs"});
    f.add("wrap", "wrap", {"-indent"});
    f.add("n", "number-lines", {});
    f.add("flags", "flag-lines", {"Marked", "flags"});
    const auto rows = f.rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(rows[0].starts_with("  1│a")) << rows[0];
    EXPECT_TRUE(rows[2].starts_with("F 3│x")) << rows[2];
    // The text-only row: a blank flag column, blank numbers, the separator.
    EXPECT_TRUE(rows[3].starts_with("   │")) << rows[0] << "\n" << rows[1] << "\n" << rows[2]
                                               << "\n" << rows[3];
}

} // namespace
