// Colours: the text forms in both directions and their errors.
#include "color.hh"

#include "exception.hh"

#include <gtest/gtest.h>

#include <string>

using namespace Jexmire;

namespace
{

std::string str(StringView s)
{
    return {s.data(), static_cast<size_t>(static_cast<int>(s.length()))};
}

// Only runtime_error is caught, so an exception of another type still fails the test. "no error"
// matches none of the expected messages, so a bad text that gets accepted shows up as a mismatch.
std::string color_error(StringView text)
{
    try
    {
        str_to_color(text);
    }
    catch (runtime_error& err)
    {
        return str(err.what());
    }
    return "no error";
}

TEST(Color, EveryNameReadsAndPrintsBack)
{
    // The names must stay in the order of the enum, because the loop casts the index to NamedColor
    // and expects that same index as the hash.
    const char* names[] = {
        "default",     "black",        "red",           "green",       "yellow",
        "blue",        "magenta",      "cyan",          "white",       "bright-black",
        "bright-red",  "bright-green", "bright-yellow", "bright-blue", "bright-magenta",
        "bright-cyan", "bright-white",
    };
    for (int i = 0; i < 17; ++i)
    {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(is_color_name(names[i]));
        const Color color = str_to_color(names[i]);
        EXPECT_EQ(color, Color{static_cast<Color::NamedColor>(i)});
        EXPECT_FALSE(color.isRGB());
        EXPECT_EQ(str(to_string(color)), names[i]);
        EXPECT_EQ(hash_value(color), static_cast<size_t>(i));
    }
    EXPECT_EQ(str_to_color("bright-red"), Color{Color::BrightRed});
    // Names are case sensitive, and an RGB form is a valid colour text but not a name.
    EXPECT_FALSE(is_color_name("Red"));
    EXPECT_FALSE(is_color_name("rgb:000000"));
    EXPECT_FALSE(is_color_name(""));
}

TEST(Color, RgbForms)
{
    struct Case
    {
        const char* text;
        Color color;
        // Digits are read in either case and printed in lower case. Alpha 11 is 17, the lowest
        // value accepted; alpha ff is 255, the same as giving none, so it prints in the short
        // form.
        const char* printed;
    } cases[] = {
        {"rgb:FF8000", {255, 128, 0}, "rgb:ff8000"},
        {"rgb:0a0B0c", {10, 11, 12}, "rgb:0a0b0c"},
        {"rgba:00000011", {0, 0, 0, 17}, "rgba:00000011"},
        {"rgba:102030ff", {0x10, 0x20, 0x30}, "rgb:102030"},
        {"rgba:ffffff80", {255, 255, 255, 128}, "rgba:ffffff80"},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Color color = str_to_color(c.text);
        EXPECT_EQ(color, c.color);
        EXPECT_TRUE(color.isRGB());
        EXPECT_EQ(str(to_string(color)), c.printed);
        EXPECT_EQ(str_to_color(to_string(color)), color);
    }
    const Color orange = str_to_color("rgb:FF8000");
    EXPECT_EQ(orange.r, 255);
    EXPECT_EQ(orange.g, 128);
    EXPECT_EQ(orange.b, 0);
    EXPECT_EQ(orange.a, 255);
    EXPECT_EQ(hash_value(orange), hash_values(255, 255, 128, 0));
}

TEST(Color, Equality)
{
    EXPECT_NE(Color(1, 2, 3, 200), Color(1, 2, 3, 201));
    EXPECT_NE(Color(1, 2, 3), Color(1, 2, 4));
    // The kind counts as well as the components: named black differs from an RGB colour of three
    // zeros.
    EXPECT_NE(Color{Color::Black}, Color(0, 0, 0));
    EXPECT_EQ(Color{}, Color{Color::Default});
}

TEST(Color, Errors)
{
    // Prefix and length are checked before the digits: "rgb:1234" is refused as a whole, while
    // "rgb:12345g" has the right shape and gets its bad digit named. Of two bad digits the first
    // is reported. Alpha 10 is 16, one below the lowest accepted.
    struct Case
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"Red", "unable to parse color: 'Red'"},
        {"", "unable to parse color: ''"},
        {"rgb:1234", "unable to parse color: 'rgb:1234'"},
        {"rgb:1234567", "unable to parse color: 'rgb:1234567'"},
        {"RGB:123456", "unable to parse color: 'RGB:123456'"},
        {"rgba:123456", "unable to parse color: 'rgba:123456'"},
        {"rgb:12345g", "invalid digit 'g' in 'rgb:12345g'"},
        {"rgb:x2345g", "invalid digit 'x' in 'rgb:x2345g'"},
        {"rgba:0000001z", "invalid digit 'z' in 'rgba:0000001z'"},
        {"rgba:00000010", "Colors alpha must be > 16"},
        {"rgba:00000000", "Colors alpha must be > 16"},
    };
    for (auto& c : cases) EXPECT_EQ(color_error(c.text), c.error) << c.text;

    // The alpha limit is enforced by the constructor, so it also holds for colours that are not
    // read from text.
    EXPECT_THROW(Color(0, 0, 0, 16), runtime_error);
    EXPECT_NO_THROW(Color(0, 0, 0, 17));
}

TEST(Color, OptionConversions)
{
    // Options use the same text forms as above, in both directions.
    EXPECT_EQ(str(option_to_string(Color(1, 2, 3))), "rgb:010203");
    EXPECT_EQ(option_from_string(Meta::Type<Color>{}, "cyan"), Color{Color::Cyan});
}

} // namespace
