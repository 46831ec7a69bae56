// The ranges and replace-ranges highlighters over small buffers without a
// window: faces merged in element order, replacements across lines and
// segments, partly selected spans, and the lines the display setup builds.

#include "error_of.hh"
#include "highlighters.hh"
#include "render.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Rows = std::vector<std::string>;
using Elements = Vector<RangeAndString, MemoryDomain::Options>;

// Sets up what a highlighter run needs without a window. Build it before creating a highlighter,
// since create() looks up the option specs that the constructor declares and fills.
struct Renderer
{
    Renderer(const std::string& text, Elements elements, int first = 0, int count = -1)
        : buffer{"specs", Buffer::Flags::None, lines_of(text)}
    {
        display_options(4);
        auto& registry = GlobalScope::instance().option_registry();
        // The registry is global and outlives a Renderer, so specs is declared once and later
        // Renderers replace its value.
        if (not registry.option_exists("specs"))
            registry.declare_option<RangeAndStringList>("specs", "", RangeAndStringList{});
        GlobalScope::instance().options()["specs"].set(
            RangeAndStringList{buffer.timestamp(), std::move(elements)});
        context.change_buffer(buffer);
        display = display_of(buffer, first, count);
    }

    void select(BufferCoord anchor, BufferCoord cursor)
    {
        ScopedSelectionEdition edition{context};
        context.selections_write_only() = SelectionList{buffer, Selection{anchor, cursor}};
    }

    // Applies one pass to the display and returns rows of text|faces, with r, b or B for the three
    // faces listed and a dot elsewhere. The display is changed in place, so use a fresh Renderer
    // for each run.
    Rows run(Highlighter& highlighter, HighlightPass pass)
    {
        highlighter.highlight({context, setup, pass, {}}, display, display.range());
        auto& faces = context.faces();
        return render(display, {{faces["red"], 'r'}, {faces["+b"], 'b'}, {faces["red+b"], 'B'}});
    }

    Buffer buffer;
    Context context{Context::EmptyContextFlag{}};
    DisplayBuffer display;
    DisplaySetup setup{};
};

// The range is in the option's own syntax, with lines and columns from 1: 1.2,1.3 includes both
// ends, 1.4+2 is a start and a length. The text is a face for one highlighter and a replacement
// for the other.
RangeAndString element(const char* range, const char* text)
{
    return {option_from_string(Meta::Type<InclusiveBufferRange>{}, range), String{text}};
}

TEST(RangesHighlighter, FacesMergeInElementOrder)
{
    struct Case
    {
        Elements elements;
        Rows rows;
    };
    // In the second case 1.4+2 covers d and the line end, so d gets both faces while e has red
    // alone. A range on the line end, an empty one, one past the buffer and one with a malformed
    // face show nothing, and the element after the malformed one still applies.
    const Case cases[] = {
        {{element("1.2,1.3", "red")}, {"abcd|.rr.", "efgh|...."}},
        {{element("1.2,2.1", "red"), element("1.4+2", "+b")}, {"abcd|.rrB", "efgh|r..."}},
        {{element("1.5,1.5", "red")}, {"abcd|....", "efgh|...."}},
        {{element("1.1+0", "red")}, {"abcd|....", "efgh|...."}},
        {{element("3.1,3.1", "red")}, {"abcd|....", "efgh|...."}},
        {{element("1.1,1.1", "red,"), element("2.1,2.1", "red")}, {"abcd|....", "efgh|r..."}},
    };
    for (const auto& c : cases)
    {
        Renderer r{"abcd\nefgh\n", c.elements};
        auto ranges = RangesHighlighter::create({"specs"}, nullptr);
        EXPECT_EQ(r.run(*ranges, HighlightPass::Colorize), c.rows) << c.rows[0];
    }
}

TEST(ReplaceRangesHighlighter, Replacements)
{
    struct Case
    {
        Elements elements;
        Rows rows;
    };
    // Replacing just the line end, 1.5,1.5, keeps efgh on its own row, while 1.5,2.1 reaches into
    // the next line and joins the two. Malformed markup shows as nothing, so b and c vanish, and
    // the next element is still applied.
    const Case cases[] = {
        {{element("1.2,1.3", "XY")}, {"aXYd|....", "efgh|...."}},
        {{element("1.2,1.3", "{red}X\nY")}, {"aX|.r", "Yd|..", "efgh|...."}},
        {{element("1.2,1.3", "X\n")}, {"aX|..", "d|.", "efgh|...."}},
        {{element("1.3,2.2", "--")}, {"ab--gh|......"}},
        {{element("1.3+0", "<>")}, {"ab<>cd|......", "efgh|...."}},
        {{element("1.5,1.5", "$")}, {"abcd$|.....", "efgh|...."}},
        {{element("1.5,2.1", "$")}, {"abcd$fgh|........"}},
        // Spans that begin a buffer line stay on its row.
        {{element("2.1+0", "<")}, {"abcd|....", "<efgh|....."}},
        {{element("1.2,1.3", "{red}X{+b"), element("2.1,2.1", "E")}, {"ad|..", "Efgh|...."}},
        {{element("3.1,3.1", "X")}, {"abcd|....", "efgh|...."}},
    };
    for (const auto& c : cases)
    {
        Renderer r{"abcd\nefgh\n", c.elements};
        auto replace = ReplaceRangesHighlighter::create({"specs"}, nullptr);
        EXPECT_EQ(r.run(*replace, HighlightPass::Replace), c.rows) << c.rows[0];
    }
}

TEST(ReplaceRangesHighlighter, PartlySelectedSpansShowTheBufferText)
{
    // The span covers columns 1 and 2, counted from 0. A selection that misses it or takes it in
    // whole leaves X shown; one with a single end inside, as 2 to 3 or 0 to 1, brings back abcd.
    const std::pair<std::pair<BufferCoord, BufferCoord>, Rows> cases[] = {
        {{{0, 0}, {0, 0}}, {"aXd|..."}},   {{{0, 1}, {0, 2}}, {"aXd|..."}},
        {{{0, 0}, {0, 3}}, {"aXd|..."}},   {{{0, 2}, {0, 3}}, {"abcd|...."}},
        {{{0, 0}, {0, 1}}, {"abcd|...."}}, {{{0, 3}, {0, 3}}, {"aXd|..."}},
    };
    for (const auto& [selection, rows] : cases)
    {
        Renderer r{"abcd\n", {element("1.2,1.3", "X")}};
        r.select(selection.first, selection.second);
        auto replace = ReplaceRangesHighlighter::create({"specs"}, nullptr);
        EXPECT_EQ(r.run(*replace, HighlightPass::Replace), rows) << rows[0];
    }
}

// A replacement adding rows still gets the lines that carry it built.
TEST(ReplaceRangesHighlighter, DisplaySetupBuildsTheReplacedLines)
{
    std::string text;
    for (int i = 1; i <= 10; ++i) text += "l" + std::to_string(i) + "\n";
    const Elements elements{element("3.1,4.1", "A\nB\nC\nD\nE")};
    Renderer setup_run{text, elements};
    auto replace = ReplaceRangesHighlighter::create({"specs"}, nullptr);
    DisplaySetup setup{0, 5, 0, 0, {}};
    replace->compute_display_setup({setup_run.context, setup, HighlightPass::Replace, {}}, setup);
    EXPECT_EQ(setup.first_line, 0);
    EXPECT_EQ(setup.line_count, 4);

    Renderer r{text, elements, 0, (int)setup.line_count};
    auto rows = r.run(*replace, HighlightPass::Replace);
    // The four lines give seven rows, the last being E4, but the view holds five.
    rows.resize(5);
    EXPECT_EQ(rows, (Rows{"l1|..", "l2|..", "A|.", "B|.", "C|."}));

    // Folding lines away shows more of them; a span above the view moves it.
    const std::pair<const char*, std::pair<int, int>> cases[] = {
        {"2.1,6.1", {0, 9}},
        {"2.1,2.2", {0, 5}},
        {"1.1,3.1", {0, 7}},
        {"9.1,10.1", {0, 5}},
    };
    for (const auto& [span, expected] : cases)
    {
        Renderer c{text, {element(span, "x")}};
        // Keeps the selection clear of the first three spans, so that it does not cut into them.
        c.select({9, 0}, {9, 0});
        DisplaySetup s{span[0] == '1' ? 1 : 0, 5, 0, 0, {}};
        replace->compute_display_setup({c.context, s, HighlightPass::Replace, {}}, s);
        EXPECT_EQ(std::pair((int)s.first_line, (int)s.line_count), expected) << span;
    }
}

TEST(RangeSpecsHighlighters, CreationErrors)
{
    Renderer r{"a\n", {}};
    EXPECT_EQ(error_of([] { RangesHighlighter::create({}, nullptr); }), "wrong parameter count");
    EXPECT_EQ(error_of(
                  [] {
                      ReplaceRangesHighlighter::create({"specs", "x"}, nullptr);
                  }),
              "wrong parameter count");
    EXPECT_EQ(error_of([] { RangesHighlighter::create({"tabstop"}, nullptr); }),
              "option 'tabstop' is not of type 'range-specs'");
    // Some error is enough here; its wording is left open.
    EXPECT_NE(error_of([] { RangesHighlighter::create({"nothing"}, nullptr); }), "");
}

} // namespace
