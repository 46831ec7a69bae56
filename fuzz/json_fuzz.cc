// Fuzz entry for the JSON reader: any text either reads, waits for more or
// fails with runtime_error; and any byte string written as a JSON string
// reads back, unchanged when it is ASCII.
#include "exception.hh"
#include "json.hh"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace Jexmire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* begin = reinterpret_cast<const char*>(data);
    const char* end = begin + size;
    try
    {
        auto [value, pos] = parse_json(begin, end);
        if (value and (pos <= begin or pos > end)) abort();
        if (not value and pos != nullptr) abort();
    }
    catch (runtime_error&)
    {
    }

    // What is written reads back: the input itself when it is UTF-8, else
    // the input with U+FFFD for each stray byte, which writes the same again.
    const String written = to_json(StringView{begin, end});
    auto [value, pos] = parse_json(written);
    if (not value or not value.is_a<String>() or pos != written.end()) abort();
    const String& read = value.as<String>();
    if (to_json(read) != written) abort();
    const bool ascii = std::all_of(begin, end, [](char c) { return (unsigned char)c < 0x80; });
    if (ascii and (read.length() != ByteCount{static_cast<int>(size)} or
                   (size != 0 and memcmp(read.data(), data, size) != 0)))
        abort();
    return 0;
}
