// The text syntax of option values: one family of overloads per value type
// (option_from_string(s), option_to_string(s), option_add/remove(_from_strings),
// option_update, option_type_name) for scalars, enumerations, flag sets, lists,
// the string map, tuples and timestamp-prefixed lists. Pure functions except
// add, remove and update, which change the value given. Failures throw
// runtime_error; depends on strings, containers and the regex value.
#pragma once

#include "array_view.hh"
#include "coord.hh"
#include "exception.hh"
#include "file.hh"
#include "flags.hh"
#include "format.hh"
#include "hash_map.hh"
#include "meta.hh"
#include "regex.hh"
#include "string.hh"
#include "string_utils.hh"
#include "units.hh"
#include "vector.hh"

#include <tuple>
#include <utility>

namespace Jexmire
{

class Context;

[[noreturn]] void throw_single_value_expected();

// Catch-all parameter: an overload taking it is chosen only when the value
// type has none of its own.
struct WorstMatch
{
    template <typename T>
    WorstMatch(T&&)
    {
    }
};

// Refusals for the value types without add, remove or update.
[[noreturn]] bool option_add(WorstMatch, StringView);
[[noreturn]] bool option_remove(WorstMatch, StringView);
[[noreturn]] void option_update(WorstMatch, const Context&);

// Splits at every `separator` not preceded by an unconsumed `escape` (pass 0
// for no escape); escapes stay in the parts. The empty text gives no part; n
// separators give n + 1 parts, empty ones included.
Vector<StringView> split_option_text(StringView text, char separator, char escape);

// --- integers --------------------------------------------------------------

inline String option_to_string(int value)
{
    return String{to_string(value)};
}
inline String option_to_string(int value, Quoting)
{
    return option_to_string(value);
}
inline int option_from_string(Meta::Type<int>, StringView text)
{
    return str_to_int(text);
}
// Both throw "integer overflow" when the result leaves 32 bits, leaving the
// value as it was.
bool option_add(int& value, StringView text);
bool option_remove(int& value, StringView text);
inline String option_type_name(Meta::Type<int>)
{
    return "int";
}

inline String option_to_string(LineCount value)
{
    return option_to_string((int)value);
}
inline String option_to_string(LineCount value, Quoting)
{
    return option_to_string((int)value);
}
inline LineCount option_from_string(Meta::Type<LineCount>, StringView text)
{
    return str_to_int(text);
}

// --- booleans --------------------------------------------------------------

inline String option_to_string(bool value)
{
    return value ? "true" : "false";
}
inline String option_to_string(bool value, Quoting)
{
    return option_to_string(value);
}
bool option_from_string(Meta::Type<bool>, StringView text);
inline String option_type_name(Meta::Type<bool>)
{
    return "bool";
}

// --- strings ---------------------------------------------------------------

inline String option_to_string(const String& value)
{
    return value;
}
inline String option_to_string(const String& value, Quoting quoting)
{
    return quoter(quoting)(value);
}
inline String option_from_string(Meta::Type<String>, StringView text)
{
    return text.str();
}
inline bool option_add(String& value, StringView text)
{
    value += text;
    return not text.empty();
}
inline String option_type_name(Meta::Type<String>)
{
    return "str";
}

// --- regexes (text forms beside the Regex value) -----------------------------

inline String option_type_name(Meta::Type<Regex>)
{
    return "regex";
}

// --- coordinates -------------------------------------------------------------

inline String option_to_string(const DisplayCoord& coord)
{
    return format("{},{}", coord.line, coord.column);
}
inline String option_to_string(const DisplayCoord& coord, Quoting)
{
    return option_to_string(coord);
}
DisplayCoord option_from_string(Meta::Type<DisplayCoord>, StringView text);
inline String option_type_name(Meta::Type<DisplayCoord>)
{
    return "coord";
}

// --- code points (list elements) -------------------------------------------

inline String option_to_string(Codepoint cp)
{
    return String{to_string(cp)};
}
inline String option_to_string(Codepoint cp, Quoting quoting)
{
    return quoter(quoting)(to_string(cp));
}
Codepoint option_from_string(Meta::Type<Codepoint>, StringView text);
inline String option_type_name(Meta::Type<Codepoint>)
{
    return "codepoint";
}

// --- enumerations and flag sets ------------------------------------------------

template <typename T>
concept DescribedEnum = std::is_enum_v<T> and requires
{
    enum_desc(Meta::Type<T>{});
};

template <typename T>
concept DescribedFlags = DescribedEnum<T> and WithBitOps<T>;

template <DescribedEnum E>
String option_to_string(E value)
{
    String result;
    for (const auto& desc : enum_desc(Meta::Type<E>{}))
    {
        if constexpr (DescribedFlags<E>)
        {
            if (not(desc.value & value)) continue;
            if (not result.empty()) result += "|";
            result += desc.name;
        }
        else if (desc.value == value)
            return desc.name.str();
    }
    return result;
}

template <DescribedEnum E>
String option_to_string(E value, Quoting)
{
    return option_to_string(value);
}

template <DescribedEnum E>
E option_from_string(Meta::Type<E>, StringView text)
{
    static constexpr auto descs = enum_desc(Meta::Type<E>{});
    auto find = [](StringView name) -> const EnumDesc<E>*
    {
        for (const auto& desc : descs)
        {
            if (desc.name == name) return &desc;
        }
        return nullptr;
    };
    if constexpr (DescribedFlags<E>)
    {
        E flags{};
        for (StringView part : split_option_text(text, '|', 0))
        {
            auto* desc = find(part);
            if (not desc) throw runtime_error(format("invalid flag value '{}'", part));
            flags |= desc->value;
        }
        return flags;
    }
    else
    {
        if (auto* desc = find(text)) return desc->value;
        throw runtime_error(format("invalid enum value '{}'", text));
    }
}

template <DescribedFlags E>
bool option_add(E& value, StringView text)
{
    const E old = value;
    value |= option_from_string(Meta::Type<E>{}, text);
    return value != old;
}

template <DescribedFlags E>
bool option_remove(E& value, StringView text)
{
    const E old = value;
    value &= ~option_from_string(Meta::Type<E>{}, text);
    return value != old;
}

template <DescribedEnum E>
String option_type_name(Meta::Type<E>)
{
    String names;
    for (const auto& desc : enum_desc(Meta::Type<E>{}))
    {
        if (not names.empty()) names += "|";
        names += escape(desc.name, "|\\", '\\');
    }
    return format("{}({})", DescribedFlags<E> ? "flags" : "enum", names);
}

// --- the generic single-value rules --------------------------------------------

template <typename T>
T option_from_strings(Meta::Type<T>, ConstArrayView<String> texts)
{
    if (texts.size() != 1) throw_single_value_expected();
    return option_from_string(Meta::Type<T>{}, texts[0]);
}

template <typename T>
Vector<String> option_to_strings(const T& value)
{
    return {option_to_string(value, Quoting::Raw)};
}

template <typename T>
bool option_add_from_strings(T& value, ConstArrayView<String> texts)
{
    if (texts.size() != 1) throw_single_value_expected();
    return option_add(value, texts[0]);
}

template <typename T>
bool option_remove_from_strings(T& value, ConstArrayView<String> texts)
{
    if (texts.size() != 1) throw_single_value_expected();
    return option_remove(value, texts[0]);
}

// --- tuples (elements of the prefixed lists) ---------------------------------

// The fields written unquoted, each with '|' and '\' escaped, joined by '|',
// then the whole quoted.
template <typename... Types>
String option_to_string_impl(Quoting quoting, const std::tuple<Types...>& tuple)
{
    String text;
    bool first = true;
    std::apply(
        [&](const auto&... fields)
        {
            ((text += first ? "" : "|", first = false,
              text += escape(option_to_string(fields, Quoting::Raw), "|\\", '\\')),
             ...);
        },
        tuple);
    return quoter(quoting)(text);
}

template <typename... Types>
String option_to_string(const std::tuple<Types...>& tuple, Quoting quoting = Quoting::Raw)
{
    return option_to_string_impl(quoting, tuple);
}

// Throws "not enough elements in tuple" or "too many elements in tuple" before
// reading any field, then the first field's error.
template <typename... Types>
std::tuple<Types...> option_from_string_impl(Meta::Type<std::tuple<Types...>>, StringView text)
{
    auto parts = split_option_text(text, '|', '\\');
    if (parts.size() < sizeof...(Types)) throw runtime_error("not enough elements in tuple");
    if (parts.size() > sizeof...(Types)) throw runtime_error("too many elements in tuple");
    size_t index = 0;
    auto read = [&]<typename Field>(Meta::Type<Field>)
    { return option_from_string(Meta::Type<Field>{}, unescape<'|', '\\'>(parts[index++])); };
    return std::tuple<Types...>{read(Meta::Type<Types>{})...};
}

template <typename... Types>
std::tuple<Types...> option_from_string(Meta::Type<std::tuple<Types...>> type, StringView text)
{
    return option_from_string_impl(type, text);
}

// --- lists -------------------------------------------------------------------

// Run after a list was read or extended; element types that keep an order
// provide their own overload.
template <typename T, MemoryDomain domain>
void option_list_postprocess(Vector<T, domain>&)
{
}

template <typename T, MemoryDomain domain>
String option_to_string(const Vector<T, domain>& list, Quoting quoting)
{
    String text;
    for (size_t i = 0; i < list.size(); ++i)
    {
        if (i != 0) text += " ";
        text += option_to_string(list[i], quoting);
    }
    return text;
}

template <typename T, MemoryDomain domain>
Vector<String> option_to_strings(const Vector<T, domain>& list)
{
    Vector<String> texts;
    for (const auto& element : list) texts.push_back(option_to_string(element, Quoting::Raw));
    return texts;
}

template <typename T, MemoryDomain domain>
Vector<T, domain> option_from_strings(Meta::Type<Vector<T, domain>>, ConstArrayView<String> texts)
{
    Vector<T, domain> list;
    for (const auto& text : texts) list.push_back(option_from_string(Meta::Type<T>{}, text));
    option_list_postprocess(list);
    return list;
}

// Reads every text first, so a bad one leaves the list unchanged.
template <typename T, MemoryDomain domain>
bool option_add_from_strings(Vector<T, domain>& list, ConstArrayView<String> texts)
{
    auto added = option_from_strings(Meta::Type<Vector<T, domain>>{}, texts);
    list.insert(list.end(), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
    option_list_postprocess(list);
    return not texts.empty();
}

// Each text removes the first equal element; removals before a bad text stay.
template <typename T, MemoryDomain domain>
bool option_remove_from_strings(Vector<T, domain>& list, ConstArrayView<String> texts)
{
    bool changed = false;
    for (const auto& text : texts)
    {
        auto element = option_from_string(Meta::Type<T>{}, text);
        for (auto it = list.begin(); it != list.end(); ++it)
        {
            if (*it == element)
            {
                list.erase(it);
                changed = true;
                break;
            }
        }
    }
    return changed;
}

template <typename T, MemoryDomain domain>
String option_type_name(Meta::Type<Vector<T, domain>>)
{
    return option_type_name(Meta::Type<T>{}) + "-list";
}

// --- the string map ----------------------------------------------------------

using StringMap = HashMap<String, String, MemoryDomain::Options>;

// "key=value" with '=' escaped, and every backslash that the reader would take
// for an escape doubled, so that the item reads back as it was.
String option_map_item_to_string(StringView key, StringView value);

String option_to_string(const StringMap& map, Quoting quoting);
Vector<String> option_to_strings(const StringMap& map);
// Items before a bad text stay added; true whenever texts is not empty.
bool option_add_from_strings(StringMap& map, ConstArrayView<String> texts);
// Removes a key when the value read is empty or equal to the stored one.
bool option_remove_from_strings(StringMap& map, ConstArrayView<String> texts);
StringMap option_from_strings(Meta::Type<StringMap>, ConstArrayView<String> texts);

inline String option_type_name(Meta::Type<StringMap>)
{
    return "str-to-str-map";
}

// --- prefixed lists ----------------------------------------------------------

// A list that is only valid for one state of a buffer: the prefix says which.
template <typename Prefix, typename T>
struct PrefixedList
{
    Prefix prefix{};
    Vector<T, MemoryDomain::Options> list;

    friend bool operator==(const PrefixedList&, const PrefixedList&) = default;
};

template <typename T>
using TimestampedList = PrefixedList<size_t, T>;

inline String option_prefix_to_string(size_t timestamp, Quoting)
{
    return String{to_string(timestamp)};
}
inline String option_prefix_to_string(const String& prefix, Quoting quoting)
{
    return quoter(quoting)(prefix);
}
// A negative number is widened with its sign: -1 gives the largest timestamp.
inline size_t option_prefix_from_string(Meta::Type<size_t>, StringView text)
{
    return static_cast<size_t>(static_cast<long long>(str_to_int(text)));
}
inline String option_prefix_from_string(Meta::Type<String>, StringView text)
{
    return text.str();
}

template <typename P, typename T>
String option_to_string(const PrefixedList<P, T>& value, Quoting quoting)
{
    return option_prefix_to_string(value.prefix, quoting) + " " +
           option_to_string(value.list, quoting);
}

template <typename P, typename T>
Vector<String> option_to_strings(const PrefixedList<P, T>& value)
{
    Vector<String> texts{option_prefix_to_string(value.prefix, Quoting::Raw)};
    for (auto& text : option_to_strings(value.list)) texts.push_back(std::move(text));
    return texts;
}

template <typename P, typename T>
PrefixedList<P, T> option_from_strings(Meta::Type<PrefixedList<P, T>>, ConstArrayView<String> texts)
{
    if (texts.empty()) return {};
    return {option_prefix_from_string(Meta::Type<P>{}, texts[0]),
            option_from_strings(Meta::Type<Vector<T, MemoryDomain::Options>>{}, texts.subrange(1))};
}

template <typename P, typename T>
bool option_add_from_strings(PrefixedList<P, T>& value, ConstArrayView<String> texts)
{
    return option_add_from_strings(value.list, texts);
}

template <typename P, typename T>
bool option_remove_from_strings(PrefixedList<P, T>& value, ConstArrayView<String> texts)
{
    return option_remove_from_strings(value.list, texts);
}

// --- enumerations and flag sets held by options ----------------------------------
// (the text-file properties are declared with the file services)

constexpr auto enum_desc(Meta::Type<EolFormat>)
{
    return Array{EnumDesc<EolFormat>{EolFormat::Lf, "lf"},
                 EnumDesc<EolFormat>{EolFormat::Crlf, "crlf"}};
}

constexpr auto enum_desc(Meta::Type<ByteOrderMark>)
{
    return Array{EnumDesc<ByteOrderMark>{ByteOrderMark::None, "none"},
                 EnumDesc<ByteOrderMark>{ByteOrderMark::Utf8, "utf8"}};
}

constexpr auto enum_desc(Meta::Type<FinalEol>)
{
    return Array{EnumDesc<FinalEol>{FinalEol::Present, "present"},
                 EnumDesc<FinalEol>{FinalEol::Missing, "missing"},
                 EnumDesc<FinalEol>{FinalEol::IfNotEmpty, "ifnotempty"}};
}

constexpr auto enum_desc(Meta::Type<WriteMethod>)
{
    return Array{EnumDesc<WriteMethod>{WriteMethod::Overwrite, "overwrite"},
                 EnumDesc<WriteMethod>{WriteMethod::Replace, "replace"}};
}

// "true" and "false" are read as aliases of "yes" and "no".
enum class Autoreload
{
    Yes,
    No,
    Ask
};
constexpr auto enum_desc(Meta::Type<Autoreload>)
{
    return Array{
        EnumDesc<Autoreload>{Autoreload::Yes, "yes"}, EnumDesc<Autoreload>{Autoreload::No, "no"},
        EnumDesc<Autoreload>{Autoreload::Ask, "ask"}, EnumDesc<Autoreload>{Autoreload::Yes, "true"},
        EnumDesc<Autoreload>{Autoreload::No, "false"}};
}

enum class DebugFlags
{
    None = 0,
    Hooks = 1 << 0,
    Shell = 1 << 1,
    Profile = 1 << 2,
    Keys = 1 << 3,
    Commands = 1 << 4,
};
constexpr bool with_bit_ops(Meta::Type<DebugFlags>)
{
    return true;
}
constexpr auto enum_desc(Meta::Type<DebugFlags>)
{
    return Array{EnumDesc<DebugFlags>{DebugFlags::Hooks, "hooks"},
                 EnumDesc<DebugFlags>{DebugFlags::Shell, "shell"},
                 EnumDesc<DebugFlags>{DebugFlags::Profile, "profile"},
                 EnumDesc<DebugFlags>{DebugFlags::Keys, "keys"},
                 EnumDesc<DebugFlags>{DebugFlags::Commands, "commands"}};
}

enum class AutoInfo
{
    None = 0,
    Command = 1 << 0,
    OnKey = 1 << 1,
    Normal = 1 << 2,
};
constexpr bool with_bit_ops(Meta::Type<AutoInfo>)
{
    return true;
}
constexpr auto enum_desc(Meta::Type<AutoInfo>)
{
    return Array{EnumDesc<AutoInfo>{AutoInfo::Command, "command"},
                 EnumDesc<AutoInfo>{AutoInfo::OnKey, "onkey"},
                 EnumDesc<AutoInfo>{AutoInfo::Normal, "normal"}};
}

enum class AutoComplete
{
    None = 0,
    Insert = 1 << 0,
    Prompt = 1 << 1,
};
constexpr bool with_bit_ops(Meta::Type<AutoComplete>)
{
    return true;
}
constexpr auto enum_desc(Meta::Type<AutoComplete>)
{
    return Array{EnumDesc<AutoComplete>{AutoComplete::Insert, "insert"},
                 EnumDesc<AutoComplete>{AutoComplete::Prompt, "prompt"}};
}

} // namespace Jexmire
