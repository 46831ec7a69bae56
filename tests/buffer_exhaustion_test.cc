// Buffer edits and history steps meeting an allocation failure at each point
// in turn: an insertion, an erasure or one history step fails whole, leaving
// the text as it was; a replacement (an erasure then an insertion) may keep
// its erasure, recorded, and a walk of several steps the steps it took.
// Either way undoing everything gives the first text. It also counts the
// large allocations of repeated edits in a long line.
// A program of its own: it replaces operator new.
#include "buffer.hh"
#include "buffer_model.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// The allocation that fails (counted from 0), none when negative; with
// `failing_on`, every later one fails too.
long failing = -1;
bool failing_on = false;
long allocations = 0;
// Allocations of at least `large` bytes (when not 0) are counted.
size_t large = 0;
long large_allocations = 0;

} // namespace

void* operator new(size_t size)
{
    if (large and size >= large) ++large_allocations;
    if (failing >= 0)
    {
        const long index = allocations++;
        if (index == failing or (failing_on and index > failing)) throw std::bad_alloc{};
    }
    if (void* ptr = malloc(size)) return ptr;
    throw std::bad_alloc{};
}

// Not inlined: the compiler would take the free of a pointer from operator
// new for a mismatch.
__attribute__((noinline)) void operator delete(void* ptr) noexcept
{
    free(ptr);
}
__attribute__((noinline)) void operator delete(void* ptr, size_t) noexcept
{
    free(ptr);
}

TEST(BufferExhaustion, EveryEditAndHistoryStepFailsWhole)
{
    StringData::Registry registry;
    const std::string first = "first line\nsecond\nthird\n" + std::string(300, 'x') + "\n";
    // The long line, edited twice before the operation so that it is held
    // open for edits in place.
    const auto long_line = [](const Buffer& b)
    {
        LineCount line = 0;
        while (b[line].length() < 256) ++line;
        return line;
    };
    const auto open_long_line = [&](Buffer& b)
    {
        b.insert({long_line(b), 10}, "o");
        b.insert({long_line(b), 20}, "p");
    };
    struct Operation
    {
        const char* name;
        std::function<void(Buffer&)> run;
        // Fails leaving the text as it was.
        bool whole;
        // A single edit: nothing to undo when it fails.
        bool edit;
        std::function<void(Buffer&)> prepare = [](Buffer&) {};
    };
    const Operation operations[] = {
        {"insert in a line", [](Buffer& b) { b.insert({0, 2}, "XY"); }, true, true},
        {"insert lines", [](Buffer& b) { b.insert({1, 1}, "p\nq\nr"); }, true, true},
        {"insert at the end", [](Buffer& b) { b.insert(b.end_coord(), "tail"); }, true, true},
        {"erase across lines", [](Buffer& b) { b.erase({0, 3}, {2, 1}); }, true, true},
        {"replace", [](Buffer& b) { b.replace({1, 0}, {1, 2}, "new\ntext"); }, false, true},
        {"undo", [](Buffer& b) { b.undo(1); }, true, false},
        {"undo to the root", [](Buffer& b) { b.undo(5); }, false, false},
        {"redo", [](Buffer& b) { b.redo(1); }, true, false},
        {"move to another branch", [](Buffer& b) { b.move_to(Buffer::HistoryId{1}); }, false, false},
        {"insert in an open line", [&](Buffer& b) { b.insert({long_line(b), 30}, "XY"); }, true,
         true, open_long_line},
        {"split an open line", [&](Buffer& b) { b.insert({long_line(b), 5}, "a\nb\nc"); }, true,
         true, open_long_line},
        {"erase in an open line", [&](Buffer& b) { b.erase({long_line(b), 3}, {long_line(b), 40}); },
         true, true, open_long_line},
        {"join an open line", [&](Buffer& b) { b.erase({long_line(b) - 1, 2}, {long_line(b), 4}); },
         true, true, open_long_line},
    };
    // One failing allocation, as when a large one finds no room; and every
    // allocation from one on, which an edit meets before it changes anything
    // but a step's undoing of what it had replayed would meet too.
    for (const auto& [name, operation, whole, edit, prepare] : operations)
    for (bool from_then_on : {false, true})
    {
        if (from_then_on and not edit) continue;
        for (long budget = 0;; ++budget)
        {
            ASSERT_LT(budget, 10000) << name << " never succeeded";
            // Three steps of several modifications each, the last undone.
            Buffer buffer{"b", Buffer::Flags::None, lines_of(first)};
            buffer.insert({0, 0}, "a\nb");
            buffer.erase({2, 0}, {2, 3});
            buffer.commit_undo_group();
            buffer.insert({1, 1}, "zz");
            buffer.insert(buffer.end_coord(), "more\nlines\n");
            buffer.commit_undo_group();
            buffer.erase({0, 0}, {1, 2});
            buffer.insert({2, 0}, "\n\n");
            buffer.commit_undo_group();
            buffer.undo(1);
            buffer.insert({0, 1}, "pending");
            prepare(buffer);

            const std::string before = text_of(buffer);
            failing = budget;
            failing_on = from_then_on;
            allocations = 0;
            bool failed = false;
            try
            {
                operation(buffer);
            }
            catch (const std::bad_alloc&)
            {
                failed = true;
            }
            failing = -1;

            const std::string where = std::string{name} + ", failing allocation " +
                                      std::to_string(budget) + (from_then_on ? " on" : "");
            if (failed and whole)
            {
                EXPECT_EQ(text_of(buffer), before) << where;
            }
            buffer.undo(100);
            EXPECT_EQ(text_of(buffer), first) << where;
            if (not failed) break;
        }
    }
}

// A long line erased again and again, as by a run of deletions or the undo of
// a run of insertions, is opened once and then edited in place, not copied
// whole by each erasure.
TEST(BufferExhaustion, RepeatedErasuresInALongLineCopyItAFewTimes)
{
    StringData::Registry registry;
    const size_t length = 100000;
    for (bool backwards : {false, true})
    {
        Buffer buffer{"b", Buffer::Flags::None, lines_of("x\n" + std::string(length, 'a') + "\n")};
        large = length / 2;
        large_allocations = 0;
        for (int i = 0; i < 200; ++i)
        {
            const ByteCount column = backwards ? ByteCount{50000 - i} : ByteCount{50000};
            buffer.erase({1, column}, {1, column + 1});
        }
        large = 0;
        EXPECT_EQ(buffer[1].length(), (int)(length + 1 - 200)); // with its line end
        EXPECT_LE(large_allocations, 4) << (backwards ? "backwards" : "forwards");
    }
}
