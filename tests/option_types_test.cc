// Option value syntax: text to value to text for every value type, the
// messages, add and remove with their change flags, a round-trip property
// over random values, and shell quoting checked against a real /bin/sh.

#include "context.hh"
#include "error_of.hh"
#include "highlighters.hh"
#include "insert_completer.hh"
#include "option_types.hh"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace Jexmire;

namespace
{

using Strings = Vector<String>;
using IntList = Vector<int, MemoryDomain::Options>;
using StrList = Vector<String, MemoryDomain::Options>;
using CodepointList = Vector<Codepoint, MemoryDomain::Options>;
using CompleterList = Vector<InsertCompleterDesc, MemoryDomain::Options>;

// An empty list and a list holding one empty text are different inputs here. The first hands the
// reader zero strings, the second hands it one string of length zero, and the list and scalar
// tests rely on telling them apart.
template <typename T>
T from(std::initializer_list<const char*> texts)
{
    Strings strings;
    for (auto text : texts) strings.push_back(text);
    return option_from_strings(Meta::Type<T>{}, strings);
}

// Goes through from, so the message is the one raised while reading the texts, never one from
// printing.
template <typename T>
String read_error(std::initializer_list<const char*> texts)
{
    return error_of([&] { from<T>(texts); });
}

// Raw is the default, so an expected text without an explicit quoting shows the plain value
// syntax, escapes included but no quotes.
template <typename T>
String print(const T& value, Quoting quoting = Quoting::Raw)
{
    return option_to_string(value, quoting);
}

TEST(OptionTypes, ScalarsReadAndPrint)
{
    struct Case
    {
        const char* text;
        const char* printed;
    };
    // 2147483647 is the largest 32-bit int, so the last row checks that the upper limit itself is
    // still readable.
    for (auto [text, printed] :
         {Case{"0", "0"}, Case{"-12", "-12"}, Case{"2147483647", "2147483647"}})
        EXPECT_EQ(print(from<int>({text})), printed);
    // Reading accepts two spellings for each value but printing has one, so "yes" comes back as
    // "true" and text to text is not an identity for booleans.
    for (auto [text, printed] :
         {Case{"true", "true"}, Case{"yes", "true"}, Case{"false", "false"}, Case{"no", "false"}})
        EXPECT_EQ(print(from<bool>({text})), printed);
    EXPECT_EQ(print(from<DisplayCoord>({"-1,3"})), "-1,3");
    // The two quotings treat an inner quote differently: Jexmire doubles it, while Shell closes
    // the string, writes \' and opens a new one.
    EXPECT_EQ(print(from<String>({"it's"}), Quoting::Jexmire), "'it''s'");
    EXPECT_EQ(print(from<String>({"it's"}), Quoting::Shell), R"('it'\''s')");
    EXPECT_EQ(print(from<Regex>({"a'b"}), Quoting::Jexmire), "'a''b'");
    // Non-free-form texts are never quoted.
    for (auto quoting : {Quoting::Raw, Quoting::Jexmire, Quoting::Shell})
    {
        EXPECT_EQ(print(42, quoting), "42");
        EXPECT_EQ(print(true, quoting), "true");
        EXPECT_EQ(print(DisplayCoord{1, 2}, quoting), "1,2");
        EXPECT_EQ(print(DebugFlags::Hooks | DebugFlags::Keys, quoting), "hooks|keys");
        EXPECT_EQ(print(EolFormat::Crlf, quoting), "crlf");
    }
}

TEST(OptionTypes, ReadErrors)
{
    // Matching is exact: neither a capital letter nor a numeric 1 is accepted as a boolean.
    EXPECT_EQ(read_error<bool>({"True"}), "boolean values are either true, yes, false or no");
    EXPECT_EQ(read_error<bool>({"1"}), "boolean values are either true, yes, false or no");
    EXPECT_EQ(read_error<int>({"+1"}), "+1 is not a number");
    // Single-value types check the number of texts, and too many and none at all give the same
    // message.
    EXPECT_EQ(read_error<int>({"1", "2"}), "expected a single value for option");
    EXPECT_EQ(read_error<String>({}), "expected a single value for option");
    EXPECT_EQ(read_error<DisplayCoord>({"1"}), "expected <line>,<column>");
    EXPECT_EQ(read_error<DisplayCoord>({"1,2,3"}), "expected <line>,<column>");
    EXPECT_EQ(read_error<DisplayCoord>({""}), "expected <line>,<column>");
    // The comma is present, so the text has the two required parts. The empty second part then
    // fails as a number, which is why the message begins with a space.
    EXPECT_EQ(read_error<DisplayCoord>({"1,"}), " is not a number");
    EXPECT_EQ(read_error<EolFormat>({""}), "invalid enum value ''");
    EXPECT_EQ(read_error<EolFormat>({"LF"}), "invalid enum value 'LF'");
    // A trailing bar leaves an empty flag name, which is refused, although a wholly empty text is
    // a valid empty flag set.
    EXPECT_EQ(read_error<DebugFlags>({"hooks|"}), "invalid flag value ''");
    EXPECT_EQ(read_error<DebugFlags>({"hooks|nope"}), "invalid flag value 'nope'");
    EXPECT_EQ(read_error<CodepointList>({"ab"}), "'ab' is not a single codepoint");
    EXPECT_EQ(read_error<CodepointList>({""}), "'' is not a single codepoint");
    // Bytes that decode to no code point would print as nothing.
    EXPECT_EQ(read_error<CodepointList>({"\xc3"}), "'\xc3' is not a single codepoint");
    EXPECT_EQ(read_error<CodepointList>({"\xf7\xbf\xbf\xbf"}),
              "'\xf7\xbf\xbf\xbf' is not a single codepoint");
    // The wording for a bad regex is not pinned. Any text other than "no error" passes.
    EXPECT_NE(read_error<Regex>({"("}), "no error");
}

TEST(OptionTypes, EnumerationsAndFlagSets)
{
    // "true" is an alias for Yes. Both names share one value, and printing gives "yes", which
    // stands earlier in the list of names, so the alias does not survive a round trip.
    EXPECT_EQ(from<Autoreload>({"true"}), Autoreload::Yes);
    EXPECT_EQ(print(from<Autoreload>({"true"})), "yes");
    EXPECT_EQ(print(from<Autoreload>({"false"})), "no");
    // Flags print in the order of the type's name list, not in the order they were typed.
    EXPECT_EQ(print(from<DebugFlags>({"keys|hooks"})), "hooks|keys");
    EXPECT_EQ(from<DebugFlags>({""}), DebugFlags::None);
    EXPECT_EQ(print(DebugFlags::None), "");

    // The type name spells out the accepted names, aliases included, in table order. Reordering or
    // renaming an entry in a description table therefore changes these texts.
    EXPECT_EQ(option_type_name(Meta::Type<Autoreload>{}), "enum(yes|no|ask|true|false)");
    EXPECT_EQ(option_type_name(Meta::Type<DebugFlags>{}),
              "flags(hooks|shell|profile|keys|commands)");
    EXPECT_EQ(option_type_name(Meta::Type<AutoInfo>{}), "flags(command|onkey|normal)");
    EXPECT_EQ(option_type_name(Meta::Type<AutoComplete>{}), "flags(insert|prompt)");
    EXPECT_EQ(option_type_name(Meta::Type<FinalEol>{}), "enum(present|missing|ifnotempty)");
    EXPECT_EQ(option_type_name(Meta::Type<ByteOrderMark>{}), "enum(none|utf8)");
    EXPECT_EQ(option_type_name(Meta::Type<WriteMethod>{}), "enum(overwrite|replace)");
    EXPECT_EQ(option_type_name(Meta::Type<EolFormat>{}), "enum(lf|crlf)");

    // The constexpr local makes the build fail if the description table stops being usable in
    // constant expressions.
    constexpr auto quotings = enum_desc(Meta::Type<Quoting>{});
    EXPECT_EQ(quotings[0].name, "raw");
    EXPECT_EQ(quotings[1].name, "jexmire");
    EXPECT_EQ(quotings[2].name, "shell");
    EXPECT_EQ(quotings[2].value, Quoting::Shell);
    EXPECT_EQ(option_from_string(Meta::Type<Quoting>{}, "jexmire"), Quoting::Jexmire);
}

TEST(OptionTypes, TypeNames)
{
    // The expected names are literals, so a changed type name shows up here even when reading and
    // printing still work.
    EXPECT_EQ(option_type_name(Meta::Type<int>{}), "int");
    EXPECT_EQ(option_type_name(Meta::Type<bool>{}), "bool");
    EXPECT_EQ(option_type_name(Meta::Type<String>{}), "str");
    EXPECT_EQ(option_type_name(Meta::Type<Regex>{}), "regex");
    EXPECT_EQ(option_type_name(Meta::Type<DisplayCoord>{}), "coord");
    EXPECT_EQ(option_type_name(Meta::Type<CodepointList>{}), "codepoint-list");
    EXPECT_EQ(option_type_name(Meta::Type<IntList>{}), "int-list");
    EXPECT_EQ(option_type_name(Meta::Type<StrList>{}), "str-list");
    EXPECT_EQ(option_type_name(Meta::Type<CompleterList>{}), "completer-list");
    EXPECT_EQ(option_type_name(Meta::Type<StringMap>{}), "str-to-str-map");
    EXPECT_EQ(option_type_name(Meta::Type<LineAndSpecList>{}), "line-specs");
    EXPECT_EQ(option_type_name(Meta::Type<RangeAndStringList>{}), "range-specs");
    EXPECT_EQ(option_type_name(Meta::Type<CompletionList>{}), "completions");
}

// Each row: a starting value, the operation, its texts, and the expected
// change flag and printed result (or error).
TEST(OptionTypes, ScalarAddAndRemove)
{
    int value = 5;
    // The return value tells whether the option changed. Adding 0 leaves 5 alone and gives false;
    // then 5 + -3 = 2 and 2 - 7 = -5 both give true.
    EXPECT_FALSE(option_add_from_strings(value, Strings{"0"}));
    EXPECT_TRUE(option_add_from_strings(value, Strings{"-3"}));
    EXPECT_EQ(value, 2);
    EXPECT_TRUE(option_remove_from_strings(value, Strings{"7"}));
    EXPECT_EQ(value, -5);

    String text = "a";
    EXPECT_FALSE(option_add_from_strings(text, Strings{""}));
    EXPECT_TRUE(option_add_from_strings(text, Strings{"b"}));
    EXPECT_EQ(text, "ab");
    // Strings can be appended to but not removed from, even when the text to remove is a suffix of
    // the value.
    EXPECT_EQ(error_of([&] { option_remove_from_strings(text, Strings{"b"}); }),
              "no remove operation supported for this option type");
    // With two texts the count error is reported rather than the unsupported operation, so the
    // number of texts is checked first.
    EXPECT_EQ(error_of(
                  [&] {
                      option_remove_from_strings(text, Strings{"a", "b"});
                  }),
              "expected a single value for option");

    // Adding is a union and removing clears bits. Shell plus shell is unchanged, plus keys gives
    // both, minus hooks is unchanged because hooks was not set, and minus shell leaves Keys.
    DebugFlags flags = DebugFlags::Shell;
    EXPECT_FALSE(option_add_from_strings(flags, Strings{"shell"}));
    EXPECT_TRUE(option_add_from_strings(flags, Strings{"keys"}));
    EXPECT_FALSE(option_remove_from_strings(flags, Strings{"hooks"}));
    EXPECT_TRUE(option_remove_from_strings(flags, Strings{"shell"}));
    EXPECT_EQ(flags, DebugFlags::Keys);

    bool boolean = true;
    Regex regex{"a"};
    DisplayCoord coord;
    EolFormat eol = EolFormat::Lf;
    for (auto* message : {"no add operation supported for this option type"})
    {
        EXPECT_EQ(error_of([&] { option_add_from_strings(boolean, Strings{"true"}); }), message);
        EXPECT_EQ(error_of([&] { option_add_from_strings(regex, Strings{"b"}); }), message);
        EXPECT_EQ(error_of([&] { option_add_from_strings(coord, Strings{"1,1"}); }), message);
        EXPECT_EQ(error_of([&] { option_add_from_strings(eol, Strings{"lf"}); }), message);
    }
    // Again the count comes first: "a" and "b" are not booleans, and booleans have no add, yet the
    // message is about the number of texts.
    EXPECT_EQ(error_of(
                  [&] {
                      option_add_from_strings(boolean, Strings{"a", "b"});
                  }),
              "expected a single value for option");
    Context context{Context::EmptyContextFlag{}};
    EXPECT_EQ(error_of([&] { option_update(value, context); }),
              "no update operation supported for this option type");
}

TEST(OptionTypes, IntegerOverflowIsRefused)
{
    int value = 2147483647;
    EXPECT_EQ(error_of([&] { option_add(value, "1"); }), "integer overflow");
    EXPECT_EQ(value, 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so -2147483648 would be a
    // negated literal of a wider type.
    value = -2147483647 - 1;
    EXPECT_EQ(error_of([&] { option_remove(value, "1"); }), "integer overflow");
    // Overflow is caught in both directions: adding a negative number can pass the lower limit
    // just as subtracting a positive one can. The value must be untouched after each failure.
    EXPECT_EQ(error_of([&] { option_add(value, "-1"); }), "integer overflow");
    EXPECT_EQ(value, -2147483647 - 1);
    // The lowest int minus itself is 0 and must succeed. Turning the removal into adding the
    // negated operand would break this, since 2147483648 is not an int.
    EXPECT_TRUE(option_remove(value, "-2147483648"));
    EXPECT_EQ(value, 0);
}

TEST(OptionTypes, Lists)
{
    EXPECT_EQ(print(from<StrList>({})), "");
    // Raw output cannot tell a list with one empty element from an empty list; the quoted form
    // can, because it writes '' for the element.
    EXPECT_EQ(print(from<StrList>({""}), Quoting::Jexmire), "''");
    EXPECT_EQ(print(from<StrList>({""}), Quoting::Raw), "");
    EXPECT_EQ(print(from<StrList>({"", "a"})), " a");
    // Quotes go around each element, not around the whole list, and the separating space stays
    // outside them.
    EXPECT_EQ(print(from<StrList>({"a b", "c"}), Quoting::Jexmire), "'a b' 'c'");
    EXPECT_EQ(print(from<IntList>({"1", "2"}), Quoting::Jexmire), "1 2");
    // The three characters take two, three and four bytes in UTF-8, so each counts as one element
    // whatever its length in bytes.
    EXPECT_EQ(print(from<CodepointList>({"é", "€", "𝄞"}), Quoting::Raw), "é € 𝄞");

    auto list = from<IntList>({"1", "2"});
    EXPECT_EQ(error_of(
                  [&] {
                      // Texts are all read before the list is touched: "3" is valid, but the bad
                      // "x" after it keeps 3 from being appended.
                      option_add_from_strings(list, Strings{"3", "x"});
                  }),
              "x is not a number");
    EXPECT_EQ(list, (IntList{1, 2}));
    EXPECT_FALSE(option_add_from_strings(list, Strings{}));
    // Lists keep duplicates, so adding a value already present appends it again and reports a
    // change.
    EXPECT_TRUE(option_add_from_strings(list, Strings{"1"}));
    EXPECT_EQ(list, (IntList{1, 2, 1}));
    EXPECT_EQ(error_of(
                  [&] {
                      // Removal works text by text, unlike adding. From {1, 2, 1} the first 1 is
                      // gone before "x" fails, and the list stays {2, 1} after the error.
                      option_remove_from_strings(list, Strings{"1", "x"});
                  }),
              "x is not a number");
    EXPECT_EQ(list, (IntList{2, 1}));
    EXPECT_FALSE(option_remove_from_strings(list, Strings{"7"}));

    // Each text removes one matching element, so two texts take two of the three equal strings.
    auto strings = from<StrList>({"a", "a", "a"});
    EXPECT_TRUE(option_remove_from_strings(strings, Strings{"a", "a"}));
    EXPECT_EQ(strings.size(), 1u);
}

TEST(OptionTypes, Completers)
{
    using Mode = InsertCompleterDesc::Mode;
    // The mode name and its parameter are joined by '='; filename takes no parameter, so its
    // descriptor holds an empty one.
    auto list = from<CompleterList>({"option=foo", "word=all", "line=buffer", "filename"});
    EXPECT_EQ(list[0], (InsertCompleterDesc{Mode::Option, String{"foo"}}));
    EXPECT_EQ(list[3], (InsertCompleterDesc{Mode::Filename, {}}));
    EXPECT_EQ(print(list, Quoting::Jexmire), "option=foo word=all line=buffer filename");
    // The bad rows cover an unknown word parameter, an empty parameter, a name that merely starts
    // like a valid one, and an empty text.
    for (auto bad : {"word=some", "line=", "filenames", ""})
        EXPECT_EQ(read_error<CompleterList>({bad}),
                  format("invalid completer description: '{}'", bad));
}

TEST(OptionTypes, Maps)
{
    // A repeated key overwrites the earlier value but keeps the earlier position, so "a=3" prints
    // before "b=2".
    auto map = from<StringMap>({"a=1", "b=2", "a=3"});
    EXPECT_EQ(print(map), "a=3 b=2");
    EXPECT_EQ(print(map, Quoting::Jexmire), "'a=3' 'b=2'");
    // An escaped '=' belongs to the key: a\=b=c reads as key "a=b" with value "c", and printing
    // puts the backslash back.
    EXPECT_EQ(print(from<StringMap>({"a\\=b=c"})), "a\\=b=c");
    EXPECT_EQ(from<StringMap>({"a\\=b=c"}).begin()->key, "a=b");
    // A backslash that does not precede an escapable character is kept as it is, so k=\d holds the
    // two characters \d.
    EXPECT_EQ(print(from<StringMap>({"k=\\d"})), "k=\\d");
    EXPECT_EQ(from<StringMap>({"k=\\d"}).begin()->value, "\\d");
    EXPECT_EQ(from<StringMap>({"a=b\\=c"}).begin()->value, "b=c");
    // A second '=' must be escaped even in the value part; left bare it is an error instead of
    // being taken as part of the value.
    EXPECT_EQ(read_error<StringMap>({"a=b=c"}), "map option expects key=value");
    EXPECT_EQ(read_error<StringMap>({"abc"}), "map option expects key=value");
    EXPECT_EQ(read_error<StringMap>({""}), "map option expects key=value");

    // Both sides may be empty as long as the '=' is there, which separates this entry from the
    // refused empty text.
    auto empty = from<StringMap>({"="});
    EXPECT_EQ(empty.begin()->key, "");
    EXPECT_EQ(empty.begin()->value, "");

    // Adding an entry reports a change even when the key already holds that same value, so the
    // flag cannot be used to detect identical entries in maps.
    EXPECT_TRUE(option_add_from_strings(map, Strings{"a=3"}));
    // With a value, removal needs key and value to match: a holds 3, so "a=4" does nothing. With
    // an empty value, "a=" removes the key whatever it holds.
    EXPECT_FALSE(option_remove_from_strings(map, Strings{"a=4"}));
    EXPECT_FALSE(option_remove_from_strings(map, Strings{"z="}));
    EXPECT_TRUE(option_remove_from_strings(map, Strings{"a="}));
    EXPECT_EQ(print(map), "b=2");
    EXPECT_EQ(error_of(
                  [&] {
                      // Entries are stored one at a time, so "c=1" stays in the map although the
                      // next text fails. Lists behave differently and add nothing on error.
                      option_add_from_strings(map, Strings{"c=1", "bad"});
                  }),
              "map option expects key=value");
    EXPECT_EQ(print(map), "b=2 c=1");
}

// Backslashes that the reader takes for escapes are written doubled.
TEST(OptionTypes, MapPrintsBackslashesThatReadBack)
{
    StringMap map;
    map.insert({"a\\", "x\\\\y"});
    map.insert({"\\=", "v\\"});
    map.insert({"p\\q", "\\"});
    auto texts = option_to_strings(map);
    // The key's backslash is doubled because a bare one would escape the '='. In the value x\\y
    // the first backslash is doubled, as it precedes another, and the second stays single before
    // y, giving three in a row.
    EXPECT_EQ(texts[0], "a\\\\=x\\\\\\y");
    auto read_back = option_from_strings(Meta::Type<StringMap>{}, texts);
    EXPECT_EQ(read_back, map);
}

TEST(OptionTypes, Tuples)
{
    using Pair = std::tuple<String, String>;
    auto read = [](const char* text) { return option_from_string(Meta::Type<Pair>{}, text); };
    // Empty fields are valid. What counts is the number of bars: one bar makes the two fields that
    // a pair needs.
    EXPECT_EQ(read("a|"), (Pair{"a", ""}));
    EXPECT_EQ(read("|b"), (Pair{"", "b"}));
    EXPECT_EQ(read("a\\|b|c\\\\"), (Pair{"a|b", "c\\"}));
    EXPECT_EQ(error_of([&] { read("ab"); }), "not enough elements in tuple");
    // An empty text still counts as one empty field, so it is short by one and not a pair of empty
    // strings.
    EXPECT_EQ(error_of([&] { read(""); }), "not enough elements in tuple");
    EXPECT_EQ(error_of([&] { read("a|b|c"); }), "too many elements in tuple");
    EXPECT_EQ(option_to_string(Pair{"", "a"}), "|a");
    // Fields are escaped first and the joined text is quoted once as a whole, so the quotes never
    // separate the fields.
    EXPECT_EQ(option_to_string(Pair{"a|b", "c\\d"}, Quoting::Jexmire), "'a\\|b|c\\\\d'");
}

TEST(OptionTypes, PrefixedLists)
{
    EXPECT_EQ(from<LineAndSpecList>({}), LineAndSpecList{});
    // The separator after the prefix is printed even when no element follows, hence the trailing
    // space.
    EXPECT_EQ(print(from<LineAndSpecList>({"7"})), "7 ");
    // The first text is the prefix and the rest are elements, which reading sorts by line: 5, 2, 9
    // becomes 2, 5, 9.
    auto specs = from<LineAndSpecList>({"3", "5|five", "2|two", "9|nine"});
    EXPECT_EQ(print(specs), "3 2|two 5|five 9|nine");
    EXPECT_EQ(option_to_strings(specs), (Strings{"3", "2|two", "5|five", "9|nine"}));
    // The prefix is unsigned, so -1 becomes 2^64 - 1. The expected text assumes a 64-bit size_t.
    EXPECT_EQ(print(from<LineAndSpecList>({"-1"})), "18446744073709551615 ");
    EXPECT_EQ(read_error<LineAndSpecList>({"1", "2"}), "not enough elements in tuple");
    EXPECT_EQ(read_error<LineAndSpecList>({"1", "2|a|b"}), "too many elements in tuple");
    EXPECT_EQ(read_error<LineAndSpecList>({"x"}), "x is not a number");

    // Texts given to add are elements, never a new prefix, so a lone "4" fails for want of a
    // second field.
    EXPECT_EQ(error_of([&] { option_add_from_strings(specs, Strings{"4"}); }),
              "not enough elements in tuple");
    // New elements are merged into line order, and neither adding nor removing touches the prefix
    // 3.
    EXPECT_TRUE(option_add_from_strings(specs, Strings{"4|four", "1|one"}));
    EXPECT_EQ(print(specs), "3 1|one 2|two 4|four 5|five 9|nine");
    // Removal compares the whole element, so a matching line with a different string removes
    // nothing.
    EXPECT_FALSE(option_remove_from_strings(specs, Strings{"4|FOUR"}));
    EXPECT_TRUE(option_remove_from_strings(specs, Strings{"4|four"}));
    EXPECT_EQ(specs.prefix, 3u);

    auto completions = from<CompletionList>({"1.2@3", "a|b|c", "d|e|f"});
    EXPECT_EQ(print(completions, Quoting::Jexmire), "'1.2@3' 'a|b|c' 'd|e|f'");
    // The empty prefix is quoted as '' so that it still counts as a word; the trailing space is
    // the separator before an empty list.
    EXPECT_EQ(print(CompletionList{}, Quoting::Jexmire), "'' ");
    EXPECT_EQ(read_error<CompletionList>({"", "a|b"}), "not enough elements in tuple");
    Context context{Context::EmptyContextFlag{}};
    EXPECT_EQ(error_of([&] { option_update(completions, context); }),
              "no update operation supported for this option type");
}

TEST(OptionTypes, RangeSpecs)
{
    using Range = InclusiveBufferRange;
    auto read = [](const char* text) { return option_from_string(Meta::Type<Range>{}, text); };
    // Text counts lines and columns from 1 while the stored coordinates count from 0, and both
    // ends are included. Ends given in reverse order are swapped on reading.
    EXPECT_EQ(read("1.1,2.3"), (Range{{0, 0}, {1, 2}}));
    EXPECT_EQ(read("2.3,1.1"), (Range{{0, 0}, {1, 2}}));
    // The length counts from the first position, so the last column is 1 + 3 - 1 = 3 in stored
    // form.
    EXPECT_EQ(read("1.2+3"), (Range{{0, 1}, {0, 3}}));
    // An empty range has no last position to name, so it prints in the length form.
    EXPECT_EQ(option_to_string(read("4.5+0")), "4.5+0");
    EXPECT_EQ(option_to_string(read("2.3,1.1")), "1.1,2.3");
    const char* format_message = "'{}' does not follow <line>.<column>,<line>.<column> or "
                                 "<line>.<column>+<len> format";
    // "1.1+" has the right shape and fails later, at its empty number, hence its own message. In
    // the last text the stored column 1 plus 2147483647 does not fit an int, and that is reported
    // as a format error.
    for (auto bad : {"1.1", "11,2.2", "1.1+", "1.2+2147483647"})
    {
        auto message = error_of([&] { read(bad); });
        if (StringView{bad} == "1.1+")
            EXPECT_EQ(message, " is not a number");
        else
            EXPECT_EQ(message, format(format_message, bad));
    }
    EXPECT_EQ(error_of([&] { read("0.1,1.1"); }), "coordinates elements should be >= 1");

    // Added elements are sorted, then placed after equal elements already there.
    auto specs = from<RangeAndStringList>({"1", "2.1,2.1|old", "1.1,1.1|first"});
    EXPECT_EQ(print(specs), "1 1.1,1.1|first 2.1,2.1|old");
    EXPECT_TRUE(
        option_add_from_strings(specs.list, Strings{"3.1,3.1|c", "2.1,2.1|new", "1.1,1.2|b"}));
    EXPECT_EQ(print(specs), "1 1.1,1.1|first 1.1,1.2|b 2.1,2.1|old 2.1,2.1|new 3.1,3.1|c");
    EXPECT_EQ(error_of(
                  [&] {
                      // As with plain lists, a bad text leaves the elements alone: the valid 4.1
                      // entry is not added and the count stays at 5.
                      option_add_from_strings(specs, Strings{"4.1,4.1|d", "bad"});
                  }),
              "not enough elements in tuple");
    EXPECT_EQ(specs.list.size(), 5u);
}

// Random values of every list-like type read back equal from their texts.
template <typename T>
void expect_round_trip(const T& value)
{
    // Uses the separate unquoted texts, one per element, so this checks the value escapes alone.
    // Quoting appears just in the failure message.
    auto texts = option_to_strings(value);
    Strings strings{texts.begin(), texts.end()};
    EXPECT_EQ(option_from_strings(Meta::Type<T>{}, strings), value)
        << option_to_string(value, Quoting::Jexmire).c_str();
}

TEST(OptionTypes, RandomValuesReadBackFromTheirTexts)
{
    // The fixed seed makes a failing round repeatable. Values are taken with % rather than a
    // standard distribution, whose results may differ between libraries.
    std::mt19937 random{1234};
    // Mostly characters that separate, escape or quote in some syntax. It is a char array and not
    // a string literal, so sizeof is the number of characters with no terminator to pick by
    // accident.
    const char alphabet[] = {'a', '|', '\\', '=', '\'', '"', ' ', '\t', 'z', '\n'};
    auto text = [&]
    {
        String result;
        // Lengths run from 0 to 5, so empty strings turn up regularly.
        const int length = random() % 6;
        for (int i = 0; i < length; ++i)
            result += StringView{alphabet[random() % sizeof(alphabet)]};
        return result;
    };
    // The generator returns an unsigned value, so the cast must come before the subtraction for
    // results from -1000 to 1000.
    auto number = [&] { return (int)(random() % 2001) - 1000; };

    for (int round = 0; round < 300; ++round)
    {
        const int count = random() % 5;
        StrList strings;
        IntList ints;
        StringMap map;
        LineAndSpecList line_specs{(size_t)(random() % 100), {}};
        RangeAndStringList range_specs{(size_t)(random() % 100), {}};
        CompletionList completions{text(), {}};
        for (int i = 0; i < count; ++i)
        {
            strings.push_back(text());
            ints.push_back(number());
            map.insert({text(), text()});
            // Equal lines come back in no given order: keep them distinct.
            line_specs.list.emplace_back(i * 2, text());
            // Distinct spans, so the order after reading is fully determined.
            const int line = i * 3 + 1;
            // About one span in four has its last position before its first and so covers nothing,
            // which exercises the length form. The others end on the next line and exercise the
            // two-coordinate form.
            if (random() % 4 == 0)
                range_specs.list.emplace_back(InclusiveBufferRange{{line, 0}, {-1, -1}}, text());
            else
                range_specs.list.emplace_back(InclusiveBufferRange{{line, 2}, {line + 1, 0}},
                                              text());
            completions.list.emplace_back(text(), text(), text());
        }

        expect_round_trip(strings);
        expect_round_trip(ints);
        expect_round_trip(map);
        expect_round_trip(line_specs);
        expect_round_trip(range_specs);
        expect_round_trip(completions);
        expect_round_trip(text());
        expect_round_trip(number());
    }
}

// Runs sh with a script and its arguments, and returns its standard output.
std::string run_sh(const std::string& script)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    // In the child, the pipe's write end replaces standard output, and both original descriptors
    // are closed before sh starts.
    if (pid == 0)
    {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // The alarm survives exec, so a script that hangs is killed after ten seconds and fails
        // the status check instead of blocking the test run.
        alarm(10);
        execl("/bin/sh", "sh", "-c", script.c_str(), (char*)nullptr);
        // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and the nonzero status makes the parent's check fail.
        _exit(127);
    }
    // The parent must drop its own write end, or read would never report end of file once sh has
    // exited.
    close(out[1]);
    std::string output;
    char buffer[4096];
    ssize_t count;
    while ((count = read(out[0], buffer, sizeof(buffer))) > 0) output.append(buffer, count);
    close(out[0]);
    int status = 0;
    // Waiting comes after the output is drained; the other way round, a child blocked on a full
    // pipe would never exit.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) and WEXITSTATUS(status) == 0) << "sh status " << status;
    return output;
}

TEST(OptionTypes, ShellQuotedListsReadBackInSh)
{
    // Covers quotes inside and alone, a newline, an empty element, and text that sh would expand
    // if it were not quoted.
    StrList list{"plain", "it's", "back\\slash", "new\nline", "", "é€𝄞", "''", "$HOME `x` \"q\""};
    const String text = option_to_string(list, Quoting::Shell);
    // The text reaches sh through a variable, so it is quoted only once.
    const std::string via_variable =
        std::string{"eval \"set -- $JEX_TEXT\"; printf '%s\\0' \"$@\""};
    // The child inherits the variable through fork and exec. There eval parses the quoted text
    // into positional parameters, and printf ends each with a NUL, so empty elements and embedded
    // newlines stay distinguishable.
    setenv("JEX_TEXT", text.c_str(), 1);
    std::string expected;
    for (auto& element : list)
        expected.append(element.c_str(), (int)element.length()), expected += '\0';
    EXPECT_EQ(run_sh(via_variable), expected);
}

} // namespace
