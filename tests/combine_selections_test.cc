// Combining two selections by a combine operator, the operator named by a key,
// and selections read back from the text form a register stores them in.
#include "key_driver.hh"

#include "buffer_manager.hh"
#include "error_of.hh"
#include "normal.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// "l.c,l.c" (1-based byte columns) as a selection.
Selection sel_of(const Buffer& buffer, const char* desc)
{
    return selection_from_string(ColumnType::Byte, buffer, desc, 8);
}

// The inverse of sel_of, using the same column type and the same last argument, so a selection
// that went through both can be compared as plain text. The anchor comes first and the cursor
// second, which keeps the direction visible.
std::string desc_of(const Buffer& buffer, const Selection& sel)
{
    return selection_to_string(ColumnType::Byte, buffer, sel, 8).c_str();
}

TEST(CombineSelections, KeysNameOperatorsByCodepointOnly)
{
    // The a-u case expects the same operator as plain u, so a modifier on the key must not change
    // the choice. Keys such as lt and plus are written by name because parse_keys gives their
    // characters a meaning of their own.
    const std::pair<const char*, CombineOp> cases[] = {
        {"a", CombineOp::Append},
        {"u", CombineOp::Union},
        {"<a-u>", CombineOp::Union},
        {"i", CombineOp::Intersect},
        {"<lt>", CombineOp::SelectLeftmostCursor},
        {"<gt>", CombineOp::SelectRightmostCursor},
        {"<plus>", CombineOp::SelectLongest},
        {"<minus>", CombineOp::SelectShortest},
    };
    for (auto& [keys, op] : cases)
        EXPECT_EQ(key_to_combine_op(parse_keys(keys)[0]), op) << keys;

    EXPECT_EQ(error_of([] { key_to_combine_op(parse_keys("x")[0]); }),
              "no such combine operator: 'x'");
    // é takes two bytes in UTF-8, so the message must carry the whole code point and not its first
    // byte.
    EXPECT_EQ(error_of([] { key_to_combine_op(parse_keys("é")[0]); }),
              "no such combine operator: 'é'");
}

// Each row combines other into sel and compares the text of the result. Rows with equal cursors or
// equal lengths pin the tie rule: the selection already in place stays, so 1.1,1.3 wins against
// 1.5,1.3.
TEST(CombineSelections, EachOperatorOnPairs)
{
    KeyDriver driver;
    // Line 3 holds a two-byte character so lengths count code points.
    driver.load("abcdefgh\nabcdefgh\nééab\nabc\n", "1.1,1.1");
    const Buffer& buffer = *driver.buffer;
    struct Case
    {
        CombineOp op;
        const char* sel;
        const char* other;
        const char* expected;
    };
    // Union runs from the smaller start to the larger end: 1.1,1.6 with 1.4,2.1 gives 1.1,2.1.
    // Intersect takes the larger start and the smaller end, here 1.4,1.6. A backward input such as
    // 1.6,1.1 is put in order first, so its union with 3.1,3.3 runs forward, 1.1,3.3. The cursor
    // operators compare cursors alone: 2.1,1.2 beats 1.1,1.5 on the left because 1.2 comes before
    // 1.5, wherever its anchor is.
    const Case cases[] = {
        {CombineOp::Append, "1.1,1.6", "1.4,2.1", "1.1,1.6"},
        {CombineOp::Union, "1.1,1.6", "1.4,2.1", "1.1,2.1"},
        {CombineOp::Union, "1.6,1.1", "3.1,3.3", "1.1,3.3"},
        {CombineOp::Union, "2.1,2.2", "1.1,1.2", "1.1,2.2"},
        {CombineOp::Intersect, "1.1,1.6", "1.4,2.1", "1.4,1.6"},
        // Apart: backward over the gap, no error.
        {CombineOp::Intersect, "1.1,1.3", "2.1,2.6", "2.1,1.3"},
        {CombineOp::SelectLeftmostCursor, "1.1,1.5", "2.1,1.2", "2.1,1.2"},
        {CombineOp::SelectLeftmostCursor, "1.1,1.2", "1.5,1.3", "1.1,1.2"},
        {CombineOp::SelectLeftmostCursor, "1.1,1.3", "1.5,1.3", "1.1,1.3"},
        {CombineOp::SelectRightmostCursor, "1.1,1.3", "1.5,1.4", "1.5,1.4"},
        {CombineOp::SelectRightmostCursor, "1.1,1.4", "1.5,1.4", "1.1,1.4"},
        {CombineOp::SelectLongest, "1.1,1.2", "1.3,1.5", "1.3,1.5"},
        {CombineOp::SelectLongest, "1.1,1.3", "1.5,1.3", "1.1,1.3"},
        // Four bytes, two code points, against three code points.
        {CombineOp::SelectLongest, "3.1,3.3", "1.1,1.3", "1.1,1.3"},
        {CombineOp::SelectShortest, "3.1,3.3", "1.1,1.3", "3.1,3.3"},
        {CombineOp::SelectShortest, "1.1,1.3", "1.5,1.6", "1.5,1.6"},
        {CombineOp::SelectShortest, "1.1,1.2", "1.5,1.6", "1.1,1.2"},
    };
    for (const Case& c : cases)
    {
        Selection sel = sel_of(buffer, c.sel);
        // The result is written into sel, so every row builds a fresh one.
        combine_selection(buffer, sel, sel_of(buffer, c.other), c.op);
        EXPECT_EQ(desc_of(buffer, sel), c.expected)
            << (int)c.op << " " << c.sel << " with " << c.other;
    }
}

// A cursor can carry remembered columns beside its coordinate. They belong to the cursor they were
// set on, so an operator that builds new bounds resets them, while one that picks a whole
// selection brings them along.
TEST(CombineSelections, UnionAndIntersectUnsetTargetsCopiesKeepThem)
{
    KeyDriver driver;
    driver.load("abcdefgh\nabcdefgh\n", "1.1,1.1");
    const Buffer& buffer = *driver.buffer;
    Selection sel{{0, 0}, BufferCoordAndTarget{{0, 3}, 7, 7}};
    Selection other{{0, 2}, BufferCoordAndTarget{{1, 1}, 5, 5}, CaptureList{"x"}};

    // Both operators work on copies, so the second check still starts from the original
    // four-character selection.
    Selection united = sel;
    combine_selection(buffer, united, other, CombineOp::Union);
    // The united cursor sits at {1, 1}, exactly where other's cursor is, yet it must not inherit
    // the 5 stored there; -1 means unset.
    EXPECT_EQ(united.cursor().target, -1);
    EXPECT_EQ(united.cursor().display_target, -1);

    Selection longest = sel;
    // Counting the newline, other spans nine characters, seven on the first line and two on the
    // second, against four in sel. It is therefore taken whole, captures included.
    combine_selection(buffer, longest, other, CombineOp::SelectLongest);
    EXPECT_EQ(longest.cursor().target, 5);
    EXPECT_EQ(longest.captures(), CaptureList{"x"});
}

struct StoredSelections : ::testing::Test
{
    void SetUp() override { driver.load("one\ntwo\nthree\n", "1.1,1.1"); }

    // Turns both outcomes into one string: the error message if reading throws, otherwise the
    // buffer name and the selections. Tests can then list failures and successes in the same
    // table.
    std::string read(char reg)
    {
        std::string result;
        const String error = error_of(
            [&]
            {
                const SelectionList sels = read_selections_from_register(reg, driver.context());
                result = "buffer " + std::string{sels.buffer().name().c_str()} + ":";
                // The star marks the main selection, and only when there are several, since a
                // single one is main anyway.
                for (size_t i = 0; i < sels.size(); ++i)
                    result += (i == sels.main_index() and sels.size() > 1 ? " *" : " ") +
                              desc_of(sels.buffer(), sels[i]);
            });
        // The text built in the lambda counts only if nothing was thrown; a partly built result is
        // dropped in favour of the message.
        return error == "no error" ? result : std::string{error.c_str()};
    }

    KeyDriver driver;
};

TEST_F(StoredSelections, ErrorsInTheOrderOfTheChecks)
{
    const std::string name = driver.buffer->name().c_str();
    // Taken after the load in SetUp, so it is the buffer's current timestamp and needs no edits
    // replayed.
    const std::string stamp = std::to_string(driver.buffer->timestamp());
    struct Case
    {
        char reg;
        std::vector<std::string> values;
        std::string expected;
    };
    // The first value of a register is the header, buffer, timestamp and main index joined by @,
    // and each further value is one selection. The index counts from 0, so with two selections 2
    // is already out of range. The rows for '"' and '0' hold well-formed values and are refused
    // for the register's name alone. In the '^' row, 3.2,2.1 comes back with its anchor still
    // after its cursor.
    const Case cases[] = {
        {'"', {name + "@" + stamp + "@0", "1.1,1.2"},
         "selections can only be saved to the '^' and alphabetic registers"},
        {'0', {name + "@" + stamp + "@0", "1.1,1.2"},
         "selections can only be saved to the '^' and alphabetic registers"},
        {'a', {name + "@" + stamp + "@0"}, "register 'a' does not contain a selections desc"},
        {'a', {name + "@0", "1.1,1.2"}, "expected <buffer>@<timestamp>@main_index"},
        {'a', {name, "1.1,1.2"}, "expected <buffer>@<timestamp>@main_index"},
        {'a', {name + "@x@0", "1.1,1.2"}, "x is not a number"},
        {'a', {name + "@" + stamp + "@", "1.1,1.2"}, " is not a number"},
        {'a', {"nope@" + stamp + "@0", "1.1,1.2"}, "no such buffer 'nope'"},
        {'a', {name + "@-1@0", "1.1,1.2"}, "invalid timestamp '-1'"},
        {'a', {name + "@99999@0", "1.1,1.2"}, "invalid timestamp '99999'"},
        {'a', {name + "@" + stamp + "@-1", "1.1,1.2"}, "invalid main selection index"},
        {'a', {name + "@" + stamp + "@2", "1.1,1.2", "2.1,2.2"}, "invalid main selection index"},
        {'a', {name + "@" + stamp + "@0", "zz"},
         "'zz' does not follow <line>.<column>,<line>.<column> format"},
        {'^', {name + "@" + stamp + "@1", "1.1,1.2", "3.2,2.1"},
         "buffer " + name + ": 1.1,1.2 *3.2,2.1"},
        {'B', {name + "@" + stamp + "@0", "2.1,2.3"}, "buffer " + name + ": 2.1,2.3"},
    };
    for (const Case& c : cases)
    {
        Vector<String> values;
        for (auto& v : c.values) values.push_back(v.c_str());
        // The values are put into the register directly, which lets the table store headers that
        // are malformed on purpose.
        RegisterManager::instance()[(Codepoint)c.reg].set(driver.context(), values);
        EXPECT_EQ(read(c.reg), c.expected) << c.reg << " " << c.values[0];
    }
}

TEST_F(StoredSelections, BufferNamesMayHoldTheSeparator)
{
    // Only the last two separators of a@b@c@N@0 can delimit the timestamp and the index; splitting
    // at the first one would look for a buffer called a.
    Buffer* odd = driver.buffers.create_buffer("a@b@c", Buffer::Flags::None, lines_of("xyz\n"));
    driver.set_reg('m', {format("a@b@c@{}@0", odd->timestamp()).c_str(), "1.2,1.3"});
    EXPECT_EQ(read('m'), "buffer a@b@c: 1.2,1.3");
}

TEST_F(StoredSelections, StoredBeforeLaterEditsComeBackMoved)
{
    Buffer& buffer = *driver.buffer;
    // The timestamp is formatted before the edits below, so reading must carry the selections
    // through both changes.
    driver.set_reg('a', {format("{}@{}@1", buffer.name(), buffer.timestamp()).c_str(), "2.1,2.3",
                         "3.2,3.4"});
    // A line inserted above and a word erased before the second selection.
    buffer.insert({0, 0}, "zero\n");
    // The line "three" is now at index 3 and loses "th". Its selection covered bytes 1 to 3: the
    // anchor sat on the erased h and lands at the start of the line, the cursor moves two bytes
    // left, giving 4.1,4.2. The selection on "two" only moves down a line, to 3.1,3.3.
    buffer.erase({3, 0}, {3, 2});
    EXPECT_EQ(read('a'), "buffer " + std::string{buffer.name().c_str()} + ": 3.1,3.3 *4.1,4.2");
}

} // namespace
