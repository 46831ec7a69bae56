// Scopes and contexts: a child scope reads every registry through its parent,
// re-parenting moves the lookups, and a command line's local scope sits over
// the context's innermost scope for exactly its run.

#include "builtin_options.hh"
#include "command_manager.hh"
#include "context.hh"
#include "error_of.hh"
#include "scope.hh"

#include <gtest/gtest.h>

using namespace Jexmire;

namespace
{

struct Scopes : testing::Test
{
    Scopes()
    {
        register_options();
    }

    // Declared before buffer, which is built on it, and so destroyed after it.
    GlobalScope global;
    CommandManager commands;
    Scope buffer{global};
    Context context{Context::EmptyContextFlag{}};
};

TEST_F(Scopes, ChildScopesReadThroughTheirParents)
{
    // Creates a value owned by this scope; the global one keeps its 8, which the lookups after
    // reparent rely on.
    buffer.options().get_local_option("tabstop").set<int>(4);
    buffer.aliases().add_alias("e", "edit");
    buffer.keymaps().map_key(Key{'a'}, KeymapMode::Normal, {}, "doc", false);
    buffer.faces().add_face("Mine", "red", true);
    // The command "run" is registered further down, so its name is looked up when the hook fires
    // and not when it is added.
    buffer.hooks().add_hook(Hook::User, "", HookFlags::None, Regex{".*"}, "run", context);

    Scope child{buffer};
    EXPECT_EQ(child.options()["tabstop"].get<int>(), 4);
    EXPECT_EQ(child.aliases()["e"], "edit");
    EXPECT_NE(child.keymaps().get_mapping(Key{'a'}, KeymapMode::Normal), nullptr);
    EXPECT_EQ(child.faces()["Mine"].fg, Color::Red);
    EXPECT_EQ(child.highlighters().parent(), &buffer.highlighters());
    // The highlighter group is the child's own and starts empty; just the parent link leads to the
    // buffer's highlighters.
    EXPECT_TRUE(child.highlighters().group().empty());
    EXPECT_EQ(child.highlighters().group().passes(), HighlightPass::All);
    EXPECT_EQ(global.highlighters().parent(), nullptr);

    Vector<String> ran;
    commands.register_command("run", [&](const ParametersParser&, Context&, const ShellContext&)
                              { ran.push_back("run"); });
    // Run on the child, which has no hooks of its own, so the one call recorded comes from the
    // parent.
    child.hooks().run_hook(Hook::User, "x", context);
    EXPECT_EQ(ran, Vector<String>{"run"});

    // After reparent, misses continue in the new parent; own values stay.
    Scope other{global};
    child.aliases().add_alias("own", "x");
    child.reparent(other);
    // The new parent sets no tabstop, so the lookup goes one step further and finds the global 8.
    // The 4 belonged to the old parent and was not copied.
    EXPECT_EQ(child.options()["tabstop"].get<int>(), 8);
    EXPECT_EQ(child.aliases()["e"], "");
    EXPECT_EQ(child.aliases()["own"], "x");
    EXPECT_EQ(child.highlighters().parent(), &other.highlighters());
    // Locals are destroyed in reverse order, so other goes before child. Moving child back to
    // buffer keeps it from pointing at a scope that is already gone.
    child.reparent(buffer);
}

TEST_F(Scopes, LocalScopesOfCommandLines)
{
    EXPECT_EQ(&context.scope(true), &global);
    EXPECT_EQ(&context.options(), &global.options());

    Vector<const Scope*> seen;
    for (StringView name : {"nested", "inner", "fail"})
    {
        commands.register_command(
            name.str(),
            [&, text = name.str()](const ParametersParser&, Context& ctx, const ShellContext&)
            {
                seen.push_back(&ctx.scope(true));
                // Passing false leaves out the local scope, so this reaches the global faces even
                // while a command runs.
                EXPECT_EQ(&ctx.faces(false), &global.faces());
                ctx.options().get_local_option("tabstop").set<int>(2);
                EXPECT_EQ(ctx.options()["tabstop"].get<int>(), 2);
                // Runs inside the outer command's scope, so both local scopes are alive at once
                // and their addresses have to differ.
                if (text == "nested") commands.execute("inner", ctx);
                if (text == "fail") throw failure("failed");
            });
    }
    commands.execute("nested", context);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], &global);
    EXPECT_NE(seen[1], seen[0]);
    EXPECT_EQ(&context.scope(true), &global);
    // The 2 set by each command went into its local scope and vanished with it.
    EXPECT_EQ(global.options()["tabstop"].get<int>(), 8);

    EXPECT_EQ(error_of([&] { commands.execute("fail", context); }), "failed");
    // The local scope has to be taken off while the exception unwinds as well; otherwise the
    // context would keep a scope that no longer exists.
    EXPECT_EQ(&context.scope(true), &global);
}

TEST_F(Scopes, RenamingRunsClientRenamed)
{
    Vector<String> params;
    commands.register_command(
        "x", [&](const ParametersParser&, Context&, const ShellContext& shell)
        { params.push_back(shell.env_vars.find(StringView{"hook_param"})->value); });
    global.hooks().add_hook(Hook::ClientRenamed, "", HookFlags::None, Regex{".*"}, "x", context);
    context.set_name("a");
    context.set_name("a");
    // The parameter is the old name, a colon and the new one. The first call starts from an empty
    // name, and setting the same name again still runs the hook.
    EXPECT_EQ(params, (Vector<String>{":a", "a:a"}));
    context.print_status(DisplayLine{"dropped", Face{}});
}

} // namespace
