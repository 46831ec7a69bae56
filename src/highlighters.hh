// The built-in highlighters. So far the values that the line-specs and
// range-specs highlighters read from options: their element types with their
// text forms, order and extension. Depends on the option value syntax.
#pragma once

#include "coord.hh"
#include "option_types.hh"

namespace Jexmire
{

// A buffer range whose two ends are both included; empty when `last` lies
// before {0, 0}.
struct InclusiveBufferRange
{
    BufferCoord first;
    BufferCoord last;

    friend bool operator==(const InclusiveBufferRange&, const InclusiveBufferRange&) = default;
};

// Reads "<line>.<column>,<line>.<column>" (1-based, ends put in order) or
// "<line>.<column>+<len>"; throws on any other form or on numbers below 1.
InclusiveBufferRange option_from_string(Meta::Type<InclusiveBufferRange>, StringView text);
String option_to_string(InclusiveBufferRange range, Quoting quoting = Quoting::Raw);

using LineAndSpec = std::tuple<LineCount, String>;
using LineAndSpecList = TimestampedList<LineAndSpec>;

using RangeAndString = std::tuple<InclusiveBufferRange, String>;
using RangeAndStringList = TimestampedList<RangeAndString>;

inline String option_type_name(Meta::Type<LineAndSpecList>)
{
    return "line-specs";
}
inline String option_type_name(Meta::Type<RangeAndStringList>)
{
    return "range-specs";
}

class Context;

// Carry the elements across the changes of the context's buffer since the
// timestamp prefix, which becomes the buffer's timestamp; line-specs on
// removed lines are dropped. Throws "no buffer in context".
void option_update(LineAndSpecList& list, const Context& context);
void option_update(RangeAndStringList& list, const Context& context);

// Orders by first line, first column, last line, last column; the text is
// ignored.
bool option_element_compare(const RangeAndString& lhs, const RangeAndString& rhs);

// Sorts by line (ties in no given order).
void option_list_postprocess(Vector<LineAndSpec, MemoryDomain::Options>& list);
// Sorts by option_element_compare.
void option_list_postprocess(Vector<RangeAndString, MemoryDomain::Options>& list);

// Reads every text first (an error changes nothing), sorts them, then merges
// them in after the equal elements already there. True when texts held any.
bool option_add_from_strings(Vector<RangeAndString, MemoryDomain::Options>& list,
                             ConstArrayView<String> texts);

} // namespace Jexmire
