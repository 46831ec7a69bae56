// Selectors over the buffer text; none changes the buffer or the selections
// it is given.

#include "selectors.hh"

#include "buffer_utils.hh"
#include "context.hh"
#include "event_manager.hh"

namespace Jexmire
{

// ---- Regex selection ---------------------------------------------------------

namespace
{

// `sel` pointing the way `ref` points (one-character selections look alike).
Selection directed_like(Selection sel, const Selection& ref)
{
    const bool forward = ref.anchor() <= ref.cursor();
    const BufferCoord min = sel.min();
    const BufferCoord max = sel.max();
    sel.anchor() = forward ? min : max;
    sel.cursor() = forward ? max : min;
    return sel;
}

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

BufferIterator after_max(const Buffer& buffer, const Selection& sel)
{
    auto it = buffer.iterator_at(sel.max());
    if (it != buffer.end()) utf8::to_next(it, buffer.end());
    return it;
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
        if (not found)
        {
            wrapped = true;
            found = regex_search<BufferIterator, RegexMode::Forward>(
                begin, end, begin, end, matches, regex, match_flags(buffer, begin, end),
                urgent_idle);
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
            found = regex_search<BufferIterator, RegexMode::Backward>(
                begin, end, begin, end, matches, regex,
                match_flags(buffer, begin, end) | RegexExecFlags::NotInitialNull, urgent_idle);
        }
    }

    if (not found or matches[0].first == end)
        throw runtime_error(format("no matches found: '{}'", regex.str()));

    CaptureList captures = captures_of(buffer, matches);
    const BufferCoord match_begin = matches[0].first.coord();
    BufferCoord match_end = match_begin;
    if (matches[0].first != matches[0].second)
    {
        auto last = matches[0].second;
        utf8::to_previous(last, matches[0].first);
        match_end = last.coord();
    }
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

            BufferCoord last = group_begin.coord();
            if (group_begin != group_end)
            {
                auto it = group_end;
                utf8::to_previous(it, group_begin);
                last = it.coord();
            }
            result.push_back(
                directed_like(Selection{group_begin.coord(), BufferCoordAndTarget{last}, captures_of(buffer, match)}, sel));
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
                auto last = start;
                if (begin != start) utf8::to_previous(last, begin);
                result.push_back(directed_like(Selection{begin.coord(), BufferCoordAndTarget{last.coord()}}, sel));
            }
            begin = stop;
        }
        if (begin.coord() <= sel.max())
            result.push_back(directed_like(Selection{begin.coord(), BufferCoordAndTarget{sel.max()}}, sel));
    }
    if (result.empty()) throw runtime_error("nothing selected");
    return result;
}

// ---- end of regex selection ----------------------------------------------------

} // namespace Jexmire
