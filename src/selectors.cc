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
    // The bounds are those of the whole buffer, so a walk may leave the selection it started from.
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
    // Works on a copy, one code point at a time, and leaves this position where it is; zero or a
    // negative n gives the same position back.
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
    // Tells where the walk ended, not whether it moved: a walk that starts on a character failing
    // `cond` returns true without a step.
    return not it.at_end();
}

// Steps back while `cond` holds; the condition at the final position.
template <typename Cond>
bool skip_while_reverse(CharIterator& it, Cond cond)
{
    while (not it.at_begin() and cond(*it)) --it;
    // The loop leaves the buffer's first character untested, so the condition is asked once more.
    // True means `it` is itself part of the run; false means it stands one character before the
    // run, and callers that want the run's first character step forward again.
    return cond(*it);
}

// `first` becomes the anchor and `last` the cursor, so a backward motion passes the greater
// position first.
Selection utf8_range(BufferCoord first, BufferCoord last)
{
    return Selection{first, last};
}

// One more than the target column select_to_line_end gives its cursor, so a cursor of a whole line
// selection can be told from one that was sent to the line's end.
constexpr ColumnCount whole_line_target{std::numeric_limits<int>::max()};

} // namespace

// The result is a view and not a copy: use it within the call that asked for it, while the
// option's value stays as it is.
ConstArrayView<Codepoint> get_extra_word_chars(const Context& context)
{
    return context.options()["extra_word_chars"].get<Vector<Codepoint, MemoryDomain::Options>>();
}

// Gives `sel` the direction of `reference` by swapping its ends, and keeps its captures. With sel
// 2.0,2.4 and a reference whose cursor lies before its anchor, the result is 2.4,2.0. A
// one-character reference counts as forward.
Selection keep_direction(Selection sel, const Selection& reference)
{
    const bool backward = sel.cursor() < sel.anchor();
    const bool reference_backward = reference.cursor() < reference.anchor();
    if (backward != reference_backward)
    {
        const BufferCoord anchor = sel.anchor();
        sel.anchor() = sel.cursor();
        // Assigning through the base class changes line and column and leaves the cursor's target
        // columns as they were.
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
    // Covers a cursor on the last character as well as one at the end itself, and makes sure that
    // the comparison below has a next character to read.
    if ((begin + 1).at_end()) return {};
    // A cursor on the last character of a run moves into the next run, or a repeated motion would
    // start with the character it ended on. In "foo bar" a cursor on the blank at 3 starts at 4,
    // while one on column 0 stays there, since 'f' and 'o' are of one category.
    if (categorize<word_type>(*begin, extra) != categorize<word_type>(*(begin + 1), extra))
        ++begin;
    // False means that nothing but newlines was left up to the buffer's end, so there is no run to
    // select.
    if (not skip_while(begin, is_eol)) return {};
    return begin;
}

// Skips the run of word characters, or of punctuation, that `c` belongs to,
// from `it` forward or backward; other characters skip nothing. What the
// skip returned, or `otherwise` when there was none.
template <WordType word_type, bool forward>
bool skip_run_of(Codepoint c, CharIterator& it, ConstArrayView<Codepoint> extra, bool otherwise)
{
    // The run's kind is judged from `c`, which the caller may have read at another place than
    // `it`.
    auto is_word_char = [&](Codepoint cp) { return is_word<word_type>(cp, extra); };
    // With WORD there is no separate punctuation run: a character that is not a word character
    // then goes straight to `otherwise`.
    auto is_punct = [&](Codepoint cp) { return word_type == Word and is_punctuation(cp, extra); };
    auto skip = [&](auto cond)
    {
        // The result means different things in the two directions: forward, that the buffer's end
        // was not reached; backward, that the character at the final position still belongs to the
        // run.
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
    // Over "foo  bar" with the cursor on 0, the word start motion selects 0 to 4 and the word end
    // motion 0 to 2. With the cursor on 2 the start moves to 3, and the word end motion selects 3
    // to 7, the blanks first.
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
        // The first step is taken without a test, so the selection holds at least one character
        // even when `begin` is on a blank, where the run skip does nothing and the blank skip
        // takes the rest.
        ++end;
        skip_run_of<word_type, true>(*begin, end, extra, true);
        skip_while(end, is_horizontal_blank);
    }

    // `end` is one past the text, while both ends of a selection are included, hence the step
    // back.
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

// The mirror image of the forward motions: the anchor is at or just before the old cursor, and the
// new cursor goes back over blanks and then over one run. In "foo bar" with the cursor on 4, the
// anchor becomes 3 and the cursor 0. A cursor at the buffer's start yields nothing.
template <WordType word_type>
Optional<Selection> word_start_before(const Buffer& buffer, const Selection& selection,
                                      ConstArrayView<Codepoint> extra)
{
    CharIterator begin{buffer, selection.cursor()};
    if (begin.at_begin()) return {};

    CharIterator before = begin;
    --before;
    // A cursor on the first character of a run starts from the character before it, so that
    // repeated motions advance by a word each time.
    if (categorize<word_type>(*begin, extra) != categorize<word_type>(*before, extra)) begin = before;
    skip_while_reverse(begin, is_eol);

    CharIterator end = begin;
    // `with_end` says whether the character under `end` belongs to the selection. That is so when
    // the buffer's start stopped the walk inside the blanks.
    bool with_end = skip_while_reverse(end, is_horizontal_blank);
    // When the character before the blanks starts no run, the answer of the blank skip is passed
    // through as `otherwise` and stays in force.
    with_end = skip_run_of<word_type, false>(*end, end, extra, with_end);

    // If the walk stopped on a character outside the run, the cursor goes one forward. In " foo"
    // with the cursor on 3 the walk stops on the blank at 0, and the selection's cursor becomes 1.
    return utf8_range(begin.coord(), with_end ? end.coord() : (end + 1).coord());
}

// The template bodies are in this source file, so the variants used elsewhere have to be
// instantiated here; another word type would need its own line for each function.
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

// With `only_move` the result is a single character at the line's end, otherwise it reaches there
// from the old cursor. The old anchor is dropped in both cases.
template <bool only_move>
Optional<Selection> select_to_line_end(const Context& context, const Selection& selection)
{
    const Buffer& buffer = context.buffer();
    const BufferCoord begin = selection.cursor();
    const LineCount line = begin.line;
    // Starts on the newline, the line's last byte, and steps back one code point: in "abc\n" from
    // 3 to 2. The bound at column 0 keeps an empty line on its newline instead of going to the
    // line before.
    BufferIterator last_byte = buffer.iterator_at({line, buffer[line].length() - 1});
    utf8::to_previous(last_byte, buffer.iterator_at({line, 0}));
    BufferCoord end = last_byte.coord();
    // With the cursor on the newline, the last character lies before it; the cursor then stays
    // put, so this motion does not go backward.
    if (end < begin) end = begin;
    return Selection{only_move ? end : begin,
                     BufferCoordAndTarget{end, std::numeric_limits<int>::max() - 1, -1}};
}

// Keeps the cursor on its line and puts it on column 0, which gives a backward selection unless it
// was there already or `only_move` collapses it.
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
    // Stopping one short of the length leaves the newline out of the scan, so a line of blanks
    // ends on its newline and no column beyond the line is read. In "  \tx\n" the result is column
    // 3.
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
    // The references name the two local ends in buffer order, so the columns can be changed
    // without regard to direction, and `anchor` and `cursor` keep their roles. Both are bound
    // before any change, which might alter the comparison.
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
    // This may name a line after the buffer's last one. No text is read there: the order test at
    // the end rejects such a start, since it lies beyond the selection's end.
    if (to_line_start.column != 0) to_line_start = {to_line_start.line + 1, 0};
    if (to_line_end.column != buffer[to_line_end.line].length() - 1)
    {
        // The first line has no line before it to fall back to, so the partial end leaves no full
        // line.
        if (to_line_end.line == 0) return {};
        const LineCount prev_line = to_line_end.line - 1;
        to_line_end = {prev_line, buffer[prev_line].length() - 1};
    }
    // The start moved down and the end moved up past each other, so no complete line lies between
    // them.
    if (to_line_start > to_line_end) return {};
    return Selection{anchor, BufferCoordAndTarget{cursor, whole_line_target, -1}};
}

// ---- Regex selection ---------------------------------------------------------

namespace
{

// Entry i holds the text of group i, and entry 0 the whole match. A group that took no part adds
// an empty string instead of being left out, so that the later groups keep their numbers.
template <typename Results>
CaptureList captures_of(const Buffer& buffer, const Results& match)
{
    CaptureList captures;
    captures.reserve(match.size());
    for (const auto& group : match)
        captures.push_back(group.matched ? buffer.string(group.first.coord(), group.second.coord()) : String{});
    return captures;
}

// Handed to the regex searches as their idle function, so that urgent events can be handled while
// a long search runs.
void urgent_idle()
{
    EventManager::handle_urgent_events();
}

// Number 0, the whole match, and the last group are both accepted: with a mark_count() of 2 the
// numbers 0, 1 and 2 pass. Callers check before they search, so a bad number fails even where
// nothing would match.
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
    // The flags describe the whole buffer, since the range searched is the whole buffer too, and
    // not the part behind or before `pos`.
    auto flags = match_flags(buffer, begin, end);
    if constexpr (mode == RegexMode::Backward) flags = flags | RegexExecFlags::NotInitialNull;
    ThreadedRegexVM<BufferIterator, mode | RegexMode::Search> vm{*regex.impl()};
    // Clears what the first search may have left, so that a failure here leaves no old groups
    // behind.
    matches.values().clear();
    if (not vm.exec_limited(begin, end, begin, end, pos, flags, urgent_idle)) return false;
    // The VM is local to this call, so its captures are copied into `matches` before it goes away.
    const auto captures = vm.captures();
    matches.values().assign(captures.begin(), captures.end());
    return true;
}

// Turns the included end of a selection into the excluded end of a range. The step is a whole code
// point: with max() on a two-byte character at column 4 the result is column 6. At the buffer's
// end there is no step.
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
    // `end` is the function's own copy. The range [2, 5) of ASCII text gives 4; the empty range
    // [3, 3) gives 3, so an empty match is selected as the one character at its position.
    if (first != end) utf8::to_previous(end, first);
    return end.coord();
}

} // namespace

// Looks at the buffer around the two positions, so that a search over a part of it knows whether
// the part's edges are real line and word edges or lie in the middle of one.
RegexExecFlags match_flags(const Buffer& buffer, const BufferIterator& begin,
                           const BufferIterator& end)
{
    const BufferCoord begin_coord = begin.coord();
    const BufferCoord end_coord = end.coord();
    // The line number is tested first: at the buffer's end there may be no such line to index.
    const bool eol = end_coord.line >= buffer.line_count() or
                     end_coord.column == buffer[end_coord.line].length() - 1;
    return match_flags(begin_coord.column == 0, eol, is_bow(buffer, begin_coord),
                       is_eow(buffer, end_coord));
}

// Searches from the selection outward in the direction of `mode` and then, if need be, around the
// buffer's end. Only the position of `sel` matters, its direction does not. `wrapped` is reset on
// entry, and the call throws when both searches fail.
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
        // Starting behind the selection's last character keeps the search from finding the
        // selected text again.
        const BufferIterator pos = after_max(buffer, sel);
        if (pos != end)
            found = regex_search<BufferIterator, RegexMode::Forward>(
                pos, end, begin, end, matches, regex, match_flags(buffer, pos, end), urgent_idle);
        // From the end, what the wrap leaves out is an empty match at the
        // end, which is no match either.
        if (not found)
        {
            // Set before the second search, so it is also true when that one finds nothing and the
            // function throws.
            wrapped = true;
            found = search_wrapped<RegexMode::Forward>(buffer, pos, matches, regex);
        }
    }
    else
    {
        // Backwards the range ends where the selection starts, so the selected text itself is left
        // out.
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

    // `found` is tested first because `matches` may be empty after a failed search. A match
    // starting at the buffer's end has no character to select and counts as none.
    if (not found or matches[0].first == end)
        throw runtime_error(format("no matches found: '{}'", regex.str()));

    CaptureList captures = captures_of(buffer, matches);
    const BufferCoord match_begin = matches[0].first.coord();
    const BufferCoord match_end = last_char_of(matches[0].first, matches[0].second);
    // The cursor is put at the far side in the direction of the search: on the match's last
    // character forwards, on its first backwards.
    return forward ? Selection{match_begin, BufferCoordAndTarget{match_end}, std::move(captures)}
                   : Selection{match_end, BufferCoordAndTarget{match_begin}, std::move(captures)};
}

// Searches each selection by itself and selects group `capture_idx` of every match, with the
// direction of the selection it came from. Each result carries the text of all groups, not just of
// the chosen one. The result is sorted but not merged.
Vector<Selection, MemoryDomain::Selections> select_matches(const Buffer& buffer,
                                                           ConstArrayView<Selection> selections,
                                                           const Regex& regex, int capture_idx)
{
    check_capture(regex, capture_idx);
    // One VM serves all the selections, so the regex's program is set up once and not for each
    // selection.
    ThreadedRegexVM<BufferIterator, RegexMode::Forward | RegexMode::Search> vm{*regex.impl()};

    Vector<Selection, MemoryDomain::Selections> result;
    for (auto& sel : selections)
    {
        const BufferIterator sel_beg = buffer.iterator_at(sel.min());
        const BufferIterator sel_end = after_max(buffer, sel);
        // Copying the function into a variable turns it into a pointer, the type the iterator's
        // template argument is deduced from.
        auto idle = urgent_idle;
        RegexIterator<BufferIterator, RegexMode::Forward, decltype(vm), decltype(idle)> matches{
            sel_beg, sel_end, vm, match_flags(buffer, sel_beg, sel_end), idle};
        for (auto& match : matches)
        {
            const auto group = match[capture_idx];
            const BufferIterator group_begin = group.first;
            const BufferIterator group_end = group.second;
            // An optional group may be absent from a match. A group starting at the range's end
            // lies behind the selection, and taking it would select the next character: with x*
            // over "ab", the empty match after 'b' is dropped.
            if (not group.matched or group_begin == sel_end) continue;

            const BufferCoord last = last_char_of(group_begin, group_end);
            result.push_back(
                keep_direction(Selection{group_begin.coord(), BufferCoordAndTarget{last}, captures_of(buffer, match)}, sel));
        }
    }
    // A selection list must hold at least one selection, so finding none is an error and not an
    // empty result.
    if (result.empty()) throw runtime_error("nothing selected");
    // Matches of sorted, disjoint selections come in order already.
    if (not std::is_sorted(result.begin(), result.end(), compare_selections))
        std::sort(result.begin(), result.end(), compare_selections);
    return result;
}

// Selects what lies between the matches. In "a,b,c" split on a comma, the pieces are columns 0, 2
// and 4. Pieces carry no captures and take the direction of the selection they were cut from.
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
        // Start of the piece being built; each match that cuts moves it to the end of its group.
        BufferIterator begin = sel_beg;
        RegexIterator<BufferIterator, RegexMode::Forward, decltype(vm)> matches{
            sel_beg, sel_end, vm, match_flags(buffer, sel_beg, sel_end)};
        for (auto& match : matches)
        {
            const auto group = match[capture_idx];
            const BufferIterator start = group.first;
            const BufferIterator stop = group.second;
            // An absent group cuts nothing, and neither does one at the buffer's end.
            if (not group.matched or start == buffer.end()) continue;
            // An empty match where the last piece ended cuts nothing; a piece
            // there would repeat the next one's first character.
            if (start == stop and start == begin) continue;
            // A match at the selection's very start has no piece before it. Two matches side by
            // side have an empty piece between them, which becomes one character: in "a,,b" the
            // second comma, column 2, is a piece of its own.
            if (start != sel_beg)
            {
                const BufferCoord last = last_char_of(begin, start);
                result.push_back(keep_direction(Selection{begin.coord(), BufferCoordAndTarget{last}}, sel));
            }
            begin = stop;
        }
        // The text after the last match, or the whole selection when nothing matched. When a match
        // ended with the selection, `begin` is already past max() and no piece is added.
        if (begin.coord() <= sel.max())
            result.push_back(keep_direction(Selection{begin.coord(), BufferCoordAndTarget{sel.max()}}, sel));
    }
    // Happens when, for instance, each selection is covered by one single match.
    if (result.empty()) throw runtime_error("nothing selected");
    // Pieces come in the order of the selections passed in; unlike select_matches there is no
    // sorting here.
    return result;
}

// ---- end of regex selection ----------------------------------------------------

// ---- Matching pairs and select-to ---------------------------------------------

template <bool forward>
Optional<Selection> select_matching(const Context& context, const Selection& selection)
{
    // A flat list in which an opening character at an even index is followed by its closing one.
    const auto& pairs =
        context.options()["matching_pairs"].get<Vector<Codepoint, MemoryDomain::Options>>();
    // -1 for a character that belongs to no pair; if a character is listed twice, the first place
    // counts.
    auto index_of = [&](Codepoint c) -> int
    {
        auto it = std::find(pairs.begin(), pairs.end(), c);
        return it == pairs.end() ? -1 : (int)(it - pairs.begin());
    };

    CharIterator it{context.buffer(), selection.cursor()};
    // Looks for the first pair character from the cursor on, the cursor's own included. The end is
    // tested before the character is read.
    if constexpr (forward)
    {
        while (true)
        {
            if (it.at_end()) return {};
            if (index_of(*it) >= 0) break;
            ++it;
        }
    }
    else
    {
        // The same towards the buffer's start. The character is read first here, so that one at
        // the very start is still considered.
        while (index_of(*it) < 0)
        {
            if (it.at_begin()) return {};
            --it;
        }
    }

    // The selection starts at the pair character that was found, which may lie away from the old
    // cursor.
    const CharIterator begin = it;
    const int index = index_of(*it);
    // An odd list is refused where the option is set; a lone last entry has
    // no partner.
    if (index % 2 == 0 and index + 1 >= (int)pairs.size()) return {};
    // Taking off the remainder leads from either member to the opening one: in a list ( ) [ ] the
    // character ] has index 3, so its pair is at 2 and 3.
    const Codepoint opening = pairs[index - index % 2];
    const Codepoint closing = pairs[index - index % 2 + 1];
    // The walk begins on the pair character itself, which raises the level to 1, so 0 is reached
    // at its partner and not before. In "(a(b))" from column 0 the level goes 1, 2, 1, 0 and the
    // partner is column 5.
    int level = 0;
    if (index % 2 == 0)
    {
        while (true)
        {
            // The buffer ended before the pair was closed, so nothing is selected.
            if (it.at_end()) return {};
            const Codepoint c = *it;
            if (c == opening)
                ++level;
            else if (c == closing and --level == 0)
                break;
            ++it;
        }
    }
    else
    {
        // The mirrored walk, with closing characters raising the level. The start is tested after
        // the character, because the partner may be the buffer's first one.
        while (true)
        {
            const Codepoint c = *it;
            if (c == closing)
                ++level;
            else if (c == opening and --level == 0)
                break;
            if (it.at_begin()) return {};
            --it;
        }
    }
    return Selection{begin.coord(), it.coord()};
}

template Optional<Selection> select_matching<true>(const Context&, const Selection&);
template Optional<Selection> select_matching<false>(const Context&, const Selection&);

// Extends from the cursor to the count-th `c` after it, or to just before it. In "a,b,c" from
// column 0, a comma and a count of 2 select 0 to 3, or 0 to 2 when not inclusive. A count of 0 or
// less acts like 1, as the body runs before the test.
Optional<Selection> select_to(const Context& context, const Selection& selection, Codepoint c,
                              int count, bool inclusive)
{
    const CharIterator begin{context.buffer(), selection.cursor()};
    CharIterator end = begin;
    do
    {
        // Stepping first leaves out a `c` under the cursor, and on later rounds the one just
        // found.
        ++end;
        skip_while(end, [c](Codepoint cur) { return cur != c; });
        // Fewer than `count` occurrences make the whole selection fail; there is no partial
        // result.
        if (end.at_end()) return {};
    } while (--count > 0);
    if (not inclusive) --end;
    return Selection{begin.coord(), end.coord()};
}

// The same towards the buffer's start, with the cursor on the lesser end. In "a,b,c" from column
// 4, a comma and a count of 2 reach column 1, or column 2 when not inclusive.
Optional<Selection> select_to_reverse(const Context& context, const Selection& selection,
                                      Codepoint c, int count, bool inclusive)
{
    const CharIterator begin{context.buffer(), selection.cursor()};
    if (begin.at_begin()) return {};
    CharIterator end = begin;
    do
    {
        const BufferCoord before = end.coord();
        --end;
        skip_while_reverse(end, [c](Codepoint cur) { return cur != c; });
        // The backward skip also stops at the buffer's first character without a match, so that
        // character has to be looked at to tell the two cases apart.
        if (end.at_begin() and *end != c) return {};
        // Only a `c` at the buffer's start leaves a pass in place, and every
        // further pass would too: a huge count must not spin there.
        if (end.coord() == before) break;
    } while (--count > 0);
    if (not inclusive) ++end;
    return Selection{begin.coord(), end.coord()};
}

// ---- Text objects ----------------------------------------------------------------

String option_to_string(ObjectFlags flags)
{
    String res;
    auto add = [&](ObjectFlags flag, StringView name)
    {
        if (not(flags & flag)) return;
        // The separator goes before each name but the first: to_begin with inner gives
        // "to_begin|inner", and no flag gives an empty string.
        if (not res.empty()) res += "|";
        res += name;
    };
    add(ObjectFlags::ToBegin, "to_begin");
    add(ObjectFlags::ToEnd, "to_end");
    add(ObjectFlags::Inner, "inner");
    return res;
}

namespace
{

// The byte-wise objects test single bytes: bytes of multi-byte characters
// are never blanks, digits or delimiters.
bool is_blank_byte(char c)
{
    return c == ' ' or c == '\t' or c == '\f';
}

bool is_blank_or_eol_byte(char c)
{
    return is_blank_byte(c) or c == '\n' or c == '\v' or c == '\r';
}

bool is_digit_byte(char c)
{
    return c >= '0' and c <= '9';
}

// A newline is not among these; select_sentence handles the newlines that end a sentence itself.
bool ends_sentence(char c)
{
    return c == '.' or c == ';' or c == '!' or c == '?';
}

// A whole object forward from first to last; one reaching only its
// beginning backward from the cursor's side.
Selection two_positions(BufferCoord first, BufferCoord last, ObjectFlags flags)
{
    // The cursor lands on the end that was asked for: on `last` when the end is wanted, else on
    // `first` with the anchor at `last`.
    if (flags & ObjectFlags::ToEnd) return Selection{first, last};
    return Selection{last, first};
}

// A byte position with the buffer's ends at hand.
struct ByteWalk
{
    // Unlike CharIterator this does no bounds checks of its own: the users step `it` byte by byte
    // and compare with `begin` and `end` themselves.
    ByteWalk(const Buffer& buffer, BufferCoord coord)
        : it{buffer.iterator_at(coord)}, begin{buffer.begin()}, end{buffer.end()}
    {
    }
    BufferIterator it, begin, end;
};

// One code point back, staying at the buffer's start.
void step_back_char(BufferIterator& it, const BufferIterator& begin)
{
    utf8::to_previous(it, begin);
}

} // namespace

template <WordType word_type>
Optional<Selection> select_word(const Context& context, const Selection& selection, int,
                                ObjectFlags flags)
{
    const ConstArrayView<Codepoint> extra = get_extra_word_chars(context);
    auto is_word_char = [extra](Codepoint c) { return is_word<word_type>(c, extra); };

    CharIterator first{context.buffer(), selection.cursor()};
    // A cursor that is not on a word character selects nothing; no word is looked for nearby.
    if (not is_word_char(*first)) return {};
    CharIterator last = first;
    if (flags & ObjectFlags::ToBegin)
    {
        // The walk back ended on a character outside the word, so the word starts one later. When
        // the word starts the buffer, no correction is needed.
        if (not skip_while_reverse(first, is_word_char)) ++first;
    }
    if (flags & ObjectFlags::ToEnd)
    {
        skip_while(last, is_word_char);
        // The blanks after the word belong to the whole object. In "foo bar" with the cursor on 1
        // the result is 0 to 3, and with Inner 0 to 2.
        if (not(flags & ObjectFlags::Inner)) skip_while(last, is_horizontal_blank);
        --last;
    }
    return two_positions(first.coord(), last.coord(), flags);
}

template Optional<Selection> select_word<Word>(const Context&, const Selection&, int, ObjectFlags);
template Optional<Selection> select_word<WORD>(const Context&, const Selection&, int, ObjectFlags);

Optional<Selection> select_number(const Context& context, const Selection& selection, int,
                                  ObjectFlags flags)
{
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    // A dot counts as part of the number unless Inner is set: in "12.5" with the cursor on the 5,
    // the whole object is "12.5" and the inner one "5".
    auto is_number = [inner](char c) { return is_digit_byte(c) or (not inner and c == '.'); };
    ByteWalk w{context.buffer(), selection.cursor()};
    BufferIterator first = w.it;
    if (not is_number(*first) and *first != '-') return {};
    BufferIterator last = first;
    if (flags & ObjectFlags::ToBegin)
    {
        while (first != w.begin and is_number(*first)) --first;
        // The walk stops on the byte before the digits. A minus there is kept as the sign; another
        // byte is stepped over again.
        if (not is_number(*first) and *first != '-' and first + 1 != w.end) ++first;
    }
    if (flags & ObjectFlags::ToEnd)
    {
        // With the cursor on the sign the digit loop would end at once, so the sign is passed
        // first.
        if (*last == '-') ++last;
        while (last != w.end and is_number(*last)) ++last;
        if (last != w.begin) --last;
    }
    return two_positions(first.coord(), last.coord(), flags);
}

Optional<Selection> select_sentence(const Context& context, const Selection& selection, int count,
                                    ObjectFlags flags)
{
    const bool to_begin = (bool)(flags & ObjectFlags::ToBegin);
    const bool to_end = (bool)(flags & ObjectFlags::ToEnd);
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    ByteWalk w{context.buffer(), selection.cursor()};
    BufferIterator first = w.it;
    BufferIterator last = first;
    // `count` is the number of extra passes, so 0 means one. The counter is wider than `count`, so
    // the loop can also end when `count` is the greatest int.
    for (long long pass = 0; pass <= count; ++pass)
    {
        const BufferCoord first_before = first.coord(), last_before = last.coord();
        // When only the beginning is wanted and the cursor is already at the start of a sentence,
        // this moves onto the end of the previous one, so that repeating the command goes on
        // backwards.
        if (not to_end and first != w.begin)
        {
            BufferIterator prev_non_blank = first - 1;
            while (prev_non_blank != w.begin and
                   (is_blank_byte(*prev_non_blank) or *prev_non_blank == '\n'))
                --prev_non_blank;
            if (ends_sentence(*prev_non_blank)) first = prev_non_blank;
        }
        // On the first pass the far end starts from the corrected position; later passes extend
        // the ends reached so far.
        if (pass == 0) last = first;
        if (to_begin)
        {
            // Tells a cursor in the blanks after a sentence from one in its text. Blanks belong to
            // the sentence before them, so a sentence end met before any text does not stop the
            // walk.
            bool saw_non_blank = false;
            while (first != w.begin)
            {
                const char cur = *first;
                const char prev = *(first - 1);
                if (not is_blank_byte(cur)) saw_non_blank = true;
                // Two newlines in a row limit a sentence even without punctuation, and the
                // sentence then starts after them.
                if (prev == '\n' and cur == '\n' and first + 1 != w.end)
                {
                    ++first;
                    break;
                }
                if (ends_sentence(prev))
                {
                    if (saw_non_blank) break;
                    // The end is set back onto the punctuation, so that the forward walk stops
                    // there and takes the blanks. In "A b. C d." with the cursor on the blank at
                    // 4, the selection is 0 to 4 and not the second sentence.
                    if (to_end) last = first - 1;
                }
                --first;
            }
            while (first != w.end and is_blank_byte(*first)) ++first;
        }
        if (to_end)
        {
            while (last != w.end)
            {
                const char c = *last;
                // Besides punctuation, a newline ends the sentence if it is the buffer's last byte
                // or another newline follows; a single newline within the text is passed over.
                if (ends_sentence(c) or (c == '\n' and (last + 1 == w.end or *(last + 1) == '\n')))
                    break;
                ++last;
            }
            // The whole object includes the blanks after the punctuation, but no newline.
            if (not inner and last != w.end)
            {
                ++last;
                while (last != w.end and is_blank_byte(*last)) ++last;
                --last;
            }
            // Only a buffer without its final newline could let the walk
            // run off the text.
            if (last == w.end) --last;
        }
        // Passes depend on nothing but the two positions: one that moves
        // neither leaves every later one in place too.
        if (pass > 0 and first.coord() == first_before and last.coord() == last_before) break;
    }
    return two_positions(first.coord(), last.coord(), flags);
}

Optional<Selection> select_paragraph(const Context& context, const Selection& selection,
                                     int count, ObjectFlags flags)
{
    const bool to_begin = (bool)(flags & ObjectFlags::ToBegin);
    const bool to_end = (bool)(flags & ObjectFlags::ToEnd);
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    ByteWalk w{context.buffer(), selection.cursor()};
    BufferIterator first = w.it;
    BufferIterator last = first;
    for (long long pass = 0; pass <= count; ++pass)
    {
        const BufferCoord first_before = first.coord(), last_before = last.coord();
        // When only the beginning is wanted and the cursor is on a paragraph's first byte, right
        // after an empty line, one step back leads into the previous paragraph. When the end is
        // wanted, a cursor on an empty line's newline goes forward instead. The test against the
        // start comes before the read two bytes back.
        if (not to_end and first != w.begin and first - 1 != w.begin and *(first - 1) == '\n' and
            *(first - 2) == '\n')
            --first;
        else if (to_end and first != w.begin and first + 1 != w.end and *(first - 1) == '\n' and
                 *first == '\n')
            ++first;
        if (pass == 0) last = first;
        if (to_begin and first != w.begin)
        {
            while (first != w.begin and *first == '\n') --first;
            // The walk has left the empty lines behind it, and the end is to be looked for from
            // the same paragraph's text and not from the old cursor.
            if (to_end) last = first;
            while (first != w.begin)
            {
                // Two newlines in a row are an empty line, and the paragraph begins right after
                // it.
                if (*(first - 1) == '\n' and *first == '\n')
                {
                    ++first;
                    break;
                }
                --first;
            }
        }
        if (to_end)
        {
            // Steps off a newline first, so that the pair test below does not stop on a newline
            // whose predecessor was passed already, and a further pass can move on.
            if (last != w.end and *last == '\n') ++last;
            while (last != w.end)
            {
                // The second newline of a pair ends the paragraph. In "a\nb\n\nc\n" from column 0
                // of the first line, the whole object takes both newlines after b, and the inner
                // one just the first.
                if (last != w.begin and *last == '\n' and *(last - 1) == '\n')
                {
                    if (not inner)
                        while (last != w.end and *last == '\n') ++last;
                    break;
                }
                ++last;
            }
            // `last` stands one past the paragraph, and both ends of a selection are included.
            --last;
        }
        if (pass > 0 and first.coord() == first_before and last.coord() == last_before) break;
    }
    return two_positions(first.coord(), last.coord(), flags);
}

Optional<Selection> select_whitespaces(const Context& context, const Selection& selection, int,
                                       ObjectFlags flags)
{
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    // A newline joins the blanks on both sides of it unless Inner is set, which keeps the object
    // on one line.
    auto is_whitespace = [inner](char c) { return c == ' ' or c == '\t' or (not inner and c == '\n'); };
    ByteWalk w{context.buffer(), selection.cursor()};
    BufferIterator first = w.it;
    if (not is_whitespace(*first)) return {};
    BufferIterator last = first;
    if (flags & ObjectFlags::ToBegin)
    {
        while (first != w.begin and is_whitespace(*first)) --first;
        // Needed because the walk stops on the byte before the blanks, except at the buffer's
        // start, where the first byte may be a blank itself.
        if (not is_whitespace(*first)) ++first;
    }
    if (flags & ObjectFlags::ToEnd)
    {
        while (last != w.end and is_whitespace(*last)) ++last;
        --last;
    }
    return two_positions(first.coord(), last.coord(), flags);
}

namespace
{

// The width of the leading blanks in columns. A tab goes to the next multiple of `tabstop`, which
// must not be 0: with 8, a space and a tab give 8, not 9.
int get_indent(StringView line, int tabstop)
{
    int indent = 0;
    for (char c : line)
    {
        if (c == ' ')
            ++indent;
        else if (c == '\t')
            indent = (indent / tabstop + 1) * tabstop;
        else
            break;
    }
    return indent;
}

// Each line holds its newline, so a length of 1 means there is nothing else on it.
bool is_empty_line(StringView line)
{
    return line.length() == 1;
}

bool is_only_whitespaces(StringView line)
{
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' or c == '\t' or c == '\n'; });
}

} // namespace

Optional<Selection> select_indent(const Context& context, const Selection& selection, int,
                                  ObjectFlags flags)
{
    const Buffer& buffer = context.buffer();
    const int tabstop = context.options()["tabstop"].get<int>();
    const int line_count = (int)buffer.line_count();
    const int line = (int)selection.cursor().line;
    auto text = [&](int l) { return buffer[LineCount{l}]; };

    // The indent to compare with is that of the cursor's line or, if it is empty, of the nearest
    // line above with content, or else below. It stays 0 when the buffer has none.
    int indent = 0;
    {
        int l = line;
        while (l >= 0 and is_empty_line(text(l))) --l;
        if (l < 0)
        {
            l = line + 1;
            while (l < line_count and is_empty_line(text(l))) ++l;
        }
        if (l >= 0 and l < line_count) indent = get_indent(text(l), tabstop);
    }
    // An empty line does not end the block, and neither does a deeper one. With indents 0, 4, 8,
    // 4, 0 and the cursor on the second 4, the block is the three middle lines; from the 8 it is
    // that line alone.
    auto ends_block = [&](int l) { return not is_empty_line(text(l)) and get_indent(text(l), tabstop) < indent; };

    int begin_line = line;
    if (flags & ObjectFlags::ToBegin)
    {
        int l = line - 1;
        while (l >= 0 and not ends_block(l)) --l;
        // The walk stopped on the line that ends the block, or on -1; the block begins one below
        // it.
        begin_line = l + 1;
    }
    int end_line = line;
    if (flags & ObjectFlags::ToEnd)
    {
        int l = line + 1;
        while (l < line_count and not ends_block(l)) ++l;
        end_line = l - 1;
    }
    // Drops lines of blanks at both edges, and the comparison of the two line numbers keeps at
    // least one line.
    if ((flags & ObjectFlags::Inner) and begin_line < end_line)
    {
        while (begin_line < end_line and is_only_whitespaces(text(begin_line))) ++begin_line;
        while (end_line > begin_line and is_only_whitespaces(text(end_line))) --end_line;
    }

    if (flags & ObjectFlags::ToEnd)
    {
        const BufferCoord anchor = (flags & ObjectFlags::ToBegin) ? BufferCoord{begin_line, 0}
                                                                  : BufferCoord{selection.cursor()};
        // The end is on the newline, so complete lines are selected; without ToBegin the selection
        // starts at the old cursor instead.
        return Selection{anchor, BufferCoord{end_line, text(end_line).length() - 1}};
    }
    if (flags & ObjectFlags::ToBegin)
        return Selection{selection.cursor(), BufferCoord{begin_line, 0}};
    return Selection{selection.cursor(), selection.cursor()};
}

namespace
{

enum class Class
{
    None,
    Opening,
    Closing,
    Delimiter
};

// The three kinds of brackets are not told apart: any closing one answers any opening one. Quotes
// are not considered, so a comma in a string is a delimiter too.
Class classify(char c)
{
    switch (c)
    {
    case '(': case '[': case '{': return Class::Opening;
    case ')': case ']': case '}': return Class::Closing;
    case ',': case ';': return Class::Delimiter;
    default: return Class::None;
    }
}

} // namespace

// `level` tells how many enclosing bracket pairs to go out before an argument is taken. In "f(a,
// b)" the whole object at a is "a, " and at b it is ", b", so removing either leaves a proper
// list; the inner objects are "a" and "b".
Optional<Selection> select_argument(const Context& context, const Selection& selection, int level,
                                    ObjectFlags flags)
{
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    ByteWalk w{context.buffer(), selection.cursor()};
    BufferIterator pos = w.it;
    // Steps back go by whole characters, so that no end lands inside one.
    const Class at_cursor = classify(*pos);
    // A delimiter belongs to the argument before it, and an opening bracket to the text before it,
    // so such a cursor starts one character back.
    if ((at_cursor == Class::Opening or at_cursor == Class::Delimiter) and pos != w.begin)
        step_back_char(pos, w.begin);

    bool first_arg = false;
    BufferIterator begin = pos;
    // Wider than `level`, so that brackets met on the way cannot overflow a level that is already
    // large.
    long long lev = level;
    while (begin != w.begin)
    {
        const Class c = classify(*begin);
        if (c == Class::Closing)
            ++lev;
        else if (c == Class::Opening)
        {
            if (lev == 0)
            {
                // The argument list starts here, so there is no delimiter before this argument to
                // select with it.
                first_arg = true;
                ++begin;
                break;
            }
            --lev;
        }
        else if (c == Class::Delimiter and lev == 0)
        {
            ++begin;
            break;
        }
        --begin;
    }

    bool last_arg = false;
    BufferIterator end = pos;
    lev = level;
    while (end != w.end)
    {
        const Class c = classify(*end);
        // The closing test below passes over a bracket at `pos` itself: the backward walk has
        // counted it as the end of a nested group, and both walks must agree that the cursor is on
        // that group's edge, not at the end of the list.
        if (c == Class::Opening)
            ++lev;
        else if (c == Class::Closing and end != pos)
        {
            if (lev == 0)
            {
                last_arg = true;
                step_back_char(end, w.begin);
                break;
            }
            --lev;
        }
        else if (c == Class::Delimiter and lev == 0)
        {
            // The first argument takes the blanks after its delimiter, so that what follows would
            // move up to the bracket.
            if (first_arg and not inner)
                while (end + 1 != w.end and is_blank_or_eol_byte(*(end + 1))) ++end;
            break;
        }
        ++end;
    }

    if (inner)
    {
        // `end` is on the delimiter, or at the buffer's end, and an inner argument stops before
        // it. For a last argument the step back was made in the walk.
        if (not last_arg)
        {
            // A delimiter at the buffer's start ends an empty argument.
            if (end == w.begin) return {};
            step_back_char(end, w.begin);
        }
        while (begin < end and is_blank_or_eol_byte(*begin)) ++begin;
        while (end > begin and is_blank_or_eol_byte(*end)) step_back_char(end, w.begin);
        // An empty argument: nothing lies between its delimiters.
        if (end < begin) return {};
    }
    else if (not first_arg and last_arg and begin != w.begin)
        --begin;

    // Without a bracket or delimiter ahead the walk runs to the buffer's end, where no character
    // can be selected.
    if (end == w.end) step_back_char(end, w.begin);

    const bool to_begin = (bool)(flags & ObjectFlags::ToBegin);
    const bool to_end = (bool)(flags & ObjectFlags::ToEnd);
    if (to_begin and not to_end) return Selection{pos.coord(), begin.coord()};
    return Selection{to_begin ? begin.coord() : pos.coord(), end.coord()};
}

// ---- Surrounding pairs ---------------------------------------------------------

namespace
{

using MatchRange = std::pair<BufferIterator, BufferIterator>;
using IdleFunc = void (*)();

template <RegexMode mode>
using BufferRegexIterator = RegexIterator<BufferIterator, mode, const Regex, IdleFunc>;

// Finds the opening that encloses `pos`, which is the excluded end of the search. Matches are
// visited backwards, and each closing between one and the position reached so far means one more
// pair to leave. In "(a(b)c)" from 6 the opening at 2 is answered by the closing at 4, so 0 is
// found.
Optional<MatchRange> find_opening(BufferIterator pos, const Buffer& buffer, const Regex& opening,
                                  const Regex& closing, long long level, bool nestable)
{
    const BufferIterator begin = buffer.begin(), end = buffer.end();
    // A closing that ends right at `pos` is the one the cursor is on. It belongs to the pair
    // wanted and must not count as a nested one, so the search starts before it.
    if (nestable)
    {
        MatchResults<BufferIterator> res;
        if (regex_search<BufferIterator, RegexMode::Backward>(begin, pos, begin, end, res, closing,
                                                              RegexExecFlags::None, urgent_idle) and
            res[0].second == pos)
            pos = res[0].first;
    }
    for (auto& match : BufferRegexIterator<RegexMode::Backward>{begin, pos, begin, end, opening,
                                                                RegexExecFlags::None, urgent_idle})
    {
        if (nestable)
        {
            for ([[maybe_unused]] auto& m : BufferRegexIterator<RegexMode::Forward>{
                     match[0].second, pos, begin, end, closing, RegexExecFlags::None, urgent_idle})
                ++level;
        }
        if (not nestable or level == 0) return MatchRange{match[0].first, match[0].second};
        // This opening is used up by a closing or by a requested level. The next round counts
        // closings before it only, or they would be counted twice.
        pos = match[0].first;
        --level;
    }
    return {};
}

// The forward counterpart: openings between `pos` and a closing raise the level. In "(a(b)c)" from
// 1 the closing at 4 is used up by the opening at 2, and the one at 6 is returned.
Optional<MatchRange> find_closing(BufferIterator pos, const Buffer& buffer, const Regex& opening,
                                  const Regex& closing, long long level, bool nestable)
{
    const BufferIterator begin = buffer.begin(), end = buffer.end();
    for (auto& match : BufferRegexIterator<RegexMode::Forward>{pos, end, begin, end, closing,
                                                               RegexExecFlags::None, urgent_idle})
    {
        if (not nestable) return MatchRange{match[0].first, match[0].second};
        for ([[maybe_unused]] auto& m : BufferRegexIterator<RegexMode::Forward>{
                 pos, match[0].first, begin, end, opening, RegexExecFlags::None, urgent_idle})
            ++level;
        if (level == 0) return MatchRange{match[0].first, match[0].second};
        --level;
        pos = match[0].second;
    }
    return {};
}

// The next character's position, staying at the buffer's end.
BufferIterator next_char(BufferIterator it, const BufferIterator& end)
{
    if (it != end) utf8::to_next(it, end);
    return it;
}

// (first, last): last is the position of the last character to select.
Optional<MatchRange> find_surrounding(const Buffer& buffer, BufferIterator pos,
                                      const Regex& opening, const Regex& closing,
                                      ObjectFlags flags, long long level)
{
    const BufferIterator begin = buffer.begin(), end = buffer.end();
    // Equal patterns, such as the same quote on both sides, give no way to tell an opening from a
    // closing, so they do not nest and the level is ignored.
    const bool nestable = opening.str() != closing.str();
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    BufferIterator first = pos, last = pos;
    // Steps forward from a position go by whole characters, so that no end
    // lands inside one; over ASCII text a character is a byte.
    if (flags & ObjectFlags::ToBegin)
    {
        // Searching from one character on lets an opening of one character under the cursor be
        // found.
        auto res = find_opening(next_char(pos, end), buffer, opening, closing, level, nestable);
        if (not res) return {};
        first = inner ? res->second : res->first;
        if (flags & ObjectFlags::ToEnd)
        {
            // The closing is looked for after the opening. Behind an empty match one character is
            // skipped, so that the search does not start at the very same position.
            last = res->first == res->second ? next_char(res->second, end) : res->second;
            // The level was spent on choosing the opening, and the closing wanted is the one that
            // belongs to it.
            level = 0;
        }
    }
    else
    {
        MatchResults<BufferIterator> res;
        // If just the end is wanted and an opening starts at the cursor, the search begins after
        // it, as it would otherwise count as a nested pair.
        if (regex_search<BufferIterator, RegexMode::Forward>(pos, end, begin, end, res, opening,
                                                             RegexExecFlags::None, urgent_idle) and
            res[0].first == pos)
            last = res[0].first == res[0].second ? next_char(res[0].second, end) : res[0].second;
    }
    if (flags & ObjectFlags::ToEnd)
    {
        auto res = find_closing(last, buffer, opening, closing, level, nestable);
        if (not res) return {};
        last = inner ? res->first : res->second;
        // `last` was the excluded end and becomes the last character to select.
        step_back_char(last, begin);
    }
    // True for an empty inner object: in "()" the first position is 1 and the last steps back to
    // 0.
    if (first > last) return {};
    return MatchRange{first, last};
}

} // namespace

Optional<Selection> select_surrounding(const Context& context, const Selection& selection,
                                       const Regex& opening, const Regex& closing, int level,
                                       ObjectFlags flags)
{
    const Buffer& buffer = context.buffer();
    const BufferIterator pos = buffer.iterator_at(selection.cursor());
    auto res = find_surrounding(buffer, pos, opening, closing, flags, level);
    if (not res) return {};
    const bool to_begin = (bool)(flags & ObjectFlags::ToBegin);
    const bool to_end = (bool)(flags & ObjectFlags::ToEnd);
    // When the whole object found is what is selected already, one level more is asked for, so
    // that repeating the command grows the selection. In "(a(b)c)" with 2 to 4 selected, the next
    // result is 0 to 6.
    if (not(flags & ObjectFlags::Inner) and
        (not to_begin or res->first.coord() == selection.min()) and
        (not to_end or res->second.coord() == selection.max()))
    {
        // Widened before adding, as `level` may be the greatest int.
        res = find_surrounding(buffer, pos, opening, closing, flags, (long long)level + 1);
        if (not res) return {};
    }
    // The cursor goes to the end when that was asked for, and otherwise to the beginning.
    if (to_end) return Selection{res->first.coord(), res->second.coord()};
    return Selection{res->second.coord(), res->first.coord()};
}

// ---- Nested objects ----------------------------------------------------------------

namespace
{

// Appends the object [s, p) as a forward selection; an empty one is none.
void append_object(NestedSelections& result, const BufferIterator& s, BufferIterator p,
                   const BufferIterator& range_begin)
{
    if (not(s < p)) return;
    utf8::to_previous(p, range_begin);
    result.push_back(Selection{s.coord(), p.coord()});
}

// Calls `callback` with each selection as a half-open range, which then appends the objects it
// finds there. A selection without objects drops out, and an error is raised if all of them do.
template <typename Callback>
NestedSelections for_each_sel(const Context& context, Callback callback)
{
    NestedSelections result;
    const Buffer& buffer = context.buffer();
    for (const Selection& sel : context.selections())
    {
        const BufferIterator begin = buffer.iterator_at(sel.min());
        const BufferIterator end = next_char(buffer.iterator_at(sel.max()), buffer.end());
        callback(result, begin, end);
    }
    if (result.empty()) throw runtime_error("nothing selected");
    return result;
}

} // namespace

template <WordType word_type>
NestedSelections select_nested_words(const Context& context, int, ObjectFlags flags)
{
    const ConstArrayView<Codepoint> extra = get_extra_word_chars(context);
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    return for_each_sel(context, [&](NestedSelections& result, BufferIterator begin, BufferIterator end)
    {
        BufferIterator it = begin;
        // Decoding is bounded by the selection's end, so a word reaching beyond the selection
        // yields the part inside.
        auto at = [&] { return utf8::codepoint(it, end); };
        while (it != end)
        {
            while (it != end and not is_word<word_type>(at(), extra)) utf8::to_next(it, end);
            if (it == end) break;
            const BufferIterator s = it;
            while (it != end and is_word<word_type>(at(), extra)) utf8::to_next(it, end);
            // Blanks after a word go with it unless Inner is set: "foo bar" gives "foo " and
            // "bar", or "foo" and "bar".
            if (not inner)
                while (it != end and is_horizontal_blank(at())) utf8::to_next(it, end);
            append_object(result, s, it, begin);
        }
    });
}

template NestedSelections select_nested_words<Word>(const Context&, int, ObjectFlags);
template NestedSelections select_nested_words<WORD>(const Context&, int, ObjectFlags);

NestedSelections select_nested_sentences(const Context& context, int, ObjectFlags flags)
{
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    return for_each_sel(context, [&](NestedSelections& result, BufferIterator begin, BufferIterator end)
    {
        BufferIterator it = begin;
        while (it != end)
        {
            while (it != end and (*it == '\t' or *it == '\n' or *it == ' ')) ++it;
            if (it == end) break;
            const BufferIterator s = it;
            while (it != end and not ends_sentence(*it)) ++it;
            // Text without closing punctuation up to the range's end is still an object; there is
            // just nothing more to add to it.
            if (it != end)
            {
                ++it;
                if (not inner)
                    while (it != end and *it == ' ') ++it;
            }
            append_object(result, s, it, begin);
        }
    });
}

NestedSelections select_nested_paragraphs(const Context& context, int, ObjectFlags flags)
{
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    return for_each_sel(context, [&](NestedSelections& result, BufferIterator begin, BufferIterator end)
    {
        BufferIterator it = begin;
        while (it != end)
        {
            while (it != end and *it == '\n') ++it;
            if (it == end) break;
            const BufferIterator s = it;
            // Counts the newlines in a row. A single one is part of the paragraph, and text after
            // it sets the count back to 0.
            int newlines = 0;
            for (; it != end; ++it)
            {
                if (*it == '\n')
                {
                    // Leaves out the second newline, so the inner object ends with the newline of
                    // its last line. "a\n\nb\n" gives "a\n" and "b\n" here, and "a\n\n" and "b\n"
                    // for whole objects.
                    if (newlines == 1 and inner) break;
                    ++newlines;
                }
                else if (newlines > 1)
                    break;
                else
                    newlines = 0;
            }
            append_object(result, s, it, begin);
        }
    });
}

NestedSelections select_nested_whitespaces(const Context& context, int, ObjectFlags flags)
{
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    // Without Inner, blanks before and after a newline form one object together with it.
    auto is_whitespace = [inner](char c) { return c == ' ' or c == '\t' or (not inner and c == '\n'); };
    return for_each_sel(context, [&](NestedSelections& result, BufferIterator begin, BufferIterator end)
    {
        BufferIterator it = begin;
        while (it != end)
        {
            while (it != end and not is_whitespace(*it)) ++it;
            if (it == end) break;
            const BufferIterator s = it;
            while (it != end and is_whitespace(*it)) ++it;
            append_object(result, s, it, begin);
        }
    });
}

NestedSelections select_nested_numbers(const Context& context, int, ObjectFlags flags)
{
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    auto is_number = [inner](char c) { return is_digit_byte(c) or (not inner and c == '.'); };
    return for_each_sel(context, [&](NestedSelections& result, BufferIterator begin, BufferIterator end)
    {
        BufferIterator it = begin;
        while (it != end)
        {
            while (it != end and *it != '-' and not is_number(*it)) ++it;
            if (it == end) break;
            const BufferIterator s = it;
            BufferIterator p = s;
            if (*p == '-') ++p;
            // A lone minus or a row of dots is passed over without being selected, as at least one
            // digit is required.
            bool digit = false;
            while (p != end and is_number(*p))
            {
                digit = digit or is_digit_byte(*p);
                ++p;
            }
            if (digit) append_object(result, s, p, begin);
            // `p` is past `s` in every case, as `s` is on a minus or on a byte of a number, so the
            // loop advances. "3-4" gives "3" and "-4".
            it = p;
        }
    });
}

NestedSelections select_nested_arguments(const Context& context, int, ObjectFlags flags)
{
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    return for_each_sel(context, [&](NestedSelections& result, BufferIterator begin, BufferIterator end)
    {
        // Nesting is counted from the range's start, and delimiters split at level 0 only. "a,
        // f(b, c), d" gives "a,", " f(b, c)," and " d", or "a", "f(b, c)" and "d" with Inner.
        long long level = 0;
        BufferIterator s = begin;
        BufferIterator it = begin;
        while (it != end)
        {
            const Class c = classify(*it);
            if (c == Class::Opening)
                ++level;
            else if (c == Class::Closing)
                --level;
            else if (c == Class::Delimiter and level == 0)
            {
                // An empty inner argument selects nothing.
                append_object(result, s, inner ? it : it + 1, begin);
                ++it;
                if (inner)
                    while (it != end and (*it == '\t' or *it == '\n' or *it == ' ')) ++it;
                s = it;
                continue;
            }
            ++it;
        }
        // What follows the last delimiter is an object too, or the whole range when there is no
        // delimiter.
        append_object(result, s, end, begin);
    });
}

NestedSelections select_nested_indents(const Context&, int, ObjectFlags)
{
    throw runtime_error("nested indents are not implemented");
}

NestedSelections regex_select_nested(const Context& context, const Regex& opening,
                                     const Regex& closing, int count, ObjectFlags flags)
{
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    const Buffer& buffer = context.buffer();
    const BufferIterator buffer_begin = buffer.begin(), buffer_end = buffer.end();
    return for_each_sel(context, [&](NestedSelections& result, BufferIterator begin, BufferIterator end)
    {
        // Matches stay within the selection, but the buffer's bounds are passed as well, so that
        // the text around the selection is known to the search. The two sequences are walked
        // together in buffer order.
        BufferRegexIterator<RegexMode::Forward> openings{begin, end, buffer_begin, buffer_end,
                                                         opening, RegexExecFlags::None, urgent_idle};
        BufferRegexIterator<RegexMode::Forward> closings{begin, end, buffer_begin, buffer_end,
                                                         closing, RegexExecFlags::None, urgent_idle};
        auto open = openings.begin();
        if (open == openings.end()) return;
        auto close = closings.begin();
        // Starts so far below zero that the opening nested `count` deep brings it to 0. With
        // "(a(b)c)", a count of 0 starts at -1 and selects 0 to 6; a count of 1 starts at -2 and
        // selects 2 to 4.
        long long depth = -((long long)count + 1);
        // True from an opening at the wanted depth to its closing. If it is still set after the
        // last closing, the rest of the range becomes the object: "((a)" gives 0 to 3.
        bool pending = false;
        BufferIterator start;
        while (close != closings.end())
        {
            // An opening and a closing at one position: the opening comes
            // first, so each turn consumes at least one match.
            while (open != openings.end() and (*open)[0].first <= (*close)[0].first)
            {
                if (++depth == 0)
                {
                    start = inner ? (*open)[0].second : (*open)[0].first;
                    pending = true;
                }
                ++open;
            }
            // The decrement takes place for each closing, whether or not an object ends there, so
            // nested pairs cancel out.
            if (depth-- == 0 and pending)
            {
                append_object(result, start, inner ? (*close)[0].first : (*close)[0].second, begin);
                pending = false;
            }
            ++close;
        }
        // A start at the range's end has nothing left to take in.
        if (pending) append_object(result, start, end, begin);
    });
}

NestedSelections regex_select_nested(const Context& context, const Regex& delimiter,
                                     ObjectFlags flags)
{
    const bool inner = (bool)(flags & ObjectFlags::Inner);
    const Buffer& buffer = context.buffer();
    const BufferIterator buffer_begin = buffer.begin(), buffer_end = buffer.end();
    return for_each_sel(context, [&](NestedSelections& result, BufferIterator begin, BufferIterator end)
    {
        // With a single pattern the matches take turns: odd ones open an object, even ones close
        // it, and the text between two objects is left out. In "'a' 'b'" the objects are 0 to 2
        // and 4 to 6, with Inner 1 and 5.
        bool open = false;
        BufferIterator start;
        for (auto& match : BufferRegexIterator<RegexMode::Forward>{
                 begin, end, buffer_begin, buffer_end, delimiter, RegexExecFlags::None, urgent_idle})
        {
            if (not open)
                start = inner ? match[0].second : match[0].first;
            else
                append_object(result, start, inner ? match[0].first : match[0].second, begin);
            open = not open;
        }
        // An odd number of matches leaves the last object open, and it runs to the end of the
        // selection.
        if (open) append_object(result, start, end, begin);
    });
}

} // namespace Jexmire
