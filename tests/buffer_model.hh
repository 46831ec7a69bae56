// Test helpers for buffers: building a buffer from flat text, reading it back,
// and a flat-offset model of text and positions that edits are replayed on.
#pragma once

#include "buffer.hh"
#include "buffer_scope.hh"
#include "changes.hh"
#include "selection.hh"

#include <ostream>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Jexmire
{

inline void PrintTo(const BufferCoord& coord, std::ostream* os)
{
    *os << "{" << (int)coord.line << ", " << (int)coord.column << "}";
}

} // namespace Jexmire

namespace Jexmire::test
{

inline BufferLines lines_of(const std::string& text)
{
    BufferLines lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(StringData::create(StringView{text.data() + start, text.data() + end}));
        start = end;
    }
    if (lines.empty()) lines.push_back(StringData::create(StringView{"\n"}));
    return lines;
}

inline std::string text_of(const Buffer& buffer)
{
    std::string res;
    for (LineCount line = 0; line < buffer.line_count(); ++line)
    {
        const StringView content = buffer[line];
        res.append(content.data(), (size_t)(int)content.length());
    }
    return res;
}

inline std::string str(StringView view)
{
    return {view.data(), (size_t)(int)view.length()};
}

// Offsets and coordinates in a flat text; the end coordinate is the text's size.
inline int offset_of(const std::string& text, BufferCoord coord)
{
    int offset = 0;
    for (int line = 0; line < (int)coord.line; ++line) offset = (int)text.find('\n', offset) + 1;
    return offset + (int)coord.column;
}

inline BufferCoord coord_of(const std::string& text, int offset)
{
    int line = 0, start = 0;
    for (int i = 0; i < offset; ++i)
        if (text[i] == '\n') ++line, start = i + 1;
    return {line, offset - start};
}

// Positions carried through the edits of a flat text, one sorted run of
// changes at a time: each position meets the run's edits in text order and
// takes them in while they concern it (an insertion at the position pushes
// it, an erasure starting at it does not, and it stops at the first edit that
// does not concern it). A backward run is met from its last edit, the offsets
// of the others taken after the edits below them. Edits change the text at
// once; positions move in `settle`, once the change list shows the runs.
struct FlatModel
{
    std::string text;
    std::vector<int> positions;

    struct Edit
    {
        bool insert;
        int offset;
        int length;
    };
    std::vector<Edit> edits;

    // With `coalesce`, an edit that continues the previous one of its kind
    // joins it (a reload records one change per run of lines).
    void insert(int offset, const std::string& content, bool coalesce = false)
    {
        text.insert((size_t)offset, content);
        if (coalesce and not edits.empty() and edits.back().insert and
            edits.back().offset + edits.back().length == offset)
            edits.back().length += (int)content.size();
        else
            edits.push_back({true, offset, (int)content.size()});
    }

    void erase(int offset, int length, bool coalesce = false)
    {
        text.erase((size_t)offset, (size_t)length);
        if (coalesce and not edits.empty() and not edits.back().insert and
            offset + length == edits.back().offset)
            edits.back() = {false, offset, edits.back().length + length};
        else
            edits.push_back({false, offset, length});
    }

    void apply(const Buffer::Modification& modification, bool coalesce = false)
    {
        const int offset = offset_of(text, modification.coord);
        const int length = (int)modification.content->strview().length();
        if (modification.type == Buffer::Modification::Insert)
            insert(offset, str(modification.content->strview()), coalesce);
        else
            erase(offset, length, coalesce);
    }

    // `changes` are the buffer's records of the edits, one per edit.
    void settle(ConstArrayView<Buffer::Change> changes)
    {
        ASSERT_EQ(changes.size(), edits.size());
        for (const Buffer::Change* change = changes.begin(); change != changes.end();)
        {
            const Buffer::Change* forward = forward_sorted_until(change, changes.end());
            const Buffer::Change* backward = backward_sorted_until(change, changes.end());
            const size_t first = change - changes.begin();
            change = forward >= backward ? forward : backward;
            const size_t last = change - changes.begin();

            std::vector<Edit> in_text_order;
            if (forward >= backward)
                in_text_order.assign(edits.begin() + first, edits.begin() + last);
            else
            {
                int shift = 0;
                for (size_t k = last; k-- > first;)
                {
                    Edit edit = edits[k];
                    edit.offset += shift;
                    in_text_order.push_back(edit);
                    shift += edit.insert ? edit.length : -edit.length;
                }
            }

            for (int& pos : positions)
                for (const Edit& edit : in_text_order)
                {
                    if (edit.insert ? pos < edit.offset : pos <= edit.offset) break;
                    pos =
                        edit.insert ? pos + edit.length : std::max(edit.offset, pos - edit.length);
                }
        }
        edits.clear();
    }

    void track(std::vector<int> new_positions)
    {
        positions = std::move(new_positions);
        edits.clear();
    }
};

} // namespace Jexmire::test
