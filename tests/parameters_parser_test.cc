// The parameters parser: one table of words and descriptor flags against the
// switches, positionals and errors they give, and the switch help text.
#include "parameters_parser.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <utility>
#include <vector>

using namespace Jexmire;

namespace
{

using Flags = ParameterDesc::Flags;

// Copies by pointer and length, because a view need not end in a NUL.
std::string str(StringView s)
{
    return {s.data(), (size_t)(int)s.length()};
}

// Having a completer is what marks the switch as taking a value; the empty candidates it returns
// play no part in parsing.
SwitchDesc value_switch(const char* description)
{
    return {ArgCompleter{[](const Context&, StringView, ByteCount) { return Completions{}; }},
            description};
}

// Switch a takes no value, b takes one; "-" names the empty switch when
// `empty_switch` is set.
ParameterDesc make_desc(Flags flags, size_t min, size_t max, bool empty_switch)
{
    ParameterDesc desc{{{"a", {{}, "A"}}, {"b", value_switch("B")}}, flags, min, max};
    if (empty_switch) desc.switches.insert({"", {{}, "empty"}});
    return desc;
}

// Empty text gives no words at all, not one empty word, so a case can express an empty command
// line. A real empty word needs "_".
std::vector<String> split_words(const char* words)
{
    std::vector<String> result;
    std::string text = words;
    size_t start = 0;
    // The <= lets a trailing space produce a last empty word; the extra emptiness test keeps that
    // from happening for an empty text.
    while (start <= text.size() and not text.empty())
    {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        // "_" stands for an empty word.
        std::string word = text.substr(start, end - start);
        result.push_back(word == "_" ? String{} : String{word.c_str()});
        start = end + 1;
    }
    return result;
}

// "[positionals] -a -b:value state" or the error message.
std::string parse(const char* words, Flags flags, bool ignore_errors, size_t min = 0,
                  size_t max = ParameterDesc::none, bool empty_switch = false)
{
    // The words and the descriptor are named locals so that they outlive the parser, whose switch
    // values point into the words.
    const auto params = split_words(words);
    const auto desc = make_desc(flags, min, max, empty_switch);
    try
    {
        ParametersParser parser{params, desc, ignore_errors};
        std::string result = "[";
        bool first = true;
        // Commas separate positionals even when one is empty, so "_ x" gives "[,x]".
        for (auto& positional : parser)
            result += (std::exchange(first, false) ? "" : ",") + str(positional);
        result += "]";
        for (const char* name : {"a", "b", ""})
        {
            // A switch without a value and one with an empty value print alike. The state tells
            // them apart: "-b _" ends in SwitchArgument.
            if (auto value = parser.get_switch(name))
                result += " -" + std::string{name} + (value->empty() ? "" : ":" + str(*value));
        }
        if (not params.empty())
        {
            // Indexed by the numeric value of the state, so these names must stay in the order of
            // the enumerators.
            constexpr const char* states[] = {"Switch", "SwitchArgument", "Positional"};
            result += std::string{" "} + states[(int)parser.state()];
        }
        return result;
    }
    catch (runtime_error& error)
    {
        return str(error.what());
    }
}

struct ParseCase
{
    const char* words;
    Flags flags;
    const char* strict;
    // What the error-tolerant mode gives; nullptr: the same.
    const char* tolerant = nullptr;
};

constexpr Flags none = Flags::None;
constexpr Flags at_start = Flags::SwitchesOnlyAtStart;
constexpr Flags as_positional = Flags::SwitchesAsPositional;
constexpr Flags ignore_unknown = Flags::IgnoreUnknownSwitches;

// A switch that takes a value swallows the next word even if it looks like a switch, so "-b -a"
// sets b to "-a". When a repeated switch is tolerated it is dropped without its value, which
// leaves "2" as a positional. With unknown switches ignored, "--" is an ordinary positional and
// does not stop the -a after it.
const ParseCase parse_cases[] = {
    {"", none, "[]"},
    {"-a x", none, "[x] -a Positional"},
    {"-b -a", none, "[] -b:-a SwitchArgument"},
    {"-b", none, "missing value for option 'b'", "[] Switch"},
    {"x -b", none, "missing value for option 'b'", "[x] Switch"},
    {"-b _", none, "[] -b SwitchArgument"},
    {"-c", none, "unknown option '-c'", "[] Switch"},
    {"-c x", ignore_unknown, "[-c,x] Positional"},
    {"-a -a", none, "switch '-a' specified more than once", "[] -a Switch"},
    {"-b 1 -b 2", none, "switch '-b' specified more than once", "[2] -b:1 Positional"},
    {"-- -a", none, "[-a] Positional"},
    {"-- --", none, "[--] Positional"},
    {"--", none, "[] Switch"},
    {"-- -a", ignore_unknown, "[--] -a Switch"},
    {"x -a", none, "[x] -a Switch"},
    {"x -a", at_start, "[x,-a] Positional"},
    {"-a x -b y", at_start, "[x,-b,y] -a Positional"},
    {"-a x -- y", as_positional, "[-a,x,--,y] Positional"},
    {"-", none, "unknown option '-'", "[] Switch"},
    {"-", ignore_unknown, "[-] Positional"},
    {"_", none, "[] Positional"},
    {"_ x", none, "[,x] Positional"},
    {"-a -c x", none, "unknown option '-c'", "[x] -a Positional"},
};

TEST(ParametersParser, WordsAndFlagsGiveSwitchesPositionalsOrErrors)
{
    for (const auto& test : parse_cases)
    {
        SCOPED_TRACE(std::string{test.words} + " flags " + std::to_string((int)test.flags));
        EXPECT_EQ(parse(test.words, test.flags, false), test.strict);
        // Each row runs in both modes. A row without a tolerant text must give the same result in
        // both, so it also checks that tolerance changes nothing for valid input.
        EXPECT_EQ(parse(test.words, test.flags, true), test.tolerant ? test.tolerant : test.strict);
    }
}

TEST(ParametersParser, PositionalCountBounds)
{
    EXPECT_EQ(parse("", none, false, 1), "wrong argument count");
    // Tolerant mode skips the count check as well as the switch errors, for too few and too many
    // positionals.
    EXPECT_EQ(parse("", none, true, 1), "[]");
    EXPECT_EQ(parse("x y", none, false, 0, 1), "wrong argument count");
    EXPECT_EQ(parse("x y", none, true, 0, 1), "[x,y] Positional");
    // The bounds count positionals, not words: "-a x" is two words but one positional.
    EXPECT_EQ(parse("-a x", none, false, 1, 1), "[x] -a Positional");
    // The first error wins: a bad switch before a bad count.
    EXPECT_EQ(parse("-c", none, false, 2), "unknown option '-c'");
}

TEST(ParametersParser, EmptySwitchNameWhenDeclared)
{
    // A lone "-" is an unknown option unless the descriptor declares the empty name.
    EXPECT_EQ(parse("- x", none, false, 0, ParameterDesc::none, true), "[x] - Positional");
}

TEST(ParametersParser, ErrorTypes)
{
    // Exactly one positional is required, so an empty command line triggers the count error.
    const auto desc = make_desc(none, 1, 1, false);
    const auto words = [](const char* text) { return split_words(text); };
    EXPECT_THROW(ParametersParser(words("-c"), desc), unknown_option);
    EXPECT_THROW(ParametersParser(words("-b"), desc), missing_option_value);
    EXPECT_THROW(ParametersParser(words(""), desc), wrong_argument_count);
    try
    {
        // The trailing x satisfies the count, leaving the repeated switch as the one thing to
        // report.
        ParametersParser(words("-a -a x"), desc);
        FAIL() << "a repeated switch was accepted";
    }
    catch (parameter_error&)
    {
        // Handlers are tried in order, so this one has to stand before the runtime_error handler
        // to separate the two kinds.
        FAIL() << "a repeated switch is not a parameter error";
    }
    catch (runtime_error&)
    {
    }
}

TEST(ParametersParser, PositionalsFromIncludeLaterSwitches)
{
    const auto params = split_words("p -a q");
    const auto desc = make_desc(none, 0, ParameterDesc::none, false);
    ParametersParser parser{params, desc};
    ASSERT_EQ(parser.positional_count(), 2u);
    EXPECT_EQ(parser[0], "p");
    EXPECT_EQ(parser[1], "q");
    // The index counts positionals but the result is the run of raw words from that one on: 0
    // gives p, -a and q, while 1 starts at q, past the switch. An index beyond the last positional
    // gives an empty range.
    EXPECT_EQ(parser.positionals_from(0).size(), 3u);
    ASSERT_EQ(parser.positionals_from(1).size(), 1u);
    EXPECT_EQ(parser.positionals_from(1)[0], "q");
    EXPECT_TRUE(parser.positionals_from(2).empty());
    EXPECT_TRUE(parser.get_switch("a"));
    // A given switch without a value yields a present but empty view, whereas an absent switch
    // yields no value, so callers must test presence and not emptiness.
    EXPECT_TRUE(parser.get_switch("a")->empty());
    EXPECT_FALSE(parser.get_switch("b"));
}

TEST(ParametersParser, SwitchValuesViewTheWords)
{
    const auto params = split_words("-b value");
    const auto desc = make_desc(none, 0, ParameterDesc::none, false);
    ParametersParser parser{params, desc};
    // Equal pointers show that the value is not copied, so the words must stay alive as long as
    // switch values are used.
    EXPECT_EQ(parser.get_switch("b")->data(), params[1].data());
}

TEST(ParametersParser, SwitchesDocAlignsDescriptions)
{
    EXPECT_EQ(generate_switches_doc({}), "");
    SwitchMap switches{{"a", {{}, "A"}}, {"bb", value_switch("B")}};
    // Descriptions line up after the longest entry: "-bb <arg> " is ten columns, so "-a" is padded
    // with eight spaces.
    EXPECT_EQ(generate_switches_doc(switches), "-a        A\n-bb <arg> B\n");
    // Wide characters count their display columns.
    ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
    // The wide character takes three bytes but two columns, so "-全" is three columns against four
    // for "-abc" and gets one more space. Counting bytes would make them equal and misalign the
    // text.
    SwitchMap wide{{"全", {{}, "W"}}, {"abc", {{}, "N"}}};
    EXPECT_EQ(generate_switches_doc(wide), "-全   W\n-abc  N\n");
}

} // namespace
