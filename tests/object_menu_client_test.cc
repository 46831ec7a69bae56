// The object and character-find menus on a client with a recording
// interface: the title of every key's help box once the menu idled, the
// object menu's help lines with a user mapping in the object mode, and the
// info box and prompt of a custom object description.
#include "client.hh"

#include "buffer_utils.hh"
#include "input_handler.hh"
#include "keymap_manager.hh"
#include "session.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <string>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Session is a base, so it is fully constructed before the constructor body below runs and asks
// client_manager for a client. Each test gets a fresh buffer, interface and client.
struct ObjectMenuClient : testing::Test, Session
{
    ObjectMenuClient()
    {
        // The text matters to the last test: the cursor starts on the opening parenthesis, and the
        // word inside takes bytes 1 to 4 of the line.
        create_buffer_from_string("a", Buffer::Flags::None, "(text)\n");
        ui = new RecordingUI{log};
        client = client_manager.create_client(UniquePtr<UserInterface>{ui}, 0, "c", {}, {}, "a",
                                              {}, {});
    }

    void type(const std::string& keys)
    {
        // Keys go in one at a time with the pending input processed after each, so a key that
        // opens a menu has taken effect before the next key is delivered to it.
        for (Key key : parse_keys(keys.c_str()))
        {
            ui->on_key(key);
            client_manager.process_pending_inputs();
        }
    }

    // Runs the event loop until the interface shows an info box.
    void wait_for_info()
    {
        // The deadline turns a box that does not come into a test failure with the current mode's
        // name, instead of an endless loop.
        const auto deadline = Clock::now() + std::chrono::seconds{30};
        while (true)
        {
            // The redraw comes before the check because the title is read from what the interface
            // was last told to show. The 50 ms passed to the event loop below bring control back
            // here to redraw and to look at the deadline again.
            client->redraw_ifn();
            if (not ui->info_title.empty()) return;
            if (Clock::now() > deadline)
            {
                ADD_FAILURE() << "no info box within 30 s; mode "
                              << client->context().input_handler().current_mode().name().str().c_str();
                return;
            }
            event_manager.handle_next_events(EventMode::Normal, nullptr,
                                             std::chrono::nanoseconds{std::chrono::milliseconds{50}});
        }
    }

    // The help box of the menu a key opens, then the menu closed.
    std::pair<std::string, std::string> help_of(const std::string& keys)
    {
        // Both strings must be emptied first: wait_for_info returns on the first non-empty title,
        // so one left from an earlier key would be taken for the new menu's.
        ui->info_title.clear();
        ui->info_text.clear();
        type(keys);
        wait_for_info();
        // The texts are copied before escape is typed, as closing the menu may change what the
        // interface holds.
        auto res = std::pair{ui->info_title, ui->info_text};
        type("<esc>");
        return res;
    }

    std::vector<std::string> log;
    // Not owned here: the constructor hands the pointer to create_client inside a UniquePtr, and
    // the fixture keeps it just to feed keys and read what was shown.
    RecordingUI* ui;
    Client* client;
};

TEST_F(ObjectMenuClient, TitlesOfEveryKey)
{
    const std::pair<const char*, const char*> cases[] = {
        {"<a-i>", "select inner surrounding object"},
        {"<a-a>", "select surrounding object"},
        {"[", "select to surrounding object begin"},
        {"]", "select to surrounding object end"},
        {"{", "extend to surrounding object begin"},
        {"}", "extend to surrounding object end"},
        {"<a-[>", "select to inner surrounding object begin"},
        {"<a-]>", "select to inner surrounding object end"},
        {"<a-{>", "extend to inner surrounding object begin"},
        {"<a-}>", "extend to inner surrounding object end"},
        {"<a-I>", "select inner nested object"},
        {"<a-A>", "select nested object"},
        {"t", "select to next char"},
        {"f", "select onto next char"},
        {"T", "extend to next char"},
        {"F", "extend onto next char"},
        {"<a-t>", "select to previous char"},
        {"<a-f>", "select onto previous char"},
        {"<a-T>", "extend to previous char"},
        {"<a-F>", "extend onto previous char"},
    };
    for (auto [keys, title] : cases)
    {
        const auto [shown, text] = help_of(keys);
        EXPECT_EQ(shown, title) << keys;
        // The titles ending in "char" belong to the find keys, which share one help text. The
        // object menus list their keys instead, and the next test compares those lines.
        if (std::string{title}.ends_with("char"))
        {
            EXPECT_EQ(text, "enter char to select to") << keys;
        }
    }
    EXPECT_EQ(client->context().input_handler().current_mode().name(), "normal");
}

TEST_F(ObjectMenuClient, HelpLinesFollowUserMappings)
{
    // Descriptions start at column 15, the width of the longest key list, "<a-semicolon>:", plus
    // one space. The box text has no final newline, so the comparison adds one.
    const std::string builtin = "b,(,):         parenthesis block\n"
                                "B,{,}:         brace block\n"
                                "r,[,]:         bracket block\n"
                                "a,<lt>,<gt>:   angle block\n"
                                "<dquote>,Q:    double quote string\n"
                                "<quote>,q:     single quote string\n"
                                "`,g:           grave quote string\n"
                                "w:             word\n"
                                "<a-w>:         WORD\n"
                                "s:             sentence\n"
                                "p:             paragraph\n"
                                "<space>:       whitespaces\n"
                                "i:             indent\n"
                                "u:             argument\n"
                                "n:             number\n"
                                "c:             custom object desc\n"
                                "<a-semicolon>: run command in object context\n";
    EXPECT_EQ(help_of("<a-i>").second + "\n", builtin);

    // "b" mapped away from its line; "x" with a docstring of its own and
    // "y" sharing the word's.
    KeymapManager& keymaps = global_scope.keymaps();
    // An empty docstring gives "b" a line with nothing after the padding, and takes it off the
    // parenthesis line. A docstring equal to a built-in description, as for "y", joins that line
    // instead of making a new one.
    keymaps.map_key(Key{'b'}, KeymapMode::Object, parse_keys("("), "", false);
    keymaps.map_key(Key{'x'}, KeymapMode::Object, parse_keys("w"), "mine", false);
    keymaps.map_key(Key{'y'}, KeymapMode::Object, parse_keys("w"), "word", false);
    const std::string text = help_of("<a-a>").second + "\n";
    // The padding tells the new line from the old: "(,):" is followed by eleven spaces, while in
    // "b,(,):" nine follow the colon, so the old line cannot satisfy this search.
    EXPECT_NE(text.find("(,):           parenthesis block\n"), std::string::npos) << text;
    EXPECT_NE(text.find("w,y:           word\n"), std::string::npos) << text;
    EXPECT_NE(text.find("b:             \n"), std::string::npos) << text;
    EXPECT_NE(text.find("x:             mine\n"), std::string::npos) << text;
    keymaps.unmap_keys(KeymapMode::Object);
}

TEST_F(ObjectMenuClient, CustomDescriptionBoxAndPrompt)
{
    type("<a-i>");
    type("c");
    client->redraw_ifn();
    EXPECT_EQ(ui->info_title, "Enter object desc");
    EXPECT_EQ(ui->info_text, "format: <open regex>,<close regex>\n        escape commas with '\\'");
    EXPECT_EQ(ui->status_prompt, "object desc:");
    // The keys typed are \(,\) and the comma parts the two regexes. The menu was opened with
    // <a-i>, so the parentheses stay out: bytes 1 to 4 of the first line, shown counting from one
    // as 1.2,1.5.
    type("\\(,\\)<ret>");
    client->redraw_ifn();
    EXPECT_EQ(client->context().input_handler().current_mode().name(), "normal");
    EXPECT_EQ(selection_to_string(ColumnType::Byte, client->context().buffer(),
                                  client->context().selections().main(), 8),
              "1.2,1.5");
}

} // namespace
