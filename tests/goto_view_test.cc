// The goto and view menus on a window: targets on the window's edges and by
// display lines, centring on a counted line, and every view entry against the
// window's position with the scroll offsets.
#include "window_fixture.hh"

#include "keys.hh"
#include "option_manager.hh"

#include <gtest/gtest.h>

#include <limits>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Feeds keys to the input handler of a window and compares the main selection and the window's top
// line and first column with computed values. Coordinates are zero-based, while a count typed
// before g is one-based. Calling rows() builds the display, which the display-line motions use
// when it exists, so tests call it or leave it out on purpose. The scroll offsets live in the
// global scope and outlast a window, so a test that changes them has to set them back.
struct MenuWindow : WindowFixture
{
    // The expected positions below are worked out from these 20 lines and 40 columns unless a test
    // passes its own size.
    explicit MenuWindow(const std::string& text, DisplayCoord dimensions = {20, 40})
        : WindowFixture{text, dimensions}
    {
    }

    // Feeds keys as typed, keeping the last error's message.
    void type(const char* keys)
    {
        for (Key key : parse_keys(keys))
        {
            // The try sits inside the loop so that an error on one key does not drop the rest:
            // "Vxj" records the error for x and still scrolls on j.
            try
            {
                handler->handle_key(key);
            }
            catch (runtime_error& error)
            {
                last_error = error.what().str().c_str();
            }
        }
    }

    BufferCoord cursor() { return context().selections().main().cursor(); }
    BufferCoord anchor() { return context().selections().main().anchor(); }
    int top() { return (int)window->position().line; }
    int first_column() { return (int)window->position().column; }
    std::string mode() { return handler->current_mode().name().str().c_str(); }

    // Holds the latest error and is not cleared by later keys that succeed, so a check at the end
    // of a test covers all the keys typed before it.
    std::string last_error = "no error";
};

void set_scrolloff(int lines, int columns)
{
    GlobalScope::instance().options()["scrolloff"].set<DisplayCoord>({lines, columns});
}

TEST(GotoMenu, WindowEdges)
{
    MenuWindow w{numbered_lines(100)};
    w.window->set_position({30, 0});
    w.select({{{50, 2}, {50, 3}}});
    w.type("gt");
    EXPECT_EQ(w.cursor(), (BufferCoord{30, 0}));
    EXPECT_EQ(w.anchor(), (BufferCoord{30, 0}));
    w.type("gb");
    EXPECT_EQ(w.cursor(), (BufferCoord{49, 0}));
    w.type("gc");
    EXPECT_EQ(w.cursor(), (BufferCoord{40, 0}));
    w.type("Gt");
    EXPECT_EQ(w.anchor(), (BufferCoord{40, 0}));
    EXPECT_EQ(w.cursor(), (BufferCoord{30, 0}));
    EXPECT_EQ(w.top(), 30);
    EXPECT_EQ(w.last_error, "no error");
}

TEST(GotoMenu, WindowBottomPastTheBufferAndWithoutLines)
{
    MenuWindow w{numbered_lines(5)};
    w.select({{{2, 1}, {2, 1}}});
    w.type("gb");
    EXPECT_EQ(w.cursor(), (BufferCoord{4, 0}));

    // A window of no lines has no bottom: nothing moves.
    MenuWindow empty{numbered_lines(5), {0, 40}};
    empty.select({{{2, 1}, {2, 1}}});
    empty.type("gbGb");
    EXPECT_EQ(empty.cursor(), (BufferCoord{2, 1}));
    EXPECT_EQ(empty.anchor(), (BufferCoord{2, 1}));
    EXPECT_EQ(empty.last_error, "no error");
    // The top is defined by the window's position alone, so gt works even without any lines.
    empty.type("gt");
    EXPECT_EQ(empty.cursor(), (BufferCoord{0, 0}));
}

TEST(GotoMenu, CountCentresTheWindowOnTheUnclampedLine)
{
    MenuWindow w{numbered_lines(100)};
    w.type("50g");
    EXPECT_EQ(w.cursor(), (BufferCoord{49, 0}));
    EXPECT_EQ(w.top(), 39);

    MenuWindow small{"a\nb\nc\n", {2, 10}};
    small.type("5g");
    EXPECT_EQ(small.cursor(), (BufferCoord{2, 0}));
    // The count names line index 4. The cursor is clamped to the last line, 2, but the top is 4 -
    // 2 / 2 = 3, already past the end of the buffer.
    EXPECT_EQ(small.top(), 3);
}

TEST(GotoMenu, DisplayLinesKeepTheDisplayColumn)
{
    MenuWindow w{"\tx\nabcdefghijk\nab\n\ty\n"};
    w.select({{{0, 1}, {0, 1}}});
    // Lays the text out so that gd can follow display rows; it is repeated before each motion to
    // keep the display current.
    w.rows();
    w.type("gd");
    // The x after the tab is byte 1 but display column 8. On a line without tabs column 8 is byte
    // 8.
    EXPECT_EQ(w.cursor(), (BufferCoord{1, 8}));
    w.rows();
    w.type("gd");
    // The line is too short for column 8: its end.
    EXPECT_EQ(w.cursor(), (BufferCoord{2, 2}));
    w.rows();
    w.type("gd");
    // Back on column 8 past a tab.
    EXPECT_EQ(w.cursor(), (BufferCoord{3, 1}));
    w.rows();
    w.type("Gu");
    // Unlike Gt, Gu leaves the anchor on the cursor's new position here.
    EXPECT_EQ(w.anchor(), (BufferCoord{2, 2}));
    EXPECT_EQ(w.cursor(), (BufferCoord{2, 2}));
    EXPECT_EQ(w.last_error, "no error");
}

TEST(GotoMenu, DisplayLinesFallBackToBufferLines)
{
    // The display was never built: buffer lines, with the tab stops.
    MenuWindow w{"\tx\nabcdefghijk\n"};
    // Calling rows() before the motion would build the display and bypass the fallback under test.
    w.select({{{0, 1}, {0, 1}}});
    w.type("gd");
    EXPECT_EQ(w.cursor(), (BufferCoord{1, 8}));
}

// One row of the table: keys to type and the state expected afterwards. The defaults stand for an
// unscrolled column, no error and normal mode, so a row spells out only what differs.
struct ViewCase
{
    const char* name;
    const char* keys;
    int top;
    int first_column = 0;
    const char* error = "no error";
    const char* mode = "normal";
};

TEST(ViewMenu, EveryEntryWithTheScrollOffsets)
{
    // The cursor on line 50, byte 50 of a line starting with a tab.
    std::string text = numbered_lines(100);
    const std::string long_line = "\t" + std::string(80, 'x') + "\n";
    text.replace(text.find("line 50\n"), 8, long_line);
    const std::vector<std::tuple<int, int, std::vector<ViewCase>>> tables = {
        {3, 0,
         {
             {"vv centres", "vv", 40},
             {"vc centres", "vc", 40},
             {"vt", "vt", 47},
             {"vb", "vb", 34},
             {"vm counts the tab as one column", "vm", 0, 30},
             {"v<lt>", "v<lt>", 0, 50},
             {"v<gt>", "v<gt>", 0, 11},
             {"vh at the first column", "vh", 0, 0},
             {"vl", "vl", 0, 1},
             {"3vl then vh", "3vlvh", 0, 2},
             {"vj", "vj", 1},
             {"3vj", "3vj", 3},
             {"vk at the top", "vk", 0},
             {"vV is not mapped", "vV", 0, 0, "key not mapped"},
             {"vx is not mapped", "vx", 0, 0, "key not mapped"},
             {"v waits", "v", 0, 0, "no error", "next-key[view]"},
             {"v<esc>", "v<esc>", 0},
             {"v<a-j> closes silently", "v<a-j>", 0},
             {"Vjjj<esc>", "Vjjj<esc>", 3},
             {"3Vjj<esc> scrolls by the count each time", "3Vjj<esc>", 6},
             {"Vx stays open", "Vx", 0, 0, "key not mapped", "next-key[view]"},
             {"Vx then j", "Vxj", 1, 0, "key not mapped", "next-key[view]"},
         }},
        {15, 0,
         {
             {"vt with a margin of (20 - 1) / 2", "vt", 41},
             {"vb with a margin of (20 - 1) / 2", "vb", 40},
         }},
        {0, 0,
         {
             {"vt without margin", "vt", 50},
             {"vb without margin", "vb", 31},
         }},
        {0, 5,
         {
             {"v<lt> with a column margin", "v<lt>", 0, 45},
             {"v<gt> with a column margin", "v<gt>", 0, 16},
         }},
    };
    for (auto& [lines, columns, cases] : tables)
    {
        for (const ViewCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            MenuWindow w{text};
            set_scrolloff(lines, columns);
            w.select({{{50, 50}, {50, 50}}});
            w.type(c.keys);
            EXPECT_EQ(w.top(), c.top);
            EXPECT_EQ(w.first_column(), c.first_column);
            EXPECT_EQ(w.last_error, c.error);
            EXPECT_EQ(w.mode(), c.mode);
            // The view never moves the selections.
            EXPECT_EQ(w.cursor(), (BufferCoord{50, 50}));
            EXPECT_EQ(w.anchor(), (BufferCoord{50, 50}));
        }
    }
    set_scrolloff(0, 0);
}

TEST(ViewMenu, KeepsTheViewWhereItPutsIt)
{
    MenuWindow w{numbered_lines(100)};
    w.select({{{50, 0}, {50, 0}}});
    w.type("vt");
    // With this flag off, the redraw in rows() keeps the position that vt chose.
    EXPECT_FALSE(w.context().ensure_cursor_visible);
    w.rows();
    EXPECT_EQ(w.top(), 50);

    // The last line at the top: vj does nothing.
    w.window->set_position({99, 0});
    w.type("vj");
    EXPECT_EQ(w.top(), 99);
}

TEST(ViewMenu, HugeHorizontalScrollsSaturate)
{
    MenuWindow w{numbered_lines(30)};
    // The second scroll would overflow an int if simply added to the first, so the column has to
    // stop at the maximum.
    w.type("2147483647vl2147483647vl");
    EXPECT_EQ(w.first_column(), std::numeric_limits<int>::max());
    const auto rows = w.rows();
    ASSERT_FALSE(rows.empty());
    // Drawing from that column must cope with it too; the row has no text left to show.
    EXPECT_EQ(rows[1], "|");
    w.type("2147483647vh");
    EXPECT_EQ(w.first_column(), 0);
    w.type("2147483647vj");
    // Vertical scrolling stops at the last of the 30 lines, index 29, however large the count.
    EXPECT_EQ(w.top(), 29);
    w.type("2147483647vk");
    EXPECT_EQ(w.top(), 0);
    EXPECT_EQ(w.last_error, "no error");
}

} // namespace
