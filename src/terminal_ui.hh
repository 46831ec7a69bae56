// The terminal user interface: the terminal's modes and signals, off-screen
// windows of cell rows (buffer area and status row, menu, info box) composed
// onto a screen that sends a VT terminal only the rows that changed, and the
// decoder that turns the bytes the terminal sends into keys and pasted text.
// Depends on keys, faces, display lines, the event loop, the buffered writer
// and the core containers.
#pragma once

#include "array_view.hh"
#include "coord.hh"
#include "display_buffer.hh"
#include "event_manager.hh"
#include "face.hh"
#include "file.hh"
#include "function.hh"
#include "keys.hh"
#include "optional.hh"
#include "singleton.hh"
#include "string.hh"
#include "unique_ptr.hh"
#include "units.hh"
#include "user_interface.hh"
#include "vector.hh"

#include <csignal>
#include <termios.h>

namespace Jexmire
{

// Set by the hang-up handler and by a failed read of descriptor 0; never
// cleared.
extern volatile sig_atomic_t terminal_hungup;
// Set by the window-size handler, cleared when the size has been read.
extern volatile sig_atomic_t resize_pending;

// At most one exists in a process. It owns descriptor 0's modes while it lives:
// raw input, and on the terminal the alternate screen, focus reports, the
// keyboard protocols, bracketed paste and mouse reports; all are given back
// when it ends, when it is suspended and by restore_terminal(). Its signal
// handlers only record a hang-up, a size change or a stop request and mark
// descriptor 0 ready; the event loop's call of the stdin watcher acts on them
// between keys.
//
// Drawing goes to the off-screen windows; nothing but the title reaches the
// terminal before refresh. After a hang-up nothing is written at all.
class TerminalUI : public UserInterface, public Singleton<TerminalUI>
{
public:
    // Throws runtime_error "stdout is not a tty" before touching anything
    // when descriptor 1 is no terminal. Any later failure restores the
    // terminal before the exception leaves.
    TerminalUI();
    // Restores the terminal unless it hung up; never throws.
    ~TerminalUI() override;

    bool is_ok() const override { return (bool)m_window; }

    // The menu is laid out by style: a grid above the status row (Prompt), a
    // strip on the right half of the status row (Search), a column below or
    // above the anchor (Inline). A shown info box is placed again around it.
    void menu_show(ConstArrayView<DisplayLine> items, DisplayCoord anchor, Face fg, Face bg,
                   MenuStyle style) override;
    // Without a menu window (no room) the selection is only stored.
    void menu_select(int selected) override;
    void menu_hide() override;

    // Prompt and Modal boxes are framed, a Prompt box may carry the assistant
    // drawing; content wider than the room is wrapped at word boundaries. A
    // box that does not fit shows nothing.
    void info_show(const DisplayLine& title, const DisplayLineList& content, DisplayCoord anchor,
                   Face face, InfoStyle style) override;
    void info_hide() override;

    // Lines past the buffer area are left out; widget_columns is not used.
    void draw(const DisplayBuffer& display_buffer, DisplayCoord cursor_pos,
              const Face& default_face, const Face& padding_face,
              ColumnCount widget_columns) override;
    // Also sets the terminal title at once, unless that is switched off.
    void draw_status(const DisplayLine& prompt, const DisplayLine& content,
                     ColumnCount cursor_pos, const DisplayLine& mode_line,
                     const Face& default_face, StatusStyle style) override;

    DisplayCoord dimensions() override { return m_dimensions; }

    // Sends what was drawn since the last refresh; force repaints all rows.
    void refresh(bool force) override;

    // Keys waiting unread are delivered at the next event-loop pass.
    void set_on_key(OnKeyCallback callback) override;
    void set_on_paste(OnPasteCallback callback) override { m_on_paste = std::move(callback); }
    // Reads the terminal_ keys; each absent key means its default.
    void set_ui_options(const Options& options) override;

    // The menu and info layers, one line for each rectangle and its fields
    // and one per row of text, for tests and debugging.
    String dump() const;

    static void setup_terminal();
    // Writes the restore string and, while an interface exists, switches the
    // mouse off and resets descriptor 0 to the attributes found at start.
    // Uses only write and tcsetattr and ignores their errors, so a signal
    // handler may call it at any time.
    static void restore_terminal();

    // Test seam: runs at the end of construction; what it throws leaves the
    // constructor as a failure after set-up.
    static inline void (*construction_hook)() = nullptr;

    struct Rect
    {
        DisplayCoord pos;
        DisplayCoord size;
    };

    // A rectangle of cell rows. Rows hold atoms of text in one face followed
    // by blank columns in that face; no atom text holds a C0 or C1 control or
    // DEL, since those are replaced by visible one-column characters on entry.
    struct Window : Rect
    {
        struct Line
        {
            struct Atom
            {
                String text;
                ColumnCount skip = 0;
                Face face;

                ColumnCount length() const;
                // Keeps the first size columns: a wide character across the
                // limit becomes one blank column; a shorter atom is padded
                // with blanks, so its length is size afterwards.
                void resize(ColumnCount size);
            };

            // Appends text (controls replaced) and skip blank columns in face;
            // merges into the last atom when the face matches and that keeps
            // blank runs in place.
            void append(StringView text, ColumnCount skip, Face face);
            // Cuts or pads the row to exactly width columns; padding takes the
            // last atom's face, or the default face in an empty row.
            void resize(ColumnCount width);
            // Removes the columns [pos, pos + len), clipped to the row; a wide
            // character cut at either end leaves a blank in its place. Returns
            // where atoms for the removed columns belong.
            Vector<Atom>::iterator erase_range(ColumnCount pos, ColumnCount len);
            ColumnCount length() const;

            Vector<Atom> atoms;
        };

        // Replaces the rows by size.line empty ones.
        void create(DisplayCoord pos, DisplayCoord size);
        // Draws the atoms (faces merged over default_face) into the row of
        // pos from its column, replacing what was there from that column on,
        // and pads the row to the width in default_face. A final line feed
        // shows as one blank column. Rows outside the window are left alone.
        void draw(DisplayCoord pos, ConstArrayView<DisplayAtom> atoms, const Face& default_face);
        void destroy();
        explicit operator bool() const { return lines != nullptr; }

        // Copies every row onto target at this window's position, each row cut
        // or padded to this window's width first. This window must lie inside
        // target; rows that would fall outside it are left out.
        void blit(Window& target);

        UniquePtr<Line[]> lines;
    };

    // The menu layer; shown exactly when it has rows.
    struct Menu : Window
    {
        // Each already cut to the width it can take.
        Vector<DisplayLine, MemoryDomain::Display> items;
        Face fg; // the selected item
        Face bg; // everything else
        DisplayCoord anchor;
        MenuStyle style = MenuStyle::Prompt;
        int selected_item = 0; // -1 or the item count: none
        int first_item = 0;
        int columns = 0; // grid columns; 0 for the one-line strip
    };

    // The info layer and the arguments it was shown with, kept to show it
    // again after a resize or a menu change; shown exactly when it has rows.
    struct Info : Window
    {
        DisplayLine title;
        DisplayLineList content;
        Face face;
        DisplayCoord anchor;
        InfoStyle style = InfoStyle::Prompt;
    };

    // Where a box of size goes next to anchor inside rect: below it, or above
    // when there is no room below (first above with prefer_above), moved off
    // to_avoid when it would touch it.
    static DisplayCoord compute_pos(DisplayCoord anchor, DisplayCoord size, Rect rect,
                                    Rect to_avoid, bool prefer_above);
    // The lines cut to at most max_width (> 0) columns, after the last
    // non-word byte before the limit where there is one. A character wider
    // than max_width stands alone on its line.
    static DisplayLineList wrap_lines(const DisplayLineList& lines, ColumnCount max_width);

    // All output of one redraw, sent in writes of at most 4096 bytes.
    using Writer = BufferedWriter<false, 4096>;

    // What the terminal shows: the composed rows and, per row, the hash of
    // the row as last sent (0: unknown, rewrite it).
    struct Screen : Window
    {
        // As Window::create, with every row marked unknown.
        void create(DisplayCoord pos, DisplayCoord size);

        // Sends the rows whose hash changed. With synchronized, the update is
        // one synchronized frame and moved rows are scrolled with delete-line
        // and insert-line instead of being rewritten. force rewrites all rows
        // from the default face.
        void output(bool force, bool synchronized, Writer& writer);
        // Sends the SGR sequence from the face the terminal uses now to face.
        void set_face(const Face& face, Writer& writer);

        UniquePtr<size_t[]> hashes;
        Face m_active_face;

    private:
        void output_line(const Line& line, Writer& writer);
    };

    // Turns terminal input into keys, reading only the bytes that are there
    // now: a sequence cut short by the end of what arrived decodes as far as
    // it got (a lone escape byte is Escape). Between calls it keeps only the
    // paste being received and the held mouse buttons.
    class KeyDecoder
    {
    public:
        // Gives a byte only when one can be read without waiting; a source
        // that fails records the hang-up itself.
        using ByteSource = Function<Optional<unsigned char>()>;

        explicit KeyDecoder(ByteSource source) : m_source(std::move(source)) {}

        // The next key, or nothing when no byte is ready. Bytes of a bracketed
        // paste never become keys: they give Invalid (to be dropped) and the
        // whole text reaches on_paste once the end marker has arrived.
        Optional<Key> next_key();

        bool paste_in_progress() const { return (bool)m_paste_buffer; }

        // The terminal's erase character: gives Backspace.
        unsigned char erase_char = 127;
        int wheel_scroll_amount = 3;
        // Screen row of window line 0 (1 with the status row on top), taken
        // off mouse rows.
        int content_line_offset = 0;
        OnPasteCallback on_paste;
        // The terminal's answer to the synchronized-output query.
        Function<void(bool supported)> on_synchronized_report;

    private:
        Optional<unsigned char> get_char() { return m_source(); }
        Codepoint convert(Codepoint c) const;
        Key decode_byte(unsigned char c, Key::Modifiers modifiers);
        Key decode_escape();
        Key decode_ss3();
        Key decode_csi();
        Key decode_mouse(bool sgr, bool release, int b, int x, int y);
        Key read_paste(unsigned char first);

        ByteSource m_source;
        Optional<String> m_paste_buffer;
        int m_mouse_state = 0;
    };

    // Reads what descriptor fd has now, in blocks, a byte at a time; gives
    // nothing when no byte is ready. A failed or empty read records the
    // hang-up.
    class FdByteReader
    {
    public:
        explicit FdByteReader(int fd) : m_fd(fd) {}
        Optional<unsigned char> operator()();

    private:
        int m_fd;
        int m_pos = 0;
        int m_end = 0;
        unsigned char m_buffer[4096];
    };

private:
    void draw_menu();
    // Shows the info box again where it now fits: it keeps clear of the menu.
    void place_info_again();
    void enable_mouse(bool enabled);
    void set_raw_mode() const;
    void check_resize(bool force);
    void set_resize_pending();
    void suspend();
    void redraw(bool force);
    void output(bool force);
    void write_title(const DisplayLine& mode_line);
    Optional<Key> get_next_key();
    void handle_stdin();
    bool synchronized() const;
    int content_line_offset() const { return m_status_on_top ? 1 : 0; }

    // Use of synchronized output: asked, answered yes, set by option, and
    // the option's value.
    struct Synchronized
    {
        bool queried : 1;
        bool supported : 1;
        bool set : 1;
        bool requested : 1;
    };

    Window m_window;
    Screen m_screen;
    DisplayCoord m_dimensions;
    termios m_original_termios{};
    Menu m_menu;
    Info m_info;
    DisplayCoord m_cursor_pos;
    FDWatcher m_stdin_watcher;
    OnKeyCallback m_on_key;
    OnPasteCallback m_on_paste;
    KeyDecoder m_decoder;
    bool m_status_on_top = false;
    ConstArrayView<StringView> m_assistant;
    bool m_mouse_enabled = false;
    int m_wheel_scroll_amount = 3;
    bool m_set_title = true;
    Optional<String> m_title;
    Synchronized m_synchronized{};
    Codepoint m_padding_char = '~';
    bool m_padding_fill = false;
    bool m_cursor_native = false;
    bool m_dirty = false;
    bool m_resize_pending = false;
    ColumnCount m_status_len = 0;
    ColumnCount m_status_pos = 0;
    ColumnCount m_status_cursor_pos = 0;
    ColumnCount m_info_max_width = 0;
};

} // namespace Jexmire
