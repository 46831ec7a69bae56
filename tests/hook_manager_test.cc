// Hooks through scope chains, running test commands that record and can also
// act: order of levels, recursion refusal, the nesting cap,
// Once, removal while running, disabling, capture values, ModuleLoaded,
// profiling and group completion.

#include "builtin_options.hh"
#include "command_manager.hh"
#include "context.hh"
#include "error_of.hh"
#include "hook_manager.hh"
#include "option_manager.hh"
#include "scope.hh"
#include "stderr_capture.hh"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace Jexmire;

namespace
{

using Strings = Vector<String>;

// A chain of global, buffer and window scopes with its own command manager, built anew for each
// test.
struct Hooks : testing::Test
{
    Hooks()
    {
        // The options go into the global scope, a member that exists by the time this body runs.
        register_options();
        global.option_registry().declare_option<int>("counter", "", 0);
    }

    // Hook texts are single words: each names a test command that records
    // its name and the values it saw, then runs the test's action for it.
    void add(HookManager& hooks, Hook hook, const char* group, const char* filter,
             const char* text, HookFlags flags = HookFlags::None)
    {
        // Several hooks may share one text, so its command is registered the first time it is seen
        // and reused afterwards.
        if (not commands.command_defined(text))
        {
            commands.register_command(
                text,
                [this, name = String{text}](const ParametersParser&, Context& context,
                                            const ShellContext& shell)
                {
                    executed.push_back(name);
                    // Keeps the values of the latest command alone; each run overwrites those of
                    // the one before.
                    last_values = shell.env_vars;
                    EXPECT_TRUE(shell.params.empty());
                    // Comes after the recording, so a failed run still shows up in the list of
                    // executed commands.
                    if (name == "fail") throw failure("boom");
                    // The action is looked up when the command runs, so a test may set or change
                    // it after adding the hook.
                    if (auto it =
                            actions.find(std::string{name.data(), (size_t)(int)name.length()});
                        it != actions.end())
                        it->second(context);
                });
        }
        // The context is needed at this point already, because a ModuleLoaded hook can run while
        // it is being added.
        hooks.add_hook(hook, group, flags, Regex{filter}, text, context);
    }

    GlobalScope global;
    CommandManager commands;
    // The scopes are declared from the outside in, since each is built on the one before;
    // destruction then goes the other way.
    Scope buffer{global};
    Scope window{buffer};
    Context context{Context::EmptyContextFlag{}};
    Vector<String> executed;
    HashMap<String, String, MemoryDomain::EnvVars> last_values;
    std::map<std::string, std::function<void(Context&)>> actions;
};

TEST_F(Hooks, OuterLevelsRunFirstWithTheHooksOwnText)
{
    // Added in an order unlike the expected one, so the result can come only from the order of the
    // levels.
    add(window.hooks(), Hook::User, "", ".*", "window");
    add(global.hooks(), Hook::User, "", ".*", "global");
    add(buffer.hooks(), Hook::User, "", ".*", "buffer");
    add(global.hooks(), Hook::User, "", "other", "not matching");
    // The filter has to match the whole parameter, and "par" covers just the start of "param".
    add(global.hooks(), Hook::User, "", "par", "partial match");
    add(global.hooks(), Hook::NormalKey, "", ".*", "other kind");
    window.hooks().run_hook(Hook::User, "param", context);
    EXPECT_EQ(executed, (Vector<String>{"global", "buffer", "window"}));
    EXPECT_EQ(last_values.find(StringView{"hook_param"})->value, "param");

    executed.clear();
    // Starting at the buffer goes outwards from there, so the window's hook is not run.
    buffer.hooks().run_hook(Hook::User, "param", context);
    EXPECT_EQ(executed, (Vector<String>{"global", "buffer"}));
}

TEST_F(Hooks, RecursiveRunsOfTheSameParameterAreRefused)
{
    add(window.hooks(), Hook::User, "", ".*", "again");
    // Tries both parameters on each run. A refusal depends on the hook kind together with the
    // parameter, which is why y may run inside x but not inside y.
    actions["again"] = [&](Context& ctx)
    {
        window.hooks().run_hook(Hook::User, "x", ctx);
        window.hooks().run_hook(Hook::User, "y", ctx);
    };
    auto output = capture_stderr([&] { window.hooks().run_hook(Hook::User, "x", context); });
    // x runs, its inner x is refused, its inner y runs and refuses x and y.
    EXPECT_EQ(executed.size(), 2u);
    EXPECT_NE(output.find("recursive call of hook User/x, not executing\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("recursive call of hook User/y, not executing\n"), std::string::npos)
        << output;
}

// A GlobalSetOption hook that sets its option to a new value every time
// stops at the nesting cap, with one logged error.
TEST_F(Hooks, NestingStopsAtTheCap)
{
    add(global.hooks(), Hook::GlobalSetOption, "count", "counter=.*", "increment");
    // Adding 1 changes the parameter every time, from "counter=1" to "counter=2" and on, so the
    // refusal of repeated parameters does not catch this loop and the cap has to.
    actions["increment"] = [&](Context&)
    { global.options()["counter"].add_from_strings(Strings{"1"}); };
    auto output = capture_stderr([&] { global.options()["counter"].set<int>(1); });
    EXPECT_EQ(executed.size(), (size_t)max_hook_depth);
    // The counter starts at 1 and each of the 100 runs adds 1, giving 101. The change to 101 is
    // made, but its hook is the one refused.
    EXPECT_EQ(global.options()["counter"].get<int>(), max_hook_depth + 1);
    EXPECT_EQ(output, "error running hook GlobalSetOption(counter=101)/count: "
                      "hooks nested more than 100 deep, not executing\n");

    // A loop that ends is unaffected.
    executed.clear();
    actions["increment"] = [&](Context&)
    {
        auto& counter = global.options()["counter"];
        // From 120 to 150 the nesting reaches 31 runs, well under the cap; the last of them sets
        // nothing and so ends the chain.
        if (counter.get<int>() < 150) counter.set<int>(counter.get<int>() + 1);
    };
    global.hooks().remove_hooks(Regex{"count"});
    add(global.hooks(), Hook::GlobalSetOption, "count", "counter=.*", "increment");
    EXPECT_EQ(capture_stderr([&] { global.options()["counter"].set<int>(120); }), "");
    EXPECT_EQ(global.options()["counter"].get<int>(), 150);
}

TEST_F(Hooks, OnceRetiresOnlyAfterSuccess)
{
    // A Once hook that throws stays registered: "fail" runs for a and again for b, while "ok" is
    // dropped after succeeding for a. The failure does not keep "ok" from running after it in the
    // same round.
    add(global.hooks(), Hook::User, "g", ".*", "fail", HookFlags::Once);
    add(global.hooks(), Hook::User, "g", ".*", "ok", HookFlags::Once);
    auto output = capture_stderr(
        [&]
        {
            global.hooks().run_hook(Hook::User, "a", context);
            global.hooks().run_hook(Hook::User, "b", context);
        });
    EXPECT_EQ(executed, (Vector<String>{"fail", "ok", "fail"}));
    // The message names the parameter and the group, one line per failed run.
    EXPECT_EQ(output, "error running hook User(a)/g: boom\nerror running hook User(b)/g: boom\n");
}

TEST_F(Hooks, HooksRemovedDuringARunDoNotRun)
{
    add(buffer.hooks(), Hook::User, "first", ".*", "remove");
    add(buffer.hooks(), Hook::User, "second", ".*", "removed");
    add(buffer.hooks(), Hook::User, "third", ".*", "kept");
    // Takes out the hook that is running and the one due next. The running command still finishes,
    // the second hook is skipped at once, and the third is unaffected. The second round then finds
    // just "kept".
    actions["remove"] = [&](Context&) { buffer.hooks().remove_hooks(Regex{"first|second"}); };
    window.hooks().run_hook(Hook::User, "x", context);
    window.hooks().run_hook(Hook::User, "x", context);
    EXPECT_EQ(executed, (Vector<String>{"remove", "kept", "kept"}));
}

TEST_F(Hooks, DisablingHooks)
{
    add(global.hooks(), Hook::User, "", ".*", "plain");
    add(global.hooks(), Hook::User, "", ".*", "always", HookFlags::Always);
    add(global.hooks(), Hook::User, "grp", ".*", "grouped");
    // Disabling through the context stops all but the hooks flagged Always, whatever their group.
    context.hooks_disabled().set();
    global.hooks().run_hook(Hook::User, "x", context);
    EXPECT_EQ(executed, Vector<String>{"always"});
    context.hooks_disabled().unset();

    executed.clear();
    // The pattern is matched against the whole group name: "gr." covers "grp" and disables it,
    // whereas the "g" used further down does not. Hooks without a group match neither pattern and
    // keep running.
    global.options()["disabled_hooks"].set<Regex>(Regex{"gr."});
    global.hooks().run_hook(Hook::User, "x", context);
    EXPECT_EQ(executed, (Vector<String>{"plain", "always"}));

    executed.clear();
    global.options()["disabled_hooks"].set<Regex>(Regex{"g"});
    global.hooks().run_hook(Hook::User, "x", context);
    EXPECT_EQ(executed, (Vector<String>{"plain", "always", "grouped"}));
}

TEST_F(Hooks, CapturesBecomeValues)
{
    // The first group is both named and numbered, so it yields two values. The other two take no
    // part in matching "width=", and still get values, which are empty.
    add(global.hooks(), Hook::User, "", R"((?<name>\w+)=(\d+)?(x)?)", "captures");
    global.hooks().run_hook(Hook::User, "width=", context);
    auto value = [&](const char* name) { return last_values.find(StringView{name})->value; };
    EXPECT_EQ(value("hook_param"), "width=");
    EXPECT_EQ(value("hook_param_capture_0"), "width=");
    EXPECT_EQ(value("hook_param_capture_1"), "width");
    EXPECT_EQ(value("hook_param_capture_2"), "");
    EXPECT_EQ(value("hook_param_capture_3"), "");
    EXPECT_EQ(value("hook_param_capture_name"), "width");
    // The parameter, captures 0 to 3 and the named one: 1 + 4 + 1 = 6.
    EXPECT_EQ(last_values.size(), 6u);
}

TEST_F(Hooks, ModuleLoadedRunsForLoadedModules)
{
    // The modules are loaded before any hook exists, so the runs below come from adding the hooks
    // and not from loading.
    for (const char* name : {"alpha", "beta", "other"})
    {
        commands.register_module(name, "");
        commands.load_module(name, context);
    }
    // Adding runs the hook for the loaded modules that its filter matches. Once ends this after
    // the first success, so beta is not reached and the hook does not stay registered.
    add(global.hooks(), Hook::ModuleLoaded, "", "alpha|beta", "once", HookFlags::Once);
    EXPECT_EQ(executed, Vector<String>{"once"});
    EXPECT_EQ(last_values.find(StringView{"hook_param"})->value, "alpha");
    // Without Once the hook runs for alpha and for beta, then stays registered for later runs.
    add(global.hooks(), Hook::ModuleLoaded, "", "alpha|beta", "each");
    EXPECT_EQ(executed, (Vector<String>{"once", "each", "each"}));

    executed.clear();
    global.hooks().run_hook(Hook::ModuleLoaded, "beta", context);
    EXPECT_EQ(executed, Vector<String>{"each"});

    // Errors of the immediate runs pass, and the hook is not registered.
    EXPECT_EQ(error_of([&] { add(global.hooks(), Hook::ModuleLoaded, "", "alpha", "fail"); }),
              "boom");
    executed.clear();
    // Just "each" answers, which shows that the hook whose immediate run threw was not kept.
    global.hooks().run_hook(Hook::ModuleLoaded, "alpha", context);
    EXPECT_EQ(executed, Vector<String>{"each"});
}

TEST_F(Hooks, DebugLines)
{
    add(buffer.hooks(), Hook::User, "grp", ".*", "run");
    auto output = capture_stderr(
        [&]
        {
            // Set inside the capture, so that lines written from this point on are collected.
            global.options()["debug"].set_from_strings(Strings{"profile|hooks"});
            window.hooks().run_hook(Hook::User, "p", context);
        });
    // One timing line per level, also where no hook ran.
    size_t timings = 0;
    // Counts the occurrences; moving on by one after a match keeps the search from finding the
    // same one again.
    for (size_t pos = 0; (pos = output.find("hook 'User(p)' took ", pos)) != std::string::npos;
         ++pos)
        ++timings;
    // Window, buffer and global make three, although the hook is in the buffer alone.
    EXPECT_EQ(timings, 3u) << output;
    EXPECT_NE(output.find("hook User(p)/grp\n"), std::string::npos) << output;
}

TEST_F(Hooks, GroupCompletion)
{
    add(window.hooks(), Hook::User, "lint", ".*", "x");
    add(window.hooks(), Hook::NormalKey, "lint", ".*", "x");
    add(window.hooks(), Hook::BufCreate, "", ".*", "x");
    add(window.hooks(), Hook::NextKeyIdle, "layout", ".*", "x");
    add(buffer.hooks(), Hook::User, "outer", ".*", "x");
    // Groups come from this level alone, so the buffer's "outer" is missing. "lint" is used by two
    // kinds of hook and listed once, and the empty group name is offered too.
    auto all = window.hooks().complete_hook_group("", 0);
    EXPECT_EQ(all, (CandidateList{"", "layout", "lint"}));
    // Only the text before the cursor counts: position 2 leaves "la", which fits "layout", while
    // the whole "laz" would fit nothing.
    EXPECT_EQ(window.hooks().complete_hook_group("laz", 2), (CandidateList{"layout"}));
}

} // namespace
