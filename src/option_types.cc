// Option value texts: the readers and writers that are not templates.

#include "option_types.hh"

#include "utf8.hh"

#include <climits>

namespace Jexmire
{

// Reads option values from text and writes them back, raising runtime_error for text that does not
// fit. Map items pass through one writer and one reader built on the same escaping rule, so a key
// or value may itself contain the separator. The reader relies on split_option_text, which also
// serves coordinates. Add and remove return whether a change should be reported, and the
// WorstMatch overloads only throw.
void throw_single_value_expected()
{
    throw runtime_error("expected a single value for option");
}

bool option_add(WorstMatch, StringView)
{
    throw runtime_error("no add operation supported for this option type");
}

bool option_remove(WorstMatch, StringView)
{
    throw runtime_error("no remove operation supported for this option type");
}

void option_update(WorstMatch, const Context&)
{
    throw runtime_error("no update operation supported for this option type");
}

// The parts are views into the text with their escapes still in place; removing those is up to the
// caller. Empty text gives no parts, while "a," split at the comma gives "a" and an empty part.
Vector<StringView> split_option_text(StringView text, char separator, char escape)
{
    Vector<StringView> parts;
    if (text.empty()) return parts;
    const char* begin = text.begin();
    for (const char* it = text.begin(); it != text.end(); ++it)
    {
        if (escape != 0 and *it == escape)
        {
            // Stepping over the escaped character keeps it from splitting the text. An escape at
            // the very end has nothing to protect and stays in the part.
            if (it + 1 != text.end()) ++it;
        }
        else if (*it == separator)
        {
            parts.emplace_back(begin, it);
            begin = it + 1;
        }
    }
    parts.emplace_back(begin, text.end());
    return parts;
}

// An add or remove is computed in 64 bits so that leaving 32 bits is caught
// instead of wrapping around.
static bool checked_int_add(int& value, long long operand)
{
    const long long result = (long long)value + operand;
    // Throws before the store, so the old value survives: 2147483647 plus 1 is 2147483648 and is
    // refused.
    if (result > INT_MAX or result < INT_MIN) throw runtime_error("integer overflow");
    value = (int)result;
    return operand != 0;
}

bool option_add(int& value, StringView text)
{
    return checked_int_add(value, str_to_int(text));
}

bool option_remove(int& value, StringView text)
{
    // Widened before negating, because the opposite of -2147483648 does not fit in an int.
    // Removing it from -1 gives 2147483647, which does.
    return checked_int_add(value, -(long long)str_to_int(text));
}

bool option_from_string(Meta::Type<bool>, StringView text)
{
    if (text == "true" or text == "yes") return true;
    if (text == "false" or text == "no") return false;
    throw runtime_error("boolean values are either true, yes, false or no");
}

DisplayCoord option_from_string(Meta::Type<DisplayCoord>, StringView text)
{
    auto parts = split_option_text(text, ',', 0);
    if (parts.size() != 2) throw runtime_error("expected <line>,<column>");
    return {str_to_int(parts[0]), str_to_int(parts[1])};
}

// A byte that does not begin a valid encoding decodes to no code point and
// would print as nothing: it is refused like any other non-single text.
Codepoint option_from_string(Meta::Type<Codepoint>, StringView text)
{
    const Codepoint cp = text.char_length() == 1 ? utf8::codepoint(text.begin(), text.end()) : 0;
    // The length is tested again because the 0 used for text that was not decoded would pass the
    // range check.
    if (text.char_length() != 1 or cp > 0x10FFFF)
        throw runtime_error(format("'{}' is not a single codepoint", text));
    return cp;
}

String option_map_item_to_string(StringView key, StringView value)
{
    auto write = [](String& text, StringView part, bool is_key)
    {
        for (const char* it = part.begin(); it != part.end(); ++it)
        {
            if (*it == '=')
                text += "\\=";
            else if (*it == '\\')
            {
                // A backslash is doubled only where the reader would take it for an escape. At the
                // end of a key it would swallow the separator: key "a\" with value "b" becomes
                // "a\\=b", whereas "a\=b" would read as a single part. At the end of a value
                // nothing follows, so it stays single.
                const bool last = it + 1 == part.end();
                const bool escapes_next = not last and (it[1] == '=' or it[1] == '\\');
                text += (escapes_next or (last and is_key)) ? "\\\\" : "\\";
            }
            else
                text += StringView{*it};
        }
    };
    String text;
    write(text, key, true);
    text += "=";
    write(text, value, false);
    return text;
}

String option_to_string(const StringMap& map, Quoting quoting)
{
    String text;
    bool first = true;
    for (const auto& item : map)
    {
        if (not first) text += " ";
        first = false;
        // Escaping comes first and quoting wraps the whole item, so a reader must undo them in the
        // opposite order.
        text += quoter(quoting)(option_map_item_to_string(item.key, item.value));
    }
    return text;
}

Vector<String> option_to_strings(const StringMap& map)
{
    Vector<String> texts;
    for (const auto& item : map) texts.push_back(option_map_item_to_string(item.key, item.value));
    return texts;
}

static HashItem<String, String> read_map_item(StringView text)
{
    // Split before unescaping, or an escaped "=" could no longer be told from the separator. "a="
    // is accepted with an empty value; "a" and "a=b=c" are refused.
    auto parts = split_option_text(text, '=', '\\');
    if (parts.size() != 2) throw runtime_error("map option expects key=value");
    return {unescape<'=', '\\'>(parts[0]), unescape<'=', '\\'>(parts[1])};
}

bool option_add_from_strings(StringMap& map, ConstArrayView<String> texts)
{
    // A malformed text throws with the items before it already inserted.
    for (const auto& text : texts) map.insert(read_map_item(text));
    return not texts.empty();
}

bool option_remove_from_strings(StringMap& map, ConstArrayView<String> texts)
{
    bool changed = false;
    for (const auto& text : texts)
    {
        auto item = read_map_item(text);
        auto it = map.find(item.key);
        // An empty value matches whatever is stored: "a=" removes key "a" in any case, "a=1" only
        // while it holds "1". A missing key is skipped without an error.
        if (it == map.end() or (not item.value.empty() and it->value != item.value)) continue;
        map.remove(item.key);
        changed = true;
    }
    return changed;
}

StringMap option_from_strings(Meta::Type<StringMap>, ConstArrayView<String> texts)
{
    // Filling a fresh map means a bad text throws before any existing value is involved.
    StringMap map;
    option_add_from_strings(map, texts);
    return map;
}

} // namespace Jexmire
