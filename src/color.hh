// Colours of faces: seventeen named colours or RGB with alpha packed in four
// bytes, and their text form ("red", "rgb:ff8000", "rgba:ff800080").
// Depends on the core string, hash and error types.
#pragma once

#include "hash.hh"
#include "meta.hh"
#include "string.hh"

#include <cstdint>

namespace Jexmire
{

struct Color
{
    enum NamedColor : unsigned char
    {
        Default,
        Black,
        Red,
        Green,
        Yellow,
        Blue,
        Magenta,
        Cyan,
        White,
        BrightBlack,
        BrightRed,
        BrightGreen,
        BrightYellow,
        BrightBlue,
        BrightMagenta,
        BrightCyan,
        BrightWhite,
        // The lowest alpha an RGB colour can have: a first byte below it
        // names a colour.
        RGB,
    };

    // The first byte is either the colour name or, from RGB on, the alpha.
    union
    {
        NamedColor color;
        unsigned char a;
    };
    unsigned char r = 0;
    unsigned char g = 0;
    unsigned char b = 0;

    constexpr Color() : Color{Default} {}
    constexpr Color(NamedColor c) : color{c} {}
    // Throws runtime_error "Colors alpha must be > 16" when alpha <= 16.
    constexpr Color(unsigned char r, unsigned char g, unsigned char b, unsigned char a = 255)
        : a{a}, r{r}, g{g}, b{b}
    {
        validate_alpha();
    }

    constexpr bool isRGB() const { return a > BrightWhite; }

    // Throws runtime_error "Colors alpha must be > 16" when alpha <= 16.
    constexpr void validate_alpha() const
    {
        if (a < RGB) throw_bad_alpha();
    }

    constexpr bool operator==(const Color& other) const
    {
        return a == other.a and r == other.r and g == other.g and b == other.b;
    }

private:
    [[noreturn]] static void throw_bad_alpha();
};

constexpr size_t hash_value(const Color& val)
{
    return val.isRGB() ? hash_values(val.a, val.r, val.g, val.b) : hash_value(val.a);
}

// True when the text is exactly one of the seventeen names (case matters).
bool is_color_name(StringView color);

// Reads a colour name, "rgb:RRGGBB" or "rgba:RRGGBBAA". Throws runtime_error
// naming the text (or the bad digit) when it is neither; nothing is returned
// partially.
Color str_to_color(StringView color);

// The colour's name, or "rgb:" and six lower-case hexadecimal digits when
// opaque, else "rgba:" and eight.
String to_string(Color color);

inline String option_to_string(Color color)
{
    return to_string(color);
}
inline Color option_from_string(Meta::Type<Color>, StringView str)
{
    return str_to_color(str);
}

} // namespace Jexmire
