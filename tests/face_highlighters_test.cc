// Face highlighters over small buffers without a window: fill over the
// highlighted range, line and column expressions (numbers, non-numbers,
// expansion errors), column extension of short lines, the ruler through
// blank and wide cells, and the creation errors.

#include "error_of.hh"
#include "highlighters.hh"
#include "render.hh"
#include "stderr_capture.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Holds what a highlighter run needs. The display is made from the buffer, so the buffer is
// declared first and destroyed last. A run changes the display in place and the next run on the
// same Renderer starts from that result, so cases that must not affect each other build a new one.
struct Renderer
{
    Renderer(const std::string& text) : buffer{"faces", Buffer::Flags::None, lines_of(text)}
    {
        display_options(4);
        display = display_of(buffer);
    }

    std::vector<std::string> run(Highlighter& highlighter, BufferRange range)
    {
        highlighter.highlight({context, setup, HighlightPass::Colorize, {}}, display, range);
        // A row is the text, a '|', then one mark per display column: 'r' for red, 'e' for Error
        // and '.' where neither face applies.
        return render(display, {{context.faces()["red"], 'r'}, {context.faces()["Error"], 'e'}});
    }
    std::vector<std::string> run(Highlighter& highlighter)
    {
        return run(highlighter, display.range());
    }

    Buffer buffer;
    DisplayBuffer display;
    Context context{Context::EmptyContextFlag{}};
    DisplaySetup setup{};
};

using Rows = std::vector<std::string>;

TEST(FaceHighlighters, FillCoversTheHighlightedRangeOnly)
{
    Renderer r{"abc\ndef\n"};
    auto fill = create_fill_highlighter({"red"}, nullptr);
    EXPECT_EQ(r.run(*fill, {{0, 1}, {1, 2}}), (Rows{"abc|.rr", "def|rr."}));
    Renderer whole{"ab\n"};
    EXPECT_EQ(whole.run(*fill), (Rows{"ab|rr"}));
}

TEST(FaceHighlighters, LineExpressions)
{
    // Lines count from 1, so "2" marks "cd". Zero, a negative number, a line past the end and text
    // that is not a plain number, even " 2" with its leading space, mark nothing.
    const std::pair<const char*, Rows> cases[] = {
        {"2", {"ab|..", "cd|rr", "ef|.."}},    {"1", {"ab|rr", "cd|..", "ef|.."}},
        {"0", {"ab|..", "cd|..", "ef|.."}},    {"-3", {"ab|..", "cd|..", "ef|.."}},
        {"word", {"ab|..", "cd|..", "ef|.."}}, {" 2", {"ab|..", "cd|..", "ef|.."}},
        {"4", {"ab|..", "cd|..", "ef|.."}},
    };
    for (const auto& [expr, rows] : cases)
    {
        Renderer r{"ab\ncd\nef\n"};
        auto line = create_line_highlighter({expr, "red"}, nullptr);
        EXPECT_EQ(r.run(*line), rows) << expr;
    }
}

TEST(FaceHighlighters, ExpansionErrorsGoToTheDebugOutput)
{
    Renderer r{"ab\n"};
    auto line = create_line_highlighter({"%opt{no_such_option}", "red"}, nullptr);
    auto column = create_column_highlighter({"%opt{no_such_option}", "red"}, nullptr);
    const std::string output = capture_stderr(
        [&]
        {
            // The failed expansion does not throw out of run: the row stays unmarked and the
            // message goes to stderr, where the checks below look for it.
            EXPECT_EQ(r.run(*line), (Rows{"ab|.."}));
            EXPECT_EQ(r.run(*column), (Rows{"ab|.."}));
        });
    EXPECT_NE(output.find("Error evaluating highlight line expression: "), std::string::npos)
        << output;
    EXPECT_NE(output.find("Error evaluating highlight column expression: "), std::string::npos)
        << output;
}

TEST(FaceHighlighters, Column)
{
    // Columns count from 1, and the tab takes one column here. For "a", column 5 is reached
    // through the hidden line feed and two padding cells, so the row shows three spaces, the last
    // one red. For "abcd", column 5 is the line feed itself and no mark shows.
    struct Case
    {
        std::vector<String> params;
        // The marked cell is the column less 1, less first_column: 4 - 1 - 3 = 0 marks the first
        // cell, since the display itself is not scrolled here, while column 3 gives -1 and marks
        // nothing.
        int first_column;
        // A ruler is drawn only over blank cells: at column 2 it spares the 'b' of "abcd" but
        // replaces the tab of the third row.
        Rows rows;
    };
    // Rows show no line feed, though it takes a column.
    const Case cases[] = {
        {{"3", "red"}, 0, {"abcd|..r.", "a |.r", "a\tb|..r"}},
        {{"-ruler", "|", "3", "red"}, 0, {"abcd|....", "a||.r", "a\tb|..."}},
        {{"-ruler", "|", "2", "red"}, 0, {"abcd|....", "a||.r", "a|b|.r."}},
        {{"5", "red"}, 0, {"abcd|....", "a   |...r", "a\tb |...r"}},
        {{"-ruler", "|", "6", "red"}, 0, {"abcd||....r", "a   ||....r", "a\tb ||....r"}},
        {{"3", "red"}, 3, {"abcd|....", "a|.", "a\tb|..."}},
        {{"4", "red"}, 3, {"abcd|r...", "a|r", "a\tb|r.."}},
        {{"0", "red"}, 0, {"abcd|....", "a|.", "a\tb|..."}},
        {{"x", "red"}, 0, {"abcd|....", "a|.", "a\tb|..."}},
    };
    for (const auto& c : cases)
    {
        Renderer r{"abcd\na\na\tb\n"};
        r.setup.first_column = c.first_column;
        auto column = create_column_highlighter(c.params, nullptr);
        EXPECT_EQ(r.run(*column), c.rows) << c.rows[0];
    }
}

TEST(FaceHighlighters, ColumnThroughAWideCharacter)
{
    // Column 2 is the right half of the wide character, which stays whole.
    Renderer r{"a日b\n"};
    auto column = create_column_highlighter({"3", "red"}, nullptr);
    // One wide character fills two columns, so both of its marks turn red.
    EXPECT_EQ(r.run(*column), (Rows{"a日b|.rr."}));
    Renderer ruler{"a日 \n"};
    auto bar = create_column_highlighter({"-ruler", "|", "3", "red"}, nullptr);
    // Column 3 is not blank, so no ruler is drawn and the display stays as it was; the second run
    // below relies on that to find the space at column 4.
    EXPECT_EQ(ruler.run(*bar), (Rows{"a日 |...."}));
    auto after = create_column_highlighter({"-ruler", "|", "4", "red"}, nullptr);
    EXPECT_EQ(ruler.run(*after), (Rows{"a日||...r"}));
}

TEST(FaceHighlighters, CreationErrors)
{
    // error_of gives "no error" when a call returns, so a case that does not throw fails the
    // comparison.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { create_fill_highlighter({}, nullptr); }, "wrong parameter count"},
        {[] {
             create_fill_highlighter({"red", "blue"}, nullptr);
         },
         "wrong parameter count"},
        {[] { create_line_highlighter({"1"}, nullptr); }, "wrong parameter count"},
        {[] { create_column_highlighter({"1"}, nullptr); }, "wrong argument count"},
        {[] {
             create_column_highlighter({"-ruler", "ab", "1", "red"}, nullptr);
         },
         "-ruler expects a single character"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.first), c.second);
    // An empty ruler string is accepted, unlike one of two characters.
    EXPECT_NO_THROW(create_column_highlighter({"-ruler", "", "1", "red"}, nullptr));
    EXPECT_NE(error_of([] { create_fill_highlighter({"red,"}, nullptr); }), "");
}

} // namespace
