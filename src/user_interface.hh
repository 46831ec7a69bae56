// The user-interface contract: what a client asks of whatever shows it to a
// person (a terminal, a JSON-RPC peer, a remote session), and the two callbacks
// through which keys and pasted text come back. Depends on keys, faces, display
// lines and the core containers.
#pragma once

#include "array_view.hh"
#include "coord.hh"
#include "display_buffer.hh"
#include "face.hh"
#include "function.hh"
#include "hash_map.hh"
#include "keys.hh"
#include "string.hh"
#include "units.hh"
#include "vector.hh"

namespace Jexmire
{

class DisplayBuffer;

enum class MenuStyle : int
{
    Prompt,
    Search,
    Inline
};

enum class InfoStyle : int
{
    Prompt,
    Inline,
    InlineAbove,
    InlineBelow,
    MenuDoc,
    Modal
};

enum class StatusStyle : int
{
    Status,
    Command,
    Search,
    Prompt
};

// The value of the ui_options option: option name to text.
using Options = HashMap<String, String, MemoryDomain::Options>;
using DisplayLineList = Vector<DisplayLine, MemoryDomain::Display>;

// Owning callbacks; an interface starts with empty ones and calls nothing until
// the client has installed them.
using OnKeyCallback = Function<void(Key)>;
using OnPasteCallback = Function<void(StringView)>;

// One client's view. The client is the only caller, from the editor thread,
// and sends one batch per main-loop pass in this order: draw, menu_*, info_*,
// draw_status, refresh. Drawing errors (a failed write) propagate out of the
// operation that met them; a lost user shows only as is_ok() turning false.
class UserInterface
{
public:
    virtual ~UserInterface() = default;

    // False once the user can no longer be reached. Never throws.
    virtual bool is_ok() const = 0;

    // Replaces any shown menu, nothing selected. anchor counts for Inline only.
    virtual void menu_show(ConstArrayView<DisplayLine> items, DisplayCoord anchor, Face fg, Face bg,
                           MenuStyle style) = 0;
    // A negative or too large index selects nothing.
    virtual void menu_select(int selected) = 0;
    virtual void menu_hide() = 0;

    // Replaces any shown box; anchor counts for the three inline styles only.
    virtual void info_show(const DisplayLine& title, const DisplayLineList& content,
                           DisplayCoord anchor, Face face, InfoStyle style) = 0;
    virtual void info_hide() = 0;

    // The window's lines from its first, atom faces over default_face; rows
    // past the last line are padding in padding_face over default_face.
    virtual void draw(const DisplayBuffer& display_buffer, DisplayCoord cursor_pos,
                      const Face& default_face, const Face& padding_face,
                      ColumnCount widget_columns) = 0;
    // prompt then content, mode_line at the right end; cursor_pos is a column
    // of content, or -1 for no cursor.
    virtual void draw_status(const DisplayLine& prompt, const DisplayLine& content,
                             ColumnCount cursor_pos, const DisplayLine& mode_line,
                             const Face& default_face, StatusStyle style) = 0;

    // Lines and columns for the window, the status line left out.
    virtual DisplayCoord dimensions() = 0;
    // Shows what was drawn; force repaints everything.
    virtual void refresh(bool force) = 0;

    // Keys that arrived before a callback was installed are delivered then.
    virtual void set_on_key(OnKeyCallback callback) = 0;
    // Bracketed pastes arrive here whole and never as keys.
    virtual void set_on_paste(OnPasteCallback callback) = 0;
    // The whole map each time: an absent key means its default.
    virtual void set_ui_options(const Options& options) = 0;
};

} // namespace Jexmire
