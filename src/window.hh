// Windows: one view of one buffer, with its scroll position and size, a scope
// of its own chained under the buffer's, the built-in highlighters every window
// draws, and the display rebuilt from the buffer through the highlighter tree.
// Depends on buffers, contexts, scopes and the display model.
#pragma once

#include "coord.hh"
#include "display_buffer.hh"
#include "highlighter.hh"
#include "highlighter_group.hh"
#include "hook_manager.hh"
#include "optional.hh"
#include "safe_ptr.hh"
#include "scope.hh"
#include "selection.hh"
#include "vector.hh"

namespace Jexmire
{

class Buffer;
class Client;
class Context;

// The position never goes below line 0, column 0. The window's option manager
// reports every change it sees through WinSetOption hooks. The buffer must
// outlive the window.
class Window final : public SafeCountable, public Scope, public OptionWatcher
{
public:
    // Runs WinCreate with the buffer's name, then WinSetOption for every
    // option visible from the window, outermost level first.
    Window(Buffer& buffer);
    // Runs no hook.
    ~Window();

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Buffer& buffer() const { return *m_buffer; }

    // The buffer line at the top and the first text column shown.
    const DisplayCoord& position() const { return m_position; }
    // The top line becomes 0 when negative, at most the buffer's last line;
    // a negative column becomes 0.
    void set_position(DisplayCoord position);

    const DisplayCoord& dimensions() const { return m_dimensions; }
    // A change of size makes a WinResize hook due.
    void set_dimensions(DisplayCoord dimensions);
    // Runs the due WinResize hook with "<lines>.<columns>".
    void run_resize_hook_ifn();

    // Both stop at 0; columns also at the largest int.
    void scroll(LineCount offset);
    void scroll(ColumnCount offset);
    // Puts `buffer_line` on the row `display_line` of the window; nothing
    // happens for a row outside the window.
    void display_line_at(LineCount buffer_line, LineCount display_line);
    void display_column_at(ColumnCount buffer_column, ColumnCount display_column);
    void center_line(LineCount buffer_line);
    void center_column(ColumnCount buffer_column);

    // The client showing the window; null while the window is free. The
    // client must clear it before going away.
    void set_client(Client* client);

    // Rebuilds the display for the client's context on this window: the
    // visible buffer lines through the highlighter passes, scrolled to keep
    // the main cursor in view (with `ensure_cursor_visible`), cut to the
    // window's size. The reference stays valid until the next update or
    // clear; the atoms are views of the buffer valid until its next change.
    // A highlighter's errors go to the *debug* buffer, the display drawn
    // without its effect; highlighters removed meanwhile live until the end.
    const DisplayBuffer& update_display_buffer(const Context& context);
    // True when the display would differ from the last one built.
    bool needs_redraw(const Context& context) const;
    // Drops the display, so that the next update starts afresh.
    void clear_display_buffer();

    const DisplayBuffer& display_buffer() const { return m_display_buffer; }
    // The setup of the last display update.
    const DisplaySetup& last_display_setup() const { return m_last_display_setup; }

    // Where a buffer position is shown (display row, column), and which buffer
    // position a cell shows. Both answer none while the display was built for
    // another buffer state, and for positions not shown.
    Optional<DisplayCoord> display_coord(BufferCoord coord) const;
    Optional<BufferCoord> buffer_coord(DisplayCoord coord) const;

    // Runs `hook` in a draft context of the window holding one selection at
    // the buffer start; selection changes made by the hooks are lost with it.
    // Nothing runs for a buffer without hooks. Hook errors go to the *debug*
    // buffer.
    void run_hook_in_own_context(Hook hook, StringView param, String client_name = {});

    // What the last display depended on, to tell when it is stale.
    struct Setup
    {
        DisplayCoord position;
        DisplayCoord dimensions;
        size_t timestamp;
        size_t faces_hash;
        size_t main_selection;
        Vector<BasicSelection, MemoryDomain::Display> selections;
    };

private:
    void on_option_changed(const Option& option) override;

    DisplaySetup compute_display_setup(const Context& context) const;
    Setup build_setup(const Context& context) const;

    SafePtr<Buffer> m_buffer;
    SafePtr<Client> m_client;

    DisplayCoord m_position;
    DisplayCoord m_dimensions;
    DisplayBuffer m_display_buffer;

    Highlighters m_builtin_highlighters;
    bool m_resize_hook_pending = false;
    DisplaySetup m_last_display_setup{};
    Setup m_last_setup{};
};

} // namespace Jexmire
