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

#include <string>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

std::string str(StringView s)
{
    return {s.data(), (size_t)(int)s.length()};
}

std::string text(const Completions& completions)
{
    String result = format("{}..{}", completions.start, completions.end);
    if (completions.flags & Completions::Flags::Menu) result += " menu";
    for (auto& candidate : completions.candidates) result += format(" <{}>", candidate);
    return result.c_str();
}

struct ConfigCommands : testing::Test, Session
{
    ConfigCommands()
    {
        write_to_debug_buffer("debug");
        for (const char* name : {"a", "b", "dir/c"})
            create_buffer_from_string(name, Buffer::Flags::None, "1\n2\n3\n");
        one = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, 0, "one", {},
                                           {}, "a", {}, {});
        two = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, 0, "two", {},
                                           {}, "b", {}, {});
    }

    Context& context() { return one->context(); }

    void run(StringView commands, Context* in = nullptr)
    {
        command_manager.execute(commands, in ? *in : context());
    }

    std::string error(StringView commands, Context* in = nullptr)
    {
        return str(error_of([&] { run(commands, in); }));
    }

    Client* one;
    Client* two;
};

TEST_F(ConfigCommands, ScopeWords)
{
    Context& c = context();
    Scope* global = &GlobalScope::instance();
    Scope* buffer = &c.buffer();
    Scope* window = &c.window();
    for (const char* word : {"", "g", "gl", "global"}) EXPECT_EQ(get_scope_ifp(word, c), global) << word;
    for (const char* word : {"b", "buf", "buffer"}) EXPECT_EQ(get_scope_ifp(word, c), buffer) << word;
    for (const char* word : {"w", "window"}) EXPECT_EQ(get_scope_ifp(word, c), window) << word;
    EXPECT_EQ(get_scope_ifp("buffer=b", c), &BufferManager::instance().get_buffer("b"));
    EXPECT_EQ(get_scope_ifp("buffer=dir/c", c), &BufferManager::instance().get_buffer("dir/c"));
    for (const char* word : {"globals", "Global", "buffers", "current", "x", "local", "l"})
        EXPECT_EQ(get_scope_ifp(word, c), nullptr) << word;
    EXPECT_EQ(str(error_of([&] { get_scope("globalx", c); })), "no such scope: 'globalx'");
    EXPECT_EQ(str(error_of([&] { get_scope("loc", c); })), "no such scope: 'loc'");
    EXPECT_EQ(str(error_of([&] { get_scope("buffer=nosuch", c); })), "no such buffer 'nosuch'");
    EXPECT_EQ(str(error_of([&] { get_scope("buffer=", c); })), "no such buffer ''");

    // A context without buffer or window reports that before any other error.
    Context empty{Context::EmptyContextFlag{}};
    EXPECT_EQ(str(error_of([&] { get_scope("buffer", empty); })), "no buffer in context");
    EXPECT_EQ(str(error_of([&] { get_scope("w", empty); })), "no window in context");
    EXPECT_EQ(get_scope_ifp("g", empty), global);

    // Inside a command line "local" is the innermost local scope.
    Scope* seen = nullptr;
    command_manager.register_command(
        "probe", [&](const ParametersParser&, Context& context, const ShellContext&)
        { seen = &get_scope("l", context); });
    run("probe");
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(c.local_scope(), nullptr);

    EXPECT_EQ(text(complete_scope(c, "", 0)), "0..0 <buffer> <global> <local> <window>");
    EXPECT_EQ(text(complete_scope(c, "gl", 2)), "0..2 <global>");
    EXPECT_EQ(text(complete_scope(c, "buffer=", 7)), "0..7");
}

TEST_F(ConfigCommands, CommandCompleterTypes)
{
    Context& c = context();
    const Vector<String> words{"x", "di"};
    auto complete_with = [&](StringView type, Completions::Flags flags = Completions::Flags::None)
    { return text(make_command_completer(type, "script", flags)(c, words, 1, 2)); };

    EXPECT_EQ(complete_with("buffer", Completions::Flags::Menu), "0..2 menu <dir/c>");
    EXPECT_EQ(complete_with("client"), "0..2");
    // Scripts just started: nothing printed yet.
    EXPECT_EQ(complete_with("shell-script"), "0..2");
    EXPECT_EQ(complete_with("shell-script-candidates"), "0..2");

    // Only the listed names, compared exactly.
    for (const char* type : {"bogus", "File", "shell-scripts", ""})
        EXPECT_EQ(str(error_of([&] { make_command_completer(type, "", {}); })),
                  format("invalid command completion type '{}'", type).c_str());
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
        Vector<String> params{words};
        return parse_completion_switch(ParametersParser{params, desc}, Completions::Flags::Menu);
    };
    const Vector<String> words{"di"};

    EXPECT_FALSE(completer_of({}));
    // Buffer before command and shell.
    EXPECT_EQ(text(completer_of({"-shell-completion", "-buffer-completion"})(c, words, 0, 2)),
              "0..2 menu <dir/c>");
    EXPECT_EQ(text(completer_of({"-client-completion", "-buffer-completion"})(c, words, 0, 2)),
              "0..2 menu");
    EXPECT_EQ(str(error_of([&] { completer_of({"-shell-script-completion", ""}); })),
              "shell-script requires a shell script parameter");
    EXPECT_EQ(text(completer_of({"-shell-script-candidates", "ls"})(c, words, 0, 2)),
              "0..2 menu");
    // Command completion completes its words as a command line.
    EXPECT_EQ(text(completer_of({"-command-completion"})(c, {"evaluate-comm"}, 0, 13)),
              "0..13 menu <evaluate-commands>");
}

} // namespace
