// The command-line tokenizer: one table of texts and the tokens (or the exact
// error) each gives in both modes, the expansion tokens string expansion reads
// at a `%` in both modes, and quoted text reading back unchanged.
#include "command_manager.hh"

#include "format.hh"
#include "string_utils.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>

using namespace Jexmire;

namespace
{

// Runs during static initialisation, before any test body, so the locale is in place when the
// first text is read. setlocale returns null when the system lacks C.UTF-8; the table test asserts
// on the result, so a missing locale stops that test at once instead of showing up as odd tokens
// in the non-ASCII rows.
const bool locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;

// The enumerator's value is used as an index, so the names must stand in the order Token::Type
// declares its ten values. A type added in the middle would shift the names after it, and a value
// past Sep would read beyond the array.
const char* type_name(Token::Type type)
{
    constexpr const char* names[] = {
        "Raw",          "RawQuoted", "Expand",    "ShellExpand", "RegisterExpand",
        "OptionExpand", "ValExpand", "ArgExpand", "FileExpand",  "Sep"};
    return names[(int)type];
}

// One line per token: type, position, «content», and "+" when terminated;
// or the message of the error that stopped the reading.
std::string tokenize(StringView text, bool throw_on_unterminated)
{
    std::string result;
    try
    {
        CommandParser parser{text};
        // The reader gives an empty result at the end of the text, which ends the loop. In
        // throwing mode an unfinished quote or expansion leaves through the catch below instead.
        while (auto token = parser.read_token(throw_on_unterminated))
        {
            if (not result.empty()) result += ' ';
            // For "a;b" this builds "Raw@0«a»", then "Sep@2«»", then "Raw@2«b»". A separator has
            // no content and reports the position just after itself, hence the same 2 as the word
            // that follows.
            String line = format("{}@{}«{}»{}", type_name(token->type), token->pos, token->content,
                                 token->terminated ? "+" : "");
            result.append(line.data(), (size_t)(int)line.length());
        }
        // These two texts match no row of the table, so a wrong end state fails the comparison and
        // names its cause. The reader must have consumed the whole text, and a further read at the
        // end must again give nothing.
        if (not parser.done()) return "parser stopped before the end";
        if (parser.read_token(throw_on_unterminated)) return "a token after none";
    }
    catch (parse_error& error)
    {
        // The tokens gathered so far are dropped: "echo 'abc" in throwing mode gives the message
        // alone, without the "echo" read before it.
        return std::string{error.what().data(), (size_t)(int)error.what().length()};
    }
    return result;
}

// One row of the table. It is run once with unterminated quotes accepted and once with them
// throwing.
struct TokenCase
{
    // A plain C string carries no length, so a row cannot hold a zero byte. The round-trip test
    // below covers those.
    const char* text;
    // The result when nothing throws. An unfinished quote still gives a token holding the rest of
    // the text, marked by the missing "+".
    const char* lenient;
    // nullptr: the same as in lenient mode.
    const char* executing = nullptr;
};

// Positions are byte offsets of the content, past any quote, name and opening delimiter. In
// "%sh{echo {a}}" the four bytes "%sh{" put the content at 4, and the inner braces are counted so
// that the last one closes. In "%sh«abc" the delimiter takes two bytes in UTF-8, so the content
// starts at 5. A delimiter that is not a bracket opens and closes alike, and doubling it gives one
// literal copy: "%opt|a||b|" holds "a|b".
const TokenCase token_cases[] = {
    {"", ""},
    {"  \t\f ", ""},
    {"# comment", ""},
    {"\\\n", ""},
    {"a;b", "Raw@0«a» Sep@2«» Raw@2«b»"},
    {"a\nb", "Raw@0«a» Sep@2«» Raw@2«b»"},
    {"a\\;b", "Raw@0«a;b»"},
    {"a\\ b", "Raw@0«a b»"},
    {"a\\\tb c\\\fd", "Raw@0«a\tb» Raw@5«c\fd»"},
    {"a\\\\ b", "Raw@0«a\\ b»"},
    {"a\\b \\", "Raw@0«a\\b» Raw@4«\\»"},
    {"\\;", "Raw@0«;»"},
    {"a\rb\vc", "Raw@0«a\rb\vc»"},
    {"echo foo \\\n bar", "Raw@0«echo» Raw@5«foo» Raw@12«bar»"},
    {"foo\\\nbar", "Raw@0«foo\nbar»"},
    {"a#b", "Raw@0«a#b»"},
    {"a #b", "Raw@0«a»"},
    {"a # c\nb", "Raw@0«a» Sep@6«» Raw@6«b»"},
    {"'it''s'", "RawQuoted@1«it's»+"},
    {"\"say \"\"hi\"\"\"", "Expand@1«say \"hi\"»+"},
    {"'a\nb';c", "RawQuoted@1«a\nb»+ Sep@6«» Raw@6«c»"},
    {"'a'b", "RawQuoted@1«a»+ Raw@3«b»"},
    {"a'b' c\"", "Raw@0«a'b'» Raw@5«c\"»"},
    {"\\\"abc", "Raw@0«\"abc»"},
    {"\\'a b", "Raw@0«'a» Raw@4«b»"},
    {"\\%sh{x}", "Raw@0«%sh{x}»"},
    {"echo 'abc", "Raw@0«echo» RawQuoted@6«abc»", "parse error: 1:7: unterminated string '...'"},
    {"echo \"a''", "Raw@0«echo» Expand@6«a''»", "parse error: 1:7: unterminated string \"...\""},
    {"''''", "RawQuoted@1«'»+"},
    {"'''", "RawQuoted@1«'»", "parse error: 1:2: unterminated string '...'"},
    {"%sh{echo {a}}", "ShellExpand@4«echo {a}»+"},
    {"%sh{echo (}", "ShellExpand@4«echo (»+"},
    {"%sh(a(b)c) %reg[a]] %val<a<>>",
     "ShellExpand@4«a(b)c»+ RegisterExpand@16«a»+ Raw@18«]» ValExpand@25«a<>»+"},
    {"%{x}", "RawQuoted@2«x»+"},
    {"%opt|a||b|", "OptionExpand@5«a|b»+"},
    {"%arg1x1", "ArgExpand@5«x»+"},
    {"%exp{a} %file{b} %sh x y", "Expand@5«a»+ FileExpand@14«b»+ ShellExpand@21«x»+ Raw@23«y»"},
    {"%\nabc\n", "RawQuoted@2«abc»+"},
    {"%foo{x}", "RawQuoted@5«x»+", "parse error: 1:2: unknown expand 'foo'"},
    {"%foo{", "RawQuoted@5«»", "parse error: 1:2: unknown expand 'foo'"},
    {"%sh", "Raw@0«»", "parse error: 1:4: expected a string delimiter after '%sh'"},
    {"%", "Raw@0«»", "parse error: 1:2: expected a string delimiter after '%'"},
    {"%shX{}", "Raw@0«» Raw@3«X{}»", "parse error: 1:4: expected a string delimiter after '%sh'"},
    {"%É{x}", "Raw@0«» Raw@1«É{x}»", "parse error: 1:2: expected a string delimiter after '%'"},
    {"echo %sh{", "Raw@0«echo» ShellExpand@9«»",
     "parse error: 1:10: unterminated string '%sh{...}'"},
    {"echo\n  %sh{a", "Raw@0«echo» Sep@5«» ShellExpand@11«a»",
     "parse error: 2:7: unterminated string '%sh{...}'"},
    {"%reg|a", "RegisterExpand@5«a»", "parse error: 1:6: unterminated string '%reg|...|'"},
    {"%sh«a»b«", "ShellExpand@5«a»b»+"},
    {"%«a««b«", "RawQuoted@3«a«b»+"},
    {"%sh«abc", "ShellExpand@5«abc»", "parse error: 1:6: unterminated string '%sh«...«'"},
    {"%%x%", "RawQuoted@2«x»+"},
    {"a %%x%y", "Raw@0«a» RawQuoted@4«x»+ Raw@6«y»"},
    // A `%` inside a word or a string is left for string expansion to read;
    // expansions inside expansions stay text; %arg's content is checked later.
    {"a%%b \"a%%b\" end%", "Raw@0«a%%b» Expand@6«a%%b»+ Raw@12«end%»"},
    {"\"100% sure\" %{100% sure}", "Expand@1«100% sure»+ RawQuoted@14«100% sure»+"},
    {"%exp{x%exp{%opt{o}}y} \"%exp{%exp{x}}\"",
     "Expand@5«x%exp{%opt{o}}y»+ Expand@23«%exp{%exp{x}}»+"},
    {"%arg{0} %arg{-1} %arg{x} %arg{@}",
     "ArgExpand@5«0»+ ArgExpand@13«-1»+ ArgExpand@22«x»+ ArgExpand@30«@»+"},
};

TEST(CommandParser, TokensOfEachTextInBothModes)
{
    // An assertion, not an expectation: without the UTF-8 locale the rows below would be judged
    // under the wrong character rules.
    ASSERT_TRUE(locale_set);
    for (const auto& test : token_cases)
    {
        // Adds the text to the failure message; without it a failing row could be told only by its
        // tokens.
        SCOPED_TRACE(test.text);
        EXPECT_EQ(tokenize(test.text, false), test.lenient);
        // A row that sets no second result claims that both modes agree, so its lenient result is
        // compared again.
        EXPECT_EQ(tokenize(test.text, true), test.executing ? test.executing : test.lenient);
    }
}

// The token string expansion reads at a `%` (its position given), in both
// modes, errors counting lines and columns from the start of the text.
std::string percent_token(StringView text, int percent, bool throw_on_unterminated)
{
    // The state keeps the whole text and starts just past the `%`, which lets errors count from
    // the beginning. In "a\nb%sh{x" the `%` is byte 3 and reading starts at 4; the unfinished
    // content begins at byte 7, reported as 2:6.
    ParseState state{text, text.begin() + percent + 1};
    try
    {
        Token token = parse_percent_token(state, throw_on_unterminated);
        // The call has moved state.pos past the token and its closing delimiter, so the tail shows
        // exactly where string expansion would go on. "a%{b}c" leaves "c".
        String line =
            format("{}@{}«{}»{} then «{}»", type_name(token.type), token.pos, token.content,
                   token.terminated ? "+" : "", StringView{state.pos, text.end()});
        return std::string{line.data(), (size_t)(int)line.length()};
    }
    catch (parse_error& error)
    {
        return std::string{error.what().data(), (size_t)(int)error.what().length()};
    }
}

TEST(CommandParser, PercentTokensOfStringExpansionInBothModes)
{
    struct Case
    {
        const char* text;
        // Byte offset of the `%` to read, counted from 0. It has to point at a `%`, as the helper
        // skips that byte without looking at it.
        int percent;
        const char* lenient;
        const char* executing = nullptr; // nullptr: as lenient
    };
    // The same text appears twice with different offsets: in "%arg{0}%arg{x}" offset 7 picks the
    // second expansion, whose content starts at 7 + 5 = 12. This shows that positions stay
    // relative to the whole text, not to the place where reading began.
    const Case cases[] = {
        {"a%{b}c", 1, "RawQuoted@3«b»+ then «c»"},
        // The blank after a lone `%` opens an empty-named expansion.
        {"100% sure", 3, "RawQuoted@5«sure» then «»",
         "parse error: 1:6: unterminated string '% ... '"},
        {"100% sure thing", 3, "RawQuoted@5«sure»+ then «thing»"},
        {"end%", 3, "Raw@0«» then «»", "parse error: 1:5: expected a string delimiter after '%'"},
        // Only the outer expansion is read: nested ones are its content.
        {"x\ny%exp{%exp{%val{v}}}z", 3, "Expand@8«%exp{%val{v}}»+ then «z»"},
        {"%arg{0}%arg{x}", 0, "ArgExpand@5«0»+ then «%arg{x}»"},
        {"%arg{0}%arg{x}", 7, "ArgExpand@12«x»+ then «»"},
        {"a\nb%sh{x", 3, "ShellExpand@7«x» then «»",
         "parse error: 2:6: unterminated string '%sh{...}'"},
        {"%nosuch{x}", 0, "RawQuoted@8«x»+ then «»", "parse error: 1:2: unknown expand 'nosuch'"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(percent_token(test.text, test.percent, false), test.lenient);
        EXPECT_EQ(percent_token(test.text, test.percent, true),
                  test.executing ? test.executing : test.lenient);
    }
}

TEST(CommandParser, QuotedBytesReadBackAsOneRawQuotedToken)
{
    // A fixed seed gives the same byte strings on each run, so a failing round can be reproduced.
    std::mt19937 random{13};
    for (int round = 0; round < 2000; ++round)
    {
        String bytes;
        // Lengths run from 0 to 23. The empty string matters: its quoted form must still read as a
        // token with empty content, not as no token.
        const int length = (int)(random() % 24);
        for (int i = 0; i < length; ++i)
        {
            // Favour the bytes the grammar cares about.
            constexpr char special[] = "'\"%{}\\ \t\n;#";
            // About half the bytes come from the special set; the -1 leaves out the literal's
            // closing zero. The other half may be any byte, including zero and bytes that are not
            // valid UTF-8.
            bytes.push_back(random() % 2 ? special[random() % (sizeof(special) - 1)]
                                         : (char)(random() % 256));
        }
        // Kept in a variable because the parser reads from it and a token's content can point into
        // it, so it must outlive both.
        const String text = quote(bytes);
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the comma inside them would split the macro's argument in two.
        SCOPED_TRACE((std::string{text.data(), (size_t)(int)text.length()}));

        for (bool throw_on_unterminated : {false, true})
        {
            // A fresh parser for each mode, since reading uses up the text.
            CommandParser parser{text};
            auto token = parser.read_token(throw_on_unterminated);
            ASSERT_TRUE(token);
            EXPECT_EQ(token->type, Token::Type::RawQuoted);
            EXPECT_EQ(token->pos, 1);
            EXPECT_TRUE(token->terminated);
            // Quotes doubled by quoting must come back single, and the other bytes unchanged.
            // Position 1 above is the byte after the opening quote.
            EXPECT_EQ(token->content, bytes);
            EXPECT_FALSE(parser.read_token(throw_on_unterminated));
        }
    }
}

// Compares addresses, not characters: content that needed no undoubling must point into the source
// text, so a copy would fail here even with equal characters.
TEST(CommandParser, ContentWithoutDoubledDelimiterIsAViewOfTheText)
{
    // The quoted part has 36 characters at offsets 1 to 36, its closing quote at 37 and a blank at
    // 38. "%sh{" then fills 39 to 42, which puts the second content at 43.
    const String text =
        "'abcdefghijklmnopqrstuvwxyz0123456789' %sh{abcdefghijklmnopqrstuvwxyz0123456789}";
    CommandParser parser{text};
    auto quoted = parser.read_token(true);
    auto expansion = parser.read_token(true);
    ASSERT_TRUE(quoted and expansion);
    EXPECT_EQ(quoted->content.data(), text.data() + 1);
    EXPECT_EQ(expansion->content.data(), text.data() + 43);
}

} // namespace
