// Faces: the display style of a run of text (foreground, background and
// underline colours and attribute flags), their text forms and how a face is
// laid over another. Depends on the colour type.
#pragma once

#include "color.hh"
#include "flags.hh"
#include "string.hh"

namespace Jexmire
{

// Flags; testing a value for a flag is true when any of its bits is set.
enum class Attribute : int
{
    Normal = 0,
    Underline = 1 << 1,
    CurlyUnderline = 1 << 2,
    DoubleUnderline = 1 << 3,
    Reverse = 1 << 4,
    Blink = 1 << 5,
    Bold = 1 << 6,
    Dim = 1 << 7,
    Italic = 1 << 8,
    Strikethrough = 1 << 9,
    FinalFg = 1 << 10,
    FinalBg = 1 << 11,
    FinalAttr = 1 << 12,
    Final = FinalFg | FinalBg | FinalAttr
};

constexpr bool with_bit_ops(Meta::Type<Attribute>)
{
    return true;
}

struct Face
{
    Color fg = Color::Default;
    Color bg = Color::Default;
    Attribute attributes = Attribute::Normal;
    Color underline = Color::Default;

    constexpr bool operator==(const Face& other) const = default;
};

constexpr size_t hash_value(const Face& face)
{
    return hash_values(face.fg, face.bg, face.attributes, face.underline);
}

// "" for Normal, else "+" and the letter of every flag fully set, in the
// order u c U r B b d i s F f g a.
String to_string(Attribute attributes);

// "<fg>,<bg>,<underline>" followed by the attributes.
String to_string(Face face);

// `face` laid over `base`: a Final flag keeps its side's colour or
// attributes; a translucent RGB colour blends over an RGB one; Default shows
// the base's colour.
Face merge_faces(const Face& base, const Face& face);

} // namespace Jexmire
