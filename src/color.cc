// Colour names and the RGB text forms, both directions.
// Depends on the core string, formatting and error types.
#include "color.hh"

#include "exception.hh"
#include "format.hh"

namespace Jexmire
{

namespace
{

// Indexed by Color::NamedColor.
constexpr const char* color_names[] = {
    "default",     "black",        "red",           "green",       "yellow",
    "blue",        "magenta",      "cyan",          "white",       "bright-black",
    "bright-red",  "bright-green", "bright-yellow", "bright-blue", "bright-magenta",
    "bright-cyan", "bright-white",
};

// Default is 0 and BrightWhite 16, so RGB is 17, the number of names. A name added to the table
// without its enumerator, or the reverse, stops the build here.
static_assert(std::size(color_names) == Color::RGB);

} // namespace

void Color::throw_bad_alpha()
{
    throw runtime_error("Colors alpha must be > 16");
}

bool is_color_name(StringView color)
{
    for (auto name : color_names)
    {
        if (color == name) return true;
    }
    return false;
}

Color str_to_color(StringView color)
{
    for (size_t i = 0; i < std::size(color_names); ++i)
    {
        if (color == color_names[i]) return static_cast<Color::NamedColor>(i);
    }

    auto hval = [&](char c) -> int
    {
        if (c >= 'A' and c <= 'F') return 10 + c - 'A';
        if (c >= 'a' and c <= 'f') return 10 + c - 'a';
        if (c >= '0' and c <= '9') return c - '0';
        throw runtime_error(format("invalid digit '{}' in '{}'", c, color));
    };
    // Two digits, high digit first, examined left to right.
    auto byte_at = [&](int pos) -> unsigned char
    {
        const char* digits = color.data() + pos;
        const int high = hval(digits[0]);
        return static_cast<unsigned char>(high * 16 + hval(digits[1]));
    };

    // Four characters of prefix and six digits make 10; the length check is what lets byte_at read
    // without bounds checks. The declarators run left to right, so the first bad digit is the one
    // reported: rgb:ff8000 gives 255, 128, 0.
    if (color.length() == 10 and color.starts_with("rgb:"))
    {
        const auto r = byte_at(4), g = byte_at(6), b = byte_at(8);
        return {r, g, b};
    }
    if (color.length() == 13 and color.starts_with("rgba:"))
    {
        const auto r = byte_at(5), g = byte_at(7), b = byte_at(9), a = byte_at(11);
        // An alpha of 10 hexadecimal (16) or less is refused by the Color constructor; 11 (17) is
        // the lowest accepted.
        return {r, g, b, a};
    }

    throw runtime_error(format("unable to parse color: '{}'", color));
}

String to_string(Color color)
{
    // A colour that is not RGB has a first byte of at most 16, which is a valid index into the
    // table.
    if (not color.isRGB()) return color_names[color.color];

    char buffer[14];
    // Padding to two digits keeps the text at the fixed length that str_to_color demands: a red of
    // 5 is written 05.
    if (color.a == 255)
        return String{
            format_to(buffer, "rgb:{:02}{:02}{:02}", hex(color.r), hex(color.g), hex(color.b))};
    return String{format_to(buffer, "rgba:{:02}{:02}{:02}{:02}", hex(color.r), hex(color.g),
                            hex(color.b), hex(color.a))};
}

} // namespace Jexmire
