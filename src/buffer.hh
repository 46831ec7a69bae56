// Buffer: one text as an array of shared immutable lines, with the coordinate
// arithmetic over it, the append-only list of changes whose length is the
// buffer's timestamp and the undo tree; and the buffer as a configuration
// scope with a name, flags, attached values and its creation, option and
// closing hooks.
#pragma once

#include "array_view.hh"
#include "buffer_iterator.hh"
#include "coord.hh"
#include "file.hh"
#include "flags.hh"
#include "optional.hh"
#include "range.hh"
#include "safe_ptr.hh"
#include "scope.hh"
#include "shared_string.hh"
#include "value.hh"
#include "vector.hh"

#include <chrono>
#include <cstddef>

namespace Jexmire
{

using BufferRange = Range<BufferCoord>;

// The lines a buffer is made or reloaded from: each non-empty, ending with its
// only '\n', at least one of them.
using BufferLines = Vector<StringDataPtr, MemoryDomain::BufferContent>;

// Invariants: at least one line; every line non-empty, ending with its only
// '\n'; line texts never change in place (an edit swaps the line's pointer).
// Coordinates are {line, byte column}; {line count, 0} is the end coordinate,
// accepted where said. Edits of a ReadOnly buffer throw "buffer is read-only"
// before anything changes. Not copyable. A buffer is a child scope of the
// global scope, which must exist, with the options "eolformat", "finaleol",
// "BOM" and "readonly" declared.
class Buffer final : public SafeCountable, public Scope, private OptionWatcher
{
public:
    enum class Flags
    {
        None = 0,
        File = 1 << 0,
        New = 1 << 1,
        Fifo = 1 << 2,
        NoUndo = 1 << 3,
        NoHooks = 1 << 4,
        Debug = 1 << 5,
        ReadOnly = 1 << 6,
        NoBufSetOption = 1 << 7,
        Locked = 1 << 8,
    };
    friend constexpr bool with_bit_ops(Meta::Type<Flags>) { return true; }

    enum class HistoryId : size_t
    {
        First = 0,
        Invalid = (size_t)-1
    };

    // One element of the change list. For Insert, `end` is just after the
    // inserted text in the buffer after the change; for Erase, the end of the
    // erased text in the buffer before it.
    struct Change
    {
        enum Type : char
        {
            Insert,
            Erase
        };
        Type type;
        BufferCoord begin;
        BufferCoord end;
    };

    // One undo record: the text inserted or erased at `coord`.
    struct Modification
    {
        enum Type : int
        {
            Insert,
            Erase
        };
        Type type;
        BufferCoord coord;
        StringDataPtr content;

        Modification inverse() const { return {type == Insert ? Erase : Insert, coord, content}; }
    };

    using UndoGroup = Vector<Modification, MemoryDomain::BufferMeta>;
    using TimePoint = std::chrono::steady_clock::time_point;

    // A node of the undo tree; nodes other than the root hold a non-empty group.
    struct HistoryNode : UseMemoryDomain<MemoryDomain::BufferMeta>
    {
        explicit HistoryNode(HistoryId parent)
            : parent{parent}, committed{std::chrono::steady_clock::now()}
        {
        }

        HistoryId parent;
        HistoryId redo_child = HistoryId::Invalid;
        TimePoint committed;
        UndoGroup undo_group;
    };

    // The line array with a gap of empty slots left where the last edit was:
    // moving the gap costs only the lines it passes, so a sweep of edits at
    // increasing (or decreasing) lines costs the sweep's length, not the line
    // count per edit. The single array is produced on demand by moving the
    // gap to the end, which keeps it there until the next edit.
    //
    // A long line edited twice in a row is opened: held as bytes with a gap
    // at the last edit point, so that each further edit in it (an edit at
    // each of many selections on one long line, or their undo) costs the
    // distance from the previous one instead of a copy of the line. Its shared
    // string is made on demand, when the line is read whole, and dropped by
    // the next edit. Lengths, bytes and pieces of it are read without that.
    class LineList
    {
    public:
        using Storage = Vector<StringDataPtr, MemoryDomain::BufferContent>;

        LineList() = default;
        LineList(Storage lines) : m_storage(std::move(lines)), m_gap_begin{m_storage.size()} {}

        size_t size() const { return m_storage.size() - m_gap_size; }
        bool empty() const { return size() == 0; }

        StringView operator[](LineCount line) const { return get_storage(line)->strview(); }
        // The open line is made an ordinary one first.
        StringDataPtr& get_storage(LineCount line)
        {
            if ((int)line == m_open) close();
            return m_storage[index(line)];
        }
        const StringDataPtr& get_storage(LineCount line) const
        {
            const StringDataPtr& storage = m_storage[index(line)];
            if ((int)line == m_open and not storage) make_open_line_whole();
            return storage;
        }
        StringView front() const { return (*this)[0]; }
        StringView back() const { return (*this)[LineCount{(int)size() - 1}]; }

        ByteCount length(LineCount line) const
        {
            if ((int)line == m_open) return (int)(m_text.size() - (m_text_gap_end - m_text_gap));
            return m_storage[index(line)]->length;
        }
        char byte(LineCount line, ByteCount column) const
        {
            if ((int)line != m_open) return m_storage[index(line)]->data()[(int)column];
            const size_t i = (size_t)(int)column;
            return m_text[i < m_text_gap ? i : i + (m_text_gap_end - m_text_gap)];
        }
        // The bytes [begin, end) of a line, in two pieces (split at the open
        // line's gap; the second one empty for other lines).
        std::pair<StringView, StringView> pieces(LineCount line, ByteCount begin,
                                                 ByteCount end) const;

        // All lines in one array, valid until the next edit.
        ConstArrayView<StringDataPtr> contiguous() const
        {
            if (m_open >= 0) get_storage(m_open);
            if (m_gap_begin != size()) move_gap(size());
            return {m_storage.data(), size()};
        }
        const StringDataPtr* begin() const { return contiguous().begin(); }
        const StringDataPtr* end() const { return begin() + size(); }

        // Drops the lines [first, first + count) and moves `lines` in their
        // place. The open line must not be among the dropped ones.
        void splice(LineCount first, int count, ArrayView<StringDataPtr> lines);

        // Whether an edit on `line` goes through the open line, opening it
        // when it was the line of the previous edit; any other open line is
        // closed first when it does.
        bool edits_in_place(LineCount line);
        // Edits with the open line: `pos.line` is open; one of `begin.line`
        // and `end.line` is, `end` is not the end coordinate. They return the
        // end of the inserted text / nothing, as the buffer's edits do.
        BufferCoord insert_in_place(BufferCoord pos, StringView content);
        void erase_in_place(BufferCoord begin, BufferCoord end);
        // The open line becomes an ordinary one.
        void close();
        // `edited` is the line an ordinary edit just changed: a next edit on
        // it opens it.
        void note_edit(LineCount edited) { m_last_edited = (int)edited; }

    private:
        size_t index(LineCount line) const
        {
            const size_t i = (size_t)(int)line;
            return i < m_gap_begin ? i : i + m_gap_size;
        }
        void move_gap(size_t pos) const;

        void open(LineCount line, ByteCount column);
        void make_open_line_whole() const;
        void move_text_gap(ByteCount column);
        // At least `length` bytes of gap.
        void reserve_text_gap(size_t length);
        // The open line changed: its shared string is stale.
        void touch() { m_storage[index(m_open)] = StringDataPtr{}; }

        // Reading through `contiguous` moves the gap without changing a line.
        mutable Storage m_storage;
        mutable size_t m_gap_begin = 0;
        size_t m_gap_size = 0;

        // The open line (-1: none), its bytes with a gap at
        // [m_text_gap, m_text_gap_end), and the line of the last edit.
        int m_open = -1;
        int m_last_edited = -1;
        Vector<char, MemoryDomain::BufferContent> m_text;
        size_t m_text_gap = 0;
        size_t m_text_gap_end = 0;
    };

    // `lines` must keep the invariants above. With File, the name is expanded
    // and made absolute; the file name is then the absolute path, the display
    // name its compacted form. The timestamp starts at 1: one change covering
    // the initial text. Sets the buffer's own "eolformat", "finaleol", "BOM"
    // and "readonly" (from ReadOnly); throws when "readonly" is not a bool.
    Buffer(String name, Flags flags, BufferLines lines, ByteOrderMark bom = ByteOrderMark::None,
           EolFormat eolformat = EolFormat::Lf, FinalEol finaleol = FinalEol::Present,
           FsStatus fs_status = {});
    ~Buffer();

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    Flags flags() const { return m_flags; }
    Flags& flags() { return m_flags; }

    // The absolute path with File, else the display name.
    const String& name() const { return m_flags & Flags::File ? m_filename : m_display_name; }
    const String& filename() const { return m_filename; }
    const String& display_name() const { return m_display_name; }

    // False, changing nothing, when another buffer has that name. A file
    // buffer renamed to a path with no file becomes New and modified.
    bool set_name(String name);
    void update_display_name();

    void set_fs_status(FsStatus status) { m_fs_status = status; }
    const FsStatus& fs_status() const { return m_fs_status; }

    // Per-buffer state of other components; emptied first when the buffer dies.
    ValueMap& values() const { return m_values; }

    // --- lifecycle, called by the buffer manager -----------------------------
    // Runs `hook` of this scope in a draft context of its own on one selection
    // at {0, 0}; nothing with NoHooks.
    void run_hook_in_own_context(Hook hook, StringView param, String client_name = {});
    // Starts watching the options, runs the creation hooks, then replays every
    // visible option through the option hook. Nothing for Debug buffers.
    void on_registered();
    // Stops watching the options and runs BufClose.
    void on_unregistered();

    String debug_description() const;

    // --- text and coordinates -----------------------------------------------
    LineCount line_count() const { return LineCount{(int)m_lines.size()}; }
    StringView operator[](LineCount line) const { return m_lines[line]; }
    const StringDataPtr& line_storage(LineCount line) const { return m_lines.get_storage(line); }
    // The whole line, its '\n' included, in two pieces read where they are
    // held (the second one empty but for a line open for edits): unlike
    // operator[], it never makes an open line into one string, so it cannot
    // fail for want of memory.
    std::pair<StringView, StringView> line_pieces(LineCount line) const
    {
        return m_lines.pieces(line, 0, m_lines.length(line));
    }
    // Every line in one array, valid until the next edit; the first call after
    // an edit moves line pointers (line_storage) and costs up to the line count.
    ConstArrayView<StringDataPtr> line_array() const { return m_lines.contiguous(); }
    char byte_at(BufferCoord c) const { return m_lines.byte(c.line, c.column); }

    bool is_valid(BufferCoord c) const;
    bool is_end(BufferCoord c) const { return c >= end_coord(); }
    BufferCoord end_coord() const { return {line_count(), 0}; }
    BufferCoord back_coord() const;

    // `next` and `char_next` need a valid coordinate; `prev` and `char_prev`
    // one after {0, 0}. The char forms step over whole UTF-8 sequences; a
    // sequence reaching the newline is left for the next line's start.
    BufferCoord next(BufferCoord c) const;
    BufferCoord prev(BufferCoord c) const;
    BufferCoord char_next(BufferCoord c) const;
    BufferCoord char_prev(BufferCoord c) const;

    // Byte steps across lines, clamped to [{0, 0}, end coordinate].
    static BufferCoord advance(ConstArrayView<StringDataPtr> lines, BufferCoord coord,
                               ByteCount count);
    static ByteCount distance(ConstArrayView<StringDataPtr> lines, BufferCoord begin,
                              BufferCoord end);
    BufferCoord advance(BufferCoord coord, ByteCount count) const;
    ByteCount distance(BufferCoord begin, BufferCoord end) const;

    // By code points: forwards never past the final newline, backwards never
    // before {0, 0}. The column argument is unused.
    BufferCoord offset_coord(BufferCoord coord, CharCount offset, ColumnCount = 0) const;
    // By lines, keeping the display column of `coord.target` (or of the
    // coordinate when unset); a target of 2147483647 rests on the newline.
    BufferCoordAndTarget offset_coord(BufferCoordAndTarget coord, LineCount offset,
                                      ColumnCount tabstop) const;

    // The nearest valid coordinate; the line must not be negative.
    BufferCoord clamp(BufferCoord c) const;

    // Iterators are invalidated by any edit.
    BufferIterator iterator_at(BufferCoord c) const { return {*this, c}; }
    BufferIterator begin() const { return iterator_at({0, 0}); }
    BufferIterator end() const { return iterator_at(end_coord()); }

    // A copy of [begin, end) across lines; an end at or past the end
    // coordinate copies to the end of the text.
    String string(BufferCoord begin, BufferCoord end) const;
    // A view valid until the next edit; both ends on one line.
    StringView substr(BufferCoord begin, BufferCoord end) const
    {
        return m_lines[begin.line].substr(begin.column, end.column - begin.column);
    }

    // Asserts the line invariants in debug builds.
    void check_invariant() const;

    // --- edits and changes --------------------------------------------------
    // Positions are valid coordinates or the end coordinate. Text inserted at
    // the end coordinate gets a final '\n' when it lacks one; an erase up to
    // the end keeps a final newline. Each returns the range of the new text
    // (insert, replace) or the erase point.
    BufferRange insert(BufferCoord pos, StringView content);
    BufferCoord erase(BufferCoord begin, BufferCoord end);
    BufferRange replace(BufferCoord begin, BufferCoord end, StringView content);

    // The number of changes recorded; only grows.
    size_t timestamp() const { return m_changes.size(); }
    // Valid until the next edit; empty when `timestamp` is not in the past.
    ConstArrayView<Change> changes_since(size_t timestamp) const;

    // Replaces the text with `lines`; with undo, as a line diff that becomes
    // one undo step. Ignores ReadOnly. Sets the buffer's own "eolformat",
    // "finaleol" and "BOM". The reloaded text counts as saved.
    void reload(BufferLines lines, ByteOrderMark bom = ByteOrderMark::None,
                EolFormat eolformat = EolFormat::Lf, FinalEol finaleol = FinalEol::Present,
                FsStatus fs_status = {});

    // Also refuses while the buffer is being drawn (except the *debug*
    // buffer, which only grows at its end and takes the drawing's errors).
    void throw_if_read_only() const;

    // Held while a window draws the buffer: its highlighters keep positions
    // in the text, so a command run meanwhile (sent by a highlighter's shell)
    // may neither edit the buffer, nor delete it, nor take the drawing
    // client to another buffer.
    class Drawing
    {
    public:
        explicit Drawing(const Buffer& buffer) : m_buffer{buffer} { ++m_buffer.m_drawings; }
        ~Drawing() { --m_buffer.m_drawings; }
        Drawing(const Drawing&) = delete;
        Drawing& operator=(const Drawing&) = delete;

    private:
        const Buffer& m_buffer;
    };
    bool is_being_drawn() const { return m_drawings != 0; }

    // --- undo history -------------------------------------------------------
    void commit_undo_group();
    // False at the root / without a redo child or with uncommitted edits.
    bool undo(size_t count = 1);
    bool redo(size_t count = 1);
    // False for an id that does not exist (checked before read-only).
    bool move_to(HistoryId id);

    HistoryId current_history_id() const { return m_history_id; }
    HistoryId next_history_id() const { return (HistoryId)m_history.size(); }
    const Vector<HistoryNode, MemoryDomain::BufferMeta>& history() const { return m_history; }
    const UndoGroup& current_undo_group() const { return m_current_undo_group; }

    // Only File buffers count as modified.
    bool is_modified() const;
    void notify_saved(FsStatus fs_status);
    // Of the current node's last modification; none at the root.
    Optional<BufferCoord> last_modification_coord() const;

private:
    void on_option_changed(const Option& option) override;
    void throw_if_being_drawn() const;
    void set_file_options(ByteOrderMark bom, EolFormat eolformat, FinalEol finaleol);

    BufferRange do_insert(BufferCoord pos, StringView content);
    BufferCoord do_erase(BufferCoord begin, BufferCoord end);

    void apply_modification(const Modification& modification);
    void revert_modification(const Modification& modification);
    void apply_group(const UndoGroup& group);
    void revert_group(const UndoGroup& group);

    HistoryNode& history_node(HistoryId id) { return m_history[(size_t)id]; }
    const HistoryNode& history_node(HistoryId id) const { return m_history[(size_t)id]; }
    HistoryNode& current_history_node() { return history_node(m_history_id); }
    const HistoryNode& current_history_node() const { return history_node(m_history_id); }

    LineList m_lines;
    String m_filename;
    String m_display_name;
    Flags m_flags;
    Vector<HistoryNode, MemoryDomain::BufferMeta> m_history;
    HistoryId m_history_id = HistoryId::First;
    HistoryId m_last_save_history_id = HistoryId::First;
    UndoGroup m_current_undo_group;
    Vector<Change, MemoryDomain::BufferMeta> m_changes;
    StringDataPtr m_last_inserted;
    FsStatus m_fs_status;
    mutable ValueMap m_values;
    mutable int m_drawings = 0;
};

inline BufferIterator::BufferIterator(const Buffer& buffer, BufferCoord coord)
    : BufferIterator{buffer.line_array().begin(), buffer.line_count(), coord}
{
}

} // namespace Jexmire
