// Regex highlighting: the faces of the captures, and the per-buffer cache of
// matches that grows with the view and drops at edits.

#include "highlighters/regex_highlighter.hh"

#include "buffer.hh"
#include "context.hh"
#include "format.hh"
#include "string_utils.hh"
#include "unicode.hh"
#include "utf8.hh"

#include <algorithm>

namespace Jexmire
{

// Finds the regex's matches near the shown lines and draws a face over their captures.
// do_highlight() gets a list of ranges from get_matches() and walks it in step with m_faces, since
// a match adds one range per face pair. get_matches() has add_matches() search only text the view
// newly reaches, and starts afresh when the buffer's timestamp or the regex version changes. The
// list's layout depends on the number and order of the faces, so they may change only together
// with the version, as reset() does.
RegexHighlighter::RegexHighlighter(Regex regex, FacesSpec faces)
    : Highlighter{HighlightPass::Colorize}, m_regex{std::move(regex)}, m_faces{std::move(faces)}
{
    ensure_first_face_is_capture_0();
}

UniquePtr<Highlighter> RegexHighlighter::create(HighlighterParameters params, Highlighter*)
{
    if (params.size() < 2) throw runtime_error("wrong parameter count");
    // Compiled before the faces are read, because a capture given by name is looked up in it.
    Regex regex{params[0], RegexCompileFlags::Optimize};

    FacesSpec faces;
    for (const String& face_desc : params.subrange(1))
    {
        // Split at the first colon, so later ones stay part of the face.
        const char* colon = std::find(face_desc.begin(), face_desc.end(), ':');
        if (colon == face_desc.end())
            throw runtime_error(
                format("wrong face spec: '{}' expected <capture>:<facespec>", face_desc));
        const StringView capture_name{face_desc.begin(), colon};
        int capture = -1;
        if (auto number = str_to_int_ifp(capture_name))
            capture = *number;
        else
            capture = regex.named_capture_index(capture_name);
        // Text that reads as an integer is taken as an index, other text as a group name: "1:red"
        // means group 1 and "word:red" the group called word. A negative number ends in this error
        // too.
        if (capture < 0)
            throw runtime_error(format(
                "capture name {} is neither a capture index, nor an existing capture name",
                capture_name));
        faces.emplace_back((size_t)capture, parse_face({colon + 1, face_desc.end()}));
    }
    return make_unique_ptr<RegexHighlighter>(std::move(regex), std::move(faces));
}

void RegexHighlighter::reset(Regex regex, FacesSpec faces)
{
    m_regex = std::move(regex);
    m_faces = std::move(faces);
    ensure_first_face_is_capture_0();
    // Nothing is cleared here: get_matches() compares this number with the one stored in a
    // buffer's cache and drops the stale lists at the next use.
    ++m_regex_version;
}

void RegexHighlighter::ensure_first_face_is_capture_0()
{
    if (m_faces.empty()) return;
    std::sort(m_faces.begin(), m_faces.end(),
              [](const auto& lhs, const auto& rhs) { return lhs.first < rhs.first; });
    // get_matches() reads where a match ends from the first range of its group, so capture 0 must
    // be there. Faces for captures 2 and 1 become 0, 1 and 2, with an empty face for 0.
    if (m_faces[0].first != 0) m_faces.emplace(m_faces.begin(), 0, FaceSpec{});
}

void RegexHighlighter::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                    BufferRange range)
{
    const BufferRange display_range = display_buffer.range();
    // Both ranges exclude their end, so two that only touch do not overlap.
    const bool overlap = display_range.begin < range.begin ? display_range.end > range.begin
                                                           : range.end > display_range.begin;
    if (not overlap or m_faces.empty()) return;

    const auto& faces = context.context.faces();
    Vector<Face, MemoryDomain::Highlight> resolved;
    for (const auto& [capture, face_desc] : m_faces) resolved.push_back(faces[face_desc]);

    const MatchList& matches = get_matches(context.context.buffer(), display_range, range);
    for (size_t i = 0; i < matches.size(); ++i)
    {
        // With 2 face pairs, entry 5 is the second pair of the third match: 5 % 2 gives
        // resolved[1].
        const Face& face = resolved[i % resolved.size()];
        if (face == Face{}) continue;
        highlight_range(display_buffer, matches[i].begin, matches[i].end, false,
                        apply_face(face));
    }
}

size_t RegexHighlighter::cached_range_count(const Buffer& buffer) const
{
    size_t count = 0;
    for (const auto& entry : m_cache.get(buffer).m_matches) count += entry.value.size();
    return count;
}

const RegexHighlighter::MatchList& RegexHighlighter::get_matches(const Buffer& buffer,
                                                                 BufferRange display_range,
                                                                 BufferRange buffer_range)
{
    Cache& cache = m_cache.get(buffer);
    // A new cache holds (size_t)-1 in both fields and so starts here too. The count is tested
    // before this call adds a part, and going over the limit drops the lists of all highlight
    // ranges of the buffer.
    if (cache.m_regex_version != m_regex_version or cache.m_timestamp != buffer.timestamp() or
        cached_range_count(buffer) > max_cached_ranges)
    {
        cache.m_matches.clear();
        cache.m_timestamp = buffer.timestamp();
        cache.m_regex_version = m_regex_version;
    }
    auto& entry = cache.m_matches[buffer_range];

    const BufferCoord begin =
        std::max(buffer_range.begin, BufferCoord{display_range.begin.line - 3, 0});
    const BufferCoord end = std::min(buffer_range.end, BufferCoord{display_range.end.line + 3, 0});

    auto it = std::partition_point(entry.begin(), entry.end(),
                                   [&](const Cache::RangeAndMatches& searched)
                                   { return searched.range.end <= begin; });
    // The first part ending after the wanted start was found. If there is none, or it starts past
    // the wanted end, nothing can be extended, and inserting at this place keeps the parts in
    // buffer order.
    if (it == entry.end() or it->range.begin > end)
    {
        it = entry.insert(it, Cache::RangeAndMatches{{begin, end}, {}});
        add_matches(buffer, it->matches, {begin, end});
        return it->matches;
    }
    MatchList& matches = it->matches;
    // Without a match there is no point to resume from, so the part is searched anew and its range
    // replaced, not widened.
    if (matches.empty())
    {
        it->range = {begin, end};
        add_matches(buffer, matches, {begin, end});
        return matches;
    }

    const size_t pair_count = m_faces.size();
    const BufferCoord first_end = matches[0].end;
    // Taken before the list changes. With 3 face pairs and 12 entries, the last match starts at
    // entry 9, its capture 0.
    const BufferCoord last_end = matches[matches.size() - pair_count].end;
    if (begin < it->range.begin)
    {
        // The first match is found again, with any that now starts before it.
        matches.erase(matches.begin(), matches.begin() + (ptrdiff_t)pair_count);
        it->range.begin = begin;
        const size_t pivot = matches.size();
        add_matches(buffer, matches, {begin, first_end});
        // The matches found above were appended. With 4 old entries left and 2 new ones, the pivot
        // is 4 and the rotation puts the new two in front, back in buffer order.
        std::rotate(matches.begin(), matches.begin() + (ptrdiff_t)pivot, matches.end());
    }
    if (it->range.end < end)
    {
        it->range.end = end;
        // Starts at the end of the last match and not at the old end of the range, since a match
        // may begin before that old end and reach past it.
        add_matches(buffer, matches, {last_end, end});
    }
    return matches;
}

void RegexHighlighter::add_matches(const Buffer& buffer, MatchList& matches,
                                   BufferRange range) const
{
    if (m_faces.empty()) return;
    auto char_at = [&](BufferCoord coord) -> Codepoint
    {
        const StringView line = buffer[coord.line];
        if (coord.column >= line.length()) return '\n';
        return utf8::codepoint(line.begin() + (int)coord.column, line.end());
    };
    const bool bol = range.begin.column == 0;
    const bool eol = range.end >= buffer.end_coord() or
                     range.end.column + 1 == buffer[range.end.line].length();
    // The test for the buffer's start comes before char_prev(), so no character is asked for
    // before the first one.
    const bool bow = not buffer.is_end(range.begin) and is_word_char(char_at(range.begin)) and
                     (range.begin == BufferCoord{0, 0} or
                      not is_word_char(char_at(buffer.char_prev(range.begin))));
    const bool eow = not buffer.is_end(range.end) and range.end != BufferCoord{0, 0} and
                     is_word_char(char_at(buffer.char_prev(range.end))) and
                     not is_word_char(char_at(range.end));

    RegexIterator<BufferIterator> iterator{buffer.iterator_at(range.begin),
                                           buffer.iterator_at(range.end),
                                           buffer.begin(),
                                           buffer.end(),
                                           m_regex,
                                           match_flags(bol, eol, bow, eow)};
    for (const auto& match : iterator)
    {
        for (const auto& [capture, face] : m_faces)
        {
            const auto sub = match[capture];
            // A capture that took no part still adds an empty range. Leaving it out would shift
            // the faces of all later entries.
            matches.push_back(sub.matched ? BufferRange{sub.first.coord(), sub.second.coord()}
                                          : BufferRange{});
        }
    }
}

} // namespace Jexmire
