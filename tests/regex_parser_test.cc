// Parse errors with their exact messages and markers, and the shape of the
// parsed tree for the constructs whose parse is not visible in a match.
#include "regex_parser.hh"

#include <gtest/gtest.h>

#include <string>

using namespace Jexmire;

namespace
{

// Runs the full compile and not just the parse, so limits on instructions and lookaround items are
// reported too. Only regex_error is caught; another exception would fail the test that called.
std::string error_of(const std::string& pattern)
{
    try
    {
        compile_regex(StringView{pattern.data(), pattern.data() + pattern.size()},
                      RegexCompileFlags::None);
    }
    catch (regex_error& error)
    {
        // The message is a view with its own length, copied into a string because the exception is
        // gone once the handler ends.
        auto what = error.what();
        return std::string(what.data(), static_cast<size_t>(static_cast<int>(what.length())));
    }
    // AcceptedEdgePatterns compares with this exact text.
    return "no error";
}

// The marker sits between the part already read and the rest. For "a**" the result ends in
// "unexpected '*' at 'a*<<<HERE>>>*'".
std::string parse_error(const std::string& message, const std::string& before,
                        const std::string& after)
{
    return "regex parse error: " + message + " at '" + before + "<<<HERE>>>" + after + "'";
}

struct ErrorCase
{
    // Both members own their text, since several rows are built from strings computed at run time.
    std::string pattern;
    std::string expected;
};

TEST(RegexParser, EveryErrorHasItsMessageAndMarker)
{
    const std::string u_f0000 = "\xf3\xb0\x80\x80"; // U+F0000
    // The root takes two nodes and each letter one. 32765 letters reach 32767 nodes, so the
    // 32766th is the one refused, and the marker stands after it.
    const std::string many_a(40000, 'a');
    // One group deeper than the cap of 250. AcceptedEdgePatterns holds the other side of that
    // limit.
    const std::string nested = std::string(251, '(') + std::string(251, ')');

    // An unexpected character is left after the marker, while a bad escape or a finished
    // lookaround stands before it. The quantifier limit is tested digit by digit: in x{1001} the
    // value 100 is fine, the next digit would make 1001, so the marker comes before that digit.
    // The two size rows work by repetition: 33 times 1000 is 33000 instructions, and 36 lookaround
    // characters times 1000 is 36000 items, both above 32767.
    const ErrorCase cases[] = {
        {"a**", parse_error("unexpected '*'", "a*", "*")},
        {"+", parse_error("unexpected '+'", "", "+")},
        {"?", parse_error("unexpected '?'", "", "?")},
        {"a{2}{3}", parse_error("unexpected '{'", "a{2}", "{3}")},
        {"}", parse_error("unexpected '}'", "", "}")},
        {"a]", parse_error("unexpected ']'", "a", "]")},
        {"x*+", parse_error("unexpected '+'", "x*", "+")},
        {"^*", parse_error("unexpected '*'", "^", "*")},
        {u_f0000, parse_error("unexpected '" + u_f0000 + "'", "", u_f0000)},
        {"(?x)", parse_error("unexpected '?'", "(", "?x)")},
        {"(?i)(?-i)", parse_error("unexpected '?'", "(?i)(", "?-i)")},
        {"(a", parse_error("unclosed parenthesis", "(a", "")},
        {"((a)", parse_error("unclosed parenthesis", "((a)", "")},
        {"(?=a", parse_error("unclosed parenthesis", "(?=a", "")},
        {"(?<a-b>x)",
         parse_error("named captures should be only ascii word characters", "(", "?<a-b>x)")},
        {"(?<", parse_error("named captures should be only ascii word characters", "(", "?<")},
        {"(?<ab", parse_error("named captures should be only ascii word characters", "(", "?<ab")},
        {"x{", parse_error("expected closing bracket", "x{", "")},
        {"x{2", parse_error("expected closing bracket", "x{2", "")},
        {"x{a}", parse_error("expected closing bracket", "x{a", "}")},
        {"x{2,3", parse_error("expected closing bracket", "x{2,3", "")},
        {"x{1001}", parse_error("Explicit quantifier is too big, maximum is 1000", "x{100", "1}")},
        {"x{1,5000}",
         parse_error("Explicit quantifier is too big, maximum is 1000", "x{1,500", "0}")},
        {"\\1", parse_error("unknown atom escape '1'", "\\1", "")},
        {"\\y", parse_error("unknown atom escape 'y'", "\\y", "")},
        {"\\c", parse_error("unterminated control escape", "\\c", "")},
        {"\\c1", parse_error("Invalid control escape character '1'", "\\c1", "")},
        {"\\x4", parse_error("unterminated hex sequence", "\\x4", "")},
        {"\\u00004", parse_error("unterminated hex sequence", "\\u00004", "")},
        {"\\xg1", parse_error("invalid hex digit 'g'", "\\xg", "1")},
        {"[\\x4z]", parse_error("invalid hex digit 'z'", "[\\x4z", "]")},
        {"[", parse_error("unclosed character class", "[", "")},
        {"[^", parse_error("unclosed character class", "[^", "")},
        {"[a", parse_error("unclosed character class", "[a", "")},
        {"[a-", parse_error("unclosed character class", "[a-", "")},
        {"[a-\\", parse_error("unclosed character class", "[a-\\", "")},
        {"[\\", parse_error("unclosed character class", "[\\", "")},
        {"[\\d", parse_error("unclosed character class", "[\\d", "")},
        {"[z-a]", parse_error("invalid range specified", "[z-a", "]")},
        {"[a-\\d]", parse_error("unknown character class escape 'd'", "[a-\\d", "]")},
        {"[\\0]", parse_error("unknown character class escape '0'", "[\\0", "]")},
        {"[\\Q]", parse_error("unknown character class escape 'Q'", "[\\Q", "]")},
        {"(?=a|b)", parse_error("Alternations cannot be used in lookarounds", "(?=a|", "b)")},
        {"(?=\\u0FFFFE)",
         parse_error("Lookaround does not support literals codepoint between 0xF0000 and 0xFFFFD",
                     "(?=\\u0FFFFE)", "")},
        {"(?<=\\u0F0000)",
         parse_error("Lookaround does not support literals codepoint between 0xF0000 and 0xFFFFD",
                     "(?<=\\u0F0000)", "")},
        {"(?=(a))",
         parse_error("Lookaround can only contain literals, any chars or character classes",
                     "(?=(a))", "")},
        {"(?=^)",
         parse_error("Lookaround can only contain literals, any chars or character classes",
                     "(?=^)", "")},
        {"(?!\\Qab\\E)",
         parse_error("Lookaround can only contain literals, any chars or character classes",
                     "(?!\\Qab\\E)", "")},
        {"(?=a*)", parse_error("Quantifiers cannot be used in lookarounds", "(?=a*)", "")},
        {"(?<!a{1}?)", parse_error("Quantifiers cannot be used in lookarounds", "(?<!a{1}?)", "")},
        {many_a, parse_error("regex parsed to more than 32767 ast nodes", many_a.substr(0, 32766),
                             many_a.substr(32766))},
        // Errors that are not wrapped in the parse error format.
        {"\\", "Invalid utf8 in regex"},
        {"ab\\", "Invalid utf8 in regex"},
        {"(?:a{1000}){33}", "regex compiled to more than 32767 instructions"},
        // An unmatched closing parenthesis is refused instead of ending the pattern.
        {")", parse_error("unexpected ')'", "", ")")},
        {"a)b", parse_error("unexpected ')'", "a", ")b")},
        {"(a))", parse_error("unexpected ')'", "(a)", ")")},
        // Nesting is capped so that the tree walks stay within the stack.
        {nested, parse_error("groups nested more than 250 deep", std::string(251, '('),
                             std::string(251, ')'))},
        // A lookaround list that would start beyond its 16-bit index.
        {"(?:(?=abcdefghijklmnopqrstuvwxyz0123456)){1000}",
         "regex compiled to more than 32767 lookaround items"},
    };

    for (auto& c : cases)
    {
        auto error = error_of(c.pattern);
        // A plain comparison with cut-down output, because EXPECT_EQ would print the 40000-letter
        // pattern in full when it fails.
        EXPECT_TRUE(error == c.expected)
            << "pattern: " << c.pattern.substr(0, 60) << "\n  got: " << error.substr(0, 200)
            << "\n  expected: " << c.expected.substr(0, 200);
    }
}

TEST(RegexParser, AcceptedEdgePatterns)
{
    const char* accepted[] = {
        "",
        "a|",
        "|a",
        "()",
        "x{3}",
        "x{3,}",
        "x{,3}",
        "x{}",
        "x{,}",
        "x{1000}",
        "x{3,2}",
        "x*?",
        "x+?",
        "x??",
        "x{2,3}?",
        "(?i)abc",
        "a(?i)b",
        "(?S).",
        "\\N",
        "(?:a)",
        "(?<year>\\d+)",
        "(?<>a)",
        "[a-]",
        "[-a]",
        "[\\d-z]",
        "[]",
        "[^]",
        "[a]",
        "[aA]",
        "[a-zA-Z]",
        "[\\d]",
        "[^\\d]",
        "\\x41",
        "\\u000041",
        "\\cj",
        "\\Qa.b\\E*",
        "\\Qa\\b",
        "(?=ab)",
        "(?<=[a-z]\\d)",
        "(?!\\w)",
        "(?=\\u0FFFFF)",
        "(?)a",
        "\\0",
        "\\Q",
        "(?=(?i)a)",
    };
    for (auto* pattern : accepted) EXPECT_EQ(error_of(pattern), "no error") << pattern;
    EXPECT_EQ(error_of(std::string(250, '(') + std::string(250, ')')), "no error");
    std::string non_capturing;
    // Each turn wraps the last result in another group repeated 1000 times: "(?:){1000}", then
    // "(?:(?:){1000}){1000}". The innermost body is empty, so this compiles only if empty repeats
    // are not written out, as 250 levels would ask for 1000 to the power of 250 copies.
    for (int i = 0; i < 250; ++i) non_capturing = "(?:" + non_capturing + "){1000}";
    EXPECT_EQ(error_of(non_capturing), "no error");
}

TEST(RegexParser, TreeShape)
{
    auto empty = parse_regex("");
    // Even an empty pattern has a root Alternation holding one Sequence. That is why the checks
    // below find the first atom at nodes[2].
    ASSERT_EQ(empty.nodes.size(), 2u);
    EXPECT_EQ(empty.nodes[0].op, ParsedRegex::Alternation);
    EXPECT_EQ(empty.nodes[0].value, 0u);
    EXPECT_EQ(empty.nodes[1].op, ParsedRegex::Sequence);
    // The whole match counts as capture 0, so the count is one more than the number of capturing
    // groups.
    EXPECT_EQ(empty.capture_count, 1u);

    // Returns a copy of the quantifier, as the parsed tree is a temporary that dies with the
    // statement.
    auto quantifier_of = [](const char* pattern)
    { return parse_regex(pattern).nodes[2].quantifier; };
    using Q = ParsedRegex::Quantifier;
    // The fields are minimum, maximum and greedy. Without a comma the one number serves as both.
    EXPECT_EQ(quantifier_of("x{3}"), (Q{3, 3, true}));
    EXPECT_EQ(quantifier_of("x{3,}"), (Q{3, Q::infinite, true}));
    // A missing minimum is 0, and a missing maximum after a comma is infinite. With neither number
    // nor comma, x{} means exactly zero times.
    EXPECT_EQ(quantifier_of("x{,3}"), (Q{0, 3, true}));
    EXPECT_EQ(quantifier_of("x{}"), (Q{0, 0, true}));
    EXPECT_EQ(quantifier_of("x{,}"), (Q{0, Q::infinite, true}));
    // A maximum below the minimum is kept as written, neither swapped nor refused.
    EXPECT_EQ(quantifier_of("x{3,2}"), (Q{3, 2, true}));
    EXPECT_EQ(quantifier_of("x{2,3}?"), (Q{2, 3, false}));
    EXPECT_EQ(quantifier_of("x??"), (Q{0, 1, false}));

    // Modifiers hold to the end of the pattern, whatever group they are in.
    auto modifiers = parse_regex("a(?:(?i)b)c");
    EXPECT_FALSE(modifiers.nodes[2].ignore_case);
    EXPECT_TRUE(modifiers.nodes[5].ignore_case);
    EXPECT_TRUE(modifiers.nodes[6].ignore_case);

    // By default the dot matches a newline too; (?S) takes that away.
    EXPECT_EQ(parse_regex(".").nodes[2].op, ParsedRegex::AnyChar);
    EXPECT_EQ(parse_regex("(?S).").nodes[2].op, ParsedRegex::AnyCharExceptNewLine);

    auto named = parse_regex("(a)(?<n>b)(?:c)(?<n>d)");
    // Capture 0, then a, b and d. The group around c takes no index, which is why the second n has
    // index 3 and not 4. A repeated name keeps an entry for each group.
    EXPECT_EQ(named.capture_count, 4u);
    ASSERT_EQ(named.named_captures.size(), 2u);
    EXPECT_EQ(named.named_captures[0].index, 2u);
    EXPECT_EQ(named.named_captures[1].index, 3u);

    // Classes: single folding literal, folding class, shared storage.
    auto aA = parse_regex("[aA]").nodes[2];
    EXPECT_EQ(aA.op, ParsedRegex::Literal);
    EXPECT_EQ(aA.value, Codepoint('a'));
    EXPECT_TRUE(aA.ignore_case);
    auto plain = parse_regex("[a]").nodes[2];
    EXPECT_EQ(plain.op, ParsedRegex::Literal);
    EXPECT_FALSE(plain.ignore_case);
    auto letters = parse_regex("[a-zA-Z]");
    ASSERT_EQ(letters.character_classes.size(), 1u);
    // The upper-case range folds into the lower-case one only when both cover the same letters.
    // [a-zA-Y] lacks Z, so folding it would wrongly accept that letter.
    EXPECT_TRUE(letters.character_classes[0].ignore_case);
    ASSERT_EQ(letters.character_classes[0].ranges.size(), 1u);
    EXPECT_EQ(letters.character_classes[0].ranges[0], (CharacterClass::Range{'a', 'z'}));
    EXPECT_FALSE(parse_regex("[a-zA-Y]").character_classes[0].ignore_case);
    // Equal classes are stored once, and both atoms use the same entry.
    EXPECT_EQ(parse_regex("[a-c]x[a-c]").character_classes.size(), 1u);
    // A class of nothing but one character type is reduced to that type. The negated form below
    // stays a class, with the type and the negation kept apart.
    EXPECT_EQ(parse_regex("[\\d]").nodes[2].op, ParsedRegex::CharType);
    auto not_digit = parse_regex("[^\\d]");
    EXPECT_TRUE(not_digit.character_classes[0].negative);
    EXPECT_EQ(not_digit.character_classes[0].ctypes, CharacterType::Digit);
    // Ranges come out sorted, with touching ones joined: a-b meets c-e and gives a-e, which
    // already holds the single d, while x-z stays apart.
    auto merged = parse_regex("[c-ea-bx-zd]").character_classes[0].ranges;
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0], (CharacterClass::Range{'a', 'e'}));
    EXPECT_EQ(merged[1], (CharacterClass::Range{'x', 'z'}));

    // Both cases of a control letter give the same code: A and a are the first letter, hence 1.
    EXPECT_EQ(parse_regex("\\cA").nodes[2].value, 1u);
    EXPECT_EQ(parse_regex("\\ca").nodes[2].value, 1u);
    EXPECT_EQ(parse_regex("\\u0FFFFF").nodes[2].value, 0xFFFFFu);

    auto quoted = parse_regex("\\Qa.b\\E*");
    // Quoted text is a Sequence of its own, so the star repeats all of "a.b" and not just the b.
    // Its three literals are nodes 3 to 5, and children_end is one past the last.
    EXPECT_EQ(quoted.nodes[2].op, ParsedRegex::Sequence);
    EXPECT_EQ(quoted.nodes[2].quantifier.max, ParsedRegex::Quantifier::infinite);
    EXPECT_EQ(quoted.nodes[2].children_end, 6);
    auto open_quote = parse_regex("\\Qa\\b");
    // Without a closing \E the quote runs to the end of the pattern, and \b is two plain
    // characters: three parents, then a, the backslash and b.
    EXPECT_EQ(open_quote.nodes.size(), 6u);
    EXPECT_EQ(open_quote.nodes[4].value, Codepoint('\\'));
}

TEST(RegexClasses, CharacterTypes)
{
    EXPECT_TRUE(is_ctype(CharacterType::Word, '_'));
    EXPECT_FALSE(is_ctype(CharacterType::Word, '-'));
    EXPECT_TRUE(is_ctype(CharacterType::Digit, '7'));
    EXPECT_TRUE(is_ctype(CharacterType::NotDigit, 'x'));
    EXPECT_TRUE(is_ctype(CharacterType::Whitespace, '\n'));
    // A newline counts as whitespace, but not as horizontal whitespace.
    EXPECT_FALSE(is_ctype(CharacterType::HorizontalWhitespace, '\n'));
    // Samples from both ends of the codepoint range, with a letter, a space and a non-ASCII
    // character between. Types combine with |, so a type joined with its opposite has to accept
    // each of them, and None has to accept none.
    for (Codepoint cp :
         {Codepoint{0}, Codepoint{'a'}, Codepoint{' '}, Codepoint{0x4E2D}, Codepoint{0x10FFFF}})
    {
        EXPECT_TRUE(is_ctype(CharacterType::Whitespace | CharacterType::NotWhitespace, cp));
        EXPECT_TRUE(is_ctype(CharacterType::Word | CharacterType::NotWord, cp));
        EXPECT_FALSE(is_ctype(CharacterType::None, cp));
    }
    regex_error error{"message"};
    // An error built directly gives its message back unchanged; the "regex parse error" wording is
    // not added by this class.
    EXPECT_EQ(error.what(), StringView{"message"});
}

} // namespace
