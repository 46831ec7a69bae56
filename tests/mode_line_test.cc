// The mode line on a recording interface: the default format, faulty and
// empty formats, the count and register values in normal and insert mode,
// the context flags, and buffer names that always show literally. Then the
// client commands with two clients on one client manager and the hooks they
// run.
#include "client.hh"

#include "buffer_utils.hh"
#include "client_manager.hh"
#include "context.hh"
#include "debug.hh"
#include "error_of.hh"
#include "hook_manager.hh"
#include "option_manager.hh"
#include "session.hh"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Runs a client inside a session with a RecordingUI in place of a terminal. Keys enter through the
// UI callback and are processed by the client manager; commands are executed directly in a
// client's context. The results are read from the mode line, the status line, the debug buffer or
// a "note" command that hooks call to append to a local vector. Strings are converted by length,
// so a null character in a value survives the comparison.
std::string str(StringView s)
{
    return {s.data(), (size_t)(int)s.length()};
}

// Session is a base class, so the managers and the global scope exist before this constructor's
// body uses them.
struct ModeLineTest : testing::Test, Session
{
    ModeLineTest()
    {
        // Puts the *debug* buffer in place, which debug_text() and the context flag test look up
        // by name.
        write_to_debug_buffer("start");
        create_buffer_from_string("a", Buffer::Flags::File, "abc\ndef\n");
        // The UniquePtr handed over below takes ownership; the raw pointer kept here is valid only
        // as long as the client holds its UI.
        ui = new RecordingUI{log};
        client = client_manager.create_client(UniquePtr<UserInterface>{ui}, 0, "c", {}, {}, "a",
                                              {}, {});
    }

    // Sets the global option, so the next generated line uses the new format without a redraw.
    void set_format(StringView format)
    {
        global_scope.options()["modelinefmt"].set(format.str());
    }

    // Builds the line afresh and drops its faces; ui->mode_line holds what was last drawn instead.
    std::string mode_line() { return RecordingUI::text_of(client->generate_mode_line()); }

    // Hands over the whole sequence first and processes it afterwards, so several keys are handled
    // in one batch.
    void keys(StringView text)
    {
        for (Key key : parse_keys(text)) ui->on_key(key);
        client_manager.process_pending_inputs();
    }

    // Returns the whole history, including messages from earlier steps of the same test.
    std::string debug_text()
    {
        Buffer& debug = buffer_manager.get_buffer("*debug*");
        std::string text;
        for (int line = 0; line < (int)debug.line_count(); ++line)
            text += str(debug[LineCount{line}]);
        return text;
    }

    std::vector<std::string> log;
    RecordingUI* ui;
    Client* client;
};

TEST_F(ModeLineTest, DefaultFormatIsDrawn)
{
    // Goes through the real drawing path, unlike the tests that generate the line themselves. The
    // session name differs between runs and is therefore formatted in.
    client->redraw_ifn();
    EXPECT_EQ(ui->mode_line, str(format("a 1:1  1 sel - c@[{}]", Server::instance().session())));
}

TEST_F(ModeLineTest, FaultyFormatsGiveTheErrorLine)
{
    struct Case
    {
        const char* format;
        // A part of the message expected in the debug buffer, distinct for each case so that an
        // older message cannot satisfy a later one.
        const char* debug;
    };
    // One failure from each stage: an unknown {{atom}}, a failing expansion and broken face
    // markup. None may escape as an exception; each gives a single atom in the Error face.
    for (const Case& c : {Case{"{{nope}}", "Error while parsing modelinefmt: undefined atom nope"},
                          Case{"%val{nosuch}", "no such variable: nosuch"},
                          Case{"{unclosed", "unclosed face definition"}})
    {
        SCOPED_TRACE(c.format);
        set_format(c.format);
        const DisplayLine line = client->generate_mode_line();
        EXPECT_EQ(RecordingUI::text_of(line), "modelinefmt error, see *debug* buffer");
        ASSERT_EQ(line.atoms().size(), 1u);
        EXPECT_EQ(line.atoms().front().face, client->context().faces()["Error"]);
        EXPECT_NE(debug_text().find(c.debug), std::string::npos) << debug_text();
    }
    // An empty format is valid and yields an empty line, not the error text.
    set_format("");
    EXPECT_EQ(mode_line(), "");
}

TEST_F(ModeLineTest, CountAndRegisterFollowTheMode)
{
    set_format("[%val{count}|%val{register}]");
    // Selects register b, then types the count 3.
    keys("\"b3");
    EXPECT_EQ(mode_line(), "[3|b]");
    keys("<esc>i");
    // Insert mode has neither a pending count nor a register, so both values are empty rather than
    // zero.
    EXPECT_EQ(mode_line(), "[|]");
    keys("<esc>");
    // Back in normal mode the count is 0 and the register is the null character. It is appended as
    // a char because a string literal would end at it.
    EXPECT_EQ(mode_line(), std::string("[0|") + '\0' + "]");
}

TEST_F(ModeLineTest, ContextInfoListsTheFlagsInOrder)
{
    Context& context = client->context();
    EXPECT_EQ(str(generate_context_info(context)), "");
    // Typing one character modifies the file buffer, which had no flag to show before.
    keys("ix<esc>");
    EXPECT_EQ(str(generate_context_info(context)), "[+]");

    // Created without the File flag, so [scratch] comes first. The [+] is gone because that flag
    // belongs to the buffer, not to the client.
    Buffer* fifo = create_buffer_from_string("f", Buffer::Flags::Fifo | Buffer::Flags::ReadOnly,
                                             "x\n");
    context.change_buffer(*fifo);
    EXPECT_EQ(str(generate_context_info(context)), "[scratch][fifo][readonly]");

    context.change_buffer(buffer_manager.get_buffer("*debug*"));
    {
        // Restores the old value at the end of the block, which is why [no-hooks] is missing from
        // the recording check below.
        ScopedSetBool no_hooks{context.hooks_disabled(), true};
        EXPECT_EQ(str(generate_context_info(context)), "[no-hooks][debug][readonly]");
    }
    // An expansion gives a list of values; this one has a single element, empty while nothing is
    // recorded.
    auto recording = [&] { return str(shell_manager.get_val("recording_register", context)[0]); };
    EXPECT_EQ(recording(), "");
    client->context().input_handler().start_recording('q');
    EXPECT_EQ(str(generate_context_info(context)), "[recording (q)][debug][readonly]");
    EXPECT_EQ(recording(), "q");
    client->context().input_handler().stop_recording();
}

TEST_F(ModeLineTest, BufferNamesShowLiterally)
{
    // The name is expanded into text that is then parsed as markup, so its braces and backslashes
    // must be escaped on the way. The trailing {Error} is real markup and must add no text.
    set_format("<%val{bufname}>{Error}");
    Buffer& buffer = client->context().buffer();
    std::mt19937 random{42};
    // Ten characters, matching the % 10 below, which leaves out the terminating null. Repeated
    // braces make up six of the ten, so markup-like names are frequent.
    const char alphabet[] = "{}\\ab{{}}E";
    std::vector<std::string> names = {"a\\{Error}b", "a\\{{x}}", "x\\", "{\\}", "\\\\{"};
    for (int i = 0; i < 200; ++i)
    {
        std::string name;
        for (int n = random() % 8 + 1; n > 0; --n) name += alphabet[random() % 10];
        names.push_back(name);
    }
    // The comparison at the end shows that no name caused even a logged format error.
    const std::string debug_before = debug_text();
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        ASSERT_TRUE(buffer.set_name(String{name.c_str()}));
        EXPECT_EQ(mode_line(), "<" + name + ">");
    }
    EXPECT_EQ(debug_text(), debug_before);
}

TEST_F(ModeLineTest, PromptRunsOnChangeAndReportsAFailingCommand)
{
    // Makes the prompt's idle timer due at once, so the test need not wait for the change command.
    global_scope.options()["idle_timeout"].get_mutable<int>() = 0;
    std::vector<std::string> seen;
    // The command captures the local vector by reference, so it must not run after the test body
    // has ended. It takes exactly one parameter.
    command_manager.register_command(
        "note", [&](const ParametersParser& parser, Context&, const ShellContext&)
        { seen.push_back(str(parser[0])); },
        {}, {{}, ParameterDesc::Flags::None, 1, 1});
    // Turns a command failure into a visible entry: the hook receives the error text as its
    // parameter.
    global_scope.hooks().add_hook(Hook::RuntimeError, "", HookFlags::None, Regex{".*"},
                                  "note %val{hook_param}", client->context());

    command_manager.execute("prompt p: %{ fail oops } -on-change %{ note %val{text} }",
                            client->context());
    // Both keys are processed before events are handled, so the change command runs once with "xy"
    // and not once more for "x".
    keys("xy");
    event_manager.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{0});
    EXPECT_EQ(seen, std::vector<std::string>{"xy"});
    // Runs the prompt's command, whose failure reaches both the hook and the status line, here in
    // the Error face.
    keys("<ret>");
    EXPECT_EQ(seen, (std::vector<std::string>{"xy", "oops"}));
    EXPECT_EQ(RecordingUI::text_of(client->status_content()), "oops");
    EXPECT_EQ(client->status_content().atoms().front().face, client->context().faces()["Error"]);
}

// The base constructor has already made client c; this adds d on the same buffer. Both interfaces
// write to the one log.
struct TwoClientsTest : ModeLineTest
{
    TwoClientsTest()
    {
        ui2 = new RecordingUI{log};
        client2 = client_manager.create_client(UniquePtr<UserInterface>{ui2}, 0, "d", {}, {},
                                               "a", {}, {});
    }

    // Executes outside key handling, so a command's error leaves as an exception that error_of can
    // turn into text.
    void run(Client& target, StringView commands)
    {
        command_manager.execute(commands, target.context());
    }

    RecordingUI* ui2;
    Client* client2;
};

TEST_F(TwoClientsTest, RenameClient)
{
    std::vector<std::string> renames;
    command_manager.register_command(
        "note", [&](const ParametersParser& parser, Context&, const ShellContext&)
        { renames.push_back(str(parser[0])); },
        {}, {{}, ParameterDesc::Flags::None, 1, 1});
    global_scope.hooks().add_hook(Hook::ClientRenamed, "", HookFlags::None, Regex{".*"},
                                  "note %val{hook_param}", client->context());

    // The rejected names must not run the hook; the vector checked below holds only the two
    // accepted renames.
    EXPECT_EQ(str(error_of([&] { run(*client, "rename-client d"); })),
              "1:1: 'rename-client': client name 'd' is not unique");
    EXPECT_EQ(str(error_of([&] { run(*client, "rename-client a.b"); })),
              "1:1: 'rename-client': invalid client name: 'a.b'");
    // Keeping its own name is no conflict, and the hook still runs with "c:c", the old and new
    // names joined by a colon.
    run(*client, "rename-client c");
    run(*client, "rename-client e");
    EXPECT_EQ(renames, (std::vector<std::string>{"c:c", "c:e"}));
    EXPECT_EQ(str(client->context().name()), "e");

    std::vector<std::string> names;
    for (auto& value : shell_manager.get_val("client_list", client->context()))
        names.push_back(str(value));
    // The renamed client keeps its place in the list.
    EXPECT_EQ(names, (std::vector<std::string>{"e", "d"}));
}

TEST_F(TwoClientsTest, DeleteBufferMovesTheOtherClient)
{
    create_buffer_from_string("b", Buffer::Flags::None, "b\n");
    // Client d shows the buffer that c then deletes, so d must be moved before its context refers
    // to a buffer that is gone. It lands on "a", although *debug* exists too.
    run(*client2, "buffer b");
    run(*client, "delete-buffer b");
    EXPECT_EQ(buffer_manager.get_buffer_ifp("b"), nullptr);
    EXPECT_EQ(str(client2->context().buffer().display_name()), "a");
}

TEST_F(TwoClientsTest, HooksReceiveTheirParameters)
{
    // Entries have the form "hook=parameter", so one list shows which hooks ran, in what order and
    // with what value.
    std::vector<std::string> seen;
    command_manager.register_command(
        "note", [&](const ParametersParser& parser, Context&, const ShellContext&)
        { seen.push_back(str(parser[0]) + "=" + str(parser[1])); },
        {}, {{}, ParameterDesc::Flags::None, 2, 2});
    for (auto [hook, name] : {std::pair{Hook::SessionRenamed, "SessionRenamed"},
                              std::pair{Hook::EnterDirectory, "EnterDirectory"},
                              std::pair{Hook::ModuleLoaded, "ModuleLoaded"}})
        global_scope.hooks().add_hook(hook, "", HookFlags::None, Regex{".*"},
                                      String{"note "} + name + " %val{hook_param}",
                                      client->context());

    // The socket is renamed too: a name of this process's own keeps parallel
    // test processes apart.
    const String old_name = server.session();
    const String other = format("other-{}", getpid());
    // Taken before change-directory, which changes the directory of the whole process; it is
    // restored below so that later relative paths still resolve.
    const String cwd = real_path(".");
    EXPECT_EQ(str(error_of([&] {
                  run(*client, format("rename-session {}; change-directory /; provide-module m nop; "
                                          "require-module m; require-module m",
                                          other));
              })),
              "no error");
    EXPECT_EQ(chdir(cwd.c_str()), 0);
    // The module is required twice but reported once, since the second request finds it loaded.
    EXPECT_EQ(seen, (std::vector<std::string>{str(format("SessionRenamed={}:{}", old_name, other)),
                                              "EnterDirectory=/", "ModuleLoaded=m"}));
    // Unlike a client, a session cannot be renamed to the name it already has: that name counts as
    // taken.
    EXPECT_EQ(str(error_of([&] { run(*client, format("rename-session {}", other)); })),
              str(format("1:1: 'rename-session': unable to rename current session: '{}' may be "
                         "already in use",
                         other)));
    for (const char* bad : {"", "a/b", "a.b"})
        EXPECT_EQ(str(error_of([&] { run(*client, format("rename-session '{}'", bad)); })),
                  str(format("1:1: 'rename-session': invalid session name: '{}'", bad)));
    // The failed attempts must leave the last good name in place.
    EXPECT_EQ(str(server.session()), str(other));
}

} // namespace
