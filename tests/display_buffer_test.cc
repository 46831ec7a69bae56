// Display model: atoms and rows against a per-cell model under random edits,
// the range rules of rows, scrolling and clipping, merging, and the markup
// parser as one table of inputs.

#include "buffer.hh"
#include "buffer_model.hh"
#include "display_buffer.hh"
#include "error_of.hh"
#include "face_registry.hh"
#include "format.hh"
#include "highlighters.hh"
#include "unicode.hh"
#include "utf8.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

// Widths of wide and combining characters come from the C library.
const bool locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;

// The callers end their text with a newline, so the last line is a complete one and a range can
// close at the start of the line after it.
Buffer make_buffer(const std::string& text)
{
    return Buffer{"display", Buffer::Flags::None, test::lines_of(text)};
}

// Lines and columns count from zero, columns are byte offsets, and the end is exclusive: on a line
// of 8 bytes including its newline, range(0, 0, 0, 8) and range(0, 0, 1, 0) cover the same text.
BufferRange range(int l1, int c1, int l2, int c2)
{
    return {{l1, c1}, {l2, c2}};
}

// Random rows use these two and the default face, which lets describe() give each a letter of its
// own and leave "*" for a face that highlighting has changed.
const Face red{Color::Red};
const Face blue{Color::Blue};

// One shown code point: its bytes, face, and the buffer position it comes
// from when its atom shows buffer text.
struct Cell
{
    // Raw bytes rather than a decoded value, so a stray byte such as 0xff stays distinguishable
    // when cells are compared.
    std::string bytes;
    Face face;
    // Empty for Text and ReplacedRange atoms, whose shown bytes have no matching byte in the
    // buffer.
    std::optional<BufferCoord> coord;

    ColumnCount width() const
    {
        const char* it = bytes.data();
        return codepoint_width(utf8::read_codepoint(it, bytes.data() + bytes.size()));
    }
    bool operator==(const Cell&) const = default;
};

using Cells = std::vector<Cell>;

// Walks the content with the same decoder the other helpers use, so invalid bytes are cut at the
// same places everywhere. An atom whose content() is empty gives no cells.
Cells cells_of(const DisplayAtom& atom)
{
    Cells cells;
    const StringView content = atom.content();
    const bool buffer_text = atom.type() == DisplayAtom::Type::Range;
    for (const char* it = content.begin(); it != content.end();)
    {
        const char* start = it;
        utf8::read_codepoint(it, content.end());
        std::optional<BufferCoord> coord;
        // The column is the atom's start plus the byte distance walked, not a count of characters:
        // in "a", a three-byte wide character, "b" starting at column 0, the cells get columns 0,
        // 1 and 4.
        if (buffer_text)
            coord = BufferCoord{atom.begin().line,
                                atom.begin().column + (int)(start - content.begin())};
        cells.push_back({std::string{start, it}, atom.face, coord});
    }
    return cells;
}

// Keeps one entry per atom, empty atoms included, so that index i in the model and index i in
// line.atoms() name the same atom. The edits below rely on this when they apply one pair of
// indices to both.
std::vector<Cells> model_of(const DisplayLine& line)
{
    std::vector<Cells> atoms;
    for (const auto& atom : line) atoms.push_back(cells_of(atom));
    return atoms;
}

// Drops the atom boundaries, so two rows that show the same cells compare equal however they are
// split.
Cells flatten(const std::vector<Cells>& atoms)
{
    Cells cells;
    for (const auto& atom : atoms) cells.insert(cells.end(), atom.begin(), atom.end());
    return cells;
}

ColumnCount width_of(const Cells& cells)
{
    ColumnCount width = 0;
    for (const auto& cell : cells) width += cell.width();
    return width;
}

std::string describe(const Cells& cells)
{
    std::string result;
    for (const auto& cell : cells)
    {
        result += cell.bytes == "\n" ? std::string{"\\n"} : cell.bytes;
        result += cell.face == red      ? "r"
                  : cell.face == blue   ? "b"
                  : cell.face == Face{} ? "_"
                                        : "*";
        if (cell.coord) result += format("@{}.{}", cell.coord->line, cell.coord->column).c_str();
        result += " ";
    }
    return result;
}

// Scrolling then clipping, cell by cell: drop code points until `front`
// columns are gone, pad a straddling wide one with spaces, keep code points
// until `col_count` columns are filled.
Cells trimmed_model(const Cells& cells, ColumnCount front, ColumnCount col_count)
{
    // With a wide character and "b", front 1 removes two columns, so one space in the wide
    // character's face goes before "b". The last code point kept may overshoot: "a" and a wide
    // character clipped to 2 columns keep both, 3 columns in total.
    Cells result;
    size_t i = 0;
    ColumnCount removed = 0;
    Face last_face;
    while (i < cells.size() and removed < front)
    {
        removed += cells[i].width();
        last_face = cells[i++].face;
    }
    // If the cells run out before front columns are gone, the difference is negative and no
    // padding is added. Padding has no coordinate because it shows no buffer byte.
    for (ColumnCount pad = removed - front; pad > 0; --pad) result.push_back({" ", last_face, {}});
    result.insert(result.end(), cells.begin() + (ptrdiff_t)i, cells.end());
    ColumnCount kept = 0;
    size_t keep = 0;
    while (keep < result.size() and kept < col_count) kept += result[keep++].width();
    result.resize(keep);
    return result;
}

// Random text over a few lines with tabs, wide and combining characters and
// stray bytes.
std::string random_text(std::mt19937& rng)
{
    // 0xff cannot start a UTF-8 sequence and 0xc3 is a lead byte without its continuation, so
    // decoding has to cope with both in the middle of a line.
    static const char* pieces[] = {"a",         "b",    "\t",   "\xe6\xbc\xa2",
                                   "e\xcc\x81", "\xff", "\xc3", "z\n"};
    std::string text;
    const int count = (int)(rng() % 24);
    for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    // The closing newline holds even when no piece was drawn, so a buffer made from this text has
    // a line to pick.
    return text + "\n";
}

// Gives the byte offset of each code point and then the line's length as a closing boundary. For
// "a", a three-byte wide character and a newline the result is 0, 1, 4, 5, so neighbouring entries
// delimit one code point.
std::vector<ByteCount> codepoint_starts(StringView line)
{
    std::vector<ByteCount> starts;
    for (const char* it = line.begin(); it != line.end(); utf8::read_codepoint(it, line.end()))
        starts.push_back((int)(it - line.begin()));
    starts.push_back(line.length());
    return starts;
}

// A row over one buffer line: Range atoms at random code point boundaries,
// some replaced by other text, Text atoms between, random faces; the last
// atom may end at the start of the next line.
DisplayLine random_line(const Buffer& buffer, LineCount line, std::mt19937& rng)
{
    // The empty string is included so that rows also hold atoms without a single cell.
    static const char* texts[] = {"", "x", "\xe6\xbc\xa2y", "\t", "e\xcc\x81"};
    const Face faces[] = {Face{}, red, blue};
    const auto starts = codepoint_starts(buffer[line]);
    AtomList atoms;
    size_t index = 0;
    // Neighbouring buffer atoms share a boundary: each starts at the index where the one before
    // stopped, so the row covers its buffer line without gaps or overlaps.
    while (index + 1 < starts.size())
    {
        // Takes one to three code points, cut down to what is left of the line.
        const size_t next = std::min(starts.size() - 1, index + 1 + rng() % 3);
        BufferCoord end{line, starts[next]};
        // The end of a line can be written as its length or as column 0 of the next line; both
        // forms are produced because atoms have to treat them alike.
        if (next == starts.size() - 1 and rng() % 2) end = {line + 1, 0};
        const BufferRange atom_range{{line, starts[index]}, end};
        const Face face = faces[rng() % 3];
        switch (rng() % 4)
        {
        case 0:
            atoms.emplace_back(buffer, atom_range, String{texts[rng() % std::size(texts)]}, face);
            break;
        case 1:
            atoms.emplace_back(String{texts[rng() % std::size(texts)]}, face);
            // A Text atom covers no buffer text, so the Range atom for the current span must still
            // follow it; otherwise the span would be missing from the row.
            [[fallthrough]];
        default:
            atoms.emplace_back(buffer, atom_range, face);
        }
        index = next;
    }
    return DisplayLine{std::move(atoms)};
}

// States when two neighbours should have been joined. Buffer atoms must also touch, so the two
// halves of a split replaced range do not qualify: both keep the full range, and the end of the
// first is not the begin of the second.
bool mergeable(const DisplayAtom& lhs, const DisplayAtom& rhs)
{
    return lhs.type() == rhs.type() and lhs.face == rhs.face and
           (lhs.type() == DisplayAtom::Type::Text or lhs.end() == rhs.begin());
}

TEST(DisplayLine, EditsAgainstCellModel)
{
    ASSERT_TRUE(locale_set);
    // The fixed seed repeats the same rounds on each run, so the round number in a failure is
    // enough to find it again.
    std::mt19937 rng{1234};
    for (int round = 0; round < 400; ++round)
    {
        Buffer buffer = make_buffer(random_text(rng) + random_text(rng));
        const LineCount line_index = (int)(rng() % (size_t)(int)buffer.line_count());
        DisplayLine line = random_line(buffer, line_index, rng);
        auto model = model_of(line);
        SCOPED_TRACE(format("round {}: {}", round, describe(flatten(model)).c_str()).c_str());
        for (int step = 0; step < 6; ++step)
        {
            // Atoms a up to but not including b form the span for this step. With 3 atoms a is 0
            // to 2 and b is a to 3, so the span may be empty or reach the end. With no atoms both
            // are 0, which keeps the modulus from being zero.
            const size_t count = line.atoms().size();
            const size_t a = count ? rng() % count : 0;
            const size_t b = count ? a + rng() % (count - a + 1) : 0;
            switch (rng() % 6)
            {
            case 0: // split at a column
            {
                // Earlier erase or trim steps can leave the row without atoms, and a split by
                // column needs one to work on.
                if (count == 0) break;
                const Cells cells = model[a];
                ColumnCount columns = (int)(rng() % 6);
                size_t cut = 0;
                // Counts the cells that belong in the first part. For "a", a wide character and
                // "b" cut at 2, left goes 2, 1, -1; the wide character straddles the cut and is
                // handed back, leaving "a". When it is the atom's last cell it stays, so the first
                // part ends up wider than asked.
                for (ColumnCount left = columns; cut < cells.size() and left > 0;)
                {
                    left -= cells[cut++].width();
                    if (left < 0 and cut < cells.size()) --cut;
                    if (left < 0) break;
                }
                // The returned iterator points at the first of the two parts.
                auto first = line.split(line.begin() + (ptrdiff_t)a, columns);
                EXPECT_EQ(describe(cells_of(*first)),
                          describe(Cells(cells.begin(), cells.begin() + (ptrdiff_t)cut)))
                    << "split at column " << (int)columns;
                // The split changed the number of atoms, so the model is read again to keep its
                // indices in step with the row.
                model = model_of(line);
                break;
            }
            case 1: // split at a buffer position
            {
                const auto starts = codepoint_starts(buffer[line_index]);
                const BufferCoord pos{line_index, starts[rng() % starts.size()]};
                auto it = line.split(pos);
                // The end iterator means there is no atom at or after the position, so there is
                // nothing to compare in that case.
                if (it != line.end())
                {
                    EXPECT_GE(it->begin(), pos);
                }
                // Compared with the model from before the split: new boundaries may appear, but
                // the cells and their order must stay the same.
                EXPECT_EQ(describe(flatten(model_of(line))), describe(flatten(model)));
                model = model_of(line);
                break;
            }
            case 2: // erase
                line.erase(line.begin() + (ptrdiff_t)a, line.begin() + (ptrdiff_t)b);
                model.erase(model.begin() + (ptrdiff_t)a, model.begin() + (ptrdiff_t)b);
                break;
            case 3: // extract and insert the run elsewhere
            {
                DisplayLine run =
                    line.extract(line.begin() + (ptrdiff_t)a, line.begin() + (ptrdiff_t)b);
                // The run is copied out of the model before the erase below, which would destroy
                // it.
                std::vector<Cells> run_model(model.begin() + (ptrdiff_t)a,
                                             model.begin() + (ptrdiff_t)b);
                model.erase(model.begin() + (ptrdiff_t)a, model.begin() + (ptrdiff_t)b);
                EXPECT_EQ(describe(flatten(model_of(run))), describe(flatten(run_model)));
                // Drawn after the removal, so it indexes the atoms that remain; the extra value
                // allows insertion at the very end.
                const size_t at = rng() % (model.size() + 1);
                // A separate list, since the atoms are moved out of it during the insert.
                AtomList atoms{run.atoms()};
                line.insert(line.begin() + (ptrdiff_t)at, std::make_move_iterator(atoms.begin()),
                            std::make_move_iterator(atoms.end()));
                model.insert(model.begin() + (ptrdiff_t)at, run_model.begin(), run_model.end());
                break;
            }
            case 4: // merge
                line.optimize();
                // After merging, no neighbouring pair may still qualify for a join, so a single
                // pass has to be enough even for long runs of like atoms.
                for (size_t i = 1; i < line.atoms().size(); ++i)
                    EXPECT_FALSE(mergeable(line.atoms()[i - 1], line.atoms()[i])) << "atoms " << i;
                model = model_of(line);
                break;
            case 5: // scroll and clip
            {
                const ColumnCount front = (int)(rng() % 5);
                const ColumnCount columns = (int)(rng() % 10);
                const Cells expected = trimmed_model(flatten(model), front, columns);
                // Computed from the row before trimming. A row of 7 columns scrolled by 2 leaves
                // 5, less than 6 wanted, so trim() must return false. The opposite case is not
                // asserted, because an overshooting last atom also gives false.
                const bool room_left = width_of(flatten(model)) - front < columns;
                const bool full = line.trim(front, columns);
                EXPECT_EQ(describe(flatten(model_of(line))), describe(expected))
                    << "trim " << (int)front << " " << (int)columns;
                if (room_left)
                {
                    EXPECT_FALSE(full);
                }
                model = model_of(line);
                break;
            }
            }
            // Erase and insert update the model by hand, so this comparison is what checks them.
            // It is an ASSERT because later steps would make no sense once row and model differ.
            ASSERT_EQ(describe(flatten(model_of(line))), describe(flatten(model)))
                << "step " << step;
            EXPECT_EQ(line.length(), width_of(flatten(model)));
        }
    }
}

// Faces merged over a span: cells of buffer text inside it, and every cell
// of a replaced range meeting it; nothing else changes.
TEST(HighlightRange, AgainstCellModel)
{
    ASSERT_TRUE(locale_set);
    std::mt19937 rng{99};
    // Differs from the faces random_line() uses, so a cell it was merged into prints as "*" in
    // describe().
    const Face green{Color::Green, Color::Default, Attribute::Bold};
    int highlighted_rounds = 0;
    for (int round = 0; round < 300; ++round)
    {
        Buffer buffer = make_buffer(random_text(rng) + random_text(rng));
        const LineCount line_index = (int)(rng() % (size_t)(int)buffer.line_count());
        DisplayBuffer display;
        display.lines().push_back(random_line(buffer, line_index, rng));
        // The row was pushed straight into lines(), so the range of the display buffer has to be
        // brought up to date before highlighting.
        display.compute_range();

        const auto starts = codepoint_starts(buffer[line_index]);
        // One draw in eight gives the start of the next line and one in eight a place on the
        // previous line, so spans also begin before the row or end after it. The other draws fall
        // on code point boundaries within the line.
        auto random_coord = [&]() -> BufferCoord
        {
            switch (rng() % 8)
            {
            case 0:
                return {line_index + 1, 0};
            case 1:
                return {line_index - 1, 3};
            default:
                return {line_index, starts[rng() % starts.size()]};
            }
        };
        // The two ends are drawn independently, so begin may equal or follow end; such a span must
        // change nothing.
        const BufferCoord begin = random_coord();
        const BufferCoord end = random_coord();
        const bool skip_replaced = rng() % 2;
        SCOPED_TRACE(format("round {}: {}.{} to {}.{}{}", round, begin.line, begin.column, end.line,
                            end.column, skip_replaced ? " skipping replaced" : "")
                         .c_str());

        // Built before the call, from the atoms as they are, because highlighting changes the
        // faces in place.
        Cells expected;
        for (const auto& atom : display.lines()[0])
        {
            for (auto cell : cells_of(atom))
            {
                // Buffer text is decided cell by cell, a replaced range as a whole as soon as it
                // overlaps the span, and Text atoms are left out. The coordinate is read for Range
                // atoms alone, where it is set.
                const bool inside = atom.type() == DisplayAtom::Type::Range
                                        ? *cell.coord >= begin and *cell.coord < end
                                        : atom.type() == DisplayAtom::Type::ReplacedRange and
                                              not skip_replaced and atom.begin() < end and
                                              atom.end() > begin;
                // The order check matters for replaced ranges: an atom from column 0 to 8 passes
                // both overlap tests for a span from 5 to 2, as 0 < 2 and 8 > 5, though that span
                // is empty.
                if (inside and begin < end) cell.face = merge_faces(cell.face, green);
                expected.push_back(cell);
            }
        }
        highlight_range(display, begin, end, skip_replaced, apply_face(green));
        const std::string shown = describe(flatten(model_of(display.lines()[0])));
        EXPECT_EQ(shown, describe(expected));
        // The random texts contain no asterisk, so finding one means at least one cell took the
        // new face.
        highlighted_rounds += shown.find('*') != std::string::npos;
    }
    // Guards against a test that passes because its spans miss the rows: more than 100 of the 300
    // rounds must change something.
    EXPECT_GT(highlighted_rounds, 100) << "the spans should meet the rows often";
}

TEST(DisplayLine, RangeRules)
{
    Buffer buffer = make_buffer("abc\ndef\nghi\n0123456789\n");
    // A default-constructed row and one built from text and a face have the no_range marker, while
    // one built from an atom list without buffer atoms has the zero range. compute_range() treats
    // the two differently, as the end of this test shows.
    const DisplayLine empty;
    EXPECT_EQ(empty.length(), 0);
    EXPECT_EQ(empty.range(), DisplayLine::no_range);

    EXPECT_EQ(DisplayLine("abc", {}).range(), DisplayLine::no_range);
    EXPECT_EQ(DisplayLine(AtomList{DisplayAtom{"abc"}}).range(), BufferRange{});
    EXPECT_EQ(DisplayLine(AtomList{}).range(), BufferRange{});

    // A run inserted into a line without buffer atoms gives exactly its span;
    // atoms pushed one by one widen from the zero range.
    AtomList run{DisplayAtom{buffer, range(3, 2, 3, 4)}, DisplayAtom{"x"},
                 DisplayAtom{buffer, range(3, 4, 3, 7)}};
    DisplayLine inserted{AtomList{DisplayAtom{"t"}}};
    inserted.insert(inserted.end(), run.begin(), run.end());
    EXPECT_EQ(inserted.range(), range(3, 2, 3, 7));
    DisplayLine pushed{AtomList{DisplayAtom{"t"}}};
    for (auto& atom : run) pushed.push_back(atom);
    // The begin stays at 0.0, which lies before 3.2, while the end grows to 3.4 and then 3.7.
    EXPECT_EQ(pushed.range(), range(0, 0, 3, 7));

    // The range runs from the first buffer atom's begin to the last one's
    // end, even when a middle atom reaches further.
    DisplayLine line{AtomList{DisplayAtom{buffer, range(1, 1, 1, 2)},
                              DisplayAtom{buffer, range(0, 0, 2, 3)},
                              DisplayAtom{buffer, range(1, 2, 1, 3)}}};
    // A union of the three atoms would give 0.0 to 2.3; the expected range takes 1.1 from the
    // first atom and 1.3 from the last.
    EXPECT_EQ(line.range(), range(1, 1, 1, 3));
    line.erase(line.begin(), line.end());
    EXPECT_EQ(line.range(), range(1, 1, 1, 3)) << "erasing every atom keeps the range";

    DisplayLine whole{AtomList{DisplayAtom{buffer, range(0, 0, 1, 0)}}};
    DisplayLine taken = whole.extract(whole.begin(), whole.end());
    // Extracting the whole row gives the new row the full range, and the emptied source keeps its
    // old one, just as with erase. An empty atom list therefore does not imply an empty range.
    EXPECT_EQ(taken.range(), range(0, 0, 1, 0));
    EXPECT_EQ(whole.range(), range(0, 0, 1, 0));
    EXPECT_TRUE(whole.atoms().empty());

    DisplayLine parts{AtomList{DisplayAtom{buffer, range(3, 0, 3, 2)},
                               DisplayAtom{buffer, range(3, 2, 3, 5)},
                               DisplayAtom{buffer, range(3, 5, 3, 9)}}};
    DisplayLine tail = parts.extract(parts.begin() + 2, parts.end());
    EXPECT_EQ(tail.range(), range(3, 5, 3, 9));
    // With atoms left over, the range is worked out again: it ends at 3.5 once the last atom is
    // gone and at 3.2 after the middle one follows.
    EXPECT_EQ(parts.range(), range(3, 0, 3, 5));
    DisplayLine middle = parts.extract(parts.begin() + 1, parts.begin() + 2);
    EXPECT_EQ(parts.range(), range(3, 0, 3, 2));

    DisplayBuffer display;
    EXPECT_EQ(display.range(), BufferRange{});
    // The largest size_t value, as long as no timestamp has been set.
    EXPECT_EQ(display.timestamp(), (size_t)-1);
    display.lines().push_back(DisplayLine{"status", {}});
    display.compute_range();
    EXPECT_EQ(display.range(), BufferRange{}) << "marker lines only";
    display.lines().push_back(tail);
    display.lines().push_back(DisplayLine{AtomList{DisplayAtom{buffer, range(1, 0, 2, 0)}}});
    display.compute_range();
    // The rows are not in buffer order, so the result takes the smallest begin, 1.0 from the last
    // row, and the largest end, 3.9 from the one before it. The marker row is passed over.
    EXPECT_EQ(display.range(), range(1, 0, 3, 9));
    display.lines().push_back(DisplayLine{AtomList{DisplayAtom{"t"}}});
    display.compute_range();
    EXPECT_EQ(display.range(), range(0, 0, 3, 9)) << "a zero-range line pulls the begin";
}

TEST(DisplayAtom, ContentLengthAndSplits)
{
    // The literal is broken before "b" because b is a hex digit and would be read as part of the
    // \xa2 escape. The first line has "a" at byte 0, the wide character at 1 to 3, "b" at 4, the
    // tab at 5, "c" at 6 and the newline at 7.
    Buffer buffer = make_buffer("a\xe6\xbc\xa2"
                                "b\tc\n\xe6\xbc\xa2\n");
    EXPECT_EQ(DisplayAtom(buffer, range(0, 0, 1, 0)).content(), "a\xe6\xbc\xa2"
                                                                "b\tc\n");
    EXPECT_EQ(DisplayAtom(buffer, range(0, 0, 0, 8)).content(), "a\xe6\xbc\xa2"
                                                                "b\tc\n");
    // An end column past the line is cut back to the line's end.
    EXPECT_EQ(DisplayAtom(buffer, range(0, 4, 0, 40)).content(), "b\tc\n");
    // A range that reaches into a second line has no content to show, yet its length still counts
    // both lines: 1+2+1+1+1+1 = 7 columns for the first and 2+1 = 3 for the second. Tab and
    // newline count one column each here.
    EXPECT_EQ(DisplayAtom(buffer, range(0, 0, 2, 0)).content(), "");
    EXPECT_EQ(DisplayAtom(buffer, range(0, 0, 2, 0)).length(), 10) << "lengths cross line ends";
    EXPECT_EQ(DisplayAtom(buffer, range(0, 0, 0, 8)).length(), 7);

    // Splitting at column 0 or at the full width adds an empty atom.
    DisplayLine line{AtomList{DisplayAtom{buffer, range(0, 0, 0, 4), red}}};
    // The atom covers "a" and the wide character, 3 columns in all, so 0 and 3 are its two outer
    // edges. The empty part still carries the face and a valid buffer position.
    auto it = line.split(line.begin(), 0);
    EXPECT_EQ(it, line.begin());
    EXPECT_TRUE(it->empty());
    EXPECT_EQ(it->begin(), (BufferCoord{0, 0}));
    EXPECT_EQ(it->face, red);
    line = DisplayLine{AtomList{DisplayAtom{buffer, range(0, 0, 0, 4), red}}};
    it = line.split(line.begin(), 3);
    EXPECT_EQ(it->end(), (BufferCoord{0, 4}));
    EXPECT_EQ(line.atoms().size(), 2u);
    EXPECT_EQ(line.atoms()[1].begin(), (BufferCoord{0, 4}));
    EXPECT_TRUE(line.atoms()[1].empty());
    // A wide character across the column goes to the second part...
    line = DisplayLine{AtomList{DisplayAtom{buffer, range(0, 0, 0, 5)}}};
    it = line.split(line.begin(), 2);
    EXPECT_EQ(it->content(), "a");
    // ...unless it ends the atom.
    line = DisplayLine{AtomList{DisplayAtom{"a\xe6\xbc\xa2"
                                            "b"}}};
    EXPECT_EQ(line.split(line.begin(), 2)->content(), "a");
    line = DisplayLine{AtomList{DisplayAtom{"a\xe6\xbc\xa2"}}};
    it = line.split(line.begin(), 2);
    // The first part is 3 columns wide although 2 were asked for, so callers cannot take the
    // column as an upper bound.
    EXPECT_EQ(it->content(), "a\xe6\xbc\xa2");
    EXPECT_EQ(line.atoms()[1].content(), "");

    // A replaced range split keeps its range on both sides.
    line = DisplayLine{AtomList{DisplayAtom{buffer, range(0, 0, 0, 8), "xyz", blue}}};
    it = line.split(line.begin(), 1);
    EXPECT_EQ(it->content(), "x");
    EXPECT_EQ(it->type(), DisplayAtom::Type::ReplacedRange);
    // Replacement text has no byte-by-byte link to the buffer, so neither half can claim a
    // narrower range than 0.0 to 0.8.
    EXPECT_EQ(line.atoms()[1].begin(), (BufferCoord{0, 0}));

    // Splitting at a position passes over a replaced range across it.
    line = DisplayLine{AtomList{DisplayAtom{buffer, range(0, 0, 0, 5), "R"},
                                DisplayAtom{buffer, range(0, 5, 1, 0)}}};
    // 0.2 falls inside the replaced range, which stays whole, and the result is the next atom, at
    // 0.5. Then 0.6 falls inside buffer text and cuts the tab from "c" and the newline. No atom
    // starts at or after 1.0, hence the end iterator.
    it = line.split(BufferCoord{0, 2});
    EXPECT_EQ(it->begin(), (BufferCoord{0, 5}));
    it = line.split(BufferCoord{0, 6});
    EXPECT_EQ(it->content(), "c\n");
    EXPECT_EQ(line.split(BufferCoord{1, 0}), line.end());

    DisplayAtom atom{buffer, range(0, 0, 0, 8)};
    // New text turns buffer text into a replaced range but leaves a Text atom as Text; giving a
    // Text atom a range makes it a replaced range too.
    atom.replace(String{"x"});
    EXPECT_EQ(atom.type(), DisplayAtom::Type::ReplacedRange);
    DisplayAtom text{"x"};
    text.replace(String{"y"});
    EXPECT_EQ(text.type(), DisplayAtom::Type::Text);
    text.replace(range(1, 0, 1, 3));
    EXPECT_EQ(text.type(), DisplayAtom::Type::ReplacedRange);
    EXPECT_EQ(text.end(), (BufferCoord{1, 3}));

    Buffer other = make_buffer("a\xe6\xbc\xa2"
                               "b\tc\n");
    EXPECT_EQ(DisplayAtom(buffer, range(0, 0, 0, 2)), DisplayAtom(other, range(0, 0, 0, 2)))
        << "atoms compare by what they show";
    EXPECT_NE(DisplayAtom(buffer, range(0, 0, 0, 2)), DisplayAtom("a"));
}

TEST(DisplayLine, TrimAndOptimize)
{
    Buffer buffer = make_buffer("\xe6\xbc\xa2"
                                "bc\n");
    DisplayLine line{AtomList{DisplayAtom{buffer, range(0, 0, 1, 0), red}}};
    // Scrolling by one column cuts the wide character in half. A space in its face fills the
    // remaining half, and the row is then 4 columns wide, short of 10.
    EXPECT_FALSE(line.trim(1, 10));
    ASSERT_EQ(line.atoms().size(), 2u);
    EXPECT_EQ(line.atoms()[0].content(), " ");
    EXPECT_EQ(line.atoms()[0].face, red);
    EXPECT_EQ(line.atoms()[0].type(), DisplayAtom::Type::ReplacedRange);
    // The padding stands at byte 3, just after the three dropped bytes, so the row's buffer
    // positions stay in order.
    EXPECT_EQ(line.atoms()[0].begin(), (BufferCoord{0, 3}));
    EXPECT_EQ(line.atoms()[1].content(), "bc\n");

    DisplayLine text{AtomList{DisplayAtom{"\xe6\xbc\xa2"
                                          "b",
                                          blue}}};
    text.trim(1, 10);
    // There is no buffer position to keep here, so the padded atom remains plain text.
    EXPECT_EQ(text.atoms()[0].type(), DisplayAtom::Type::Text);

    DisplayLine full{AtomList{DisplayAtom{"abc"}, DisplayAtom{"def"}}};
    // The row is 6 columns wide. Three columns end exactly on the first atom and count as full,
    // ten do not. The temporaries are copies, which leaves the row unchanged for the checks that
    // follow.
    EXPECT_TRUE(DisplayLine(full).trim(0, 3));
    EXPECT_FALSE(DisplayLine(full).trim(0, 10));
    DisplayLine none = full;
    EXPECT_TRUE(none.trim(0, 0));
    EXPECT_TRUE(none.atoms().empty());
    DisplayLine wide{AtomList{DisplayAtom{"a\xe6\xbc\xa2"}, DisplayAtom{"x"}}};
    // The wide character starts inside the 2 columns and is kept whole, giving 3. A false result
    // therefore does not prove that there is room left.
    EXPECT_FALSE(wide.trim(0, 2)) << "an overshooting last atom is not a full row";
    EXPECT_EQ(wide.atoms().size(), 1u);
    DisplayLine nothing;
    EXPECT_FALSE(nothing.trim(0, 5));

    // Widget columns stay before the scrolled text.
    DisplayLine widgets{AtomList{DisplayAtom{"12 "}, DisplayAtom{buffer, range(0, 0, 1, 0)}}};
    // Three columns belong to the widget, so 2 of the 5 remain for text. Scrolling by 2 drops the
    // wide character, "bc" fills the rest and the newline is clipped, which leaves bytes 3 to 5.
    widgets.trim_from(3, 2, 5);
    EXPECT_EQ(widgets.atoms()[0].content(), "12 ");
    EXPECT_EQ(widgets.atoms()[1].content(), "bc");
    EXPECT_EQ(widgets.range(), range(0, 3, 0, 5));

    Buffer text_buffer = make_buffer("abcdef\n");
    DisplayLine merge{AtomList{
        DisplayAtom{"a"}, DisplayAtom{"b"}, DisplayAtom{text_buffer, range(0, 0, 0, 2)},
        DisplayAtom{text_buffer, range(0, 2, 0, 3)}, DisplayAtom{text_buffer, range(0, 4, 0, 5)},
        DisplayAtom{text_buffer, range(0, 5, 0, 6), "r"}}};
    merge.optimize();
    // The first two pairs join. 0.4 does not join 0.3 because of the gap, and the last atom
    // touches its neighbour but is of another type, which leaves four.
    ASSERT_EQ(merge.atoms().size(), 4u);
    EXPECT_EQ(merge.atoms()[0].content(), "ab");
    EXPECT_EQ(merge.atoms()[1].content(), "abc");

    Face underlined{};
    // A difference in the underline colour alone is enough to keep two atoms apart.
    underlined.underline = Color::Red;
    DisplayLine faces{AtomList{DisplayAtom{"a"}, DisplayAtom{"b", underlined}}};
    faces.optimize();
    EXPECT_EQ(faces.atoms().size(), 2u);
}

struct MarkupCase
{
    const char* input;
    // Atoms as "text|face" joined by ";", or the error message.
    const char* expected;
};

// Unlike the version for cells, this one keeps the atom boundaries and spells out the faces, since
// the markup table checks both.
std::string describe(const DisplayLine& line)
{
    std::string result;
    for (const auto& atom : line)
    {
        if (not result.empty()) result += ";";
        result += std::string{atom.content().begin(), atom.content().end()} + "|" +
                  to_string(atom.face).c_str();
    }
    return result;
}

TEST(DisplayMarkup, Table)
{
    FaceRegistry faces;
    faces.add_face("Mine", "green,blue+b", true);
    HashMap<String, DisplayLine> builtins;
    builtins.insert({"mode", DisplayLine{"ins", red}});
    // Inputs are C++ literals, so "a\\{b" holds one backslash. That backslash makes the brace
    // plain text, and a doubled one before a brace shows one and leaves the brace active. After
    // {\} the rest is literal, tabs and newlines included, whereas elsewhere they become spaces. A
    // built-in atom keeps its own face, and the text after it returns to the face before it.
    // Without both closing braces, "{{mode}" is read as a face named "{mode". An unknown plain
    // name gives the default face, but a bad colour in a list is an error.
    const MarkupCase cases[] = {
        {"", ""},
        {"abc", "abc|default,default,default"},
        {"{Error}x{}y", "x|black,red,default;y|default,default,default"},
        {"{Mine}x", "x|green,blue,default+b"},
        {"{Unknown}x", "x|default,default,default"},
        {"{red,white+i}x", "x|red,white,default+i"},
        {"a\\{b", "a{b|default,default,default"},
        {"a\\\\{Error}b", "a\\|default,default,default;b|black,red,default"},
        {"a\\b", "a\\b|default,default,default"},
        {"a\\", "a\\|default,default,default"},
        {"a{\\}{b}\\{c", "a|default,default,default;{b}\\{c|default,default,default"},
        {"a{\\}\tb\n", "a|default,default,default;\tb\n|default,default,default"},
        {"a\tb\nc", "a b c|default,default,default"},
        {"a\\\tb", "a\\ b|default,default,default"},
        {"a}b", "a}b|default,default,default"},
        {"{Error}", ""},
        {"{Error}a{{mode}}b", "a|black,red,default;ins|red,default,default;b|black,red,default"},
        {"{{mode}}{{mode}}", "ins|red,default,default;ins|red,default,default"},
        {"{Error", "unclosed face definition"},
        {"a{", "unclosed face definition"},
        {"\\\\{x", "unclosed face definition"},
        {"{{x}}", "undefined atom x"},
        {"{{}}", "undefined atom "},
        {"{{mode}", "unable to parse color: '{mode'"},
        {"{{x}y}", "unable to parse color: '{x'"},
        {"{nocolor,}x", "invalid face description, expected "
                        "[<fg>][,<bg>[,<underline>]][+<attr>][@base] or just [base]"},
    };
    for (const auto& c : cases)
    {
        std::string result;
        const String error =
            error_of([&] { result = describe(parse_display_line(c.input, faces, builtins)); });
        // One column of the table serves both outcomes: error_of() yields "no error" when parsing
        // succeeds, and otherwise its message is compared in place of the row.
        EXPECT_EQ(error == "no error" ? result : std::string{error.c_str()}, c.expected)
            << "input: " << c.input;
    }

    // This overload takes the face by reference: it colours text before the first face markup and
    // holds the last face after the call, which lets a caller continue with another piece of text.
    Face face = red;
    const DisplayLine line = parse_display_line("a{Error}b", face, faces, builtins);
    EXPECT_EQ(line.atoms()[0].face, red) << "starts in the given face";
    EXPECT_EQ(face, faces["Error"]) << "leaves the last face";
    EXPECT_EQ(line.range(), DisplayLine::no_range);
}

TEST(DisplayMarkup, LineListCarriesTheFace)
{
    FaceRegistry faces;
    const HashMap<String, DisplayLine> builtins;
    // Empty input gives no rows at all, whereas "a\n" below gives two, the second without atoms,
    // because the newline opens a new row.
    EXPECT_TRUE(parse_display_line_list("", faces, builtins).empty());

    // A newline separates rows here instead of becoming a space, and the face in force at the end
    // of one row starts the next.
    auto lines = parse_display_line_list("{Error}a\nb", faces, builtins);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(describe(lines[0]), "a|black,red,default");
    EXPECT_EQ(describe(lines[1]), "b|black,red,default");

    lines = parse_display_line_list("a\n", faces, builtins);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(describe(lines[0]), "a|default,default,default");
    EXPECT_TRUE(lines[1].atoms().empty());

    // An error in a later row fails the whole call, even though the first row is valid.
    EXPECT_EQ(error_of([&] { parse_display_line_list("a\n{b", faces, builtins); }),
              "unclosed face definition");
}

} // namespace
