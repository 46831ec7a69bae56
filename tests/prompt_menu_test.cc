// The prompt on a client with a recording interface, pausing for its idle
// timer where a test says so: the candidates its menu shows, the typed token
// appended after them and reached again by Tab, menu clicks, automatic
// completion turned off, the menu back after one normal-mode command; the
// face and help boxes of the : prompt; and what the status line of a
// password prompt shows.
#include "client.hh"

#include "buffer_utils.hh"
#include "input_handler.hh"
#include "session.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <string>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Log = std::vector<std::string>;

struct PromptMenuTest : testing::Test, Session
{
    PromptMenuTest()
    {
        // No mode line: the calls logged are those of the menu and status.
        global_scope.options()["modelinefmt"].set(String{});
        create_buffer_from_string("a", Buffer::Flags::None, "text\n");
        ui = new RecordingUI{log};
        client = client_manager.create_client(UniquePtr<UserInterface>{ui}, 0, "c", {}, {}, "a",
                                              {}, {});
        command_manager.register_command(
            "idle-seen", [this](const ParametersParser&, Context&, const ShellContext&) { ++idle_passes; });
        global_scope.hooks().add_hook(Hook::PromptIdle, "test", HookFlags::None, Regex{".*"},
                                      "idle-seen", client->context());
    }

    void open(PromptFlags flags, PromptCompleter completer)
    {
        validated = "(none)";
        client->context().input_handler().prompt(
            "secret:", "", "", Face{}, flags, '_', std::move(completer),
            [this](StringView line, PromptEvent event, Context&)
            {
                if (event == PromptEvent::Validate) validated = str(line);
            });
    }

    // Keys as the interface hands them over; '|' waits for the prompt's idle
    // pass, which runs hook PromptIdle last.
    void type(const std::string& keys)
    {
        for (size_t start = 0; start <= keys.size();)
        {
            const size_t bar = std::min(keys.find('|', start), keys.size());
            for (Key key : parse_keys(keys.substr(start, bar - start).c_str()))
            {
                ui->on_key(key);
                client_manager.process_pending_inputs();
            }
            if (bar < keys.size()) pause();
            start = bar + 1;
        }
    }

    void pause()
    {
        const int before = idle_passes;
        const auto deadline = Clock::now() + std::chrono::seconds{30};
        while (idle_passes == before)
        {
            if (Clock::now() > deadline)
            {
                ADD_FAILURE() << "no idle pass of the prompt within 30 s";
                return;
            }
            event_manager.handle_next_events(EventMode::Normal, nullptr,
                                             std::chrono::nanoseconds{std::chrono::milliseconds{100}});
        }
    }

    Log redraw()
    {
        log.clear();
        client->redraw_ifn();
        return log;
    }

    // The menu as the interface last showed it, the selected item starred.
    std::string menu()
    {
        client->redraw_ifn();
        std::string result;
        for (int i = 0; i < (int)ui->menu_items.size(); ++i)
            result += (i == 0 ? "" : " ") + ui->menu_items[i] + (i == ui->menu_selected ? "*" : "");
        if (ui->menu_selected >= (int)ui->menu_items.size()) result += " (past the end)";
        return result;
    }

    Log log;
    RecordingUI* ui;
    Client* client;
    std::string validated;
    int idle_passes = 0;
};

// Words that begin with the token before the cursor; 'e' gets a menu whose
// first item is taken on Return.
Completions word_completer(const Context&, StringView line, ByteCount cursor)
{
    ByteCount start = cursor;
    while (start > 0 and line[start - 1] != ' ') --start;
    const StringView token = line.substr(start, cursor - start);
    CandidateList candidates;
    for (const char* word : {"fa", "fb", "foo", "edit", "echo"})
        if (StringView{word}.starts_with(token) and not token.empty()) candidates.push_back(word);
    const auto flags = token == "e" ? Completions::Flags::Menu : Completions::Flags::None;
    return {start, cursor, std::move(candidates), flags};
}

TEST_F(PromptMenuTest, TypedTokenComesAfterTheCandidates)
{
    struct Case
    {
        const char* keys;
        const char* menu; // before Return
        const char* validated;
    } cases[] = {
        // The menu holds the candidates only; the token is reached past them.
        {"f|", "fa fb foo", "f"},
        {"f|<tab>", "fa* fb foo", "fa"},
        {"f|<tab><tab><tab>", "fa fb foo*", "foo"},
        {"f|<tab><tab><tab><tab>", "fa fb foo (past the end)", "f"},
        {"f|<tab><tab><tab><tab><tab>", "fa* fb foo", "fa"},
        {"f|<s-tab>", "fa fb foo*", "foo"},
        {"f|<s-tab><s-tab><s-tab><s-tab>", "fa fb foo (past the end)", "f"},
        // Tab before the pause computes the list first.
        {"f<tab>", "fa* fb foo", "fa"},
        // One candidate besides the token: taken at once.
        {"fo|<tab>", "foo*", "foo"},
        // A menu: its first item is shown chosen and taken on Return.
        {"e|", "edit* echo", "edit"},
        {"e|<tab><tab>", "edit echo*", "echo"},
        // Automatic completion off: no list at the pause.
        {"<c-o>f|", "", "f"},
        {"<c-o>f|<tab><tab>", "fa* fb foo", "fa"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        ui->menu_items.clear();
        ui->menu_selected = -1;
        open(PromptFlags::None, word_completer);
        type(c.keys);
        EXPECT_EQ(menu(), c.menu);
        type("<ret>");
        EXPECT_EQ(validated, c.validated);
        EXPECT_EQ(client->context().input_handler().current_mode().name(), "normal");
    }
}

TEST_F(PromptMenuTest, MenuClicksAndNoCandidates)
{
    struct Case
    {
        const char* keys;
        int click;
        const char* validated;
    } cases[] = {
        {"f|", 1, "fb"},
        // Past the end: the last entry, the typed token.
        {"f|", 9, "f"},
        {"f|", -2, "fa"},
        {"e|", 7, "echo"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string{c.keys} + " " + std::to_string(c.click));
        open(PromptFlags::None, word_completer);
        type(c.keys);
        ui->on_key(Key{Key::Modifiers::MenuSelect, (Codepoint)c.click});
        client_manager.process_pending_inputs();
        type("<ret>");
        EXPECT_EQ(validated, c.validated);
    }

    // A token without candidates hides the menu.
    open(PromptFlags::None, word_completer);
    type("f|");
    redraw();
    type("x|");
    EXPECT_EQ(redraw(), (Log{"menu_hide", "draw_status fx ", "refresh"}));
    type("<esc>");
}

// A normal-mode command run from the prompt covers its menu meanwhile; the
// prompt comes back with its line and its chosen candidate.
TEST_F(PromptMenuTest, MenuComesBackAfterOneNormalCommand)
{
    open(PromptFlags::None, word_completer);
    type("f|<tab>");
    EXPECT_EQ(menu(), "fa* fb foo");
    type("<a-;>");
    EXPECT_EQ(client->context().input_handler().current_mode().name(), "normal");
    EXPECT_EQ(redraw(), (Log{"menu_hide", "refresh"}));
    type("l");
    EXPECT_EQ(client->context().input_handler().current_mode().name(), "prompt");
    EXPECT_EQ(client->context().selections().main().cursor(), (BufferCoord{0, 1}));
    EXPECT_EQ(str(client->status_content().atoms()[0].content()), "fa");
    // Shown again from the whole list, the typed token included.
    ui->menu_items.clear();
    EXPECT_EQ(menu(), "fa* fb foo f");
    type("<tab><ret>");
    EXPECT_EQ(validated, "fb");
}

// At each pause the : prompt names the command its line starts with: the
// error face for an unknown one, its help in a box for a known one.
TEST_F(PromptMenuTest, CommandPromptFaceAndHelpFollowTheLine)
{
    const FaceRegistry& faces = client->context().faces();
    auto prompt_face = [&] { return client->status_prompt().atoms()[0].face; };
    type(":");
    EXPECT_EQ(str(client->status_prompt().atoms()[0].content()), ":");
    struct Case
    {
        const char* keys;
        const char* face;
        const char* info_title;
        const char* info_text;
    } cases[] = {
        {"nosuch|", "Error", "", ""},
        {"<c-u>|", "Prompt", "", ""},
        // A blank alone names no command yet.
        {"<space>|", "Error", "prompt", "commands preceded by a blank wont be saved to history"},
        {"<c-u>nop|", "Prompt", "nop", "do nothing"},
        {"e|", "Error", "", ""}, // "nope"
        // An alias names its command.
        {"<c-u>e|", "Prompt", "edit", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        ui->info_title.clear();
        ui->info_text.clear();
        type(c.keys);
        client->redraw_ifn();
        EXPECT_EQ(prompt_face(), faces[c.face]);
        EXPECT_EQ(ui->info_title, c.info_title);
        if (c.info_text)
        {
            EXPECT_EQ(ui->info_text, c.info_text);
        }
    }
    type("<esc>");
    EXPECT_EQ(client->context().input_handler().current_mode().name(), "normal");
}

// The typed text never reaches the interface; its cursor column still
// follows the line, wide characters and moves included.
TEST_F(PromptMenuTest, PasswordPromptDrawsItsTextOnlyWithTheCursorFollowingTheLine)
{
    struct Case
    {
        PromptFlags flags;
        const char* keys;
        const char* content;
        int cursor;
        const char* validated;
    } cases[] = {
        {PromptFlags::Password, "p\u00e4\u65e5", "", 4, "p\u00e4\u65e5"},
        {PromptFlags::Password, "p\u00e4\u65e5<left><left>", "", 1, "p\u00e4\u65e5"},
        {PromptFlags::Password, "p\u00e4\u65e5<backspace>", "", 2, "p\u00e4"},
        // The cursor's cell is drawn after the text.
        {PromptFlags::None, "p\u00e4\u65e5", "p\u00e4\u65e5 ", 4, "p\u00e4\u65e5"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        open(c.flags, {});
        type(c.keys);
        const Log drawn = redraw();
        ASSERT_FALSE(drawn.empty());
        EXPECT_EQ(drawn.end()[-2], std::string{"draw_status "} + c.content);
        EXPECT_EQ(ui->status_prompt, "secret:");
        EXPECT_EQ(ui->status_cursor_pos, c.cursor);

        type("<ret>");
        EXPECT_EQ(validated, c.validated);
        EXPECT_EQ(redraw().end()[-2], "draw_status ");
        EXPECT_EQ(ui->status_prompt, "");
    }
}

} // namespace
