// Clients on a recording interface: the order of the interface calls of a
// redraw, no call when nothing changed, a show cancelled by a hide, the modal
// info box, the window pool, init commands that quit, control-g, pastes and
// failing keys.
#include "client.hh"

#include "buffer_utils.hh"
#include "client_manager.hh"
#include "context.hh"
#include "dummy_ui.hh"
#include "error_of.hh"
#include "session.hh"
#include "window.hh"

#include <gtest/gtest.h>

#include <string>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Log = std::vector<std::string>;

std::string str(StringView s)
{
    return {s.data(), (size_t)(int)s.length()};
}

// Session is a base class, so its managers and scopes are complete before the constructor body
// uses them.
struct ClientTest : testing::Test, Session
{
    ClientTest()
    {
        // No mode line: the calls logged are those of the client's own state.
        global_scope.options()["modelinefmt"].set(String{});
        create_buffer_from_string("a", Buffer::Flags::None, "abc\ndef\n");
        create_buffer_from_string("b", Buffer::Flags::None, "ghi\n");
        // Ownership passes to the client through the UniquePtr below. The raw pointer stays for
        // the tests to send keys with, and is valid only while that interface lives.
        ui = new RecordingUI{log};
        client = client_manager.create_client(UniquePtr<UserInterface>{ui}, 0, "c", {}, {}, "a",
                                              {}, [this](int status) { exit_status = status; });
    }

    // The calls of one redraw.
    Log redraw()
    {
        // Drops what earlier calls logged, so the result holds this redraw alone.
        log.clear();
        client->redraw_ifn();
        return log;
    }

    std::string buffer_text(StringView name)
    {
        Buffer& buffer = buffer_manager.get_buffer(name);
        std::string text;
        for (auto line = 0; line < (int)buffer.line_count(); ++line)
            text += str(buffer[LineCount{line}]);
        return text;
    }

    Log log;
    RecordingUI* ui;
    Client* client;
    // No test expects 1000, so it shows that the exit callback has not run.
    int exit_status = 1000;
};

TEST_F(ClientTest, RedrawSendsPendingWorkInOrderAndNothingWhenUnchanged)
{
    EXPECT_EQ(redraw(), (Log{"draw", "refresh"}));
    EXPECT_EQ(redraw(), Log{});

    client->force_redraw(true);
    // A forced redraw sends everything, including the hides of a menu and an info box that were
    // not shown before and an empty status line.
    EXPECT_EQ(redraw(),
              (Log{"draw", "menu_hide", "info_hide", "draw_status ", "refresh force"}));
    EXPECT_EQ(redraw(), Log{});

    client->print_status({}, {"hello", {}});
    client->menu_show({DisplayLine{"x", {}}, DisplayLine{"y", {}}}, {}, MenuStyle::Prompt);
    client->menu_select(1);
    client->info_show("title", "a\n\tb\n", {}, InfoStyle::Prompt);
    // The order is set by the redraw, not by the calls above: the status was printed first but is
    // sent after the menu and the info box. The trailing newline of the info text adds no third
    // line, and "draw" is absent because the buffer did not change.
    EXPECT_EQ(redraw(), (Log{"menu_show 2", "menu_select 1", "info_show 2", "draw_status hello",
                             "refresh"}));

    client->menu_show({DisplayLine{"x", {}}}, {}, MenuStyle::Prompt);
    client->menu_hide();
    client->info_show("", "text", {}, InfoStyle::Prompt);
    client->info_hide();
    EXPECT_EQ(redraw(), (Log{"menu_hide", "info_hide", "refresh"}));
}

TEST_F(ClientTest, ModalInfoBoxStaysUntilHiddenEvenModal)
{
    client->info_show("", "modal", {}, InfoStyle::Modal);
    client->info_show("", "other\nlines", {}, InfoStyle::Prompt);
    client->info_hide(false);
    // The line count tells the boxes apart: the modal text has one line, the one that must not
    // replace it has two.
    EXPECT_EQ(redraw(), (Log{"draw", "info_show 1", "refresh"}));
    // A scheduled clear empties the status line but leaves the modal box, which only
    // info_hide(true) takes down.
    client->schedule_clear();
    client->clear_pending();
    EXPECT_EQ(redraw(), (Log{"draw_status ", "refresh"}));
    client->info_hide(true);
    EXPECT_EQ(redraw(), (Log{"info_hide", "refresh"}));
}

TEST_F(ClientTest, ScheduledClearsKeepWhatWasShownSince)
{
    redraw();
    client->print_status({}, {"kept", {}});
    // "kept" has not been drawn yet, so the clear spares it. In the next round the status has been
    // drawn and the new info box has not, so the status is cleared and the box stays. In the last
    // round both have been drawn and both go.
    client->schedule_clear();
    client->clear_pending();
    EXPECT_EQ(redraw(), (Log{"info_hide", "draw_status kept", "refresh"}));
    client->info_show("", "info", {}, InfoStyle::Prompt);
    client->schedule_clear();
    client->clear_pending();
    EXPECT_EQ(redraw(), (Log{"info_show 1", "draw_status ", "refresh"}));
    client->schedule_clear();
    client->clear_pending();
    EXPECT_EQ(redraw(), (Log{"info_hide", "draw_status ", "refresh"}));
}

TEST_F(ClientTest, WindowPoolGivesTheNewestWindowOfABuffer)
{
    Buffer& b = buffer_manager.get_buffer("b");
    auto first = client_manager.get_free_window(b);
    // Both windows are taken before either is given back, so that the pool ends up with two
    // different ones.
    auto second = client_manager.get_free_window(b);
    Window* newest = second.window.get();
    Window* oldest = first.window.get();
    client_manager.add_free_window(std::move(first.window), std::move(first.selections));
    client_manager.add_free_window(std::move(second.window), std::move(second.selections));
    // The window returned last comes out first. It is held by a temporary that ends with this
    // statement and is not put back, so the next call reaches the older one.
    EXPECT_EQ(client_manager.get_free_window(b).window.get(), newest);
    EXPECT_EQ(client_manager.get_free_window(b).window.get(), oldest);

    // A client leaving a buffer pools its window with its selections.
    Window* window_on_a = &client->window();
    client->context().change_buffer(b);
    EXPECT_EQ(str(client->context().buffer().name()), "b");
    client->context().change_buffer(buffer_manager.get_buffer("a"));
    EXPECT_EQ(&client->window(), window_on_a);
}

TEST_F(ClientTest, InitCommandsThatQuitGiveNoClient)
{
    int status = 1000;
    Client* quitting = client_manager.create_client(
        UniquePtr<UserInterface>{new DummyUI}, 0, {}, {}, "quit 7", {}, {},
        [&](int code) { status = code; });
    EXPECT_EQ(quitting, nullptr);
    EXPECT_EQ(status, 7);
    // The one left is the fixture's own client.
    EXPECT_EQ(client_manager.count(), 1u);

    // The failure ends the command list, so the quit after it does not run and the client stays,
    // with the error on its status line. The empty name is replaced by a generated one.
    Client* failing = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, 0, {},
                                                   {}, "fail oops; quit", {}, {}, {});
    ASSERT_NE(failing, nullptr);
    EXPECT_EQ(str(failing->context().name()), "client0");
    EXPECT_EQ(str(failing->status_content().atoms()[0].content()), "oops");
}

TEST_F(ClientTest, ControlGDropsQueuedKeys)
{
    ui->on_key(Key{'i'});
    ui->on_key(Key{'x'});
    EXPECT_TRUE(client->has_pending_inputs());
    // Control-g acts inside on_key by throwing, while the two keys before it were only queued.
    EXPECT_EQ(str(error_of([&] { ui->on_key(Key{Key::Modifiers::Control, 'g'}); })),
              "cancellation requested");
    EXPECT_FALSE(client->has_pending_inputs());
    EXPECT_FALSE(client->process_pending_inputs());
    EXPECT_EQ(buffer_text("a"), "abc\ndef\n");
    EXPECT_EQ(redraw(), (Log{"draw", "draw_status operation cancelled", "refresh"}));
}

TEST_F(ClientTest, PasteOvertakesQueuedKeys)
{
    // Pasted first, in normal mode, before the selection at the start; the
    // queued moves come after it.
    ui->on_key(Key{'l'});
    ui->on_key(Key{'l'});
    // The paste takes effect within this call, so its text is in the buffer before the queued keys
    // are processed.
    ui->on_paste("P");
    EXPECT_EQ(buffer_text("a"), "Pabc\ndef\n");
    EXPECT_TRUE(client_manager.process_pending_inputs());
    EXPECT_FALSE(client->has_pending_inputs());
}

TEST_F(ClientTest, FailingKeyDoesNotStopTheNext)
{
    // Redo fails because there is nothing to redo; the three keys after it still run and insert
    // the "y".
    for (Key key : {Key{'U'}, Key{'i'}, Key{'y'}, Key{Key::Escape}}) ui->on_key(key);
    EXPECT_TRUE(client_manager.process_pending_inputs());
    EXPECT_EQ(buffer_text("a"), "yabc\ndef\n");
    EXPECT_TRUE(buffer_text("*debug*").starts_with("Error: nothing left to redo\n"));
    EXPECT_EQ(str(client->status_content().atoms()[0].content()), "nothing left to redo");
}

TEST_F(ClientTest, FailedInterfaceIsRemovedWithStatusMinusOne)
{
    ui->ok = false;
    // The failed state set above is acted on here, while inputs are processed, not when the flag
    // changes.
    client_manager.process_pending_inputs();
    EXPECT_TRUE(client_manager.empty());
    EXPECT_EQ(exit_status, -1);
}

} // namespace
