// Selections (an anchor and a cursor, both included, with regex captures) and
// selection lists: the selections of one buffer in buffer order with a main
// one and the timestamp at which they are right, carried across later changes
// lazily. Also their text form "<line>.<column>,<line>.<column>".
// Depends on the buffer and change tracking.
#pragma once

#include "buffer.hh"
#include "function.hh"

namespace Jexmire
{

using CaptureList = Vector<String, MemoryDomain::Selections>;

// The start is the lesser end, the end the greater; with equal ends the anchor
// is the start. Writing through min() or max() changes line and column only.
struct BasicSelection
{
    BasicSelection() = default;
    BasicSelection(BufferCoord pos) : BasicSelection(pos, pos) {}
    BasicSelection(BufferCoord anchor, BufferCoordAndTarget cursor)
        : m_anchor{anchor}, m_cursor{cursor}
    {
    }

    BufferCoord& anchor() { return m_anchor; }
    BufferCoordAndTarget& cursor() { return m_cursor; }
    const BufferCoord& anchor() const { return m_anchor; }
    const BufferCoordAndTarget& cursor() const { return m_cursor; }

    void set(BufferCoord anchor, BufferCoord cursor)
    {
        m_anchor = anchor;
        m_cursor = cursor;
    }
    void set(BufferCoord coord) { set(coord, coord); }

    const BufferCoord& min() const { return m_anchor <= m_cursor ? m_anchor : m_cursor; }
    const BufferCoord& max() const { return m_anchor <= m_cursor ? m_cursor : m_anchor; }
    BufferCoord& min() { return m_anchor <= m_cursor ? m_anchor : m_cursor; }
    BufferCoord& max() { return m_anchor <= m_cursor ? m_cursor : m_anchor; }

private:
    BufferCoord m_anchor;
    BufferCoordAndTarget m_cursor;
};

struct Selection : BasicSelection
{
    Selection() = default;
    Selection(BufferCoord pos) : BasicSelection(pos) {}
    Selection(BufferCoord anchor, BufferCoordAndTarget cursor, CaptureList captures = {})
        : BasicSelection(anchor, cursor), m_captures(std::move(captures))
    {
    }

    CaptureList& captures() { return m_captures; }
    const CaptureList& captures() const { return m_captures; }

    // Compares ends (not target columns) and captures.
    friend bool operator==(const Selection& lhs, const Selection& rhs)
    {
        return lhs.anchor() == rhs.anchor() and
               static_cast<const BufferCoord&>(lhs.cursor()) ==
                   static_cast<const BufferCoord&>(rhs.cursor()) and
               lhs.m_captures == rhs.m_captures;
    }

private:
    CaptureList m_captures;
};

inline BufferCoord& get_first(BasicSelection& sel)
{
    return sel.min();
}
inline BufferCoord& get_last(BasicSelection& sel)
{
    return sel.max();
}

// Buffer order: by start, then by end.
bool compare_selections(const BasicSelection& lhs, const BasicSelection& rhs);
// Inclusive: sharing one character is overlapping.
bool overlaps(const BasicSelection& lhs, const BasicSelection& rhs);
// Neighbours only.
bool any_overlaps(ConstArrayView<Selection> selections);

// Stable sort; `main` follows the main selection.
void sort_selections(Vector<Selection, MemoryDomain::Selections>& selections, size_t& main);
// One pass over sorted neighbours; a merged selection keeps the first one's
// direction, targets and captures; `main` follows.
void merge_overlapping_selections(Vector<Selection, MemoryDomain::Selections>& selections,
                                  size_t& main);
// Moves sorted selections through the changes since `timestamp`, clamps them
// into the buffer and, with `merge`, merges overlaps. Nothing at all happens
// when `timestamp` is the buffer's.
void update_selections(Vector<Selection, MemoryDomain::Selections>& selections, size_t& main,
                       const Buffer& buffer, size_t timestamp, bool merge = true);
// Both ends into the buffer, target columns reset.
void clamp_selections(Vector<Selection, MemoryDomain::Selections>& selections,
                      const Buffer& buffer);

// Edits through one selection; each returns the range of the new text. An end
// at the insertion point moves after the inserted text; an empty replacement
// leaves a one-character selection where the text was.
BufferRange insert(Buffer& buffer, Selection& sel, BufferCoord pos, StringView content);
BufferRange replace(Buffer& buffer, Selection& sel, StringView content);

// Sorted, merged selections covering every character inserted since
// `timestamp`, and one character at each erase point.
Vector<Selection, MemoryDomain::Selections> compute_modified_ranges(const Buffer& buffer,
                                                                    size_t timestamp);

// Never empty once in use; main index below the size. Sorting operations
// establish buffer order; after merging no neighbours overlap. Equality
// ignores the main index and the timestamp.
class SelectionList
{
public:
    using Selections = Vector<Selection, MemoryDomain::Selections>;

    SelectionList(Buffer& buffer, Selection selection, size_t timestamp);
    SelectionList(Buffer& buffer, Selection selection);
    // Not sorted; the last selection is main.
    SelectionList(Buffer& buffer, Selections selections, size_t timestamp);
    SelectionList(Buffer& buffer, Selections selections);

    Selection& main() { return m_selections[m_main]; }
    const Selection& main() const { return m_selections[m_main]; }
    size_t main_index() const { return m_main; }
    void set_main_index(size_t main) { m_main = main; }

    Selection& operator[](size_t i) { return m_selections[i]; }
    const Selection& operator[](size_t i) const { return m_selections[i]; }
    Selections::iterator begin() { return m_selections.begin(); }
    Selections::iterator end() { return m_selections.end(); }
    Selections::const_iterator begin() const { return m_selections.begin(); }
    Selections::const_iterator end() const { return m_selections.end(); }
    size_t size() const { return m_selections.size(); }
    const Selection* data() const { return m_selections.data(); }

    // The appended selection becomes main.
    void push_back(const Selection& sel);
    void push_back(Selection&& sel);

    Buffer& buffer() const { return *m_buffer; }
    size_t timestamp() const { return m_timestamp; }
    void force_timestamp(size_t timestamp) { m_timestamp = timestamp; }

    // Sorted, not merged; stamped with the buffer's timestamp.
    void set(Selections list, size_t main);
    SelectionList& operator=(Selections list);

    void sort();
    void merge_overlapping();
    // Also joins selections that touch.
    void merge_consecutive();
    void sort_and_merge_overlapping();

    // Removing the main selection makes the next one (or the new last) main.
    void remove(size_t index);
    void remove_from(size_t index);

    void update(bool merge = true);

    // Calls `func` on every selection in turn, each brought up to date with the
    // edits of the calls before. Without overlaps (or without `may_append`) the
    // calls must edit at or after their own selection. Afterwards every
    // selection is right for the buffer as it then is, and the list's
    // timestamp is the buffer's.
    void for_each(FunctionRef<void(size_t index, Selection& sel)> func, bool may_append = false);

    // The i-th selection gets the min(i, n - 1)-th string; none: no change.
    void replace(ConstArrayView<String> strings);
    // Leaves each selection as one character at its erase point.
    void erase();

    friend bool operator==(const SelectionList& lhs, const SelectionList& rhs);

private:
    size_t m_main = 0;
    Selections m_selections;
    SafePtr<Buffer> m_buffer;
    size_t m_timestamp;
};

// Text form: anchor then cursor, 1-based lines and columns in the chosen unit.
enum class ColumnType
{
    Byte,
    Codepoint,
    DisplayColumn
};

String selection_to_string(ColumnType column_type, const Buffer& buffer, const Selection& sel,
                           ColumnCount tabstop);
// The main selection first, then those after it, then those before it.
String selection_list_to_string(ColumnType column_type, const SelectionList& selections,
                                ColumnCount tabstop);
// Throws runtime_error on malformed descriptions or coordinates outside the
// buffer (bytes are not checked here: the list reader clamps them).
Selection selection_from_string(ColumnType column_type, const Buffer& buffer, StringView desc,
                                ColumnCount tabstop);
// Descriptions valid at `timestamp` (only Byte ones may be older than the
// buffer), `main` indexing them. Sorted, merged and brought up to date; throws
// runtime_error without building anything on any fault.
SelectionList selection_list_from_strings(Buffer& buffer, ColumnType column_type,
                                          ConstArrayView<String> descs, size_t timestamp,
                                          size_t main, ColumnCount tabstop);

} // namespace Jexmire
