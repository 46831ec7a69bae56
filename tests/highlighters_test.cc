// Range-specs values: every form and error of a span's text, printing back,
// and the order kept by sets and adds.

#include "error_of.hh"
#include "highlighters.hh"

#include <gtest/gtest.h>

using namespace Jexmire;

namespace
{

// Begins with the closing quote, because the message puts the offending text in front: "1.1" gives
// "'1.1' does not follow" and so on.
constexpr const char* format_error =
    "' does not follow <line>.<column>,<line>.<column> or <line>.<column>+<len> format";

TEST(RangeSpecs, ParseAndPrint)
{
    struct Case
    {
        const char* text;
        // The span as first..last (0-based) and its printed form, or the
        // error; a leading quote stands for the format error on the text.
        const char* expected;
    };
    const Case cases[] = {
        {"3.7+0", "2.6..-1.-1 3.7+0"},
        {"2.5+3", "1.4..1.6 2.5,2.7"},
        {"2.5+1", "1.4..1.4 2.5,2.5"},
        {"4.2,1.9", "0.8..3.1 1.9,4.2"},
        {"1.1,1.1", "0.0..0.0 1.1,1.1"},
        {"1.3+-1", "0.2..0.0 1.3,1.1"},
        {"1.1+-3", "0.0..0.-4 1.1+0"},
        {"1.2147483647+1", "0.2147483646..0.2147483646 1.2147483647,1.2147483647"},
        {"2147483647.1+1", "2147483646.0..2147483646.0 2147483647.1,2147483647.1"},
        {"1.2147483647+3", "'"},
        {"1.2+2147483647", "'"},
        {"1.1+-2147483648", "'"},
        {"1.1+-2147483647", "0.0..0.-2147483648 1.1+0"},
        {"-2147483648.1+1", "coordinates elements should be >= 1"},
        {"1.-2147483648,1.1", "coordinates elements should be >= 1"},
        {"0.1,1.1", "coordinates elements should be >= 1"},
        {"1.0+1", "coordinates elements should be >= 1"},
        {"1.1,0.5", "coordinates elements should be >= 1"},
        {"1.1,5.-1", "coordinates elements should be >= 1"},
        {"1.1", "'"},
        {"", "'"},
        {"1,2.3", "'"},
        {"1.1,2", "'"},
        {"1+1.1", "'"},
        {"1.1+", " is not a number"},
        {"1.1+2,3", "2,3 is not a number"},
        {"1.1,2.3+1", "3+1 is not a number"},
        {"1.1.1,2.2", "1.1 is not a number"},
        {"1.1, 2.2", " 2 is not a number"},
        {".1,2.2", " is not a number"},
        {"x.1+1", "x is not a number"},
    };
    for (const auto& c : cases)
    {
        String result;
        const String error = error_of(
            [&]
            {
                const auto range = option_from_string(Meta::Type<InclusiveBufferRange>{}, c.text);
                // Prints the stored numbers as they are, from 0, then the text form, so one string
                // checks both directions.
                result = format("{}.{}..{}.{} {}", range.first.line, range.first.column,
                                range.last.line, range.last.column, option_to_string(range));
            });
        String expected = c.expected;
        // Builds the whole message for the entries that are a lone quote, saving the table from
        // repeating it.
        if (expected == "'") expected = format("'{}{}", c.text, format_error);
        EXPECT_EQ(error == "no error" ? result : error, expected) << "text: " << c.text;
    }
}

TEST(RangeSpecs, EmptySpans)
{
    // The form that "+0" produces, with -1 for both line and column of the end.
    EXPECT_TRUE(is_empty({{3, 3}, {-1, -1}}));
    EXPECT_TRUE(is_empty({{0, 0}, {0, -4}}));
    // An end before the start is not empty as long as its column is not negative; "1.3+-1" parses
    // to this very span.
    EXPECT_FALSE(is_empty({{0, 2}, {0, 0}}));
    RangeAndString element{{{1, 2}, {3, 4}}, "x"};
    // Both getters refer into the element, so assigning through them changes the stored span.
    get_first(element) = {5, 6};
    get_last(element) = {7, 8};
    EXPECT_EQ(std::get<0>(element), (InclusiveBufferRange{{5, 6}, {7, 8}}));
}

TEST(RangeSpecs, AddMergesStably)
{
    using List = Vector<RangeAndString, MemoryDomain::Options>;
    auto texts = [](const List& list)
    {
        String result;
        for (const auto& [range, text] : list) result += option_to_string(range) + "|" + text + " ";
        return result;
    };
    List list{{{{1, 0}, {1, 0}}, "a"}, {{{1, 0}, {1, 0}}, "b"}, {{{2, 0}, {-1, -1}}, "c"}};
    // With no words there is nothing to add, and the result false says that the list did not
    // change.
    EXPECT_FALSE(option_add_from_strings(list, {}));
    EXPECT_TRUE(option_add_from_strings(
        list, Vector<String>{"2.1,2.1|d", "1.1,1.1|e", "2.1,2.1|f", "3.1+0|g"}));
    // The words arrive as d, e, f, g and are merged by span: e goes to the front, d and f follow a
    // and b in the order given, and g comes after c.
    EXPECT_EQ(texts(list), "1.1,1.1|e 2.1,2.1|a 2.1,2.1|b 2.1,2.1|d 2.1,2.1|f 3.1+0|c 3.1+0|g ");

    // Equal spans: the elements that were there stay before the new ones.
    List twins{{{{0, 0}, {0, 1}}, "old"}};
    EXPECT_TRUE(option_add_from_strings(twins, Vector<String>{"1.1,1.2|new", "1.1,1.2|newer"}));
    EXPECT_EQ(texts(twins), "1.1,1.2|old 1.1,1.2|new 1.1,1.2|newer ");

    // A word that fails leaves the list as it was.
    EXPECT_EQ(error_of(
                  [&] {
                      // The first word is valid and the second is not, so this fails if words are
                      // put into the list before all of them are parsed.
                      option_add_from_strings(twins, Vector<String>{"4.1,4.1|d", "0.1,1.1|x"});
                  }),
              "coordinates elements should be >= 1");
    EXPECT_EQ(twins.size(), 3u);
}

} // namespace
