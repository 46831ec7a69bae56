// Options through scope chains: declaration, lookup, local values, unsetting,
// watchers and their re-entrant walks, flattening, typed options with their
// validators and change flags, and the trash of unset options.

#include "command_manager.hh"
#include "context.hh"
#include "error_of.hh"
#include "highlighters.hh"
#include "insert_completer.hh"
#include "option_manager.hh"
#include "option_validators.hh"
#include "scope.hh"

#include <gtest/gtest.h>

#include <functional>

using namespace Jexmire;

namespace
{

using Strings = Vector<String>;
using CodepointList = Vector<Codepoint, MemoryDomain::Options>;
using StrList = Vector<String, MemoryDomain::Options>;

// Keeps a log of every change it is told about, as "name=value" texts, and then runs an optional
// action. The action lets a test call back into the option manager while that manager is still
// walking its watchers, which is how the re-entrancy rules are checked.
struct RecordingWatcher : OptionWatcher
{
    void on_option_changed(const Option& option) override
    {
        // The value is rendered at the time of the call, so a later write to the option leaves
        // earlier entries as they were. Recording comes before the action, so the entry exists
        // whatever the action does to the watcher list.
        changes.push_back(option.name() + "=" + option.get_as_string(Quoting::Raw));
        // Calling an empty std::function throws, and most tests leave the action unset.
        if (action) action();
    }

    Vector<String> changes;
    std::function<void()> action;
};

// gtest builds a new fixture for each test, so values, local options and hooks set by one test
// never reach the next. The scopes form a chain in which window looks up through buffer to global,
// and some tests stack one more scope on top.
struct Options : testing::Test
{
    Options()
    {
        auto& registry = global.option_registry();
        // The second template argument is the validator that later writes must pass. Several tests
        // lean on the default of 8, for example by writing "8" and expecting no notification.
        registry.declare_option<int, check_tabstop>("tabstop", "size of a tab character", 8);
        registry.declare_option<int, check_timeout>("idle_timeout", "", 50);
        registry.declare_option<DisplayCoord, check_scrolloff>("scrolloff", "", DisplayCoord{0, 0});
        registry.declare_option<CodepointList, check_matching_pairs>("matching_pairs", "",
                                                                     CodepointList{'(', ')'});
        registry.declare_option<CodepointList, check_extra_word_chars>("extra_word_chars", "",
                                                                       CodepointList{'_'});
        // Declared without a validator, so tests can push it to the limits of a 32-bit integer,
        // which the bounds on tabstop would not allow.
        registry.declare_option<int>("number", "", 1);
        registry.declare_option<bool>("readonly", "prevent buffers from being modified", false);
        registry.declare_option<String>("filetype", "", "");
        registry.declare_option<Regex>("disabled_hooks", "", Regex{});
        registry.declare_option<DebugFlags>("debug", "", DebugFlags::None);
        registry.declare_option<StringMap>("ui_options", "", StringMap{});
        registry.declare_option<StrList>("path", "", StrList{"."});
        registry.declare_option<LineAndSpecList>("flags_specs", "", LineAndSpecList{});
        registry.declare_option<CompletionList>("completions", "", CompletionList{});
        // Gives hooks something visible to run: each execution appends its hook parameter to the
        // executed list. The lookup result is dereferenced directly, so this command must only be
        // run from a hook that supplies hook_param.
        commands.register_command(
            "recorded",
            [this](const ParametersParser&, Context&, const ShellContext& shell)
            {
                executed.push_back(
                    format("recorded:{}", shell.env_vars.find(StringView{"hook_param"})->value));
            });
    }

    // Member order matters here: each scope is constructed from the one before it, and reverse
    // destruction takes window down before buffer and buffer before global.
    GlobalScope global;
    CommandManager commands;
    Vector<String> executed;
    Scope buffer{global};
    Scope window{buffer};
};

TEST_F(Options, DeclarationAndRedeclaration)
{
    auto& registry = global.option_registry();
    global.options()["tabstop"].set_from_strings(Strings{"4"});
    // Declaring an existing name again with the same type and flags hands back the existing
    // option. Its value 4 and first docstring stay, while the new default 2 and the new text are
    // ignored.
    Option& again = registry.declare_option<int>("tabstop", "other doc", 2);
    EXPECT_EQ(&again, &global.options()["tabstop"]);
    EXPECT_EQ(again.get<int>(), 4);
    EXPECT_EQ(again.docstring(), "[int] - size of a tab character");
    // With an empty docstring only the bracketed type is left, without the " - " separator.
    EXPECT_EQ(registry.option_desc("filetype")->docstring(), "[str]");
    EXPECT_EQ(registry.option_desc("missing"), nullptr);
    EXPECT_TRUE(registry.option_exists("debug"));

    EXPECT_EQ(error_of([&] { registry.declare_option<bool>("tabstop", "", true); }),
              "option 'tabstop' already declared with different type or flags");
    // The type matches this time, so the differing flags alone cause the refusal.
    EXPECT_EQ(
        error_of([&] { registry.declare_option<int>("tabstop", "", 1, OptionFlags::Hidden); }),
        "option 'tabstop' already declared with different type or flags");
    for (auto bad : {"tab-stop", "tabstöp", "a b"})
        EXPECT_EQ(error_of([&] { registry.declare_option<int>(bad, "", 1); }),
                  format("name '{}' contains char out of [a-zA-Z0-9_]", bad));
    // The name check looks for a forbidden character, and an empty name has none, so it passes.
    EXPECT_EQ(error_of([&] { registry.declare_option<int>("", "", 1); }), "no error");

    // Declaring never validates; the next write does.
    Option& indent = registry.declare_option<int, check_tabstop>("zero_tab", "", 0);
    EXPECT_EQ(indent.get<int>(), 0);
    // The option already holds 0, yet writing 0 again fails: validation runs even when the value
    // would not change.
    EXPECT_EQ(error_of([&] { indent.set<int>(0); }), "tabstop should be strictly positive");
}

TEST_F(Options, NameCompletion)
{
    auto& registry = global.option_registry();
    // Hidden options are left out of completion, both for the shared prefix "tab" and for their
    // own full name.
    registry.declare_option<int>("tabsecret", "", 1, OptionFlags::Hidden);
    auto candidates = registry.complete_option_name("tabstop", 3);
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), "tabstop"), candidates.end());
    EXPECT_EQ(std::find(candidates.begin(), candidates.end(), "tabsecret"), candidates.end());
    EXPECT_EQ(registry.complete_option_name("tabsecret", -1), CandidateList{});
    // The cursor cuts the query.
    EXPECT_EQ(registry.complete_option_name("readx", 4).front(), "readonly");
    // With the cursor at 4 the query is "read" and finds readonly; at 5 it is "readx", which
    // matches nothing.
    EXPECT_EQ(registry.complete_option_name("readx", 5), CandidateList{});
    // A cursor past the end of the text is accepted and the whole query is used, here 12
    // characters with a cursor of 100.
    EXPECT_EQ(registry.complete_option_name("idle_timeout", 100), CandidateList{"idle_timeout"});
}

TEST_F(Options, ChainOverridesAndReveals)
{
    Scope local{window};
    RecordingWatcher window_watcher;
    window.options().register_watcher(window_watcher);

    EXPECT_EQ(local.options()["tabstop"].get<int>(), 8);
    // The first request for a local option gives buffer its own copy of the value. Only the write
    // that follows is reported, so the window watcher gets one entry, not two.
    buffer.options().get_local_option("tabstop").set_from_strings(Strings{"4"});
    EXPECT_EQ(local.options()["tabstop"].get<int>(), 4);
    EXPECT_EQ(window_watcher.changes, Vector<String>{"tabstop=4"});

    // A global change no longer reaches below a level holding its own value.
    global.options()["tabstop"].set_from_strings(Strings{"6"});
    EXPECT_EQ(window_watcher.changes.size(), 1u);

    // Dropping buffer's 4 uncovers the 6 written to global meanwhile. The value seen from window
    // goes from 4 to 6, so its watcher is told although nothing was written at that moment.
    buffer.options().unset_option("tabstop");
    EXPECT_EQ(local.options()["tabstop"].get<int>(), 6);
    EXPECT_EQ(window_watcher.changes, (Vector<String>{"tabstop=4", "tabstop=6"}));

    // Unsetting what is not held, or a value equal to the parent's, tells nobody.
    buffer.options().unset_option("tabstop");
    // Makes buffer hold a copy equal to global's 6, so the unset that follows changes nothing
    // anyone can see.
    buffer.options().get_local_option("tabstop");
    buffer.options().unset_option("tabstop");
    EXPECT_EQ(window_watcher.changes.size(), 2u);

    for (auto* manager : {&global.options(), &buffer.options(), &local.options()})
    {
        EXPECT_EQ(error_of([&] { (*manager)["nope"]; }),
                  "option not found: 'nope'. Use declare-option first");
        EXPECT_EQ(error_of([&] { manager->get_local_option("nope"); }),
                  "option not found: 'nope'. Use declare-option first");
    }
    // The global level has no parent to copy from, so its local option is the very object that
    // lookup returns.
    EXPECT_EQ(&global.options().get_local_option("tabstop"), &global.options()["tabstop"]);
    // The watcher is a local object while window belongs to the fixture and outlives it, so it has
    // to be unregistered before the test returns. Other tests end the same way.
    window.options().unregister_watcher(window_watcher);
}

// Code may still hold a reference to an option when it is unset, so the object is kept alive in
// the registry's trash. Such a reference can be read until clear_option_trash runs and must not be
// touched after that.
TEST_F(Options, UnsetOptionsStayUsableUntilTheTrashIsCleared)
{
    Option& local = buffer.options().get_local_option("path");
    local.set_from_strings(Strings{"a", "b"});
    buffer.options().unset_option("path");
    EXPECT_EQ(local.get_as_string(Quoting::Raw), "a b");
    // Lookup stops seeing the unset option at once, even though the object itself still holds "a
    // b".
    EXPECT_EQ(buffer.options()["path"].get_as_string(Quoting::Raw), ".");
    global.option_registry().clear_option_trash();
    EXPECT_EQ(&buffer.options()["path"], &global.options()["path"]);
}

TEST_F(Options, WatcherWalks)
{
    // Every step below writes a number not used before, since an unchanged value would start no
    // walk at all.
    Option& number = global.options()["number"];
    RecordingWatcher first, second, third;

    // A watcher that unregisters a later one keeps it from being called.
    first.action = [&] { global.options().unregister_watcher(second); };
    global.options().register_watcher(first);
    global.options().register_watcher(second);
    number.set<int>(2);
    EXPECT_EQ(first.changes.size(), 1u);
    EXPECT_EQ(second.changes.size(), 0u);

    // A watcher registered during a walk is not called in it.
    first.action = [&]
    {
        // The first write after this, 3, runs the action in mid-walk, so third stays at zero
        // calls; the write of 4 starts a new walk that includes it.
        global.options().register_watcher(third);
        first.action = nullptr;
    };
    number.set<int>(3);
    EXPECT_EQ(third.changes.size(), 0u);
    number.set<int>(4);
    EXPECT_EQ(third.changes.size(), 1u);

    // Removed and added again before its turn: called once.
    first.action = [&]
    {
        global.options().unregister_watcher(third);
        global.options().register_watcher(third);
    };
    number.set<int>(5);
    // The count goes from 1 to 2: the removal does not cost third its turn, and the new
    // registration does not earn it a second one.
    EXPECT_EQ(third.changes.size(), 2u);
    first.action = nullptr;

    // Registered twice, told twice.
    global.options().register_watcher(second);
    global.options().register_watcher(second);
    number.set<int>(6);
    EXPECT_EQ(second.changes.size(), 2u);
    // Writing 6 over 6 is no change, so the count stays at 2 even with two registrations.
    number.set<int>(6);
    EXPECT_EQ(second.changes.size(), 2u);

    // second is listed twice to match its two registrations.
    for (auto* watcher : {&first, &third, &second, &second})
        global.options().unregister_watcher(*watcher);
}

TEST_F(Options, FlattenCoversThreeLevels)
{
    Scope local{window};
    buffer.options().get_local_option("tabstop").set<int>(3);
    window.options().get_local_option("number").set<int>(7);
    local.options().get_local_option("tabstop").set<int>(2);

    // Renders the options in the order flatten_options returns them, because the checks below
    // depend on position as well as content.
    auto names = [](const OptionManager& manager)
    {
        Vector<String> result;
        for (const auto& option : manager.flatten_options())
            result.push_back(option->name() + "=" + option->get_as_string(Quoting::Raw));
        return result;
    };
    auto window_view = names(window.options());
    // An empty query matches every option that is not hidden, and this test declares no hidden
    // one, so the candidate count equals the number of options. The window view must hold each of
    // them exactly once.
    EXPECT_EQ(window_view.size(), global.option_registry().complete_option_name("", 0).size());
    // A value held at a nearer level replaces the inherited entry and goes to the end. Buffer's
    // tabstop=3 is therefore followed by window's number=7, and the global tabstop=8 is gone.
    EXPECT_EQ(window_view.back(), "number=7");
    EXPECT_EQ(window_view[window_view.size() - 2], "tabstop=3");
    EXPECT_EQ(std::count(window_view.begin(), window_view.end(), "tabstop=8"), 0);

    // Over a window, a local scope sees only local, window and buffer values.
    EXPECT_EQ(names(local.options()), (Vector<String>{"number=7", "tabstop=2"}));
}

TEST_F(Options, TypedWritesValidateAndReportOnlyChanges)
{
    RecordingWatcher watcher;
    global.options().register_watcher(watcher);
    Option& tabstop = global.options()["tabstop"];

    tabstop.set_from_strings(Strings{"8"});
    EXPECT_TRUE(watcher.changes.empty());
    EXPECT_EQ(error_of([&] { tabstop.set_from_strings(Strings{"0"}); }),
              "tabstop should be strictly positive");
    // The validator judges the result and not the operand: 8 + -8 gives 0, which is refused.
    EXPECT_EQ(error_of([&] { tabstop.add_from_strings(Strings{"-8"}); }),
              "tabstop should be strictly positive");
    EXPECT_EQ(error_of(
                  [&] {
                      tabstop.set_from_strings(Strings{"1", "2"});
                  }),
              "expected a single value for option");
    // Adding 0 is a valid write with an unchanged result, so nobody is notified.
    tabstop.add_from_strings(Strings{"0"});
    EXPECT_TRUE(watcher.changes.empty());
    // 8 - 7 gives 1, the smallest value the validator lets through.
    tabstop.remove_from_strings(Strings{"7"});
    EXPECT_EQ(tabstop.get<int>(), 1);
    EXPECT_EQ(watcher.changes, Vector<String>{"tabstop=1"});

    // Past its bound, or leaving 32 bits, fails and changes nothing.
    tabstop.set<int>(1024);
    // Drops the entry left by the setup write of 1024; the later clears do the same for their own
    // setup writes.
    watcher.changes.clear();
    EXPECT_EQ(error_of([&] { tabstop.add_from_strings(Strings{"1"}); }),
              "tabstop should be at most 1024");
    EXPECT_EQ(tabstop.get<int>(), 1024);
    Option& number = global.options()["number"];
    number.set<int>(2147483647);
    watcher.changes.clear();
    EXPECT_EQ(error_of([&] { number.add_from_strings(Strings{"1"}); }), "integer overflow");
    EXPECT_EQ(number.get<int>(), 2147483647);
    // Written as a subtraction because 2147483648 does not fit in an int, so the minimum cannot be
    // spelled as a negated literal.
    number.set<int>(-2147483647 - 1);
    watcher.changes.clear();
    EXPECT_EQ(error_of([&] { number.remove_from_strings(Strings{"1"}); }), "integer overflow");
    EXPECT_EQ(number.get<int>(), -2147483647 - 1);
    EXPECT_TRUE(watcher.changes.empty());

    Option& timeout = global.options()["idle_timeout"];
    // 49 and 50 sit on either side of the bound, showing that 50 itself is accepted.
    EXPECT_EQ(error_of([&] { timeout.set<int>(49); }),
              "the minimum acceptable timeout is 50 milliseconds");
    EXPECT_EQ(error_of([&] { timeout.set<int>(50); }), "no error");

    Option& scrolloff = global.options()["scrolloff"];
    // Each coordinate is made negative on its own, so a validator that looked at only one of them
    // would fail here.
    for (auto text : {"-1,0", "0,-1"})
        EXPECT_EQ(error_of([&] { scrolloff.set_from_strings(Strings{text}); }),
                  "scroll offset must be positive or zero");
    EXPECT_EQ(error_of([&] { scrolloff.set_from_strings(Strings{"0,0"}); }), "no error");

    Option& pairs = global.options()["matching_pairs"];
    const char* odd = "matching pairs should have a pair number of element";
    EXPECT_EQ(error_of([&] { pairs.set_from_strings(Strings{"(", ")", "["}); }), odd);
    // This list breaks both rules, having three elements and a letter among them. The count
    // message wins, so the count is checked before the characters.
    EXPECT_EQ(error_of([&] { pairs.set_from_strings(Strings{"(", ")", "a"}); }), odd);
    EXPECT_EQ(error_of(
                  [&] {
                      pairs.set_from_strings(Strings{"a", "b"});
                  }),
              "matching pairs can only be punctuation");
    // Adding one element to the default "(" and ")" would make three. The combined list is
    // validated before it is stored, so the option still reads "( )".
    EXPECT_EQ(error_of([&] { pairs.add_from_strings(Strings{"["}); }), odd);
    EXPECT_EQ(pairs.get_as_string(Quoting::Raw), "( )");
    // An empty list passes: zero is even and there is no character to reject.
    EXPECT_EQ(error_of([&] { pairs.set_from_strings(Strings{}); }), "no error");

    Option& extra = global.options()["extra_word_chars"];
    // The blank comes second, after an accepted character, so the validator has to look beyond the
    // first element.
    for (auto blank : {" ", "\t"})
        EXPECT_EQ(error_of(
                      [&] {
                          extra.set_from_strings(Strings{"-", blank});
                      }),
                  "blanks are not accepted for extra completion characters");
    global.options().unregister_watcher(watcher);
}

TEST_F(Options, TypedOperationsPerValueType)
{
    RecordingWatcher watcher;
    global.options().register_watcher(watcher);

    Option& regex = global.options()["disabled_hooks"];
    regex.set_from_strings(Strings{"a+"});
    // Remembers which compiled program is in use. Setting the same pattern again must leave this
    // pointer unchanged, meaning the stored regex was not replaced, and must notify nobody.
    const CompiledRegex* program = regex.get<Regex>().impl();
    watcher.changes.clear();
    regex.set_from_strings(Strings{"a+"});
    EXPECT_EQ(regex.get<Regex>().impl(), program);
    EXPECT_TRUE(watcher.changes.empty());

    struct Refusal
    {
        const char* name;
        const char* message;
    };
    for (const Refusal& row :
         {Refusal{"readonly", "no add operation supported for this option type"},
          Refusal{"disabled_hooks", "no add operation supported for this option type"},
          Refusal{"scrolloff", "no add operation supported for this option type"}})
    {
        Option& option = global.options()[row.name];
        // "x" is not a valid bool or coordinate, yet the message is about the missing operation,
        // so support is decided before the text is parsed.
        EXPECT_EQ(error_of([&] { option.add_from_strings(Strings{"x"}); }), row.message);
        // With two strings the count error comes first, ahead of the unsupported operation.
        EXPECT_EQ(error_of(
                      [&] {
                          option.add_from_strings(Strings{"x", "y"});
                      }),
                  "expected a single value for option");
    }
    EXPECT_EQ(error_of([&] { global.options()["filetype"].remove_from_strings(Strings{"x"}); }),
              "no remove operation supported for this option type");
    Context context{Context::EmptyContextFlag{}};
    for (auto name : {"number", "filetype", "path", "ui_options", "completions"})
        EXPECT_EQ(error_of([&] { global.options()[name].update(context); }),
                  "no update operation supported for this option type");

    Option& map = global.options()["ui_options"];
    map.set_from_strings(Strings{"k=v", "a=b"});
    watcher.changes.clear();
    // Adding a pair the map already holds still counts as a change. Setting a whole map is
    // compared with the current one instead, so writing back its own strings is silent.
    map.add_from_strings(Strings{"k=v"});
    EXPECT_EQ(watcher.changes.size(), 1u);
    map.set_from_strings(map.get_as_strings());
    EXPECT_EQ(watcher.changes.size(), 1u);
    // The same two pairs in another order are a different value, so this write is reported.
    map.set_from_strings(Strings{"a=b", "k=v"});
    EXPECT_EQ(watcher.changes.size(), 2u);

    // A list reduction keeps the removals made before a bad text.
    Option& specs = global.options()["flags_specs"];
    specs.set_from_strings(Strings{"1", "1|a", "2|b"});
    EXPECT_EQ(error_of(
                  [&] {
                      // "1|a" is parsed and removed first, then "bad" fails for want of a second
                      // field. The first removal is not rolled back, so callers cannot treat a
                      // failed removal as having no effect.
                      specs.remove_from_strings(Strings{"1|a", "bad"});
                  }),
              "not enough elements in tuple");
    // The leading 1 is the list's own prefix and not one of its specs, so removing "1|a" leaves it
    // in place.
    EXPECT_EQ(specs.get_as_string(Quoting::Raw), "1 2|b");

    // Lists are shortened to "..." in descriptions, while strings and booleans show their value.
    EXPECT_EQ(global.options()["path"].get_desc_string(), "...");
    global.options()["filetype"].set_from_strings(Strings{"a b"});
    EXPECT_EQ(global.options()["filetype"].get_desc_string(), "a b");
    EXPECT_EQ(global.options()["readonly"].get_desc_string(), "false");

    // An int would convert to bool in plain C++, but typed access demands the declared type
    // exactly. The message names the type that was asked for, and a flags type is spelled out with
    // its flag names.
    EXPECT_EQ(error_of([&] { global.options()["readonly"].set<int>(1); }),
              "option 'readonly' is not of type 'int'");
    EXPECT_EQ(error_of([&] { global.options()["debug"].get<AutoInfo>(); }),
              "option 'debug' is not of type 'flags(command|onkey|normal)'");
    EXPECT_TRUE(global.options()["matching_pairs"].is_of_type<CodepointList>());
    global.options().unregister_watcher(watcher);
}

TEST_F(Options, SameValueAndClones)
{
    Option& tabstop = global.options()["tabstop"];
    Option& number = global.options()["number"];
    number.set<int>(8);
    // Only type and value are compared, not the name: two int options holding 8 are equal, while
    // the string "8" is not equal to the int 8.
    EXPECT_TRUE(tabstop.has_same_value(number));
    global.options()["filetype"].set_from_strings(Strings{"8"});
    EXPECT_FALSE(number.has_same_value(global.options()["filetype"]));

    Option& map = global.options()["ui_options"];
    map.set_from_strings(Strings{"a=1", "b=2"});
    Option& buffer_map = buffer.options().get_local_option("ui_options");
    buffer_map.set_from_strings(Strings{"b=2", "a=1"});
    // Maps compare in order here too, so the same pairs set the other way round differ.
    EXPECT_FALSE(map.has_same_value(buffer_map));

    RecordingWatcher global_watcher, buffer_watcher;
    global.options().register_watcher(global_watcher);
    buffer.options().register_watcher(buffer_watcher);
    // The local copy is independent of its source. Writing 3 to it tells buffer's watcher only and
    // leaves global at 8, yet the copy keeps the validator it was declared with, so 0 is still
    // refused.
    Option& clone = buffer.options().get_local_option("tabstop");
    clone.set<int>(3);
    EXPECT_EQ(buffer_watcher.changes, Vector<String>{"tabstop=3"});
    EXPECT_TRUE(global_watcher.changes.empty());
    EXPECT_EQ(tabstop.get<int>(), 8);
    EXPECT_EQ(error_of([&] { clone.set<int>(0); }), "tabstop should be strictly positive");
    global.options().unregister_watcher(global_watcher);
    buffer.options().unregister_watcher(buffer_watcher);
}

TEST_F(Options, GlobalChangesRunGlobalSetOption)
{
    Context context{Context::EmptyContextFlag{}};
    global.hooks().add_hook(Hook::GlobalSetOption, "", HookFlags::None, Regex{".*"}, "recorded",
                            context);
    global.options()["number"].set<int>(5);
    EXPECT_EQ(executed, Vector<String>{"recorded:number=5"});
    // A write below the global level adds nothing to the executed list, as the hook runs for
    // global changes only.
    buffer.options().get_local_option("number").set<int>(6);
    global.options()["path"].set_from_strings(Strings{"x"});
    // The hook parameter carries the short description of the value, so the list written to path
    // arrives as "...".
    EXPECT_EQ(executed, (Vector<String>{"recorded:number=5", "recorded:path=..."}));
}

TEST_F(Options, ReparentMovesLookups)
{
    Scope other{global};
    other.options().get_local_option("tabstop").set<int>(5);
    window.options().get_local_option("number").set<int>(9);
    // Only the inherited values move: tabstop now resolves through other to 5, while window keeps
    // the 9 it holds itself.
    window.reparent(other);
    EXPECT_EQ(window.options()["tabstop"].get<int>(), 5);
    EXPECT_EQ(window.options()["number"].get<int>(), 9);
    RecordingWatcher watcher;
    // Registered after the move, so the log holds only the later write in the new parent, which
    // must reach window.
    window.options().register_watcher(watcher);
    other.options()["tabstop"].set<int>(6);
    EXPECT_EQ(watcher.changes, Vector<String>{"tabstop=6"});
    window.options().unregister_watcher(watcher);
    // other is destroyed when this test returns, while window lives on in the fixture, so window
    // is moved back to a parent that outlives it.
    window.reparent(buffer);
}

} // namespace
