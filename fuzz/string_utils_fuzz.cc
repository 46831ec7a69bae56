// Outside text through the parsers of the string utilities and the formatter:
// integer parsing checked against a 64-bit reference, escape/unescape
// round-trips, and format strings taken from the input.
#include "exception.hh"
#include "format.hh"
#include "string_utils.hh"

#include <climits>
#include <cstdint>
#include <cstdlib>

using namespace Jexmire;

namespace
{

// An optional '-' and one or more digits, with a value within the range of int.
bool reference_int(StringView text, int& value)
{
    const char* it = text.begin();
    const bool negative = it != text.end() and *it == '-';
    if (negative) ++it;
    if (it == text.end()) return false;
    int64_t result = 0;
    for (; it != text.end(); ++it)
    {
        if (*it < '0' or *it > '9') return false;
        result = result * 10 + (*it - '0');
        if (result > (int64_t)INT_MAX + 1) return false;
    }
    result = negative ? -result : result;
    if (result < INT_MIN or result > INT_MAX) return false;
    value = (int)result;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    const StringView text{reinterpret_cast<const char*>(data), (int)size};

    int expected = 0;
    const bool valid = reference_int(text, expected);
    auto parsed = str_to_int_ifp(text);
    if ((bool)parsed != valid or (valid and *parsed != expected)) abort();

    if (unescape(escape(text, ",\\", '\\'), ",\\", '\\') != text) abort();
    unescape<'|', '\\'>(text);

    // Widths come from the input, so output is bounded by the buffer, and by
    // a callback that stops the formatting once it has seen enough.
    try
    {
        char buffer[64];
        format_to(buffer, text, "a", 12, U'\u00e9');
    }
    catch (runtime_error&)
    {
    }
    try
    {
        size_t produced = 0;
        format_with(
            [&](StringView piece)
            {
                produced += (int)piece.length();
                if (produced > 65536) throw runtime_error("enough");
            },
            text, "a", 12, U'\u00e9');
    }
    catch (runtime_error&)
    {
    }
    return 0;
}
