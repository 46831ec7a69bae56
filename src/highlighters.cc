// The built-in highlighters: text forms and order of the line-specs and
// range-specs elements.

#include "highlighters.hh"

#include "changes.hh"
#include "context.hh"
#include "line_modification.hh"

#include <algorithm>
#include <climits>

namespace Jexmire
{

InclusiveBufferRange option_from_string(Meta::Type<InclusiveBufferRange>, StringView text)
{
    auto bad_format = [&]
    {
        return runtime_error(format("'{}' does not follow <line>.<column>,<line>.<column> "
                                    "or <line>.<column>+<len> format",
                                    text));
    };
    // Checked before the 0-based conversion, which cannot overflow then.
    auto to_index = [](int number)
    {
        if (number < 1) throw runtime_error("coordinates elements should be >= 1");
        return number - 1;
    };

    const char* sep =
        std::find_if(text.begin(), text.end(), [](char c) { return c == '+' or c == ','; });
    if (sep == text.end()) throw bad_format();
    const char* dot = std::find(text.begin(), sep, '.');
    if (dot == sep) throw bad_format();
    const char* dot2 = std::find(sep + 1, text.end(), '.');
    if (*sep == ',' and dot2 == text.end()) throw bad_format();

    const int line = str_to_int({text.begin(), dot});
    const int column = str_to_int({dot + 1, sep});
    const BufferCoord first{to_index(line), to_index(column)};
    if (*sep == '+')
    {
        // The sign of the length is not checked, but the last column must fit
        // and print back 1-based.
        const long long len = str_to_int({sep + 1, text.end()});
        if (len == 0) return {first, BufferCoord{-1, -1}};
        const long long last_column = (long long)(int)first.column + len - 1;
        if (last_column < INT_MIN or last_column >= INT_MAX) throw bad_format();
        return {first, BufferCoord{first.line, (int)last_column}};
    }
    const int line2 = str_to_int({sep + 1, dot2});
    const int column2 = str_to_int({dot2 + 1, text.end()});
    const BufferCoord last{to_index(line2), to_index(column2)};
    return first <= last ? InclusiveBufferRange{first, last} : InclusiveBufferRange{last, first};
}

String option_to_string(InclusiveBufferRange range, Quoting)
{
    if (is_empty(range)) return format("{}.{}+0", range.first.line + 1, range.first.column + 1);
    return format("{}.{},{}.{}", range.first.line + 1, range.first.column + 1, range.last.line + 1,
                  range.last.column + 1);
}

bool option_element_compare(const RangeAndString& lhs, const RangeAndString& rhs)
{
    const auto& l = std::get<0>(lhs);
    const auto& r = std::get<0>(rhs);
    return l.first != r.first ? l.first < r.first : l.last < r.last;
}

void option_list_postprocess(Vector<LineAndSpec, MemoryDomain::Options>& list)
{
    // Stable, so that equal lines print in the order they were given.
    std::stable_sort(list.begin(), list.end(),
                     [](const LineAndSpec& lhs, const LineAndSpec& rhs)
                     { return std::get<0>(lhs) < std::get<0>(rhs); });
}

void option_list_postprocess(Vector<RangeAndString, MemoryDomain::Options>& list)
{
    std::stable_sort(list.begin(), list.end(), option_element_compare);
}

bool option_add_from_strings(Vector<RangeAndString, MemoryDomain::Options>& list,
                             ConstArrayView<String> texts)
{
    Vector<RangeAndString, MemoryDomain::Options> added;
    for (const auto& text : texts)
        added.push_back(option_from_string(Meta::Type<RangeAndString>{}, text));
    std::stable_sort(added.begin(), added.end(), option_element_compare);

    const size_t old_count = list.size();
    list.insert(list.end(), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
    std::inplace_merge(list.begin(), list.begin() + old_count, list.end(), option_element_compare);
    return not texts.empty();
}

void option_update(LineAndSpecList& list, const Context& context)
{
    const Buffer& buffer = context.buffer();
    if (list.prefix == buffer.timestamp()) return;

    const auto modifs = compute_line_modifications(buffer, list.prefix);
    Vector<LineAndSpec, MemoryDomain::Options> kept;
    for (LineAndSpec& element : list.list)
    {
        LineCount line = std::get<0>(element) - 1;
        auto it = std::upper_bound(modifs.begin(), modifs.end(), line,
                                   [](LineCount line, const LineModification& modif)
                                   { return line < modif.old_line; });
        if (it != modifs.begin())
        {
            const LineModification& modif = *(it - 1);
            if (line < modif.old_line + modif.num_removed) continue;
            line += modif.diff();
        }
        std::get<0>(element) = line + 1;
        kept.push_back(std::move(element));
    }
    list.list = std::move(kept);
    list.prefix = buffer.timestamp();
}

void option_update(RangeAndStringList& list, const Context& context)
{
    const Buffer& buffer = context.buffer();
    update_ranges(buffer, list.prefix, list.list);
    list.prefix = buffer.timestamp();
}

} // namespace Jexmire
