// The built-in highlighters. So far the values that the line-specs and
// range-specs highlighters read from options (their element types with their
// text forms, order and extension) and the face application over a buffer
// span that highlighters share. Depends on the option value syntax and the
// display model.
#pragma once

#include "array_view.hh"
#include "coord.hh"
#include "display_buffer.hh"
#include "function.hh"
#include "hash_map.hh"
#include "highlighter.hh"
#include "option_types.hh"
#include "optional.hh"
#include "parameters_parser.hh"
#include "singleton.hh"
#include "unique_ptr.hh"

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

inline bool is_empty(const InclusiveBufferRange& range)
{
    return range.last < BufferCoord{0, 0};
}

// Reads "<line>.<column>,<line>.<column>" (1-based, ends put in order) or
// "<line>.<column>+<len>" (len 0 is the empty range at the coordinate, and a
// negative one is kept as given); throws on any other form, on numbers below
// 1 and on a last column that does not fit.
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

// The two ends of an element, for the updater of ranges across buffer
// changes.
inline BufferCoord& get_first(RangeAndString& element)
{
    return std::get<0>(element).first;
}
inline BufferCoord& get_last(RangeAndString& element)
{
    return std::get<0>(element).last;
}

class Context;

// Carry the elements across the changes of the context's buffer since the
// timestamp prefix, which becomes the buffer's timestamp; line-specs on
// removed lines are dropped. Throws "no buffer in context".
void option_update(LineAndSpecList& list, const Context& context);
// The same for line-specs, given the buffer.
void update_line_specs_ifn(const Buffer& buffer, LineAndSpecList& list);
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

// Calls `func` on every atom of the display buffer that shows part of
// [begin, end): buffer-text atoms are first split at the span's ends so that
// only their part inside is passed, replaced ranges are passed whole (or
// skipped when `skip_replaced`), text atoms are never passed. Iterators into
// the lines are invalidated.
template <typename Func>
void highlight_range(DisplayBuffer& display_buffer, BufferCoord begin, BufferCoord end,
                     bool skip_replaced, Func func)
{
    if (begin >= end or end <= display_buffer.range().begin or begin >= display_buffer.range().end)
        return;
    for (auto& line : display_buffer.lines())
    {
        if (line.range().end <= begin or end < line.range().begin) continue;
        for (auto it = line.begin(); it != line.end(); ++it)
        {
            if (it->type() == DisplayAtom::Type::Text or
                (skip_replaced and it->type() == DisplayAtom::Type::ReplacedRange))
                continue;
            if (it->begin() >= end or it->end() <= begin) continue;
            if (it->type() == DisplayAtom::Type::Range)
            {
                if (begin > it->begin()) it = line.split(it, begin) + 1;
                if (end < it->end()) it = line.split(it, end);
            }
            func(*it);
        }
    }
}

// Merges `face` over the face of each atom it is called on.
inline auto apply_face(const Face& face)
{
    return [face](DisplayAtom& atom) { atom.face = merge_faces(atom.face, face); };
}

// Whether a nearer scope level provides the unique id `id`.
inline bool is_disabled(const HighlightContext& context, StringView id)
{
    for (StringView disabled : context.disabled_ids)
        if (disabled == id) return true;
    return false;
}

// Keys of the per-range caches of highlighters.
inline size_t hash_value(const BufferRange& range)
{
    return hash_values(range.begin.line, range.begin.column, range.end.line, range.end.column);
}

// The buffer line a display row shows, or none for a row of text atoms only
// (a replacement's extra rows), whatever range the row carries.
Optional<LineCount> row_buffer_line(const DisplayLine& line, const Buffer& buffer);

// The display width of a text: each code point its terminal width.
ColumnCount text_width(StringView text);

// The words following a highlighter type's name.
using HighlighterParameters = ConstArrayView<String>;

// A highlighter of one pass that calls `func` with what do_highlight gets.
template <typename Func>
class SimpleHighlighter : public Highlighter
{
public:
    SimpleHighlighter(Func func, HighlightPass pass) : Highlighter{pass}, m_func{std::move(func)} {}

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override
    {
        m_func(context, display_buffer, range);
    }

    Func m_func;
};

template <typename Func>
UniquePtr<Highlighter> make_highlighter(Func func, HighlightPass pass = HighlightPass::Colorize)
{
    return make_unique_ptr<SimpleHighlighter<Func>>(std::move(func), pass);
}

// Face highlighters. Faces are parsed when created (a malformed one throws
// then) and resolved by name at every run, so a face changed later shows at
// the next redraw. Without a window there is no right edge: `line` adds no
// padding and `column` no right bound; in one, `line` pads the row to the
// window's right edge and `column` draws nothing beyond it.

// "fill <face>": the face merged over the whole highlighted range. Throws
// "wrong parameter count".
UniquePtr<Highlighter> create_fill_highlighter(HighlighterParameters params, Highlighter* parent);
// "line <line expr> <face>": the face over the first display line of the
// 1-based buffer line the expanded expression gives. Expansion errors go to
// the *debug* buffer. Throws "wrong parameter count".
UniquePtr<Highlighter> create_line_highlighter(HighlighterParameters params, Highlighter* parent);
// "column [-ruler <char>] <column expr> <face>": the face over one
// display column of every line, lines too short being extended; with a
// ruler only blank cells, which show the ruler character. Throws the
// parser's errors or "-ruler expects a single character".
UniquePtr<Highlighter> create_column_highlighter(HighlighterParameters params, Highlighter* parent);
const ParameterDesc& column_highlighter_description();

// "show-matching [-previous]": the partner of the pair character under
// each cursor, searched within the shown range only, in the face
// "MatchingChar"; with -previous also of the one just before a cursor.
// Pairs come from the `matching_pairs` option.
UniquePtr<Highlighter> create_matching_char_highlighter(HighlighterParameters params,
                                                        Highlighter* parent);
template <bool previous>
void show_matching_char(HighlightContext context, DisplayBuffer& display_buffer, BufferRange range);

// Every selection in "PrimarySelection" or "SecondarySelection", then its
// cursor cell in "PrimaryCursor" or "SecondaryCursor", or the "...Eol"
// face on an end of line.
void highlight_selections(HighlightContext context, DisplayBuffer& display_buffer,
                          BufferRange range);
// Shows control characters (line feed excepted) and the line and paragraph
// separators and interlinear annotation marks as U+FFFD in the face "Error".
void expand_unprintable(HighlightContext context, DisplayBuffer& display_buffer,
                        BufferRange range);

// Replaces each shown tab by the spaces reaching the next multiple of the
// `tabstop` option, columns counted from the start of the buffer line
// whatever the horizontal scroll. Tabs already replaced are only counted.
class TabulationHighlighter : public Highlighter
{
public:
    TabulationHighlighter() : Highlighter{HighlightPass::Replace} {}

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;
    // A tab under the main cursor reaching past the right edge scrolls the
    // window just enough to show it whole.
    void do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const override;
};

// Shows tabs, spaces, line feeds and non-breaking spaces as symbols in the
// face "Whitespace", and the first space of each indentation level past the
// first (by the `indentwidth` option) in "WhitespaceIndent". An empty symbol
// leaves its kind of character unreplaced but still faced.
class ShowWhitespacesHighlighter : public Highlighter
{
public:
    ShowWhitespacesHighlighter(String tab, String tabpad, String spc, String lf, String nbsp,
                               String indent, bool only_trailing);

    // Throws the parameters parser's errors, or "-<switch> expects a single
    // character or empty parameter".
    static UniquePtr<Highlighter> create(HighlighterParameters params, Highlighter* parent);
    static const ParameterDesc& description();

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;

    const String m_tab;
    const String m_tabpad;
    const String m_spc;
    const String m_lf;
    const String m_nbsp;
    const String m_indent;
    const bool m_only_trailing;
};

class SelectionList;

// Removes what shows [begin, end) from the display, joining the rest of the
// first and last lines it touches into one, and calls `func` with the lines,
// that line and the place the range was. An empty range removes nothing.
// Nothing happens when the range lies outside the display.
void replace_range(
    DisplayBuffer& display_buffer, BufferCoord begin, BufferCoord end,
    FunctionRef<void(DisplayLineList&, DisplayLineList::iterator, DisplayLine::iterator)> func);

// Highlighters reading a range-specs option, named at creation, from the
// context's options at every use; the option's ranges are first carried
// across the buffer's changes, without notification.
class RangeSpecsHighlighter : public Highlighter
{
public:
    RangeSpecsHighlighter(String option_name, HighlightPass pass)
        : Highlighter{pass}, m_option_name{std::move(option_name)}
    {
    }

protected:
    RangeAndStringList& get_option(const HighlightContext& context) const;

private:
    const String m_option_name;
};

// "ranges <option>": each element's text is a face merged over its range.
// Elements with coordinates outside the buffer or a bad face are skipped.
class RangesHighlighter : public RangeSpecsHighlighter
{
public:
    using RangeSpecsHighlighter::RangeSpecsHighlighter;
    // Throws "wrong parameter count" or the option lookup's errors.
    static UniquePtr<Highlighter> create(HighlighterParameters params, Highlighter* parent);

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;
};

// "replace-ranges <option>": each element's text, display markup whose line
// feeds start new rows, is shown in place of its range unless a selection
// covers the range only in part.
class ReplaceRangesHighlighter : public RangeSpecsHighlighter
{
public:
    using RangeSpecsHighlighter::RangeSpecsHighlighter;
    static UniquePtr<Highlighter> create(HighlighterParameters params, Highlighter* parent);

    // A position within a line or just past its end of line.
    static bool is_valid(const Buffer& buffer, BufferCoord coord);
    // False when the first selection reaching the range covers it in part.
    static bool is_fully_selected(const SelectionList& selections,
                                  const InclusiveBufferRange& range);

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;
    void do_compute_display_setup(HighlightContext context, DisplaySetup& setup) const override;
};

// ---- Registry of highlighter types ------------------------------------------

// Makes a highlighter from the words following its type's name; throws
// runtime_error on bad parameters, having made nothing.
using HighlighterFactory = UniquePtr<Highlighter> (*)(HighlighterParameters params,
                                                      Highlighter* parent);

struct HighlighterDesc
{
    const char* docstring;
    ParameterDesc params;
};

struct HighlighterFactoryAndDescription
{
    HighlighterFactory factory;
    const HighlighterDesc* description;
};

// Type names to their factories; registering a name again replaces its
// entry in place.
struct HighlighterRegistry
    : HashMap<String, HighlighterFactoryAndDescription, MemoryDomain::Highlight>,
      Singleton<HighlighterRegistry>
{
};

// Fills the registry with the built types, in name order.
void register_highlighters();

class HighlighterGroup;
// Adds "tabulations", "unprintable" and "selections", in that order, to a
// window's built-in group; throws when one of the names is taken.
void setup_builtin_highlighters(HighlighterGroup& group);

// "group [-passes <passes>]": an empty group, colorize by default.
UniquePtr<Highlighter> create_highlighter_group(HighlighterParameters params, Highlighter* parent);

} // namespace Jexmire
