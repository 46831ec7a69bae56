// Insert-mode completion: what the completion options hold so far, the
// description of one completer ("word=all", "option=name", "filename", ...)
// and the candidate list option type. Depends on the option value syntax.
#pragma once

#include "display_buffer.hh"
#include "optional.hh"
#include "option_types.hh"
#include "selection.hh"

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

// What one completion source found: candidates replacing [begin, end) at the
// main selection, positions valid at `timestamp`. No candidates: nothing found.
struct InsertCompletion
{
    struct Candidate
    {
        String completion;
        // Command text run each time the candidate is chosen; may be empty.
        String on_select;
        DisplayLine menu_entry;

        bool operator==(const Candidate& other) const { return completion == other.completion; }
        // Byte by byte with signed bytes, a proper prefix first.
        std::strong_ordering operator<=>(const Candidate& other) const;
    };
    using CandidateList = Vector<Candidate, MemoryDomain::Completion>;

    CandidateList candidates;
    BufferCoord begin;
    BufferCoord end;
    size_t timestamp = 0;

    bool is_valid() const { return not candidates.empty(); }
};

class FaceRegistry;
class OptionManager;

// ---- Completion sources --------------------------------------------------------------

// Words of the buffer (and, with `other_buffers`, of the other buffers but the
// debug ones) and of option static_words completing the word before the main
// cursor; at most 100, best first.
template <bool other_buffers>
InsertCompletion complete_word(const SelectionList& sels, const OptionManager& options,
                               const FaceRegistry& faces);

// Lines beginning with the text typed on the cursor's line, blanks trimmed:
// the first 100 found, in text order, each once.
template <bool other_buffers>
InsertCompletion complete_line(const SelectionList& sels, const OptionManager& options,
                               const FaceRegistry& faces);

// The path before the main cursor completed from the file system; relative
// names in the directories of option path. With `require_slash`, only a path
// holding a '/'.
template <bool require_slash>
InsertCompletion complete_filename(const SelectionList& sels, const OptionManager& options,
                                   const FaceRegistry& faces);

// The candidates a script stored in a completions option, while its header
// ("line.column[+length]@timestamp") still applies. Throws runtime_error for
// a missing option or one of another type.
InsertCompletion complete_option(const SelectionList& sels, const OptionManager& options,
                                 const FaceRegistry& faces, StringView option_name);

// ---- end of completion sources ---------------------------------------------------------

} // namespace Jexmire
