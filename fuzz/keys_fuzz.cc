// Fuzz entry for key descriptions: any text either reads or fails with
// runtime_error, and every key read from it that prints as text reads back
// from that text as the same key.
#include "exception.hh"
#include "keys.hh"

#include <cstdint>
#include <cstdlib>

using namespace Jexmire;

namespace
{

// Bare characters that a description reads as named keys or control keys,
// and code points with no UTF-8 form, do not print back as themselves.
bool prints_back(Key key)
{
    if (key.key > 0x10FFFF) return false;
    if (key.modifiers != Key::Modifiers::None) return true;
    switch (key.key)
    {
    case '\b':
    case '\t':
    case '\n':
    case '\r':
    case 27:
    case ' ':
        return false;
    default:
        return true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const StringView text{reinterpret_cast<const char*>(data), static_cast<int>(size)};
    KeyList keys;
    try
    {
        keys = parse_keys(text);
    }
    catch (runtime_error&)
    {
        return 0;
    }

    for (auto& key : keys)
    {
        if (not prints_back(key)) continue;
        const String written = to_string(key);
        KeyList read = parse_keys(written);
        if (read.size() != 1 or read[0] != key) abort();
    }
    return 0;
}
