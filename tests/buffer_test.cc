// Buffer text, coordinates, edits, change list and undo tree: fixed cases, and
// random editing against a flat string model that also carries selections
// through every change.
#include "buffer.hh"
#include "buffer_model.hh"
#include "exception.hh"
#include "line_modification.hh"
#include "selection.hh"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <random>
#include <sstream>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Checks single buffers, built without a manager, against expected texts, coordinates and change
// records. The fixed cases pin down edge rules such as the final newline, clamping and the shape
// of the undo tree; the random ones give the same operation to the buffer and to a flat string,
// then compare. The string side follows the buffer's rules by hand, so a change in those rules has
// to be made in both places. The last tests aim at the storage of a long line edited repeatedly
// and read it back in several ways. Random tests use fixed seeds, and their traces name the
// failing step.
struct BufferTest : testing::Test
{
    StringData::Registry registry;

    Buffer make(const std::string& text, Buffer::Flags flags = Buffer::Flags::None)
    {
        return Buffer{"test", flags, lines_of(text)};
    }
};

using Change = Buffer::Change;

void expect_change(const Change& change, Change::Type type, BufferCoord begin, BufferCoord end)
{
    EXPECT_EQ(change.type, type);
    EXPECT_EQ(change.begin, begin);
    EXPECT_EQ(change.end, end);
}

} // namespace

TEST_F(BufferTest, CoordinatesOfANewlineOnlyBuffer)
{
    Buffer buffer = make("\n");
    EXPECT_EQ(buffer.line_count(), 1);
    EXPECT_EQ(buffer.back_coord(), (BufferCoord{0, 0}));
    // The end coordinate is column 0 of the line after the last one. It can be compared and used
    // as a range end, but it holds no byte, hence `is_valid` refuses it.
    EXPECT_EQ(buffer.end_coord(), (BufferCoord{1, 0}));
    EXPECT_TRUE(buffer.is_valid({0, 0}));
    EXPECT_FALSE(buffer.is_valid({1, 0}));
    EXPECT_TRUE(buffer.is_end({1, 0}));
    // Construction counts as the first change: one insertion covering the whole text, so
    // timestamps start at 1 and a reader starting from 0 sees the initial content.
    EXPECT_EQ(buffer.timestamp(), 1u);
    expect_change(buffer.changes_since(0)[0], Change::Insert, {0, 0}, {1, 0});
    EXPECT_TRUE(buffer.changes_since(1).empty());
}

TEST_F(BufferTest, ByteAndCharacterSteps)
{
    Buffer abc = make("abc\n");
    EXPECT_EQ(abc.advance({0, 2}, -10), (BufferCoord{0, 0}));
    EXPECT_EQ(abc.advance({0, 2}, 10), (BufferCoord{1, 0}));

    Buffer three = make("abc\nde\nfghi\n");
    EXPECT_EQ(three.distance({2, 1}, {0, 3}), -three.distance({0, 3}, {2, 1}));
    EXPECT_EQ(three.distance({0, 3}, {2, 1}), 5);
    EXPECT_EQ(three.char_prev({2, 0}), (BufferCoord{1, 2}));
    EXPECT_EQ(three.next({0, 3}), (BufferCoord{1, 0}));
    EXPECT_EQ(three.prev({1, 0}), (BufferCoord{0, 3}));

    // The first line holds a three-byte character at bytes 1 to 3. The second holds the first two
    // bytes of such a character and then its newline, so a step from its start takes in all three
    // bytes and lands on the end coordinate.
    Buffer euro = make("a\xe2\x82\xac\n\xe2\x82\n");
    EXPECT_EQ(euro.char_next({0, 1}), (BufferCoord{0, 4}));
    EXPECT_EQ(euro.char_next({0, 4}), (BufferCoord{1, 0}));
    EXPECT_EQ(euro.char_next({1, 0}), (BufferCoord{2, 0})); // cut before the newline
    EXPECT_EQ(euro.char_prev({0, 4}), (BufferCoord{0, 1}));

    // Counting characters clamps to the last byte, whereas the byte steps above can reach the end
    // coordinate: from {0, 1} two steps reach {1, 0}, and five overshoot.
    EXPECT_EQ(euro.offset_coord(BufferCoord{0, 1}, CharCount{5}), euro.back_coord());
    EXPECT_EQ(euro.offset_coord(BufferCoord{0, 0}, CharCount{-3}), (BufferCoord{0, 0}));
    EXPECT_EQ(euro.offset_coord(BufferCoord{0, 4}, CharCount{-1}), (BufferCoord{0, 1}));
}

TEST_F(BufferTest, VerticalMotionKeepsTheColumn)
{
    Buffer buffer = make("abcdef\nab\n\nabcdefgh\n");
    // The target remembers the wanted column while the cursor is held back by short lines: 4
    // becomes column 1 on `ab`, 0 on the empty line, and 4 again on the last.
    BufferCoordAndTarget coord{0, 4};
    coord = buffer.offset_coord(coord, LineCount{1}, ColumnCount{8});
    EXPECT_EQ((BufferCoord)coord, (BufferCoord{1, 1})); // last character before the newline
    EXPECT_EQ(coord.target, 4);
    coord = buffer.offset_coord(coord, LineCount{1}, ColumnCount{8});
    EXPECT_EQ((BufferCoord)coord, (BufferCoord{2, 0}));
    coord = buffer.offset_coord(coord, LineCount{1}, ColumnCount{8});
    EXPECT_EQ((BufferCoord)coord, (BufferCoord{3, 4}));

    BufferCoordAndTarget eol{0, 6, 2147483647};
    eol = buffer.offset_coord(eol, LineCount{1}, ColumnCount{8});
    EXPECT_EQ((BufferCoord)eol, (BufferCoord{1, 2})); // rests on the newline
    eol = buffer.offset_coord(eol, LineCount{10}, ColumnCount{8});
    EXPECT_EQ((BufferCoord)eol, (BufferCoord{3, 8}));
}

TEST_F(BufferTest, ClampAndCopies)
{
    Buffer buffer = make("abc\nde\n");
    EXPECT_EQ(buffer.clamp({7, 3}), buffer.back_coord());
    EXPECT_EQ(buffer.clamp({0, -4}), (BufferCoord{0, 0}));
    EXPECT_EQ(buffer.clamp({0, 9}), (BufferCoord{0, 3}));
    EXPECT_EQ(str(buffer.string({0, 2}, {5, 0})), "c\nde\n");
    EXPECT_EQ(str(buffer.string({0, 1}, {1, 1})), "bc\nd");
    EXPECT_EQ(str(buffer.substr({0, 1}, {0, 3})), "bc");
}

TEST_F(BufferTest, IteratorOperations)
{
    Buffer buffer = make("ab\ncd\n");
    BufferIterator it = buffer.end();
    EXPECT_EQ((--it).coord(), (BufferCoord{1, 2}));
    EXPECT_EQ((it++).coord(), (BufferCoord{1, 2}));
    EXPECT_EQ(it, buffer.end());
    // Postfix steps hand back the old position: {2, 0} is returned while the iterator already
    // stands on the last newline, byte 5. Three back gives byte 2, which is {0, 2}, and two on
    // gives byte 4, the `d`.
    EXPECT_EQ((it--).coord(), (BufferCoord{2, 0}));
    EXPECT_EQ(*it, '\n');
    it -= 3;
    EXPECT_EQ((BufferCoord)it, (BufferCoord{0, 2}));
    it += 2;
    EXPECT_EQ(*it, 'd');
    EXPECT_TRUE(buffer.begin() < it);
    EXPECT_EQ((buffer.begin() + 100).coord(), buffer.end_coord());
    EXPECT_TRUE(static_cast<bool>(buffer.begin()));
}

TEST_F(BufferTest, InsertSplitsAndJoinsLines)
{
    Buffer two = make("x\ny\n");
    // Text added at the end without a final newline gets one, and the undo record must hold it
    // too; otherwise undoing would leave a stray newline behind.
    EXPECT_EQ(two.insert(two.end_coord(), "abc"), (BufferRange{{2, 0}, {3, 0}}));
    EXPECT_EQ(text_of(two), "x\ny\nabc\n");
    EXPECT_EQ(str(two.current_undo_group().back().content->strview()), "abc\n");

    Buffer one = make("12\n");
    // The line `12` is cut at the insertion point: its head joins the first inserted piece and its
    // tail the last, giving `1a` and `b2`. The returned end lies just after the inserted `b`.
    EXPECT_EQ(one.insert({0, 1}, "a\nb"), (BufferRange{{0, 1}, {1, 1}}));
    EXPECT_EQ(text_of(one), "1a\nb2\n");
    expect_change(one.changes_since(1)[0], Change::Insert, {0, 1}, {1, 1});

    Buffer x = make("x\n");
    EXPECT_EQ(x.insert({0, 0}, "t\n"), (BufferRange{{0, 0}, {1, 0}}));
    EXPECT_EQ(text_of(x), "t\nx\n");
    EXPECT_EQ(x.insert({0, 1}, ""), (BufferRange{{0, 1}, {0, 1}}));
    EXPECT_EQ(x.timestamp(), 2u);
}

TEST_F(BufferTest, EraseKeepsAFinalNewline)
{
    Buffer all = make("ab\ncd\n");
    // Erasing everything must leave one newline, since a buffer has at least one line. The
    // recorded change therefore ends at {1, 2}, before that newline, instead of at the end
    // coordinate.
    EXPECT_EQ(all.erase({0, 0}, all.end_coord()), (BufferCoord{0, 0}));
    EXPECT_EQ(text_of(all), "\n");
    expect_change(all.changes_since(1)[0], Change::Erase, {0, 0}, {1, 2});

    Buffer four = make("a\nb\nc\nd\n");
    four.erase({2, 0}, four.end_coord());
    EXPECT_EQ(text_of(four), "a\nb\n");
    expect_change(four.changes_since(1)[0], Change::Erase, {2, 0}, {4, 0});

    Buffer tail = make("a\nbcdef\n");
    tail.erase({1, 3}, tail.end_coord());
    EXPECT_EQ(text_of(tail), "a\nbcd\n");

    EXPECT_EQ(tail.erase({1, 1}, {1, 1}), (BufferCoord{1, 1}));
    EXPECT_EQ(tail.timestamp(), 2u);
}

TEST_F(BufferTest, ReplaceRecordsAtMostAnEraseAndAnInsert)
{
    Buffer buffer = make("abc\ndef\n");
    EXPECT_EQ(buffer.replace({0, 1}, {1, 1}, "bc\nd"), (BufferRange{{0, 1}, {1, 1}}));
    EXPECT_EQ(buffer.timestamp(), 1u);

    EXPECT_EQ(buffer.replace({1, 0}, buffer.end_coord(), "xyz\n"),
              (BufferRange{{1, 0}, buffer.end_coord()}));
    EXPECT_EQ(text_of(buffer), "abc\nxyz\n");
    EXPECT_EQ(buffer.current_undo_group().size(), 2u);
}

TEST_F(BufferTest, ReadOnlyRefusesEditsAndUndo)
{
    Buffer buffer = make("abc\n", Buffer::Flags::ReadOnly);
    auto message = [](auto&& edit)
    {
        try
        {
            edit();
        }
        catch (runtime_error& error)
        {
            return str(error.what());
        }
        return std::string{"no error"};
    };
    EXPECT_EQ(message([&] { buffer.insert({0, 0}, "x"); }), "buffer is read-only");
    EXPECT_EQ(message([&] { buffer.erase({0, 0}, {0, 1}); }), "buffer is read-only");
    EXPECT_EQ(message([&] { buffer.replace({0, 0}, {0, 1}, "x"); }), "buffer is read-only");
    EXPECT_EQ(message([&] { buffer.undo(); }), "buffer is read-only");
    EXPECT_EQ(message([&] { buffer.redo(); }), "buffer is read-only");
    // The id to come names no node yet, so the move returns false without the read-only error; the
    // first node exists, and moving there gets as far as the error.
    EXPECT_FALSE(buffer.move_to(buffer.next_history_id()));
    EXPECT_EQ(message([&] { buffer.move_to(Buffer::HistoryId::First); }), "buffer is read-only");
    EXPECT_EQ(buffer.timestamp(), 1u);

    buffer.reload(lines_of("new\n"));
    EXPECT_EQ(text_of(buffer), "new\n");
}

TEST_F(BufferTest, UndoTreeBranches)
{
    Buffer buffer = make("\n");
    EXPECT_FALSE(buffer.undo());
    EXPECT_FALSE(buffer.redo());

    buffer.insert({0, 0}, "a");
    buffer.commit_undo_group();
    buffer.insert({0, 1}, "b");
    buffer.commit_undo_group();
    EXPECT_TRUE(buffer.undo());
    buffer.insert({0, 1}, "c");
    buffer.commit_undo_group();
    // Four nodes: the root 0, `a` as 1, then `b` as 2 and `c` as 3, both children of 1. The new
    // branch becomes the one redo would follow, but node 2 stays reachable by id.
    ASSERT_EQ(buffer.history().size(), 4u);
    EXPECT_EQ(buffer.history()[3].parent, Buffer::HistoryId{1});
    EXPECT_EQ(buffer.history()[1].redo_child, Buffer::HistoryId{3});
    EXPECT_EQ(text_of(buffer), "ac\n");

    EXPECT_TRUE(buffer.move_to(Buffer::HistoryId{2}));
    EXPECT_EQ(text_of(buffer), "ab\n");
    // Moving to node 2 goes up from 3 to 1 and down again, and redirects the redo path on the way,
    // which is why the later redo from the root arrives at `ab`.
    EXPECT_EQ(buffer.history()[1].redo_child, Buffer::HistoryId{2});

    EXPECT_TRUE(buffer.undo(3));
    EXPECT_EQ(text_of(buffer), "\n");
    EXPECT_TRUE(buffer.redo(5));
    EXPECT_EQ(text_of(buffer), "ab\n");
}

TEST_F(BufferTest, PendingEditsAndUndo)
{
    Buffer buffer = make("x\n");
    buffer.insert({0, 0}, "a");
    buffer.commit_undo_group();
    EXPECT_EQ(*buffer.last_modification_coord(), (BufferCoord{0, 0}));
    // With `b` still pending, the last modification is that of the committed node. Undo first
    // turns the pending edit into node 2, then reverts it, which leaves the text of node 1.
    buffer.insert({0, 2}, "b");
    EXPECT_EQ(*buffer.last_modification_coord(), (BufferCoord{0, 0}));
    EXPECT_TRUE(buffer.undo());
    // Pending edits block redo, because the redo records describe the text without them; the
    // refused call keeps the edit pending.
    buffer.insert({0, 1}, "c");
    EXPECT_FALSE(buffer.redo());
    EXPECT_EQ(buffer.current_undo_group().size(), 1u);

    // Moving to the current node commits, then reverts the pending edits.
    EXPECT_TRUE(buffer.move_to(buffer.current_history_id()));
    EXPECT_EQ(text_of(buffer), "ax\n");
    EXPECT_EQ(buffer.history().size(), 4u);
}

TEST_F(BufferTest, ModifiedOnlyForFileBuffers)
{
    Buffer scratch = make("x\n");
    scratch.insert({0, 0}, "a");
    EXPECT_FALSE(scratch.is_modified());

    Buffer file{"/tmp", Buffer::Flags::File | Buffer::Flags::New, lines_of("x\n")};
    EXPECT_EQ(str(file.name()), "/tmp");
    EXPECT_FALSE(file.is_modified());
    file.insert({0, 0}, "a");
    EXPECT_TRUE(file.is_modified());
    file.notify_saved({});
    EXPECT_FALSE(file.is_modified());
    EXPECT_FALSE(file.flags() & Buffer::Flags::New);
    file.insert({0, 0}, "b");
    file.commit_undo_group();
    EXPECT_TRUE(file.is_modified());
    // Modified means away from the saved state, not edited since saving: undoing `b` returns to
    // that state and clears it.
    file.undo();
    EXPECT_FALSE(file.is_modified());
}

TEST_F(BufferTest, NoUndoBuffersKeepOneNode)
{
    Buffer buffer = make("a\nb\n", Buffer::Flags::NoUndo);
    buffer.insert({0, 0}, "x");
    buffer.commit_undo_group();
    EXPECT_EQ(buffer.history().size(), 1u);
    const size_t before = buffer.timestamp();
    buffer.reload(lines_of("c\n"));
    ASSERT_EQ(buffer.timestamp(), before + 2);
    expect_change(buffer.changes_since(before)[0], Change::Erase, {0, 0}, {2, 0});
    expect_change(buffer.changes_since(before)[1], Change::Insert, {0, 0}, {1, 0});
    EXPECT_EQ(buffer.history().size(), 1u);
}

TEST_F(BufferTest, ReloadIsOneUndoStepSharingKeptLines)
{
    Buffer buffer = make("a\nb\nc\nd\n");
    // The raw pointer is compared rather than the text, to show that the unchanged line keeps its
    // storage instead of getting an equal copy from the new lines.
    const StringData* kept = buffer.line_storage(0).get();
    const size_t before = buffer.timestamp();
    buffer.reload(lines_of("a\nb\nc\nd\n"));
    EXPECT_EQ(buffer.timestamp(), before);
    EXPECT_EQ(buffer.history().size(), 1u);

    buffer.reload(lines_of("a\nx\nc\nd\ne\n"));
    EXPECT_EQ(text_of(buffer), "a\nx\nc\nd\ne\n");
    EXPECT_EQ(buffer.line_storage(0).get(), kept);
    EXPECT_EQ(buffer.history().size(), 2u);
    EXPECT_TRUE(buffer.undo());
    EXPECT_EQ(text_of(buffer), "a\nb\nc\nd\n");
}

// Random editing against a flat string: the text, the undo tree's snapshots,
// a tracked selection list against per-change position mapping, and the line
// modifications against a line diff of the snapshots.
TEST_F(BufferTest, RandomEditingAgainstAFlatModel)
{
    // The fixed seed makes a failure repeat; an added or reordered call to `random` shifts the
    // draws that follow and so changes the rest of the run.
    std::mt19937 rng{12345};
    auto random = [&](int max) { return std::uniform_int_distribution<int>{0, max}(rng); };
    const char* const pieces[] = {"a", "bc", "\n", "x\ny", "\xc3\xa9", "long piece\n\n", "z\n"};
    auto random_text = [&]
    {
        std::string res;
        // One to four pieces, so the result is not empty and calling `back()` on it is valid. Some
        // pieces hold several lines, and one is a two-byte character that edits may cut in half.
        for (int n = random(3); n >= 0; --n) res += pieces[random(6)];
        return res;
    };

    for (int round = 0; round < 60; ++round)
    {
        std::string start = "one\ntwo\nthree\n";
        Buffer buffer = make(start);
        FlatModel model{start, {}, {}};
        std::map<size_t, std::string> snapshots{{0, start}};

        auto random_coord = [&](bool allow_end)
        {
            const int offset = random((int)model.text.size() - (allow_end ? 0 : 1));
            return coord_of(model.text, offset);
        };

        auto new_selections = [&]
        {
            SelectionList::Selections sels;
            for (int n = random(4); n >= 0; --n)
                sels.push_back(Selection{random_coord(false), random_coord(false)});
            SelectionList list{buffer, sels};
            // Positions are taken after merging, as an anchor and cursor pair per selection in
            // list order; the comparison below relies on this pairing.
            list.sort_and_merge_overlapping();
            std::vector<int> positions;
            for (const Selection& sel : list)
            {
                positions.push_back(offset_of(model.text, sel.anchor()));
                positions.push_back(offset_of(model.text, sel.cursor()));
            }
            model.track(positions);
            return list;
        };
        SelectionList list = new_selections();

        auto replay = [&](const Buffer::UndoGroup& group, bool reverse)
        {
            // A record's coordinates fit the text as it was when the record was made, so undoing
            // has to run from the last record to the first. The model logs an edit for each, to
            // match the buffer's change list.
            if (reverse)
                for (auto it = group.rbegin(); it != group.rend(); ++it) model.apply(it->inverse());
            else
            {
                for (const Buffer::Modification& modification : group) model.apply(modification);
            }
        };
        auto snapshot_pending = [&]
        {
            // This has to come before the commit, while the pending group is still visible and its
            // coming id is still the next one. An empty group makes no node, so it stores nothing.
            if (not buffer.current_undo_group().empty())
                snapshots[(size_t)buffer.next_history_id()] = model.text;
        };

        for (int step = 0; step < 60; ++step)
        {
            const std::string before = model.text;
            const SelectionList list_before = list;
            const size_t timestamp = buffer.timestamp();
            SCOPED_TRACE(testing::Message()
                         << "round " << round << " step " << step << " text '" << before << "'");
            const auto& history = buffer.history();
            const int op = random(9);
            SCOPED_TRACE(testing::Message() << "operation " << op);
            switch (op)
            {
            case 0:
            case 1:
            {
                const BufferCoord pos = random_coord(true);
                std::string content = random_text();
                const int offset = offset_of(model.text, pos);
                buffer.insert(pos, {content.data(), (int)content.size()});
                // The buffer completes an unterminated insertion at the end, so the model has to
                // do the same before logging its length.
                if (offset == (int)model.text.size() and content.back() != '\n') content += '\n';
                model.insert(offset, content);
                break;
            }
            case 2:
            case 3:
            {
                BufferCoord begin = random_coord(false), end = random_coord(true);
                if (end < begin) std::swap(begin, end);
                buffer.erase(begin, end);
                int b = offset_of(model.text, begin), e = offset_of(model.text, end);
                // An erasure up to the end spares the last newline unless it begins at the start
                // of a later line. For `a`, `b` erased from {0, 1}, the end goes from 4 to 3 and
                // `a` with its newline remains; from {1, 0} it stays 4.
                if (e == (int)model.text.size() and
                    (begin.column != 0 or begin.line == 0 or b == (int)model.text.size()))
                    e = (int)model.text.size() - 1;
                // Empty erasures are not logged, as the buffer records none and the two lists must
                // have equal length.
                if (b < e) model.erase(b, e - b);
                break;
            }
            case 4:
            {
                BufferCoord begin = random_coord(false), end = random_coord(true);
                if (end < begin) std::swap(begin, end);
                const std::string content = random_text();
                buffer.replace(begin, end, {content.data(), (int)content.size()});
                const int b = offset_of(model.text, begin), e = offset_of(model.text, end);
                if (model.text.substr(b, e - b) == content) break;
                auto erase_to = [&](int stop)
                {
                    if (stop == (int)model.text.size() and (begin.column != 0 or begin.line == 0))
                        stop = (int)model.text.size() - 1;
                    if (b < stop) model.erase(b, stop - b);
                };
                auto insert = [&](std::string text)
                {
                    if (text.empty()) return;
                    if (b == (int)model.text.size() and text.back() != '\n') text += '\n';
                    model.insert(b, text);
                };
                if (e != (int)model.text.size() or content.empty() or content.back() != '\n')
                {
                    erase_to(e);
                    insert(content);
                }
                else
                {
                    // When both the range and the content end in the final newline, that newline
                    // stays put and neither record includes it. Replacing `def` and its newline,
                    // bytes 4 to 8, by `xyz` and a newline erases 4 to 7 and inserts three bytes.
                    erase_to((int)model.text.size() - 1);
                    insert(content.substr(0, content.size() - 1));
                }
                break;
            }
            case 5:
                snapshot_pending();
                buffer.commit_undo_group();
                break;
            case 6:
            {
                snapshot_pending();
                buffer.commit_undo_group();
                const int count = random(2);
                // The model walks the parents itself and stops at the root, whose parent is
                // Invalid, so that both the text and the node reached by undo are predicted rather
                // than read back.
                auto id = buffer.current_history_id();
                for (int i = 0;
                     i < count and history[(size_t)id].parent != Buffer::HistoryId::Invalid; ++i)
                {
                    replay(history[(size_t)id].undo_group, true);
                    id = history[(size_t)id].parent;
                }
                buffer.undo(count);
                EXPECT_EQ(buffer.current_history_id(), id);
                break;
            }
            case 7:
            {
                if (not buffer.current_undo_group().empty())
                {
                    EXPECT_FALSE(buffer.redo());
                    break;
                }
                const int count = random(2);
                auto id = buffer.current_history_id();
                for (int i = 0;
                     i < count and history[(size_t)id].redo_child != Buffer::HistoryId::Invalid;
                     ++i)
                {
                    id = history[(size_t)id].redo_child;
                    replay(history[(size_t)id].undo_group, false);
                }
                buffer.redo(count);
                EXPECT_EQ(buffer.current_history_id(), id);
                break;
            }
            case 8:
            {
                snapshot_pending();
                buffer.commit_undo_group();
                const auto target = (Buffer::HistoryId)random((int)history.size() - 1);
                // Up to the common ancestor, then down to the target.
                std::vector<Buffer::HistoryId> up, down;
                auto ancestors = [&](Buffer::HistoryId id)
                {
                    std::vector<Buffer::HistoryId> res;
                    for (; id != Buffer::HistoryId::Invalid; id = history[(size_t)id].parent)
                        res.push_back(id);
                    return res;
                };
                auto from = ancestors(buffer.current_history_id()), to = ancestors(target);
                // Both lists run from a node to the root, so shared ancestors sit at the back.
                // From 3 to 2, both under 1, the lists 3, 1, 0 and 2, 1, 0 shrink to 3 and 2: one
                // group reverted, one applied. Equal nodes leave both empty.
                while (not from.empty() and not to.empty() and from.back() == to.back())
                    from.pop_back(), to.pop_back();
                for (auto id : from) replay(history[(size_t)id].undo_group, true);
                for (auto it = to.rbegin(); it != to.rend(); ++it)
                    replay(history[(size_t)*it].undo_group, false);
                EXPECT_TRUE(buffer.move_to(target));
                EXPECT_EQ(buffer.current_history_id(), target);
                break;
            }
            case 9:
            {
                snapshot_pending();
                std::string text = random_text();
                if (text.empty() or text.back() != '\n') text += '\n';
                const size_t nodes = buffer.history().size();
                buffer.reload(lines_of(text));
                if (buffer.history().size() != nodes)
                {
                    // The model cannot foresee how a reload splits into edits, so it applies the
                    // records of the new node and checks the outcome against the loaded text.
                    // Joining adjacent records keeps its list as long as the change list.
                    for (const auto& modification : buffer.history().back().undo_group)
                        model.apply(modification, true);
                }
                EXPECT_EQ(model.text, text);
                break;
            }
            }

            ASSERT_EQ(text_of(buffer), model.text);
            SCOPED_TRACE(testing::Message() << "text after '" << model.text << "'");
            // Without pending edits the buffer stands on a node, whose text must be the same on
            // each visit; on the first visit it is stored.
            if (buffer.current_undo_group().empty())
            {
                auto it = snapshots.find((size_t)buffer.current_history_id());
                if (it == snapshots.end())
                    snapshots[(size_t)buffer.current_history_id()] = model.text;
                else
                    ASSERT_EQ(it->second, model.text) << "snapshot of the current node";
            }

            // Selections: per-change mapping, then clamp and merge.
            model.settle(buffer.changes_since(timestamp));
            list.update();
            std::vector<std::pair<int, int>> expected;
            for (size_t i = 0; i < model.positions.size(); i += 2)
            {
                const int last = (int)model.text.size() - 1;
                std::pair<int, int> sel{std::min(model.positions[i], last),
                                        std::min(model.positions[i + 1], last)};
                if (not expected.empty())
                {
                    auto& kept = expected.back();
                    const int kept_min = std::min(kept.first, kept.second);
                    const int kept_max = std::max(kept.first, kept.second);
                    const int sel_min = std::min(sel.first, sel.second);
                    const int sel_max = std::max(sel.first, sel.second);
                    // Ends are inclusive, so sharing one byte is an overlap: 2 to 5 and 5 to 9
                    // merge, 2 to 5 and 6 to 9 do not. The second form covers a selection that now
                    // starts before the kept one.
                    if (kept_min <= sel_min ? kept_max >= sel_min : kept_min <= sel_max)
                    {
                        const int lo = std::min(kept_min, sel_min),
                                  hi = std::max(kept_max, sel_max);
                        // The union takes the direction of the earlier selection: kept (5, 2) and
                        // (5, 9) give (9, 2).
                        kept = kept.first <= kept.second ? std::pair{lo, hi} : std::pair{hi, lo};
                        continue;
                    }
                }
                expected.push_back(sel);
            }
            // Old selections are measured in the old text, since their coordinates need not fit
            // the new one. The message is built only when an assertion fails.
            auto describe = [&]
            {
                std::ostringstream os;
                os << "before:";
                for (const Selection& sel : list_before)
                    os << " " << offset_of(before, sel.anchor()) << ","
                       << offset_of(before, sel.cursor());
                os << "\nchanges:";
                for (const Buffer::Change& change : buffer.changes_since(timestamp))
                    os << " " << (change.type == Buffer::Change::Insert ? "+" : "-")
                       << (int)change.begin.line << "." << (int)change.begin.column << "-"
                       << (int)change.end.line << "." << (int)change.end.column;
                os << "\nexpected:";
                for (auto& sel : expected) os << " " << sel.first << "," << sel.second;
                os << "\ngot:";
                for (const Selection& sel : list)
                    os << " " << offset_of(model.text, sel.anchor()) << ","
                       << offset_of(model.text, sel.cursor());
                return os.str();
            };
            ASSERT_EQ(list.size(), expected.size()) << describe();
            std::vector<int> positions;
            for (size_t i = 0; i < list.size(); ++i)
            {
                ASSERT_EQ(list[i].anchor(), coord_of(model.text, expected[i].first))
                    << i << describe();
                ASSERT_EQ((BufferCoord)list[i].cursor(), coord_of(model.text, expected[i].second))
                    << describe() << i;
                positions.push_back(expected[i].first);
                positions.push_back(expected[i].second);
            }
            // Merged pairs replace the model's positions, so both sides enter the next step with
            // the same selections. As merging can only lower their number, about one step in eight
            // draws a new list.
            model.track(positions);
            if (random(7) == 0) list = new_selections();

            // Line modifications: applying them to the old lines gives the new.
            const auto modifs = compute_line_modifications(buffer, timestamp);
            std::vector<std::string> old_lines, new_lines;
            for (auto* target : {&old_lines, &new_lines})
            {
                const std::string& text = target == &old_lines ? before : model.text;
                for (size_t pos = 0; pos < text.size();)
                {
                    // The final newline guarantees a match; without one the sum would wrap to 0
                    // and the loop would not end.
                    const size_t eol = text.find('\n', pos) + 1;
                    target->push_back(text.substr(pos, eol - pos));
                    pos = eol;
                }
            }
            std::vector<std::string> rebuilt;
            int old_line = 0;
            for (size_t i = 0; i < modifs.size(); ++i)
            {
                const LineModification& modif = modifs[i];
                if (i > 0)
                {
                    // Modifications must be in order and apart in old lines, because the
                    // rebuilding below is a single forward pass.
                    ASSERT_GE(modif.old_line, modifs[i - 1].old_line + modifs[i - 1].num_removed);
                }
                for (; old_line < (int)modif.old_line; ++old_line)
                    rebuilt.push_back(old_lines.at(old_line));
                ASSERT_EQ((int)rebuilt.size(), (int)modif.new_line);
                for (int n = 0; n < (int)modif.num_added; ++n)
                    rebuilt.push_back(new_lines.at((size_t)((int)modif.new_line + n)));
                old_line += (int)modif.num_removed;
            }
            for (; old_line < (int)old_lines.size(); ++old_line)
                rebuilt.push_back(old_lines.at(old_line));
            ASSERT_EQ(rebuilt, new_lines);
        }
    }
}

// Sweeps of edits at increasing or decreasing positions, as a command over one
// selection per line makes them, on buffers of many lines: reads through line
// access, coordinate arithmetic and iterators between the edits must see the
// text of a flat string; lines outside the edited span keep their storage; undo,
// redo and reload restore the texts.
TEST_F(BufferTest, SweepsOfEditsAgainstAFlatModel)
{
    std::mt19937 rng{4242};
    auto random = [&](int max) { return std::uniform_int_distribution<int>{0, max}(rng); };
    const char* const pieces[] = {"a", "bc", "\n", "x\ny\n", "\xc3\xa9", "\n\n\n\n\n", "z\n"};
    auto random_text = [&](int count)
    {
        std::string res;
        for (int n = random(count); n >= 0; --n) res += pieces[random(6)];
        return res;
    };

    auto check_reads = [&](const Buffer& buffer, const std::string& text)
    {
        const int size = (int)text.size();
        const int offset = random(size - 1);
        const BufferCoord coord = coord_of(text, offset);
        const int delta = random(40) - 20;
        SCOPED_TRACE(testing::Message() << "reading at " << offset << " by " << delta);
        const int moved = std::clamp(offset + delta, 0, size);
        EXPECT_EQ(buffer.advance(coord, delta), coord_of(text, moved));
        EXPECT_EQ(buffer.distance(coord, coord_of(text, moved)), moved - offset);
        EXPECT_EQ(str(buffer[coord.line]),
                  text.substr(offset - (int)coord.column,
                              text.find('\n', offset) + 1 - (offset - (int)coord.column)));
        BufferIterator it = buffer.iterator_at(coord);
        for (int i = offset; i < std::min(size, offset + 30); ++i, ++it)
            ASSERT_EQ(*it, text[i]) << "iterator byte " << i;
        EXPECT_EQ((buffer.iterator_at(coord) + delta).coord(), coord_of(text, moved));
    };

    for (int round = 0; round < 40; ++round)
    {
        std::string text;
        for (int n = random(150); n >= 0; --n) text += random_text(2) + "\n";
        Buffer buffer = make(text);
        bool reloaded = false;

        for (int sweep = 0; sweep < 12; ++sweep)
        {
            const bool forward = random(1);
            SCOPED_TRACE(testing::Message() << "round " << round << " sweep " << sweep
                                            << (forward ? " forward" : " backward"));
            const std::string before = text;
            // These copies keep the old lines alive, so that later pointer comparisons cannot be
            // fooled by reused memory, and add one reference to each.
            std::vector<StringDataPtr> storage;
            for (LineCount line = 0; line < buffer.line_count(); ++line)
                storage.push_back(buffer.line_storage(line));

            // Text before `head` and the last `tail` bytes are never edited.
            int head = (int)text.size(), tail = (int)text.size();
            int pos = forward ? random(5) : (int)text.size() - 1;
            for (int edits = random(30); edits > 0; --edits)
            {
                const int size = (int)text.size();
                const int offset = forward ? std::min(pos + random(8), size - 1)
                                           : std::max(pos - random(8), 0);
                // The range stops short of the final newline, so the string needs none of the
                // special handling the buffer gives to the end of the text.
                const int length = std::min(random(6), size - 1 - offset);
                const std::string content = random(2) ? random_text(3) : "";
                const BufferCoord begin = coord_of(text, offset);
                switch (random(2))
                {
                case 0:
                    if (content.empty()) continue;
                    buffer.insert(begin, {content.data(), (int)content.size()});
                    text.insert(offset, content);
                    tail = std::min(tail, size - offset);
                    break;
                case 1:
                    buffer.erase(begin, coord_of(text, offset + length));
                    text.erase(offset, length);
                    tail = std::min(tail, size - offset - length);
                    break;
                case 2:
                    buffer.replace(begin, coord_of(text, offset + length),
                                   {content.data(), (int)content.size()});
                    text.replace(offset, length, content);
                    tail = std::min(tail, size - offset - length);
                    break;
                }
                // `head` is an offset valid in both the old and the new text, because nothing
                // before it has changed; `tail` is counted from the end, which stays valid as the
                // text grows and shrinks.
                head = std::min(head, offset);
                pos = forward ? offset + (int)content.size() : offset;
                ASSERT_EQ(text_of(buffer), text);
                if (random(3) == 0) check_reads(buffer, text);
            }

            // Storage: the same through the gap and in the single array,
            // untouched outside the edited span, and dropped lines released.
            const ConstArrayView<StringDataPtr> array = buffer.line_array();
            ASSERT_EQ(array.size(), (size_t)(int)buffer.line_count());
            // Slot addresses are compared, not the pointers in them: both ways of access must lead
            // to the same place in one array.
            for (LineCount line = 0; line < buffer.line_count(); ++line)
                ASSERT_EQ(&buffer.line_storage(line), &array[(size_t)(int)line]) << "line " << (int)line;
            const int old_lines = (int)storage.size(), new_lines = (int)buffer.line_count();
            for (int line = 0, end = 0; line < old_lines; ++line)
            {
                end = (int)before.find('\n', end) + 1;
                if (end > head) break;
                EXPECT_EQ(array[line], storage[line]) << "line " << line << " before the edits";
            }
            for (int back = 1, start = (int)before.size() - 1; back <= old_lines; ++back)
            {
                // The first line needs its own case: if it is empty, `start` is 0 and `start - 1`
                // would wrap to a search from the end of the text.
                start = back == old_lines ? 0 : (int)before.rfind('\n', start - 1) + 1;
                // A line that begins exactly where the edits stop may have been joined or rebuilt,
                // so only lines beginning later have to keep their storage.
                if (start <= (int)before.size() - tail) break;
                EXPECT_EQ(array[new_lines - back], storage[old_lines - back])
                    << "line " << back << " from the end, after the edits";
                start -= 1;
            }
            std::set<const StringData*> kept;
            for (const StringDataPtr& line : array) kept.insert(line.get());
            for (const StringDataPtr& line : storage)
            {
                // Undo records of a reload share its lines.
                if (not reloaded and not kept.contains(line.get()))
                {
                    // The one reference left is the copy in `storage`; a higher count would mean
                    // that something still holds a line the buffer no longer shows.
                    EXPECT_EQ(line->refcount & StringData::refcount_mask, 1u) << "a dropped line held";
                }
            }

            // A sweep may end up changing nothing, which leaves no undo step.
            const bool edited = not buffer.current_undo_group().empty();
            buffer.commit_undo_group();
            // The draw goes up to 3, which has no case: about a quarter of the sweeps end with the
            // commit alone.
            switch (random(3))
            {
            case 0:
                if (edited)
                {
                    ASSERT_TRUE(buffer.undo());
                    ASSERT_EQ(text_of(buffer), before) << "after undo";
                    check_reads(buffer, before);
                    ASSERT_TRUE(buffer.redo());
                }
                ASSERT_EQ(text_of(buffer), text) << "after redo";
                break;
            case 1:
                if (edited)
                {
                    ASSERT_TRUE(buffer.undo());
                    text = before;
                }
                ASSERT_EQ(text_of(buffer), text) << "after undo";
                break;
            case 2:
                text = text.substr(0, random((int)text.size() - 1)) + random_text(4) + "\n";
                buffer.reload(lines_of(text));
                reloaded = true;
                ASSERT_EQ(text_of(buffer), text) << "after reload";
                break;
            }
            check_reads(buffer, text);
        }
    }
}

namespace
{

// A buffer read three ways against its flat text: in pieces and byte by byte,
// which read an opened line around its gap, then line by line whole.
testing::AssertionResult reads_as(const Buffer& buffer, const std::string& text)
{
    auto differs = [&](const char* how, const std::string& read)
    {
        // The first differing byte is the useful clue, since one misplaced byte shifts the rest;
        // `substr` is valid even when the shorter text has run out, as `at` is then its size.
        size_t at = 0;
        while (at < read.size() and at < text.size() and read[at] == text[at]) ++at;
        return testing::AssertionFailure()
               << "read " << how << ", the buffer holds " << read.size() << " bytes for "
               << text.size() << "; from byte " << at << " on it has '" << read.substr(at, 24)
               << "' for '" << text.substr(at, 24) << "'";
    };
    const std::string pieces = str(buffer.string({0, 0}, buffer.end_coord()));
    if (pieces != text) return differs("in pieces", pieces);
    std::string bytes;
    BufferCoord coord{0, 0};
    for (char expected : text)
    {
        bytes += buffer.byte_at(coord);
        coord = expected == '\n' ? BufferCoord{coord.line + 1, 0}
                                 : BufferCoord{coord.line, coord.column + 1};
    }
    if (bytes != text) return differs("byte by byte", bytes);
    // A line view needs its bytes in one run, so this read cannot go around a gap; coming first,
    // it could close the gap before the other two reads had met it.
    const std::string lines = text_of(buffer);
    if (lines != text) return differs("by lines", lines);
    return testing::AssertionSuccess();
}

// Edits given to a buffer and its flat text alike. A negative column counts
// from the end of its line, -1 being the line end itself.
struct BothTexts
{
    // Both are references that the test also reads. The helpers assume equal contents before each
    // edit, and they do not imitate the buffer's handling of the final newline, so edits must
    // leave that newline alone.
    Buffer& buffer;
    std::string& text;

    BufferCoord coord(int line, int column) const
    {
        if (column >= 0) return {line, column};
        const int start = offset_of(text, {line, 0});
        // For `ABC` with its newline, 4 bytes long, -1 gives column 3, the newline, and -2 gives
        // 2, the `C`.
        return {line, (int)text.find('\n', start) + 1 - start + column};
    }
    void insert(int line, int column, const std::string& content)
    {
        const BufferCoord at = coord(line, column);
        buffer.insert(at, {content.data(), (int)content.size()});
        text.insert((size_t)offset_of(text, at), content);
    }
    void erase(int line, int column, int end_line, int end_column)
    {
        const BufferCoord begin = coord(line, column), end = coord(end_line, end_column);
        buffer.erase(begin, end);
        const int offset = offset_of(text, begin);
        text.erase((size_t)offset, (size_t)(offset_of(text, end) - offset));
    }
};

// Bytes that show where each came from when a copy shifts them.
std::string numbered_bytes(int length, char first)
{
    std::string bytes;
    for (int i = 0; i < length; ++i) bytes += (char)(first + i % 26);
    return bytes;
}

} // namespace

// A long line edited twice in a row is opened with a gap that one-byte edits
// fill and regrow: insertions at random places of it, and erasures, in undo
// groups that each begin on another line, so that the line is opened afresh
// (with a gap shorter than the group's edits) as each group is edited, undone
// (the erasures, put back) and redone (the insertions).
TEST_F(BufferTest, OneByteEditsFillAndRegrowAnOpenedLine)
{
    std::mt19937 rng{59};
    auto random = [&](int max) { return std::uniform_int_distribution<int>{0, max}(rng); };
    std::string text = numbered_bytes(40, 'a') + "\n" + numbered_bytes(300, 'A') + "\n" +
                       numbered_bytes(60, 'a') + "\n";
    Buffer buffer = make(text);
    BothTexts both{buffer, text};
    auto line_length = [&] { return (int)buffer[1].length() - 1; };

    std::vector<std::string> after_group{text};
    for (int round = 0; round < 3; ++round)
    {
        both.insert(0, 0, "<");
        for (int n = 0; n < 400; ++n)
        {
            // Column `line_length()` is the newline, a legal place to insert; the erasures below
            // draw one less, because taking the newline would join the lines.
            const int column = random(line_length());
            both.insert(1, column, std::string(1, (char)('0' + n % 10)));
            ASSERT_TRUE(reads_as(buffer, text))
                << "round " << round << ", insertion " << n << " at column " << column;
        }
        buffer.commit_undo_group();
        after_group.push_back(text);

        both.insert(2, 0, ">");
        for (int n = 0; n < 350; ++n)
        {
            const int column = random(line_length() - 1);
            both.erase(1, column, 1, column + 1);
            ASSERT_TRUE(reads_as(buffer, text))
                << "round " << round << ", erasure " << n << " at column " << column;
        }
        buffer.commit_undo_group();
        after_group.push_back(text);
    }

    // Entry k is the text after k groups. Six groups give seven entries; the decrement in the
    // condition makes the first undo compare with entry 5 and the last with entry 0.
    for (size_t group = after_group.size() - 1; group-- > 0;)
    {
        ASSERT_TRUE(buffer.undo());
        ASSERT_TRUE(reads_as(buffer, after_group[group])) << "undone to group " << group;
    }
    for (size_t group = 1; group < after_group.size(); ++group)
    {
        ASSERT_TRUE(buffer.redo());
        ASSERT_TRUE(reads_as(buffer, after_group[group])) << "redone to group " << group;
    }
}

// Each edit of an opened line meets its gap at every size: the line is opened
// by a second edit, one insertion of `fill` bytes leaves the gap that much
// shorter (and grows it once the fill is longer), then the edit needs `need`
// bytes of gap, so that fills from none to past the whole gap (which is
// shorter than the line) leave it at exactly that size, one byte less and one
// more. One-byte insertions at the start, the middle and the end of the line
// still open afterwards read the gap the edit left.
TEST_F(BufferTest, EditsMeetAnOpenedLinesGapAtEachSize)
{
    struct Case
    {
        const char* name;
        // Used in the trace alone; the sweep over fills is what makes the gap meet this size, so a
        // wrong value would mislead a reader without failing the test.
        int need;
        void (*edit)(BothTexts&);
        // Index after the edit of the line that remains open: a split that keeps the end moves it
        // down, a join onto the line above moves it to 0.
        int open_after;
    };
    static const Case cases[] = {
        {"one byte", 1, [](BothTexts& t) { t.insert(1, 7, "x"); }, 1},
        {"forty bytes near the end", 40,
         [](BothTexts& t) { t.insert(1, -2, numbered_bytes(40, 'a')); }, 1},
        {"an erase", 0, [](BothTexts& t) { t.erase(1, 10, 1, 30); }, 1},
        {"a split keeping the end open", 37,
         [](BothTexts& t) { t.insert(1, 3, "\n" + numbered_bytes(40, 'a')); }, 2},
        {"a split keeping the start open", 38,
         [](BothTexts& t) { t.insert(1, -3, numbered_bytes(40, 'a') + "\n"); }, 1},
        {"a split into three lines", 40,
         [](BothTexts& t)
         { t.insert(1, 5, "\n" + numbered_bytes(20, 'a') + "\n" + numbered_bytes(45, 'a')); },
         3},
        {"a join with the next line", 54, [](BothTexts& t) { t.erase(1, -5, 2, 7); }, 1},
        {"a join onto the previous line", 30, [](BothTexts& t) { t.erase(0, 30, 1, 0); }, 0},
        {"a join onto the previous line within the open one", 18,
         [](BothTexts& t) { t.erase(0, 30, 1, 12); }, 0},
    };
    const std::string start = numbered_bytes(40, 'a') + "\n" + numbered_bytes(300, 'A') + "\n" +
                              numbered_bytes(60, 'a') + "\n";
    for (const Case& c : cases)
        for (int fill = 0; fill <= 320; ++fill)
        {
            SCOPED_TRACE(testing::Message() << c.name << " (needing " << c.need
                                            << " bytes of gap) after a fill of " << fill);
            std::string text = start;
            Buffer buffer = make(text);
            BothTexts both{buffer, text};
            both.insert(1, 0, "<");
            // With no fill, the case's own edit is the second one on the line and has to open it.
            if (fill > 0) both.insert(1, 150, numbered_bytes(fill, 'a'));
            c.edit(both);
            ASSERT_TRUE(reads_as(buffer, text)) << "after the edit";
            const int middle = (int)buffer[c.open_after].length() / 2;
            // Start, then end, then middle makes the gap travel across the line, so bytes lost or
            // doubled by the edit come to light.
            for (int column : {0, -1, middle})
            {
                both.insert(c.open_after, column, "!");
                ASSERT_TRUE(reads_as(buffer, text)) << "after an insertion at column " << column;
            }
        }
}
