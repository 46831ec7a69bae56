// Normal, insert and next-key modes driven by keys: one table per mode, each
// case giving the buffer, the selections and the keys, and the text,
// selections, registers, mode, status and error expected afterwards. Also the
// key table itself and the help text of next-key menus.
#include "key_driver.hh"

#include "error_of.hh"
#include "normal.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Fields are filled by position, so a row that checks registers has to spell out error, status and
// mode before them, even when these are the defaults.
struct KeyCase
{
    const char* name;
    const char* text;
    const char* selections;
    const char* keys;
    const char* expected_text;
    const char* expected_selections;
    const char* error = "no error";
    const char* status = "";
    // A key that waits for another shows as "next-key[...]", so rows can end in the middle of a
    // command.
    const char* mode = "normal";
    // Register name, value before the keys (null: untouched), value after.
    std::vector<std::tuple<char, const char*, const char*>> registers = {};
};

// The registers are filled after the load and before the keys, so that the keys can paste them.
// All comparisons are expectations, and a failing row does not hide the ones after it.
void run_cases(const std::vector<KeyCase>& cases)
{
    for (const KeyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        KeyDriver driver;
        driver.load(c.text, c.selections);
        for (auto& [name, before, after] : c.registers)
            if (before) driver.set_reg(name, {before});
        driver.type(c.keys);
        EXPECT_EQ(driver.text(), c.expected_text);
        EXPECT_EQ(driver.selections(), c.expected_selections);
        EXPECT_EQ(driver.last_error, c.error);
        EXPECT_EQ(driver.status(), c.status);
        EXPECT_EQ(driver.mode(), c.mode);
        // Rows that only read a register pass null for the value before. The values of several
        // selections are joined by a bar: deleting "ab" and "cd" reads back as "ab|cd".
        for (auto& [name, before, after] : c.registers)
            EXPECT_EQ(driver.reg(name), after) << "register " << name;
    }
}

// Vertical motions aim at a remembered column, which horizontal ones reset. From 1.1, 3l sets it
// to 4; j then passes the short line "ab", and the next j comes back to column 4 on the third
// line.
TEST(NormalMode, MotionsWithCountsAndTargetColumns)
{
    // The newline is a character the cursor can stand on, so 9l in "abc" ends at 1.4. Selections
    // that come to share a character are merged: extending 1.1 and 2.1 down gives 1.1,2.1 and
    // 2.1,3.1, which meet at 2.1 and become 1.1,3.1.
    run_cases({
        {"j", "abc\ndef\nghi\n", "1.2,1.2", "j", "abc\ndef\nghi\n", "2.2,2.2"},
        {"3l then j aims at the new column", "abcdef\nab\nabcdef\n", "1.1,1.1", "3ljj",
         "abcdef\nab\nabcdef\n", "3.4,3.4"},
        {"count 0 is none", "abc\ndef\nghi\n", "1.2,1.2", "0j", "abc\ndef\nghi\n", "2.2,2.2"},
        {"h stops at the buffer start", "abc\n", "1.2,1.2", "5h", "abc\n", "1.1,1.1"},
        {"l stops on the final newline", "abc\n", "1.2,1.2", "9l", "abc\n", "1.4,1.4"},
        {"J extends", "abc\ndef\n", "1.2,1.2", "J", "abc\ndef\n", "1.2,2.2"},
        {"K then L extend", "abc\ndef\n", "2.2,2.2", "KL", "abc\ndef\n", "2.2,1.3"},
        {"J merges what comes to overlap", "abc\ndef\nghi\n", "1.1,1.1 2.1,2.1", "J",
         "abc\ndef\nghi\n", "1.1,3.1"},
    });
}

// A word motion selects what it crosses instead of just moving, and with a count the anchor comes
// from the last step: 2w in "foo bar baz" gives 1.5,1.8, the second word and its space. From the
// last character of a word the selection starts on the next one, so w at 1.3 in "foo bar" gives
// only the space at 1.4.
TEST(NormalMode, WordAndLineMotions)
{
    // The <a-x> rows watch what happens to the main selection when others are dropped. With five
    // selections and the fourth main, losing the first three leaves it first in the list and still
    // main. When the main one itself is dropped from the front, the one after it takes over.
    // Partly covered lines are cut away from the ends, so 1.2,3.2 becomes 2.1,2.4, and a selection
    // without a whole line goes. x grows to whole lines and keeps a backward direction.
    run_cases({
        {"w", "foo bar\n", "1.1,1.1", "w", "foo bar\n", "1.1,1.4"},
        {"e", "foo bar\n", "1.1,1.1", "e", "foo bar\n", "1.1,1.3"},
        {"b at the buffer start", "foo bar\n", "1.1,1.1", "b", "foo bar\n", "1.1,1.1",
         "no selections remaining"},
        {"b", "foo bar\n", "1.5,1.5", "b", "foo bar\n", "1.4,1.1"},
        {"2w", "foo bar baz\n", "1.1,1.1", "2w", "foo bar baz\n", "1.5,1.8"},
        {"w from the end of a word", "foo bar\n", "1.3,1.3", "w", "foo bar\n", "1.4,1.4"},
        {"e from the end of a word", "foo bar\n", "1.3,1.3", "e", "foo bar\n", "1.4,1.7"},
        {"w over empty lines", "foo\n\n\nbar\n", "1.3,1.3", "w", "foo\n\n\nbar\n", "4.1,4.3"},
        {"b over a newline", "foo\nbar\n", "2.1,2.1", "b", "foo\nbar\n", "1.3,1.1"},
        {"w onto an indentation", "foo\n  bar\n", "1.4,1.4", "w", "foo\n  bar\n", "2.1,2.2"},
        {"e over an indentation", "foo\n  bar\n", "1.4,1.4", "e", "foo\n  bar\n", "2.1,2.5"},
        {"punctuation run", "a.,b\n", "1.2,1.2", "w", "a.,b\n", "1.2,1.3"},
        {"w at the end", "foo bar\n", "1.7,1.7", "w", "foo bar\n", "1.7,1.7",
         "no selections remaining"},
        {"Word stops at punctuation", "a.b c\n", "1.1,1.1", "w", "a.b c\n", "1.2,1.2"},
        {"WORD does not", "a.b c\n", "1.1,1.1", "<a-w>", "a.b c\n", "1.1,1.4"},
        {"WORD end", "a.b c\n", "1.1,1.1", "<a-e>", "a.b c\n", "1.1,1.3"},
        {"WORD back", "a.b c\n", "1.5,1.5", "<a-b>", "a.b c\n", "1.4,1.1"},
        {"W keeps the anchor", "foo bar baz\n", "1.1,1.1", "wW", "foo bar baz\n", "1.1,1.8"},
        {"B", "foo bar\n", "1.7,1.7", "B", "foo bar\n", "1.7,1.5"},
        {"extra word characters", "a_b c\n", "1.1,1.1", "w", "a_b c\n", "1.1,1.4"},
        {"line end", "abc\n", "1.2,1.2", "<a-l>", "abc\n", "1.2,1.3"},
        {"line begin", "abc\n", "1.3,1.3", "<a-h>", "abc\n", "1.3,1.1"},
        {"extend to line end", "abc\n", "1.1,1.2", "<a-L>", "abc\n", "1.1,1.3"},
        {"x", "abc\ndef\nghi\n", "1.2,2.2", "x", "abc\ndef\nghi\n", "1.1,2.4"},
        {"x on a backward selection", "abc\ndef\nghi\n", "2.2,1.2", "x", "abc\ndef\nghi\n",
         "2.4,1.1"},
        {"<a-x>", "abc\ndef\nghi\n", "1.2,3.2", "<a-x>", "abc\ndef\nghi\n", "2.1,2.4"},
        {"<a-x> without a whole line", "abc\ndef\nghi\n", "1.2,2.2", "<a-x>", "abc\ndef\nghi\n",
         "1.2,2.2", "no selections remaining"},
        {"<a-x> drops the selection without a whole line", "abc\ndef\nghi\n",
         "1.1,1.4 *2.2,2.3", "<a-x>", "abc\ndef\nghi\n", "1.1,1.4"},
        {"<a-x> dropping selections before the main keeps it main", "abc\ndef\nghi\njkl\nmno\n",
         "1.2,1.3 2.2,2.3 3.2,3.3 *4.1,4.4 5.1,5.4", "<a-x>", "abc\ndef\nghi\njkl\nmno\n",
         "*4.1,4.4 5.1,5.4"},
        {"<a-x> leaving one of four selections", "abc\ndef\nghi\njkl\n",
         "1.2,1.3 2.2,2.3 3.2,3.3 4.1,4.4", "<a-x>,", "abc\ndef\nghi\njkl\n", "4.1,4.4"},
        {"<a-x> dropping the first, main selection", "abc\ndef\nghi\n",
         "*1.2,1.3 2.1,2.4 3.1,3.4", "<a-x>", "abc\ndef\nghi\n", "*2.1,2.4 3.1,3.4"},
    });
}

// The Alt forms of d and c leave the registers alone, and a named register is filled instead of
// the default one, not as well as it. Yanking into A is read back from a, as both name one
// register. Unlike y, d reports nothing on the status line.
TEST(NormalMode, EraseChangeYankPasteReplace)
{
    // A value ending in a newline is pasted on the line after the cursor's, not right behind the
    // cursor. A count repeats p, with the last copy selected, but not R. r replaces characters,
    // line ends included, so 1.1,2.2 over two lines of two letters becomes five x. Case changes
    // leave bytes that are not valid UTF-8 as they are. Literals such as "\x80" "b" are split
    // because a hex escape would otherwise swallow the b as a further digit.
    run_cases({
        {"d yanks", "abc def\n", "1.1,1.3", "d", " def\n", "1.1,1.1", "no error", "", "normal",
         {{'"', nullptr, "abc"}}},
        {"d of two selections", "ab cd\n", "1.1,1.2 1.4,1.5", "d", " \n", "1.1,1.1 *1.2,1.2",
         "no error", "", "normal", {{'"', nullptr, "ab|cd"}}},
        {"<a-d> does not yank", "abc def\n", "1.1,1.3", "<a-d>", " def\n", "1.1,1.1", "no error",
         "", "normal", {{'"', nullptr, ""}}},
        {"d into a register", "abc\n", "1.1,1.2", "\"ad", "c\n", "1.1,1.1", "no error", "",
         "normal", {{'a', nullptr, "ab"}, {'"', nullptr, ""}}},
        {"c", "abc def\n", "1.1,1.3", "cxy<esc>", "xy def\n", "1.3,1.3", "no error", "", "normal",
         {{'"', nullptr, "abc"}}},
        {"<a-c>", "abc def\n", "1.1,1.3", "<a-c>x<esc>", "x def\n", "1.2,1.2", "no error", "",
         "normal", {{'"', nullptr, ""}}},
        {"y", "abc\n", "1.1,1.2", "y", "abc\n", "1.1,1.2", "no error",
         "yanked 1 selections to register \"", "normal", {{'"', nullptr, "ab"}}},
        {"y into A", "abc\n", "1.1,1.1 1.2,1.3", "\"Ay", "abc\n", "1.1,1.1 *1.2,1.3", "no error",
         "yanked 2 selections to register A", "normal", {{'a', nullptr, "a|bc"}}},
        {"p", "xyz\n", "1.1,1.1", "p", "xabyz\n", "1.2,1.3", "no error", "", "normal",
         {{'"', "ab", "ab"}}},
        {"P", "xyz\n", "1.1,1.1", "P", "abxyz\n", "1.1,1.2", "no error", "", "normal",
         {{'"', "ab", "ab"}}},
        {"R", "xyz\n", "1.1,1.1", "R", "abyz\n", "1.1,1.2", "no error", "", "normal",
         {{'"', "ab", "ab"}}},
        {"R on a duplicated last line", "ab\ncd\n", "2.1,2.3", "+R", "ab\nxx\n", "2.1,2.2 *2.2,2.2",
         "no error", "", "normal", {{'"', "x", "x"}}},
        {"p linewise", "a\nb\n", "1.1,1.1", "p", "a\none\nb\n", "2.1,2.4", "no error", "",
         "normal", {{'"', "one\n", "one\n"}}},
        {"p linewise on the last line", "a\nb\n", "2.1,2.1", "p", "a\nb\none\n", "3.1,3.4",
         "no error", "", "normal", {{'"', "one\n", "one\n"}}},
        {"3p", "ab\n", "1.1,1.1", "3p", "axxxb\n", "1.4,1.4", "no error", "", "normal",
         {{'"', "x", "x"}}},
        {"3R replaces once", "ab\n", "1.1,1.1", "3R", "xb\n", "1.1,1.1", "no error", "",
         "normal", {{'"', "x", "x"}}},
        {"p of an empty register", "ab\n", "1.1,1.1", "p", "ab\n", "1.2,1.2"},
        {"p from an unknown register", "ab\n", "1.1,1.1", "\"!p", "ab\n", "1.1,1.1",
         "no such register: '!'"},
        {"r over lines", "ab\ncd\n", "1.1,2.2", "rx", "xxxxx\n", "1.1,1.5"},
        {"r at each selection, multibyte", "\u00e9\nab\ncd\n", "1.1,1.2 *3.1,3.2", "rx",
         "x\nab\nxx\n", "1.1,1.1 *3.1,3.2"},
        {"r with return", "abc\n", "1.1,1.2", "r<ret>", "\n\nc\n", "1.1,2.1"},
        {"r then escape", "abc\n", "1.1,1.2", "r<esc>", "abc\n", "1.1,1.2"},
        {"r waits", "abc\n", "1.1,1.2", "r", "abc\n", "1.1,1.2", "no error", "",
         "next-key[replace-char]"},
        {"~", "abc\n", "1.1,1.2", "~", "ABc\n", "1.1,1.2"},
        {"`", "ABC\n", "1.3,1.1", "`", "abc\n", "1.3,1.1"},
        {"<a-`>", "aB1\n", "1.1,1.3", "<a-`>", "Ab1\n", "1.1,1.3"},
        {"<a-`> above ASCII", "a\u00e9\n", "1.1,1.2", "<a-`>", "A\u00c9\n", "1.1,1.2"},
        {"~ keeps a lone lead byte", "a\xC3\n", "1.1,1.2", "~", "A\xC3\n", "1.1,1.2"},
        {"~ keeps a lone continuation byte", "\x80" "b\n", "1.1,1.2", "~", "\x80" "B\n",
         "1.1,1.2"},
        {"~ at each selection, a newline taking the continuation after it",
         "ab\n\x80" "c\nd\u00e9\n", "1.2,1.3 *3.1,3.2", "~", "aB\n\x80" "c\nD\u00c9\n",
         "1.2,1.3 *3.1,3.2"},
        {"<a-o>", "a\nb\n", "1.1,1.1", "<a-o>", "a\n\nb\n", "1.1,1.1"},
        {"2<a-O> on two lines", "a\nb\nc\n", "1.1,1.1 3.1,3.1", "2<a-O>", "\n\na\nb\n\n\nc\n",
         "3.1,3.1 *7.1,7.1"},
        {"<a-O> twice on one line", "a\nb\n", "2.1,2.1 2.2,2.2", "<a-O>", "a\n\n\nb\n",
         "4.1,4.1 *4.2,4.2"},
    });
}

// Text and selections have separate histories: u and U walk the edits, <a-u> and <a-U> the
// selection changes.
TEST(NormalMode, UndoRedoAndSelectionHistory)
{
    // Undoing selects the text that came back: dd removes a and then b, and 2u restores both and
    // selects 1.1,1.2. With two moves made, 2<a-u> returns to 1.1 and one <a-U> goes forward to
    // 1.2. At either end of a history the key raises an error and changes nothing.
    run_cases({
        {"u", "abc\n", "1.1,1.1", "du", "abc\n", "1.1,1.1"},
        {"U", "abc\n", "1.1,1.1", "duU", "bc\n", "1.1,1.1"},
        {"2u undoes two edits", "abc\n", "1.1,1.1", "dd2u", "abc\n", "1.1,1.2"},
        {"u at the root", "abc\n", "1.1,1.1", "u", "abc\n", "1.1,1.1", "nothing left to undo"},
        {"U at the tip", "abc\n", "1.1,1.1", "dU", "bc\n", "1.1,1.1", "nothing left to redo"},
        {"<a-u>", "abc\n", "1.1,1.1", "ll<a-u>", "abc\n", "1.2,1.2"},
        {"2<a-u> then <a-U>", "abc\n", "1.1,1.1", "ll2<a-u><a-U>", "abc\n", "1.2,1.2"},
        {"<a-u> at the root", "abc\n", "1.1,1.1", "<a-u>", "abc\n", "1.1,1.1",
         "no selection change to undo"},
        {"<c-o> without jumps", "abc\n", "1.1,1.1", "<c-o>", "abc\n", "1.1,1.1",
         "no previous jump"},
        {"<c-i> without jumps", "abc\n", "1.1,1.1", "<c-i>", "abc\n", "1.1,1.1", "no next jump"},
    });
}

// Keys that act on the list of selections rather than on the text. Rotating wraps round at both
// ends, and the rows with the largest int check that adding such a count to the main index does
// not overflow.
TEST(NormalMode, SelectionListCommands)
{
    // Serves as both the input and the expected text, since these keys must not edit. The line
    // lengths differ so that a wrong line end shows in the columns.
    const char* lines = "aaaaa\nbbbbb\ncccc\ndddddd\neeeeee\nffff\n";
    // With three selections and the third main, index 2, "2)" gives (2 + 2) % 3 = 1, the second.
    // 2147483647 leaves 1 when divided by 3, so from index 2 it wraps to the first. Counts that
    // name a selection start at 1 while the error prints the index from 0, hence 5 and "index: 4".
    // The last selection left cannot be removed. <a-s> cuts at line ends and keeps the direction;
    // with 2 it cuts after two lines at a time.
    run_cases({
        {";", "abc\n", "1.3,1.1", "<semicolon>", "abc\n", "1.1,1.1"},
        {"<a-;>", "abc\n", "1.1,1.3", "<a-semicolon>", "abc\n", "1.3,1.1"},
        {"<a-:>", "abc\n", "1.3,1.1", "<a-:>", "abc\n", "1.1,1.3"},
        {"<a-_>", "abcd\n", "1.1,1.2 1.3,1.4", "<a-_>", "abcd\n", "1.1,1.4"},
        {"<a-plus> keeps touching ones", "abcd\n", "1.1,1.2 1.3,1.4", "<a-plus>", "abcd\n",
         "1.1,1.2 *1.3,1.4"},
        {"<a-s>", lines, "3.4,6.2", "<a-s>", lines, "3.4,3.5 4.1,4.7 5.1,5.7 *6.1,6.2"},
        {"2<a-s>", lines, "3.4,6.2", "2<a-s>", lines, "3.4,4.7 *5.1,6.2"},
        {"<a-s> keeps the direction", lines, "2.2,1.2", "<a-s>", lines, "1.6,1.2 *2.2,2.1"},
        {"<a-s> on one line", lines, "1.2,1.3", "<a-s>", lines, "1.2,1.3"},
        {"<a-S>", "abc\n", "1.1,1.3", "<a-S>", "abc\n", "1.1,1.1 *1.3,1.3"},
        {"<a-S> on one character", "abc\n", "1.2,1.2", "<a-S>", "abc\n", "1.2,1.2"},
        {"_", "  foo \n", "1.1,1.7", "_", "  foo \n", "1.3,1.5"},
        {"_ drops a blank selection", "  foo \n", "1.1,1.2 *1.3,1.5", "_", "  foo \n",
         "1.3,1.5"},
        {"_ on blanks only", "   \n", "1.1,1.3", "_", "   \n", "1.1,1.3", "no selections remaining"},
        {"2)", "abc\n", "1.1,1.1 1.2,1.2 *1.3,1.3", "2)", "abc\n", "1.1,1.1 *1.2,1.2 1.3,1.3"},
        {"(", "abc\n", "*1.1,1.1 1.2,1.2 1.3,1.3", "(", "abc\n", "1.1,1.1 1.2,1.2 *1.3,1.3"},
        {"rotate_selections_does_not_overflow", "abc\n", "1.1,1.1 1.2,1.2 *1.3,1.3",
         "2147483647)", "abc\n", "*1.1,1.1 1.2,1.2 1.3,1.3"},
        {"huge ( count", "abc\n", "*1.1,1.1 1.2,1.2 1.3,1.3", "2147483647(", "abc\n",
         "1.1,1.1 1.2,1.2 *1.3,1.3"},
        {"3<plus>", "abc\n", "1.1,1.1 *1.3,1.3", "3<plus>", "abc\n",
         "1.1,1.1 1.1,1.1 1.1,1.1 1.3,1.3 1.3,1.3 *1.3,1.3"},
        {"<plus> twice", "abc\n", "1.1,1.1", "<plus><plus>", "abc\n",
         "1.1,1.1 1.1,1.1 *1.1,1.1"},
        {"5<a-,>", "abc\n", "1.1,1.1 1.2,1.2 1.3,1.3", "5<a-,>", "abc\n",
         "1.1,1.1 1.2,1.2 *1.3,1.3", "invalid selection index: 4"},
        {"<a-,> on one", "abc\n", "1.1,1.1", "<a-,>", "abc\n", "1.1,1.1",
         "no selections remaining"},
        {"<a-,>", "abc\n", "1.1,1.1 *1.2,1.2 1.3,1.3", "<a-,>", "abc\n", "1.1,1.1 *1.3,1.3"},
        {"2,", "abc\n", "1.1,1.1 1.2,1.2 1.3,1.3", "2,", "abc\n", "1.2,1.2"},
        {"%", "ab\ncd\n", "1.2,1.2", "<percent>", "ab\ncd\n", "1.1,2.3"},
        {"% on an empty buffer", "\n", "1.1,1.1", "<percent>", "\n", "1.1,1.1"},
    });
}

// Covers keys that cannot do their work: they must leave the text and the selections alone and end
// in normal mode, save where a prefix still waits for its key.
TEST(NormalMode, PrefixesErrorsAndPlaceholders)
{
    // A bad register name after the prefix and a count that no longer fits are reported on the
    // status line, not as errors. The macro keys check the register's name before its content: the
    // double quote register is refused by name, while the empty @ passes that check and is
    // reported as empty. An escape after the prefix drops it, so the y that follows goes to the
    // default register.
    run_cases({
        {"unbound key", "abc\n", "1.1,1.1", "2<F1>j", "abc\n", "1.1,1.1"},
        {"z without a mark", "abc\n", "1.1,1.1", "z", "abc\n", "1.1,1.1",
         "register '^' does not contain a selections desc"},
        {"Q with a bad register", "abc\n", "1.1,1.1", "\"#Q", "abc\n", "1.1,1.1",
         "macros can only use the '@' and alphabetic registers"},
        {"q on an empty register", "abc\n", "1.1,1.1", "q", "abc\n", "1.1,1.1",
         "register '@' is empty"},
        {"q on a non-macro register", "abc\n", "1.1,1.1", "\"\"q", "abc\n", "1.1,1.1",
         "macros can only use the '@' and alphabetic registers"},
        {"<c-l> without a client", "abc\n", "1.1,1.1", "<c-l>", "abc\n", "1.1,1.1"},
        {"register prefix waits", "abc\n", "1.1,1.1", "\"", "abc\n", "1.1,1.1", "no error", "",
         "next-key[register]"},
        {"register prefix then escape", "abc\n", "1.1,1.2", "\"<esc>y", "abc\n", "1.1,1.2",
         "no error", "yanked 1 selections to register \"", "normal", {{'"', nullptr, "ab"}}},
        {"invalid register", "abc\n", "1.1,1.2", "\"\u00e9", "abc\n", "1.1,1.2", "no error",
         "invalid register '\u00e9'"},
        {"count overflow", "abc\n", "1.1,1.1", "21474836471", "abc\n", "1.1,1.1", "no error",
         "parameter overflowed"},
    });
}

TEST(NormalMode, CountAndRegisterOnTheModeLine)
{
    KeyDriver driver;
    driver.load("abc\n", "1.1,1.1");
    EXPECT_EQ(driver.mode_line(), "1 sel");
    driver.type("12");
    EXPECT_EQ(driver.mode_line(), "1 sel param=12");
    // Backspace takes off the last digit: 12 becomes 1, then nothing, and a count of nothing is
    // not shown.
    driver.type("<backspace>");
    EXPECT_EQ(driver.mode_line(), "1 sel param=1");
    driver.type("<backspace>");
    EXPECT_EQ(driver.mode_line(), "1 sel");
    driver.type("2147483647");
    EXPECT_EQ(driver.mode_line(), "1 sel param=2147483647");
    // One more digit would pass the largest int. The digit is refused and the count typed so far
    // stays, still usable by the next key.
    driver.type("9");
    EXPECT_EQ(driver.status(), "parameter overflowed");
    EXPECT_EQ(driver.mode_line(), "1 sel param=2147483647");
    driver.type("\"a");
    EXPECT_EQ(driver.mode_line(), "1 sel param=2147483647 reg=a");
    // The dereference needs the parameters to be there, which holds in normal mode; insert mode
    // has none, as the end of the test checks.
    EXPECT_EQ(*driver.handler->mode_info().normal_params, (NormalParams{2147483647, 'a'}));
    // One escape drops both the count and the register.
    driver.type("<esc>");
    EXPECT_EQ(driver.mode_line(), "1 sel");

    driver.load("abc\n", "1.1,1.1 *1.2,1.2");
    // The number in parentheses is the main selection's place, from 1, shown here because there is
    // more than one.
    EXPECT_EQ(driver.mode_line(), "2 sels (2)");
    driver.type("i");
    EXPECT_EQ(driver.mode_line(), "insert 2 sels (2)");
    EXPECT_FALSE(driver.handler->mode_info().normal_params);
}

TEST(InsertMode, EveryWayInAndTheKeys)
{
    // o and O with a count make one selection for each new line, so 3o on two selections leaves
    // six. Cursors brought together by <home> are merged, or x would go in twice. While <a-;>
    // waits for its command the mode reads as normal, and afterwards insert mode goes on. <c-u>
    // closes the current undo step, so the u at the end takes back y and leaves x. <c-v> inserts
    // the next key as a character, even an escape. Up and down keep their column across a shorter
    // line.
    run_cases({
        {"i", "abc\n", "1.2,1.3", "ix<esc>", "axbc\n", "1.4,1.3"},
        {"i stays in insert mode", "abc\n", "1.2,1.3", "ix", "axbc\n", "1.4,1.3", "no error", "",
         "insert"},
        {"a restores the cursor", "abc\n", "1.1,1.1", "ax<esc>", "axbc\n", "1.1,1.2"},
        {"a on the final newline adds a line", "ab\n", "1.3,1.3", "ax<esc>", "ab\nx\n",
         "1.3,2.1"},
        {"I skips spaces and tabs", "  \tfoo\n", "1.6,1.6", "Ix<esc>", "  \txfoo\n", "1.5,1.5"},
        {"I on a blank line", "  \n", "1.2,1.2", "Ix<esc>", "x  \n", "1.2,1.2"},
        {"A", "abc\ndef\n", "1.1,1.1", "Ax<esc>", "abcx\ndef\n", "1.5,1.5"},
        {"o", "a\nb\n", "1.1,1.1", "ox<esc>", "a\nx\nb\n", "2.2,2.2"},
        {"O", "a\nb\n", "2.1,2.1", "Ox<esc>", "a\nx\nb\n", "2.2,2.2"},
        {"3o on two selections", "l0\nl1\nl2\nl3\nl4\nl5\nl6\n", "2.1,2.1 *6.1,6.1", "3o<esc>",
         "l0\nl1\n\n\n\nl2\nl3\nl4\nl5\n\n\n\nl6\n",
         "3.1,3.1 4.1,4.1 5.1,5.1 10.1,10.1 11.1,11.1 *12.1,12.1"},
        {"3O", "a\nb\n", "2.1,2.1", "3O<esc>", "a\n\n\n\nb\n", "2.1,2.1 3.1,3.1 *4.1,4.1"},
        {"i on two selections keeps the main one", "ab cd\nef gh\n", "*1.1,1.2 2.4,2.5",
         "ix<esc>", "xab cd\nef xgh\n", "*1.3,1.2 2.6,2.5"},
        {"a on two selections", "ab cd\nef gh\n", "*1.1,1.2 2.4,2.5", "ax<esc>",
         "abx cd\nef ghx\n", "*1.1,1.3 2.4,2.6"},
        {"I on two selections", "  a\n b\n", "1.1,1.1 *2.2,2.2", "Ix<esc>", "  xa\n xb\n",
         "1.4,1.4 *2.3,2.3"},
        {"A on two selections", "ab\ncd\n", "*1.1,1.1 2.2,2.2", "Ax<esc>", "abx\ncdx\n",
         "*1.4,1.4 2.4,2.4"},
        {"backspace", "abc\n", "1.3,1.3", "i<backspace><esc>", "ac\n", "1.2,1.2"},
        {"backspace at the buffer start", "ab\ncd\n", "1.1,1.1 *2.2,2.2", "i<backspace><esc>",
         "ab\nd\n", "1.1,1.1 *2.1,2.1"},
        {"backspace joins lines", "ab\ncd\n", "2.1,2.1", "i<backspace><esc>", "abcd\n",
         "1.3,1.3"},
        {"delete", "abc\n", "1.2,1.2", "i<del><esc>", "ac\n", "1.2,1.2"},
        {"arrows", "abc\ndef\n", "1.2,1.2", "i<right><down>x<esc>", "abc\ndexf\n", "2.4,2.4"},
        {"up keeps the column", "abcdef\nab\nabcdef\n", "3.5,3.5", "i<up><up>x<esc>",
         "abcdxef\nab\nabcdef\n", "1.6,1.6"},
        {"end", "abc\n", "1.2,1.2", "i<end>x<esc>", "abcx\n", "1.5,1.5"},
        {"home", "abc\n", "1.2,1.2", "i<home>x<esc>", "xabc\n", "1.2,1.2"},
        {"home merges", "abc\n", "1.2,1.2 1.3,1.3", "i<home>x<esc>", "xabc\n", "1.2,1.2"},
        {"return and tab", "ab\n", "1.2,1.2", "i<ret><tab><esc>", "a\n\tb\n", "2.2,2.2"},
        {"<c-r>", "ab\n", "1.1,1.1", "i<c-r>\"<esc>", "yyab\n", "1.3,1.3", "no error", "",
         "normal", {{'"', "yy", "yy"}}},
        {"<c-r> then escape", "ab\n", "1.1,1.1", "i<c-r><esc>x<esc>", "xab\n", "1.2,1.2"},
        {"<c-v><c-a>", "ab\n", "1.1,1.1", "i<c-v><c-a><esc>", "\x01" "ab\n", "1.2,1.2"},
        {"<c-v><esc>", "ab\n", "1.1,1.1", "i<c-v><esc><esc>", "\x1b" "ab\n", "1.2,1.2"},
        {"<a-;> runs one command", "abc\n", "1.1,1.1", "i<a-;>lx<esc>", "axbc\n", "1.3,1.3"},
        {"<a-;> waits for the command", "abc\n", "1.1,1.1", "i<a-;>", "abc\n", "1.1,1.1",
         "no error", "", "normal"},
        {"<c-u>", "ab\n", "1.1,1.1", "ix<c-u>y<esc>u", "xab\n", "1.2,1.2", "no error",
         "committed change #1"},
        {"<c-x> then F does nothing", "ab\n", "1.1,1.1", "i<c-x>Fx<esc>", "xab\n", "1.2,1.2"},
        {"completion keys without candidates", "ab\n", "1.1,1.1", "i<c-n><c-p>x<esc>", "xab\n",
         "1.2,1.2"},
    });
}

TEST(InsertMode, ReadOnlyBufferRefusesInsertMode)
{
    KeyDriver driver;
    driver.load("abc\n", "1.1,1.1");
    // Only this flag is added; those set by the load stay.
    driver.buffer->flags() |= Buffer::Flags::ReadOnly;
    driver.type("i");
    EXPECT_EQ(driver.last_error, "buffer is read-only");
    EXPECT_EQ(driver.mode(), "normal");
    // The refusal must leave no insert mode behind on the stack: a depth of 1 means the normal
    // mode alone.
    EXPECT_EQ(driver.handler->mode_depth(), 1u);
}

TEST(KeyTable, EveryRowIsFoundWithItsDocstring)
{
    // The docstrings are compared in full, with their final dots and commas, so rewording one in
    // the key table means changing it here. The rows mix plain, Alt, Control and named keys to
    // cover each way a key is written.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"h", "move left"},
        {"<a-F>", "extend to previous character included"},
        {"<a-d>", "erase selected text, without yanking"},
        {"<percent>", "select whole buffer"},
        {"<semicolon>", "reduce selections to their cursor"},
        {"<a-semicolon>", "swap selections cursor and anchor"},
        {"<plus>", "duplicate each selection"},
        {"<a-plus>", "merge overlapping selections"},
        {"<a-x>", "crop selections to whole lines"},
        {"<c-k>", "move backward in history"},
        {"<a-I>", "select nested objects"},
        {"<a-A>", "select nested objects"},
        {"$", "pipe each selection through shell command and keep the ones whose command succeed"},
        {"<lt>", "deindent"},
        {"<a-lt>", "deindent, not including incomplete indent"},
        {"<a-gt>", "indent, including empty lines"},
        {"<c-i>", "jump forward in jump list"},
        {"`", "convert to lower case in selections"},
        {"<a-`>", "swap case in selections"},
        {"C", "duplicate selections on the lines that follow them."},
        {"<space>", "user mappings"},
        {"<pageup>", "scroll one page up"},
        {"<c-b>", "scroll one page up"},
        {"<c-d>", "scroll half a page down"},
        {"<c-l>", "force redraw"},
    };
    for (auto [keys, docstring] : rows)
    {
        const auto command = get_normal_command(parse_keys(keys)[0]);
        // Has to stop the test on a miss, since the next line dereferences the result.
        ASSERT_TRUE(command) << keys;
        EXPECT_EQ(command->docstring, docstring) << keys;
    }
    // The docstrings are equal for both keys, so only the function shows that they run the same
    // command.
    EXPECT_EQ(get_normal_command(parse_keys("<pageup>")[0])->func,
              get_normal_command(parse_keys("<c-b>")[0])->func);
    EXPECT_EQ(get_normal_command(parse_keys("<pagedown>")[0])->func,
              get_normal_command(parse_keys("<c-f>")[0])->func);

    // Every printable ASCII key and its Alt and Control forms: the rows found
    // are exactly the 150 of the table.
    int found = 0;
    // From ! to ~, so space and DEL are left out; space is looked up by name below. A new row
    // among these keys changes the total and has to be counted in.
    for (Codepoint c = 0x21; c < 0x7F; ++c)
        for (auto modifiers : {Key::Modifiers::None, Key::Modifiers::Alt, Key::Modifiers::Control})
            found += (bool)get_normal_command(Key{modifiers, c});
    for (Codepoint c : {Key::PageUp, Key::PageDown, Key::Space}) found += (bool)get_normal_command(c);
    EXPECT_EQ(found, 150);

    // A lookup matches the modifiers exactly: x is bound, but not with Shift, nor with Control and
    // Alt together.
    for (const char* keys : {"<s-x>", "<c-a-x>", "<F1>", "<ins>", "<s-left>", "<c-a>"})
        EXPECT_FALSE(get_normal_command(parse_keys(keys)[0])) << keys;
}

TEST(KeyTable, AutoinfoAlignsKeysAndFoldsMappings)
{
    KeyDriver driver;
    driver.load("abc\n", "1.1,1.1");
    const Key a_keys[] = {Key{'a'}};
    const Key b_keys[] = {alt(Key{'b'})};
    const Key hl_keys[] = {Key{'h'}, Key{Key::Left}};
    const KeyInfo lines[] = {{a_keys, "first"}, {b_keys, "second"}};
    // The descriptions start in one column, set by the widest key: "<a-b>:" takes six characters
    // and a space, so "a:" gets five spaces.
    EXPECT_EQ(build_autoinfo_for_mapping(driver.context(), KeymapMode::Goto, lines),
              "a:     first\n<a-b>: second\n");
    // With neither built-in keys nor mappings there is no text at all, which holds only while no
    // user mapping exists in the global scope.
    EXPECT_EQ(build_autoinfo_for_mapping(driver.context(), KeymapMode::User, {}), "");

    KeymapManager& keymaps = GlobalScope::instance().keymaps();
    const KeyInfo moves[] = {{hl_keys, "move"}};
    // A mapping takes its key away from the built-in row: h leaves "move" and gets a row of its
    // own, with an empty description as none was given.
    keymaps.map_key('h', KeymapMode::Goto, parse_keys("x"), "", false);
    EXPECT_EQ(build_autoinfo_for_mapping(driver.context(), KeymapMode::Goto, moves),
              "<left>: move\nh:      \n");
    // Mapped keys with the same description share a row, so <left> and z are folded into
    // "<left>,z". With both h and <left> mapped, nothing is left of the built-in row.
    keymaps.map_key(Key::Left, KeymapMode::Goto, parse_keys("x"), "move", false);
    keymaps.map_key('z', KeymapMode::Goto, parse_keys("y"), "move", false);
    // A key mapped to no keys at all is left out of the text, which is why w is missing from the
    // expected lines.
    keymaps.map_key('w', KeymapMode::Goto, {}, "", false);
    EXPECT_EQ(build_autoinfo_for_mapping(driver.context(), KeymapMode::Goto, moves),
              "h:        \n<left>,z: move\n");
    // The mappings are in the global scope, which outlives this driver, so they have to be taken
    // back before other tests run. The checks above are expectations, so a failing one still
    // reaches this line.
    keymaps.unmap_keys(KeymapMode::Goto);
}

} // namespace
