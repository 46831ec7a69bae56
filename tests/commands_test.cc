// Built-in commands in a session with two clients on dummy interfaces and
// three buffers: the registered rows and aliases, context wrapping (-client,
// -try-client, -buffer, -draft, -itersel, saved registers, jump collapse,
// -verbatim), try/catch/fail, source, and edit/write/quit/kill.
#include "commands.hh"

#include "buffer_utils.hh"
#include "context.hh"
#include "debug.hh"
#include "dummy_ui.hh"
#include "error_of.hh"
#include "input_handler.hh"
#include "normal.hh"
#include "register_manager.hh"
#include "session.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Copies by length, so a view without a closing zero is fine. The result owns its bytes and can be
// kept in the log after the view's source is gone.
std::string str(StringView s)
{
    return {s.data(), (size_t)(int)s.length()};
}

using Log = std::vector<std::string>;

// Session is a base class, so its managers exist before the constructor body uses them. Each test
// gets a new fixture, and with it fresh clients, buffers and log.
struct Commands : testing::Test, Session
{
    Commands()
    {
        // Debug text is present from the start, yet the `-buffer *` case below expects a, b and c
        // alone.
        write_to_debug_buffer("debug");
        for (const char* name : {"a", "b", "c"})
            create_buffer_from_string(name, Buffer::Flags::None, "1\n2\n3\n");
        one = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, 0, "one", {},
                                           {}, "a", {}, {});
        two = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, 0, "two", {},
                                           {}, "b", {}, {});

        // Where it ran: client name (empty for a disposable context), buffer,
        // and a mark for drafts.
        command_manager.register_command(
            "where",
            [this](const ParametersParser&, Context& context, const ShellContext&)
            {
                // Examples are "two:b" for a client, "two:b draft" for a draft of it, and ":a
                // draft" for the disposable context that -buffer makes, which has no client name.
                log.push_back(str(context.name()) + ":" + str(context.buffer().name()) +
                              (context.flags() & Context::Flags::Draft ? " draft" : ""));
            });
        // Brackets show where one word ends and the next begins: "[a][b]" is two words, "[a b]" is
        // one. No limit on the count is given, so a test can pass as many words as it needs.
        command_manager.register_command(
            "words",
            [this](const ParametersParser& parser, Context&, const ShellContext&)
            {
                std::string line;
                for (auto& word : parser) line += "[" + str(word) + "]";
                log.push_back(line);
            },
            {}, ParameterDesc{{}, ParameterDesc::Flags::SwitchesAsPositional});
    }

    // A null context stands for client one's. It cannot be the default argument itself, because
    // that may not read a non-static member.
    void run(StringView commands, Context* context = nullptr)
    {
        command_manager.execute(commands, context ? *context : one->context());
    }

    // Gives "no error" when nothing was thrown, which keeps success apart from a bare `fail`,
    // whose message is empty.
    String error(StringView commands)
    {
        return error_of([&] { run(commands); });
    }

    // Plain pointers to clients that client_manager holds. They must not be used once a command
    // has removed the clients.
    Client* one;
    Client* two;
    // Filled by the commands the tests register. Nothing clears it between runs, so a test that
    // compares run by run has to do so itself.
    Log log;
};

TEST_F(Commands, RowsAndAliases)
{
    const std::pair<const char*, const char*> rows[] = {
        {"edit", "e"},        {"edit!", "e!"},        {"write", "w"},
        {"write!", "w!"},     {"write-all", "wa"},    {"write-all-quit", "waq"},
        {"kill", nullptr},    {"kill!", nullptr},     {"quit", "q"},
        {"quit!", "q!"},      {"write-quit", "wq"},   {"write-quit!", "wq!"},
        {"source", nullptr},  {"execute-keys", "exec"}, {"evaluate-commands", "eval"},
        {"try", nullptr},     {"fail", nullptr},      {"nop", nullptr},
    };
    // A null alias means that none is checked for that row, not that the command is proved to have
    // none.
    for (auto& [name, alias] : rows)
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(command_manager.command_defined(name));
        if (alias)
        {
            EXPECT_EQ(str(command_manager.resolve_alias(one->context(), alias)), name);
        }
    }
    auto info = command_manager.command_info(one->context(), "try");
    // Stops here if the lookup gave nothing, as the next line dereferences it.
    ASSERT_TRUE(info);
    EXPECT_TRUE(str(info->info).starts_with("try <cmds> [catch <error_cmds>]...: execute <cmds> "
                                            "in current context.\n"));

    struct Case
    {
        const char* commands;
        const char* error;
    };
    // The rows share one session and run in order, so what an earlier row changed is still there
    // for the later ones. Most errors carry a position and the command's name, but `fail` gives
    // its words bare: "a b".
    const Case cases[] = {
        {"nop -what a b c %sh{true}", "no error"},
        {"write-all x", "1:1: 'write-all': wrong argument count"},
        {"quit 1 2", "1:1: 'quit': wrong argument count"},
        {"quit x", "1:1: 'quit': x is not a number"},
        {"edit", "1:1: 'edit': wrong argument count"},
        {"edit -scratch -readonly", "1:1: 'edit': scratch is not compatible with readonly, fifo or scroll"},
        {"edit -scratch a", "no error"},
        {"write -method REPLACE", "1:1: 'write': invalid writemethod 'REPLACE'"},
        {"write", "1:1: 'write': cannot write a non file buffer without a filename"},
        {"try a b", "1:1: 'try': wrong argument count"},
        {"try a b c", "1:1: 'try': usage: try <commands> [catch <on error commands>]..."},
        {"fail a b", "a b"},
        {"fail", ""},
        {"eval -client one -buffer a nop", "1:1: 'eval': only one of -buffer, "
                                           "-client or -try-client can be specified"},
        {"eval -save-regs ! nop", "1:1: 'eval': no such register: '!'"},
        {"eval -client nobody nop", "1:1: 'eval': no such client: 'nobody'"},
    };
    for (auto& test : cases)
    {
        SCOPED_TRACE(test.commands);
        EXPECT_EQ(str(error(test.commands)), test.error);
    }
}

TEST_F(Commands, ClientAndBufferLists)
{
    // The comma in the name is deliberate: client lists are split at commas, so this name can be
    // reached only by escaping it, as the `x\,y` row does.
    auto* three = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, 0, "x,y",
                                               {}, {}, "c", {}, {});
    ASSERT_TRUE(three);
    struct Case
    {
        const char* commands;
        Log expected;
    };
    // Clients and buffers run in the order the list names them: "two,one" logs two first. With `*`
    // the clients follow the order they were created in. A -try-client that names nobody falls
    // back to the calling context, where -client gives an error.
    const Case cases[] = {
        {"eval -client two,one where", {"two:b", "one:a"}},
        {"eval -client * where", {"one:a", "two:b", "x,y:c"}},
        {R"(eval -client %{x\,y} where)", {"x,y:c"}},
        {"eval -try-client nobody where", {"one:a"}},
        {"eval -try-client two where", {"two:b"}},
        {"eval -buffer * where", {":a draft", ":b draft", ":c draft"}},
        {"eval -buffer c,a where", {":c draft", ":a draft"}},
        {"eval -draft where", {"one:a draft"}},
        {"eval -client two -draft where", {"two:b draft"}},
    };
    for (auto& test : cases)
    {
        SCOPED_TRACE(test.commands);
        // Without this the entries of the previous row would be compared as well.
        log.clear();
        run(test.commands);
        EXPECT_EQ(log, test.expected);
    }

    log.clear();
    EXPECT_EQ(str(error("eval -buffer a,nosuch where")),
              "1:1: 'eval': no such buffer 'nosuch'");
    // The names are not checked up front: a has already run when nosuch is looked up, and its
    // effect stays.
    EXPECT_EQ(log, Log{":a draft"});
}

TEST_F(Commands, IterselRunsOncePerSelectionAndSkipsTheOnesWithNothingLeft)
{
    // Fails with "no selections remaining" on the second line only.
    command_manager.register_command(
        "not-line-2",
        [this](const ParametersParser&, Context& context, const ShellContext&)
        {
            // Lines count from 0 here, so the value 1 tested below is the buffer's second line.
            const int line = (int)context.selections().main().cursor().line;
            if (line == 1) throw no_selections_remaining{};
            log.push_back("line " + std::to_string(line));
        });
    Context& context = one->context();
    Buffer& buffer = context.buffer();
    // One cursor at the start of each line, so that the body runs once for each with that
    // selection alone.
    context.selections_write_only() =
        SelectionList{buffer, SelectionList::Selections{Selection{{0, 0}}, Selection{{1, 0}},
                                                        Selection{{2, 0}}}};
    run("eval -itersel not-line-2");
    EXPECT_EQ(log, (Log{"line 0", "line 2"}));
    ASSERT_EQ(context.selections().size(), 2u);
    EXPECT_EQ(context.selections()[1].cursor(), (BufferCoord{2, 0}));
    EXPECT_EQ(context.selections().main_index(), 1u);

    log.clear();
    context.selections_write_only() = SelectionList{buffer, Selection{{1, 0}}};
    // When no selection survives, the error reaches the caller and the selections stay as they
    // were before the command.
    EXPECT_EQ(str(error("eval -itersel not-line-2")), "1:1: 'eval': no selections remaining");
    EXPECT_EQ(context.selections().main().cursor(), (BufferCoord{1, 0}));
}

TEST_F(Commands, SavedRegistersComeBackAfterAnError)
{
    command_manager.register_command(
        "set-a",
        [](const ParametersParser& parser, Context& context, const ShellContext&)
        {
            Vector<String> values{parser[0]};
            // The command is registered with exactly one parameter, so parser[0] exists by the
            // time this runs.
            RegisterManager::instance()['a'].set(context, values);
        },
        {}, ParameterDesc{{}, ParameterDesc::Flags::None, 1, 1});
    run("set-a before");
    // The option's value is read letter by letter, here registers a and b. The body overwrites a
    // and then fails, so the value can come back only if restoring also happens on the way out of
    // an error.
    EXPECT_EQ(str(error("eval -save-regs ab %{ set-a inside; fail boom }")), "boom");
    EXPECT_EQ(str(one->context().main_sel_register_value("a")), "before");
    // The contrast: without -save-regs the new value outlives the command.
    run("eval %{ set-a kept }");
    EXPECT_EQ(str(one->context().main_sel_register_value("a")), "kept");
    // An empty list saves nothing, so "again" must stay. The exec before it saves and restores a
    // around a single blank key and leaves its value alone.
    run("exec -save-regs a %{ } ; eval -save-regs '' %{ set-a again }");
    EXPECT_EQ(str(one->context().main_sel_register_value("a")), "again");
}

TEST_F(Commands, JumpsOfTheBodyCollapseIntoOne)
{
    command_manager.register_command(
        "jump-down",
        [](const ParametersParser&, Context& context, const ShellContext&)
        {
            // Pushed before the move, so the list records where the jump started from.
            context.push_jump();
            BufferCoord cursor = context.selections().main().cursor();
            context.selections_write_only() =
                SelectionList{context.buffer(), Selection{{cursor.line + 1, 0}}};
        });
    Context& context = one->context();
    const size_t before = context.jump_list().current_index();
    run("eval %{ jump-down; jump-down }");
    // Two pushes in one body must advance the index by one.
    EXPECT_EQ(context.jump_list().current_index(), before + 1);
    EXPECT_EQ(context.jump_list().jumps().back().main().cursor(), (BufferCoord{0, 0}));

    run("eval -draft %{ jump-down; jump-down }");
    EXPECT_EQ(context.selections().main().cursor(), (BufferCoord{2, 0}));
    EXPECT_EQ(context.jump_list().current_index(), before + 1);
}

TEST_F(Commands, VerbatimPassesWordsUnparsed)
{
    // Plain eval joins its words with blanks and parses the result again, so this runs "words a
    // b;words %sh{echo c}": two commands, with the shell expansion evaluated.
    run("eval words a %{b;words} %{%sh{echo c}}");
    // With -verbatim the words go straight to the command: "b;c" stays one word, and the %sh text
    // is passed on without being run.
    run("eval -verbatim words a %{b;c} %{d e} %{%sh{echo f}}");
    EXPECT_EQ(log, (Log{"[a][b]", "[c]", "[a][b;c][d e][%sh{echo f}]"}));
}

TEST_F(Commands, TryCatchAndFail)
{
    command_manager.register_command(
        "error-is",
        [this](const ParametersParser&, Context&, const ShellContext& shell_context)
        {
            // The failure's message reaches the catch block as the variable "error" of its shell
            // context. "none" in the log would mean that it was not passed.
            auto it = shell_context.env_vars.find(StringView{"error"});
            log.push_back(it == shell_context.env_vars.end() ? "none" : str(it->value));
        });
    run("try %{ fail a b } catch %{ error-is }");
    // Each catch handles the failure of the block before it: the first sees the unknown command,
    // the second sees "again". The column is 2 because the block begins with a blank.
    run("try %{ nosuch } catch %{ error-is; fail again } catch %{ error-is }");
    // Without a catch the failure is swallowed: nothing is thrown and nothing is logged.
    run("try %{ fail swallowed }");
    EXPECT_EQ(log, (Log{"a b", "1:2: 'nosuch': no such command", "again"}));
    // A failure in the last catch has no handler left, so it reaches the caller in place of the
    // first one.
    EXPECT_EQ(str(error("try %{ fail one } catch %{ fail two }")), "two");
}

TEST_F(Commands, SourceRunsAFileWithItsOwnParameters)
{
    const TempDir dir;
    const std::string path = dir / "source-test";
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file before source reads it.
    std::ofstream(path) << "words %arg{1} %arg{2} %val{source}\nfail boom\n";
    const String message = error(("source " + path + " x y").c_str());
    // %arg counts the words after the path, so x is 1 and y is 2, and %val{source} gives the path
    // as it was passed.
    EXPECT_EQ(log, (Log{"[x][y][" + path + "]"}));
    EXPECT_EQ(str(message), "boom");
    // Just the start of the message is compared, since its end describes a system failure. A find
    // result of 0 means that the message begins with this text.
    EXPECT_EQ(str(error("source /nonexistent/jex")).find("1:1: 'source': "), 0u);
}

TEST_F(Commands, QuitRemovesTheClientWithItsStatus)
{
    // Starts at a value the test never quits with, so an exit callback that was not called would
    // show.
    int status = 42;
    // The client's initial command quits it while it is still being created, so creation gives
    // back null. "-3" has to be read as a negative status, not as a switch.
    auto* three = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, 0, "three",
                                               {}, "quit -3", "c", {},
                                               [&](int code) { status = code; });
    EXPECT_EQ(three, nullptr);
    EXPECT_EQ(status, -3);
    EXPECT_EQ(client_manager.count(), 2u);

    EXPECT_EQ(str(error("quit x")), "1:1: 'quit': x is not a number");
    // The bad status is rejected before anything is removed, so client one is still there for the
    // later steps.
    EXPECT_EQ(client_manager.count(), 2u);
    // A context without a client, to reach the check that quit makes before it can remove one.
    Context empty{Context::EmptyContextFlag{}};
    EXPECT_EQ(str(error_of([&] { run("quit", &empty); })), "1:1: 'quit': no client in context");

    try
    {
        // kill leaves by throwing, with the status in the exception. FAIL records a failure and
        // returns from the test, so the line after this is reached only if nothing was thrown.
        run("kill 3");
        FAIL() << "kill returned";
    }
    catch (kill_session& kill)
    {
        EXPECT_EQ(kill.exit_status, 3);
    }
    // The clients are already gone when the exception reaches the caller.
    EXPECT_TRUE(client_manager.empty());
}

} // namespace
