// The configuration commands in a session with two clients on dummy
// interfaces: scopes named by words, command completers and the completion
// switches, command definition, aliases, hooks, highlighters, options, faces,
// debug listings, key mappings and user modes.
#include "commands.hh"

#include "buffer_utils.hh"
#include "context.hh"
#include "debug.hh"
#include "dummy_ui.hh"
#include "error_of.hh"
#include "input_handler.hh"
#include "session.hh"
#include "window.hh"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Copies by pointer and length, so the result does not depend on a closing zero and outlives
// temporaries such as those made by format.
std::string str(StringView s)
{
    return {s.data(), (size_t)(int)s.length()};
}

// Turns the replaced range, the menu flag and the candidates into one line, for example "0..2 menu
// <dir/c>". Without candidates the range alone remains, so tests can tell where an empty
// completion would start.
std::string text(const Completions& completions)
{
    String result = format("{}..{}", completions.start, completions.end);
    if (completions.flags & Completions::Flags::Menu) result += " menu";
    for (auto& candidate : completions.candidates) result += format(" <{}>", candidate);
    return result.c_str();
}

// Session is a base class, so it is complete before the constructor body makes buffers and
// clients, and it is destroyed after the fixture's own members.
struct ConfigCommands : testing::Test, Session
{
    ConfigCommands()
    {
        // Writes to the debug log up front; FacesAndDebugListings later fetches the "*debug*"
        // buffer by name and measures its line count.
        write_to_debug_buffer("debug");
        // The name with a slash exercises scope paths such as "buffer=dir/c/x", and neither client
        // shows that buffer. The three short lines are what the cursor, yank and undo checks in
        // MappingsAndUserModes count on.
        for (const char* name : {"a", "b", "dir/c"})
            create_buffer_from_string(name, Buffer::Flags::None, "1\n2\n3\n");
        // The sixth argument names the buffer the client shows: "one" gets "a" and "two" gets "b".
        // Buffer and window scopes of the two clients therefore differ, and only the global scope
        // is shared.
        one = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, 0, "one", {},
                                           {}, "a", {}, {});
        two = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, 0, "two", {},
                                           {}, "b", {}, {});
    }

    Context& context() { return one->context(); }

    // Executes in client one's context unless another is given. Errors are not caught here, so a
    // plain run in a test also states that the commands succeed.
    void run(StringView commands, Context* in = nullptr)
    {
        command_manager.execute(commands, in ? *in : context());
    }

    // Returns the message raised by the commands, or "no error" when they succeed, which keeps an
    // expected failure and its exact text in one comparison.
    std::string error(StringView commands, Context* in = nullptr)
    {
        return str(error_of([&] { run(commands, in); }));
    }

    // Plain pointers as returned by the client manager; the fixture never deletes them.
    Client* one;
    Client* two;
};

// Shortened words are accepted from the front and case counts. get_scope_ifp answers an unknown
// word with null, while get_scope raises an error for it.
TEST_F(ConfigCommands, ScopeWords)
{
    Context& c = context();
    Scope* global = &GlobalScope::instance();
    Scope* buffer = &c.buffer();
    Scope* window = &c.window();
    // The empty word also means global, which is why a highlighter path such as "/g" lands in the
    // global scope.
    for (const char* word : {"", "g", "gl", "global"}) EXPECT_EQ(get_scope_ifp(word, c), global) << word;
    for (const char* word : {"b", "buf", "buffer"}) EXPECT_EQ(get_scope_ifp(word, c), buffer) << word;
    for (const char* word : {"w", "window"}) EXPECT_EQ(get_scope_ifp(word, c), window) << word;
    EXPECT_EQ(get_scope_ifp("buffer=b", c), &BufferManager::instance().get_buffer("b"));
    // Everything after the equals sign is the buffer name, slash included.
    EXPECT_EQ(get_scope_ifp("buffer=dir/c", c), &BufferManager::instance().get_buffer("dir/c"));
    // "local" and "l" are proper words but give null here, because this context is not running a
    // command line and has no local scope.
    for (const char* word : {"globals", "Global", "buffers", "current", "x", "local", "l"})
        EXPECT_EQ(get_scope_ifp(word, c), nullptr) << word;
    EXPECT_EQ(str(error_of([&] { get_scope("globalx", c); })), "no such scope: 'globalx'");
    EXPECT_EQ(str(error_of([&] { get_scope("loc", c); })), "no such scope: 'loc'");
    // Once the word starts with "buffer=", a failed lookup is reported as a missing buffer, not as
    // a missing scope. An empty name goes the same way.
    EXPECT_EQ(str(error_of([&] { get_scope("buffer=nosuch", c); })), "no such buffer 'nosuch'");
    EXPECT_EQ(str(error_of([&] { get_scope("buffer=", c); })), "no such buffer ''");

    // A context without buffer or window reports that before any other error.
    Context empty{Context::EmptyContextFlag{}};
    EXPECT_EQ(str(error_of([&] { get_scope("buffer", empty); })), "no buffer in context");
    EXPECT_EQ(str(error_of([&] { get_scope("w", empty); })), "no window in context");
    // The global scope needs neither buffer nor window, so it resolves even in an empty context.
    EXPECT_EQ(get_scope_ifp("g", empty), global);

    // Inside a command line "local" is the innermost local scope.
    Scope* seen = nullptr;
    // The lambda writes to a variable of this test, so "probe" may run only while the test body is
    // active.
    command_manager.register_command(
        "probe", [&](const ParametersParser&, Context& context, const ShellContext&)
        { seen = &get_scope("l", context); });
    run("probe");
    EXPECT_NE(seen, nullptr);
    // The local scope ends with the command line, so the address in seen may be compared with null
    // but not followed.
    EXPECT_EQ(c.local_scope(), nullptr);

    // "local" is offered even though it would not resolve in this context. After "buffer=" no
    // buffer names are suggested.
    EXPECT_EQ(text(complete_scope(c, "", 0)), "0..0 <buffer> <global> <local> <window>");
    EXPECT_EQ(text(complete_scope(c, "gl", 2)), "0..2 <global>");
    EXPECT_EQ(text(complete_scope(c, "buffer=", 7)), "0..7");
}

TEST_F(ConfigCommands, CommandCompleterTypes)
{
    Context& c = context();
    // The completers below get word 1 and position 2, which means they complete "di" with the
    // cursor at its end.
    const Vector<String> words{"x", "di"};
    // The scripts really start: a builtin that reaches no program.
    auto complete_with = [&](StringView type, Completions::Flags flags = Completions::Flags::None)
    { return text(make_command_completer(type, ":", flags)(c, words, 1, 2)); };

    // Of the buffer names just "dir/c" holds "d" and then "i". This is also the one call that
    // passes the Menu flag, so it alone prints "menu".
    EXPECT_EQ(complete_with("buffer", Completions::Flags::Menu), "0..2 menu <dir/c>");
    // Neither "one" nor "two" matches "di", so the range comes back without candidates.
    EXPECT_EQ(complete_with("client"), "0..2");
    // Scripts just started: nothing printed yet.
    EXPECT_EQ(complete_with("shell-script"), "0..2");
    EXPECT_EQ(complete_with("shell-script-candidates"), "0..2");

    // Only the listed names, compared exactly.
    for (const char* type : {"bogus", "File", "shell-scripts", ""})
        EXPECT_EQ(str(error_of([&] { make_command_completer(type, "", {}); })),
                  format("invalid command completion type '{}'", type).c_str());
    // An empty script is refused when the completer is made, so the mistake shows before anyone
    // asks for a completion.
    EXPECT_EQ(str(error_of([&] { make_command_completer("shell-script", "", {}); })),
              "shell-script requires a shell script parameter");
    EXPECT_EQ(str(error_of([&] { make_command_completer("shell-script-candidates", "", {}); })),
              "shell-script-candidates requires a shell script parameter");

    EXPECT_EQ(text(complete_completer_type(c, "sh", 2)),
              "0..2 <shell> <shell-script> <shell-script-candidates>");
}

TEST_F(ConfigCommands, CompletionSwitchesFirstInFixedOrderWins)
{
    Context& c = context();
    // An entry with an ArgCompleter takes a value, here the script text; entries with empty braces
    // are bare switches. The order of this list does not decide which switch wins.
    SwitchMap switches{{"file-completion", {{}, ""}},
                       {"client-completion", {{}, ""}},
                       {"buffer-completion", {{}, ""}},
                       {"command-completion", {{}, ""}},
                       {"shell-completion", {{}, ""}},
                       {"shell-script-completion", {ArgCompleter{}, ""}},
                       {"shell-script-candidates", {ArgCompleter{}, ""}}};
    const ParameterDesc desc{switches, ParameterDesc::Flags::None, 0, 2};
    auto completer_of = [&](std::initializer_list<String> words)
    {
        // The completer is called after this vector is gone, so it must own whatever it needs from
        // the words, such as the script text.
        Vector<String> params{words};
        return parse_completion_switch(ParametersParser{params, desc}, Completions::Flags::Menu);
    };
    const Vector<String> words{"di"};

    // Without a completion switch the returned function is empty; callers have to test it before
    // calling.
    EXPECT_FALSE(completer_of({}));
    // Buffer before command and shell.
    EXPECT_EQ(text(completer_of({"-shell-completion", "-buffer-completion"})(c, words, 0, 2)),
              "0..2 menu <dir/c>");
    // Client comes before buffer whatever the order on the line. The proof is the empty list: no
    // client matches "di", while the buffer completer would have offered "dir/c".
    EXPECT_EQ(text(completer_of({"-client-completion", "-buffer-completion"})(c, words, 0, 2)),
              "0..2 menu");
    EXPECT_EQ(str(error_of([&] { completer_of({"-shell-script-completion", ""}); })),
              "shell-script requires a shell script parameter");
    EXPECT_EQ(text(completer_of({"-shell-script-candidates", ":"})(c, words, 0, 2)),
              "0..2 menu");
    // Command completion completes its words as a command line.
    EXPECT_EQ(text(completer_of({"-command-completion"})(c, {"evaluate-comm"}, 0, 13)),
              "0..13 menu <evaluate-commands>");
}

TEST_F(ConfigCommands, RowsAliasesBoundsAndHelp)
{
    // Pairs each command with the alias to check. A null second member just skips the alias check.
    const std::pair<const char*, const char*> rows[] = {
        {"add-highlighter", "addhl"}, {"remove-highlighter", "rmhl"}, {"hook", nullptr},
        {"remove-hooks", "rmhooks"}, {"trigger-user-hook", nullptr}, {"define-command", "def"},
        {"complete-command", "compl"}, {"alias", nullptr}, {"unalias", nullptr},
        {"debug", nullptr}, {"set-option", "set"}, {"unset-option", "unset"},
        {"update-option", nullptr}, {"declare-option", "decl"}, {"map", nullptr},
        {"unmap", nullptr}, {"set-face", "face"}, {"unset-face", nullptr},
        {"declare-user-mode", nullptr}, {"enter-user-mode", nullptr},
    };
    for (auto& [name, alias] : rows)
    {
        // Adds the current name to failure messages, which otherwise would not tell the rows of
        // the loop apart.
        SCOPED_TRACE(name);
        EXPECT_TRUE(command_manager.command_defined(name));
        if (alias)
        {
            EXPECT_EQ(str(command_manager.resolve_alias(context(), alias)), name);
        }
    }

    struct Case
    {
        const char* commands;
        const char* error;
    };
    // Each row breaks one rule, and the message repeats the word as typed, so an alias shows up as
    // "addhl" and not as its full name. "hook -group" fails for its missing value before
    // parameters are counted. In the last row "-add" follows positional words and is no longer a
    // switch: "-add" and "1" arrive as two values for an int option.
    const Case cases[] = {
        {"addhl window/", "1:1: 'addhl': wrong argument count"},
        {"rmhl a b", "1:1: 'rmhl': wrong argument count"},
        {"hook global User x", "1:1: 'hook': wrong argument count"},
        {"hook -group", "1:1: 'hook': missing value for option 'group'"},
        {"remove-hooks global", "1:1: 'remove-hooks': wrong argument count"},
        {"trigger-user-hook", "1:1: 'trigger-user-hook': wrong argument count"},
        {"def a", "1:1: 'def': wrong argument count"},
        {"compl a", "1:1: 'compl': wrong argument count"},
        {"alias global a", "1:1: 'alias': wrong argument count"},
        {"unalias global", "1:1: 'unalias': wrong argument count"},
        {"debug", "1:1: 'debug': wrong argument count"},
        {"set global", "1:1: 'set': wrong argument count"},
        {"unset global a b", "1:1: 'unset': wrong argument count"},
        {"update-option global", "1:1: 'update-option': wrong argument count"},
        {"decl int", "1:1: 'decl': wrong argument count"},
        {"map global normal a", "1:1: 'map': wrong argument count"},
        {"unmap global", "1:1: 'unmap': wrong argument count"},
        {"face global a", "1:1: 'face': wrong argument count"},
        {"unset-face global", "1:1: 'unset-face': wrong argument count"},
        {"declare-user-mode", "1:1: 'declare-user-mode': wrong argument count"},
        {"enter-user-mode a b", "1:1: 'enter-user-mode': wrong argument count"},
        {"set-option global tabstop -add 1", "1:1: 'set-option': expected a single value for option"},
    };
    for (auto& test : cases)
    {
        SCOPED_TRACE(test.commands);
        EXPECT_EQ(error(test.commands), test.error);
    }

    // A line without any help yields "none", so the checks that follow can always search a string.
    auto info = [&](StringView line)
    {
        auto result = command_manager.command_info(context(), line);
        return result ? str(result->info) : std::string{"none"};
    };
    auto holds = [](const std::string& text, const char* part)
    { return text.find(part) != std::string::npos; };
    // The trailing blank puts the help request after the option name, and the help then describes
    // that option with its type.
    EXPECT_TRUE(holds(info("set-option global tabstop "),
                      "\ntabstop:\n    [int] - size of a tab character\n"));
    EXPECT_TRUE(holds(info("set-face global Error "), "\nError:\n    black,red,default\n"));
    EXPECT_FALSE(holds(info("set-face global red+q "), "red+q:"));
    // Behind a switch, the first word is still the scope and gets no entry as an option.
    EXPECT_FALSE(holds(info("set-option -add global"), "\nglobal:"));
    // Help for this command also covers the named highlighter type, listing its parameters and
    // switches.
    const std::string addhl = info("add-highlighter window/ show-whitespaces ");
    EXPECT_TRUE(holds(addhl, "\nshow-whitespaces:\n    Parameters:")) << addhl;
    EXPECT_NE(addhl.find("\n    Switches:\n        -tab <arg>"), std::string::npos) << addhl;
    EXPECT_FALSE(holds(info("add-highlighter window/ nosuch "), "nosuch:"));
}

TEST_F(ConfigCommands, DefinedCommands)
{
    std::vector<std::string> seen;
    // Records one line per call: each word in brackets, then the "outer" variable if the shell
    // context has it. SwitchesAsPositional lets words such as "-x" through unread. A call without
    // words records an empty string.
    command_manager.register_command(
        "seen",
        [&](const ParametersParser& parser, Context&, const ShellContext& shell_context)
        {
            std::string line;
            for (auto& word : parser) line += "[" + str(word) + "]";
            if (auto it = shell_context.env_vars.find(StringView{"outer"}); it != shell_context.env_vars.end())
                line += " outer=" + str(it->value);
            seen.push_back(line);
        },
        {}, ParameterDesc{{}, ParameterDesc::Flags::SwitchesAsPositional});

    // Both bounds are inclusive: one and two words pass, none and three are refused. "-x" reaches
    // the body as a plain word.
    run("def -params 1..2 two %{ seen %arg{@} }");
    run("two a; two -x b");
    EXPECT_EQ(error("two"), "1:1: 'two': wrong argument count");
    EXPECT_EQ(error("two a b c"), "1:1: 'two': wrong argument count");
    run("def none %{ seen none }");
    EXPECT_EQ(error("none a"), "1:1: 'none': wrong argument count");
    // A range open at both ends accepts any count. Eleven words also show that the expansion does
    // not stop at nine.
    run("def -params .. any %{ seen %arg{@} }; any; any 1 2 3 4 5 6 7 8 9 10 11");
    run("def -params 3.. three %{ seen %arg{@} }");
    EXPECT_EQ(error("three a b"), "1:1: 'three': wrong argument count");
    run("def -params ..1 atmost %{ seen %arg{@} }");
    EXPECT_EQ(error("atmost a b"), "1:1: 'atmost': wrong argument count");
    // A single number is lower and upper bound at once, so two words pass and one fails.
    run("def -params 2 exactly %{ seen %arg{@} }; exactly a b");
    EXPECT_EQ(error("exactly a"), "1:1: 'exactly': wrong argument count");

    // The caller's values stay visible in the body.
    ShellContext outer{{}, {{"outer", "v"}}};
    command_manager.execute("none", context(), outer);
    // Six entries for the six accepted calls; the refused ones never reached a body. The empty
    // third entry is "any" called without words.
    EXPECT_EQ(seen, (std::vector<std::string>{"[a]", "[-x][b]", "", "[1][2][3][4][5][6][7][8][9]"
                                              "[10][11]", "[a][b]", "[none] outer=v"}));

    // Defining an existing command takes -override, as the later redefinition of "edit" does.
    EXPECT_EQ(error("def two nop"), "1:1: 'def': command 'two' already defined");
    EXPECT_EQ(error("def é nop"), "1:1: 'def': invalid command name: 'é'");
    EXPECT_EQ(error("def a.b nop"), "1:1: 'def': invalid command name: 'a.b'");
    EXPECT_EQ(error("def -params x y nop"), "1:1: 'def': x is not a number");
    // The doubled blank in the message is the empty text quoted before "is not a number".
    EXPECT_EQ(error("def -params '' y nop"), "1:1: 'def':  is not a number");
    // -menu only modifies a completer, so it is refused when no completion switch comes with it.
    EXPECT_EQ(error("def -menu y nop"), "1:1: 'def': menu switch requires a completion switch");
    EXPECT_EQ(error("def -shell-script-completion '' y nop"),
              "1:1: 'def': shell-script requires a shell script parameter");
    // None of the failed definitions above left a command behind.
    EXPECT_FALSE(command_manager.command_defined("y"));

    // Docstrings lose their first line break and common indentation.
    run("def -docstring %{\n    first\n      second\n} -hidden documented nop");
    auto info = command_manager.command_info(context(), "documented");
    ASSERT_TRUE(info);
    // Four blanks are common to both lines and are removed, which leaves two before "second". Just
    // the start is compared, as the help may add more text.
    EXPECT_TRUE(str(info->info).starts_with("first\n  second")) << str(info->info);
    // The -hidden switch keeps the command out of name completion, yet its help is found by the
    // full name.
    EXPECT_EQ(text(command_manager.complete_command_name(context(), "documen")), "0..7 menu");

    // A body calling itself ends at the depth cap, every local scope popped.
    run("def self %{ self }");
    // Every nested level can put its own prefix before the message, so the test searches for the
    // final cause instead of comparing the whole text.
    EXPECT_NE(error("self").find("maximum nested command depth hit"), std::string::npos);
    EXPECT_EQ(context().local_scope(), nullptr);

    // Inner errors carry the inner command's position and name.
    run("def inner %{\n  nop; fail-not\n}");
    EXPECT_EQ(error("inner"), "1:1: 'inner': 2:8: 'fail-not': no such command");

    // Overriding a built-in, and complete-command on it.
    run("def -override -params .. edit %{ seen edited %arg{@} }; edit x");
    // The override replaces the built-in, so the call runs the new body and opens no buffer.
    EXPECT_EQ(seen.back(), "[edited][x]");
    EXPECT_EQ(error("compl edit bogus"),
              "1:1: 'compl': invalid command completion type 'bogus'");
    EXPECT_EQ(error("compl nosuch file"), "1:1: 'compl': no such command 'nosuch'");
    // With both arguments wrong the type is reported, so the completer is built before the command
    // is looked up.
    EXPECT_EQ(error("compl nosuch bogus"),
              "1:1: 'compl': invalid command completion type 'bogus'");
    EXPECT_EQ(error("compl edit shell-script"),
              "1:1: 'compl': shell-script requires a shell script parameter");
    run("compl -menu edit buffer");
    Vector<String> line{"edit", "di"};
    // Word 0 selects the command and word 1 is completed through the completer just attached to
    // it.
    EXPECT_EQ(text(CommandManager::NestedCompleter{}(context(), line, 1, 2)), "0..2 menu <dir/c>");
}

TEST_F(ConfigCommands, Aliases)
{
    // The names may hold blanks or equal an existing command, as 'a b' and "write" do.
    run("alias global ee edit; alias window we edit; alias global 'a b' edit; "
        "alias global write edit");
    EXPECT_EQ(str(context().aliases()["ee"]), "edit");
    EXPECT_EQ(str(context().aliases()["we"]), "edit");
    // The alias "we" lives in client one's window, so the other client sees an empty string, which
    // stands for no alias.
    EXPECT_EQ(str(two->context().aliases()["we"]), "");
    // The target command is checked before the scope: with both wrong, the command is named.
    EXPECT_EQ(error("alias nosuchscope ee nosuchcommand"),
              "1:1: 'alias': no such command: 'nosuchcommand'");
    EXPECT_EQ(error("alias nosuchscope ee edit"), "1:1: 'alias': no such scope: 'nosuchscope'");
    run("alias global write write");

    // With a command given, the alias goes only if it points there. "e" stands for "edit", so
    // naming "write" leaves it in place without an error.
    run("unalias global e write");
    EXPECT_EQ(str(context().aliases()["e"]), "edit");
    // Removal looks only in the named scope. The buffer holds no "e" of its own, and the inherited
    // one stays. Unknown names are ignored.
    run("unalias buffer e edit; unalias global nosuch");
    EXPECT_EQ(str(context().aliases()["e"]), "edit");
    run("unalias global e edit");
    EXPECT_EQ(str(context().aliases()["e"]), "");
    EXPECT_EQ(error("e"), "1:1: 'e': no such command");

    // Names appear once however many levels hold them.
    run("alias global x edit; alias buffer x write; alias window x quit");
    const Vector<String> words{"global", "x"};
    const std::string names = text(command_manager.complete_command_name(context(), "x"));
    EXPECT_TRUE(names.starts_with("0..1 menu <x> ")) << names;
    // Looks for a second "<x>" behind the first one, since the three levels that define "x" must
    // merge into one candidate.
    EXPECT_EQ(names.find("<x>", names.find("<x>") + 1), std::string::npos) << names;
    auto alias_completer = command_manager.command_info(context(), "alias");
    ASSERT_TRUE(alias_completer);
}

TEST_F(ConfigCommands, Hooks)
{
    std::vector<std::string> seen;
    // Takes exactly one word and records it, so the order of entries is the order in which hooks
    // ran.
    command_manager.register_command(
        "seen", [&](const ParametersParser& parser, Context&, const ShellContext&)
        { seen.push_back(str(parser[0])); },
        {}, ParameterDesc{{}, ParameterDesc::Flags::SwitchesAsPositional, 1, 1});

    run("hook -group my-group global User foo %{ seen global-foo }");
    run("hook -group my-other buffer User foo %{ seen buffer-foo }");
    run("hook -group xmy-group global User foo %{ seen x-foo }");
    run("hook global User foo %{ seen nogroup }");
    run("hook -once -always -group '' global User once %{ seen once }");
    // The filter has to match the whole parameter, so "foobar" does not fire the "foo" hooks. The
    // second "once" finds its hook already gone.
    run("trigger-user-hook foo; trigger-user-hook foobar; trigger-user-hook once; "
        "trigger-user-hook once");
    // Hooks of the global scope run before those of the buffer, and within a scope in the order
    // they were added. That is why "buffer-foo" comes after hooks registered later.
    EXPECT_EQ(seen, (std::vector<std::string>{"global-foo", "x-foo", "nogroup", "buffer-foo",
                                              "once"}));
    seen.clear();

    // A dash is fine inside a group name, as in "my-group", but not in front. Underscores and
    // letters outside ASCII are refused.
    EXPECT_EQ(error("hook -group -x global User a nop"), "1:1: 'hook': invalid group name '-x'");
    EXPECT_EQ(error("hook -group _x global User a nop"), "1:1: 'hook': invalid group name '_x'");
    EXPECT_EQ(error("hook -group a_b global User a nop"), "1:1: 'hook': invalid group name 'a_b'");
    EXPECT_EQ(error("hook -group é global User a nop"), "1:1: 'hook': invalid group name 'é'");
    // Position 0 means the message starts with this text; the regex parser's own details after it
    // are left open.
    EXPECT_EQ(error("hook -group a global User [ nop").find("1:1: 'hook': regex parse error"), 0u);
    EXPECT_EQ(error("hook nosuch User a nop"), "1:1: 'hook': no such scope: 'nosuch'");

    // The regex must match the whole group name, so "xmy-group" survives "my-.*". The buffer's
    // "my-other" would match but belongs to another scope.
    run("remove-hooks global my-.*");
    run("trigger-user-hook foo");
    EXPECT_EQ(seen, (std::vector<std::string>{"x-foo", "nogroup", "buffer-foo"}));
    seen.clear();
    // This pattern also matches an empty group name, so hooks added without a group go too. The
    // buffer's hook still stays.
    run("remove-hooks global .*");
    run("trigger-user-hook foo");
    EXPECT_EQ(seen, (std::vector<std::string>{"buffer-foo"}));

    // Completion: hook names with Menu, groups of the named scope.
    Vector<String> words{"buffer", ""};
    auto completer = [&](StringView line) { return command_manager.command_info(context(), line); };
    (void)completer;
    CommandManager::Completer line_completer;
    // "hook global " takes 12 bytes, so the replaced word is 12..17.
    EXPECT_EQ(text(line_completer(context(), "hook global WinCr", 17)), "12..17 menu <WinCreate>");
    EXPECT_EQ(text(line_completer(context(), "remove-hooks buffer my", 22)),
              "20..22 menu <my-other>");
    // An unknown scope does not raise an error while completing; the result is empty and starts at
    // the word, byte 20.
    EXPECT_EQ(text(line_completer(context(), "remove-hooks nosuch my", 22)), "20..20");
}

TEST_F(ConfigCommands, Highlighters)
{
    // Each recording interface logs into its own vector, which the test clears and reads between
    // steps.
    std::vector<std::string> log_one, log_two;
    auto* three = client_manager.create_client(UniquePtr<UserInterface>{new RecordingUI{log_one}},
                                               0, "three", {}, {}, "a", {}, {});
    auto* four = client_manager.create_client(UniquePtr<UserInterface>{new RecordingUI{log_two}},
                                              0, "four", {}, {}, "b", {}, {});
    // Returns two digits, first for client "three" on buffer "a", then for "four" on "b". A digit
    // is 1 if that client drew since the logs were cleared. For example, "10" means that a change
    // touched the first client's window and left the other's alone.
    auto redrawn = [&]
    {
        log_one.clear();
        log_two.clear();
        three->redraw_ifn();
        four->redraw_ifn();
        return std::to_string(contains(log_one, std::string{"draw"})) +
               std::to_string(contains(log_two, std::string{"draw"}));
    };
    // Uses up the initial drawing, so that later calls report only what the commands before them
    // caused.
    redrawn();
    Context& c = three->context();
    auto group_of = [&](Scope& scope) -> HighlighterGroup& { return scope.highlighters().group(); };
    // get_child raises an error for an unknown id, so the absence of an error means that the path
    // exists.
    auto has = [](HighlighterGroup& group, StringView id)
    { return error_of([&] { group.get_child(id); }) == "no error"; };

    // A path ending in a slash names only the parent. The id is then made from the type and its
    // parameters, joined by underscores.
    run("addhl window/ show-whitespaces -tab x", &c);
    EXPECT_TRUE(has(group_of(three->window()), "show-whitespaces_-tab_x"));
    EXPECT_EQ(redrawn(), "10");
    run("addhl buffer=b/hl fill Error", &c);
    EXPECT_TRUE(has(group_of(BufferManager::instance().get_buffer("b")), "hl"));
    EXPECT_EQ(redrawn(), "01");
    // The scope word before the slash is empty, which means global, so both clients redraw.
    run("addhl /g group", &c);
    EXPECT_EQ(redrawn(), "11");
    // The first "g" is the shortened scope word, the second the group created above.
    run("addhl g/g/sub fill Error", &c);
    EXPECT_TRUE(has(group_of(GlobalScope::instance()), "g/sub"));
    run("addhl shared/s group; addhl shared/s/ fill Error", &c);
    EXPECT_TRUE(has(SharedHighlighters::instance(), "s/fill_Error"));
    EXPECT_EQ(redrawn(), "11");
    // A buffer name holding '/', and ids made with '/' replaced.
    run("addhl buffer=dir/c/x fill Error", &c);
    EXPECT_TRUE(has(group_of(BufferManager::instance().get_buffer("dir/c")), "x"));
    // The slash separates path parts, so a parameter holding one must not enter the id unchanged;
    // otherwise the child could not be addressed.
    run("addhl buffer=dir/c/ show-whitespaces -tab /", &c);
    EXPECT_TRUE(has(group_of(BufferManager::instance().get_buffer("dir/c")),
                    "show-whitespaces_-tab_<slash>"));

    EXPECT_EQ(error("addhl window/ show-whitespaces -tab x", &c),
              "1:1: 'addhl': duplicate id: 'show-whitespaces_-tab_x'");
    // Replaces the child under its old id, which is why the removal further down still finds that
    // name.
    run("addhl -override window/show-whitespaces_-tab_x fill Error", &c);
    EXPECT_EQ(error("addhl buffer=nosuch/x fill Error", &c),
              "1:1: 'addhl': no such buffer 'nosuch'");
    EXPECT_EQ(error("addhl window/x nosuchtype", &c),
              "1:1: 'addhl': no such highlighter type: 'nosuchtype'");
    EXPECT_EQ(error("addhl window/x show-whitespaces -bogus", &c),
              "1:1: 'addhl': unknown option '-bogus'");
    EXPECT_EQ(error("addhl window/x column", &c), "1:1: 'addhl': wrong argument count");
    Context empty{Context::EmptyContextFlag{}};
    // The scope is resolved before anything is added, so a context without a window fails here.
    EXPECT_EQ(error("addhl window/x fill Error", &empty), "1:1: 'addhl': no window in context");
    // Clears the redraws left over from the steps above; the check after the removal then sees
    // that removal alone.
    redrawn();

    // A slash at the end of the path to remove is accepted and ignored.
    run("rmhl window/show-whitespaces_-tab_x/", &c);
    EXPECT_FALSE(has(group_of(three->window()), "show-whitespaces_-tab_x"));
    EXPECT_EQ(redrawn(), "10");
    run("rmhl nl; rmhl ''", &c);
    EXPECT_EQ(error("rmhl window/nosuch", &c), "1:1: 'rmhl': no such id: 'nosuch'");

    CommandManager::Completer line_completer;
    EXPECT_EQ(text(line_completer(c, "addhl w", 7)), "6..7 menu <window/>");
    // The group is offered with a slash, ready for the next path part. Completion starts after the
    // typed slash, so the scope part is kept.
    EXPECT_EQ(text(line_completer(c, "addhl global/", 13)), "13..13 <g/>");
    // An unknown scope gives an empty result at the start of the word, byte 5, without an error.
    EXPECT_EQ(text(line_completer(c, "rmhl nosuch/x", 13)), "5..5");
    EXPECT_EQ(text(line_completer(c, "addhl global/ show-w", 20)),
              "14..20 menu <show-whitespaces>");
    EXPECT_EQ(text(line_completer(c, "rmhl global/ x", 14)), "13..13");
}

// Applies random commands to both the real scopes and a small model, then compares what each scope
// shows. A difference points to the command in the trace.
TEST_F(ConfigCommands, OptionsAgainstAModelOfTheScopes)
{
    // Scopes 0 global, 1 buffer, 2 window; the model holds each scope's own
    // value; a scope sees the nearest value.
    run("declare-option int-list model");
    // A missing key means that the scope inherits. The global entry is there from the start and is
    // never erased.
    std::map<int, std::vector<int>> own{{0, {}}};
    const char* words[] = {"global", "buffer", "window"};
    Scope* scopes[] = {&GlobalScope::instance(), &context().buffer(), &context().window()};
    Context& other = two->context();
    // Walks from the given scope outwards to global and returns a copy of the first value found.
    // With {1} in global and {2} in buffer, the window sees {2}.
    auto visible = [&](int scope)
    {
        for (int level = scope; level >= 0; --level)
            if (own.count(level)) return own[level];
        return std::vector<int>{};
    };
    auto as_text = [](const std::vector<int>& values)
    {
        std::string result;
        for (int value : values) result += (result.empty() ? "" : " ") + std::to_string(value);
        return result;
    };
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing step
    // repeats. Adding or dropping a draw changes every step after it.
    std::mt19937 random{32};
    for (int step = 0; step < 400; ++step)
    {
        const int scope = random() % 4; // 3 means current
        // "current" means the innermost scope holding its own value: window, else buffer, else
        // global.
        const int target = scope == 3 ? (own.count(2) ? 2 : own.count(1) ? 1 : 0) : scope;
        const std::string word = scope == 3 ? "current" : words[scope];
        const int value = random() % 5;
        std::string command;
        switch (random() % 4)
        {
        case 0:
            command = "set-option " + word + " model " + std::to_string(value);
            own[target] = {value};
            break;
        case 1:
            command = "set-option -add " + word + " model " + std::to_string(value);
            // The scope first takes a copy of the value it sees and then appends. With {1} in
            // global, adding 4 to the buffer gives it {1, 4}, and global stays {1}.
            own[target] = visible(target);
            own[target].push_back(value);
            break;
        case 2:
        {
            command = "set-option -remove " + word + " model " + std::to_string(value);
            auto values = visible(target);
            // One occurrence goes.
            if (auto it = std::find(values.begin(), values.end(), value); it != values.end())
                values.erase(it);
            // Stored even if nothing was removed: the command gives the scope its own copy, which
            // later changes further out no longer reach.
            own[target] = values;
            break;
        }
        case 3:
            command = "unset-option " + word + " model";
            // Also reached through "current" when neither window nor buffer holds a value. The
            // command fails and changes nothing, so the comparison is skipped.
            if (target == 0)
            {
                EXPECT_EQ(error(command.c_str()), "1:1: 'unset-option': cannot unset options in global "
                                          "scope");
                continue;
            }
            own.erase(target);
            break;
        }
        SCOPED_TRACE(command);
        run(command.c_str());
        // All levels are compared after each step, since a change further out shows through every
        // scope that inherits.
        for (int level = 0; level < 3; ++level)
            EXPECT_EQ(str(scopes[level]->options()["model"].get_as_string(Quoting::Raw)),
                      as_text(visible(level)))
                << level;
        EXPECT_EQ(str(context().options()["model"].get_as_string(Quoting::Raw)),
                  as_text(visible(2)));
        // Another client on another buffer sees only the global value.
        EXPECT_EQ(str(other.options()["model"].get_as_string(Quoting::Raw)), as_text(visible(0)));
    }
}

TEST_F(ConfigCommands, OptionCommands)
{
    run("declare-option int counter");
    EXPECT_EQ(str(GlobalScope::instance().option_registry().option_desc("counter")->docstring()),
              "[int]");
    // Declaring again with the same type and flags takes the new value, but the docstring of the
    // first declaration stays.
    run("declare-option -docstring doc int counter 3");
    EXPECT_EQ(context().options()["counter"].get<int>(), 3);
    EXPECT_EQ(str(GlobalScope::instance().option_registry().option_desc("counter")->docstring()),
              "[int]");
    EXPECT_EQ(error("declare-option str counter"),
              "1:1: 'declare-option': option 'counter' already declared with different type or "
              "flags");
    EXPECT_EQ(error("declare-option -hidden int counter"),
              "1:1: 'declare-option': option 'counter' already declared with different type or "
              "flags");
    EXPECT_EQ(error("declare-option int a-b"),
              "1:1: 'declare-option': name 'a-b' contains char out of [a-zA-Z0-9_]");
    // Type and name are both wrong; the type is reported, so it is checked first.
    EXPECT_EQ(error("declare-option nosuch a-b"),
              "1:1: 'declare-option': no such option type: 'nosuch'");
    run("declare-option str-list three a b c");
    EXPECT_EQ(str(context().options()["three"].get_as_string(Quoting::Jexmire)), "'a' 'b' 'c'");
    run("declare-option int tabstop");

    // A failing set keeps the scope's local copy.
    EXPECT_EQ(error("set-option buffer counter"),
              "1:1: 'set-option': expected a single value for option");
    EXPECT_TRUE(context().buffer().options().flatten_options().begin() !=
                context().buffer().options().flatten_options().end());
    // The window has its own value by then, so "current" writes there. The global value remains 3,
    // as the completion further down shows.
    run("set-option window counter 5; set-option current counter 6");
    EXPECT_EQ(context().window().options()["counter"].get<int>(), 6);
    EXPECT_EQ(error("update-option buffer counter"),
              "1:1: 'update-option': no update operation supported for this option type");
    EXPECT_EQ(error("set-option current nosuch 1"),
              "1:1: 'set-option': option not found: 'nosuch'. Use declare-option first");
    // Unsetting a name that was never declared is accepted without an error, unlike setting one.
    run("unset-option buffer nosuch");
    // No inner scope holds "tabstop", so "current" resolves to global, where unsetting is refused.
    EXPECT_EQ(error("unset-option current tabstop"),
              "1:1: 'unset-option': cannot unset options in global scope");

    // A local value lasts for its command line.
    run("set-option local counter 9; eval %{ nop %opt{counter} }");
    int seen = 0;
    command_manager.register_command(
        "probe", [&](const ParametersParser&, Context& c, const ShellContext&)
        { seen = c.options()["counter"].get<int>(); });
    // The probe runs on the same command line and sees 9. On the next line the local scope is gone
    // and the window's 6 is back.
    run("set-option local counter 9; probe");
    EXPECT_EQ(seen, 9);
    run("probe");
    EXPECT_EQ(seen, 6);

    CommandManager::Completer line_completer;
    // The value offered is the one the named scope sees: 3 for global, 6 for window. The earlier
    // words take 26 bytes, so the text is inserted at 26.
    EXPECT_EQ(text(line_completer(context(), "set-option global counter ", 26)),
              "26..26 <3>");
    EXPECT_EQ(text(line_completer(context(), "set-option window counter ", 26)),
              "26..26 <6>");
    EXPECT_EQ(text(line_completer(context(), "set-option global nosuch ", 25)), "25..25");
    EXPECT_EQ(text(line_completer(context(), "set-option cu", 13)), "11..13 menu <current>");
    // "global" is not suggested, because the option could not be unset there.
    EXPECT_EQ(text(line_completer(context(), "unset-option g", 14)), "13..14 menu");
    EXPECT_EQ(text(line_completer(context(), "declare-option str-", 19)),
              "15..19 menu <str-list> <str-to-str-map>");
    run("declare-option -hidden str secret");
    EXPECT_EQ(text(line_completer(context(), "set-option global secre", 23)), "18..23 menu");
    // A hidden option is missing from completion but can still be set by its full name.
    run("set-option global secret x");
}

TEST_F(ConfigCommands, FacesAndDebugListings)
{
    auto& debug = BufferManager::instance().get_buffer("*debug*");
    // The buffer ends with an empty line, before which lines are written.
    auto lines_from = [&](LineCount first)
    {
        std::vector<std::string> result;
        for (LineCount line = first - 1; line < debug.line_count() - 1; ++line)
        {
            std::string text = str(debug[line]);
            // Drops the line break that ends each buffer line.
            result.push_back(text.substr(0, text.size() - 1));
        }
        return result;
    };
    run("set-face global MyFace red,blue+b; set-face window MyFace green; "
        "set-face window Other red@Error");
    // The word "current" belongs to the option commands; faces need a definite scope.
    EXPECT_EQ(error("set-face current MyFace red"), "1:1: 'set-face': no such scope: 'current'");
    CommandManager::Completer line_completer;
    EXPECT_EQ(text(line_completer(context(), "set-face global MyF", 19)), "16..19 <MyFace>");
    EXPECT_EQ(text(line_completer(context(), "unset-face global MyF", 21)), "18..21 menu <MyFace>");

    LineCount start = debug.line_count();
    run("debug faces");
    auto faces = lines_from(start);
    // The window's green hides the global definition, so the face is listed once with the inner
    // value.
    EXPECT_EQ(std::count(faces.begin(), faces.end(), " * MyFace: green,default,default"), 1);
    EXPECT_EQ(std::count(faces.begin(), faces.end(), " * Error: black,red,default"), 0);

    run("unset-face window MyFace; unset-face window nosuch");
    start = debug.line_count();
    run("debug faces");
    faces = lines_from(start);
    EXPECT_EQ(faces[0], "Faces:");

    start = debug.line_count();
    run("debug info");
    auto info = lines_from(start);
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info[3], "build: release");
    EXPECT_EQ(info[2], str(format("session: {}", Server::instance().session())));

    start = debug.line_count();
    run("debug memory");
    EXPECT_EQ(lines_from(start).size(), 30u);

    // The first value stands beside the register name and the others follow on lines of their own.
    // Quotes inside a value are doubled, so b't is printed as 'b''t'.
    RegisterManager::instance()['a'].set(context(), Vector<String>{"a", "b't", "c"});
    RegisterManager::instance()['b'].set(context(), Vector<String>{""});
    start = debug.line_count();
    run("debug registers");
    auto registers = lines_from(start);
    EXPECT_NE(std::find(registers.begin(), registers.end(), " * a = 'a'"), registers.end());
    EXPECT_NE(std::find(registers.begin(), registers.end(), "     = 'b''t'"), registers.end());
    // A register whose only value is an empty string is left out of the listing.
    EXPECT_EQ(std::find_if(registers.begin(), registers.end(),
                           [](auto& line) { return line.starts_with(" * b"); }),
              registers.end());

    run("declare-user-mode um; map global normal a b; map window normal a c; "
        "map -docstring doc global um x y");
    start = debug.line_count();
    run("debug mappings");
    auto mappings = lines_from(start);
    // The key is mapped in two scopes but listed once, with the window's target.
    EXPECT_EQ(std::count(mappings.begin(), mappings.end(), " * normal a: 'c'  "), 1);
    EXPECT_EQ(mappings.back(), " * um x: 'y'  doc");

    // Subcommand names are compared exactly, so neither other case nor a shortened word is
    // accepted.
    EXPECT_EQ(error("debug Info"), "1:1: 'debug': no such debug command: 'Info'");
    EXPECT_EQ(error("debug mem"), "1:1: 'debug': no such debug command: 'mem'");
    EXPECT_EQ(error("debug regex a b"), "1:1: 'debug': expected a regex");
    start = debug.line_count();
    run("debug regex a+");
    EXPECT_EQ(lines_from(start)[0], " * a+:");
    EXPECT_EQ(text(line_completer(context(), "debug pro", 9)), "6..9 menu <profile-hash-maps>");
}

TEST_F(ConfigCommands, MappingsAndUserModes)
{
    run("declare-user-mode a1; declare-user-mode b1");
    // User modes are numbered in the order of their declaration, starting at FirstUserMode; the
    // second one is therefore one higher.
    EXPECT_EQ(parse_keymap_mode("b1", context().keymaps().user_modes()),
              (KeymapMode)((int)KeymapMode::FirstUserMode + 1));
    // Built-in modes accept shortened words, and the empty word means normal.
    for (const char* mode : {"", "n", "nor", "normal"})
        EXPECT_EQ(parse_keymap_mode(mode, {}), KeymapMode::Normal) << mode;
    EXPECT_EQ(parse_keymap_mode("g", {}), KeymapMode::Goto);
    EXPECT_EQ(parse_keymap_mode("c", {}), KeymapMode::Combine);
    EXPECT_EQ(error("declare-user-mode a1"), "1:1: 'declare-user-mode': user mode 'a1' already defined");
    EXPECT_EQ(error("declare-user-mode 'a b'"), "1:1: 'declare-user-mode': invalid mode name: 'a b'");

    run("map global normal x ab; map global n y cd");
    EXPECT_EQ(error("unmap global normal xy"), "1:1: 'unmap': only a single key can be unmapped");
    // The window has no mapping of its own, so both forms do nothing there and the global mapping
    // stays visible.
    run("unmap window normal x; unmap window normal x ab");
    EXPECT_TRUE(context().keymaps().get_mapping(Key{'x'}, KeymapMode::Normal));
    // With a target given, the mapping is removed only if it is the same: "ac" differs from "ab",
    // so it stays.
    run("unmap global normal x ac");
    EXPECT_TRUE(context().keymaps().get_mapping(Key{'x'}, KeymapMode::Normal));
    run("unmap global normal x ab; unmap global normal z");
    EXPECT_FALSE(context().keymaps().get_mapping(Key{'x'}, KeymapMode::Normal));
    // Without a key, the whole mode is cleared in that scope, which takes away the mapping of "y"
    // made under the short mode name.
    run("unmap global normal");
    EXPECT_FALSE(context().keymaps().get_mapping(Key{'y'}, KeymapMode::Normal));

    CommandManager::Completer line_completer;
    run("map global a1 <c-x> z; map buffer a1 q z");
    // Keys inherited from the global scope are listed beside the buffer's own.
    EXPECT_EQ(text(line_completer(context(), "unmap buffer a1 ", 16)), "16..16 menu <q> <<c-x>>");
    EXPECT_EQ(text(line_completer(context(), "map global a", 12)), "11..12 menu <a1> <normal>");
    EXPECT_EQ(text(line_completer(context(), "enter-user-mode ", 16)), "16..16 menu <a1> <b1>");

    // Count and register reach the replay; -lock stays until Escape; each
    // replay is one undo step.
    Buffer& buffer = context().buffer();
    run("map global a1 i 'iX<esc>'; map global a1 j j; map global a1 y y");
    InputHandler& input = context().input_handler();
    // Of the register text "ab" the first character counts, as the yank below lands in register
    // "a".
    run("enter-user-mode -lock -count 2 -register ab a1");
    const size_t before = (size_t)buffer.next_history_id();
    input.handle_key(Key{'i'});
    // No mapping exists for this key. It is dropped, and -lock keeps the mode open for the next
    // one.
    input.handle_key(Key{'w'});
    input.handle_key(Key{'i'});
    EXPECT_EQ(str(buffer[0]), "XX1\n");
    // Two replays ran, one for each "i", and each added a single history entry however many keys
    // it played.
    EXPECT_EQ((size_t)buffer.next_history_id(), before + 2);
    input.handle_key(Key{'j'});
    EXPECT_EQ(context().selections().main().cursor().line, 2);
    input.handle_key(Key{'y'});
    EXPECT_EQ(str(RegisterManager::instance()['a'].get(context())[0]), "3");
    EXPECT_EQ(str(input.current_mode().name()), "next-key[user.a1]");
    input.handle_key(Key{Key::Escape});
    EXPECT_EQ(str(input.current_mode().name()), "normal");
    input.handle_key(Key{'u'});
    // One undo takes back just the second replay, so one X remains.
    EXPECT_EQ(str(buffer[0]), "X1\n");

    EXPECT_EQ(error("enter-user-mode -register é a1"),
              "1:1: 'enter-user-mode': no such register: 'é'");
    // A refused register leaves the input mode as it was, so a failed command cannot strand the
    // user in a key prompt.
    EXPECT_EQ(str(input.current_mode().name()), "normal");
    EXPECT_EQ(error("enter-user-mode nosuch"), "1:1: 'enter-user-mode': no such keymap mode: 'nosuch'");
}

} // namespace
