// Change tracking: the tracker's mapping, run detection, line modifications
// of typical edits, and the line range set against a plain set of lines.
#include "buffer_model.hh"
#include "changes.hh"
#include "line_modification.hh"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Change = Buffer::Change;

struct ChangesTest : testing::Test
{
    StringData::Registry registry;
};

// Flattens the ranges to single lines, so their order, splits and overlaps are lost here;
// expect_well_formed covers those.
std::set<int> lines_in(const LineRangeSet& set)
{
    std::set<int> res;
    for (const LineRange& range : set.view())
        for (int line = (int)range.begin; line < (int)range.end; ++line) res.insert(line);
    return res;
}

// Ranges must be non-empty, ascending and free of overlap, but they may touch: after {0,4}, a
// range starting at 4 gives 4 < 5 and passes, while one starting at 3 gives 4 < 4 and fails.
void expect_well_formed(const LineRangeSet& set)
{
    const auto view = set.view();
    for (size_t i = 0; i < view.size(); ++i)
    {
        EXPECT_LT(view[i].begin, view[i].end) << i;
        if (i > 0)
        {
            EXPECT_LT(view[i - 1].end, view[i].begin + 1) << i;
        }
    }
}

} // namespace

TEST(ForwardChangesTracker, MapsAcrossOneChange)
{
    ForwardChangesTracker insert;
    // The inserted text runs from {2,3} to {4,1}. {2,5} lies two columns after its start, so it
    // lands two columns after its end, at {4,3}; {7,0} only moves down by the two added lines.
    insert.update(Change{Change::Insert, {2, 3}, {4, 1}});
    EXPECT_EQ(insert.get_new_coord({2, 5}), (BufferCoord{4, 3}));
    EXPECT_EQ(insert.get_new_coord({7, 0}), (BufferCoord{9, 0}));
    EXPECT_EQ(insert.get_new_coord_tolerant({2, 1}), (BufferCoord{4, 1}));
    EXPECT_EQ(insert.get_old_coord({4, 3}), (BufferCoord{2, 5}));

    ForwardChangesTracker erase;
    // {3,6} is two columns past the end of the erased text and so lands two columns past its
    // start. {2,0} lay inside that text and has no counterpart, so the tolerant form gives the
    // start of the erase.
    erase.update(Change{Change::Erase, {1, 2}, {3, 4}});
    EXPECT_EQ(erase.get_new_coord({3, 6}), (BufferCoord{1, 4}));
    EXPECT_EQ(erase.get_new_coord_tolerant({2, 0}), (BufferCoord{1, 2}));

    ForwardChangesTracker empty;
    // An insert exactly at the coordinate counts as relevant to it; an erase that starts there
    // does not.
    EXPECT_TRUE(empty.relevant(Change{Change::Insert, {0, 3}, {0, 4}}, {0, 3}));
    EXPECT_FALSE(empty.relevant(Change{Change::Erase, {0, 3}, {0, 4}}, {0, 3}));
}

TEST_F(ChangesTest, TypingAtSeveralSelectionsFormsOneRun)
{
    for (bool forward : {true, false})
    {
        Buffer buffer{"runs", Buffer::Flags::None, lines_of("abc\ndef\nghi\n")};
        Vector<BufferRange> cursors{{{0, 1}, {0, 1}}, {{1, 1}, {1, 1}}, {{2, 1}, {2, 1}}};
        const size_t timestamp = buffer.timestamp();
        for (int i = 0; i < 3; ++i)
        {
            const int line = forward ? i : 2 - i;
            buffer.insert({line, 1}, "x");
        }
        const auto changes = buffer.changes_since(timestamp);
        auto until = forward ? forward_sorted_until : backward_sorted_until;
        // Reaching the end means that all three changes belong to one run.
        EXPECT_EQ(until(changes.begin(), changes.end()), changes.end()) << forward;
        update_ranges(buffer, timestamp, cursors);
        for (int line = 0; line < 3; ++line)
        {
            // Only the insert on the cursor's own line moves it, from column 1 to 2, because the
            // text went in right at the cursor.
            EXPECT_EQ(cursors[line].begin, (BufferCoord{line, 2})) << forward;
            EXPECT_EQ(cursors[line].end, (BufferCoord{line, 2})) << forward;
        }
    }
}

TEST_F(ChangesTest, UpdateRangesLeavesEmptyRangesAndCurrentTimestamps)
{
    Buffer buffer{"ranges", Buffer::Flags::None, lines_of("abc\ndef\n")};
    // The first range ends on line -1, before its begin, which marks it as empty.
    Vector<BufferRange> ranges{{{0, 1}, {-1, 0}}, {{1, 1}, {1, 2}}};
    // Nothing has changed since the current timestamp, so this call must leave the ranges as they
    // are.
    update_ranges(buffer, buffer.timestamp(), ranges);
    EXPECT_EQ(ranges[1].begin, (BufferCoord{1, 1}));
    const size_t timestamp = buffer.timestamp();
    buffer.insert({0, 0}, "x\n");
    update_ranges(buffer, timestamp, ranges);
    // The begin follows its text down one line while the end keeps its negative line, so the range
    // is still empty afterwards.
    EXPECT_EQ(ranges[0].begin, (BufferCoord{1, 1}));
    EXPECT_EQ(ranges[0].end, (BufferCoord{-1, 0}));
    EXPECT_EQ(ranges[1].begin, (BufferCoord{2, 1}));
    EXPECT_EQ(ranges[1].end, (BufferCoord{2, 2}));
}

TEST_F(ChangesTest, LineModificationsOfTypicalEdits)
{
    const std::string text = "0\n1\n2\n3\n4\nfive\nsix\n7\n";
    struct Case
    {
        const char* name;
        void (*edit)(Buffer&);
        // The four numbers are the old line, the new line, the lines removed and the lines added.
        // An edit inside a line counts as that line removed and added again, hence {5,5,1,1}.
        std::vector<LineModification> expected;
    } cases[] = {
        {"character",
         [](Buffer& b) {
             b.insert({5, 2}, "x");
         },
         {{5, 5, 1, 1}}},
        {"newline",
         [](Buffer& b) {
             b.insert({5, 2}, "\n");
         },
         {{5, 5, 1, 2}}},
        {"whole lines",
         [](Buffer& b) {
             b.erase({3, 0}, {5, 0});
         },
         {{3, 3, 2, 0}}},
        {"two lines",
         [](Buffer& b)
         {
             b.insert({5, 1}, "x");
             // Neighbouring modified lines come out as one entry, not two.
             b.insert({6, 1}, "y");
         },
         {{5, 5, 2, 2}}},
        {"apart",
         [](Buffer& b)
         {
             b.insert({1, 0}, "a\n");
             b.erase({6, 1}, {6, 2});
         },
         {{1, 1, 0, 1}, {5, 6, 1, 1}}},
    };
    for (const Case& c : cases)
    {
        Buffer buffer{"lines", Buffer::Flags::None, lines_of(text)};
        const size_t timestamp = buffer.timestamp();
        c.edit(buffer);
        const auto modifs = compute_line_modifications(buffer, timestamp);
        EXPECT_EQ(std::vector<LineModification>(modifs.begin(), modifs.end()), c.expected)
            << c.name;
        EXPECT_TRUE(compute_line_modifications(buffer, buffer.timestamp()).empty());
    }
}

TEST(LineRangeSet, UpdateAddAndRemove)
{
    LineRangeSet set;
    set.reset({0, 10});
    const LineModification modif{4, 4, 1, 3};
    set.update({&modif, 1});
    EXPECT_EQ(lines_in(set), (lines_in(
                                 []
                                 {
                                     LineRangeSet expected;
                                     expected.reset({0, 4});
                                     expected.add_range({7, 12}, [](LineRange) {});
                                     return expected;
                                 }())));
    ASSERT_EQ(set.view().size(), 2u);
    EXPECT_EQ(set.view()[1], (LineRange{7, 12}));

    LineRangeSet two;
    two.reset({0, 4});
    two.add_range({6, 7}, [](LineRange) {});
    std::vector<LineRange> reported;
    two.add_range({3, 8}, [&](LineRange range) { reported.push_back(range); });
    EXPECT_EQ(reported, (std::vector<LineRange>{{4, 6}, {7, 8}}));
    ASSERT_EQ(two.view().size(), 1u);
    EXPECT_EQ(two.view()[0], (LineRange{0, 8}));
    reported.clear();
    two.add_range({10, 12}, [&](LineRange range) { reported.push_back(range); });
    EXPECT_EQ(reported, (std::vector<LineRange>{{10, 12}}));

    LineRangeSet whole;
    whole.reset({0, 10});
    whole.remove_range({2, 3});
    EXPECT_EQ(lines_in(whole), (std::set<int>{0, 1, 3, 4, 5, 6, 7, 8, 9}));
    whole.remove_range({0, 10});
    EXPECT_TRUE(whole.view().empty());
}

// Random additions, removals and buffer edits against a set of line numbers:
// added lines never join, removed lines leave, the others follow their text.
TEST_F(ChangesTest, LineRangeSetAgainstASet)
{
    // The fixed seed makes each run of the same build take the same steps, so the round and step
    // in a failure message can be reached again.
    std::mt19937 rng{777};
    auto random = [&](int max) { return std::uniform_int_distribution<int>{0, max}(rng); };
    for (int round = 0; round < 100; ++round)
    {
        std::string text;
        for (int line = 0; line < 30; ++line) text += "line " + std::to_string(line) + "\n";
        Buffer buffer{"set", Buffer::Flags::None, lines_of(text)};
        LineRangeSet set;
        std::set<int> expected;
        for (int step = 0; step < 40; ++step)
        {
            SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
            const int line_count = (int)buffer.line_count();
            // begin can be the line count itself and the range holds one to six lines, so ranges
            // reaching past the end of the buffer are exercised too.
            const int begin = random(line_count), end = begin + 1 + random(5);
            switch (random(2))
            {
            case 0:
            {
                std::set<int> reported;
                LineCount last_end = -1;
                set.add_range({begin, end},
                              [&](LineRange range)
                              {
                                  EXPECT_GT(range.begin, last_end);
                                  last_end = range.end;
                                  for (int l = (int)range.begin; l < (int)range.end; ++l)
                                      reported.insert(l);
                              });
                std::set<int> fresh;
                for (int l = begin; l < end; ++l)
                    if (expected.insert(l).second) fresh.insert(l);
                EXPECT_EQ(reported, fresh);
                break;
            }
            case 1:
                set.remove_range({begin, end});
                for (int l = begin; l < end; ++l) expected.erase(l);
                break;
            case 2:
            {
                // One to three edits follow this timestamp, so update gets their combined effect,
                // not one edit at a time.
                const size_t timestamp = buffer.timestamp();
                for (int n = random(2); n >= 0; --n)
                {
                    const int line = random((int)buffer.line_count() - 1);
                    // The length includes the newline, whose column is the highest allowed: on
                    // "x\n", a wanted column of 2 becomes 1.
                    auto column = [&](int wanted)
                    { return std::min(wanted, (int)buffer[line].length() - 1); };
                    switch (random(2))
                    {
                    case 0:
                        buffer.insert({line, column(random(2))}, random(1) ? "new\nlines\n" : "x");
                        break;
                    case 1:
                        buffer.erase({line, 0}, buffer.advance({line, 0}, random(12)));
                        break;
                    case 2:
                        buffer.erase({line, column(1)},
                                     buffer.advance({line, column(1)}, random(12)));
                        break;
                    }
                }
                const auto modifs = compute_line_modifications(buffer, timestamp);
                set.update({modifs.data(), modifs.size()});
                std::set<int> moved;
                for (int line : expected)
                {
                    int shift = 0;
                    bool removed = false;
                    for (const LineModification& modif : modifs)
                    {
                        if (line < (int)modif.old_line) break;
                        if (line < (int)(modif.old_line + modif.num_removed)) removed = true;
                        shift = (int)modif.diff();
                    }
                    if (not removed) moved.insert(line + shift);
                }
                expected = moved;
                break;
            }
            }
            // Stops at the first mismatch, since the later steps build on the same set.
            ASSERT_EQ(lines_in(set), expected);
            expect_well_formed(set);
        }
    }
}
