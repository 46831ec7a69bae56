// Selectors by words and lines, walking buffer text code point by code point.

#include "selectors.hh"

#include "option_manager.hh"
#include "utf8.hh"

#include <limits>

namespace Jexmire
{

namespace
{

// A code point position bounded by the buffer: steps stop at both ends.
struct CharIterator
{
    CharIterator(const Buffer& buffer, BufferCoord coord)
        : it{buffer.iterator_at(coord)}, begin{buffer.begin()}, end{buffer.end()}
    {
    }

    Codepoint operator*() const { return utf8::codepoint(it, end); }
    CharIterator& operator++()
    {
        utf8::to_next(it, end);
        return *this;
    }
    CharIterator& operator--()
    {
        utf8::to_previous(it, begin);
        return *this;
    }
    CharIterator operator+(int n) const
    {
        CharIterator res = *this;
        while (n-- > 0) ++res;
        return res;
    }
    bool at_end() const { return it == end; }
    bool at_begin() const { return it == begin; }
    BufferCoord coord() const { return it.coord(); }
    friend bool operator==(const CharIterator& lhs, const CharIterator& rhs)
    {
        return lhs.it == rhs.it;
    }

    BufferIterator it, begin, end;
};

// Advances while `cond` holds; false when the end was reached.
template <typename Cond>
bool skip_while(CharIterator& it, Cond cond)
{
    while (not it.at_end() and cond(*it)) ++it;
    return not it.at_end();
}

// Steps back while `cond` holds; the condition at the final position.
template <typename Cond>
bool skip_while_reverse(CharIterator& it, Cond cond)
{
    while (not it.at_begin() and cond(*it)) --it;
    return cond(*it);
}

Selection utf8_range(BufferCoord first, BufferCoord last)
{
    return Selection{first, last};
}

constexpr ColumnCount whole_line_target{std::numeric_limits<int>::max()};

} // namespace

ConstArrayView<Codepoint> get_extra_word_chars(const Context& context)
{
    return context.options()["extra_word_chars"].get<Vector<Codepoint, MemoryDomain::Options>>();
}

Selection keep_direction(Selection sel, const Selection& reference)
{
    const bool backward = sel.cursor() < sel.anchor();
    const bool reference_backward = reference.cursor() < reference.anchor();
    if (backward != reference_backward)
    {
        const BufferCoord anchor = sel.anchor();
        sel.anchor() = sel.cursor();
        static_cast<BufferCoord&>(sel.cursor()) = anchor;
    }
    return sel;
}

template <WordType word_type>
Optional<Selection> select_to_next_word(const Context& context, const Selection& selection)
{
    const auto extra = get_extra_word_chars(context);
    const Buffer& buffer = context.buffer();
    CharIterator begin{buffer, selection.cursor()};
    if ((begin + 1).at_end()) return {};
    if (categorize<word_type>(*begin, extra) != categorize<word_type>(*(begin + 1), extra))
        ++begin;
    if (not skip_while(begin, is_eol)) return {};

    CharIterator end = begin + 1;
    auto is_word_char = [&](Codepoint c) { return is_word<word_type>(c, extra); };
    auto is_punct = [&](Codepoint c) { return word_type == Word and is_punctuation(c, extra); };
    if (is_word_char(*begin))
        skip_while(end, is_word_char);
    else if (is_punct(*begin))
        skip_while(end, is_punct);
    skip_while(end, is_horizontal_blank);

    CharIterator last = end;
    --last;
    return utf8_range(begin.coord(), last.coord());
}

template <WordType word_type>
Optional<Selection> select_to_next_word_end(const Context& context, const Selection& selection)
{
    const auto extra = get_extra_word_chars(context);
    const Buffer& buffer = context.buffer();
    CharIterator begin{buffer, selection.cursor()};
    if ((begin + 1).at_end()) return {};
    if (categorize<word_type>(*begin, extra) != categorize<word_type>(*(begin + 1), extra))
        ++begin;
    if (not skip_while(begin, is_eol)) return {};

    CharIterator end = begin;
    skip_while(end, is_horizontal_blank);
    auto is_word_char = [&](Codepoint c) { return is_word<word_type>(c, extra); };
    auto is_punct = [&](Codepoint c) { return word_type == Word and is_punctuation(c, extra); };
    if (is_word_char(*end))
        skip_while(end, is_word_char);
    else if (is_punct(*end))
        skip_while(end, is_punct);

    CharIterator last = end;
    --last;
    return utf8_range(begin.coord(), last.coord());
}

template <WordType word_type>
Optional<Selection> select_to_previous_word(const Context& context, const Selection& selection)
{
    const auto extra = get_extra_word_chars(context);
    const Buffer& buffer = context.buffer();
    CharIterator begin{buffer, selection.cursor()};
    if (begin.at_begin()) return {};

    CharIterator before = begin;
    --before;
    if (categorize<word_type>(*begin, extra) != categorize<word_type>(*before, extra)) begin = before;
    skip_while_reverse(begin, is_eol);

    CharIterator end = begin;
    bool with_end = skip_while_reverse(end, is_horizontal_blank);
    auto is_word_char = [&](Codepoint c) { return is_word<word_type>(c, extra); };
    auto is_punct = [&](Codepoint c) { return word_type == Word and is_punctuation(c, extra); };
    if (is_word_char(*end))
        with_end = skip_while_reverse(end, is_word_char);
    else if (is_punct(*end))
        with_end = skip_while_reverse(end, is_punct);

    return utf8_range(begin.coord(), with_end ? end.coord() : (end + 1).coord());
}

template Optional<Selection> select_to_next_word<Word>(const Context&, const Selection&);
template Optional<Selection> select_to_next_word<WORD>(const Context&, const Selection&);
template Optional<Selection> select_to_next_word_end<Word>(const Context&, const Selection&);
template Optional<Selection> select_to_next_word_end<WORD>(const Context&, const Selection&);
template Optional<Selection> select_to_previous_word<Word>(const Context&, const Selection&);
template Optional<Selection> select_to_previous_word<WORD>(const Context&, const Selection&);

template <bool only_move>
Optional<Selection> select_to_line_end(const Context& context, const Selection& selection)
{
    const Buffer& buffer = context.buffer();
    const BufferCoord begin = selection.cursor();
    const LineCount line = begin.line;
    BufferIterator last_byte = buffer.iterator_at({line, buffer[line].length() - 1});
    utf8::to_previous(last_byte, buffer.iterator_at({line, 0}));
    BufferCoord end = last_byte.coord();
    if (end < begin) end = begin;
    return Selection{only_move ? end : begin,
                     BufferCoordAndTarget{end, std::numeric_limits<int>::max() - 1, -1}};
}

template <bool only_move>
Optional<Selection> select_to_line_begin(const Context&, const Selection& selection)
{
    const BufferCoord begin = selection.cursor();
    const BufferCoord end{begin.line, 0};
    return Selection{only_move ? end : begin, end};
}

template Optional<Selection> select_to_line_end<false>(const Context&, const Selection&);
template Optional<Selection> select_to_line_end<true>(const Context&, const Selection&);
template Optional<Selection> select_to_line_begin<false>(const Context&, const Selection&);
template Optional<Selection> select_to_line_begin<true>(const Context&, const Selection&);

Optional<Selection> select_to_first_non_blank(const Context& context, const Selection& selection)
{
    const StringView line = context.buffer()[selection.cursor().line];
    ByteCount column = 0;
    while (column < line.length() - 1 and
           (line[column] == ' ' or line[column] == '\t' or line[column] == '\f'))
        ++column;
    return Selection{BufferCoord{selection.cursor().line, column}};
}

Optional<Selection> select_lines(const Context& context, const Selection& selection)
{
    const Buffer& buffer = context.buffer();
    BufferCoord anchor = selection.anchor();
    BufferCoord cursor = selection.cursor();
    BufferCoord& to_line_start = anchor <= cursor ? anchor : cursor;
    BufferCoord& to_line_end = anchor <= cursor ? cursor : anchor;
    to_line_start.column = 0;
    to_line_end.column = buffer[to_line_end.line].length() - 1;
    return Selection{anchor, BufferCoordAndTarget{cursor, whole_line_target, -1}};
}

Optional<Selection> trim_partial_lines(const Context& context, const Selection& selection)
{
    const Buffer& buffer = context.buffer();
    BufferCoord anchor = selection.anchor();
    BufferCoord cursor = selection.cursor();
    BufferCoord& to_line_start = anchor <= cursor ? anchor : cursor;
    BufferCoord& to_line_end = anchor <= cursor ? cursor : anchor;
    if (to_line_start.column != 0) to_line_start = {to_line_start.line + 1, 0};
    if (to_line_end.column != buffer[to_line_end.line].length() - 1)
    {
        if (to_line_end.line == 0) return {};
        const LineCount prev_line = to_line_end.line - 1;
        to_line_end = {prev_line, buffer[prev_line].length() - 1};
    }
    if (to_line_start > to_line_end) return {};
    return Selection{anchor, BufferCoordAndTarget{cursor, whole_line_target, -1}};
}

} // namespace Jexmire
