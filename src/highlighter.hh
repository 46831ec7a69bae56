// Highlighters: objects that rewrite what a window shows, in passes, and the
// records handed to each of them. The base filters passes and contains the
// errors of each node, so one failing highlighter never stops a redraw.
// Depends on the display model, completions and contexts (read only).
#pragma once

#include "array_view.hh"
#include "completion.hh"
#include "coord.hh"
#include "display_buffer.hh"
#include "exception.hh"
#include "flags.hh"
#include "string.hh"
#include "unique_ptr.hh"
#include "vector.hh"

namespace Jexmire
{

class Context;

enum class HighlightPass
{
    Replace = 1 << 0,
    Wrap = 1 << 1,
    Move = 1 << 2,
    Colorize = 1 << 3,

    All = Replace | Wrap | Move | Colorize,
};

constexpr bool with_bit_ops(Meta::Type<HighlightPass>)
{
    return true;
}

// The passes named in a "|"-separated list of "colorize", "move", "wrap"
// and "replace". Throws runtime_error "invalid highlight pass: <part>" or,
// for a list naming none, "no passes specified".
HighlightPass parse_passes(StringView text);

// A path or id that names no child.
struct child_not_found : public runtime_error
{
    using runtime_error::runtime_error;
};

// The part of the buffer a window shows for one redraw.
struct DisplaySetup
{
    LineCount first_line;
    LineCount line_count;
    ColumnCount first_column;
    ColumnCount widget_columns;
    DisplayCoord scroll_offset;
    // Set by a highlighter that wraps rows: lines are cut into rows, not
    // scrolled sideways.
    bool wrapping = false;
};

using HighlighterIdList = ConstArrayView<StringView>;

// Handed by value to every highlighting call; the references outlive it.
struct HighlightContext
{
    const Context& context;
    const DisplaySetup& setup;
    HighlightPass pass;
    // Unique ids that a nearer scope level already provides.
    HighlighterIdList disabled_ids;
};

class Highlighter
{
public:
    Highlighter(HighlightPass passes) : m_passes(passes) {}
    virtual ~Highlighter() = default;

    Highlighter(const Highlighter&) = delete;
    Highlighter& operator=(const Highlighter&) = delete;

    // The child operations of a leaf throw runtime_error "this highlighter
    // does not hold children".
    virtual bool has_children() const { return false; }
    virtual Highlighter& get_child(StringView path);
    virtual void add_child(String name, UniquePtr<Highlighter>&& highlighter, bool override);
    virtual void remove_child(StringView id);
    virtual Completions complete_child(StringView path, ByteCount cursor_pos, bool group) const;
    // Adds the ids that let a nearer level silence this highlighter.
    virtual void fill_unique_ids(Vector<StringView>& unique_ids) const;

    // Runs `do_highlight` when the passes meet; a runtime_error it raises
    // goes to the *debug* buffer and the call returns normally.
    void highlight(HighlightContext context, DisplayBuffer& display_buffer, BufferRange range);
    // Runs `do_compute_display_setup` when the passes meet; a runtime_error
    // it raises goes to the *debug* buffer and leaves the setup as it was.
    void compute_display_setup(HighlightContext context, DisplaySetup& setup) const;

    HighlightPass passes() const { return m_passes; }

private:
    virtual void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                              BufferRange range) = 0;
    virtual void do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const;

    const HighlightPass m_passes;
};

// Held while highlighters run for a redraw (nested holds count). Children
// removed or replaced meanwhile are kept alive until the outermost hold ends,
// as a highlighter may remove itself or a caller up the stack (a shell
// expansion sending commands back) while it draws.
struct HighlighterDrawingScope
{
    HighlighterDrawingScope();
    ~HighlighterDrawingScope();

    HighlighterDrawingScope(const HighlighterDrawingScope&) = delete;
    HighlighterDrawingScope& operator=(const HighlighterDrawingScope&) = delete;

    // Whether highlighters are running for a redraw.
    static bool active();
};

// Destroys a removed highlighter, or keeps it until the redraw in progress
// ends.
void dispose_highlighter(UniquePtr<Highlighter> highlighter);

} // namespace Jexmire
