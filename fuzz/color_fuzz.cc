// Fuzz entry for colour descriptions ("red", "rgb:RRGGBB", "rgba:RRGGBBAA"):
// any text either reads as a colour or fails with runtime_error, and a colour
// read prints as a text that reads back as the same colour (the same text,
// hexadecimal digits in lower case, when the alpha is not 255).
#include "color.hh"
#include "exception.hh"
#include "format.hh"

#include <cstdint>
#include <cstdlib>

using namespace Jexmire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64) return 0; // every description is short; longer ones only fail
    const StringView text{reinterpret_cast<const char*>(data), static_cast<int>(size)};

    Color color;
    try
    {
        color = str_to_color(text);
    }
    catch (runtime_error&)
    {
        if (is_color_name(text)) abort();
        return 0;
    }

    if (is_color_name(text) == color.isRGB()) abort();
    const String printed = to_string(color);
    if (str_to_color(printed) != color) abort();
    if (option_from_string(Meta::Type<Color>{}, printed) != color) abort();

    // The printed form is the text itself up to the case of its digits, but
    // for an opaque "rgba:" colour, which prints as "rgb:".
    StringView expected = text;
    String lowered;
    if (color.isRGB())
    {
        if (color.a < Color::RGB) abort();
        for (char c : text) lowered.push_back((c >= 'A' and c <= 'F') ? char(c - 'A' + 'a') : c);
        expected = lowered;
        if (color.a == 255 and text.starts_with("rgba:"))
        {
            if (printed != format("rgb:{}", lowered.substr(ByteCount{5}, ByteCount{6}))) abort();
            return 0;
        }
    }
    if (printed != expected) abort();
    return 0;
}
