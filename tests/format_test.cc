// Placeholder language, buffer and callback delivery, and number conversion.
#include "format.hh"

#include "error_of.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <vector>

using namespace Jexmire;

TEST(Format, Placeholders)
{
    setlocale(LC_ALL, "");
    EXPECT_EQ(format("{} and {}", "a", "b"), "a and b");
    EXPECT_EQ(format("{1}{0}", "a", "b"), "ba");
    // An explicit index also moves the position for the next bare placeholder, so {1} takes "b"
    // and {} goes on to index 2, "c".
    EXPECT_EQ(format("{1} {}", "a", "b", "c"), "b c");
    EXPECT_EQ(format("{:5}", "ab"), "   ab");
    // A leading zero in the width pads with zeros: 42 has two digits, so three are added to reach
    // 5.
    EXPECT_EQ(format("{:05}", 42), "00042");
    EXPECT_EQ(format("{:1}", "abc"), "abc");
    // Width counts display columns, not bytes: this character is three bytes long but two columns
    // wide, leaving two spaces to reach 4.
    EXPECT_EQ(format("{:4}", "\u4e2d"), "  \u4e2d");
    EXPECT_EQ(format("\\{}"), "{}");
    // A backslash is dropped only before an opening brace, and a closing brace outside a
    // placeholder is plain text.
    EXPECT_EQ(format("a\\b}"), "a\\b}");
    EXPECT_EQ(format("{}{}", 'x', StringView{"y"}), "xy");
    EXPECT_EQ(format("{}", (const char*)nullptr), "");
    EXPECT_EQ(format("{} {} {}", (short)-3, (unsigned char)7, U'\u00e9'), "-3 7 \u00e9");
    EXPECT_EQ(format("{}", ByteCount{12}), "12");
    EXPECT_EQ(format(""), "");
}

TEST(Format, Errors)
{
    EXPECT_EQ(error_of([] { format("a{"); }), "format string error, unclosed '{'");
    EXPECT_EQ(error_of([] { format("{2}", "a", "b"); }), "format string parameter index too big");
    // -1 parses as a number, so it fails on its range and not as "not a number".
    EXPECT_EQ(error_of([] { format("{-1}", "a"); }), "format string parameter index too big");
    EXPECT_EQ(error_of([] { format("{}{}", "a"); }), "format string parameter index too big");
    EXPECT_EQ(error_of([] { format("{x}", "a"); }), "x is not a number");
    // The colon calls for a width. The empty text after it is quoted in the message, which
    // therefore starts with a space.
    EXPECT_EQ(error_of([] { format("{:}", "a"); }), " is not a number");
}

TEST(Format, BufferAndCallback)
{
    // Room for two characters and the terminator, so "abc" fails although its text alone would
    // fit.
    char buffer[3];
    EXPECT_EQ(format_to(buffer, "ab"), "ab");
    EXPECT_EQ(buffer[2], '\0');
    EXPECT_EQ(error_of([&] { format_to(buffer, "abc"); }), "buffer is too small");
    EXPECT_EQ(error_of([&] { format_to(buffer, "{:4}", "a"); }), "buffer is too small");

    std::vector<String> pieces;
    // Pieces arrive unmerged: the empty text before the first placeholder, one call for each of
    // two padding spaces, then "a". The escape gives the empty text before it and its brace,
    // followed by "x" and "1".
    format_with([&](StringView piece) { pieces.push_back(String{piece}); }, "{:3}\\{x{}", "a", 1);
    EXPECT_EQ(pieces, (std::vector<String>{"", " ", " ", "a", "", "{", "x", "1"}));

    pieces.clear();
    // An empty format makes no call at all, not one with an empty piece.
    format_with([&](StringView piece) { pieces.push_back(String{piece}); }, "");
    EXPECT_TRUE(pieces.empty());
}

TEST(Format, NumberConversion)
{
    EXPECT_EQ(StringView{to_string(-7)}, "-7");
    EXPECT_EQ(StringView{to_string(0)}, "0");
    // The minimum has no positive counterpart in its type, so negating it before taking digits
    // would overflow.
    EXPECT_EQ(StringView{to_string(INT_MIN)}, "-2147483648");
    EXPECT_EQ(StringView{to_string(LLONG_MIN)}, "-9223372036854775808");
    EXPECT_EQ(StringView{to_string(hex(255))}, "ff");
    EXPECT_EQ(StringView{to_string(hex(0))}, "0");
    EXPECT_EQ(StringView{to_string(hex(SIZE_MAX))}, "ffffffffffffffff");
    EXPECT_EQ(StringView{to_string(U'\u00e9')}, "\xc3\xa9");
    EXPECT_EQ(StringView{to_string(U'\U0010FFFF')}, "\xf4\x8f\xbf\xbf");
    // One past the last Unicode code point, which the line above encodes in four bytes; the result
    // is empty.
    EXPECT_EQ(StringView{to_string((char32_t)0x110000)}, "");
    EXPECT_EQ(StringView{to_string(1.5f)}, "1.5");
    EXPECT_EQ(StringView{to_string(1e20f)}, "1e+20");

    auto number = to_string(123);
    EXPECT_EQ(number.m_data[3], '\0');
}

// Grouped values of 10^18 and more need up to 26 characters.
TEST(Format, GroupedDigits)
{
    // 999 and 1000 lie on either side of the first separator, and 100000 has a full leading group,
    // which must get no comma before it.
    const std::pair<size_t, StringView> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234567, "1,234,567"},
        {100000, "100,000"},
        {1000000000000000000ull, "1,000,000,000,000,000,000"},
        {SIZE_MAX, "18,446,744,073,709,551,615"},
    };
    for (auto& [value, text] : cases)
        EXPECT_EQ(StringView{to_string(grouped(value))}, text) << value;
    EXPECT_EQ(format("{}", grouped(SIZE_MAX)), "18,446,744,073,709,551,615");
}
