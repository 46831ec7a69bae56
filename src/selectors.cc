// Selectors by words, lines and regex, walking buffer text code point by
// code point.

#include "selectors.hh"

#include "buffer_utils.hh"
#include "event_manager.hh"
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

// Steps 1 to 4 of the forward word motions: the start of the run after the
// cursor, past newlines; nothing at the buffer's end.
template <WordType word_type>
Optional<CharIterator> next_word_start(const Buffer& buffer, const Selection& selection,
                                       ConstArrayView<Codepoint> extra)
{
    CharIterator begin{buffer, selection.cursor()};
    if ((begin + 1).at_end()) return {};
    if (categorize<word_type>(*begin, extra) != categorize<word_type>(*(begin + 1), extra))
        ++begin;
    if (not skip_while(begin, is_eol)) return {};
    return begin;
}

// Skips the run of word characters, or of punctuation, that `c` belongs to,
// from `it` forward or backward; other characters skip nothing. What the
// skip returned, or `otherwise` when there was none.
template <WordType word_type, bool forward>
bool skip_run_of(Codepoint c, CharIterator& it, ConstArrayView<Codepoint> extra, bool otherwise)
{
    auto is_word_char = [&](Codepoint cp) { return is_word<word_type>(cp, extra); };
    auto is_punct = [&](Codepoint cp) { return word_type == Word and is_punctuation(cp, extra); };
    auto skip = [&](auto cond)
    {
        if constexpr (forward)
            return skip_while(it, cond);
        else
            return skip_while_reverse(it, cond);
    };
    if (is_word_char(c)) return skip(is_word_char);
    if (is_punct(c)) return skip(is_punct);
    return otherwise;
}

// To the next word start (the blanks after the word included) or, with
// `to_word_end`, the next word end (the blanks before it included).
template <WordType word_type, bool to_word_end>
Optional<Selection> select_forward(const Buffer& buffer, const Selection& selection,
                                   ConstArrayView<Codepoint> extra)
{
    const auto start = next_word_start<word_type>(buffer, selection, extra);
    if (not start) return {};
    const CharIterator begin = *start;

    CharIterator end = begin;
    if constexpr (to_word_end)
    {
        skip_while(end, is_horizontal_blank);
        skip_run_of<word_type, true>(*end, end, extra, true);
    }
    else
    {
        ++end;
        skip_run_of<word_type, true>(*begin, end, extra, true);
        skip_while(end, is_horizontal_blank);
    }

    CharIterator last = end;
    --last;
    return utf8_range(begin.coord(), last.coord());
}

template <WordType word_type>
Optional<Selection> word_start_after(const Buffer& buffer, const Selection& selection,
                                     ConstArrayView<Codepoint> extra)
{
    return select_forward<word_type, false>(buffer, selection, extra);
}

template <WordType word_type>
Optional<Selection> word_end_after(const Buffer& buffer, const Selection& selection,
                                   ConstArrayView<Codepoint> extra)
{
    return select_forward<word_type, true>(buffer, selection, extra);
}

template <WordType word_type>
Optional<Selection> select_to_next_word(const Context& context, const Selection& selection)
{
    return word_start_after<word_type>(context.buffer(), selection, get_extra_word_chars(context));
}

template <WordType word_type>
Optional<Selection> select_to_next_word_end(const Context& context, const Selection& selection)
{
    return word_end_after<word_type>(context.buffer(), selection, get_extra_word_chars(context));
}

template <WordType word_type>
Optional<Selection> select_to_previous_word(const Context& context, const Selection& selection)
{
    return word_start_before<word_type>(context.buffer(), selection,
                                        get_extra_word_chars(context));
}

template <WordType word_type>
Optional<Selection> word_start_before(const Buffer& buffer, const Selection& selection,
                                      ConstArrayView<Codepoint> extra)
{
    CharIterator begin{buffer, selection.cursor()};
    if (begin.at_begin()) return {};

    CharIterator before = begin;
    --before;
    if (categorize<word_type>(*begin, extra) != categorize<word_type>(*before, extra)) begin = before;
    skip_while_reverse(begin, is_eol);

    CharIterator end = begin;
    bool with_end = skip_while_reverse(end, is_horizontal_blank);
    with_end = skip_run_of<word_type, false>(*end, end, extra, with_end);

    return utf8_range(begin.coord(), with_end ? end.coord() : (end + 1).coord());
}

template Optional<Selection> select_to_next_word<Word>(const Context&, const Selection&);
template Optional<Selection> select_to_next_word<WORD>(const Context&, const Selection&);
template Optional<Selection> select_to_next_word_end<Word>(const Context&, const Selection&);
template Optional<Selection> select_to_next_word_end<WORD>(const Context&, const Selection&);
template Optional<Selection> select_to_previous_word<Word>(const Context&, const Selection&);
template Optional<Selection> select_to_previous_word<WORD>(const Context&, const Selection&);
template Optional<Selection> word_start_after<Word>(const Buffer&, const Selection&,
                                                    ConstArrayView<Codepoint>);
template Optional<Selection> word_start_after<WORD>(const Buffer&, const Selection&,
                                                    ConstArrayView<Codepoint>);
template Optional<Selection> word_end_after<Word>(const Buffer&, const Selection&,
                                                  ConstArrayView<Codepoint>);
template Optional<Selection> word_end_after<WORD>(const Buffer&, const Selection&,
                                                  ConstArrayView<Codepoint>);
template Optional<Selection> word_start_before<Word>(const Buffer&, const Selection&,
                                                     ConstArrayView<Codepoint>);
template Optional<Selection> word_start_before<WORD>(const Buffer&, const Selection&,
                                                     ConstArrayView<Codepoint>);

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

// ---- Regex selection ---------------------------------------------------------

namespace
{

template <typename Results>
CaptureList captures_of(const Buffer& buffer, const Results& match)
{
    CaptureList captures;
    captures.reserve(match.size());
    for (const auto& group : match)
        captures.push_back(group.matched ? buffer.string(group.first.coord(), group.second.coord()) : String{});
    return captures;
}

void urgent_idle()
{
    EventManager::handle_urgent_events();
}

void check_capture(const Regex& regex, int capture_idx)
{
    if (capture_idx < 0 or capture_idx > (int)regex.mark_count())
        throw runtime_error("invalid capture number");
}

// The search of the whole buffer after a search from `pos` found nothing:
// only the matches that one could not have found (starting before `pos`
// forwards, ending at or after it backwards) are looked for, so that a
// buffer without a match is read once, not twice.
template <RegexMode mode>
bool search_wrapped(const Buffer& buffer, const BufferIterator& pos,
                    MatchResults<BufferIterator>& matches, const Regex& regex)
{
    const BufferIterator begin = buffer.begin();
    const BufferIterator end = buffer.end();
    auto flags = match_flags(buffer, begin, end);
    if constexpr (mode == RegexMode::Backward) flags = flags | RegexExecFlags::NotInitialNull;
    ThreadedRegexVM<BufferIterator, mode | RegexMode::Search> vm{*regex.impl()};
    matches.values().clear();
    if (not vm.exec_limited(begin, end, begin, end, pos, flags, urgent_idle)) return false;
    const auto captures = vm.captures();
    matches.values().assign(captures.begin(), captures.end());
    return true;
}

BufferIterator after_max(const Buffer& buffer, const Selection& sel)
{
    auto it = buffer.iterator_at(sel.max());
    if (it != buffer.end()) utf8::to_next(it, buffer.end());
    return it;
}

// The last character of [first, end), or `first` when the range is empty:
// where a selection of that text ends.
BufferCoord last_char_of(BufferIterator first, BufferIterator end)
{
    if (first != end) utf8::to_previous(end, first);
    return end.coord();
}

} // namespace

RegexExecFlags match_flags(const Buffer& buffer, const BufferIterator& begin,
                           const BufferIterator& end)
{
    const BufferCoord begin_coord = begin.coord();
    const BufferCoord end_coord = end.coord();
    const bool eol = end_coord.line >= buffer.line_count() or
                     end_coord.column == buffer[end_coord.line].length() - 1;
    return match_flags(begin_coord.column == 0, eol, is_bow(buffer, begin_coord),
                       is_eow(buffer, end_coord));
}

Selection find_next_match(const Context& context, const Selection& sel, const Regex& regex,
                          RegexMode mode, bool& wrapped)
{
    const Buffer& buffer = context.buffer();
    const bool forward = (bool)(mode & RegexMode::Forward);
    const BufferIterator begin = buffer.begin();
    const BufferIterator end = buffer.end();
    MatchResults<BufferIterator> matches;
    bool found = false;
    wrapped = false;

    if (forward)
    {
        const BufferIterator pos = after_max(buffer, sel);
        if (pos != end)
            found = regex_search<BufferIterator, RegexMode::Forward>(
                pos, end, begin, end, matches, regex, match_flags(buffer, pos, end), urgent_idle);
        // From the end, what the wrap leaves out is an empty match at the
        // end, which is no match either.
        if (not found)
        {
            wrapped = true;
            found = search_wrapped<RegexMode::Forward>(buffer, pos, matches, regex);
        }
    }
    else
    {
        const BufferIterator pos = buffer.iterator_at(sel.min());
        if (pos != begin)
            found = regex_search<BufferIterator, RegexMode::Backward>(
                begin, pos, begin, end, matches, regex,
                match_flags(buffer, begin, pos) | RegexExecFlags::NotInitialNull, urgent_idle);
        if (not found)
        {
            wrapped = true;
            found = search_wrapped<RegexMode::Backward>(buffer, pos, matches, regex);
        }
    }

    if (not found or matches[0].first == end)
        throw runtime_error(format("no matches found: '{}'", regex.str()));

    CaptureList captures = captures_of(buffer, matches);
    const BufferCoord match_begin = matches[0].first.coord();
    const BufferCoord match_end = last_char_of(matches[0].first, matches[0].second);
    return forward ? Selection{match_begin, BufferCoordAndTarget{match_end}, std::move(captures)}
                   : Selection{match_end, BufferCoordAndTarget{match_begin}, std::move(captures)};
}

Vector<Selection, MemoryDomain::Selections> select_matches(const Buffer& buffer,
                                                           ConstArrayView<Selection> selections,
                                                           const Regex& regex, int capture_idx)
{
    check_capture(regex, capture_idx);
    ThreadedRegexVM<BufferIterator, RegexMode::Forward | RegexMode::Search> vm{*regex.impl()};

    Vector<Selection, MemoryDomain::Selections> result;
    for (auto& sel : selections)
    {
        const BufferIterator sel_beg = buffer.iterator_at(sel.min());
        const BufferIterator sel_end = after_max(buffer, sel);
        auto idle = urgent_idle;
        RegexIterator<BufferIterator, RegexMode::Forward, decltype(vm), decltype(idle)> matches{
            sel_beg, sel_end, vm, match_flags(buffer, sel_beg, sel_end), idle};
        for (auto& match : matches)
        {
            const auto group = match[capture_idx];
            const BufferIterator group_begin = group.first;
            const BufferIterator group_end = group.second;
            if (not group.matched or group_begin == sel_end) continue;

            const BufferCoord last = last_char_of(group_begin, group_end);
            result.push_back(
                keep_direction(Selection{group_begin.coord(), BufferCoordAndTarget{last}, captures_of(buffer, match)}, sel));
        }
    }
    if (result.empty()) throw runtime_error("nothing selected");
    std::sort(result.begin(), result.end(), compare_selections);
    return result;
}

Vector<Selection, MemoryDomain::Selections> split_on_matches(const Buffer& buffer,
                                                             ConstArrayView<Selection> selections,
                                                             const Regex& regex, int capture_idx)
{
    check_capture(regex, capture_idx);
    ThreadedRegexVM<BufferIterator, RegexMode::Forward | RegexMode::Search> vm{*regex.impl()};

    Vector<Selection, MemoryDomain::Selections> result;
    for (auto& sel : selections)
    {
        const BufferIterator sel_beg = buffer.iterator_at(sel.min());
        const BufferIterator sel_end = after_max(buffer, sel);
        BufferIterator begin = sel_beg;
        RegexIterator<BufferIterator, RegexMode::Forward, decltype(vm)> matches{
            sel_beg, sel_end, vm, match_flags(buffer, sel_beg, sel_end)};
        for (auto& match : matches)
        {
            const auto group = match[capture_idx];
            const BufferIterator start = group.first;
            const BufferIterator stop = group.second;
            if (not group.matched or start == buffer.end()) continue;
            if (start != sel_beg)
            {
                const BufferCoord last = last_char_of(begin, start);
                result.push_back(keep_direction(Selection{begin.coord(), BufferCoordAndTarget{last}}, sel));
            }
            begin = stop;
        }
        if (begin.coord() <= sel.max())
            result.push_back(keep_direction(Selection{begin.coord(), BufferCoordAndTarget{sel.max()}}, sel));
    }
    if (result.empty()) throw runtime_error("nothing selected");
    return result;
}

// ---- end of regex selection ----------------------------------------------------

} // namespace Jexmire
