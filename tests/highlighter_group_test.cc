// The highlighter tree: path operations and their messages, completion of
// paths, pass filtering through nested groups, error containment per node,
// unique ids silencing outer levels, children added or removed while they
// draw, and the passes switch.

#include "context.hh"
#include "error_of.hh"
#include "highlighter_group.hh"
#include "stderr_capture.hh"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

using namespace Jexmire;

namespace
{

// Records each call in a shared log as "<name>:<pass>"; may carry a unique
// id and may fail.
class Recorder : public Highlighter
{
public:
    // The log is taken by reference and kept, so the string has to outlive the recorder. With the
    // defaults a recorder draws in the Colorize pass, has no unique id and does not fail.
    Recorder(std::string& log, const char* name, HighlightPass passes = HighlightPass::Colorize,
             const char* unique_id = nullptr, bool fails = false)
        : Highlighter{passes}, m_log{log}, m_name{name}, m_unique_id{unique_id}, m_fails{fails}
    {
    }

    // A level's ids are gathered through this before the levels outside it draw. A recorder
    // without an id adds nothing, so the list stays empty for it.
    void fill_unique_ids(Vector<StringView>& ids) const override
    {
        if (m_unique_id) ids.push_back(m_unique_id);
    }

private:
    void do_highlight(HighlightContext context, DisplayBuffer&, BufferRange) override
    {
        // A silenced highlighter skips itself; the tree merely hands down the disabled ids. The
        // null test has to come first, since no StringView may be built from a null id here.
        // Returning before the log is written means a silenced recorder leaves no trace in it.
        if (m_unique_id and std::find(context.disabled_ids.begin(), context.disabled_ids.end(),
                                      StringView{m_unique_id}) != context.disabled_ids.end())
            return;
        // The pass is logged as its bit value: Replace is 1, Wrap 2, Move 4 and Colorize 8, so a
        // recorder "c" drawing in the Colorize pass adds "c:8 ".
        m_log += m_name + ":" + std::to_string((int)context.pass) + " ";
        // Throwing after the log entry lets a test see that a failing recorder was reached.
        if (m_fails) throw runtime_error("broken");
    }
    // Adds one per recorder asked, which turns line_count into a count of the recorders that took
    // part in the setup.
    void do_compute_display_setup(HighlightContext, DisplaySetup& setup) const override
    {
        ++setup.line_count;
    }

    std::string& m_log;
    std::string m_name;
    const char* m_unique_id;
    bool m_fails;
};

struct Fixture
{
    Context context{Context::EmptyContextFlag{}};
    DisplaySetup setup{};
    DisplayBuffer display;
    // The tests that use the fixture declare it before their trees, so this string outlives the
    // recorders that refer to it.
    std::string log;

    // Starts with no disabled ids, so any silencing seen in a test comes from the levels of the
    // tree itself.
    HighlightContext with(HighlightPass pass) { return {context, setup, pass, {}}; }
    UniquePtr<Highlighter> recorder(const char* name,
                                    HighlightPass passes = HighlightPass::Colorize,
                                    const char* unique_id = nullptr, bool fails = false)
    {
        return make_unique_ptr<Recorder>(log, name, passes, unique_id, fails);
    }
};

TEST(HighlighterTree, PathOperations)
{
    Fixture f;
    // The root accepts all passes, so it can hold children of any kind; the group below takes
    // Colorize alone and is what the mismatch cases are tried on.
    HighlighterGroup root{HighlightPass::All};
    auto group = make_unique_ptr<HighlighterGroup>(HighlightPass::Colorize);
    // The group gets its child before it is moved into the root, because the local pointer is
    // empty after the move.
    group->add_child("leaf", f.recorder("leaf"), false);
    root.add_child("g", std::move(group), false);
    // Adding takes the id as it stands, slash included. Looking it up is another matter: get_child
    // splits "a/b" at the slash and searches for "a", which fails.
    root.add_child("a/b", f.recorder("slash"), false);
    root.add_child("top", f.recorder("top", HighlightPass::Replace), false);

    struct Case
    {
        std::function<void()> operation;
        // The text error_of gives back, which is "no error" when the operation throws nothing.
        const char* error;
    };
    // The cases share one tree, so refused operations must leave it as it was. A slash at the end
    // or the start leaves an empty id to look up: "g/" searches g for '', and "/g" searches the
    // root for ''. "top/" fails differently, since top is a leaf and cannot be asked for any
    // child. Removing does not walk a path, so the error for "g/leaf" names the whole text. The
    // passes are checked for an overriding add as well, before leaf is replaced.
    const Case cases[] = {
        {[&] { root.get_child("g/leaf"); }, "no error"},
        {[&] { root.get_child("missing"); }, "no such id: 'missing'"},
        {[&] { root.get_child("g/missing"); }, "no such id: 'missing'"},
        {[&] { root.get_child("g/"); }, "no such id: ''"},
        {[&] { root.get_child("/g"); }, "no such id: ''"},
        {[&] { root.get_child("top/"); }, "this highlighter does not hold children"},
        {[&] { root.get_child("g/leaf/x"); }, "this highlighter does not hold children"},
        {[&] { root.get_child("a/b"); }, "no such id: 'a'"},
        {[&] { root.add_child("g", f.recorder("x"), false); }, "duplicate id: 'g'"},
        {[&]
         { root.get_child("g").add_child("r", f.recorder("r", HighlightPass::Replace), false); },
         "cannot add that highlighter to this group, passes don't match"},
        {[&] { root.get_child("g").add_child("leaf", f.recorder("r", HighlightPass::Move), true); },
         "cannot add that highlighter to this group, passes don't match"},
        {[&] { root.remove_child("nothing"); }, "no such id: 'nothing'"},
        {[&] { root.remove_child("g/leaf"); }, "no such id: 'g/leaf'"},
        {[&] { root.get_child("top").add_child("x", f.recorder("x"), false); },
         "this highlighter does not hold children"},
        {[&] { root.get_child("top").remove_child("x"); },
         "this highlighter does not hold children"},
        {[&] { root.get_child("top").complete_child("", 0, false); },
         "this highlighter does not hold children"},
        {[&] { root.complete_child("nothing/x", 9, false); }, "no such id: 'nothing'"},
    };
    // The operations have no text to print, so a failure is identified by its index in the table.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(error_of(cases[i].operation), cases[i].error) << "case " << i;

    // The table compares message texts; this checks the type of the exception too.
    EXPECT_THROW(root.get_child("missing"), child_not_found);
    EXPECT_FALSE(root.get_child("top").has_children());
    Vector<StringView> ids;
    // A recorder without an id and the highlighter's own defaults must leave the list untouched.
    root.get_child("top").fill_unique_ids(ids);
    EXPECT_TRUE(ids.empty());

    // Replacing keeps the place; an absent id with override appends; an id
    // holding "/" is removed whole.
    root.add_child("g", f.recorder("new-g", HighlightPass::Replace), true);
    // The override flag permits replacement but does not demand that the id exists.
    root.add_child("fresh", f.recorder("fresh", HighlightPass::Replace), true);
    root.remove_child("a/b");
    // All three highlighters expected in the log take the Replace pass, so one draw in that pass
    // shows their order: new-g in the place of the old group, then top, then fresh at the end.
    root.highlight(f.with(HighlightPass::Replace), f.display, {});
    EXPECT_EQ(f.log, "new-g:1 top:1 fresh:1 ");
}

TEST(HighlighterTree, Completion)
{
    Fixture f;
    HighlighterGroup root{HighlightPass::All};
    auto group = make_unique_ptr<HighlighterGroup>(HighlightPass::All);
    group->add_child("inner", f.recorder("inner"), false);
    group->add_child("sub", make_unique_ptr<HighlighterGroup>(HighlightPass::All), false);
    root.add_child("group", std::move(group), false);
    root.add_child("gleaf", f.recorder("gleaf"), false);

    // Both ids start with "g". The leaf is offered first although the group was added before it,
    // so the result is not in order of insertion. A child that can hold others gets a trailing
    // slash, ready for the next part of the path.
    auto all = root.complete_child("g", 1, false);
    EXPECT_EQ(all.candidates, (CandidateList{"gleaf", "group/"})) << "ranked";
    EXPECT_EQ(all.flags, Completions::Flags::Menu);
    // The last argument restricts the candidates to groups, which drops gleaf; the Menu flag is
    // then absent.
    auto groups = root.complete_child("", 0, true);
    EXPECT_EQ(groups.candidates, (CandidateList{"group/"}));
    EXPECT_EQ(groups.flags, Completions::Flags::None);
    // The text before the slash picks the group, and the rest is completed inside it. Positions
    // refer to the whole path: "group/" is six bytes long, so the empty rest starts and ends at 6
    // instead of 0.
    auto nested = root.complete_child("group/", 6, false);
    EXPECT_EQ(nested.candidates, (CandidateList{"inner", "sub/"}));
    EXPECT_EQ(nested.start, 6);
    EXPECT_EQ(nested.end, 6);
}

TEST(HighlighterTree, PassesAndErrors)
{
    Fixture f;
    HighlighterGroup root{HighlightPass::All};
    // Accepts two passes, so the whole group is left out of Replace and Wrap. Within it, c and m
    // are still filtered by their own passes.
    auto group = make_unique_ptr<HighlighterGroup>(HighlightPass::Colorize | HighlightPass::Move);
    group->add_child("c", f.recorder("c"), false);
    group->add_child("m", f.recorder("m", HighlightPass::Move), false);
    root.add_child("g", std::move(group), false);
    // Takes every pass and fails in each of the four below. It stands before r, so that r being
    // drawn shows that a failure does not stop the siblings after it.
    root.add_child("bad", f.recorder("bad", HighlightPass::All, nullptr, true), false);
    root.add_child("r", f.recorder("r", HighlightPass::Replace), false);

    for (auto pass : {HighlightPass::Replace, HighlightPass::Wrap, HighlightPass::Move,
                      HighlightPass::Colorize})
    {
        // Captured once per pass, so the comparison also proves that the error is reported a
        // single time and does not leave the root's highlight call.
        const std::string errors =
            capture_stderr([&] { root.highlight(f.with(pass), f.display, {}); });
        EXPECT_EQ(errors, "Error while highlighting: broken\n");
    }
    // Replace gives "bad:1 r:1", Wrap gives "bad:2", Move gives "m:4 bad:4" and Colorize gives
    // "c:8 bad:8".
    EXPECT_EQ(f.log, "bad:1 r:1 bad:2 m:4 bad:4 c:8 bad:8 ");

    // Setup is filtered by pass as drawing is: c and r do not take Move, so two of the four
    // recorders add to the count.
    root.compute_display_setup(f.with(HighlightPass::Move), f.setup);
    EXPECT_EQ(f.setup.line_count, 2) << "the setup of m and bad";
}

TEST(HighlighterTree, UniqueIdsSilenceOuterLevels)
{
    Fixture f;
    // The levels are chained from the outside in, each built on the one that encloses it, and
    // drawing an inner level draws the outer ones first.
    Highlighters global;
    Highlighters buffer{global};
    Highlighters window{buffer};
    global.group().add_child("wrap", f.recorder("global-wrap", HighlightPass::Colorize, "wrap"),
                             false);
    global.group().add_child("plain", f.recorder("global-plain"), false);
    buffer.group().add_child(
        "numbers", f.recorder("buffer-numbers", HighlightPass::Colorize, "line-numbers"), false);
    // The id sits one group deeper than the window's own children, so it is found only if ids are
    // gathered through nested groups.
    auto nested = make_unique_ptr<HighlighterGroup>(HighlightPass::All);
    nested->add_child("wrap", f.recorder("window-wrap", HighlightPass::Colorize, "wrap"), false);
    window.group().add_child("nested", std::move(nested), false);

    // The window's "wrap" silences the one in global, while "line-numbers" has no second holder
    // and stays. The ids decide this, not the child names: the buffer's child is called "numbers".
    window.highlight(f.with(HighlightPass::Colorize), f.display, {});
    EXPECT_EQ(f.log, "global-plain:8 buffer-numbers:8 window-wrap:8 ");

    f.log.clear();
    // Drawing from the buffer leaves the window out, ids included, so the global wrap is drawn
    // again.
    buffer.highlight(f.with(HighlightPass::Colorize), f.display, {});
    EXPECT_EQ(f.log, "global-wrap:8 global-plain:8 buffer-numbers:8 ");

    // A level without children disables nothing and still passes drawing on to its parent.
    Highlighters empty{global};
    f.log.clear();
    empty.highlight(f.with(HighlightPass::Colorize), f.display, {});
    EXPECT_EQ(f.log, "global-wrap:8 global-plain:8 ");
}

// Logs its name, then changes the tree as a command sent by its shell would.
class Meddler : public Highlighter
{
public:
    Meddler(std::string& log, std::function<void()> action)
        : Highlighter{HighlightPass::Colorize}, m_log{log}, m_action{std::move(action)}
    {
    }

private:
    void do_highlight(HighlightContext, DisplayBuffer&, BufferRange) override
    {
        // Logged before the action, so the entry stands ahead of anything the action brings about.
        m_log += "meddler:8 ";
        m_action();
    }

    std::string& m_log;
    std::function<void()> m_action;
};

TEST(HighlighterTree, ChildrenChangedWhileTheyDraw)
{
    struct Case
    {
        const char* what;
        // Gets the root and the fixture as arguments, because both are made anew for each case
        // after this table is built.
        std::function<void(HighlighterGroup&, Fixture&)> action;
        const char* first_pass;
        const char* second_pass;
    };
    // The rules these cases fix: a child removed before its turn is not drawn in the running pass,
    // one already drawn is unaffected, and a child added or put in as a replacement waits for the
    // next pass. The replacement m2 then draws in the place m had.
    const Case cases[] = {
        {"removes itself", [](HighlighterGroup& g, Fixture&) { g.remove_child("m"); },
         "a:8 meddler:8 b:8 c:8 ", "a:8 b:8 c:8 "},
        {"removes the next one", [](HighlighterGroup& g, Fixture&) { g.remove_child("b"); },
         "a:8 meddler:8 c:8 ", "a:8 meddler:8 c:8 "},
        {"removes an earlier one", [](HighlighterGroup& g, Fixture&) { g.remove_child("a"); },
         "a:8 meddler:8 b:8 c:8 ", "meddler:8 b:8 c:8 "},
        {"adds one",
         [](HighlighterGroup& g, Fixture& f) { g.add_child("d", f.recorder("d"), false); },
         "a:8 meddler:8 b:8 c:8 ", "a:8 meddler:8 b:8 c:8 d:8 "},
        {"replaces itself",
         [](HighlighterGroup& g, Fixture& f) { g.add_child("m", f.recorder("m2"), true); },
         "a:8 meddler:8 b:8 c:8 ", "a:8 m2:8 b:8 c:8 "},
    };
    for (const auto& c : cases)
    {
        Fixture f;
        HighlighterGroup root{HighlightPass::All};
        root.add_child("a", f.recorder("a"), false);
        bool done = false;
        auto meddle = [&]
        {
            // std::exchange returns the old value, so the action runs at the first draw alone.
            // Without this, the second pass of "removes the next one" would try to remove b again
            // and throw.
            if (not std::exchange(done, true)) c.action(root, f);
        };
        // Placed second, so that it has a sibling already drawn and two still to come.
        root.add_child("m", make_unique_ptr<Meddler>(f.log, meddle), false);
        root.add_child("b", f.recorder("b"), false);
        root.add_child("c", f.recorder("c"), false);
        {
            // As in a window's redraw, which keeps removed children alive.
            const HighlighterDrawingScope drawing;
            root.highlight(f.with(HighlightPass::Colorize), f.display, {});
        }
        EXPECT_EQ(f.log, c.first_pass) << c.what;
        f.log.clear();
        // Runs outside the drawing scope, as the tree no longer changes; it shows the state the
        // action left behind.
        root.highlight(f.with(HighlightPass::Colorize), f.display, {});
        EXPECT_EQ(f.log, c.second_pass) << c.what;
    }
}

TEST(HighlighterTree, ParsePasses)
{
    struct Case
    {
        const char* text;
        const char* expected; // the pass bits or the error
    };
    // Names are combined as bits: replace, wrap and move give 1 + 2 + 4 = 7, and naming colorize
    // twice still gives 8. An entirely empty text has an error of its own, while an empty name
    // beside a "|" counts as an invalid name. Case matters, and "all" is not accepted as a name.
    const Case cases[] = {
        {"colorize", "8"},
        {"replace|wrap|move", "7"},
        {"colorize|colorize", "8"},
        {"", "no passes specified"},
        {"colorize|", "invalid highlight pass: "},
        {"|move", "invalid highlight pass: "},
        {"Colorize", "invalid highlight pass: Colorize"},
        {"move||wrap", "invalid highlight pass: "},
        {"move|all", "invalid highlight pass: all"},
    };
    for (const auto& c : cases)
    {
        std::string result;
        const String error = error_of([&] { result = std::to_string((int)parse_passes(c.text)); });
        // The numeric result is compared if parsing succeeded, the message otherwise, so one
        // column of the table serves both.
        EXPECT_EQ(error == "no error" ? result : std::string{error.c_str()}, c.expected) << c.text;
    }
}

} // namespace

namespace
{

TEST(HighlighterTree, SharedHighlightersLiveForOneRun)
{
    // Needs a process in which no other instance is alive at this point.
    EXPECT_FALSE(SharedHighlighters::has_instance());
    {
        SharedHighlighters shared;
        // Stops the test on failure, since the calls to instance() below rely on there being one.
        ASSERT_TRUE(SharedHighlighters::has_instance());
        EXPECT_EQ(&SharedHighlighters::instance(), &shared);
        EXPECT_EQ(shared.passes(), HighlightPass::All);

        std::string log;
        shared.add_child("lang", make_unique_ptr<HighlighterGroup>(HighlightPass::All), false);
        shared.get_child("lang").add_child(
            "kw", make_unique_ptr<Recorder>(log, "kw", HighlightPass::Replace), false);
        // Looks the child up by its path, and finds the same Replace recorder that was added
        // through the group.
        EXPECT_EQ(shared.get_child("lang/kw").passes(), HighlightPass::Replace);
        EXPECT_EQ(error_of([&] { SharedHighlighters::instance().get_child("lang/none"); }),
                  "no such id: 'none'");
    }
    // Leaving the block destroyed the object, and that alone must clear the registered instance so
    // that another can be made later.
    EXPECT_FALSE(SharedHighlighters::has_instance());
}

} // namespace
