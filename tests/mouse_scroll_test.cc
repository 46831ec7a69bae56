// Keys that need a window: page scrolling with its page sizes and huge counts,
// wheel scrolling, mouse presses, drags and releases, and hidden selections on
// the mode line.
#include "window_fixture.hh"

#include "keys.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Drives a window's key handler with typed, mouse and wheel keys and checks the top line, the
// selections and the mode line that result. Each test builds its own WindowFixture over numbered
// lines, so positions and selections do not carry from one test to the next, while the steps
// inside a test build on each other. Typed keys go through parse_keys; mouse and wheel keys are
// put together by hand from modifier bits. Coordinates are zero-based pairs of line and column.
void type(WindowFixture& f, const char* keys)
{
    for (Key key : parse_keys(keys)) f.handler->handle_key(key);
}

BufferCoord main_cursor(WindowFixture& f)
{
    return f.context().selections().main().cursor();
}

// Kind, button and extra modifiers share one set of flags, while the position travels encoded in
// the key's value, so a Control click is a plain click with one more flag.
Key mouse(Key::Modifiers kind, Key::MouseButton button, DisplayCoord pos,
          Key::Modifiers extra = Key::Modifiers::None)
{
    return {kind | Key::to_modifier(button) | extra, encode_coord(pos)};
}

// The amount sits above the low 16 bits and keeps its sign, so wheel(-5) scrolls up.
Key wheel(int amount)
{
    return {Key::Modifiers{(amount << 16) | (int)Key::Modifiers::Scroll}, 0};
}

TEST(Scroll, PagesAndHalfPages)
{
    struct Case
    {
        const char* keys;
        DisplayCoord dimensions;
        LineCount start;
        LineCount top;
    };
    const Case cases[] = {
        {"<c-d>", {24, 80}, 0, 11},
        {"<c-f>", {24, 80}, 0, 22},
        {"2<c-f>", {24, 80}, 0, 44},
        {"<pagedown>", {24, 80}, 0, 22},
        {"<c-b>", {24, 80}, 50, 28},
        {"<c-u>", {3, 80}, 5, 5},
        {"<c-f>", {1, 80}, 5, 5},
        {"<c-b>", {1, 80}, 5, 5},
        {"2147483647<c-f>", {24, 80}, 3, 99},
        {"2147483647<c-b>", {24, 80}, 50, 0},
        {"2147483647<c-d>", {2, 80}, 3, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        WindowFixture f{numbered_lines(100), c.dimensions};
        f.window->set_position({c.start, 0});
        type(f, c.keys);
        EXPECT_EQ(f.window->position().line, c.top);
    }
}

TEST(Scroll, PageScrollDragsTheMainSelectionIntoView)
{
    WindowFixture f{numbered_lines(100), {24, 80}};
    f.select({{{0, 2}, {0, 2}}});
    type(f, "<c-d>");
    EXPECT_EQ(main_cursor(f), (BufferCoord{11, 2}));
    EXPECT_EQ(f.context().selections().main().anchor(), (BufferCoord{11, 2}));
}

TEST(Scroll, WheelScrollsAndKeepsSelectionsUnlessDragging)
{
    WindowFixture f{numbered_lines(100), {10, 80}};
    f.rows();
    f.handler->handle_key(wheel(3));
    EXPECT_EQ(f.window->position().line, 3);
    EXPECT_EQ(main_cursor(f), (BufferCoord{0, 0}));
    EXPECT_FALSE(f.context().ensure_cursor_visible);

    f.handler->handle_key(wheel(-5));
    EXPECT_EQ(f.window->position().line, 0);

    f.rows();
    f.handler->handle_key(mouse(Key::Modifiers::MousePress, Key::MouseButton::Left, {1, 2}));
    f.handler->handle_key(wheel(20));
    EXPECT_EQ(f.window->position().line, 20);
    EXPECT_EQ(main_cursor(f), (BufferCoord{20, 2}));
    EXPECT_EQ(f.context().selections().main().anchor(), (BufferCoord{1, 2}));
}

TEST(Mouse, PressDragAndReleaseMakeOneSelectionInOneHistoryStep)
{
    WindowFixture f{numbered_lines(10), {10, 80}};
    f.rows();
    f.handler->handle_key(mouse(Key::Modifiers::MousePress, Key::MouseButton::Left, {1, 2}));
    EXPECT_EQ(main_cursor(f), (BufferCoord{1, 2}));
    f.handler->handle_key(mouse(Key::Modifiers::MousePos, Key::MouseButton::Left, {2, 1}));
    f.handler->handle_key(mouse(Key::Modifiers::MouseRelease, Key::MouseButton::Left, {2, 4}));
    const SelectionList& sels = f.context().selections();
    ASSERT_EQ(sels.size(), 1u);
    EXPECT_EQ(sels.main().anchor(), (BufferCoord{1, 2}));
    EXPECT_EQ(main_cursor(f), (BufferCoord{2, 4}));

    // One undo has to return to the selection before the press. If the press or the move were
    // steps of their own, the cursor would land on {1, 2} or {2, 1}.
    type(f, "<a-u>");
    EXPECT_EQ(main_cursor(f), (BufferCoord{0, 0}));
}

TEST(Mouse, ControlClicksAndRightClicks)
{
    WindowFixture f{numbered_lines(10), {10, 80}};
    f.select({{{0, 1}, {0, 3}}});
    f.rows();
    f.handler->handle_key(mouse(Key::Modifiers::MousePress, Key::MouseButton::Left, {3, 2},
                                Key::Modifiers::Control));
    // The release carries no Control flag and still must not drop the added selection.
    f.handler->handle_key(mouse(Key::Modifiers::MouseRelease, Key::MouseButton::Left, {3, 2}));
    ASSERT_EQ(f.context().selections().size(), 2u);
    EXPECT_EQ(main_cursor(f), (BufferCoord{3, 2}));

    f.handler->handle_key(mouse(Key::Modifiers::MousePress, Key::MouseButton::Right, {5, 0},
                                Key::Modifiers::Control));
    ASSERT_EQ(f.context().selections().size(), 1u);
    // The anchor is that of the first selection, not of the click at {3, 2} that was main until
    // now.
    EXPECT_EQ(f.context().selections().main().anchor(), (BufferCoord{0, 1}));
    EXPECT_EQ(main_cursor(f), (BufferCoord{5, 0}));

    f.handler->handle_key(mouse(Key::Modifiers::MousePress, Key::MouseButton::Right, {2, 2}));
    EXPECT_EQ(f.context().selections().main().anchor(), (BufferCoord{0, 1}));
    EXPECT_EQ(main_cursor(f), (BufferCoord{2, 2}));
}

TEST(Mouse, OutsideTheTextAndWithoutAPress)
{
    WindowFixture f{numbered_lines(3), {10, 80}};
    f.select({{{1, 1}, {1, 1}}});
    f.rows();
    f.handler->handle_key(mouse(Key::Modifiers::MouseRelease, Key::MouseButton::Left, {0, 0}));
    EXPECT_EQ(main_cursor(f), (BufferCoord{1, 1}));

    // The buffer has three lines, so row 8 shows no text: the press selects nothing and does not
    // scroll.
    f.handler->handle_key(mouse(Key::Modifiers::MousePress, Key::MouseButton::Left, {8, 0}));
    EXPECT_EQ(main_cursor(f), (BufferCoord{1, 1}));
    EXPECT_FALSE(f.context().ensure_cursor_visible);
    EXPECT_EQ(f.window->position().line, 0);
}

TEST(ModeLine, CountsHiddenSelections)
{
    WindowFixture f{numbered_lines(100), {10, 80}};
    f.select({{{0, 0}, {0, 0}}, {{50, 0}, {50, 0}}});
    f.window->set_position({45, 0});
    f.rows();
    std::string text;
    for (const DisplayAtom& atom : f.handler->mode_info().display_line)
        text += std::string{atom.content().data(), (size_t)(int)atom.content().length()};
    EXPECT_EQ(text, "2 sels (2) (1 hidden)");
}

} // namespace
