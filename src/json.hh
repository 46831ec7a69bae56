// JSON text for the JSON-RPC user interface: writers for integers, booleans,
// strings, arrays and string maps, and a reader of one value at the start of
// a text that tells where it stopped, so a stream can be read value by value.
// Depends on the core string, vector, hash map, value and format types.
#pragma once

#include "array_view.hh"
#include "format.hh"
#include "hash_map.hh"
#include "string.hh"
#include "value.hh"
#include "vector.hh"

namespace Jexmire
{

using JsonArray = Vector<Value, MemoryDomain::Undefined>;
using JsonObject = HashMap<String, Value, MemoryDomain::Undefined>;

String to_json(int i);
String to_json(bool b);
// A JSON string literal: '"' and '\' escaped with a backslash, bytes below 0x20
// as \u00XX, every other byte (UTF-8 included) copied unchanged.
String to_json(StringView str);
// Without this a string literal would convert to bool.
inline String to_json(const char* str)
{
    return to_json(StringView{str});
}

// "[" elements joined by ", " "]"; the element type needs a to_json.
template <typename T>
String to_json(ArrayView<const T> array)
{
    String res = "[";
    bool first = true;
    for (auto& elem : array)
    {
        if (not first) res += ", ";
        first = false;
        res += to_json(elem);
    }
    res += "]";
    return res;
}

template <typename T, MemoryDomain D>
String to_json(const Vector<T, D>& vec)
{
    return to_json(ArrayView<const T>{vec});
}

// "{" members "key: value" joined by "," "}", in the map's order.
template <typename K, typename V, MemoryDomain D>
String to_json(const HashMap<K, V, D>& map)
{
    String res = "{";
    bool first = true;
    for (auto& item : map)
    {
        if (not first) res += ",";
        first = false;
        res += format("{}: {}", to_json(item.key), to_json(item.value));
    }
    res += "}";
    return res;
}

// A parsed value holds one of int, bool, String, JsonArray or JsonObject
// (members in order of appearance, a repeated key replacing the earlier
// member in place). An empty value with a null new_pos means the text ended
// inside a value (or held only whitespace): keep the text and call again
// when more has arrived.
struct JsonResult
{
    Value value;
    const char* new_pos;
};

// Reads one value from the start of the text (leading whitespace skipped);
// new_pos points just behind it, into the caller's text. Integers only, no
// null; strings decode the standard escapes (\uXXXX with surrogate pairs into
// UTF-8, an unpaired surrogate kept as its code point) and any other escaped
// byte stands for itself. Throws runtime_error on malformed text, a
// non-string object key, or nesting deeper than 100 levels ("maximum parsing
// depth reached"); running out of text is never an error.
JsonResult parse_json(const char* pos, const char* end);
JsonResult parse_json(StringView json);

} // namespace Jexmire
