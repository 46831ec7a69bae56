// Tab expansion and shown whitespace: rows rendered through the highlighters,
// tabs checked against expand(1) at several tab stops, symbols, indentation
// markers, trailing-only marking and the switch errors.

#include "error_of.hh"
#include "expand_program.hh"
#include "highlighters.hh"
#include "render.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Feeds small buffers to the tab and whitespace highlighters and compares the resulting rows as
// strings, text first and then one face letter per column. A Renderer sets the global display
// options and faces, builds the display from the buffer, lets run() apply one highlighter after
// another to that same display, and then rows() turns it into strings. Highlighters therefore see
// what earlier runs replaced, and their order matters. Options and faces live in the global scope,
// so a later Renderer overwrites what an earlier one set.
struct Renderer
{
    Renderer(const std::string& text, int tabstop, int indentwidth = 4)
        : buffer{"ws", Buffer::Flags::None, lines_of(text)}
    {
        display_options(tabstop, indentwidth);
        auto& faces = GlobalScope::instance().faces();
        // The two faces get different colours because rows() finds the letter of an atom by
        // comparing face values; equal values could not be told apart as 'w' and 'i'.
        faces.add_face("Whitespace", "blue", true);
        faces.add_face("WhitespaceIndent", "red", true);
        display = display_of(buffer);
    }

    void run(Highlighter& highlighter)
    {
        highlighter.highlight({context, setup, HighlightPass::Replace, {}}, display,
                              display.range());
    }

    std::vector<std::string> rows()
    {
        auto& faces = context.faces();
        return render(display, {{faces["Whitespace"], 'w'}, {faces["WhitespaceIndent"], 'i'}});
    }

    // Declared before the display, whose atoms refer to it, so that it is destroyed after them.
    Buffer buffer;
    DisplayBuffer display;
    Context context{Context::EmptyContextFlag{}};
    DisplaySetup setup{};
};

// Searches for the last bar because the shown text can contain one itself, as the row
// "abcdefgh\t|" does; the face letters never do.
std::string text_of(const std::string& row)
{
    return row.substr(0, row.rfind('|'));
}

TEST(Tabulation, AsciiRowsMatchExpand)
{
    const std::string text = "\tx\t\n"
                             "a\tbc\td\n"
                             "abcdefgh\t|\n"
                             "\t\t\tend\n"
                             "1234567\t12345678\t1\n"
                             "no tabs at all\n"
                             "  \t \t  x\n";
    for (int tabstop : {1, 2, 3, 4, 8})
    {
        Renderer r{text, tabstop};
        TabulationHighlighter tabs;
        r.run(tabs);
        std::string shown;
        // Rows leave out the line feed, so it is put back to match the output of expand.
        for (const auto& row : r.rows()) shown += text_of(row) + "\n";
        EXPECT_EQ(shown, expand_with(tabstop, text)) << "tabstop " << tabstop;
    }
}

// With tab stops every 4 columns, 日 takes two columns and its tab fills two more; "e" with its
// accent takes one and its tab fills three. Both rows end up five columns wide.
TEST(Tabulation, WideAndCombiningCharactersCountTheirWidth)
{
    Renderer r{"日\tx\ne\u0301\tx\n", 4};
    TabulationHighlighter tabs;
    r.run(tabs);
    EXPECT_EQ(r.rows(), (std::vector<std::string>{"日  x|.....", "e\u0301   x|....."}));
}

TEST(Tabulation, ColumnsCountFromTheBufferLineWhateverTheScroll)
{
    // The row starts after the first tab, as a horizontally scrolled one does.
    Renderer r{"\tx\t\n", 4};
    auto& row = r.display.lines()[0];
    row.erase(row.begin(), row.end());
    // The atom starts at byte 1, past the first tab, and runs to the start of the next line. In
    // the buffer line x stands in column 4 and the second tab in column 5, so it fills three
    // columns up to 8.
    row.push_back(DisplayAtom{r.buffer, {{0, 1}, {1, 0}}});
    TabulationHighlighter tabs;
    r.run(tabs);
    EXPECT_EQ(r.rows(), (std::vector<std::string>{"x   |...."}));
}

TEST(Tabulation, ReplacedTabsAreOnlyCounted)
{
    Renderer r{"\ta\tb\n", 4};
    auto& row = r.display.lines()[0];
    // Splitting after byte 1 leaves the first tab alone in its atom, so the replacement covers
    // nothing else. That tab still counts as four columns: the second one stands in column 5 and
    // gets three spaces, where counting from the one-column "T" would give two.
    row.split(row.begin(), BufferCoord{0, 1});
    row.begin()->replace(String{"T"});
    TabulationHighlighter tabs;
    r.run(tabs);
    EXPECT_EQ(r.rows(), (std::vector<std::string>{"Ta   b|......"}));
}

TEST(ShowWhitespaces, SymbolsFacesAndIndentation)
{
    struct Case
    {
        std::vector<String> params;
        const char* text;
        int indentwidth;
        std::vector<std::string> rows;
    };
    // The indent marker takes the place of the space in column 4, so eight leading spaces show one
    // and four show none; an indent width of 0 turns markers off. A pad of two columns is drawn
    // only as often as it fits: after the arrow three columns remain, which hold one 日 and leave
    // one unfilled.
    const Case cases[] = {
        {{}, "  x\t\n", 4, {"··x→¬|ww.ww"}},
        {{}, "        x\n", 4, {"····│···x¬|wwwwiwww.w"}},
        {{}, "    x\n", 4, {"····x¬|wwww.w"}},
        {{}, "        x\n", 0, {"········x¬|wwwwwwww.w"}},
        {{}, "\tx\ta\n", 4, {"→   x→  a¬|wwww.www.w"}},
        {{}, "a\u00a0b\u202fc\n", 4, {"a⍽b⍽c¬|.w.w.w"}},
        {{"-only-trailing"}, "a b  \n", 4, {"a b··¬|...www"}},
        {{"-only-trailing"}, "   \n", 4, {"···¬|wwww"}},
        {{"-spc", ""}, "        x y\n", 4, {"    │   x y¬|wwwwiwww.w.w"}},
        {{"-tab", "", "-lf", ""}, "\tx\n", 4, {"\tx|w."}},
        {{"-tab", ">", "-tabpad", "-"}, "\tx\n", 4, {">---x¬|wwww.w"}},
        {{"-tabpad", "日"}, "\tx\ta\n", 4, {"→日x→日a¬|www.www.w"}},
        {{"-tabpad", ""}, "\tx\n", 4, {"\tx¬|w.w"}},
        {{"-indent", ""}, "        x\n", 4, {"········x¬|wwwwwwww.w"}},
    };
    for (const auto& c : cases)
    {
        Renderer r{c.text, 4, c.indentwidth};
        auto highlighter = ShowWhitespacesHighlighter::create(c.params, nullptr);
        r.run(*highlighter);
        EXPECT_EQ(r.rows(), c.rows) << c.text;
    }
}

// A zero-width pad code point counts one column rather than dividing by zero.
TEST(ShowWhitespaces, ZeroWidthTabpadDrawsATab)
{
    for (const char* pad : {"\u0301", "\u200b"})
    {
        Renderer r{"\tx\n", 4};
        auto highlighter = ShowWhitespacesHighlighter::create({"-tabpad", pad}, nullptr);
        r.run(*highlighter);
        // The tab spans four columns: the arrow and three pads counted as one each. The pads add
        // no face letters, being zero columns wide, which leaves one letter each for the arrow, x
        // and the line feed symbol.
        const std::string row = "→" + std::string{pad} + pad + pad + "x¬|w.w";
        EXPECT_EQ(r.rows(), (std::vector<std::string>{row}));
    }
}

TEST(ShowWhitespaces, ShownTabsAreNotExpandedAgain)
{
    Renderer r{"\tx\n", 4};
    auto highlighter = ShowWhitespacesHighlighter::create({}, nullptr);
    TabulationHighlighter tabs;
    // The whitespace highlighter has to run first: it replaces the tab, and the tab highlighter
    // then only counts it. The other way round there would be no tab left to show.
    r.run(*highlighter);
    r.run(tabs);
    EXPECT_EQ(r.rows(), (std::vector<std::string>{"→   x¬|wwww.w"}));
}

TEST(ShowWhitespaces, CreationErrors)
{
    // When two switches are wrong, the message does not follow the order they were given in:
    // -indent is reported over -tab, and -nbsp over -spc. Length is counted in characters, not
    // bytes, so "日" is accepted elsewhere while "日本" is refused here.
    const std::pair<std::vector<String>, const char*> cases[] = {
        {{"-tab", "ab"}, "-tab expects a single character or empty parameter"},
        {{"-tab", "ab", "-indent", "||"}, "-indent expects a single character or empty parameter"},
        {{"-spc", "..", "-nbsp", "éé"}, "-nbsp expects a single character or empty parameter"},
        {{"-tabpad", "日本"}, "-tabpad expects a single character or empty parameter"},
        {{"x"}, "wrong argument count"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { ShowWhitespacesHighlighter::create(c.first, nullptr); }),
                  c.second);
}

} // namespace
