// Windows: scrolling and positioning tables, the window's hooks, top-line
// tracking across edits, the redraw test field by field, the display setup
// (scroll offset, cursor tracking, empty windows, a tab under the cursor),
// profiling, and the buffer/screen coordinate mapping on random buffers.

#include "command_manager.hh"
#include "error_of.hh"
#include "stderr_capture.hh"
#include "window_fixture.hh"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Drives windows through WindowFixture, often from tables of cases: a case builds a fixture, sets
// options, position or selections, usually draws with rows(), and then checks the position, the
// rows or the coordinate mapping. Drawing is the central step, since it moves the view to the
// cursor unless told not to and refreshes the display buffer that the mapping and the redraw test
// rely on. Options and faces are global, and the fixture's constructor resets several of them, so
// a test changes them after building its fixture. The hook tests record hook parameters through a
// command of their own.
TEST(Window, ScrollingAndPositioning)
{
    struct Case
    {
        const char* what;
        DisplayCoord dimensions;
        DisplayCoord start;
        std::function<void(Window&)> op;
        DisplayCoord expected;
    };
    const Case cases[] = {
        {"scroll up past the top", {10, 20}, {5, 3}, [](Window& w) { w.scroll(LineCount{-100}); },
         {0, 3}},
        {"scroll down", {10, 20}, {5, 3}, [](Window& w) { w.scroll(LineCount{4}); }, {9, 3}},
        {"scroll left past column 0", {10, 20}, {5, 3},
         [](Window& w) { w.scroll(ColumnCount{-5}); }, {5, 0}},
        {"scroll right", {10, 20}, {5, 3}, [](Window& w) { w.scroll(ColumnCount{2}); }, {5, 5}},
        {"line at the height is outside", {10, 20}, {5, 3},
         [](Window& w) { w.display_line_at(12, 10); }, {5, 3}},
        {"negative display line", {10, 20}, {5, 3}, [](Window& w) { w.display_line_at(12, -1); },
         {5, 3}},
        {"line at the top", {10, 20}, {5, 3}, [](Window& w) { w.display_line_at(12, 0); },
         {12, 3}},
        {"line above its display line", {10, 20}, {5, 3},
         [](Window& w) { w.display_line_at(3, 5); }, {0, 3}},
        {"column at", {10, 20}, {5, 3}, [](Window& w) { w.display_column_at(30, 4); }, {5, 26}},
        {"column at the width is outside", {10, 20}, {5, 3},
         [](Window& w) { w.display_column_at(30, 20); }, {5, 3}},
        {"center line", {10, 20}, {0, 0}, [](Window& w) { w.center_line(15); }, {10, 0}},
        {"center in one line", {1, 20}, {0, 0}, [](Window& w) { w.center_line(15); }, {15, 0}},
        {"center in no line", {0, 20}, {4, 0}, [](Window& w) { w.center_line(15); }, {4, 0}},
        {"center column", {10, 20}, {0, 0}, [](Window& w) { w.center_column(25); }, {0, 15}},
        {"position past the end", {10, 20}, {0, 0},
         [](Window& w) { w.set_position({100, -3}); }, {29, 0}},
        {"negative position line", {10, 20}, {7, 7}, [](Window& w) { w.set_position({-2, 4}); },
         {0, 4}},
    };
    for (const auto& c : cases)
    {
        WindowFixture f{numbered_lines(30), c.dimensions};
        f.window->set_position(c.start);
        c.op(*f.window);
        // Nothing is drawn in this test, so the position is what the operation left, without any
        // correction towards the cursor.
        EXPECT_EQ(f.window->position(), c.expected) << c.what;
    }
}

// Hook commands record "<hook param>" as they run; actions may act too.
struct WindowHooks : testing::Test
{
    WindowHooks()
    {
        reset_display_options();
        commands.register_command("record",
                                  [this](const ParametersParser&, Context& context,
                                         const ShellContext& shell)
                                  {
                                      // The result of the lookup is used unchecked, so this
                                      // command can only run from a hook, which provides the
                                      // variable.
                                      const String param =
                                          shell.env_vars.find(StringView{"hook_param"})->value;
                                      // Recorded before the action runs, so hooks that the action
                                      // triggers are listed after the one that caused them.
                                      seen.emplace_back(param.c_str());
                                      if (action) action(context, param);
                                  });
    }
    // The hooks sit in the global scope and outlive the test, but the command they run belongs to
    // this fixture's manager. Left in place, they would run in later tests that create windows.
    ~WindowHooks() { GlobalScope::instance().hooks().remove_hooks(Regex{"test"}); }

    // Adds a global hook under the group name that the destructor removes; its filter matches
    // whatever parameter the hook is run with.
    void hook(Hook hook)
    {
        Context context{Context::EmptyContextFlag{}};
        GlobalScope::instance().hooks().add_hook(hook, "test", HookFlags::None, Regex{".*"},
                                                 "record", context);
    }

    CommandManager commands;
    std::vector<std::string> seen;
    std::function<void(Context&, StringView)> action;
};

TEST_F(WindowHooks, CreationReportsEveryVisibleOptionOnce)
{
    hook(Hook::WinCreate);
    hook(Hook::WinSetOption);
    // A WinCreate hook setting a window option is reported once, last.
    action = [](Context& context, StringView param)
    {
        if (param == "win")
            context.window().options().get_local_option("tabstop").set_from_strings({"3"});
    };
    // Building the fixture creates the window, so both hooks have already run when the checks
    // begin.
    WindowFixture f{"abc\n"};

    size_t visible = 0;
    for ([[maybe_unused]] const auto& option : f.window->options().flatten_options()) ++visible;
    // One entry per visible option, plus the "win" of WinCreate. An option set at several levels
    // counts once, with the value the window sees: tabstop is reported as 3 and not also as the
    // global 8.
    ASSERT_EQ(seen.size(), visible + 1);
    EXPECT_EQ(seen.front(), "win");
    EXPECT_EQ(seen.back(), "tabstop=3");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "indentwidth=4"), 1);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& s) { return s.starts_with("tabstop="); }),
              1);

    // Later changes at any visible level are reported as they happen.
    seen.clear();
    action = nullptr;
    // The window has no indentwidth of its own, so the buffer's new value is the one visible
    // through it and the change is reported.
    f.buffer.options().get_local_option("indentwidth").set_from_strings({"2"});
    EXPECT_EQ(seen, (std::vector<std::string>{"indentwidth=2"}));
}

TEST_F(WindowHooks, ResizeHookRunsOnceWithTheLatestSize)
{
    hook(Hook::WinResize);
    WindowFixture f{"abc\n", {10, 20}};
    // The fixture's own set_dimensions leaves a resize pending. It is reported and discarded here
    // so that the checks below start from nothing.
    f.window->run_resize_hook_ifn();
    seen.clear();

    // Setting the size the window already has leaves nothing to report.
    f.window->set_dimensions({10, 20});
    f.window->run_resize_hook_ifn();
    EXPECT_TRUE(seen.empty());

    // Two changes before the hook runs are reported as one, with the last size as lines and
    // columns. The second call below finds nothing pending.
    f.window->set_dimensions({5, 30});
    f.window->set_dimensions({7, 40});
    f.window->run_resize_hook_ifn();
    f.window->run_resize_hook_ifn();
    EXPECT_EQ(seen, (std::vector<std::string>{"7.40"}));
}

TEST_F(WindowHooks, BufferWithoutHooksRunsNone)
{
    hook(Hook::WinCreate);
    hook(Hook::WinSetOption);
    hook(Hook::WinResize);
    hook(Hook::WinClose);
    // The flag belongs to the buffer and is there before the window is created, so even WinCreate
    // stays silent.
    WindowFixture f{"abc\n", {10, 20}, Buffer::Flags::NoHooks};
    f.window->set_dimensions({3, 3});
    f.window->run_resize_hook_ifn();
    f.window->run_hook_in_own_context(Hook::WinClose, "win");
    EXPECT_TRUE(seen.empty());
}

TEST_F(WindowHooks, OwnContextIsADraftOnTheWindowAtTheBufferStart)
{
    hook(Hook::WinClose);
    WindowFixture f{"abc\ndef\n"};
    f.select({{{1, 1}, {1, 2}}});
    action = [&](Context& context, StringView)
    {
        EXPECT_EQ(&context.window(), f.window.get());
        EXPECT_TRUE(context.flags() & Context::Flags::Draft);
        EXPECT_EQ(context.name(), "client0");
        EXPECT_EQ(context.selections().main().cursor(), BufferCoord(0, 0));
        context.selections_write_only() = SelectionList{f.buffer, Selection{{1, 0}}};
    };
    f.window->run_hook_in_own_context(Hook::WinClose, "win", "client0");
    // Also proves that the hook ran: the expectations inside the action would otherwise be skipped
    // without notice.
    EXPECT_EQ(seen, (std::vector<std::string>{"win"}));
    EXPECT_EQ(f.context().selections().main().cursor(), BufferCoord(1, 2));
}

TEST(Window, BuiltinGroupTakesItsThreeNamesOnce)
{
    HighlighterGroup group{HighlightPass::All};
    setup_builtin_highlighters(group);
    EXPECT_EQ(group.get_child("tabulations").passes(), HighlightPass::Replace);
    EXPECT_EQ(group.get_child("unprintable").passes(), HighlightPass::Colorize);
    EXPECT_EQ(group.get_child("selections").passes(), HighlightPass::Colorize);
    // The names are already in the group by now, so a second setup fails; the function is meant
    // for a group that has not been through it.
    EXPECT_FALSE(error_of([&] { setup_builtin_highlighters(group); }).empty());
}

TEST(Window, TopLineFollowsEditsAboveIt)
{
    struct Case
    {
        const char* what;
        std::function<void(Buffer&)> edit;
        LineCount expected;
    };
    // The top line starts at 10. Three lines inserted above push it to 13, and two erased above
    // pull it to 8. An erasure from 8 to 12 swallows the top line, which then falls back to the
    // start of the erasure. In the last case two insertions give 12 and five erasures bring it to
    // 7.
    const Case cases[] = {
        {"three lines inserted above", [](Buffer& b) { b.insert({2, 0}, "a\nb\nc\n"); }, 13},
        {"erasure reaching past the top", [](Buffer& b) { b.erase({8, 0}, {12, 0}); }, 8},
        {"erasure above", [](Buffer& b) { b.erase({1, 0}, {3, 0}); }, 8},
        {"edit on the top line", [](Buffer& b) { b.insert({10, 0}, "x\ny\n"); }, 10},
        {"edit below", [](Buffer& b) { b.insert({15, 0}, "x\ny\n"); }, 10},
        {"insertion then erasure",
         [](Buffer& b)
         {
             b.insert({0, 0}, "a\nb\n");
             b.erase({0, 0}, {5, 0});
         },
         7},
    };
    for (const auto& c : cases)
    {
        WindowFixture f{numbered_lines(30)};
        f.context().ensure_cursor_visible = false;
        f.window->set_position({10, 0});
        // The first draw fixes the buffer state that the second one compares with; the edit in
        // between is what moves the top line.
        f.rows();
        c.edit(f.buffer);
        f.rows();
        EXPECT_EQ(f.window->position().line, c.expected) << c.what;
    }

    // After a clear the stored position is kept as it is.
    WindowFixture f{numbered_lines(30)};
    f.context().ensure_cursor_visible = false;
    f.window->set_position({10, 0});
    f.rows();
    f.window->clear_display_buffer();
    f.buffer.insert({2, 0}, "a\nb\n");
    f.rows();
    EXPECT_EQ(f.window->position().line, 10);
}

TEST(Window, NeedsRedrawAnswersForEachField)
{
    struct Case
    {
        const char* what;
        std::function<void(WindowFixture&)> change;
        bool expected;
    };
    // Each change touches one thing the drawn rows could depend on. The target column is the
    // exception: it affects later vertical movement but not what is shown, so it must not cause a
    // redraw. The face cases cover the global, buffer and window levels, and a face that takes its
    // value from another.
    const Case cases[] = {
        {"nothing", [](WindowFixture&) {}, false},
        {"top line", [](WindowFixture& f) { f.window->scroll(LineCount{1}); }, true},
        {"first column", [](WindowFixture& f) { f.window->scroll(ColumnCount{1}); }, true},
        {"dimensions", [](WindowFixture& f) { f.window->set_dimensions({9, 20}); }, true},
        {"buffer edit", [](WindowFixture& f) { f.buffer.insert({5, 0}, "x"); }, true},
        {"main index",
         [](WindowFixture& f) { f.context().selections_write_only().set_main_index(0); }, true},
        {"selection count", [](WindowFixture& f) { f.select({{{1, 0}, {1, 2}}}); }, true},
        {"anchor", [](WindowFixture& f) { f.select({{{1, 1}, {1, 2}}, {{3, 0}, {3, 1}}}); },
         true},
        {"cursor", [](WindowFixture& f) { f.select({{{1, 0}, {1, 3}}, {{3, 0}, {3, 1}}}); },
         true},
        {"target column alone",
         [](WindowFixture& f)
         {
             f.select({{{1, 0}, BufferCoordAndTarget{{1, 2}, 7, 7}}, {{3, 0}, {3, 1}}});
         },
         false},
        {"global face",
         [](WindowFixture&) { GlobalScope::instance().faces().add_face("Marked", "green", true); },
         true},
        {"buffer face",
         [](WindowFixture& f) { f.buffer.faces().add_face("Error", "green", true); }, true},
        {"window face",
         [](WindowFixture& f) { f.window->faces().add_face("NewFace", "green", true); }, true},
        {"face defined from another",
         [](WindowFixture& f) { f.window->faces().add_face("Marked", "Error", true); }, true},
    };
    for (const auto& c : cases)
    {
        WindowFixture f{numbered_lines(30)};
        // Given without a main index, the last selection is the main one, which makes setting
        // index 0 in a case below a real change.
        f.select({{{1, 0}, {1, 2}}, {{3, 0}, {3, 1}}});
        f.rows();
        // The starting point of each case: right after a draw nothing is due. Without this check,
        // a true answer below could come from something other than the change.
        EXPECT_FALSE(f.window->needs_redraw(f.context())) << c.what;
        c.change(f);
        EXPECT_EQ(f.window->needs_redraw(f.context()), c.expected) << c.what;
        // Drawing must take in the changed field as well, or the window would ask to be redrawn
        // forever.
        f.rows();
        EXPECT_FALSE(f.window->needs_redraw(f.context())) << c.what;
        // A face added to the global scope outlives the fixture, so the letter faces are restored
        // for whatever runs next.
        define_letter_faces();
    }
}

// Counts its runs of each pass; in the Move pass it puts a widget of
// `width` columns at the left of every row.
struct ProbeHighlighter : Highlighter
{
    ProbeHighlighter(int width = 0) : Highlighter{HighlightPass::All}, width{width} {}

    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange) override
    {
        ++runs;
        // A probe of width 0 draws nothing and serves only as a counter.
        if (context.pass != HighlightPass::Move or width == 0) return;
        for (auto& line : display_buffer.lines())
            line.insert(line.begin(), DisplayAtom{String{'#', ColumnCount{width}}});
    }
    void do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const override
    {
        // Announces the same columns that do_highlight inserts, and for the same pass. The window
        // sets them aside when it works out how much text fits; without this the inserted atom
        // would push the rows past the window's width.
        if (context.pass == HighlightPass::Move) setup.widget_columns += width;
    }

    int width;
    int runs = 0;
};

TEST(Window, EmptyWindowsShowNothingAndRunNoHighlighter)
{
    for (DisplayCoord dimensions : {DisplayCoord{0, 20}, DisplayCoord{10, 0}})
    {
        WindowFixture f{"abc\n", dimensions};
        auto probe = make_unique_ptr<ProbeHighlighter>();
        // Taken before the probe is moved into the group. Ownership changes hands but the object
        // stays where it is, so the reference holds as long as the window does.
        auto& runs = probe->runs;
        f.window->highlighters().group().add_child("probe", std::move(probe), false);
        EXPECT_TRUE(f.rows().empty());
        EXPECT_EQ(runs, 0);
        // Even with nothing to show, the update records the buffer's timestamp, so the empty
        // display counts as current.
        EXPECT_EQ(f.window->display_buffer().timestamp(), f.buffer.timestamp());
    }
}

TEST(Window, DisplaySetupKeepsTheCursorInView)
{
    struct Case
    {
        const char* what;
        int lines;
        DisplayCoord dimensions;
        DisplayCoord scrolloff;
        BufferCoord cursor;
        DisplayCoord expected_position;
        size_t expected_rows;
    };
    const Case cases[] = {
        {"short buffer", 3, {10, 20}, {0, 0}, {0, 0}, {0, 0}, 3},
        // The cursor's row is at most height - offset - 1; the rows below
        // the buffer's end stay empty.
        {"last line with offset 2", 40, {10, 20}, {2, 0}, {39, 0}, {32, 0}, 8},
        {"line below with offset 2", 40, {10, 20}, {2, 0}, {20, 0}, {13, 0}, 10},
        {"offset capped at half the height", 40, {4, 20}, {9, 0}, {20, 0}, {19, 0}, 4},
        // The cursor's row stays even when the offset asks for a row below it.
        {"one line, offset 1, last line", 3, {1, 20}, {1, 0}, {2, 0}, {2, 0}, 1},
        {"one line, offset 1, middle line", 3, {1, 20}, {1, 0}, {1, 0}, {1, 0}, 1},
        {"one line, offset 1, first line", 3, {1, 20}, {1, 0}, {0, 0}, {0, 0}, 1},
        {"two lines, offset 1, last line", 3, {2, 20}, {1, 0}, {2, 0}, {2, 0}, 1},
    };
    for (const auto& c : cases)
    {
        WindowFixture f{numbered_lines(c.lines), c.dimensions};
        GlobalScope::instance().options()["scrolloff"].set<DisplayCoord>(c.scrolloff);
        f.select({{c.cursor, c.cursor}});
        const auto rows = f.rows();
        EXPECT_EQ(f.window->position(), c.expected_position) << c.what;
        ASSERT_EQ(rows.size(), c.expected_rows) << c.what;
        const auto shown = f.window->display_coord(c.cursor);
        ASSERT_TRUE(shown) << c.what;
        EXPECT_EQ(rows[(size_t)(int)shown->line].substr(0, 7),
                  "line " + std::to_string((int)c.cursor.line) +
                      (c.cursor.line < 10 ? " " : ""))
            << c.what;
    }
}

TEST(Window, CursorColumnScrollsHorizontally)
{
    struct Case
    {
        const char* what;
        ColumnCount start;
        ColumnCount cursor;
        ColumnCount scrolloff;
        ColumnCount expected;
    };
    // The window is 80 columns wide. To the right, the cursor lands in the last column less the
    // offset: 150 - 80 + 1 = 71, or 76 with offset 5. To the left, it lands in the first column
    // plus the offset: 20, or 15 with offset 5. Column 60 is already visible from 40, so nothing
    // moves.
    const Case cases[] = {
        {"far right", 0, 150, 0, 71},
        {"far right with offset", 0, 150, 5, 76},
        {"left of the view", 100, 20, 0, 20},
        {"left of the view with offset", 100, 20, 5, 15},
        {"inside the view", 40, 60, 0, 40},
    };
    for (const auto& c : cases)
    {
        WindowFixture f{std::string(200, 'x') + "\n", {5, 80}};
        GlobalScope::instance().options()["scrolloff"].set<DisplayCoord>({0, c.scrolloff});
        f.window->set_position({0, c.start});
        f.select({{{0, (int)c.cursor}, {0, (int)c.cursor}}});
        f.rows();
        EXPECT_EQ(f.window->position().column, c.expected) << c.what;
    }
}

// Long lines of tabs, of which the window expands only what it shows: the
// rows are the lines expanded whole and cut at the scroll column, and the
// scroll column keeps the cursor in view as for any line.
TEST(Window, LongLinesOfTabsShowWhatAWholeExpansionWould)
{
    const std::vector<std::string> lines = {
        std::string(400, '\t') + "end",
        "a\tbc\t" + std::string(300, 'x') + "\t\ty",
        std::string(30, '\t'),
        "short",
    };
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // A simple reference expansion to compare the window with. It takes bytes for columns, which
    // holds because the lines are ASCII. A tab fills up to the next stop: at column 3 with tab
    // stop 8 it adds five spaces, at column 8 a full eight.
    auto expand = [](const std::string& line, int tabstop)
    {
        std::string res;
        for (char c : line)
            res += c == '\t' ? std::string((size_t)(tabstop - (int)res.size() % tabstop), ' ')
                             : std::string(1, c);
        // The added space stands for the line feed, which rows show as a space.
        return res + " ";
    };
    struct Case
    {
        int tabstop, scrolloff, start;
        BufferCoord cursor;
    };
    // The cursors lie on tabs, on text and near line ends, with starting columns before and after
    // them. A tab stop of 1024 makes a single tab wider than the 30 columns of the window.
    const Case cases[] = {
        {8, 0, 0, {0, 0}},     {8, 0, 0, {0, 403}},  {8, 3, 0, {0, 200}},
        {7, 2, 500, {0, 399}}, {8, 0, 0, {1, 150}},  {3, 5, 2000, {2, 29}},
        {8, 0, 0, {3, 4}},     {8, 0, 3000, {0, 10}}, {1024, 0, 0, {0, 399}},
        {1024, 3, 0, {2, 3}},
    };
    for (const Case& c : cases)
    {
        WindowFixture f{text, {4, 30}};
        GlobalScope::instance().options()["tabstop"].set<int>(c.tabstop);
        GlobalScope::instance().options()["scrolloff"].set<DisplayCoord>({0, c.scrolloff});
        f.window->set_position({0, c.start});
        f.select({{c.cursor, c.cursor}});
        const std::vector<std::string> rows = f.rows();
        const std::string where = "tabstop " + std::to_string(c.tabstop) + ", cursor " +
                                  std::to_string((int)c.cursor.line) + "." +
                                  std::to_string((int)c.cursor.column);

        const std::string cursor_line = lines[(size_t)(int)c.cursor.line];
        // The width of the text before the cursor is its column; the 1 taken off is the space that
        // the expansion adds for the line feed.
        const int cursor_column = (int)expand(cursor_line.substr(0, (size_t)(int)c.cursor.column),
                                              c.tabstop).size() - 1;
        // A tab under the cursor is shown whole.
        int start = c.start;
        if (cursor_line[(size_t)(int)c.cursor.column] == '\t')
        {
            // The first stop after the cursor. With tab stop 8 and the cursor on byte 200 of the
            // first line, the tab runs from column 1600 to 1608, so the view must start at 1578 or
            // later to show its end.
            const int tab_end = cursor_column + c.tabstop - cursor_column % c.tabstop;
            if (tab_end - start > 30) start = tab_end - 30;
        }
        // The inner part keeps the cursor, less the offset, from falling left of the view; the
        // outer one keeps it from falling off the right. A tab wider than the window cannot be
        // shown whole, and its start wins: for byte 399 with tab stop 1024 the tab's end asks for
        // column 409570, but the cursor's column 408576 is the smaller and is taken.
        const int first =
            std::max(std::max(0, std::min(start, cursor_column - c.scrolloff)),
                     cursor_column + c.scrolloff - 30 + 1);
        EXPECT_EQ(f.window->position().column, first) << where;
        ASSERT_EQ(rows.size(), lines.size()) << where;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            const std::string expanded = expand(lines[i], c.tabstop);
            // A line that ends before the scroll column gives an empty row, not a missing one, so
            // the row count still matches the lines.
            const std::string shown =
                (int)expanded.size() > first ? expanded.substr((size_t)first, 30) : "";
            EXPECT_EQ(rows[i].substr(0, rows[i].rfind('|')), shown) << where << ", row " << i;
        }
    }
}

TEST(Window, TabUnderTheCursorIsShownWhole)
{
    WindowFixture f{"abcdefgh\tx\n", {3, 10}};
    f.select({{{0, 8}, {0, 8}}});
    // The tab runs from column 8 to 16, and 16 - 10 = 6 is the first column from which all of it
    // fits. The cursor face covers all eight of its cells.
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"gh        |..CCCCCCCC"}));
    EXPECT_EQ(f.window->position().column, 6);

    // Not on a tab: the plain cursor rule.
    f.select({{{0, 7}, {0, 7}}});
    // Undoes the scroll of the first draw; from column 6 the cursor would already be in view and
    // the position would stay there. Column 7 fits from 0, so the tab may now be cut at the edge
    // after two cells.
    f.window->set_position({0, 0});
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"abcdefgh  |.......C.."}));
}

TEST(Window, WidgetColumnsStayWhileTheTextScrolls)
{
    WindowFixture f{"abcdefghijklmnop\nxy\n", {2, 8}};
    f.window->highlighters().group().add_child("probe", make_unique_ptr<ProbeHighlighter>(3),
                                               false);
    f.select({{{0, 10}, {0, 10}}});
    // Three of the eight columns go to the widget, which leaves five for text. The cursor in
    // column 10 needs a first column of 10 - 5 + 1 = 6, so g to k are shown. The second line ends
    // before column 6, and its row is the widget alone.
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"###ghijk|.......C", "###|..."}));
    EXPECT_EQ(f.window->last_display_setup().widget_columns, 3);

    // A widget cell maps to the start of the row's first buffer atom.
    EXPECT_EQ(f.window->buffer_coord({0, 1}), BufferCoord(0, 6));
    // Cell 3 is the first one after the widget and shows column 6, so cell 4 is column 7.
    EXPECT_EQ(f.window->buffer_coord({0, 4}), BufferCoord(0, 7));
}

TEST(Window, ProfilingWritesOneLinePerUpdate)
{
    WindowFixture f{"abc\n"};
    // Set after the fixture is built, because its constructor sets this option back to none.
    GlobalScope::instance().options()["debug"].set<DebugFlags>(DebugFlags::Profile);
    const std::string output = capture_stderr([&] { f.rows(); });
    GlobalScope::instance().options()["debug"].set<DebugFlags>(DebugFlags::None);
    EXPECT_THAT(output, testing::MatchesRegex("window display update for 'win' took [0-9]+ us\n"));

    // A window on a buffer with the Debug flag draws without writing a profile line, even with
    // profiling on.
    WindowFixture debug{"abc\n", {10, 20}, Buffer::Flags::Debug};
    GlobalScope::instance().options()["debug"].set<DebugFlags>(DebugFlags::Profile);
    const std::string none = capture_stderr([&] { debug.rows(); });
    GlobalScope::instance().options()["debug"].set<DebugFlags>(DebugFlags::None);
    EXPECT_EQ(none, "");
}

TEST(Window, CoordinateMappingOfSpecialCells)
{
    WindowFixture f{"ab\tc\nxyz\n", {5, 20}};
    f.rows();
    // A tab is a replaced range: all its cells map to it, and it maps to
    // where its replacement starts.
    EXPECT_EQ(f.window->display_coord({0, 2}), DisplayCoord(0, 2));
    // The tab at byte 2 fills cells 2 to 7, so cell 5 lies inside it and the c after it starts at
    // cell 8.
    EXPECT_EQ(f.window->buffer_coord({0, 5}), BufferCoord(0, 2));
    EXPECT_EQ(f.window->display_coord({0, 3}), DisplayCoord(0, 8));
    // Right of a line's end: its last byte, the end of line.
    EXPECT_EQ(f.window->buffer_coord({1, 15}), BufferCoord(1, 3));
    // Rows and coordinates not shown.
    EXPECT_FALSE(f.window->buffer_coord({2, 0}));
    EXPECT_FALSE(f.window->buffer_coord({0, -1}));
    EXPECT_FALSE(f.window->buffer_coord({-1, 0}));
    EXPECT_FALSE(f.window->display_coord({2, 0}));

    // Both mappings read the last drawn rows, so once these are cleared neither has an answer,
    // even for the first cell.
    f.window->clear_display_buffer();
    EXPECT_FALSE(f.window->display_coord({0, 0}));
    EXPECT_FALSE(f.window->buffer_coord({0, 0}));
}

TEST(Window, CoordinatesRoundTripOnRandomBuffers)
{
    // A mix of widths zero, one and two, of one-byte and longer characters, of tabs and a control
    // character that get replaced, and of a byte that is not valid UTF-8.
    const char* const pieces[] = {"a", "b", " ", "\t", "é", "中", "\xcc\x81", "\x01", "\xff"};
    // The fixed seed gives the same buffers on each run, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 random{14};
    size_t shown = 0;
    for (int round = 0; round < 60; ++round)
    {
        std::string text;
        const int lines = 1 + (int)(random() % 12);
        for (int l = 0; l < lines; ++l)
        {
            const int length = (int)(random() % 20);
            for (int i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
            text += '\n';
        }
        WindowFixture f{text, {1 + (LineCount)(int)(random() % 8), 5 + (int)(random() % 40)}};
        GlobalScope::instance().options()["tabstop"].set<int>(1 + (int)(random() % 8));
        // Lets the random position below stand; otherwise the draw would scroll back to the cursor
        // at the buffer's start.
        f.context().ensure_cursor_visible = false;
        f.window->set_position({(int)(random() % lines), (int)(random() % 6)});
        f.rows();
        const DisplayBuffer& display = f.window->display_buffer();

        for (LineCount line = 0; line < f.buffer.line_count(); ++line)
        {
            const StringView content = f.buffer[line];
            bool after_zero_width = false;
            // Steps by whole characters, so a coordinate is a byte offset that falls on the start
            // of one.
            for (auto it = content.begin(); it != content.end(); utf8::to_next(it, content.end()))
            {
                const BufferCoord coord{line, (int)(it - content.begin())};
                const Codepoint c = utf8::codepoint(it, content.end());
                // Reads whether the previous character was zero-width and stores the same for this
                // one in a single step. It must come before the continue statements below, or
                // characters that are not shown would leave the flag stale.
                const bool follows_mark = std::exchange(after_zero_width, codepoint_width(c) == 0);
                const auto cell = f.window->display_coord(coord);
                if (not cell) continue;
                const auto& row = display.lines()[(size_t)(int)cell->line];
                // A zero-width mark has no cell of its own.
                if (cell->column >= row.length() or codepoint_width(c) == 0) continue;
                ++shown;
                const auto back = f.window->buffer_coord(*cell);
                ASSERT_TRUE(back) << "round " << round;
                const std::string where = "round " + std::to_string(round) + " at " +
                                          std::to_string((int)line) + "." +
                                          std::to_string((int)coord.column) + " of " +
                                          testing::PrintToString(std::string{content.begin(),
                                                                             content.end()});
                // Neighbouring replacements (tabs, unprintable characters) merge
                // into one atom, which maps to its start, and a mark at the start of
                // an atom takes the cell of the character it follows: the cell
                // still maps to a character shown there.
                if (c == '\t' or c < 0x20 or follows_mark)
                    EXPECT_EQ(f.window->display_coord(*back), cell) << where;
                else
                    EXPECT_EQ(*back, coord) << where;
                // Both cells of a wide character map to its start. The length check leaves out one
                // whose second cell falls outside the row.
                if (codepoint_width(c) == 2 and cell->column + 1 < row.length())
                {
                    EXPECT_EQ(f.window->buffer_coord({cell->line, cell->column + 1}), coord)
                        << "second half, " << where;
                }
            }
        }
        // Every cell of a row shows some buffer position.
        for (size_t r = 0; r < display.lines().size(); ++r)
            for (ColumnCount x = 0; x < display.lines()[r].length(); ++x)
                EXPECT_TRUE(f.window->buffer_coord({(int)r, x})) << "round " << round;

        // Stale after an edit until the next update.
        f.buffer.insert({0, 0}, "q");
        // The insertion changes the buffer's timestamp, and the drawn rows no longer describe it.
        // The mapping refuses to answer until the next draw rather than give positions in the old
        // text.
        EXPECT_FALSE(f.window->display_coord({0, 0}));
        EXPECT_FALSE(f.window->buffer_coord({0, 0}));
        f.rows();
        EXPECT_TRUE(f.window->buffer_coord({0, 0}));
    }
    // Guards against the loop passing because it skipped nearly everything: more than 500
    // characters must have made the round trip.
    EXPECT_GT(shown, 500u);
}

TEST(Window, ShowMatchingLooksOnlyAtTheShownText)
{
    using Rows = std::vector<std::string>;
    struct Case
    {
        const char* what;
        const char* text;
        std::vector<String> params;
        BufferCoord cursor;
        std::vector<Codepoint> pairs;
        Rows rows;
    };
    const std::vector<Codepoint> brackets{'(', ')', '{', '}', '[', ']', '<', '>'};
    // The cursor shows as C and a found partner as m. In the first case the nested pair is
    // counted, so the partner is the bracket at column 6 and not the one at 4. A partner on the
    // fourth line is not marked in a window of two rows, and a pair whose two characters are equal
    // gets no match, since opening and closing cannot be told apart.
    const Case cases[] = {
        {"opening", "(a(b)c)\n", {}, {0, 0}, brackets, {"(a(b)c) |C.....m."}},
        {"closing", "(a(b)c)\n", {}, {0, 6}, brackets, {"(a(b)c) |m.....C."}},
        {"partner below the window", "(\na\nb\n)\n", {}, {0, 0}, brackets,
         {"( |C.", "a |.."}},
        {"after a pair without -previous", "(a) b\n", {}, {0, 3}, brackets, {"(a) b |...C.."}},
        {"same opening and closing", "|a|\n", {}, {0, 0}, {'|', '|'}, {"|a| |C..."}},
        {"-previous at the buffer start", "a(b)\n", {"-previous"}, {0, 0}, brackets,
         {"a(b) |C...."}},
    };
    for (const auto& c : cases)
    {
        WindowFixture f{c.text, {2, 10}};
        // This option is not among those the fixture resets, which is why the usual brackets are
        // set again after the loop.
        GlobalScope::instance()
            .options()["matching_pairs"]
            .set(Vector<Codepoint, MemoryDomain::Options>{c.pairs.begin(), c.pairs.end()});
        f.add("match", "show-matching", c.params);
        f.select({{c.cursor, c.cursor}});
        EXPECT_EQ(f.rows(), c.rows) << c.what;
    }
    GlobalScope::instance()
        .options()["matching_pairs"]
        .set(Vector<Codepoint, MemoryDomain::Options>{brackets.begin(), brackets.end()});
}

TEST(Window, ContextSeesTheWindowScope)
{
    // Declared before the fixture so that it is destroyed later: the fixture's context ends up on
    // this buffer.
    Buffer other{"other", Buffer::Flags::None, lines_of("x\n")};
    WindowFixture f{"abc\n"};
    f.window->options().get_local_option("tabstop").set<int>(2);
    // The window's own value hides the global 8 that the fixture set, so the context looks options
    // up from the window outwards.
    EXPECT_EQ(f.context().options()["tabstop"].get<int>(), 2);
    // The cast makes both sides pointers to the same base, so the comparison is of one object's
    // address.
    EXPECT_EQ(&f.context().scope(), static_cast<Scope*>(f.window.get()));

    Context empty{Context::EmptyContextFlag{}};
    EXPECT_EQ(error_of([&] { empty.window(); }), "no window in context");
    EXPECT_FALSE(empty.has_window());

    // Switching buffer drops the link.
    f.context().change_buffer(other);
    // The window draws the buffer it was built on, so after the switch the context no longer has a
    // window to offer until one is set.
    EXPECT_FALSE(f.context().has_window());
}

} // namespace
