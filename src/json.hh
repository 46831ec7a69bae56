// JSON text for the JSON-RPC user interface: writers for integers, booleans,
// strings, arrays and string maps, and a reader of one value at the start of
// a text that tells where it stopped, so a stream can be read value by value,
// with a scanner that tells when a value arriving in pieces can be read.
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
// A JSON string literal, always valid UTF-8: '"' and '\' escaped with a
// backslash, bytes below 0x20 as \u00XX, well-formed UTF-8 copied unchanged,
// and each byte that belongs to no well-formed character written as U+FFFD.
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

// The first byte at or after pos that is not JSON white space (end if none).
const char* skip_json_space(const char* pos, const char* end);

// Follows the text of one value as it arrives piece by piece, without building
// anything, and tells when parse_json can decide: the value is complete, or
// the text went wrong where parse_json throws. A reader that waits for that
// parses each value once instead of again at every piece. Keeps a stack of at
// most 100 open containers, the parser's own limit.
class JsonScanner
{
public:
    // Follows [pos, end), the text right after what the earlier calls saw
    // (leading white space included). True once parse_json of the whole text
    // can decide; it stays true until reset. False: the value goes on.
    bool scan(const char* pos, const char* end);
    // True once a byte of the value itself (not white space) was seen.
    bool in_value() const { return m_state != State::Value or not m_stack.empty(); }
    // Ready for the next value.
    void reset();

private:
    enum class State : unsigned char
    {
        Value,      // a value (or an object key) is expected
        FirstValue, // just after '[': a value or ']'
        FirstKey,   // just after '{': a key or '}'
        Colon,      // after an object key
        Next,       // after a container's element: ',' or the closing bracket
        String,
        Escape,     // after a backslash in a string
        Hex,        // in the digits of a \u escape
        Number,
        Literal,
        Decided,
    };

    // A value ended: what the enclosing container expects next.
    void value_done(bool is_string);

    State m_state = State::Value;
    // One byte per open container: '[' an array, '{' an object expecting a
    // key, ':' an object expecting a member's value.
    Vector<char, MemoryDomain::Undefined> m_stack;
    // The number so far, checked as the parser does.
    long long m_number = 0;
    bool m_negative = false;
    bool m_number_has_digits = false;
    // What is left of the literal, or of the \u digits.
    const char* m_literal = "";
    int m_hex_left = 0;
};

} // namespace Jexmire
