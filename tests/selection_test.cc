// Selection lists: ordering, merging and the main index, edits through the
// selections, iteration with edits against a per-change model, modified
// ranges, and the text form in its three column units.
#include "buffer_model.hh"
#include "buffer_utils.hh"
#include "exception.hh"
#include "line_modification.hh"
#include "selection.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <sstream>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Dynamic initialisation runs this before main, ahead of the test bodies, because a C++ program
// starts in the plain "C" locale. The constant only gives the call a place to run; nothing reads
// it.
[[maybe_unused]] const bool locale_is_set = std::setlocale(LC_ALL, "") != nullptr;

struct SelectionTest : testing::Test
{
    // Members are built in declaration order and destroyed in reverse, so the registry exists
    // before the buffer is filled and outlives it. Keep it declared first.
    StringData::Registry registry;
    // Two lines of ten characters, so their newlines sit at column 10, then a tab and three
    // letters with the newline at column 4. The framework builds a new fixture for each test, so
    // edits made in one don't reach the next.
    Buffer buffer{"sel", Buffer::Flags::None, lines_of("0123456789\nabcdefghij\n\txyz\n")};
};

using Selections = SelectionList::Selections;

// Lines and columns are zero-based byte coordinates, and both ends are inclusive: sel(0, 2, 0, 4)
// covers three characters and sel(0, 0, 0, 0) covers one. A cursor before the anchor makes a
// backward selection.
Selection sel(int anchor_line, int anchor_column, int cursor_line, int cursor_column)
{
    return Selection{{anchor_line, anchor_column}, {cursor_line, cursor_column}};
}

// Only the project's own runtime_error is caught; another exception escapes and fails the test.
// When nothing is thrown the fixed text comes back, so a missing error shows up as a plain string
// mismatch in the caller.
std::string error_of(auto&& function)
{
    try
    {
        function();
    }
    catch (runtime_error& error)
    {
        return str(error.what());
    }
    return "no error";
}

} // namespace

TEST_F(SelectionTest, MergingMovesTheMainIndex)
{
    // Selections 1 and 2 share column 3 and become one, which shifts what follows down by one. So
    // a main index of 3 becomes 2, 2 falls back to 1 with the selection it joined, and 1 stays.
    for (auto [main, expected] : {std::pair{3, 2}, {2, 1}, {1, 1}})
    {
        SelectionList list{
            buffer, Selections{sel(0, 0, 0, 1), sel(0, 2, 0, 3), sel(0, 3, 0, 4), sel(0, 6, 0, 7)}};
        list.set_main_index(main);
        list.merge_overlapping();
        ASSERT_EQ(list.size(), 3u);
        // Selection 0 ends at column 1, right before this one starts at 2. Touching is not
        // overlapping here, so the two stay apart.
        EXPECT_EQ(list[1], sel(0, 2, 0, 4));
        EXPECT_EQ(list.main_index(), (size_t)expected) << main;
    }

    // Columns 0 to 4 touch column 5 without sharing a character, so only merge_consecutive joins
    // them. Column 6 lies free before the last selection, which therefore stays on its own.
    SelectionList apart{buffer, Selections{sel(0, 0, 0, 4), sel(0, 5, 0, 5), sel(0, 7, 0, 8)}};
    apart.merge_overlapping();
    EXPECT_EQ(apart.size(), 3u);
    apart.merge_consecutive();
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_EQ(apart[0], sel(0, 0, 0, 5));

    // A backward selection merged with a later forward one stays backward.
    Selection backward = sel(0, 4, 0, 1);
    // The target and the captures are set to see which side they are taken from. The backward
    // selection covers columns 1 to 4 and the forward one 3 to 6; the cursor at 1 is already the
    // lowest end, so only the anchor moves, from 4 to 6, and the first selection's extras survive.
    backward.cursor().target = 7;
    backward.captures().push_back("kept");
    SelectionList mixed{buffer, Selections{backward, sel(0, 3, 0, 6)}};
    mixed.merge_overlapping();
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].anchor(), (BufferCoord{0, 6}));
    EXPECT_EQ(mixed[0].cursor(), (BufferCoord{0, 1}));
    EXPECT_EQ(mixed[0].cursor().target, 7);
    EXPECT_EQ(mixed[0].captures().size(), 1u);
}

TEST_F(SelectionTest, SortAndRemoveKeepTheMain)
{
    // Two selections start at column 5, so the order between them is decided by their ends: 5 to 6
    // goes before 5 to 9. The main one, 5 to 9, thus travels from index 0 to 2.
    SelectionList list{buffer, Selections{sel(0, 5, 0, 9), sel(0, 5, 0, 6), sel(0, 1, 0, 1)}};
    list.set_main_index(0);
    list.sort();
    EXPECT_EQ(list[1], sel(0, 5, 0, 6));
    EXPECT_EQ(list.main_index(), 2u);

    // Removing the main selection at the end of the list makes the new last one main.
    list.remove(2);
    EXPECT_EQ(list.main_index(), 1u);
    list.push_back(sel(1, 0, 1, 1));
    list.set_main_index(1);
    // Removing a main selection that has a successor leaves the index at 1, so the successor that
    // slides into the place becomes main.
    list.remove(1);
    EXPECT_EQ(list.main_index(), 1u);
    EXPECT_EQ(list.main(), sel(1, 0, 1, 1));
}

TEST_F(SelectionTest, UpdateOnlyAfterChanges)
{
    Selection targeted = sel(0, 0, 0, 3);
    targeted.cursor().target = 5;
    // The two selections overlap on columns 2 and 3 on purpose: as long as the buffer has not
    // changed, update() must neither merge them nor touch the target.
    SelectionList list{buffer, Selections{targeted, sel(0, 2, 0, 4)}};
    list.update();
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].cursor().target, 5);

    buffer.insert({1, 0}, "x");
    list.update();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].cursor().target, -1);
    EXPECT_EQ(list.timestamp(), buffer.timestamp());
}

TEST_F(SelectionTest, ReplaceAndEraseThroughTheList)
{
    SelectionList list{buffer, Selections{sel(0, 0, 0, 1), sel(0, 4, 0, 4), sel(1, 0, 1, 2)}};
    // There are fewer strings than selections, so the last string serves the remaining ones: the
    // third selection gets "BB" as well. Each selection afterwards covers its new text, so the
    // second moves from column 4 to columns 3 to 4.
    const String strings[] = {"A", "BB"};
    list.replace(strings);
    EXPECT_EQ(text_of(buffer), "A23BB56789\nBBdefghij\n\txyz\n");
    EXPECT_EQ(list[0], sel(0, 0, 0, 0));
    EXPECT_EQ(list[1], sel(0, 3, 0, 4));
    EXPECT_EQ(list[2], sel(1, 0, 1, 1));

    const size_t timestamp = buffer.timestamp();
    // With no strings at all the call must leave the buffer alone, which the unchanged timestamp
    // proves without comparing text.
    list.replace({});
    EXPECT_EQ(buffer.timestamp(), timestamp);

    const String empty[] = {""};
    list.replace(empty);
    EXPECT_EQ(text_of(buffer), "2356789\ndefghij\n\txyz\n");
    // The selected characters are gone, so each selection collapses onto the character that
    // followed them. Here "BB" at columns 3 and 4 first shifts left by one as "A" goes, then
    // leaves the selection on the "5" at column 2.
    EXPECT_EQ(list[1], sel(0, 2, 0, 2));

    // Each collapsed selection still covers one character, so this takes out "2", "5" and "d".
    list.erase();
    EXPECT_EQ(text_of(buffer), "36789\nefghij\n\txyz\n");
    EXPECT_EQ(list[0], sel(0, 0, 0, 0));
    EXPECT_EQ(list[2], sel(1, 0, 1, 0));
}

TEST_F(SelectionTest, InsertAtASelectionStartMovesIt)
{
    Selection selection = sel(0, 2, 0, 4);
    EXPECT_EQ(insert(buffer, selection, {0, 2}, "ab\nc"), (BufferRange{{0, 2}, {1, 1}}));
    EXPECT_EQ(selection, sel(1, 1, 1, 3));
}

// Overlapping selections whose calls insert text: after the iteration every
// selection, those visited first included, stands where a per-change model
// puts it, and so do the selections the calls append.
TEST_F(SelectionTest, SlowIterationCarriesEverySelection)
{
    // A fixed seed repeats the same sequence of draws on each run with the same standard library,
    // so the round number in the trace is enough to find a failure again.
    std::mt19937 rng{99};
    // Both bounds are included: random(1) is a coin toss, and random(size - 1) gives a valid index
    // into a non-empty string.
    auto random = [&](int max) { return std::uniform_int_distribution<int>{0, max}(rng); };
    for (int round = 0; round < 200; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const std::string start = "the quick brown fox\njumps over\nthe lazy dog\n";
        Buffer text{"slow", Buffer::Flags::None, lines_of(start)};
        FlatModel model{start, {}, {}};
        Selections sels;
        std::vector<int> positions;
        for (int n = 2 + random(3); n > 0; --n)
        {
            // The two offsets are drawn independently, so backward selections and single
            // characters turn up as well. The largest offset is that of the final newline.
            const int a = random((int)start.size() - 1), c = random((int)start.size() - 1);
            sels.push_back(Selection{coord_of(start, a), coord_of(start, c)});
        }
        sels.push_back(sels.front()); // at least one overlap: the slow mode runs
        SelectionList list{text, sels};
        // Sorted but not merged, so that the overlaps remain. The model's positions are read from
        // the sorted list, two for each selection: entry 2 * i is the anchor and 2 * i + 1 the
        // cursor.
        list.sort();
        for (const Selection& s : list)
            positions.insert(positions.end(),
                             {offset_of(start, s.anchor()), offset_of(start, s.cursor())});
        model.track(positions);

        list.for_each(
            [&](size_t index, Selection& selection)
            {
                // The selection handed in must already include the insertions of the earlier
                // calls. A failing ASSERT in a lambda returns from this call only, so the
                // iteration goes on and later calls may report follow-on failures.
                ASSERT_EQ(selection.anchor(), coord_of(model.text, model.positions[2 * index]));
                ASSERT_EQ(selection.cursor(), coord_of(model.text, model.positions[2 * index + 1]));
                // The list starts with three to six selections, so an index above 8 can only
                // belong to an appended one. Those still have their position checked above, but
                // stop editing and appending, which bounds the work.
                if (index > 8) return;
                const BufferCoord where = random(1) ? selection.min() : selection.cursor();
                // The offset has to be taken before the insertion, while the model text and the
                // coordinate still describe the same state.
                const int offset = offset_of(model.text, where);
                const std::string content = random(1) ? "++" : "x\ny";
                insert(text, selection, where, {content.data(), (int)content.size()});
                model.text.insert((size_t)offset, content);
                // A position exactly at the insertion point moves too, staying with its character:
                // after "++" at offset 4, a position at 4 goes to 6 while one at 3 stays. This
                // matches how insert() moves a selection that starts there.
                for (int& pos : model.positions)
                    if (pos >= offset) pos += (int)content.size();
                if (random(3) == 0)
                {
                    // The place is drawn from the text after the insertion, since that is the
                    // state the appended selection is expressed in. Two equal positions are added
                    // to the model to keep its pairs in step with the list.
                    const int new_offset = random((int)model.text.size() - 1);
                    model.positions.insert(model.positions.end(), {new_offset, new_offset});
                    list.push_back(Selection{coord_of(model.text, new_offset)});
                }
            },
            true);

        ASSERT_EQ(text_of(text), model.text);
        EXPECT_EQ(list.timestamp(), text.timestamp());
        // Checked with ASSERT because the loop below indexes the model by the list's size.
        ASSERT_EQ(list.size() * 2, model.positions.size());
        for (size_t i = 0; i < list.size(); ++i)
        {
            EXPECT_EQ(list[i].anchor(), coord_of(model.text, model.positions[2 * i])) << i;
            EXPECT_EQ(list[i].cursor(), coord_of(model.text, model.positions[2 * i + 1])) << i;
        }
    }
}

// Each call gets a selection inside the buffer, also one that an earlier
// call's replacement has carried past its line or past the last character:
// it then replaces the newline there, as it would the character after the
// replaced text elsewhere.
TEST_F(SelectionTest, IterationClampsSelectionsCarriedPastTheEnd)
{
    const struct
    {
        const char* start;
        std::vector<Selection> selections;
        std::vector<const char*> with; // taken in turn
        // In the first case both selections cover "cd" and its newline. The first call leaves "x"
        // on the last line; the second selection, pulled back into the buffer, finds just the
        // newline after it to replace, which gives "xx" and one final newline.
        const char* expected;
    } cases[] = {
        {"ab\ncd\n", {{{1, 0}, {1, 2}}, {{1, 0}, {1, 2}}}, {"x"}, "ab\nxx\n"},
        {"ab\ncd\n", {{{1, 0}, {1, 2}}, {{1, 0}, {1, 2}}}, {""}, "ab\n"},
        {"ab\ncd\n", {{{1, 0}, {1, 2}}, {{1, 0}, {1, 2}}}, {"xy\n"}, "ab\nxyxy\n"},
        {"cd\n", {{{0, 0}, {0, 2}}, {{0, 0}, {0, 2}}}, {"x\ny\n"}, "x\nyx\ny\n"},
        // A final newline replaced, then selections on the line after it.
        {" cd\nef \n",
         {{{0, 1}}, {{0, 1}}, {{0, 1}}, {{0, 1}}, {{0, 1}}, {{0, 1}}, {{0, 1}}, {{0, 1}},
          {{1, 3}}, {{1, 3}}, {{1, 3}}, {{1, 3}}, {{1, 3}}, {{1, 3}}, {{1, 3}}, {{1, 3}}},
         {"c", "\n"},
         " \ncc\nc\ncccc\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.start << " with " << c.with[0]);
        Buffer text{"end", Buffer::Flags::None, lines_of(c.start)};
        SelectionList list{text, Selections{c.selections.begin(), c.selections.end()}};
        list.for_each(
            [&](size_t index, Selection& sel)
            {
                // Validity is checked before the replacement, because the replacement relies on
                // both ends naming places in the buffer. The parameter hides the sel() helper
                // inside this lambda.
                ASSERT_TRUE(text.is_valid(sel.anchor()) and text.is_valid(sel.cursor()));
                replace(text, sel, c.with[index % c.with.size()]);
            },
            false);
        EXPECT_EQ(text_of(text), c.expected);
    }
}

TEST_F(SelectionTest, ModifiedRanges)
{
    EXPECT_TRUE(compute_modified_ranges(buffer, buffer.timestamp()).empty());

    size_t timestamp = buffer.timestamp();
    buffer.insert({1, 2}, "XYZ");
    auto ranges = compute_modified_ranges(buffer, timestamp);
    ASSERT_EQ(ranges.size(), 1u);
    // The insertion runs from column 2 up to but not including 5; the reported range is inclusive,
    // so it ends at 4.
    EXPECT_EQ(ranges[0], sel(1, 2, 1, 4));

    timestamp = buffer.timestamp();
    buffer.erase({0, 3}, {0, 5});
    ranges = compute_modified_ranges(buffer, timestamp);
    ASSERT_EQ(ranges.size(), 1u);
    // Nothing is left of an erasure, so it is reported as the single character that now stands
    // where the text was removed.
    EXPECT_EQ(ranges[0], sel(0, 3, 0, 3));

    timestamp = buffer.timestamp();
    // The line now reads "0a1b2...". The insertions at columns 1 and 3 have one untouched
    // character between them, and that is close enough for them to be reported as one range, 1 to
    // 3.
    buffer.insert({0, 1}, "a");
    buffer.insert({0, 3}, "b");
    ranges = compute_modified_ranges(buffer, timestamp);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], sel(0, 1, 0, 3));

    // Undoing edits made from the last line up selects each of them.
    timestamp = buffer.timestamp();
    // Closes the group holding the earlier edits, so that the undo below takes back only the two
    // insertions that follow.
    buffer.commit_undo_group();
    buffer.insert({2, 0}, "P");
    buffer.insert({0, 0}, "Q");
    buffer.commit_undo_group();
    const size_t before_undo = buffer.timestamp();
    // The undo removes "Q" and then "P", and the redo inserts "P" and then "Q". The text ends up
    // as it was, yet both places count as modified, because the ranges follow the change records
    // and not a comparison of texts.
    buffer.undo();
    buffer.redo();
    ranges = compute_modified_ranges(buffer, before_undo);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], sel(0, 0, 0, 0));
    EXPECT_EQ(ranges[1], sel(2, 0, 2, 0));
}

namespace
{

// One pass over sorted neighbours, joining each into the last kept one.
template <typename Predicate>
void join_neighbours(Selections& ranges, Predicate predicate)
{
    Selections kept;
    for (Selection& range : ranges)
    {
        // A range is compared with the last kept one only, so the input must be sorted by start.
        // Joining raises the end of the kept range, and the next range is then tested against that
        // larger one.
        if (not kept.empty() and predicate(kept.back(), range))
        {
            // Both ends are worked out before either is written, because min() and max() pick the
            // anchor or the cursor by their current coordinates.
            const BufferCoord start = std::min(kept.back().min(), range.min());
            const BufferCoord end = std::max(kept.back().max(), range.max());
            kept.back().min() = start;
            kept.back().max() = end;
        }
        else
            kept.push_back(range);
    }
    ranges = std::move(kept);
}

// The straightforward form: every range collected so far goes through every
// run and is merged again after it.
Selections slow_modified_ranges(const Buffer& buffer, size_t timestamp)
{
    // Until the last loop the ranges are half-open: the cursor stands one past the modified text,
    // and an erasure is an empty range with both ends on the same place.
    Selections ranges;
    if (timestamp >= buffer.timestamp()) return ranges;
    auto merge_overlaps = [&]
    { join_neighbours(ranges, [](auto& lhs, auto& rhs) { return overlaps(lhs, rhs); }); };
    auto range_of = [](const Buffer::Change& change)
    {
        return Selection{change.begin,
                         change.type == Buffer::Change::Insert ? change.end : change.begin};
    };
    const ConstArrayView<Buffer::Change> changes = buffer.changes_since(timestamp);
    for (const Buffer::Change* change = changes.begin(); change != changes.end();)
    {
        // The changes are cut into runs sorted in one direction, and the longer of the two
        // candidates is taken, with ties going forward. A single change satisfies both orders and
        // so counts as forward.
        const Buffer::Change* forward_end = forward_sorted_until(change, changes.end());
        const Buffer::Change* backward_end = backward_sorted_until(change, changes.end());
        const bool forward = forward_end >= backward_end;
        const ConstArrayView<Buffer::Change> run{change, forward ? forward_end : backward_end};
        // Ranges from earlier runs are carried through this run before its own ranges are added,
        // as the new ones already describe the text after the run. Adding them first would move
        // them twice.
        if (forward)
            update_forward(run, ranges);
        else
            update_backward(run, ranges);
        // Carrying ranges through erasures can push them onto each other, so they are merged
        // before the new ones come in.
        merge_overlaps();
        // Marks where the carried ranges end and the new ones begin, for the merge below.
        const size_t old_size = ranges.size();
        if (forward)
            for (const Buffer::Change& run_change : run) ranges.push_back(range_of(run_change));
        else
        {
            // In a backward run each later change lies before the earlier ones and shifts them, so
            // the run is read from its end and each change is mapped through those already seen.
            // If "P" goes in at (2, 0) and then a newline at (0, 0), the newline is taken first
            // and moves the range of "P" to (3, 0). A forward run needs no mapping, as later
            // changes lie after earlier ones.
            ForwardChangesTracker tracker;
            for (auto it = run.end(); it != run.begin();)
            {
                const Buffer::Change mapped{it[-1].type, tracker.get_new_coord(it[-1].begin),
                                            tracker.get_new_coord(it[-1].end)};
                --it;
                ranges.push_back(range_of(mapped));
                tracker.update(mapped);
            }
        }
        // inplace_merge needs both halves sorted. The carried half is in order after its merge,
        // and the new half follows the place order of the run, which is why a backward run was
        // read from its end.
        std::inplace_merge(ranges.begin(), ranges.begin() + old_size, ranges.end(),
                           compare_selections);
        merge_overlaps();
        change = run.end();
    }
    const BufferCoord end = buffer.end_coord();
    for (Selection& range : ranges)
    {
        range.anchor() = std::min(range.anchor(), end);
        // The type is spelled out because a cursor also carries a target, so its type differs from
        // that of the end coordinate and std::min could not deduce a common one.
        range.cursor() = std::min<BufferCoord>(range.cursor(), end);
    }
    // Ranges are joined even with one untouched character between them. The test for the end comes
    // first, so that char_next is not asked for a character after the end of the buffer.
    join_neighbours(ranges, [&](auto& lhs, auto& rhs)
                    { return lhs.max() == end or rhs.min() <= buffer.char_next(lhs.max()); });
    for (Selection& range : ranges)
    {
        if (range.anchor() >= end) range.anchor() = buffer.back_coord();
        if (range.cursor() >= end) range.cursor() = buffer.back_coord();
        // Turns the exclusive end into an inclusive one: an insertion held as (1, 2) to (1, 5)
        // becomes (1, 2) to (1, 4). An empty range left by an erasure has equal ends and is kept,
        // covering the character now at that place.
        if (range.anchor() != range.cursor()) range.cursor() = buffer.char_prev(range.cursor());
    }
    return ranges;
}

// Comparing text instead of selections makes a failed assertion print both lists of ranges in
// readable form.
std::string describe(const Buffer& buffer, const Selections& ranges)
{
    std::string res;
    for (const Selection& range : ranges)
        res += str(selection_to_string(ColumnType::Byte, buffer, range, 8)) + " ";
    return res;
}

} // namespace

// Random edits, multi-selection erasures and insertions (blank lines give two
// changes at one place), undo and redo; every timestamp is compared.
TEST_F(SelectionTest, ModifiedRangesMatchTheSlowForm)
{
    std::mt19937 rng{1515};
    auto random = [&](int max) { return std::uniform_int_distribution<int>{0, max}(rng); };
    const char* pieces[] = {"", "\n", "\n\n", "ab", "x\n", "\nyz", "\n\nq\n"};
    for (int round = 0; round < 300; ++round)
    {
        std::string start;
        // One to nine pieces, each followed by a newline, so the text is never empty and ends with
        // a newline.
        for (int n = 1 + random(8); n > 0; --n) start += std::string(pieces[random(6)]) + "\n";
        Buffer text{"ranges", Buffer::Flags::None, lines_of(start)};
        // The text is read again at each call, so the coordinate is valid for the buffer as it
        // stands after the earlier steps.
        auto random_coord = [&]
        { return coord_of(text_of(text), random((int)text_of(text).size() - 1)); };
        auto at_line_starts = [&]
        {
            Selections sels;
            // Each line start is taken with a chance of three in four. The fallback below keeps
            // the list from being empty when no line was picked.
            for (LineCount line = 0; line < text.line_count(); ++line)
                if (random(3) != 0) sels.push_back(Selection{{line, 0}});
            if (sels.empty()) sels.push_back(Selection{{0, 0}});
            return SelectionList{text, std::move(sels)};
        };
        for (int step = 0; step < 8; ++step)
        {
            switch (random(5))
            {
            case 0:
                // The index starts at 1 to leave out the first piece, so one of the other six is
                // inserted.
                text.insert(random_coord(), pieces[1 + random(5)]);
                break;
            case 1:
            {
                const BufferCoord begin = random_coord();
                // Erases one whole character, up to the start of the next, which may be a newline
                // and so join two lines.
                text.erase(begin, text.char_next(begin));
                break;
            }
            case 2:
                at_line_starts().erase();
                break;
            case 3:
            {
                const char* typed = pieces[1 + random(5)];
                at_line_starts().for_each([&](size_t, Selection& sel)
                                          { insert(text, sel, sel.cursor(), typed); });
                break;
            }
            default:
                text.commit_undo_group();
                if (random(1))
                    text.undo((size_t)random(3));
                else
                    text.redo((size_t)random(3));
                break;
            }
            // Committing after about one step in three gives undo groups that span varying numbers
            // of steps, so one undo can replay changes running in both directions.
            if (random(2) == 0) text.commit_undo_group();
        }
        // Starting from each timestamp tries every suffix of the change record, and so different
        // ways of cutting the same history into runs.
        for (size_t timestamp = 0; timestamp < text.timestamp(); ++timestamp)
            ASSERT_EQ(describe(text, compute_modified_ranges(text, timestamp)),
                      describe(text, slow_modified_ranges(text, timestamp)))
                << "round " << round << " since " << timestamp << " in '" << text_of(text) << "'";
    }
}

TEST_F(SelectionTest, DescriptionsInEachUnit)
{
    Buffer text{"desc", Buffer::Flags::None, lines_of("a\n\tb\xc3\xa9\xe4\xb8\x80z\nxyz\n")};
    const Selection first{{0, 0}};
    for (ColumnType type : {ColumnType::Byte, ColumnType::Codepoint, ColumnType::DisplayColumn})
        EXPECT_EQ(str(selection_to_string(type, text, first, 4)), "1.1,1.1");

    // From the two-byte character to "z". Descriptions count from one, so the bytes are 3 to 8 and
    // the characters 3 to 5. With a tab stop of 4, "b" is in display column 5, the next character
    // in 6, the wide one in 7 and 8, and "z" in 9.
    const Selection after_tab = sel(1, 2, 1, 7);
    EXPECT_EQ(str(selection_to_string(ColumnType::Byte, text, after_tab, 4)), "2.3,2.8");
    EXPECT_EQ(str(selection_to_string(ColumnType::Codepoint, text, after_tab, 4)), "2.3,2.5");
    EXPECT_EQ(str(selection_to_string(ColumnType::DisplayColumn, text, after_tab, 4)), "2.6,2.9");
    EXPECT_EQ(str(selection_to_string(ColumnType::DisplayColumn, text, sel(1, 1, 1, 1), 4)),
              "2.5,2.5");

    // The anchor is written first and the cursor second, so the direction survives the round trip
    // through text.
    const Selection backward = sel(2, 2, 0, 0);
    EXPECT_EQ(str(selection_to_string(ColumnType::Byte, text, backward, 4)), "3.3,1.1");
    EXPECT_EQ(selection_from_string(ColumnType::Byte, text, "3.3,1.1", 4), backward);

    struct
    {
        ColumnType type;
        const char* desc;
        const char* error;
    } failures[] = {
        {ColumnType::Byte, "0.1,1.1", "coordinate 0.1 does not exist in buffer"},
        {ColumnType::Byte, "1.1", "'1.1' does not follow <line>.<column>,<line>.<column> format"},
        {ColumnType::Byte, "1,1.1",
         "'1,1.1' does not follow <line>.<column>,<line>.<column> format"},
        {ColumnType::Byte, "1.1,1.x", "x is not a number"},
        {ColumnType::Byte, "y.x,1.1", "x is not a number"},
        {ColumnType::Byte, "1.1.1,1.1", "1.1 is not a number"},
        {ColumnType::Codepoint, "1.3,1.1", "coordinate 1.3 does not exist in buffer"},
        {ColumnType::Codepoint, "4.1,1.1", "coordinate 4.1 does not exist in buffer"},
        {ColumnType::DisplayColumn, "2.11,1.1", "coordinate 2.11 does not exist in buffer"},
    };
    for (auto& failure : failures)
        EXPECT_EQ(error_of([&] { selection_from_string(failure.type, text, failure.desc, 4); }),
                  failure.error)
            << failure.desc;

    // Bytes beyond the text are clamped by the list reader.
    const String far[] = {"9.9,2.40"};
    SelectionList clamped =
        selection_list_from_strings(text, ColumnType::Byte, far, text.timestamp(), 0, 4);
    EXPECT_EQ(clamped[0], sel(2, 3, 1, 8));

    // The last two both lie beyond the buffer, so they are clamped to the same final newline and
    // merged. The main index, given as 2, follows its selection to 1.
    const String beyond[] = {"1.1,1.1", "5.1,5.2", "6.1,6.1"};
    SelectionList merged =
        selection_list_from_strings(text, ColumnType::Byte, beyond, text.timestamp(), 2, 4);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[1], sel(2, 3, 2, 3));
    EXPECT_EQ(merged.main_index(), 1u);
}

TEST_F(SelectionTest, DescriptionListsCheckTimestampsAndMerge)
{
    const String descs[] = {"1.2,1.5", "1.4,1.7", "2.1,2.1"};
    SelectionList list =
        selection_list_from_strings(buffer, ColumnType::Byte, descs, buffer.timestamp(), 1, 8);
    // The first two cover columns 1 to 4 and 3 to 6 and merge into 1 to 6, so the main index given
    // as 1 becomes 0.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.main_index(), 0u);
    EXPECT_EQ(list[0], sel(0, 1, 0, 6));

    const size_t old = buffer.timestamp();
    buffer.insert({0, 0}, "new\n");
    buffer.erase({1, 0}, {1, 1});
    SelectionList moved = selection_list_from_strings(buffer, ColumnType::Byte, descs, old, 2, 8);
    EXPECT_EQ(moved[0], sel(1, 0, 1, 5));
    EXPECT_EQ(moved[1], sel(2, 0, 2, 0));
    EXPECT_EQ(moved.main_index(), 1u);
    EXPECT_EQ(moved.timestamp(), buffer.timestamp());

    // An older timestamp is accepted for byte columns only; the same descriptions in another unit
    // are refused.
    EXPECT_EQ(
        error_of([&]
                 { selection_list_from_strings(buffer, ColumnType::Codepoint, descs, old, 0, 8); }),
        "invalid timestamp '" + std::to_string(old) + "'");
    // A timestamp the buffer has not reached yet is refused even in bytes.
    EXPECT_EQ(error_of(
                  [&] {
                      selection_list_from_strings(buffer, ColumnType::Byte, descs,
                                                  buffer.timestamp() + 1, 0, 8);
                  }),
              "invalid timestamp '" + std::to_string(buffer.timestamp() + 1) + "'");
    EXPECT_EQ(
        error_of([&] { selection_list_from_strings(buffer, ColumnType::Byte, {}, old, 0, 8); }),
        "empty selection description");
    // Three descriptions allow the indices 0 to 2, so 3 is the first invalid one.
    EXPECT_EQ(
        error_of([&] { selection_list_from_strings(buffer, ColumnType::Byte, descs, old, 3, 8); }),
        "invalid main selection index");
}

// Lists written in each unit read back as the same selections, main first.
TEST_F(SelectionTest, DescriptionsRoundTrip)
{
    std::mt19937 rng{4242};
    auto random = [&](int max) { return std::uniform_int_distribution<int>{0, max}(rng); };
    const char* const pieces[] = {"a", "\t", "\xc3\xa9", "\xe4\xb8\x80", "\n", "  ", "z\n"};
    for (int round = 0; round < 300; ++round)
    {
        std::string content;
        for (int n = random(12); n >= 0; --n) content += pieces[random(6)];
        if (content.back() != '\n') content += '\n';
        Buffer text{"round", Buffer::Flags::None, lines_of(content)};

        // Selections on character starts only: other units cannot name the rest.
        std::vector<int> starts;
        // In UTF-8 the continuation bytes have the form 10xxxxxx, so masking with 0xC0 and
        // comparing with 0x80 filters them out and leaves the first byte of each character.
        for (int i = 0; i < (int)content.size(); ++i)
            if ((content[i] & 0xC0) != 0x80) starts.push_back(i);
        Selections sels;
        for (int n = random(4); n >= 0; --n)
            sels.push_back(Selection{coord_of(content, starts[random((int)starts.size() - 1)]),
                                     coord_of(content, starts[random((int)starts.size() - 1)])});
        SelectionList list{text, sels};
        // Set before sorting and merging, so the main selection also has to be followed to its new
        // index.
        list.set_main_index(random((int)sels.size() - 1));
        list.sort_and_merge_overlapping();
        const ColumnCount tabstop = 1 + random(7);

        for (ColumnType type : {ColumnType::Byte, ColumnType::Codepoint, ColumnType::DisplayColumn})
        {
            const String desc = selection_list_to_string(type, list, tabstop);
            Vector<String> parts;
            // Splits the list at its spaces. The iterator steps over a space only when there is
            // one, since moving past the end would be undefined.
            for (auto it = desc.begin(); it != desc.end();)
            {
                auto space = std::find(it, desc.end(), ' ');
                parts.push_back(String{it, space});
                it = space == desc.end() ? space : space + 1;
            }
            // The main selection is written first, hence the main index 0 here.
            SelectionList read =
                selection_list_from_strings(text, type, parts, text.timestamp(), 0, tabstop);
            ASSERT_EQ(read.size(), list.size()) << str(desc);
            // The written order starts at the main selection and wraps around, so both lists are
            // compared from their main index onward, modulo the size, wherever that index ended
            // up.
            for (size_t i = 0; i < list.size(); ++i)
                EXPECT_EQ(read[(read.main_index() + i) % read.size()],
                          list[(list.main_index() + i) % list.size()])
                    << str(desc);
        }
    }
}

// Passes of edits at many selections, most of them on a few long lines (so
// that each line is edited many times in a row), with texts with and without
// newlines, overlapping and adjacent selections, erasures that join lines,
// and undo, redo and moves in the history of such passes. After each step:
// the text is the flat text with the step's modifications applied; each
// change record is the one that edit makes applied on its own to the flat
// text; selections carried by the list's update stand where a per-change
// model puts them; the modified ranges match their slow form; the line
// modifications turn the old lines into the new; and lines read whole, by
// byte and through iterators agree.
TEST_F(SelectionTest, PassesOnLongLinesAgainstAFlatModel)
{
    std::mt19937 rng{2053};
    auto random = [&](int max) { return std::uniform_int_distribution<int>{0, max}(rng); };
    const char* const typed[] = {" ", "\n", ",\n  ", "ab", "\xc3\xa9", "\n\n", "x\ny"};
    for (int round = 0; round < 40; ++round)
    {
        std::string start;
        for (int line = random(7); line >= 0; --line)
        {
            // One line in three is short, up to 10 characters; the others have 250 to 650.
            const int length = random(2) == 0 ? random(10) : 250 + random(400);
            for (int i = 0; i < length; ++i) start += random(5) == 0 ? ',' : (char)('a' + random(25));
            start += '\n';
        }
        Buffer text{"passes", Buffer::Flags::None, lines_of(start)};
        FlatModel model{start, {}, {}};

        auto random_selections = [&](int count, bool one_line)
        {
            const int size = (int)model.text.size();
            // With one_line set, the anchors and cursors start from offsets between this one and
            // the end of its line, newline included, so that many edits fall on the same line.
            const int first = random(size - 1);
            const int line_end = (int)model.text.find('\n', first);
            Selections sels;
            for (int n = count; n > 0; --n)
            {
                const int a = one_line ? first + random(line_end - first) : random(size - 1);
                // Half of the products are zero, giving single characters; the others reach up to
                // six further, possibly onto the next line. The bound keeps them inside the text.
                const int c = std::min(size - 1, a + random(2) * random(3));
                sels.push_back(random(1) ? Selection{coord_of(model.text, a), coord_of(model.text, c)}
                                         : Selection{coord_of(model.text, c), coord_of(model.text, a)});
            }
            SelectionList list{text, std::move(sels)};
            list.sort();
            return list;
        };

        for (int step = 0; step < 12; ++step)
        {
            SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
            const size_t timestamp = text.timestamp();
            const std::string before_step = model.text;
            // The size of the open undo group before the step, so that the modifications the step
            // adds can be told from those already there.
            const size_t group_size = text.current_undo_group().size();
            const auto& history = text.history();
            // Merged: the updaters carry a sorted, disjoint list.
            SelectionList tracked = random_selections(1 + random(6), false);
            tracked.merge_overlapping();
            std::vector<int> positions;
            for (const Selection& s : tracked)
                positions.insert(positions.end(), {offset_of(model.text, s.anchor()),
                                                   offset_of(model.text, s.cursor())});
            model.track(positions);

            // The modifications the step applies, in order.
            std::vector<Buffer::Modification> applied;
            // Undo applies the inverse of each modification from the last to the first, while redo
            // applies them in their original order.
            auto replay = [&](const Buffer::UndoGroup& group, bool reverse)
            {
                if (reverse)
                    for (auto it = group.rbegin(); it != group.rend(); ++it)
                        applied.push_back(it->inverse());
                else
                    applied.insert(applied.end(), group.begin(), group.end());
            };
            // Eight values for seven branches: 6 and 7 both end in the default one, which only
            // commits and so also covers steps without any change.
            const int op = random(7);
            SCOPED_TRACE(testing::Message() << "operation " << op);
            const int count = 1 + random(40);
            const std::string one = typed[random(6)];
            switch (op)
            {
            case 0: // typing at every cursor, as insert mode does
            {
                SelectionList list = random_selections(count, random(3) != 0);
                list.for_each([&](size_t, Selection& s)
                              { insert(text, s, s.cursor(), {one.data(), (int)one.size()}); },
                              true);
                break;
            }
            case 1:
            {
                SelectionList list = random_selections(count, random(3) != 0);
                list.merge_overlapping();
                const Vector<String> strings{String{one.data(), (int)one.size()}, String{"q"}, String{}};
                // Passes one to three of the strings, so there are often fewer strings than
                // selections and the last one passed is reused.
                list.replace({strings.data(), (size_t)random(2) + 1});
                break;
            }
            case 2:
                random_selections(count, random(3) != 0).erase();
                break;
            case 3: // one edit at each place, from the last to the first
            {
                SelectionList list = random_selections(count, random(3) != 0);
                list.merge_overlapping();
                // Going from the last selection to the first keeps the remaining coordinates
                // valid, because each edit lies after them. The merge above matters for the same
                // reason: overlapping selections could be cut by an earlier edit.
                for (size_t i = list.size(); i-- > 0;)
                {
                    if (random(1))
                        text.insert(list[i].cursor(), {one.data(), (int)one.size()});
                    else
                        text.erase(list[i].min(), text.char_next(list[i].max()));
                }
                break;
            }
            case 4:
            {
                text.commit_undo_group();
                const int steps = random(2);
                // The modifications must be collected before the undo, which moves the current
                // history entry. An undo takes back the current entry's own group and then goes to
                // its parent, stopping at the entry without one.
                auto id = text.current_history_id();
                for (int i = 0; i < steps and history[(size_t)id].parent != Buffer::HistoryId::Invalid; ++i)
                {
                    replay(history[(size_t)id].undo_group, true);
                    id = history[(size_t)id].parent;
                }
                text.undo((size_t)steps);
                break;
            }
            case 5:
            {
                text.commit_undo_group();
                const int steps = random(2);
                auto id = text.current_history_id();
                // The mirror of the undo walk: first step to the redo child, then take that
                // child's group, as the current entry is already applied.
                for (int i = 0; i < steps and history[(size_t)id].redo_child != Buffer::HistoryId::Invalid; ++i)
                {
                    id = history[(size_t)id].redo_child;
                    replay(history[(size_t)id].undo_group, false);
                }
                text.redo((size_t)steps);
                break;
            }
            default:
                text.commit_undo_group();
                break;
            }
            if (op <= 3)
            {
                // Operations 0 to 3 do not commit, so the group only grows during them, and what
                // lies beyond its old size is exactly what the step did. Undo and redo have filled
                // the list themselves.
                const Buffer::UndoGroup& group = text.current_undo_group();
                applied.insert(applied.end(), group.begin() + (ptrdiff_t)group_size, group.end());
            }

            // The records as each edit makes them on its own.
            const ConstArrayView<Buffer::Change> changes = text.changes_since(timestamp);
            ASSERT_EQ(changes.size(), applied.size());
            for (size_t i = 0; i < applied.size(); ++i)
            {
                const Buffer::Modification& modification = applied[i];
                // The model advances one modification at a time, so each coordinate is read in the
                // text as it was at that moment. The copy is needed because the end of an erasure
                // exists only in the text before it, while the end of an insertion has to be
                // looked up in the text after it.
                const std::string before = model.text;
                const int offset = offset_of(before, modification.coord);
                const int length = (int)modification.content->strview().length();
                ASSERT_LE(offset, (int)before.size()) << "modification " << i << " at "
                    << (int)modification.coord.line << "." << (int)modification.coord.column
                    << " of '" << before << "'";
                Buffer::Change expected;
                if (modification.type == Buffer::Modification::Insert)
                {
                    model.insert(offset, str(modification.content->strview()));
                    expected = {Buffer::Change::Insert, modification.coord,
                                coord_of(model.text, offset + length)};
                }
                else
                {
                    model.erase(offset, length);
                    expected = {Buffer::Change::Erase, modification.coord,
                                coord_of(before, offset + length)};
                }
                ASSERT_EQ(changes[i].type, expected.type) << "change " << i;
                ASSERT_EQ(changes[i].begin, expected.begin) << "change " << i;
                ASSERT_EQ(changes[i].end, expected.end) << "change " << i;
            }
            ASSERT_EQ(text_of(text), model.text);

            // Reads by byte, by line and through an iterator.
            const int offset = random((int)model.text.size() - 1);
            const BufferCoord coord = coord_of(model.text, offset);
            EXPECT_EQ(text.byte_at(coord), model.text[offset]);
            // Both sides stop at the end of the text when fewer than 20 bytes remain.
            EXPECT_EQ(str(text.string(coord, text.advance(coord, 20))), model.text.substr(offset, 20));
            std::string read;
            for (BufferIterator it = text.iterator_at(coord); it != text.end() and read.size() < 20; ++it)
                read += *it;
            EXPECT_EQ(read, model.text.substr(offset, 20));

            // Positions: per-change mapping, then clamped.
            std::ostringstream os;
            os << "positions:";
            for (int p : model.positions) os << " " << p;
            os << "\nchanges:";
            for (const Buffer::Change& change : changes)
                os << " " << (change.type == Buffer::Change::Insert ? "+" : "-")
                   << (int)change.begin.line << "." << (int)change.begin.column << "-"
                   << (int)change.end.line << "." << (int)change.end.column;
            SCOPED_TRACE(os.str());
            model.settle(changes);
            // With false the selections are not merged, so each still pairs with its two model
            // positions; a plain update() would join those that have come to overlap.
            tracked.update(false);
            ASSERT_EQ(tracked.size() * 2, model.positions.size());
            const int last = (int)model.text.size() - 1;
            for (size_t i = 0; i < tracked.size(); ++i)
            {
                // The model can leave a position past the text when its end was erased, so it is
                // limited to the last character, where the list keeps its selections.
                EXPECT_EQ(tracked[i].anchor(), coord_of(model.text, std::min(model.positions[2 * i], last))) << i;
                EXPECT_EQ((BufferCoord)tracked[i].cursor(),
                          coord_of(model.text, std::min(model.positions[2 * i + 1], last))) << i;
            }
            ASSERT_EQ(describe(text, compute_modified_ranges(text, timestamp)),
                      describe(text, slow_modified_ranges(text, timestamp)));

            // Line modifications: applied to the old lines, they give the new.
            auto lines_in = [](const std::string& flat)
            {
                std::vector<std::string> lines;
                for (size_t pos = 0; pos < flat.size();)
                {
                    // Relies on the text ending with a newline: without one, find would return
                    // npos, the sum would wrap to 0 and the loop would not advance.
                    const size_t eol = flat.find('\n', pos) + 1;
                    lines.push_back(flat.substr(pos, eol - pos));
                    pos = eol;
                }
                return lines;
            };
            const std::vector<std::string> old_lines = lines_in(before_step),
                                           new_lines = lines_in(model.text);
            std::vector<std::string> rebuilt;
            int old_line = 0;
            for (const LineModification& modif : compute_line_modifications(text, timestamp))
            {
                // The modifications must come in line order without overlapping, or lines already
                // copied or skipped would be needed again.
                ASSERT_GE((int)modif.old_line, old_line);
                for (; old_line < (int)modif.old_line; ++old_line)
                    rebuilt.push_back(old_lines.at((size_t)old_line));
                // After the untouched lines are copied, the number rebuilt so far has to be the
                // line in the new text where this modification starts.
                ASSERT_EQ((int)rebuilt.size(), (int)modif.new_line);
                for (int n = 0; n < (int)modif.num_added; ++n)
                    rebuilt.push_back(new_lines.at((size_t)((int)modif.new_line + n)));
                old_line += (int)modif.num_removed;
            }
            for (; old_line < (int)old_lines.size(); ++old_line)
                rebuilt.push_back(old_lines.at((size_t)old_line));
            ASSERT_EQ(rebuilt, new_lines);
        }
    }
}
