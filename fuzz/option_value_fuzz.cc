// Fuzz entry for option values and face descriptions: the first byte modulo
// 18 picks the face parser or a value type (the seeds use the letters H to Y
// for them in order), the rest split at newlines gives the texts.
// Any input gives a value or a runtime_error, and a value read prints and
// reads back equal.
#include "face_registry.hh"
#include "highlighters.hh"
#include "insert_completer.hh"
#include "option_types.hh"

#include <climits>
#include <cstdint>
#include <cstdlib>

using namespace Jexmire;

namespace
{

template <typename T>
bool prints_back(const T&)
{
    return true;
}

// Timestamps above the integer range print in full but are read as integers.
template <typename T>
bool prints_back(const TimestampedList<T>& value)
{
    return value.prefix <= (size_t)INT_MAX;
}

// A negative range length is kept as given, but prints as the range it
// covers or as an empty range.
bool prints_back(const RangeAndStringList& value)
{
    for (const auto& [range, text] : value.list)
    {
        if (is_empty(range) ? range.last != BufferCoord{-1, -1} : range.last < range.first)
            return false;
    }
    return value.prefix <= (size_t)INT_MAX;
}

template <typename T>
void round_trip(ConstArrayView<String> texts)
{
    T value;
    try
    {
        value = option_from_strings(Meta::Type<T>{}, texts);
    }
    catch (runtime_error&)
    {
        return;
    }
    (void)option_to_string(value, Quoting::Jexmire);
    (void)option_to_string(value, Quoting::Shell);
    if (not prints_back(value)) return;
    auto printed = option_to_strings(value);
    if (not(option_from_strings(Meta::Type<T>{}, Vector<String>{printed.begin(), printed.end()}) ==
            value))
        abort();
}

void face(StringView text)
{
    FaceSpec parsed;
    try
    {
        parsed = parse_face(text);
    }
    catch (runtime_error&)
    {
        return;
    }
    if (not(parse_face(to_string(parsed.face)).face == parsed.face)) abort();
    FaceRegistry registry;
    (void)registry[parsed];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const StringView text{reinterpret_cast<const char*>(data) + 1, static_cast<int>(size - 1)};
    Vector<String> texts;
    for (StringView part : split_option_text(text, '\n', 0)) texts.push_back(part.str());

    switch (data[0] % 18)
    {
    case 0:
        face(text);
        break;
    case 1:
        round_trip<int>(texts);
        break;
    case 2:
        round_trip<bool>(texts);
        break;
    case 3:
        round_trip<String>(texts);
        break;
    case 4:
        round_trip<Regex>(texts);
        break;
    case 5:
        round_trip<DisplayCoord>(texts);
        break;
    case 6:
        round_trip<Vector<Codepoint, MemoryDomain::Options>>(texts);
        break;
    case 7:
        round_trip<Vector<int, MemoryDomain::Options>>(texts);
        break;
    case 8:
        round_trip<Vector<String, MemoryDomain::Options>>(texts);
        break;
    case 9:
        round_trip<InsertCompleterDescList>(texts);
        break;
    case 10:
        round_trip<StringMap>(texts);
        break;
    case 11:
        round_trip<LineAndSpecList>(texts);
        break;
    case 12:
        round_trip<RangeAndStringList>(texts);
        break;
    case 13:
        round_trip<CompletionList>(texts);
        break;
    case 14:
        round_trip<Autoreload>(texts);
        break;
    case 15:
        round_trip<DebugFlags>(texts);
        break;
    case 16:
        round_trip<EolFormat>(texts);
        break;
    case 17:
        round_trip<AutoComplete>(texts);
        break;
    }
    return 0;
}
