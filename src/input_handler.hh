// The input handler: owner of a client's or a draft command's context. So far
// it only holds that context in normal mode, the bottom mode it returns to.
// Also the line editor of prompts.
#pragma once

#include "completion.hh"
#include "context.hh"
#include "display_buffer.hh"
#include "keys.hh"
#include "function.hh"
#include "safe_ptr.hh"

namespace Jexmire
{

class InputHandler : public SafeCountable
{
public:
    // A context on the buffer of `selections`, with those selections.
    InputHandler(SelectionList selections, Context::Flags flags = Context::Flags::None,
                 String name = {})
        : m_context{*this, std::move(selections), flags, std::move(name)}
    {
    }

    InputHandler(const InputHandler&) = delete;
    InputHandler& operator=(const InputHandler&) = delete;

    Context& context() { return m_context; }
    const Context& context() const { return m_context; }

    // Normal mode is the only mode so far: nothing to pop.
    void reset_normal_mode() {}

private:
    Context m_context;
};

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
