// Normal-mode keys that paste every register value, make the search pattern,
// indent, walk the history by change number, rotate contents, copy selections
// to neighbouring lines and go to locations without a window: one table per
// command family, each case giving the buffer, selections, registers and
// options, the keys, and the text, selections, registers, status, error and
// undo steps expected afterwards.
#include "key_driver.hh"

#include "normal.hh"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Types key strings into a buffer and compares everything observable afterwards. Most tests hand a
// table of cases to run_edit_cases, which gives each case a new KeyDriver, sets options and
// registers, runs the case's hook, types the keys and checks the results. Options and registers
// are reached through process-wide instances, so the order of setting, typing and restoring
// matters. Tests that need two buffers, or several keys for one input, use a KeyDriver directly. A
// case names only what differs from the defaults, which describe a quiet success in normal mode.
struct EditCase
{
    const char* name;
    const char* text;
    const char* selections;
    const char* keys;
    const char* expected_text;
    // Same notation, in buffer order, with the star only when there are several selections. A
    // cursor before its anchor, as in 2.2,1.1, means a backward selection.
    const char* expected_selections;
    // Compared for successful cases too, so an unexpected failure shows up even where the text
    // happens to be right.
    const char* error = "no error";
    const char* status = "";
    // Register name and its values before the keys.
    std::vector<std::pair<char, std::vector<const char*>>> registers = {};
    // Register name and its values afterwards, joined with '|'.
    std::vector<std::pair<char, const char*>> expected_registers = {};
    // Integer options set for the case ("indentwidth", "tabstop").
    std::vector<std::pair<const char*, int>> options = {};
    // The undo steps the buffer holds afterwards; -1: not checked.
    int undo_steps = -1;
    // A menu still waiting for its key shows here, as next-key[goto] after a lone g.
    const char* mode = "normal";
    // Runs after loading, before the keys.
    std::function<void(KeyDriver&)> prepare = {};
};

void run_edit_cases(const std::vector<EditCase>& cases)
{
    auto& options = GlobalScope::instance().options();
    for (const EditCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new driver for each case gives it its own buffer and history. The options are not part
        // of it and have to be put back by hand below.
        KeyDriver driver;
        driver.load(c.text, c.selections);
        for (auto& [name, value] : c.options) options[name].set<int>(value);
        for (auto& [name, values] : c.registers)
        {
            Vector<String> strings;
            for (const char* value : values) strings.push_back(value);
            // The write takes the driver's context, and it has to come before the hook and the
            // keys, which may read the register.
            RegisterManager::instance()[(Codepoint)name].set(driver.context(), strings);
        }
        if (c.prepare) c.prepare(driver);
        driver.type(c.keys);
        // The two options go back to the values the other cases count on: 4 makes one indent four
        // spaces wide, and 8 puts the character after a leading tab at display column 9. Without
        // this a case with indentwidth 0 would change all later ones. A case that sets any other
        // option needs a line here as well.
        options["indentwidth"].set<int>(4);
        options["tabstop"].set<int>(8);
        EXPECT_EQ(driver.text(), c.expected_text);
        EXPECT_EQ(driver.selections(), c.expected_selections);
        EXPECT_EQ(driver.last_error, c.error);
        EXPECT_EQ(driver.status(), c.status);
        EXPECT_EQ(driver.mode(), c.mode);
        for (auto& [name, value] : c.expected_registers)
            EXPECT_EQ(driver.reg(name), value) << "register " << name;
        if (c.undo_steps >= 0)
        {
            // Changes made by the last keys may still be in an open group, so it is closed before
            // counting. The history includes its root node, hence the - 1: one edit gives 2 nodes
            // and 1 step. An undone change stays in the history and still counts.
            driver.buffer->commit_undo_group();
            EXPECT_EQ((int)driver.buffer->history().size() - 1, c.undo_steps);
        }
    }
}

void make_read_only(KeyDriver& driver)
{
    // The flag is added to those already set. As a hook it runs once the text and selections are
    // loaded, so only the keys meet a read-only buffer.
    driver.buffer->flags() |= Buffer::Flags::ReadOnly;
}

// Each selection receives all the values in order, and each value that isn't empty becomes a
// selection. With a and b selected and the values x, y and z, the text becomes axyzbxyz with six
// selections, the last of them main.
TEST(PasteAll, EveryValueAtEverySelection)
{
    const std::vector<const char*> foobar = {"foo", "bar"};
    // Values go on lines of their own only if they all end in a newline. With "a\n" and "" they do
    // not, so the text goes in right after the x, giving "xa\ny\n" and one selection over the a
    // and its newline. However many values are pasted, they make one undo step; a paste that fails
    // makes none and leaves the selections alone.
    run_edit_cases({
        {"<a-p>", "x\n", "1.1,1.1", "<a-p>", "xfoobar\n", "1.2,1.4 *1.5,1.7", "no error", "",
         {{'"', foobar}}, {}, {}, 1},
        {"<a-P>", "x\n", "1.1,1.1", "<a-P>", "foobarx\n", "1.1,1.3 *1.4,1.6", "no error", "",
         {{'"', foobar}}},
        {"two selections, three values", "ab\n", "1.1,1.1 1.2,1.2", "<a-p>", "axyzbxyz\n",
         "1.2,1.2 1.3,1.3 1.4,1.4 1.6,1.6 1.7,1.7 *1.8,1.8", "no error", "",
         {{'"', {"x", "y", "z"}}}},
        {"the main one is the last value at the last selection", "ab\n", "*1.1,1.1 1.2,1.2",
         "<a-p>", "axybxy\n", "1.2,1.2 1.3,1.3 1.5,1.5 *1.6,1.6", "no error", "",
         {{'"', {"x", "y"}}}},
        {"linewise after", "abc\ndef\n", "1.2,1.2", "<a-p>", "abc\na\nb\ndef\n",
         "2.1,2.2 *3.1,3.2", "no error", "", {{'"', {"a\n", "b\n"}}}},
        {"linewise before", "abc\ndef\n", "2.2,2.2", "<a-P>", "abc\na\nb\ndef\n",
         "2.1,2.2 *3.1,3.2", "no error", "", {{'"', {"a\n", "b\n"}}}},
        {"linewise on the last line", "abc\n", "1.2,1.2", "<a-p>", "abc\na\nb\n",
         "2.1,2.2 *3.1,3.2", "no error", "", {{'"', {"a\n", "b\n"}}}},
        {"an empty value is not linewise and gets no selection", "xy\n", "1.1,1.1", "<a-p>",
         "xa\ny\n", "1.2,1.3", "no error", "", {{'"', {"a\n", ""}}}},
        {"multibyte and stray continuation bytes", "x\n", "1.1,1.1", "<a-p>",
         "x\u00e9\x80\x80\n", "1.2,1.2 *1.4,1.4", "no error", "",
         {{'"', {"\u00e9", "\x80\x80"}}}},
        {"nothing to paste", "ab\n", "1.1,1.1", "<a-p>", "ab\n", "1.1,1.1", "nothing to paste", "",
         {{'"', {""}}}, {}, {}, 0},
        {"nothing to paste in an empty register", "ab\n", "1.1,1.1", "\"a<a-R>", "ab\n",
         "1.1,1.1", "nothing to paste"},
        {"a read-only buffer keeps its selections", "ab\n", "1.1,1.2", "<a-p>", "ab\n", "1.1,1.2",
         "buffer is read-only", "", {{'"', foobar}}, {}, {}, 0, "normal", make_read_only},
        {"<a-R>", "ab cd\n", "1.1,1.2 1.4,1.5", "<a-R>", "XY XY\n",
         "1.1,1.1 1.2,1.2 1.4,1.4 *1.5,1.5", "no error", "", {{'"', {"X", "Y"}}}, {}, {}, 1},
        {"from a named register", "x\n", "1.1,1.1", "\"b<a-p>", "xqr\n", "1.2,1.2 *1.3,1.3",
         "no error", "", {{'b', {"q", "r"}}}},
        {"linewise after two selections on one line keeps their order", "ab cd\nL1\nL2\n",
         "1.1,1.2 1.4,1.5", "<a-p>", "ab cd\nL1\nL2\nL1\nL2\nL1\nL2\n",
         "2.1,2.3 3.1,3.3 4.1,4.3 *5.1,5.3", "no error", "", {{'"', {"L1\n", "L2\n"}}}},
    });
}

// Here each selection gets one value instead of all of them. The keys yank the two L lines, select
// the lower-case words and paste, so words on the same line all insert below that line and their
// order has to survive.
TEST(Paste, LinewiseAfterSelectionsSharingALine)
{
    // With more selections than values the values start over: the third word gets value 2 % 2 = 0,
    // which is L1. The new lines are therefore L1, L2, L1, followed by the L1 and L2 that were
    // there before.
    run_edit_cases({
        {"two selections", "ab cd\nL1\nL2\n", "1.1,1.1", "%sL[0-9]\\n<ret>y%s[a-z]+<ret>p",
         "ab cd\nL1\nL2\nL1\nL2\n", "2.1,2.3 *3.1,3.3"},
        {"three selections", "ab cd ef\nL1\nL2\n", "1.1,1.1", "%sL[0-9]\\n<ret>y%s[a-z]+<ret>p",
         "ab cd ef\nL1\nL2\nL1\nL1\nL2\n", "2.1,2.3 3.1,3.3 *4.1,4.3"},
    });
}

// The plain key adds \b on a side only where the selection's edge is a word boundary; the Alt
// variant never does. Either way the texts are escaped to match literally, and the selections and
// the buffer stay as they are.
TEST(SearchPattern, SelectedTextsBecomeAlternatives)
{
    // For "foo." only the start gets \b, because the dot and the space after it are both non-word
    // characters. For the middle "oo" of "fooo" neither side does. Texts a, b and a give a|b, each
    // once in order of appearance, while a bar inside a text is escaped so that it doesn't split
    // the pattern.
    run_edit_cases({
        {"a word", "a foo b\n", "1.3,1.5", "*", "a foo b\n", "1.3,1.5", "no error",
         "register '/' set to '\\bfoo\\b'", {}, {{'/', "\\bfoo\\b"}}},
        {"a word, plain", "a foo b\n", "1.3,1.5", "<a-*>", "a foo b\n", "1.3,1.5", "no error",
         "register '/' set to 'foo'", {}, {{'/', "foo"}}},
        {"inside a word", "fooo\n", "1.2,1.3", "*", "fooo\n", "1.2,1.3", "no error",
         "register '/' set to 'oo'", {}, {{'/', "oo"}}},
        {"a word then a dot", "foo. x\n", "1.1,1.4", "*", "foo. x\n", "1.1,1.4", "no error",
         "register '/' set to '\\bfoo\\.'", {}, {{'/', "\\bfoo\\."}}},
        {"repeated texts once", "a b a\n", "1.1,1.1 1.3,1.3 1.5,1.5", "<a-*>", "a b a\n",
         "1.1,1.1 1.3,1.3 *1.5,1.5", "no error", "register '/' set to 'a|b'", {},
         {{'/', "a|b"}}},
        {"bars and backslashes escaped", "a|\\b\n", "1.1,1.3", "<a-*>", "a|\\b\n", "1.1,1.3",
         "no error", "register '/' set to 'a\\|\\\\'", {}, {{'/', "a\\|\\\\"}}},
        {"every special character", "^$.*+?()[]{}\n", "1.1,1.12", "<a-*>", "^$.*+?()[]{}\n",
         "1.1,1.12", "no error", "register '/' set to '\\^\\$\\.\\*\\+\\?\\(\\)\\[\\]\\{\\}'", {},
         {{'/', "\\^\\$\\.\\*\\+\\?\\(\\)\\[\\]\\{\\}"}}},
        {"a newline stays", "ab\ncd\n", "1.2,2.1", "<a-*>", "ab\ncd\n", "1.2,2.1", "no error",
         "register '/' set to 'b\nc'", {}, {{'/', "b\nc"}}},
        {"an upper-case register names the lower-case one", "ab\n", "1.1,1.2", "\"A*", "ab\n",
         "1.1,1.2", "no error", "register 'a' set to '\\bab\\b'", {}, {{'a', "\\bab\\b"}}},
        {"\u00e9 is a word character", "\u00e9 x\n", "1.1,1.1", "*", "\u00e9 x\n", "1.1,1.1",
         "no error", "register '/' set to '\\b\u00e9\\b'", {}, {{'/', "\\b\u00e9\\b"}}},
        {"an unknown register", "ab\n", "1.1,1.2", "\"!*", "ab\n", "1.1,1.2",
         "no such register: '!'"},
    });
}

// One level is indentwidth columns, or one tab when that is 0, and the count multiplies it. Lines
// are handled once each however many selections touch them, and the selections move along with
// their text.
TEST(Indentation, IndentAndDeindent)
{
    // Deindenting erases whole characters until the wanted width is reached. In " \t  x" the space
    // reaches column 1 and the tab column 8, past the 4 wanted, so both go and two spaces stay.
    // With 6 columns of blanks and 2 levels, 8 are wanted: the plain key erases all 6, the Alt
    // variant none. For the total limit, 3 lines of 1000000000 columns make 3000000000, more than
    // a 32-bit int holds though each line fits, and the check has to come before the first line is
    // changed.
    run_edit_cases({
        {">", "a\n\nb\n", "1.1,3.1", ">", "    a\n\n    b\n", "1.5,3.5", "no error", "", {}, {},
         {}, 1},
        {"<a-gt> indents empty lines", "a\n\nb\n", "1.1,3.1", "<a-gt>", "    a\n    \n    b\n",
         "1.5,3.5"},
        {"tabs with indentwidth 0", "a\n", "1.1,1.1", "2>", "\t\ta\n", "1.3,1.3", "no error", "",
         {}, {}, {{"indentwidth", 0}}},
        {"a line shared by two selections indents once", "ab\n", "1.1,1.1 1.2,1.2", ">",
         "    ab\n", "1.5,1.5 *1.6,1.6"},
        {"< erases a tab", "\tx\n", "1.2,1.2", "<lt>", "x\n", "1.1,1.1"},
        {"< erases an incomplete indent", "  x\n", "1.3,1.3", "<lt>", "x\n", "1.1,1.1"},
        {"<a-lt> keeps it", "  x\n", "1.3,1.3", "<a-lt>", "  x\n", "1.3,1.3"},
        {"< removes one level", "      x\n", "1.7,1.7", "<lt>", "  x\n", "1.3,1.3"},
        {"2< removes all", "      x\n", "1.7,1.7", "2<lt>", "x\n", "1.1,1.1"},
        {"2<a-lt> removes none", "      x\n", "1.7,1.7", "2<a-lt>", "      x\n", "1.7,1.7"},
        {"blanks up to the newline", "  \n", "1.1,1.1", "<lt>", "\n", "1.1,1.1"},
        {"tabs and spaces", " \t  x\n", "1.5,1.5", "<lt>", "  x\n", "1.3,1.3"},
        {"an undo right after takes back the deindent alone", "    x\n", "1.5,1.5", "<lt>u",
         "    x\n", "1.1,1.4", "no error", "", {}, {}, {}, 1},
        {"the deindent joins the next edition", "    x\n", "1.5,1.5", "<lt><gt>u", "    x\n",
         "1.1,1.4", "no error", "", {}, {}, {}, 1},
        {"the deindent is one step of its own after an undo", "    x\n", "1.5,1.5", "<lt>", "x\n",
         "1.1,1.1", "no error", "", {}, {}, {}, 1},
        {"indenting a read-only buffer", "a\n", "1.1,1.1", "<gt>", "a\n", "1.1,1.1",
         "buffer is read-only", "", {}, {}, {}, 0, "normal", make_read_only},
        // Counts and widths have no upper bound.
        {"a huge indent fails before any change", "a\nb\n", "1.1,2.1", "2147483647<gt>",
         "a\nb\n", "1.1,2.1", "indentation too wide for a line", "", {}, {}, {}, 0},
        // Each line could hold it, the buffer not all of them.
        {"an indent too large in total fails before any change", "a\nb\nc\n", "1.1,3.1",
         "1000000000<gt>", "a\nb\nc\n", "1.1,3.1", "indentation too wide for the buffer", "",
         {}, {}, {{"indentwidth", 1}}, 0},
        {"a huge deindent", "      x\n", "1.7,1.7", "2147483647<lt>", "x\n", "1.1,1.1"},
        {"the widest tabstop", "\t\tx\n", "1.3,1.3", "2<lt>", "x\n", "1.1,1.1", "no error", "", {},
         {}, {{"tabstop", 1024}, {"indentwidth", 0}}},
        {"a huge indentwidth", "    x\n", "1.5,1.5", "2<lt>", "x\n", "1.1,1.1", "no error", "", {},
         {}, {{"indentwidth", 2147483647}}},
    });
}

// Changes are numbered as they are made, with the loaded text as 0. The keys add the count to or
// subtract it from the current number, and the number in parentheses is the highest one that
// exists.
TEST(HistoryMoves, ByChangeNumber)
{
    // In the branch case two deletes make #1 "bc" and #2 "c". After an undo to #1, moving right
    // and deleting makes #3 "b", a sibling of #2. One step back from #3 thus has to reach #2 and
    // its text "c", not the parent #1. With huge counts the target is 3 + 2147483647 = 2147483650,
    // so it must be computed in more than 32 bits to be reported correctly.
    run_edit_cases({
        {"<c-k> at the root", "abc\n", "1.1,1.1", "<c-k>", "abc\n", "1.1,1.1",
         "no such change: #-1 (0)"},
        {"<c-j> past the last node", "abc\n", "1.1,1.1", "<c-j>", "abc\n", "1.1,1.1",
         "no such change: #1 (0)"},
        {"three edits, two steps back", "abc\n", "1.1,1.1", "ddd<c-k><c-k>", "bc\n", "1.1,1.1",
         "no error", "moved to change #1 (3)"},
        {"2<c-j> from node 1", "abc\n", "1.1,1.1", "ddd<c-k><c-k>2<c-j>", "\n", "1.1,1.1",
         "no error", "moved to change #3 (3)"},
        {"across branches, by creation order", "abc\n", "1.1,1.1", "dduld<c-k>", "c\n",
         "1.1,1.1", "no error", "moved to change #2 (3)"},
        {"a huge count", "abc\n", "1.1,1.1", "ddd2147483647<c-j>", "\n", "1.1,1.1",
         "no such change: #2147483650 (3)"},
        {"a huge count backwards", "abc\n", "1.1,1.1", "d2147483647<c-k>", "bc\n", "1.1,1.1",
         "no such change: #-2147483646 (1)"},
        {"a read-only buffer", "abc\n", "1.1,1.1", "<c-k>", "bc\n", "1.1,1.1",
         "buffer is read-only", "", {}, {}, {}, -1, "normal",
         [](KeyDriver& driver)
         {
             // The edit comes before the flag, since it would be refused afterwards. It gives the
             // backward move an existing target, change #0, so that the error can only come from
             // the buffer being read-only.
             driver.type("d");
             make_read_only(driver);
         }},
    });
}

// The texts move between the selections while the selections keep their places in the list, and
// the main mark follows its text. With c main, a rotation forward turns a b c into c a b and makes
// the first selection main.
TEST(RotateContents, WithinGroups)
{
    const char* abcd = "a b c d\n";
    const char* four = "1.1,1.1 1.3,1.3 1.5,1.5 *1.7,1.7";
    // A count splits the list into groups of that size, and each group rotates by one. Groups of
    // three over four selections leave the d alone in the last group, so it doesn't move. No
    // count, or one past the list's size, means a single group, whereas a count of 1 gives groups
    // of one and no change. Texts of different lengths shift what follows: swapping "ab" and "c"
    // leaves the second selection at 1.3,1.4.
    run_edit_cases({
        {"forward", "a b c\n", "1.1,1.1 1.3,1.3 *1.5,1.5", "<a-)>", "c a b\n",
         "*1.1,1.1 1.3,1.3 1.5,1.5", "no error", "", {}, {}, {}, 1},
        {"backward", "a b c\n", "1.1,1.1 1.3,1.3 *1.5,1.5", "<a-(>", "b c a\n",
         "1.1,1.1 *1.3,1.3 1.5,1.5"},
        {"groups of two", abcd, four, "2<a-)>", "b a d c\n", "1.1,1.1 1.3,1.3 *1.5,1.5 1.7,1.7"},
        {"groups of three", abcd, four, "3<a-)>", "c a b d\n", four},
        {"groups of three backward", abcd, "*1.1,1.1 1.3,1.3 1.5,1.5 1.7,1.7", "3<a-(>",
         "b c a d\n", "1.1,1.1 1.3,1.3 *1.5,1.5 1.7,1.7"},
        {"no count: the whole list", abcd, four, "<a-)>", "d a b c\n", "*1.1,1.1 1.3,1.3 1.5,1.5 1.7,1.7"},
        {"count 1 changes nothing", abcd, four, "1<a-)>", abcd, four},
        {"one selection", "ab\n", "1.1,1.2", "<a-)>", "ab\n", "1.1,1.2"},
        {"a count past the size", abcd, four, "9<a-)>", "d a b c\n",
         "*1.1,1.1 1.3,1.3 1.5,1.5 1.7,1.7"},
        {"a huge count", abcd, four, "2147483647<a-(>", "b c d a\n",
         "1.1,1.1 1.3,1.3 *1.5,1.5 1.7,1.7"},
        {"a wide character", "\u00e9 b\n", "1.1,1.1 1.4,1.4", "<a-)>", "b \u00e9\n",
         "*1.1,1.1 1.3,1.3"},
        {"texts of different lengths", "ab c\n", "1.1,1.2 *1.4,1.4", "<a-)>", "c ab\n",
         "*1.1,1.1 1.3,1.4"},
    });
}

// Each selection is copied to the next lines that can hold it, below or, with Alt, above, as many
// times as the count says or until the buffer ends. The main selection becomes the farthest copy
// of the old main one.
TEST(CopySelections, OnNeighbouringLines)
{
    const char* four = "ab\nab\nab\nab\n";
    // Columns are matched as displayed, not as bytes. The x after a tab is byte 2 but display
    // column 9, so its copy on a line with eight spaces is at 2.9. The wide character takes three
    // bytes and two columns, which maps 1.4 to 2.3. A selection over two lines moves by two, from
    // 1.1,2.2 to 3.1,4.2. The newline counts as a column that can be selected, but a line too
    // short for either end is passed over.
    run_edit_cases({
        {"C", "abcdef\nabcdef\nabcdef\n", "1.2,1.4", "C", "abcdef\nabcdef\nabcdef\n",
         "1.2,1.4 *2.2,2.4"},
        {"3C", four, "1.1,1.2", "3C", four, "1.1,1.2 2.1,2.2 3.1,3.2 *4.1,4.2"},
        {"3C stops at the buffer end", four, "3.1,3.2", "3C", four, "3.1,3.2 *4.1,4.2"},
        {"a short line is skipped", "abcdef\nab\nabcdef\n", "1.3,1.5", "C",
         "abcdef\nab\nabcdef\n", "1.3,1.5 *3.3,3.5"},
        {"the end of line is reached", "abcdef\nab\n", "1.3,1.3", "C", "abcdef\nab\n",
         "1.3,1.3 *2.3,2.3"},
        {"a selection over two lines", four, "1.1,2.2", "C", four, "1.1,2.2 *3.1,4.2"},
        {"a backward selection stays backward", four, "2.2,1.1", "C", four, "2.2,1.1 *4.2,3.1"},
        {"<a-C> on the first line", four, "1.1,1.1", "<a-C>", four, "1.1,1.1"},
        {"the farthest copy up is main", "ab\nab\nab\n", "3.1,3.1", "2<a-C>", "ab\nab\nab\n",
         "*1.1,1.1 2.1,2.1 3.1,3.1"},
        {"the main one's copies", four, "*1.1,1.1 3.2,3.2", "C", four,
         "1.1,1.1 *2.1,2.1 3.2,3.2 4.2,4.2"},
        {"by display column past a tab", "\tx\n        x\n", "1.2,1.2", "C",
         "\tx\n        x\n", "1.2,1.2 *2.9,2.9"},
        {"by display column onto a tab", "        x\n\tx\n", "1.9,1.9", "C",
         "        x\n\tx\n", "1.9,1.9 *2.2,2.2"},
        {"a wide character", "\u4e2da\nxxa\n", "1.4,1.4", "C", "\u4e2da\nxxa\n",
         "1.4,1.4 *2.3,2.3"},
        {"copies merge with other selections", "ab\nab\n", "1.1,1.1 2.1,2.1", "C", "ab\nab\n",
         "1.1,1.1 *2.1,2.1"},
        {"a huge count", four, "1.1,1.1", "2147483647C", four,
         "1.1,1.1 2.1,2.1 3.1,3.1 *4.1,4.1"},
    });
}

// With a count g goes straight to that line; without one it waits for a second key. The upper-case
// G keeps the anchors and moves only the cursors, except with u, which collapses the selections
// either way.
TEST(Goto, WithoutAWindow)
{
    const char* three = "ab\ncd\nef\n";
    // The case of the second key makes no difference, so gG does what gg does and extends nothing.
    // When several selections extend to one place they overlap and merge, as 1.1, 2.1 and 3.1 do
    // into 1.1,4.1. Letters and return without a meaning report an error, while escape, Alt keys
    // and function keys close the menu quietly.
    run_edit_cases({
        {"a count goes to its line", three, "1.2,1.2", "2g", three, "2.1,2.1"},
        {"a count past the end is clamped", three, "1.2,1.2", "5g", three, "3.1,3.1"},
        {"a huge count", three, "1.2,1.2", "2147483647g", three, "3.1,3.1"},
        {"a count extends", three, "1.2,1.2", "3G", three, "1.2,3.1"},
        {"g waits for its key", three, "1.2,1.2", "g", three, "1.2,1.2", "no error", "",
         {}, {}, {}, -1, "next-key[goto]"},
        {"gg", three, "*2.2,2.2 3.1,3.1", "gg", three, "1.1,1.1"},
        {"gk", three, "2.2,2.2", "gk", three, "1.1,1.1"},
        {"gG is gg", three, "2.2,2.2", "gG", three, "1.1,1.1"},
        {"gj", three, "1.2,1.2", "gj", three, "3.1,3.1"},
        {"ge selects the last end of line", three, "1.2,1.2", "ge", three, "3.3,3.3"},
        {"Ge", three, "1.2,1.2", "Ge", three, "1.2,3.3"},
        {"gh", "abc\n", "1.3,1.3", "gh", "abc\n", "1.1,1.1"},
        {"Gh", "abc\n", "1.3,1.3", "Gh", "abc\n", "1.3,1.1"},
        {"gl", "abc\n", "1.1,1.1", "gl", "abc\n", "1.3,1.3"},
        {"gi", "  abc\n", "1.5,1.5", "gi", "  abc\n", "1.3,1.3"},
        {"g. without a change", three, "1.1,1.1", "g.", three, "1.1,1.1",
         "no last modification position"},
        {"g. after undoing to the root", three, "1.1,1.1", "dug.", three, "1.1,1.1",
         "no last modification position"},
        {"g.", "abc\n", "1.2,1.2", "dggg.", "ac\n", "1.2,1.2"},
        {"Gj merges", "a\nb\nc\nd\n", "1.1,1.1 2.1,2.1 3.1,3.1", "Gj", "a\nb\nc\nd\n",
         "1.1,4.1"},
        {"gu on buffer lines", "abc\nabc\n", "2.2,2.3", "gu", "abc\nabc\n", "1.3,1.3"},
        {"Gu collapses as gu", "abc\nabc\n", "2.2,2.3", "Gu", "abc\nabc\n", "1.3,1.3"},
        {"gd on buffer lines", "abc\nabc\n", "1.2,1.2", "gd", "abc\nabc\n", "2.2,2.2"},
        {"gd on the last line", "abc\n", "1.2,1.2", "gd", "abc\n", "1.2,1.2"},
        {"gt gb gc do nothing without a window", three, "2.2,2.2", "gtgbgc", three, "2.2,2.2"},
        {"ga without a last buffer", three, "2.2,2.2", "ga", three, "2.2,2.2", "no last buffer"},
        {"return is not mapped", three, "2.2,2.2", "g<ret>", three, "2.2,2.2", "key not mapped"},
        {"x is not mapped", three, "2.2,2.2", "gx", three, "2.2,2.2", "key not mapped"},
        {"keys without a code point close the menu", three, "2.2,2.2", "g<a-x>g<F1>g<esc>", three,
         "2.2,2.2"},
    });
}

// Leaving a buffer makes it the last one, so repeating ga goes back and forth between the two.
TEST(Goto, LastBufferAndJumps)
{
    KeyDriver driver;
    driver.load("one\n", "1.2,1.2");
    Buffer& first = *driver.buffer;
    Buffer& second = *driver.buffers.create_buffer("second", Buffer::Flags::None,
                                                   lines_of("two\nlines\n"));
    driver.type("gj");
    // Puts a position in the first buffer on the jump list. The final jump back has to find the
    // newer entry from the second buffer rather than this one.
    driver.context().push_jump();
    driver.context().change_buffer(second);
    EXPECT_EQ(&driver.context().buffer(), &second);
    driver.type("ga");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(&driver.context().buffer(), &first);
    driver.type("ga");
    EXPECT_EQ(&driver.context().buffer(), &second);
    // A long move records where it left.
    driver.type("gj<c-o>");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(&driver.context().buffer(), &second);
    EXPECT_EQ(driver.context().selections().main().cursor(), (BufferCoord{0, 0}));
}

} // namespace

namespace
{

// A saved mark is a description followed by one string for each selection. The description holds
// the buffer name, the timestamp and the main index, which counts from 0 although the coordinates
// count from 1.
const std::vector<const char*> saved_two = {"buf1@1@0", "1.1,1.2", "1.5,1.6"};

// A mark is written with Z and read with z, and the Alt variants combine it with the current
// selections: one changes the selections, the other the register. The timestamp lets a mark follow
// edits: a line added above moves 2.1,2.2 to 3.1,3.2.
TEST(Marks, SaveRestoreAndCombine)
{
    // Except for appending, operators pair the two lists by index, so the sizes must match. The
    // union of 1.1,1.2 with 1.4,1.5 is 1.1,1.5 and that of 1.5,1.6 with 1.8,1.9 is 1.5,1.9; both
    // cover column 5, so one selection 1.1,1.9 remains. An intersection takes the larger start and
    // the smaller end: 6 to 8 with 1 to 3 gives 6 and 3, a backward selection. When the longest is
    // wanted and both are one character long, the mark's selection is the one taken.
    run_edit_cases({
        {"Z", "ab cd\n", "1.1,1.2 *1.4,1.5", "Z", "ab cd\n", "1.1,1.2 *1.4,1.5", "no error",
         "Saved 2 selections to register '^'", {}, {{'^', "buf1@1@1|1.1,1.2|1.4,1.5"}}},
        {"Z then z", "ab cd\n", "1.1,1.2 *1.4,1.5", "Z,z", "ab cd\n", "1.1,1.2 *1.4,1.5",
         "no error", "Restored 2 selections from register '^'"},
        {"a mark follows an edit", "ab\ncd\n", "2.1,2.2", "ZggOx<esc>z", "x\nab\ncd\n", "3.1,3.2",
         "no error", "Restored 1 selections from register '^'"},
        {"Z into A writes a", "ab\n", "1.1,1.2", "\"AZ", "ab\n", "1.1,1.2", "no error",
         "Saved 1 selections to register 'a'", {}, {{'a', "buf1@1@0|1.1,1.2"}, {'^', ""}}},
        {"z from A reads a", "ab\n", "1.1,1.2", "\"aZ<semicolon>\"Az", "ab\n", "1.1,1.2",
         "no error", "Restored 1 selections from register 'a'"},
        {"Z into a digit", "ab\n", "1.1,1.2", "\"0Z", "ab\n", "1.1,1.2",
         "selections can only be saved to the '^' and alphabetic registers", "", {},
         {{'^', ""}}},
        {"z from punctuation", "ab\n", "1.1,1.2", "\"/z", "ab\n", "1.1,1.2",
         "selections can only be saved to the '^' and alphabetic registers"},
        {"<a-Z> on an empty register saves at once", "ab\n", "1.1,1.2", "<a-Z>", "ab\n",
         "1.1,1.2", "no error", "Combined 1 selections to register '^'", {},
         {{'^', "buf1@1@0|1.1,1.2"}}},
        {"<a-z> on an empty register", "ab\n", "1.1,1.2", "<a-z>", "ab\n", "1.1,1.2",
         "register '^' does not contain a selections desc"},
        {"<a-Z> on a register of one string", "ab\n", "1.1,1.2", "<a-Z>", "ab\n", "1.1,1.2",
         "register '^' does not contain a selections desc", "", {{'^', {"text"}}}},
        {"<a-z> waits for its operator", "ab\n", "1.1,1.2", "<a-z>", "ab\n", "1.1,1.2",
         "no error", "", {{'^', {"buf1@1@0", "1.1,1.1"}}}, {}, {}, -1,
         "next-key[combine-selections]"},
        {"<a-z><esc>", "ab\n", "1.1,1.2", "<a-z><esc>", "ab\n", "1.1,1.2", "no error", "",
         {{'^', {"buf1@1@0", "1.1,1.1"}}}},
        {"<a-z>a appends and merges", "abcdefghij\n", "1.1,1.1 1.5,1.5 *1.6,1.6", "<a-z>a",
         "abcdefghij\n", "1.1,1.1 1.3,1.3 1.5,1.5 *1.6,1.6", "no error",
         "Combined 4 selections from register '^'",
         {{'^', {"buf1@1@0", "1.1,1.1", "1.3,1.3"}}}},
        {"<a-z><a-a> acts as a", "abcdefghij\n", "1.5,1.5", "<a-z><a-a>", "abcdefghij\n",
         "1.3,1.3 *1.5,1.5", "no error", "Combined 2 selections from register '^'",
         {{'^', {"buf1@1@0", "1.3,1.3"}}}},
        {"<a-z>u on lists of different sizes", "abcdefghij\n", "1.1,1.1 1.5,1.5 1.7,1.7",
         "<a-z>u", "abcdefghij\n", "1.1,1.1 1.5,1.5 *1.7,1.7",
         "the two selection lists don't have the same number of elements (2 vs 3)", "",
         {{'^', saved_two}}},
        {"<a-z>i without overlap runs backward", "abcdefghij\n", "1.6,1.8", "<a-z>i",
         "abcdefghij\n", "1.6,1.3", "no error", "Combined 1 selections from register '^'",
         {{'^', {"buf1@1@0", "1.1,1.3"}}}},
        {"<a-z>x", "abcdefghij\n", "1.6,1.8", "<a-z>x", "abcdefghij\n", "1.6,1.8",
         "no such combine operator: 'x'", "", {{'^', {"buf1@1@0", "1.1,1.3"}}}},
        {"<a-z>< takes the leftmost cursor", "abcdefghij\n", "1.1,1.2 1.8,1.7", "<a-z><lt>",
         "abcdefghij\n", "1.2,1.1 *1.8,1.7", "no error",
         "Combined 2 selections from register '^'",
         {{'^', {"buf1@1@0", "1.2,1.1", "1.9,1.9"}}}},
        {"<a-z>+ takes the longest", "abcdefghij\n", "1.1,1.2 1.8,1.8", "<a-z><plus>",
         "abcdefghij\n", "1.1,1.3 *1.9,1.9", "no error",
         "Combined 2 selections from register '^'",
         {{'^', {"buf1@1@0", "1.1,1.3", "1.9,1.9"}}}},
        // The combined list is sorted and merged before its use.
        {"<a-z>u merges what comes to overlap", "abcdefghij\n", "1.4,1.5 1.8,1.9", "<a-z>u",
         "abcdefghij\n", "1.1,1.9", "no error", "Combined 1 selections from register '^'",
         {{'^', saved_two}}},
        {"<a-Z>u writes the merged list", "abcdefghij\n", "1.4,1.5 1.8,1.9", "<a-Z>u",
         "abcdefghij\n", "1.4,1.5 *1.8,1.9", "no error", "Combined 1 selections to register '^'",
         {{'^', saved_two}}, {{'^', "buf1@1@0|1.1,1.9"}}},
        {"<a-Z>- keeps the shortest", "abcdefghij\n", "1.1,1.1 1.4,1.6", "<a-Z>-",
         "abcdefghij\n", "1.1,1.1 *1.4,1.6", "no error", "Combined 2 selections to register '^'",
         {{'^', saved_two}}, {{'^', "buf1@1@1|1.1,1.1|1.5,1.6"}}},
    });
}

// Registers can hold any text, so reading a mark has to reject malformed descriptions, numbers
// that do not fit an int, timestamps the buffer hasn't reached and main indexes outside the list,
// without changing anything on the way.
TEST(Marks, OutsideInputInTheRegister)
{
    struct Case
    {
        // The first string stands for the description and the others for the selections. A
        // description alone is refused before it is parsed, which is why its error differs from
        // those for bad fields.
        std::vector<const char*> values;
        const char* error;
    } cases[] = {
        {{"buf1", "1.1,1.1"}, "expected <buffer>@<timestamp>@main_index"},
        {{"buf1@1", "1.1,1.1"}, "expected <buffer>@<timestamp>@main_index"},
        {{"12@0", "1.1,1.1"}, "expected <buffer>@<timestamp>@main_index"},
        {{"buf1@1@0"}, "register '^' does not contain a selections desc"},
        {{"nosuch@1@0", "1.1,1.1"}, "no such buffer 'nosuch'"},
        {{"@1@0", "1.1,1.1"}, "no such buffer ''"},
        {{"buf1@x@0", "1.1,1.1"}, "x is not a number"},
        {{"buf1@1@y", "1.1,1.1"}, "y is not a number"},
        {{"buf1@@0", "1.1,1.1"}, " is not a number"},
        {{"buf1@-1@0", "1.1,1.1"}, "invalid timestamp '-1'"},
        {{"buf1@99999999999@0", "1.1,1.1"}, "99999999999 is not a number"},
        {{"buf1@1@99999999999", "1.1,1.1"}, "99999999999 is not a number"},
        {{"buf1@5@0", "1.1,1.1"}, "invalid timestamp '5'"},
        {{"buf1@1@1", "1.1,1.1"}, "invalid main selection index"},
        {{"buf1@1@-1", "1.1,1.1"}, "invalid main selection index"},
        {{"buf1@1@0", "1.1"}, "'1.1' does not follow <line>.<column>,<line>.<column> format"},
        {{"buf1@1@0", "a.b,c.d"}, "b is not a number"},
        {{"buf1@1@0", "1.1,1.1", "0.1,1.1"}, "coordinate 0.1 does not exist in buffer"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.values[0]);
        // All three keys have to fail alike. For the Alt variants this means the mark is parsed
        // before the operator is asked for.
        for (const char* keys : {"z", "<a-z>", "<a-Z>"})
        {
            SCOPED_TRACE(keys);
            KeyDriver driver;
            driver.load("ab\ncd\n", "1.1,1.2 *2.1,2.1");
            Vector<String> strings;
            for (const char* value : c.values) strings.push_back(value);
            RegisterManager::instance()['^'].set(driver.context(), strings);
            // Read back after the write, so the later comparison tells whether the failed key
            // altered the register, and not how the strings are joined.
            const std::string before = driver.reg('^');
            driver.type(keys);
            EXPECT_EQ(driver.last_error, c.error);
            EXPECT_EQ(driver.selections(), "1.1,1.2 *2.1,2.1");
            EXPECT_EQ(driver.text(), "ab\ncd\n");
            EXPECT_EQ(driver.reg('^'), before);
            // Any other mode would mean that a menu was opened for a mark that can't be used.
            EXPECT_EQ(driver.mode(), "normal");
            EXPECT_EQ(&driver.context().buffer(), driver.buffer);
        }
    }
}

// Unlike a coordinate 0, which is an error, one that is too large is accepted and moved to the
// nearest existing place.
TEST(Marks, DescriptionsPastTheBufferAreClamped)
{
    run_edit_cases({
        {"a line past the end", "ab\ncd\n", "1.1,1.1", "z", "ab\ncd\n", "2.3,2.3", "no error",
         "Restored 1 selections from register '^'", {{'^', {"buf1@1@0", "9.1,9.1"}}}},
        {"a column past the end", "ab\ncd\n", "1.1,1.1", "z", "ab\ncd\n", "1.3,1.1", "no error",
         "Restored 1 selections from register '^'",
         {{'^', {"buf1@1@0", "1.2147483647,1.1"}}}},
    });
}

// Register a holds a mark in the first buffer and register b one in the second, so each key can be
// tried from the buffer the mark does not belong to.
TEST(Marks, AcrossBuffers)
{
    KeyDriver driver;
    driver.load("one\ntwo\n", "2.1,2.3");
    Buffer& first = *driver.buffer;
    driver.type("\"aZ");
    Buffer& odd = *driver.buffers.create_buffer("we@ird", Buffer::Flags::None,
                                                lines_of("x\ny\n"));
    driver.context().change_buffer(odd);
    driver.type("j\"bZ");

    // z in a context showing another buffer switches to the mark's.
    driver.type("\"az");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(&driver.context().buffer(), &first);
    EXPECT_EQ(driver.selections(), "2.1,2.3");
    EXPECT_EQ(driver.status(), "Restored 1 selections from register 'a'");

    // Combining never switches.
    driver.type("\"b<a-z>");
    EXPECT_EQ(driver.last_error, "cannot combine selections from different buffers");
    driver.type("\"b<a-Z>");
    EXPECT_EQ(driver.last_error, "cannot combine selections from different buffers");
    EXPECT_EQ(&driver.context().buffer(), &first);
    // The failed combinations have left the mark as it was saved, with the '@' of the buffer name
    // unescaped.
    EXPECT_EQ(driver.reg('b'), "we@ird@1@0|2.1,2.1");

    // A buffer name holding '@' is read from the end.
    driver.last_error = "no error";
    // Only the last two '@' separate fields, so "we@ird@1@0" gives the name "we@ird", timestamp 1
    // and main index 0. The recorded error was reset first because the failed combinations had
    // left theirs in it.
    driver.type("\"bz");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(&driver.context().buffer(), &odd);
    EXPECT_EQ(driver.selections(), "2.1,2.1");
}

} // namespace
