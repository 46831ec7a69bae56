// Highlighters that reach beyond themselves: references into the shared tree
// (paths, passes, cycles in drawing and in the display setup, errors), the
// dynamic regex with its option and expression getters and a real shell, and
// highlighter errors and removals met while a window draws.

#include "event_manager.hh"
#include "shell_manager.hh"
#include "stderr_capture.hh"
#include "window_fixture.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Rows = std::vector<std::string>;

UniquePtr<Highlighter> make(const char* type, std::vector<String> params,
                            Highlighter* parent = nullptr)
{
    return HighlighterRegistry::instance().find(StringView{type})->value.factory(params, parent);
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++count;
    return count;
}

struct Shared : testing::Test
{
    SharedHighlighters shared;
};

TEST_F(Shared, ReferencesResolveAtEveryRedraw)
{
    WindowFixture f{"abc\n", {1, 8}};
    f.add("ref", "ref", {"lang/kw"});
    std::string errors;
    // A dangling path shows nothing and reports nothing.
    errors = capture_stderr([&] { EXPECT_EQ(f.rows(), (Rows{"abc |C..."})); });
    EXPECT_EQ(errors, "");
    shared.add_child("lang", make("group", {}), false);
    shared.get_child("lang").add_child("kw", make("regex", {"b", "0:Marked"}), false);
    EXPECT_EQ(f.rows(), (Rows{"abc |Cr.."}));
    shared.get_child("lang").remove_child("kw");
    EXPECT_EQ(f.rows(), (Rows{"abc |C..."}));
    shared.get_child("lang").add_child("kw", make("regex", {"c", "0:Marked"}), false);
    EXPECT_EQ(f.rows(), (Rows{"abc |C.r."}));

    // Default passes forward only colorize; -passes forwards the others.
    shared.add_child("ws", make("group", {"-passes", "replace|colorize"}), false);
    shared.get_child("ws").add_child("s", make("show-whitespaces", {"-lf", "$"}), false);
    WindowFixture g{"a b\n", {1, 8}};
    g.add("plain", "ref", {"ws"});
    EXPECT_EQ(g.rows(), (Rows{"a b |C..."}));
    g.window->highlighters().group().remove_child("plain");
    g.add("both", "ref", {"-passes", "replace|colorize", "ws"});
    EXPECT_EQ(g.rows(), (Rows{"a·b$|Cw.w"}));
}

TEST_F(Shared, CyclesEnd)
{
    // A colorize group holding a reference to itself: its other highlighter
    // draws once, the cycle is reported once per redraw.
    shared.add_child("self", make("group", {}), false);
    shared.get_child("self").add_child("me", make("ref", {"self"}), false);
    shared.get_child("self").add_child("kw", make("regex", {"b", "0:Marked"}), false);
    WindowFixture f{"abc\n", {1, 8}};
    f.add("ref", "ref", {"self"});
    std::string errors = capture_stderr([&] { EXPECT_EQ(f.rows(), (Rows{"abc |Cr.."})); });
    EXPECT_EQ(errors, "highlighting recursion detected with ref to self\n");

    // The same through the move pass, where the display setup recurses too.
    shared.add_child("loop", make("group", {"-passes", "move|colorize"}), false);
    shared.get_child("loop").add_child("me", make("ref", {"-passes", "move|colorize", "loop"}),
                                       false);
    WindowFixture g{"abc\n", {1, 8}};
    g.add("ref", "ref", {"-passes", "move|colorize", "loop"});
    errors = capture_stderr([&] { EXPECT_EQ(g.rows(), (Rows{"abc |C..."})); });
    EXPECT_GT(count_of(errors, "highlighting recursion detected with ref to loop\n"), 0u);
    EXPECT_EQ(count_of(errors, "\n"), count_of(errors, "recursion detected"));
}

TEST_F(Shared, ErrorsWhileDrawingAreContained)
{
    // A path through a leaf fails in the display setup and in drawing: both
    // are reported and the window draws without it.
    shared.add_child("leaf", make("fill", {"Marked"}), false);
    WindowFixture f{"abc\n", {1, 8}};
    f.add("ref", "ref", {"-passes", "move", "leaf/x"});
    const std::string errors = capture_stderr([&] { EXPECT_EQ(f.rows(), (Rows{"abc |C..."})); });
    EXPECT_GT(count_of(errors, "Error while highlighting: this highlighter does not hold "
                               "children\n"),
              0u)
        << errors;
    EXPECT_EQ(count_of(errors, "\n"), count_of(errors, "Error while highlighting"));

    // A display setup that fails leaves the setup as it was.
    struct FailingSetup : Highlighter
    {
        FailingSetup() : Highlighter{HighlightPass::Move} {}
        void do_highlight(HighlightContext, DisplayBuffer&, BufferRange) override {}
        void do_compute_display_setup(HighlightContext, DisplaySetup& setup) const override
        {
            setup.widget_columns += 5;
            throw runtime_error("broken setup");
        }
    };
    WindowFixture g{"abc\n", {1, 8}};
    g.window->highlighters().group().add_child("bad", make_unique_ptr<FailingSetup>(), false);
    const std::string setup_errors =
        capture_stderr([&] { EXPECT_EQ(g.rows(), (Rows{"abc |C..."})); });
    EXPECT_EQ(setup_errors, "Error while highlighting: broken setup\n");
    EXPECT_EQ(g.window->last_display_setup().widget_columns, 0);
}

// A highlighter that removes itself and replaces a sibling while it draws,
// as a shell expansion sending commands back can: both stay alive until the
// redraw ends, and are gone after it.
TEST_F(Shared, HighlightersRemovedWhileDrawingLiveUntilTheRedrawEnds)
{
    WindowFixture f{"abc\n", {1, 8}};
    auto& group = f.window->highlighters().group();
    int draws = 0;
    auto remover = [&](HighlightContext, DisplayBuffer& display, BufferRange)
    {
        ++draws;
        group.add_child("sibling", make("fill", {"Error"}), true);
        group.remove_child("self");
        // Still usable: the display and the captured state are intact.
        display.compute_range();
    };
    group.add_child("self", make_highlighter(remover), false);
    group.add_child("sibling", make("fill", {"Marked"}), false);
    for (int i = 0; i < 100; ++i) f.rows();
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(f.rows(), (Rows{"abc |Cxxx"}));
}

TEST_F(Shared, DynamicRegexFollowsItsExpression)
{
    auto& options = GlobalScope::instance().options();
    auto& registry = GlobalScope::instance().option_registry();
    if (not registry.option_exists("pattern"))
        registry.declare_option<Regex>("pattern", "", Regex{"b"});
    if (not registry.option_exists("word"))
        registry.declare_option<String>("word", "", String{"c"});

    {
        // One option expansion of a regex option: the option is read.
        WindowFixture f{"abc\n", {1, 8}};
        f.add("dyn", "dynregex", {"%opt{pattern}", "0:Marked"});
        EXPECT_EQ(f.rows(), (Rows{"abc |Cr.."}));
        options["pattern"].set<Regex>(Regex{"c"});
        EXPECT_EQ(f.rows(), (Rows{"abc |C.r."}));
        // An empty pattern draws nothing and reports nothing.
        options["pattern"].set<Regex>(Regex{});
        EXPECT_EQ(capture_stderr([&] { EXPECT_EQ(f.rows(), (Rows{"abc |C..."})); }), "");
        options["pattern"].set<Regex>(Regex{"b"});
    }
    {
        // Anything more, or another option type, is an expression.
        WindowFixture f{"abc\n", {1, 8}};
        f.add("dyn", "dynregex", {"%opt{word}", "0:Marked"});
        f.add("dyn2", "dynregex", {"x|%opt{pattern}", "0:Error"});
        EXPECT_EQ(f.rows(), (Rows{"abc |Cxr."}));
        options["word"].set<String>(String{"a|c"});
        EXPECT_EQ(f.rows(), (Rows{"abc |Cxr."}));
    }
    {
        // Captures named by the pattern: an unknown name reports at every
        // redraw and draws nothing, until the pattern defines it.
        options["word"].set<String>(String{"b"});
        WindowFixture f{"abc\n", {1, 8}};
        f.add("dyn", "dynregex", {"%opt{word}c", "n:Marked"});
        const std::string errors = capture_stderr([&] { f.rows(); f.rows(); });
        EXPECT_EQ(count_of(errors, "Error while evaluating dynamic regex expression faces, n is "
                                   "neither a capture index nor a capture name\n"),
                  2u);
        options["word"].set<String>(String{"(?<n>b)"});
        EXPECT_EQ(f.rows(), (Rows{"abc |Cr.."}));
    }
    {
        // A pattern that does not compile is reported, the window drawn.
        WindowFixture f{"abc\n", {1, 8}};
        f.add("dyn", "dynregex", {"(%opt{word}", "0:Marked"});
        const std::string errors = capture_stderr([&] { EXPECT_EQ(f.rows(), (Rows{"abc |C..."})); });
        EXPECT_TRUE(errors.starts_with("Error while evaluating dynamic regex expression: "))
            << errors;
    }
}

TEST_F(Shared, DynamicRegexRunsTheShellAtEveryRedraw)
{
    EventManager events;
    ShellManager shells{{}};
    const std::string counter = "/tmp/jex-dynregex-" + std::to_string(getpid());
    std::remove(counter.c_str());
    WindowFixture f{"a1 a2 a3\n", {1, 12}};
    // Each run appends a byte to the file and matches 'a' followed by the
    // number of runs so far.
    f.add("dyn", "dynregex",
          {String{("%sh{ printf x >> " + counter + "; printf 'a%s' $(wc -c < " + counter + ") }")
                      .c_str()},
           "0:Marked"});
    EXPECT_EQ(f.rows(), (Rows{"a1 a2 a3 |Cr......."}));
    EXPECT_EQ(f.rows(), (Rows{"a1 a2 a3 |C..rr...."}));
    EXPECT_EQ(f.rows(), (Rows{"a1 a2 a3 |C.....rr."}));
    std::remove(counter.c_str());
}

} // namespace
