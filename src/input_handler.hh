// The input handler: owner of a client's (or a draft command's) context and of
// its stack of input modes (normal, next-key, insert, prompt). Every key goes through
// handle_key, which applies the user's key mappings, records macros and the
// last insertion, and hands the key to the current mode. Also the help boxes
// of modes that wait for one key, window scrolling, and the prompt with its
// line editor.
// Depends on contexts, keys, key mappings, hooks, registers and the event loop.
#pragma once

#include "completion.hh"
#include "context.hh"
#include "display_buffer.hh"
#include "function.hh"
#include "event_manager.hh"
#include "keymap_manager.hh"
#include "keys.hh"
#include "normal.hh"
#include "option_types.hh"
#include "ref_ptr.hh"
#include "safe_ptr.hh"

namespace Jexmire
{

class InputHandler;

// How insert mode is entered; decides how the selections are reshaped first.
enum class InsertMode : unsigned
{
    Insert,
    Append,
    Replace,
    InsertAtLineBegin,
    AppendAtLineEnd,
    OpenLineBelow,
    OpenLineAbove
};

// What scroll_window does with the main selection.
enum class OnHiddenCursor
{
    PreserveSelections,
    MoveCursor,
    MoveCursorAndAnchor,
};

// A mode's part of the mode line; only normal mode fills the parameters.
struct ModeInfo
{
    DisplayLine display_line;
    Optional<NormalParams> normal_params;
};

// One mode of the stack. Kept alive by counted references while any of its
// operations runs, so a mode may pop itself from inside on_key.
class InputMode : public RefCountable
{
public:
    explicit InputMode(InputHandler& input_handler) : m_input_handler(input_handler) {}
    ~InputMode() override = default;
    InputMode(const InputMode&) = delete;
    InputMode& operator=(const InputMode&) = delete;

    // Inserts `content` before every selection (linewise text before its
    // line) and selects it; errors are reported, never raised.
    virtual void paste(StringView content);
    virtual void on_raw_key() {}
    virtual void on_enabled(bool /*from_pop*/) {}
    virtual void on_disabled(bool /*from_push*/) {}
    virtual void refresh_ifn() {}
    // The count held for the next command, cleared by the call.
    virtual int take_pending_count() { return 1; }
    virtual ModeInfo mode_info() const = 0;
    virtual KeymapMode keymap_mode() const = 0;
    virtual StringView name() const = 0;

    void handle_key(Key key);

    Context& context() const;
    bool enabled() const;
    InputHandler& input_handler() const { return m_input_handler; }

protected:
    virtual void on_key(Key key) = 0;

    void pop_mode();
    void push_mode(InputMode* new_mode);
    void record_key(Key key);
    void drop_last_recorded_key();

private:
    InputHandler& m_input_handler;
};

namespace InputModes
{

using KeyCallback = Function<void(Key, Context&)>;

// Milliseconds, from options "idle_timeout" and "fs_check_timeout".
int get_idle_timeout(const Context& context);
int get_fs_check_timeout(const Context& context);

// Turns mouse presses, drags, releases and the wheel into selection changes
// and scrolls; true when it consumed the key.
class MouseHandler
{
public:
    bool handle_key(Key key, Context& context);

private:
    UniquePtr<ScopedSelectionEdition> m_dragging;
    BufferCoord m_anchor;
};

} // namespace InputModes

// ---- Prompt mode -------------------------------------------------------------------

enum class PromptEvent
{
    Change,
    Abort,
    Validate
};

enum class PromptFlags
{
    None = 0,
    Password = 1 << 0,
    DropHistoryEntriesWithBlankPrefix = 1 << 1,
    Search = 1 << 2,
    Command = 1 << 3,
};
constexpr bool with_bit_ops(Meta::Type<PromptFlags>) { return true; }

// Receives the line: Change at idle, then one Validate or Abort (the prompt is
// popped before), unless something else pops the prompt first.
using PromptCallback = MoveOnlyFunction<void(StringView, PromptEvent, Context&)>;
// Candidates for the line and the cursor's byte offset in it; may be empty.
using PromptCompleter = Function<Completions(const Context&, StringView, ByteCount)>;

// ---- end of prompt mode ------------------------------------------------------------

class InputHandler : public SafeCountable
{
public:
    // The last insertion, replayed by repeat_last_insert.
    struct Insertion
    {
        NestedBool recording;
        bool repeating = false;
        InsertMode mode = InsertMode::Insert;
        Vector<Key, MemoryDomain::Client> keys;
        bool disable_hooks = false;
        int count = 1;
    };

    // Runs keys in a normal mode whatever mode is current: the bottom one when
    // alone, else one pushed for the guard's lifetime; it gets `params`.
    class ScopedForceNormal
    {
    public:
        ScopedForceNormal(InputHandler& handler, NormalParams params);
        ~ScopedForceNormal();
        ScopedForceNormal(const ScopedForceNormal&) = delete;
        ScopedForceNormal& operator=(const ScopedForceNormal&) = delete;

    private:
        InputHandler& m_handler;
        InputMode* m_mode = nullptr;
    };

    // A context on the buffer of `selections`, in the bottom normal mode.
    InputHandler(SelectionList selections, Context::Flags flags = Context::Flags::None,
                 String name = {});
    ~InputHandler();

    InputHandler(const InputHandler&) = delete;
    InputHandler& operator=(const InputHandler&) = delete;

    // Both run ModeChange ("push:<old>:<new>", "pop:<popped>:<new>").
    void push_mode(InputMode* new_mode);
    // `mode` must be the current mode.
    void pop_mode(InputMode* mode);
    void reset_normal_mode();
    InputMode& current_mode() const { return *m_mode_stack.back(); }
    size_t mode_depth() const { return m_mode_stack.size(); }

    // Ignores invalid keys; errors of the mode pass through once the nesting
    // level is restored.
    void handle_key(Key key, bool synthesized = false);
    void paste(StringView content);
    void refresh_ifn();
    ModeInfo mode_info() const;

    // "buffer is read-only" leaves the stack unchanged.
    void insert(InsertMode mode, int count);
    // "repeating last insert not available in this context" outside a plain
    // normal mode or while an insertion is recorded or replayed.
    void repeat_last_insert();

    void on_next_key(StringView mode_name, KeymapMode keymap_mode, InputModes::KeyCallback callback,
                     Timer::Callback idle_callback);

    // Pushes a prompt reading one line; `callback` owns whatever state the
    // caller gives it and dies with the prompt. Throws "no such register:
    // '<c>'" for a bad history register, pushing nothing.
    void prompt(StringView prompt, String initstr, String emptystr, Face prompt_face,
                PromptFlags flags, char history_register, PromptCompleter completer,
                PromptCallback callback);
    // Gives the current prompt, if the current mode is one, that face.
    void set_prompt_face(Face face);

    void start_recording(char reg);
    bool is_recording() const { return m_recording_reg != 0; }
    char recording_reg() const { return m_recording_reg; }
    // Stores the recorded keys (without the stop key) in the register.
    void stop_recording();

    void record_key(Key key);
    void drop_last_recorded_key();

    Context& context() { return m_context; }
    const Context& context() const { return m_context; }

    const Insertion& last_insert() const { return m_last_insert; }

private:
    Context m_context;
    Vector<RefPtr<InputMode>, MemoryDomain::Client> m_mode_stack;
    Insertion m_last_insert;
    int m_handle_key_level = 0;
    char m_recording_reg = 0;
    Vector<Key, MemoryDomain::Client> m_recorded_keys;
    int m_recording_level = -1;
};

// The window scrolls by `offset` lines; the main selection follows as asked.
void scroll_window(Context& context, LineCount offset, OnHiddenCursor on_hidden_cursor);

// Whether option `autoinfo` holds a bit of `mask` and the context has a client.
bool should_show_info(AutoInfo mask, const Context& context);
// Shows an info box when should_show_info; returns whether it did.
bool show_auto_info_ifn(StringView title, StringView info, AutoInfo mask, const Context& context);
// With `hide`, hides the client's info box; the context must have a client.
void hide_auto_info_ifn(const Context& context, bool hide);

// Waits for one key in a next-key mode, then hides the help box and calls
// `cmd(key, context)`; after the idle time the help box shows.
template <typename Cmd>
void on_next_key_with_autoinfo(const Context& context, StringView name, KeymapMode keymap_mode,
                               Cmd cmd, String title, String info)
{
    context.input_handler().on_next_key(
        name, keymap_mode,
        [cmd = std::move(cmd)](Key key, Context& context) mutable
        {
            const bool hide = should_show_info(AutoInfo::OnKey, context);
            hide_auto_info_ifn(context, hide);
            cmd(key, context);
        },
        [&context, title = std::move(title), info = std::move(info)](Timer&)
        { show_auto_info_ifn(title, info, AutoInfo::OnKey, context); });
}

// The code point a key inserts raw: its own, or a control character for
// Control with '@'..'_' or 'a'..'z'.
Optional<Codepoint> get_raw_codepoint(Key key);

// ---- Line editor -----------------------------------------------------------------

class FaceRegistry;

namespace InputModes
{

// The one-line editor of a prompt: the text, a cursor counted in code points
// (0 to the line's length in code points) and a clipboard of its own. Knows
// nothing of history or completion. A code point is a character-start byte
// and the continuation bytes after it, so invalid UTF-8 is kept byte for byte.
class LineEditor
{
public:
    // `faces` must outlive the editor.
    explicit LineEditor(const FaceRegistry& faces);

    // The cursor goes to the end; the clipboard stays. `empty_text` is shown
    // while the line is empty and must outlive its use.
    void reset(String line, StringView empty_text);

    const String& line() const { return m_line; }
    CharCount cursor_pos() const { return m_cursor_pos; }
    // Display width of the text before the cursor.
    ColumnCount cursor_display_column() const;

    void insert(Codepoint c);
    void insert(StringView text);
    // Replaces the code points from `start` (not after the cursor) up to the
    // cursor by `text`; the cursor ends after it.
    void insert_from(CharCount start, StringView text);

    // Applies one editing key; keys without an effect are ignored.
    void handle_key(Key key);

    // The text (or the emptiness text) with the cursor in its own face.
    DisplayLine build_display_line() const;

private:
    CharCount m_cursor_pos = 0;
    String m_line;
    StringView m_empty_text;
    String m_clipboard;
    const FaceRegistry& m_faces;
};

// Word motions over the code points of `line`, moving `pos` (a code-point
// index). Word separates word characters from punctuation; WORD joins every
// non-blank run.
template <WordType word_type>
void to_next_word_begin(CharCount& pos, StringView line);
template <WordType word_type>
void to_next_word_end(CharCount& pos, StringView line);
template <WordType word_type>
void to_prev_word_begin(CharCount& pos, StringView line);

} // namespace InputModes

// ---- end of line editor ------------------------------------------------------------

} // namespace Jexmire
