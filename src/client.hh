// Clients: one user attached to the session, with the interface that shows
// it, the window it looks through and the input handler whose context its
// commands run in; what it shows besides the window (status line, menu, info
// box) and when it sends that to the interface; and the busy indicator of long
// waits. Depends on windows, the input handler, options and the interface
// contract.
#pragma once

#include "coord.hh"
#include "display_buffer.hh"
#include "env_vars.hh"
#include "event_manager.hh"
#include "function.hh"
#include "input_handler.hh"
#include "option_manager.hh"
#include "optional.hh"
#include "safe_ptr.hh"
#include "unique_ptr.hh"
#include "user_interface.hh"

#include <chrono>

namespace Jexmire
{

class Window;
class Buffer;

using OnExitCallback = Function<void(int status)>;

// Interface work still to send, one bit each.
enum class PendingUI : int
{
    None = 0,
    MenuShow = 1 << 0,
    MenuSelect = 1 << 1,
    MenuHide = 1 << 2,
    InfoShow = 1 << 3,
    InfoHide = 1 << 4,
    StatusLine = 1 << 5,
    Draw = 1 << 6,
    Refresh = 1 << 7,
};
constexpr bool with_bit_ops(Meta::Type<PendingUI>)
{
    return true;
}

// Invariants: the window's client is this client while it holds it; the
// client watches the options of exactly that window; the context's window is
// the client's window.
class Client final : public SafeCountable, public OptionWatcher
{
public:
    // Takes `ui` and `window`; runs WinDisplay in the new context.
    Client(UniquePtr<UserInterface>&& ui, UniquePtr<Window>&& window, SelectionList selections,
           int pid, EnvVarMap env_vars, String name, OnExitCallback on_exit);
    // Gives the window and the current selections back to the client
    // manager's pool; the exit callback is not called.
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Context& context() { return m_input_handler.context(); }
    const Context& context() const { return m_input_handler.context(); }
    InputHandler& input_handler() { return m_input_handler; }
    const InputHandler& input_handler() const { return m_input_handler; }
    Window& window() const { return *m_window; }

    int pid() const { return m_pid; }
    bool is_ui_ok() const { return m_ui->is_ok(); }
    DisplayCoord dimensions() const { return m_ui->dimensions(); }

    bool has_pending_inputs() const { return not m_pending_keys.empty(); }
    // Drawing asked for while the last redraw ran (by commands a highlighter's
    // shell sent), which the next redraw sends.
    bool has_pending_redraw() const { return m_ui_pending != PendingUI::None; }
    // Handles the queued keys, oldest first; a runtime_error of one key is
    // reported (debug buffer, status line, RuntimeError) and the next key goes
    // on. True when a key was queued.
    bool process_pending_inputs();

    // Moves to `buffer` with a pooled or new window; throws runtime_error when
    // the current buffer is locked. Without `set_selections` the window's
    // saved selections become the context's.
    void change_buffer(Buffer& buffer, Optional<FunctionRef<void()>> set_selections = {});

    // Empty when absent.
    StringView get_env_var(StringView name) const;

    void on_option_changed(const Option& option) override;

    // ---- display state: stored now, sent by redraw_ifn ----
    void print_status(DisplayLine prompt, DisplayLine content, ColumnCount cursor_pos = -1,
                      StatusStyle style = StatusStyle::Status);
    const DisplayLine& status_prompt() const { return m_status_prompt; }
    const DisplayLine& status_content() const { return m_status_content; }
    ColumnCount status_cursor_pos() const { return m_status_cursor_pos; }
    StatusStyle status_style() const { return m_status_style; }

    void menu_show(Vector<DisplayLine> items, BufferCoord anchor, MenuStyle style);
    void menu_select(int selected);
    void menu_hide();

    // Ignored while a Modal box shows.
    void info_show(DisplayLine title, DisplayLineList content, BufferCoord anchor, InfoStyle style);
    // One trailing newline dropped, lines split at newlines, tabs as spaces.
    void info_show(StringView title, StringView content, BufferCoord anchor, InfoStyle style);
    // A Modal box stays unless `even_modal`.
    void info_hide(bool even_modal = false);

    // The status line and info box go once the user typed and the editor
    // idled, unless shown again meanwhile.
    void schedule_clear();
    void clear_pending();

    void force_redraw(bool full = false);
    // Sends the pending work in the fixed order draw, menu, info, status,
    // refresh; nothing at all when nothing changed.
    void redraw_ifn();
    // Sends the status line at once with the mode line last sent, running
    // nothing else (no highlighter, no mode line format): for a message shown
    // while the main loop waits on an operation.
    void draw_status_now();

    // ---- reload dialog: a file changed on disk ----
    // Reloads, asks or does nothing, by the option autoreload; a touched file
    // with the same size and content counts as unchanged.
    void check_if_buffer_needs_reloading();
    void close_buffer_reload_dialog();

    // The option modelinefmt expanded and parsed as markup in the client's
    // context, with the atoms mode_info and context_info and the values
    // register and count; substituted values always show literally. Never
    // throws: a faulty format gives an error line and a *debug* entry.
    DisplayLine generate_mode_line() const;

private:
    enum class PendingClear
    {
        None = 0,
        Info = 1,
        StatusLine = 2,
    };
    friend constexpr bool with_bit_ops(Meta::Type<PendingClear>) { return true; }

    struct Menu
    {
        Vector<DisplayLine> items;
        BufferCoord anchor;
        Optional<DisplayCoord> ui_anchor;
        MenuStyle style = MenuStyle::Prompt;
        int selected = 0;
    };

    struct Info
    {
        DisplayLine title;
        DisplayLineList content;
        BufferCoord anchor;
        Optional<DisplayCoord> ui_anchor;
        InfoStyle style = InfoStyle::Prompt;
    };

    void on_key(Key key);
    void on_buffer_reload_key(Key key);
    void reload_buffer();
    void ask_buffer_reload();
    Optional<DisplayCoord> placement(BufferCoord anchor, bool inline_style) const;

    UniquePtr<UserInterface> m_ui;
    UniquePtr<Window> m_window;
    const int m_pid;
    OnExitCallback m_on_exit;
    EnvVarMap m_env_vars;
    InputHandler m_input_handler;

    DisplayLine m_status_prompt;
    DisplayLine m_status_content;
    ColumnCount m_status_cursor_pos = -1;
    StatusStyle m_status_style = StatusStyle::Status;
    DisplayLine m_mode_line;

    PendingUI m_ui_pending = PendingUI::Draw;
    PendingClear m_pending_clear = PendingClear::None;
    Menu m_menu;
    Info m_info;
    Vector<Key, MemoryDomain::Client> m_pending_keys;
    bool m_buffer_reload_dialog_opened = false;

    friend class ClientManager;
};

// Shows a message on the context's client while an operation runs: one second
// after `start`, then every second, `status_message` is given the whole seconds
// elapsed and its line becomes the status, sent alone (draw_status_now).
// Without a client nothing is shown and the timer is not re-armed. The
// destructor puts back a status line it replaced, unless an exception is in
// flight.
class BusyIndicator
{
public:
    BusyIndicator(const Context& context,
                  Function<DisplayLine(std::chrono::seconds)> status_message,
                  TimePoint start = Clock::now());
    ~BusyIndicator();

    BusyIndicator(const BusyIndicator&) = delete;
    BusyIndicator& operator=(const BusyIndicator&) = delete;

private:
    struct PreviousStatus
    {
        DisplayLine prompt;
        DisplayLine content;
        ColumnCount cursor_pos;
        StatusStyle style;
    };

    const Context& m_context;
    Function<DisplayLine(std::chrono::seconds)> m_status_message;
    TimePoint m_start;
    Optional<PreviousStatus> m_previous_status;
    Timer m_timer;
};

// The buffer and context flags as "[+]", "[recording (r)]", "[no-hooks]",
// "[scratch]", "[new file]", "[fifo]", "[debug]", "[readonly]" in that order;
// the context must have a client.
String generate_context_info(const Context& context);

} // namespace Jexmire
