// Clients: construction, keys and pastes, buffer changes, the display state
// and its redraw, and the busy indicator.
#include "client.hh"

#include "buffer.hh"
#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "client_manager.hh"
#include "command_manager.hh"
#include "context.hh"
#include "debug.hh"
#include "face_registry.hh"
#include "file.hh"
#include "format.hh"
#include "hook_manager.hh"
#include "on_scope_end.hh"
#include "option_manager.hh"
#include "option_types.hh"
#include "scope.hh"
#include "string_utils.hh"
#include "window.hh"

#include <csignal>
#include <exception>
#include <unistd.h>

namespace Jexmire
{

// Binds interface, window and context together before any hook can run: WinDisplay runs in a
// context that already has its client and window. The selections go into the input handler, whose
// context needs them from the start.
Client::Client(UniquePtr<UserInterface>&& ui, UniquePtr<Window>&& window,
               SelectionList selections, int pid, EnvVarMap env_vars, String name,
               OnExitCallback on_exit)
    : m_ui(std::move(ui)), m_window(std::move(window)), m_pid(pid),
      m_on_exit(std::move(on_exit)), m_env_vars(std::move(env_vars)),
      m_input_handler(std::move(selections), Context::Flags::None, std::move(name))
{
    m_window->set_client(this);
    context().set_client(*this);
    context().set_window(*m_window);

    m_window->set_dimensions(m_ui->dimensions());
    m_window->options().register_watcher(*this);

    // The watcher reports only later changes, so the options in force now are sent by hand.
    m_ui->set_ui_options(m_window->options()["ui_options"].get<Options>());
    m_ui->set_on_key([this](Key key) { on_key(key); });
    m_ui->set_on_paste([this](StringView content) { m_input_handler.paste(content); });

    m_window->hooks().run_hook(Hook::WinDisplay, m_window->buffer().name(), context());
    m_ui_pending |= PendingUI::Draw;
}

Client::~Client()
{
    // The watcher and the back pointer go first, because the window outlives this client in the
    // pool and must keep no reference to it.
    m_window->options().unregister_watcher(*this);
    m_window->set_client(nullptr);
    ClientManager::instance().add_free_window(std::move(m_window),
                                              context().selections(false));
}

// Called by the interface for each key. Ctrl-c, ctrl-g and resizes act at once, even while an
// operation keeps the queue from being handled; other keys wait for process_pending_inputs.
void Client::on_key(Key key)
{
    if (key == ctrl('c'))
    {
        // The editor belongs to the process group it signals. Ignoring SIGINT during the call lets
        // it interrupt its children without being hit itself, and the previous handler is put back
        // right after.
        auto previous = set_signal_handler(SIGINT, SIG_IGN);
        killpg(getpgrp(), SIGINT);
        set_signal_handler(SIGINT, previous);
        interrupt_blocked_writes();
    }
    else if (key == ctrl('g'))
    {
        // Keys typed ahead are dropped with the operation, so that none of them runs after the
        // cancel.
        m_pending_keys.clear();
        print_status({}, {"operation cancelled", context().faces()["Error"]});
        throw cancel{};
    }
    else if (key.modifiers & Key::Modifiers::Resize)
    {
        // A resize arrives as a key whose coordinate is the new size; the interface then needs
        // everything again, hence the full redraw.
        m_window->set_dimensions(key.coord());
        force_redraw(true);
    }
    else
        m_pending_keys.push_back(key);
}

bool Client::process_pending_inputs()
{
    // Read once for the batch: a key that changes the debug option affects logging only from the
    // next call on.
    const bool debug_keys =
        (bool)(context().options()["debug"].get<DebugFlags>() & DebugFlags::Keys);
    m_window->run_resize_hook_ifn();

    // The batch is moved out first, so a key queued while these are handled lands in
    // m_pending_keys for the next call and cannot disturb the loop. The clear gives the moved-from
    // vector a known state.
    auto keys = std::move(m_pending_keys);
    m_pending_keys.clear();
    for (auto& key : keys)
    {
        try
        {
            if (debug_keys)
                write_to_debug_buffer(
                    format("Client '{}' got key '{}'", context().name(), to_string(key)));

            if (key == Key::FocusIn)
                context().hooks().run_hook(Hook::FocusIn, context().name(), context());
            else if (key == Key::FocusOut)
                context().hooks().run_hook(Hook::FocusOut, context().name(), context());
            else
            {
                // Only real keys bring the cursor back into view and reach the input handler;
                // focus changes just run their hook.
                context().ensure_cursor_visible = true;
                m_input_handler.handle_key(key, false);
            }
            // Runs for focus changes too, after the key took effect, and is skipped when handling
            // the key threw.
            context().hooks().run_hook(Hook::RawKey, to_string(key), context());
        }
        catch (runtime_error& error)
        {
            write_to_debug_buffer(format("Error: {}", error.what()));
            context().print_status({error.what().str(), context().faces()["Error"]});
            context().hooks().run_hook(Hook::RuntimeError, error.what(), context());
        }
    }
    return not keys.empty();
}

void Client::change_buffer(Buffer& buffer, Optional<FunctionRef<void()>> set_selections)
{
    // The dialog asks about the buffer being left, so it cannot stay open over another one.
    if (m_buffer_reload_dialog_opened) close_buffer_reload_dialog();

    if ((context().buffer().flags() & Buffer::Flags::Locked) or
        context().buffer().is_being_drawn())
        throw runtime_error("Changing buffer is not allowed while current buffer is locked");

    // Keeps the target locked until the switch is complete, on every way out. Once it is the
    // context's buffer, a WinDisplay hook that tries to change buffer again is refused by the
    // check above.
    buffer.flags() |= Buffer::Flags::Locked;
    auto unlock = on_scope_end([&] { buffer.flags() &= ~Buffer::Flags::Locked; });

    auto& client_manager = ClientManager::instance();
    // Fetched before the current window enters the pool; the other order could hand back the very
    // window being left, and a throw here leaves the client as it was.
    auto [window, selections] = client_manager.get_free_window(buffer);

    // Detaches the old window completely before it is pooled, then attaches the new one the same
    // way, which keeps the client watching the options of exactly one window. The selections are
    // saved here, before the context receives those of the new buffer.
    m_window->options().unregister_watcher(*this);
    m_window->set_client(nullptr);
    client_manager.add_free_window(std::move(m_window), context().selections(false));

    m_window = std::move(window);
    m_window->set_client(this);
    m_window->options().register_watcher(*this);

    if (set_selections)
        (*set_selections)();
    else
    {
        ScopedSelectionEdition selection_edition{context()};
        context().selections_write_only() = std::move(selections);
    }

    // Until this call the context still has the window set before the switch, so a set_selections
    // callback must not count on the new one.
    context().set_window(*m_window);
    // A pooled window may have been sized for another interface, and its scope may hold other
    // ui_options, so both are brought in line before the hook runs.
    m_window->set_dimensions(m_ui->dimensions());
    m_ui->set_ui_options(m_window->options()["ui_options"].get<Options>());

    m_window->hooks().run_hook(Hook::WinDisplay, buffer.name(), context());
    force_redraw(true);
}

StringView Client::get_env_var(StringView name) const
{
    auto it = m_env_vars.find(name);
    // The view points into m_env_vars, so it is valid only as long as this client lives.
    return it == m_env_vars.end() ? StringView{} : StringView{it->value};
}

void Client::on_option_changed(const Option& option)
{
    // Any option may change what the window or the mode line shows, so each change asks for a
    // redraw, while only ui_options is passed on to the interface.
    if (option.name() == "ui_options") m_ui->set_ui_options(option.get<Options>());
    m_ui_pending |= PendingUI::Draw;
}

// ---- display state -------------------------------------------------------------

void Client::print_status(DisplayLine prompt, DisplayLine content, ColumnCount cursor_pos,
                          StatusStyle style)
{
    m_status_prompt = std::move(prompt);
    m_status_content = std::move(content);
    m_status_cursor_pos = cursor_pos;
    m_status_style = style;
    m_ui_pending |= PendingUI::StatusLine;
    // A message printed after schedule_clear is new to the user, so the clear planned for the
    // older one is called off.
    m_pending_clear &= ~PendingClear::StatusLine;
}

void Client::menu_show(Vector<DisplayLine> items, BufferCoord anchor, MenuStyle style)
{
    // The empty ui_anchor means not placed yet; redraw_ifn computes it. The selection is -1 until
    // menu_select sets one.
    m_menu = Menu{std::move(items), anchor, {}, style, -1};
    // Show and hide cancel each other, so the last request before a redraw wins: a hide followed
    // by a show sends only the show.
    m_ui_pending &= ~PendingUI::MenuHide;
    m_ui_pending |= PendingUI::MenuShow;
}

void Client::menu_select(int selected)
{
    m_menu.selected = selected;
    m_ui_pending &= ~PendingUI::MenuHide;
    m_ui_pending |= PendingUI::MenuSelect;
}

void Client::menu_hide()
{
    // The emptied items also stop redraw_ifn from placing an inline menu again and make a full
    // force_redraw send a hide.
    m_menu = Menu{};
    m_ui_pending &= ~(PendingUI::MenuShow | PendingUI::MenuSelect);
    m_ui_pending |= PendingUI::MenuHide;
}

void Client::info_show(DisplayLine title, DisplayLineList content, BufferCoord anchor,
                       InfoStyle style)
{
    // The style alone marks a modal box as showing. It stays in force until info_hide(true) resets
    // m_info to the default Prompt style.
    if (m_info.style == InfoStyle::Modal) return;
    m_info = Info{std::move(title), std::move(content), anchor, {}, style};
    m_pending_clear &= ~PendingClear::Info;
    m_ui_pending &= ~PendingUI::InfoHide;
    m_ui_pending |= PendingUI::InfoShow;
}

void Client::info_show(StringView title, StringView content, BufferCoord anchor,
                       InfoStyle style)
{
    // For example "a\tb\n\nc\n" loses its last newline and becomes the three lines "a b", "" and
    // "c". A lone newline leaves nothing and gives no lines.
    if (not content.empty() and content.back() == '\n')
        content = content.substr(0, content.length() - 1);
    DisplayLineList lines;
    for (const char* begin = content.begin(); not content.empty();)
    {
        const char* end = std::find(begin, content.end(), '\n');
        String line{begin, end};
        for (auto& c : line)
            if (c == '\t') c = ' ';
        lines.push_back(DisplayLine{std::move(line), Face{}});
        // The loop ends here, not in its condition, which only guards against empty text. Leaving
        // before the step below keeps begin from moving past the end.
        if (end == content.end()) break;
        begin = end + 1;
    }
    info_show(title.empty() ? DisplayLine{} : DisplayLine{title.str(), Face{}}, std::move(lines),
              anchor, style);
}

void Client::info_hide(bool even_modal)
{
    if (m_info.style == InfoStyle::Modal and not even_modal) return;
    m_info = Info{};
    m_ui_pending &= ~PendingUI::InfoShow;
    m_ui_pending |= PendingUI::InfoHide;
}

void Client::schedule_clear()
{
    // What is still waiting to be sent has not been seen yet, so it is not marked for clearing;
    // only what is already on screen is.
    if (not(m_ui_pending & PendingUI::InfoShow)) m_pending_clear |= PendingClear::Info;
    if (not(m_ui_pending & PendingUI::StatusLine)) m_pending_clear |= PendingClear::StatusLine;
}

void Client::clear_pending()
{
    // Resets the same four fields print_status sets, back to their initial values. A modal box
    // survives, since info_hide is called without even_modal.
    if (m_pending_clear & PendingClear::StatusLine)
    {
        m_status_prompt = {};
        m_status_content = {};
        m_status_cursor_pos = -1;
        m_status_style = StatusStyle::Status;
        m_ui_pending |= PendingUI::StatusLine;
        if (m_pending_clear & PendingClear::Info) info_hide(false);
    }
    else if (m_pending_clear & PendingClear::Info)
        info_hide(false);
    m_pending_clear = PendingClear::None;
}

void Client::force_redraw(bool full)
{
    // Without full, only the window is drawn again. With it, the stored state of status line, menu
    // and info box is sent once more, a hide standing in for whichever of the two boxes is empty,
    // and refresh is called with true.
    m_ui_pending |= PendingUI::Draw;
    if (not full) return;
    m_ui_pending |= PendingUI::StatusLine | PendingUI::Refresh;
    m_ui_pending |= m_menu.items.empty() ? PendingUI::MenuHide
                                         : PendingUI::MenuShow | PendingUI::MenuSelect;
    m_ui_pending |= m_info.content.empty() ? PendingUI::InfoHide : PendingUI::InfoShow;
}

Optional<DisplayCoord> Client::placement(BufferCoord anchor, bool inline_style) const
{
    // Other styles get a constant position, so they always count as placed and never as moved. An
    // inline anchor has no position when the window does not display it.
    if (not inline_style) return DisplayCoord{0, 0};
    return m_window->display_coord(anchor);
}

static bool is_inline(InfoStyle style)
{
    return style == InfoStyle::Inline or style == InfoStyle::InlineAbove or
           style == InfoStyle::InlineBelow;
}

String generate_context_info(const Context& context)
{
    String info;
    const Buffer& buffer = context.buffer();
    const Buffer::Flags flags = buffer.flags();
    if (buffer.is_modified()) info += "[+]";
    // A zero register means nothing is being recorded. The view covers the single character:
    // register a gives "[recording (a)]".
    if (const char reg = context.client().input_handler().recording_reg())
        info += format("[recording ({})]", StringView{&reg, &reg + 1});
    if (context.hooks_disabled()) info += "[no-hooks]";
    // Scratch means neither a file nor the debug buffer, so a modified buffer without flags gives
    // "[+][scratch]".
    if (not(flags & (Buffer::Flags::File | Buffer::Flags::Debug))) info += "[scratch]";
    if (flags & Buffer::Flags::New) info += "[new file]";
    if (flags & Buffer::Flags::Fifo) info += "[fifo]";
    if (flags & Buffer::Flags::Debug) info += "[debug]";
    if (flags & Buffer::Flags::ReadOnly) info += "[readonly]";
    return info;
}

DisplayLine Client::generate_mode_line() const
{
    const Context& context = this->context();
    try
    {
        const ModeInfo mode = m_input_handler.mode_info();
        // A copy: a shell expansion of the format may set the option again.
        const String format_text = context.options()["modelinefmt"].get<String>();
        const FaceRegistry& faces = context.faces();

        HashMap<String, DisplayLine> atoms;
        atoms.insert({"mode_info", mode.display_line});
        atoms.insert({"context_info",
                      DisplayLine{generate_context_info(context), faces["Information"]}});

        ShellContext shell_context;
        // Both variables are set in every mode, empty when the mode has no normal parameters.
        // Register a with count 3 gives register=a and count=3.
        const auto& params = mode.normal_params;
        shell_context.env_vars[String{"register"}] =
            params ? String{&params->reg, &params->reg + 1} : String{};
        shell_context.env_vars[String{"count"}] =
            params ? String{to_string(params->count)} : String{};

        // A backslash before both, or a value's "\{" would open markup.
        const String text =
            expand(format_text, context, shell_context,
                   [](String value) { return escape(value, "\\{", '\\'); });
        // Markup is parsed after expansion, so a value {x}, escaped to \{x}, shows as plain text.
        // The atoms are passed separately and keep their own faces.
        return parse_display_line(text, faces, atoms);
    }
    catch (runtime_error& error)
    {
        write_to_debug_buffer(format("Error while parsing modelinefmt: {}", error.what()));
        return DisplayLine{"modelinefmt error, see *debug* buffer", context.faces()["Error"]};
    }
}

namespace
{

// Set while any client redraws: a redraw runs highlighters and the mode line,
// whose shells may send commands back, and one of those asking for a redraw
// must not start another under the running one (which would run those shells
// again, without end).
bool redraw_running = false;

} // namespace

// Takes the pending bits into a local set, adds to it as anchors or the mode line turn out to have
// changed, and sends what the final set asks for. Each step may set bits that a later one reads,
// so their order matters.
void Client::redraw_ifn()
{
    // The work asked for stays pending: the main loop's next redraw does it.
    if (redraw_running) return;
    redraw_running = true;
    // Resets the flag on exceptions too; otherwise one failed redraw would block all later ones,
    // for every client.
    auto done = on_scope_end([] { redraw_running = false; });

    Window& window = *m_window;
    // What commands ask for while this runs (those a highlighter's or the
    // mode line's shell sends) is for the next redraw, not dropped with this one's.
    PendingUI pending = std::exchange(m_ui_pending, PendingUI::None);
    if (window.needs_redraw(context())) pending |= PendingUI::Draw;

    const FaceRegistry& faces = context().faces();

    if (pending & PendingUI::Draw)
    {
        // Out of memory, the window is not drawn this time, and the session
        // goes on: a later redraw, with memory to spare, draws it.
        try
        {
            // The update comes before the cursor and the anchors below are asked for, so that they
            // match the view being sent. A cursor with no position is drawn at 0,0.
            const DisplayBuffer& display_buffer = window.update_display_buffer(context());
            const auto cursor = window.display_coord(context().selections().main().cursor());
            m_ui->draw(display_buffer, cursor.value_or(DisplayCoord{0, 0}), faces["Default"],
                       faces["BufferPadding"], window.last_display_setup().widget_columns);
        }
        catch (const std::bad_alloc&)
        {
            window.clear_display_buffer();
            // Building the message allocates as well and may fail for the same reason; then it is
            // given up quietly.
            try
            {
                write_to_debug_buffer(format("error while drawing '{}': out of memory",
                                             window.buffer().display_name()));
            }
            catch (const std::bad_alloc&)
            {
            }
        }
    }

    const bool draw = (bool)(pending & PendingUI::Draw);
    // Places a menu that is about to be shown, and also an inline one already showing when the
    // window is drawn, since scrolling may have moved its anchor.
    if ((pending & PendingUI::MenuShow) or
        (draw and not(pending & PendingUI::MenuHide) and not m_menu.items.empty() and
         m_menu.style == MenuStyle::Inline))
    {
        auto anchor = placement(m_menu.anchor, m_menu.style == MenuStyle::Inline);
        if (not(pending & PendingUI::MenuShow) and anchor != m_menu.ui_anchor)
            pending |= anchor ? PendingUI::MenuShow | PendingUI::MenuSelect
                              : PendingUI::MenuHide;
        m_menu.ui_anchor = anchor;
    }
    // A menu asked for while its anchor is out of view is not sent; the stored empty ui_anchor
    // lets a later draw notice when it appears.
    if ((pending & PendingUI::MenuShow) and m_menu.ui_anchor)
        m_ui->menu_show(m_menu.items, *m_menu.ui_anchor, faces["MenuForeground"],
                        faces["MenuBackground"], m_menu.style);
    if ((pending & PendingUI::MenuSelect) and m_menu.ui_anchor)
        m_ui->menu_select(m_menu.selected);
    if (pending & PendingUI::MenuHide) m_ui->menu_hide();

    if ((pending & PendingUI::InfoShow) or
        (draw and not(pending & PendingUI::InfoHide) and not m_info.content.empty() and
         is_inline(m_info.style)))
    {
        auto anchor = placement(m_info.anchor, is_inline(m_info.style));
        if (not(pending & PendingUI::MenuShow) and anchor != m_info.ui_anchor)
            pending |= anchor ? PendingUI::InfoShow : PendingUI::InfoHide;
        m_info.ui_anchor = anchor;
    }
    if ((pending & PendingUI::InfoShow) and m_info.ui_anchor)
    {
        const bool information = m_info.style == InfoStyle::Prompt or
                                 m_info.style == InfoStyle::Modal;
        m_ui->info_show(m_info.title, m_info.content, *m_info.ui_anchor,
                        faces[information ? "Information" : "InlineInformation"],
                        m_info.style);
    }
    if (pending & PendingUI::InfoHide) m_ui->info_hide();

    // Built on each redraw, even with nothing pending, because its values can change without a
    // request. It is sent only when its atoms differ from the last ones.
    DisplayLine mode_line = generate_mode_line();
    if (not(mode_line.atoms() == m_mode_line.atoms()))
    {
        m_mode_line = std::move(mode_line);
        pending |= PendingUI::StatusLine;
    }

    if (pending & PendingUI::StatusLine)
        m_ui->draw_status(m_status_prompt, m_status_content, m_status_cursor_pos, m_mode_line,
                          faces["StatusLine"], m_status_style);

    // With nothing pending, the interface is not called at all.
    if (pending != PendingUI::None) m_ui->refresh((bool)(pending & PendingUI::Refresh));
}

void Client::draw_status_now()
{
    // The status goes out right here, so its bit is cleared to keep the next redraw from sending
    // it twice. Other pending bits stay for that redraw.
    m_ui_pending &= ~PendingUI::StatusLine;
    m_ui->draw_status(m_status_prompt, m_status_content, m_status_cursor_pos, m_mode_line,
                      context().faces()["StatusLine"], m_status_style);
    m_ui->refresh(false);
}

// ---- busy indicator ----------------------------------------------------------------

BusyIndicator::BusyIndicator(const Context& context,
                             Function<DisplayLine(std::chrono::seconds)> status_message,
                             TimePoint start)
    : m_context(context), m_status_message(std::move(status_message)), m_start(start),
      m_timer(start + std::chrono::seconds{1},
              [this](Timer& timer)
              {
                  // Returning before the next date is set ends the ticking for good.
                  if (not m_context.has_client()) return;
                  // Counted from now rather than from the missed date, so after a long stall the
                  // timer does not fire several times to catch up.
                  timer.set_next_date(Clock::now() + std::chrono::seconds{1});
                  Client& client = m_context.client();
                  // Saved on the first tick only; a later tick would save the busy message itself.
                  if (not m_previous_status)
                      m_previous_status = PreviousStatus{
                          client.status_prompt(), client.status_content(),
                          client.status_cursor_pos(), client.status_style()};
                  // The cast cuts off fractions: 2.9 seconds are given to the message as 2.
                  client.print_status(
                      {}, m_status_message(std::chrono::duration_cast<std::chrono::seconds>(
                              Clock::now() - m_start)));
                  // The main loop waits for the operation: the message alone is
                  // sent, since drawing the window or the mode line could start
                  // a shell, whose own wait would nest in this one.
                  client.draw_status_now();
              },
              EventMode::Urgent)
{
}

BusyIndicator::~BusyIndicator()
{
    // An operation that ended before the first tick saved nothing, so its status line is left
    // alone.
    if (m_previous_status and std::uncaught_exceptions() == 0 and m_context.has_client())
    {
        Client& client = m_context.client();
        client.print_status(m_previous_status->prompt, m_previous_status->content,
                            m_previous_status->cursor_pos, m_previous_status->style);
        client.draw_status_now();
    }
}

// ---- reload dialog -----------------------------------------------------------

namespace
{

// The dialog never changes the global setting: a global value is overridden
// at the buffer's level, any other is changed where it is.
void set_autoreload(Context& context, Autoreload value)
{
    // Lookup finds the option in the innermost scope that sets it. If that is the global scope, a
    // copy local to the buffer is changed instead; a value set on the window, say, is changed on
    // the window.
    Option* option = &context.options()["autoreload"];
    if (&option->manager() == &GlobalScope::instance().options())
        option = &context.buffer().options().get_local_option("autoreload");
    option->set(value);
}

} // namespace

// Goes from cheap to costly: flags and option first, then the timestamp, and only when that
// differs the size and hash of the content. Errors end in the debug buffer and do not reach the
// caller.
void Client::check_if_buffer_needs_reloading()
{
    if (m_buffer_reload_dialog_opened) return;

    Buffer& buffer = context().buffer();
    const Autoreload autoreload = context().options()["autoreload"].get<Autoreload>();
    if (not(buffer.flags() & Buffer::Flags::File) or autoreload == Autoreload::No) return;

    try
    {
        const String& filename = buffer.name();
        const timespec timestamp = get_fs_timestamp(filename);
        if (timestamp == InvalidTime or timestamp == buffer.fs_status().timestamp) return;

        // Read, never mapped: a file truncated meanwhile must not fault.
        const FsStatus status = get_fs_status(filename);
        if (status.file_size == buffer.fs_status().file_size and
            status.hash == buffer.fs_status().hash)
            return;

        if (autoreload == Autoreload::Ask)
        {
            const StringView name = buffer.display_name();
            // Modal, so that info boxes shown meanwhile by other code cannot replace the question.
            info_show(format("reload '{}' ?", name),
                      format("'{}' was modified externally\n"
                             " y, <ret>: reload | n, <esc>: keep\n"
                             " Y: always reload | N: always keep\n",
                             name),
                      {}, InfoStyle::Modal);
            // While this is set, further checks return at once and do not stack a second dialog.
            m_buffer_reload_dialog_opened = true;
            ask_buffer_reload();
        }
        else
            reload_buffer();
    }
    catch (runtime_error& error)
    {
        write_to_debug_buffer(format("Error while checking if buffer {} changed: {}",
                                     buffer.name(), error.what()));
    }
}

void Client::ask_buffer_reload()
{
    // Catches a single key, so on_buffer_reload_key has to call this again after an invalid
    // answer.
    m_input_handler.on_next_key("buffer-reload", KeymapMode::None,
                                [this](Key key, Context&) { on_buffer_reload_key(key); }, {});
}

void Client::on_buffer_reload_key(Key key)
{
    Buffer& buffer = context().buffer();
    auto is = [&](Codepoint c) { return key == Key{c}; };

    if (is('y') or is('Y') or key == Key{Key::Return})
    {
        reload_buffer();
        if (is('Y')) set_autoreload(context(), Autoreload::Yes);
    }
    else if (is('n') or is('N') or key == Key{Key::Escape})
    {
        // This version of the file counts as seen.
        buffer.set_fs_status(get_fs_status(buffer.name()));
        print_status({}, {format("'{}' kept", buffer.display_name()),
                          context().faces()["Information"]});
        if (is('N')) set_autoreload(context(), Autoreload::No);
    }
    else
    {
        print_status({}, {format("'{}' is not a valid choice", to_string(key)),
                          context().faces()["Error"]});
        ask_buffer_reload();
        // Skips the closing loop below, so the dialog stays open for the next key.
        return;
    }

    // Leaving a mode runs hooks, which may remove clients.
    auto& client_manager = ClientManager::instance();
    // One answer settles the question for the buffer, so its dialog is closed in each client that
    // shows it, this one included. The snapshot keeps the loop valid if clients go away, and
    // is_live is tested before a pointer is used.
    for (Client* client : client_manager.snapshot())
        if (client_manager.is_live(client) and &client->context().buffer() == &buffer and
            client->m_buffer_reload_dialog_opened)
            client->close_buffer_reload_dialog();
}

void Client::close_buffer_reload_dialog()
{
    m_input_handler.reset_normal_mode();
    m_buffer_reload_dialog_opened = false;
    // The box is modal, so a plain info_hide would leave it on screen.
    info_hide(true);
}

void Client::reload_buffer()
{
    Buffer& buffer = context().buffer();
    try
    {
        reload_file_buffer(buffer);
        context().print_status(
            {format("'{}' reloaded", buffer.display_name()), context().faces()["Information"]});
        context().hooks().run_hook(Hook::BufReload, buffer.name(), context());
    }
    catch (runtime_error& error)
    {
        context().print_status(
            {format("error while reloading buffer: '{}'", error.what()), context().faces()["Error"]});
        try
        {
            // After a failed reload the version on disk still counts as seen, so the next check
            // does not try the same one again. Reading its status may fail too, for instance when
            // the file is gone; the error already shown is then enough.
            buffer.set_fs_status(get_fs_status(buffer.name()));
        }
        catch (runtime_error&)
        {
        }
    }
}

} // namespace Jexmire
