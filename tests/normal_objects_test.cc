// The object menu, character find, matching keys, <c-s> and the whitespace
// keys driven by keys: one table per family giving the buffer, the
// selections and the keys, and the text, selections, error and status
// expected afterwards.
#include "key_driver.hh"

#include "normal.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Rows fill these fields by position, so a new field belongs at the end with a default value; put
// anywhere else, it would shift the strings of the existing rows.
struct KeyCase
{
    const char* name;
    const char* text;
    // Pairs of anchor,cursor, written line.column and counted from 1, the column in bytes. A star
    // marks the main selection; with no star in the input the last one is main, and a lone
    // selection is printed without a star. So "1.1,1.1 1.2,1.2" left alone reads back as "1.1,1.1
    // *1.2,1.2".
    const char* selections;
    const char* keys;
    const char* expected_text;
    const char* expected_selections;
    // A row that leaves this out asserts that its keys raised nothing, as "no error" is what the
    // driver holds in that case.
    const char* error = "no error";
    const char* status = "";
};

// Each row gets a fresh driver, so a remembered object, count or find cannot leak from one row
// into the next. The setup is a plain function pointer, so a lambda passed here must capture
// nothing.
void run_cases(const std::vector<KeyCase>& cases, void (*setup)(KeyDriver&) = nullptr)
{
    for (const KeyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        KeyDriver driver;
        driver.load(c.text, c.selections);
        // Runs after the load and before the keys, so that options set here are in force when the
        // keys are handled.
        if (setup) setup(driver);
        // Taken after load and setup, so the limit covers the key handling alone.
        const double start = thread_cpu_seconds();
        driver.type(c.keys);
        // Only a spin shows here: the keys touch a few bytes. CPU time, which
        // a loaded machine does not stretch.
        EXPECT_LT(thread_cpu_seconds() - start, 2.0);
        // Expectations rather than assertions: one failing row reports all its differences, and
        // the rows after it still run.
        EXPECT_EQ(driver.text(), c.expected_text);
        EXPECT_EQ(driver.selections(), c.expected_selections);
        EXPECT_EQ(driver.last_error, c.error);
        EXPECT_EQ(driver.status(), c.status);
        // A menu or prompt left open by the keys shows up here, even when text and selections are
        // right.
        EXPECT_EQ(driver.mode(), "normal");
    }
}

// The count picks the nesting level, starting at 1 for the innermost pair. In "f(a (b) c)" with
// the cursor on b at 1.6, no count gives the inside 1.6,1.6, while 2 gives the inside of the outer
// pair, 1.3,1.9. When the selection already is the whole innermost pair, 1.5,1.7, the same key
// goes out to 1.2,1.10 instead of selecting it again.
TEST(ObjectMenu, Keys)
{
    // The bracket keys put the anchor where the cursor was, the brace keys keep the anchor: from
    // 1.3,1.4 in "(abc)", { gives 1.3,1.1. A selection without the object is dropped, and it is an
    // error only when none would remain; the old selections then stay. The repeat key uses the
    // last object that was really chosen, so an unknown letter or an escape in between leaves it
    // as it was.
    run_cases({
        {"inner parentheses", "f(a (b) c)\n", "1.6,1.6", "<a-i>b", "f(a (b) c)\n", "1.6,1.6"},
        {"count 2 is one level out", "f(a (b) c)\n", "1.6,1.6", "2<a-i>b", "f(a (b) c)\n", "1.3,1.9"},
        {"count 1 is level 0", "f(a (b) c)\n", "1.6,1.6", "1<a-a>)", "f(a (b) c)\n", "1.5,1.7"},
        {"whole, by the opening character", "f(a (b) c)\n", "1.6,1.6", "<a-a>(", "f(a (b) c)\n", "1.5,1.7"},
        {"the whole object selected goes one out", "f(a (b) c)\n", "1.5,1.7", "<a-a>b", "f(a (b) c)\n", "1.2,1.10"},
        {"braces brackets angles", "{[<x>]}\n", "1.4,1.4", "<a-a>a<a-a>r<a-a>B", "{[<x>]}\n", "1.1,1.7"},
        {"double quotes only", "a \"b\" 'c' `d`\n", "1.4,1.4 1.8,1.8 1.12,1.12", "<a-i>Q",
         "a \"b\" 'c' `d`\n", "1.4,1.4"},
        {"single and grave quotes", "'a' `b`\n", "1.2,1.2", "<a-a>q", "'a' `b`\n", "1.1,1.3"},
        {"grave quotes by name", "'a' `b`\n", "1.6,1.6", "<a-a>g", "'a' `b`\n", "1.5,1.7"},
        {"any punctuation", "a|bc|d\n", "1.3,1.3", "<a-i>|", "a|bc|d\n", "1.3,1.4"},
        {"a letter does nothing", "a|bc|d\n", "1.3,1.3", "<a-i>x", "a|bc|d\n", "1.3,1.3"},
        {"a digit does nothing", "a|bc|d\n", "1.3,1.3", "<a-i>7", "a|bc|d\n", "1.3,1.3"},
        {"return and tab do nothing", "a|bc|d\n", "1.3,1.3", "<a-i><ret><a-i><tab>", "a|bc|d\n", "1.3,1.3"},
        {"space is the whitespace object", "a   b\n", "1.3,1.3", "<a-i><space>", "a   b\n", "1.2,1.4"},
        {"escape does nothing", "(a)\n", "1.2,1.2", "<a-a><esc>", "(a)\n", "1.2,1.2"},
        {"word", "foo bar\n", "1.2,1.2", "<a-a>w", "foo bar\n", "1.1,1.4"},
        {"WORD", "a.b c\n", "1.1,1.1", "<a-a><a-w>", "a.b c\n", "1.1,1.4"},
        {"sentence", "One. Two three! Four\n", "1.10,1.10", "<a-i>s", "One. Two three! Four\n", "1.6,1.15"},
        {"paragraph", "a\nb\n\nc\n", "1.1,1.1", "<a-a>p", "a\nb\n\nc\n", "1.1,3.1"},
        {"indent", "a\n  b\n  c\nd\n", "2.3,2.3", "<a-a>i", "a\n  b\n  c\nd\n", "2.1,3.4"},
        {"number", "x=-1.5;\n", "1.5,1.5", "<a-a>n", "x=-1.5;\n", "1.3,1.6"},
        {"argument", "f(a, b, c)\n", "1.6,1.6", "<a-i>u", "f(a, b, c)\n", "1.6,1.6"},
        {"to begin", "(ab)\n", "1.3,1.3", "[b", "(ab)\n", "1.3,1.1"},
        {"to end", "(ab)\n", "1.2,1.2", "]b", "(ab)\n", "1.2,1.4"},
        {"inner to begin", "(ab)\n", "1.3,1.3", "<a-[>b", "(ab)\n", "1.3,1.2"},
        {"inner to end", "(ab)\n", "1.2,1.2", "<a-]>b", "(ab)\n", "1.2,1.3"},
        {"extend to begin", "(abc)\n", "1.3,1.4", "{b", "(abc)\n", "1.3,1.1"},
        {"extend to end", "(abc)\n", "1.3,1.2", "}b", "(abc)\n", "1.3,1.5"},
        {"extend to inner begin", "(abc)\n", "1.3,1.4", "<a-{>b", "(abc)\n", "1.3,1.2"},
        {"extend to inner end", "(abc)\n", "1.3,1.2", "<a-}>b", "(abc)\n", "1.3,1.4"},
        {"found nowhere", "abc\n", "1.2,1.2", "<a-a>b", "abc\n", "1.2,1.2", "no selections remaining"},
        {"dropped where not found", "(a) b\n", "1.2,1.2 *1.5,1.5", "<a-a>b", "(a) b\n", "1.1,1.3"},
        {"repeat", "((a))\n", "1.3,1.3", "<a-a>b<a-.>", "((a))\n", "1.1,1.5"},
        {"repeat after a letter", "((a))\n", "1.3,1.3", "<a-a>b<a-i>x<a-.>", "((a))\n", "1.1,1.5"},
        {"repeat after escape", "((a))\n", "1.3,1.3", "<a-a>b<a-i><esc><a-.>", "((a))\n", "1.1,1.5"},
    });
}

// These keys replace a selection with the objects found inside it. A count of 2 takes the pairs at
// depth two: in "f(a, g(b), (c(d)))" that is (b) at 1.7,1.9 and (c(d)) at 1.12,1.17, but not (d),
// which lies one deeper.
TEST(ObjectMenu, NestedKeys)
{
    // Where opening and closing marks are the same character, they are paired two by two from the
    // left: "|a|b|c|" gives a and c, and the b between two pairs is not an object. Empty inner
    // arguments are skipped here, and finding nothing leaves the selection as it was.
    run_cases({
        {"words", "foo bar, baz\n", "1.1,1.12", "<a-A>w", "foo bar, baz\n", "1.1,1.4 1.5,1.7 *1.10,1.12"},
        {"inner words", "foo bar\n", "1.1,1.7", "<a-I>w", "foo bar\n", "1.1,1.3 *1.5,1.7"},
        {"pairs at a level", "f(a, g(b), (c(d)))\n", "1.1,1.18", "2<a-A>b", "f(a, g(b), (c(d)))\n",
         "1.7,1.9 *1.12,1.17"},
        {"quotes pair two by two", "a 'b' c 'd' e\n", "1.1,1.13", "<a-I>q", "a 'b' c 'd' e\n",
         "1.4,1.4 *1.10,1.10"},
        {"double quotes", "\"a\" \"b\"\n", "1.1,1.7", "<a-A><dquote>", "\"a\" \"b\"\n", "1.1,1.3 *1.5,1.7"},
        {"any punctuation", "|a|b|c|\n", "1.1,1.7", "<a-I>|", "|a|b|c|\n", "1.2,1.2 *1.6,1.6"},
        {"empty inner arguments", ",a,,b\n", "1.1,1.5", "<a-I>u", ",a,,b\n", "1.2,1.2 *1.5,1.5"},
        {"nothing", "  \n", "1.1,1.2", "<a-A>w", "  \n", "1.1,1.2", "nothing selected"},
        {"indents", "  a\n", "1.1,1.3", "<a-A>i", "  a\n", "1.1,1.3", "nested indents are not implemented"},
        {"repeat", "a b\nc d\n", "1.1,1.3", "<a-A>w%<a-.>", "a b\nc d\n", "1.1,1.2 1.3,1.3 2.1,2.2 *2.3,2.3"},
        {"overlaps merge", "ab\n", "1.1,1.1 1.2,1.2", "<a-A>w", "ab\n", "1.1,1.1 *1.2,1.2"},
    });
}

// The c key prompts for two regexes separated by a comma, so a comma inside one is written with a
// backslash. In "a,b x c" the opening is "a,b" and the closing "c", which from x at 1.5 gives
// 1.1,1.7. A description that does not split into two parts, or has an empty opening, is refused
// before the selections change.
TEST(ObjectMenu, CustomDescriptions)
{
    run_cases({
        {"escaped comma", "a,b x c\n", "1.5,1.5", "<a-a>ca\\,b,c<ret>", "a,b x c\n", "1.1,1.7"},
        {"regexes", "x(a)y\n", "1.3,1.3", "<a-i>c\\(,\\)<ret>", "x(a)y\n", "1.3,1.3"},
        {"nested", "<a> <b>\n", "1.1,1.7", "<a-I>c<lt>,<gt><ret>", "<a> <b>\n", "1.2,1.2 *1.6,1.6"},
        {"too many parts", "abc\n", "1.2,1.2", "<a-a>ca,b,c<ret>", "abc\n", "1.2,1.2",
         "desc parsing failed, expected <open>,<close>"},
        {"empty opening", "abc\n", "1.2,1.2", "<a-a>c,x<ret>", "abc\n", "1.2,1.2",
         "desc parsing failed, expected <open>,<close>"},
        {"no comma", "abc\n", "1.2,1.2", "<a-a>cabc<ret>", "abc\n", "1.2,1.2",
         "desc parsing failed, expected <open>,<close>"},
        {"bad regex", "abc\n", "1.2,1.2", "<a-a>c(,x<ret>", "abc\n", "1.2,1.2",
         "regex parse error: unclosed parenthesis at '(<<<HERE>>>'"},
        {"aborted", "(a)\n", "1.2,1.2", "<a-a>c\\(,\\)<esc>", "(a)\n", "1.2,1.2"},
    });
}

TEST(ObjectMenu, FixedFaults)
{
    // The inside of an empty argument has no character to stand on, so the selection is dropped
    // instead of being made to cover a comma. The huge count is the largest 32-bit int; the motion
    // has to stop at the buffer's end, 6.2, without overflowing or looping that many times.
    run_cases({
        {"empty argument between commas", "f(a,,b)\n", "1.5,1.5", "<a-i>u", "f(a,,b)\n", "1.5,1.5",
         "no selections remaining"},
        {"empty argument at the buffer start", ",a\n", "1.1,1.1", "<a-i>u", ",a\n", "1.1,1.1",
         "no selections remaining"},
        {"to an argument's end after a wide character", "中(a)\n", "1.4,1.4", "]ud", "\n", "1.1,1.1"},
        {"huge counts", "a\nb\n\nc\n\nd\n", "1.1,1.1", "2147483647]p", "a\nb\n\nc\n\nd\n", "1.1,6.2"},
    });
}

// Commands run from <a-semicolon> see the menu's state as values.
TEST(ObjectMenu, CommandInObjectContext)
{
    KeyDriver driver;
    std::vector<std::string> seen;
    driver.commands.register_command(
        "show", [&](const ParametersParser& parser, Context&, const ShellContext&)
        {
            // The parameters arrive with their %val expansions already replaced, so the strings
            // gathered here are what the menu exposed.
            for (const String& param : parser) seen.push_back(param.c_str());
        },
        {}, ParameterDesc{});
    driver.load("(a)\n", "1.2,1.2");
    // The count, the register and the menu key come first, then <a-;> opens a single command while
    // the menu waits for its object. The flags name both ends because <a-i> selects towards both.
    driver.type("3\"a<a-i><a-;>show %val{count} %val{register} %val{select_mode} %val{object_flags}<ret>");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(seen, (std::vector<std::string>{"3", "a", "replace", "to_begin|to_end|inner"}));
    // Running the command takes the place of choosing an object, so the selection has not moved.
    EXPECT_EQ(driver.selections(), "1.2,1.2");

    // The command appends, so values from the first run would otherwise stand before those of the
    // second.
    seen.clear();
    driver.type("}<a-;>show %val{count} %val{select_mode} %val{object_flags}<ret>");
    // The menu opened by } starts afresh: the earlier count of 3 is gone and reads as 0, and the
    // inner flag is absent since this key goes to the outer end.
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "extend", "to_end"}));
}

TEST(CharacterFind, Keys)
{
    // t stops one character short of the target, f lands on it: in "abcxdx" the second x is at
    // 1.6, so 2tx ends at 1.5. The repeat keeps the count as well, so 3f, and then <a-.> go from
    // the third comma at 1.6 to the sixth at 1.12. Columns are bytes, so the second wide character
    // of "a中b中" is at 1.6. A count larger than the matches on the way ends on the last one found.
    run_cases({
        {"t", "abcxdx\n", "1.1,1.1", "tx", "abcxdx\n", "1.1,1.3"},
        {"2t", "abcxdx\n", "1.1,1.1", "2tx", "abcxdx\n", "1.1,1.5"},
        {"f", "abcxdx\n", "1.1,1.1", "fx", "abcxdx\n", "1.1,1.4"},
        {"T extends", "abcxdx\n", "1.2,1.1", "Tx", "abcxdx\n", "1.2,1.3"},
        {"F extends", "abcxdx\n", "1.1,1.2", "2Fx", "abcxdx\n", "1.1,1.6"},
        {"alt-t", "xabcx\n", "1.5,1.5", "<a-t>x", "xabcx\n", "1.5,1.2"},
        {"alt-f", "xabcx\n", "1.5,1.5", "<a-f>x", "xabcx\n", "1.5,1.1"},
        {"alt-T", "xabcx\n", "1.4,1.5", "<a-T>a", "xabcx\n", "1.4,1.3"},
        {"alt-F", "xabcx\n", "1.4,1.5", "<a-F>x", "xabcx\n", "1.4,1.1"},
        {"not found", "abc\n", "1.1,1.1", "tz", "abc\n", "1.1,1.1", "no selections remaining"},
        {"keys without a character", "abcx\n", "1.1,1.1", "t<a-x>t<F1>t<esc>", "abcx\n", "1.1,1.1"},
        {"return finds a line end", "ab\ncd\n", "1.1,1.1", "f<ret>", "ab\ncd\n", "1.1,1.3"},
        {"space and tab", "a b\tc\n", "1.1,1.1", "f<space>f<tab>", "a b\tc\n", "1.2,1.4"},
        {"wide characters", "a中b中\n", "1.1,1.1", "2f中", "a中b中\n", "1.1,1.6"},
        {"repeat", "a,b,c,d,e,f,g\n", "1.1,1.1", "3f,;<a-.>", "a,b,c,d,e,f,g\n", "1.6,1.12"},
        {"repeat keeps the find after a key without a character", "a,b,c\n", "1.1,1.1",
         "f,;t<F1><a-.>", "a,b,c\n", "1.2,1.4"},
        {"huge counts", "abcabc\n", "1.6,1.6", "2147483647<a-f>a", "abcabc\n", "1.6,1.1"},
    });
}

TEST(MatchingKeys, Keys)
{
    // The search runs to a bracket and then to its partner with nesting counted: from 1.1 in
    // "x(a(b)c)" it takes the bracket at 1.2 and passes the inner pair to reach 1.8. The extending
    // forms keep the anchor and move only the cursor.
    run_cases({
        {"m", "x(a(b)c)\n", "1.1,1.1", "m", "x(a(b)c)\n", "1.2,1.8"},
        {"alt-m", "x(a)\n", "1.3,1.3", "<a-m>", "x(a)\n", "1.2,1.4"},
        {"M extends", "x(a)\n", "1.1,1.1", "M", "x(a)\n", "1.1,1.4"},
        {"alt-M", "x(a)\n", "1.4,1.3", "<a-M>", "x(a)\n", "1.4,1.4"},
        {"no pair", "abc\n", "1.1,1.1", "m", "abc\n", "1.1,1.1", "no selections remaining"},
    });
}

TEST(JumpList, PushSelections)
{
    // The error is spelled out because the status comes after it in the row.
    run_cases({
        {"three selections", "a b c\n", "1.1,1.1 1.3,1.3 1.5,1.5", "<c-s>", "a b c\n",
         "1.1,1.1 1.3,1.3 *1.5,1.5", "no error", "saved 3 selections"},
    });
}

// A tab reaches to the next multiple of the width, so what it becomes depends on its column:
// "a\tb" has the tab in column 1, which takes 7 spaces at width 8 and 3 at width 4.
TEST(Whitespace, TabsAndSpaces)
{
    // In the other direction a tab is put in only where the blanks reach a stop. In "ab     x" at
    // width 4 the blanks fill columns 2 to 6: the first two become a tab up to 4, and the other
    // three stay spaces because 8 is not reached. Blanks outside the selection are neither changed
    // nor counted into a run.
    run_cases({
        {"tab to spaces", "a\tb\n", "1.1,1.4", "@", "a       b\n", "1.1,1.10"},
        {"tab width from the count", "a\tb\n", "1.1,1.4", "4@", "a   b\n", "1.1,1.6"},
        {"columns measured with the option", "\t\tx\n", "1.1,1.3", "4@", "        x\n", "1.1,1.9"},
        {"spaces to tabs", "        a\n", "1.1,1.9", "4<a-@>", "\t\ta\n", "1.1,1.3"},
        {"spaces before a stop", "ab     x\n", "1.1,1.8", "4<a-@>", "ab\t   x\n", "1.1,1.7"},
        {"a space before a tab", "ab \tx\n", "1.1,1.5", "4<a-@>", "ab\tx\n", "1.1,1.4"},
        {"one space on a stop", "abc d\n", "1.1,1.5", "4<a-@>", "abc\td\n", "1.1,1.5"},
        {"a run cut at the selection's end", "a       b\n", "1.1,1.4", "4<a-@>", "a\t    b\n", "1.1,1.3"},
        {"only inside the selection", "\ta\t\n", "1.1,1.2", "@", "        a\t\n", "1.1,1.9"},
    });
}

// For <a-&> the count is the number of the selection whose line lends its indent, from 1, and
// without a count the main one does. The indent is copied character by character, tabs included,
// over the selected lines.
TEST(Whitespace, CopyIndentAndAlign)
{
    // Alignment works column by column, and padding in one column moves the next. In "a bbb c"
    // over "aaa b c" the first column has cursors at 3 and 5, so two spaces go in on line one and
    // its second selection moves from 7 to 9; then line two needs two more to bring its own from 7
    // to 9.
    run_cases({
        {"copy indent", "a\n \t b\nc\nd\n", "1.1,1.1 2.4,2.4 3.1,4.1", "2<a-&>",
         " \t a\n \t b\n \t c\n \t d\n", "1.4,1.4 2.4,2.4 *3.4,4.4"},
        {"copy the main's indent", "  a\nb\n", "*1.3,1.3 2.1,2.1", "<a-&>", "  a\n  b\n", "*1.3,1.3 2.3,2.3"},
        {"bad index", "a\nb\n", "1.1,1.1 2.1,2.1", "3<a-&>", "a\nb\n", "1.1,1.1 *2.1,2.1",
         "invalid selection index"},
        {"align", "abc\nabcdefg\nabcde\n", "1.4,1.4 2.8,2.8 3.6,3.6", "&",
         "abc    \nabcdefg\nabcde  \n", "1.8,1.8 2.8,2.8 *3.8,3.8"},
        {"align with selections", "ab x\nabcd x\n", "1.4,1.4 2.6,2.6", "&", "ab   x\nabcd x\n",
         "1.6,1.6 *2.6,2.6"},
        {"align two columns", "a b c\naaa b c\n", "1.3,1.3 1.5,1.5 2.5,2.5 2.7,2.7", "&",
         "a   b c\naaa b c\n", "1.5,1.5 1.7,1.7 2.5,2.5 *2.7,2.7"},
        {"align then second column", "a bbb c\naaa b c\n", "1.3,1.3 1.7,1.7 2.5,2.5 2.7,2.7", "&",
         "a   bbb c\naaa b   c\n", "1.5,1.5 1.9,1.9 2.5,2.5 *2.9,2.9"},
        {"align multi-line", "ab\ncd\n", "1.1,2.1", "&", "ab\ncd\n", "1.1,2.1",
         "align cannot work with multi line selections"},
    });
}

TEST(Whitespace, AlignWithTabs)
{
    // The newlines stand in display columns 1 and 8. At width 4 one tab goes from 1 to 4 and
    // another from 4 to 8, so nothing is left to fill with spaces.
    run_cases({{"tabs then spaces", "a\nabcdefgh\n", "1.2,1.2 2.9,2.9", "&", "a\t\t\nabcdefgh\n",
                "1.4,1.4 *2.9,2.9"}},
              [](KeyDriver& driver)
              {
                  driver.context().options()["aligntab"].set(true);
                  driver.context().options()["tabstop"].set(4);
              });
}

// Alignment by its rules, on one-line selections of text without tabs or
// multi-byte characters (display columns are byte columns): the k-th
// selection of each line is in column k; the columns are padded in turn,
// each selection to the widest cursor of its column, with spaces put in
// before it that push along everything at or after that point on its line.
struct ModelSelection
{
    // Counted from 0, unlike the strings of the tables, as they index lines directly. min is the
    // left edge, where padding goes in; the anchor is not kept since only the text is compared.
    int line, min, cursor;
};

// The selections are taken by value because padding shifts them as the columns are worked through.
std::string model_align(const std::string& text, std::vector<ModelSelection> sels)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();)
    {
        // The text has to end in a newline; without one find returns npos, the sum wraps to 0 and
        // the loop starts over.
        const size_t end = text.find('\n', start) + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    std::vector<std::vector<size_t>> columns;
    int last_line = -1;
    size_t column = 0;
    for (size_t i = 0; i < sels.size(); ++i)
    {
        column = sels[i].line == last_line ? column + 1 : 0;
        if (columns.size() <= column) columns.resize(column + 1);
        // Indices, not copies, so that a later column sees the positions left by the padding of
        // earlier ones.
        columns[column].push_back(i);
        last_line = sels[i].line;
    }
    for (const auto& col : columns)
    {
        int maxcol = 0;
        for (size_t i : col) maxcol = std::max(maxcol, sels[i].cursor);
        for (size_t i : col)
        {
            // A copy, because the loop below also reaches this selection and changes its min while
            // the comparisons still need the old value.
            const ModelSelection at = sels[i];
            const int pad = maxcol - at.cursor;
            lines[at.line].insert(at.min, pad, ' ');
            for (ModelSelection& other : sels)
            {
                if (other.line != at.line) continue;
                // The two edges are tested apart, so a selection that starts before the insertion
                // point and ends after it grows instead of moving. Equality counts as after, which
                // carries along copies that start at the same place.
                if (other.min >= at.min) other.min += pad;
                if (other.cursor >= at.min) other.cursor += pad;
            }
        }
    }
    std::string result;
    for (auto& line : lines) result += line;
    return result;
}

std::vector<ModelSelection> model_selections(const SelectionList& sels)
{
    std::vector<ModelSelection> result;
    for (const Selection& sel : sels)
        result.push_back({(int)sel.cursor().line, (int)sel.min().column, (int)sel.cursor().column});
    return result;
}

// Makes 2 to 6 lines of 1 to 5 words, plain letters and spaces only, as the model takes bytes for
// display columns.
std::string random_words(std::mt19937& rng)
{
    std::string text;
    for (int line = 0, lines = 2 + (int)(rng() % 5); line < lines; ++line)
    {
        for (int word = 0, words = 1 + (int)(rng() % 5); word < words; ++word)
        {
            if (word != 0) text += std::string(1 + rng() % 2, ' ');
            for (int c = 0, n = 1 + (int)(rng() % 6); c < n; ++c) text += "xxrdoae"[rng() % 7];
        }
        text += '\n';
    }
    return text;
}

TEST(SplitKey, EmptyMatchesGiveEachCharacterOnce)
{
    // S keeps what lies between matches. After x the line "xrdo" is selected with its newline; x*
    // matches the leading x and then emptily before r, d, o and the newline, which leaves four
    // pieces of one character. No empty piece comes out before the first match or after the last.
    run_cases({
        {"each character once", "xrdo\n", "1.1,1.1", "xSx*<ret>", "xrdo\n",
         "1.2,1.2 1.3,1.3 1.4,1.4 *1.5,1.5"},
        {"nothing past the selection", "ab\n", "1.1,1.2", "Sb*<ret>", "ab\n", "1.1,1.1"},
    });
}

// Random texts whose selections `select` makes (or none when it fails): `&`
// gives what the alignment rules give, within a bound that catches runaway
// padding, and leaves the list sorted and without overlaps.
void check_align_on_random_texts(unsigned seed,
                                 const std::function<std::string(std::mt19937&)>& select)
{
    // The generator is seeded by the caller, so a failing text comes back on the next run.
    std::mt19937 rng{seed};
    int aligned = 0;
    for (int iteration = 0; iteration < 200; ++iteration)
    {
        const std::string text = random_words(rng);
        SCOPED_TRACE(text);
        KeyDriver driver;
        driver.load(text, "1.1,1.1");
        driver.type(select(rng));
        if (driver.last_error != "no error") continue; // nothing to select
        // Worked out before the key is typed, since & moves the selections the model starts from.
        const std::string expected =
            model_align(text, model_selections(driver.context().selections()));
        const double start = thread_cpu_seconds();
        driver.type("&");
        EXPECT_LT(thread_cpu_seconds() - start, 2.0);
        ASSERT_EQ(driver.text(), expected) << driver.selections();
        const SelectionList& sels = driver.context().selections();
        // Strictly less, so two copies of one selection would fail as well as an overlap or a
        // wrong order.
        for (size_t i = 1; i < sels.size(); ++i)
            ASSERT_LT(sels[i - 1].max(), sels[i].min()) << driver.selections();
        ++aligned;
    }
    // Rounds with nothing to select are skipped above; this keeps the test from passing with
    // hardly any text aligned.
    EXPECT_GT(aligned, 150);
}

// % takes the buffer, s picks the vowels, <a-i>w widens them to words, and S cuts these at runs of
// x, so one line often holds several selections to align.
TEST(AlignKey, AfterSplitOnEmptyMatchesFollowsTheRules)
{
    // The split itself leaves no duplicate (SplitKey); align follows.
    check_align_on_random_texts(56, [](std::mt19937&) { return "%s[aeiou]<ret><a-i>wSx*<ret>"; });
}

TEST(AlignKey, DuplicatedSelectionsFollowTheRules)
{
    // Copies of one selection (made with <plus>) stand in consecutive
    // columns of their line, and end as one selection, as a merge leaves them.
    check_align_on_random_texts(
        5656, [](std::mt19937& rng)
        { return "%s[aeiou]<ret>" + std::to_string(1 + rng() % 3) + "<plus>"; });
}

TEST(Whitespace, JoinLines)
{
    // A line end and the indentation after it become one space, and a line of blanks adds no
    // second one. <a-J> selects the spaces it put in, <a-j> keeps the old selection.
    run_cases({
        {"join", "foo\n   bar\n", "1.1,1.1", "<a-J>", "foo bar\n", "1.4,1.4"},
        {"join keeps the selection", "foo\n   bar\n", "1.1,1.2", "<a-j>", "foo bar\n", "1.1,1.2"},
        {"last line", "foo\n", "1.1,1.1", "<a-J>", "foo\n", "1.1,1.1"},
        {"three lines", "a\nb\nc\n", "1.1,3.1", "<a-J>", "a b c\n", "1.2,1.2 *1.4,1.4"},
        {"three lines with alt-j", "a\nb\nc\n", "1.1,3.1", "<a-j>", "a b c\n", "1.1,1.5"},
        {"a blank line between", "foo\n  \nbar\n", "1.1,3.1", "<a-J>", "foo bar\n", "1.4,1.4"},
    });
}

// What coreutils' expand prints for the file, or the failure.
std::string expand_output(const std::string& path, int tabstop)
{
    // The time limit turns a hang into a failure. The path goes to the shell unquoted, so it must
    // hold no spaces or shell characters.
    const std::string command = "timeout 10 expand -t " + std::to_string(tabstop) + " " + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (not pipe) return "(popen failed)";
    std::string out;
    char chunk[4096];
    size_t read;
    while ((read = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, read);
    const int status = pclose(pipe);
    // The failure is returned as text, so the comparison in the caller shows it in place of the
    // output.
    return status == 0 ? out : "(expand failed: " + std::to_string(status) + ")";
}

TEST(Whitespace, TabsToSpacesMatchesExpand)
{
    std::mt19937 rng{3535};
    const char pieces[] = "\t\t  abc,x";
    const TempDir dir;
    const std::string path = dir / "expand.txt";
    for (int round = 0; round < 20; ++round)
    {
        std::string text;
        for (int line = 0; line < 10; ++line)
        {
            // The array's terminating null is left out of the draw; a length of 0 gives an empty
            // line.
            for (int i = rng() % 20; i > 0; --i) text += pieces[rng() % (sizeof pieces - 1)];
            text += "\n";
        }
        {
            FILE* file = fopen(path.c_str(), "w");
            ASSERT_TRUE(file);
            fwrite(text.data(), 1, text.size(), file);
            // Closing flushes the text, which has to be on disk before expand reads the file.
            fclose(file);
        }
        // Columns are measured with the option, so it holds the count's
        // width too: the option alone, then the count alone.
        const int width = 1 + (int)(rng() % 9);
        for (int count : {0, width})
        {
            KeyDriver driver;
            driver.load(text, "1.1,1.1");
            driver.context().options()["tabstop"].set(width);
            // A count of 0 types no digits, so the key falls back on the option.
            driver.type("%" + (count ? std::to_string(count) : std::string{}) + "@");
            EXPECT_EQ(driver.text(), expand_output(path, width)) << text << " count " << count;
        }
    }
}

} // namespace
