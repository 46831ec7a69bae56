// Insert-mode completion: the description of one completer ("word=all",
// "option=name", "filename", ...), the candidate list option type, and the
// completer that asks the sources for candidates, shows them and writes the
// chosen one at every selection.
// Depends on contexts, options, the display model and the command manager.
#pragma once

#include "display_buffer.hh"
#include "function.hh"
#include "keys.hh"
#include "optional.hh"
#include "option_manager.hh"
#include "option_types.hh"
#include "range.hh"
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

class Context;
class FaceRegistry;

// What one completion source found: candidates for the text from `begin` to
// `end` (exclusive) at the main selection, valid at buffer `timestamp`.
struct InsertCompletion
{
    struct Candidate
    {
        String completion;
        String on_select;
        DisplayLine menu_entry;

        friend bool operator==(const Candidate& lhs, const Candidate& rhs)
        {
            return lhs.completion == rhs.completion;
        }
        // Bytes compared as signed values, a proper prefix first.
        friend std::strong_ordering operator<=>(const Candidate& lhs, const Candidate& rhs);
    };
    using CandidateList = Vector<Candidate, MemoryDomain::Completion>;

    CandidateList candidates;
    BufferCoord begin;
    BufferCoord end;
    size_t timestamp = 0;

    bool is_valid() const { return not candidates.empty(); }
};

using CompleteFunc = InsertCompletion(const SelectionList& selections, const OptionManager& options,
                                      const FaceRegistry& faces);

// ---- Completion sources --------------------------------------------------------------

// The path before the main cursor completed from the file system; relative
// names in the directories of option path. With `require_slash`, only a path
// holding a '/'.
template <bool require_slash>
InsertCompletion complete_filename(const SelectionList& selections, const OptionManager& options,
                                   const FaceRegistry& faces);
// Words of the buffer (and, with `other_buffers`, of the other buffers but the
// debug ones) and of option static_words completing the word before the main
// cursor; at most 100, best first.
template <bool other_buffers>
InsertCompletion complete_word(const SelectionList& selections, const OptionManager& options,
                               const FaceRegistry& faces);
// Lines beginning with the text typed on the cursor's line, blanks trimmed:
// the first 100 found, in text order, each once.
template <bool other_buffers>
InsertCompletion complete_line(const SelectionList& selections, const OptionManager& options,
                               const FaceRegistry& faces);
// The candidates a script stored in a completions option, while its header
// ("line.column[+length]@timestamp") still applies. Throws runtime_error for
// a missing option or one of another type.
InsertCompletion complete_option(const SelectionList& selections, const OptionManager& options,
                                 const FaceRegistry& faces, StringView option_name);

// ---- end of completion sources ---------------------------------------------------------

// Drives completion for one insert mode. While a list is active it holds the
// source's candidates followed by the text typed before completion, so that
// cycling past the last candidate puts that text back.
class InsertCompleter : public OptionWatcher
{
public:
    explicit InsertCompleter(Context& context);
    ~InsertCompleter();
    InsertCompleter(const InsertCompleter&) = delete;
    InsertCompleter& operator=(const InsertCompleter&) = delete;

    // Rebuilds the list from the text as it now stands (implicit sources
    // only when `allow_implicit`; an explicit source runs once more first),
    // unless a candidate was chosen and neither the text nor the main
    // cursor moved since.
    void update(bool allow_implicit);
    // Makes a candidate current (relative to the current one when asked)
    // and writes it at every selection holding the same typed text; the
    // keys that redo the edit go to `record_key`. Errors of the candidate's
    // command pass through.
    void select(int index, bool relative, FunctionRef<void(Key)> record_key);
    // Ends the list keeping the chosen text, when a candidate is chosen.
    void try_accept();
    // Drops the list and hides the menu; nothing is restored in the buffer.
    void reset();

    void explicit_file_complete();
    void explicit_word_buffer_complete();
    void explicit_word_all_complete();
    void explicit_line_buffer_complete();
    void explicit_line_all_complete();

    bool has_candidate_selected() const;
    bool setup_ifn();
    // Source errors are logged to *debug* and give false.
    bool try_complete(CompleteFunc* complete_func);
    // Same, for a source that needs the option name of an "option=" element.
    template <typename Func>
    bool try_complete(Func&& complete_func);
    void menu_show();

    void on_option_changed(const Option& opt) override;

    const InsertCompletion& completions() const { return m_completions; }
    int current_candidate() const { return m_current_candidate; }

private:
    Context& m_context;
    OptionManager& m_options;
    const FaceRegistry& m_faces;
    InsertCompletion m_completions;
    Vector<Range<BufferCoord>, MemoryDomain::Completion> m_inserted_ranges;
    int m_current_candidate = -1;
    bool m_enabled = true;
    CompleteFunc* m_explicit_completer = nullptr;
};

} // namespace Jexmire
