// Insert-mode completion: what the completion options hold so far, the
// description of one completer ("word=all", "option=name", "filename", ...)
// and the candidate list option type. Depends on the option value syntax.
#pragma once

#include "optional.hh"
#include "option_types.hh"

namespace Jexmire
{

struct InsertCompleterDesc
{
    enum class Mode
    {
        Word,
        Option,
        Filename,
        Line
    };

    Mode mode;
    Optional<String> param;

    friend bool operator==(const InsertCompleterDesc&, const InsertCompleterDesc&) = default;
};

// Throws "invalid completer description: '<text>'" for anything else than
// "option=<name>", "word=all|buffer", "line=all|buffer" or "filename".
InsertCompleterDesc option_from_string(Meta::Type<InsertCompleterDesc>, StringView text);
// Never quoted, whatever the quoting asked.
String option_to_string(const InsertCompleterDesc& desc, Quoting quoting = Quoting::Raw);

inline String option_type_name(Meta::Type<InsertCompleterDesc>)
{
    return "completer";
}

using InsertCompleterDescList = Vector<InsertCompleterDesc, MemoryDomain::Options>;

// Candidates offered at one place of a buffer: the prefix gives the position
// and timestamp as text, each element is (text to insert, menu entry, docstring).
using CompletionList = PrefixedList<String, std::tuple<String, String, String>>;

inline String option_type_name(Meta::Type<CompletionList>)
{
    return "completions";
}

} // namespace Jexmire
