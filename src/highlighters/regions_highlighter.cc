// Regions: creation and children, the per-buffer cache of delimiter matches,
// the segmentation of a range into regions and the drawing of each region by
// its delegate.

#include "highlighters/regions_highlighter.hh"

#include "buffer.hh"
#include "buffer_manager.hh"
#include "context.hh"
#include "format.hh"
#include "regex_vm.hh"

#include <algorithm>
#include <utility>

namespace Jexmire
{

// ---- Applier ----------------------------------------------------------------

ForwardHighlighterApplier::ForwardHighlighterApplier(DisplayBuffer& display_buffer,
                                                     HighlightContext& context)
    : m_display_buffer{display_buffer}, m_context{context}
{
    // This scratch display is used again for one region after another and gets the largest size_t
    // as its timestamp instead of one taken from a buffer.
    m_region_display.set_timestamp((size_t)-1);
}

// Moves the atoms between begin and end out of the display into the scratch display, has the
// highlighter draw there, and moves the result back. The delegate thus sees only its own region.
// Calls must come in buffer order, because m_cur_line and m_cur_atom only go forward and each call
// resumes where the one before stopped.
void ForwardHighlighterApplier::operator()(BufferCoord begin, BufferCoord end,
                                           Highlighter& highlighter)
{
    if (begin == end) return;
    auto& lines = m_display_buffer.lines();
    const size_t first_line = m_cur_line;
    while (m_cur_line < lines.size() and lines[m_cur_line].range().end <= begin) ++m_cur_line;
    // The atom index counts within one line, so it means nothing once the line has changed.
    if (m_cur_line != first_line) m_cur_atom = 0;
    // The region is not shown. The position stays where it is, so a later region on the same line
    // is still found.
    if (m_cur_line == lines.size() or lines[m_cur_line].range().begin >= end) return;

    auto& region_lines = m_region_display.lines();
    region_lines.clear();
    // Line and atom index each piece was taken from, in the order of region_lines.
    Vector<std::pair<size_t, size_t>, MemoryDomain::Highlight> places;
    auto is_after = [](BufferCoord coord)
    {
        // Atoms without a buffer range are passed over by the search. Those between the region's
        // first and last atom still move along with it, and those before it stay in place.
        return [coord](const DisplayAtom& atom)
        { return atom.has_buffer_range() and atom.end() > coord; };
    };
    while (m_cur_line < lines.size() and lines[m_cur_line].range().begin < end)
    {
        DisplayLine& line = lines[m_cur_line];
        auto first = std::find_if(line.begin() + (ptrdiff_t)m_cur_atom, line.end(),
                                  is_after(begin));
        // Only atoms of plain buffer text can be cut. An atom over columns 0 to 10 with the region
        // starting at 4 becomes 0 to 4 and 4 to 10, and the + 1 selects the second half. An atom
        // of another type goes to the region whole.
        if (first != line.end() and first->type() == DisplayAtom::Type::Range and
            first->begin() < begin)
            first = line.split(first, begin) + 1;
        // Kept as an index, because splitting at the region's end below may move the line's atoms
        // and leave the iterator invalid.
        const size_t index = (size_t)(first - line.begin());

        auto last = std::find_if(first, line.end(), is_after(end));
        // The same cut at the far end, where the + 1 selects the half that stays behind. The
        // region takes the atoms up to it.
        if (last != line.end() and last->type() == DisplayAtom::Type::Range and
            last->begin() < end)
            last = line.split(last, end) + 1;
        const size_t last_index = (size_t)(last - line.begin());

        if (index < last_index)
        {
            places.emplace_back(m_cur_line, index);
            region_lines.push_back(
                line.extract(line.begin() + (ptrdiff_t)index, line.begin() + (ptrdiff_t)last_index));
        }
        // Atoms left at this index lie past the region, so the next call has to go on from here.
        // If none are left, the region took the rest of the line and may continue on the next one.
        if (index < line.atoms().size())
        {
            m_cur_atom = index;
            break;
        }
        ++m_cur_line;
        m_cur_atom = 0;
    }
    if (region_lines.empty()) return;

    // Delegates read the display's range to decide what to draw, as the regex highlighter does, so
    // it has to fit the new lines first.
    m_region_display.compute_range();
    highlighter.highlight(m_context, m_region_display, {begin, end});

    // A delegate may have added or dropped rows; only those matching a place
    // go back.
    const size_t count = std::min(places.size(), region_lines.size());
    for (size_t i = 0; i < count; ++i)
    {
        auto [line_index, atom_index] = places[i];
        DisplayLine& line = lines[line_index];
        DisplayLine& region_line = region_lines[i];
        const size_t inserted = region_line.atoms().size();
        // One call takes at most one piece from a line, so putting a piece back does not shift the
        // index stored for another.
        line.insert(line.begin() + (ptrdiff_t)atom_index,
                    std::make_move_iterator(region_line.begin()),
                    std::make_move_iterator(region_line.end()));
        // The resume position has to skip what was just put back: 3 atoms returned at index 2 make
        // it 5. The size is read after drawing, since the delegate may have split atoms.
        if (line_index == m_cur_line) m_cur_atom = atom_index + inserted;
    }
}

// ---- Creation and children ---------------------------------------------------

RegionsHighlighter::RegionHighlighter::RegionHighlighter(UniquePtr<Highlighter>&& delegate,
                                                         String begin, String end, String recurse,
                                                         bool match_capture)
    : Highlighter{delegate->passes()}, m_delegate{std::move(delegate)}, m_begin{std::move(begin)},
      m_end{std::move(end)}, m_recurse{std::move(recurse)}, m_match_capture{match_capture}
{
}

// The begin, end and recurse texts stay empty, so add_regex() compiles nothing for this region,
// and find_next_begin() skips it. It is drawn only in the gaps between the others.
RegionsHighlighter::RegionHighlighter::RegionHighlighter(UniquePtr<Highlighter>&& delegate)
    : Highlighter{delegate->passes()}, m_delegate{std::move(delegate)}, m_default{true}
{
}

RegionsHighlighter::RegionsHighlighter() : Highlighter{HighlightPass::Colorize} {}

// The destructor may run when no buffer manager exists, hence the test before walking the buffers.
RegionsHighlighter::~RegionsHighlighter()
{
    // The caches' keys view the regions' texts: drop them with the regions.
    if (BufferManager::has_instance())
        for (const auto& buffer : BufferManager::instance()) m_cache.remove(*buffer);
}

UniquePtr<Highlighter> RegionsHighlighter::create(HighlighterParameters params, Highlighter*)
{
    if (not params.empty()) throw runtime_error("unexpected parameters");
    return make_unique_ptr<RegionsHighlighter>();
}

// Looks through regions to their delegates, so a region whose delegate is itself a regions
// highlighter also counts as a parent. A null pointer gives false.
bool RegionsHighlighter::is_regions(const Highlighter* highlighter)
{
    while (highlighter)
    {
        if (dynamic_cast<const RegionsHighlighter*>(highlighter)) return true;
        auto* region = dynamic_cast<const RegionHighlighter*>(highlighter);
        if (not region) return false;
        highlighter = &region->delegate();
    }
    return false;
}

const ParameterDesc& RegionsHighlighter::region_description()
{
    // Switches are read only ahead of the first positional, so the parameters after the type reach
    // the delegate's factory even when they start with a dash. Begin, end and type are the three
    // required positionals.
    static const ParameterDesc desc{
        {{"match-capture",
          {{}, "only consider region ending/recurse delimiters whose first capture group match "
               "the region beginning delimiter"}},
         {"recurse",
          {ArgCompleter{}, "make the region end on the first ending delimiter that does not "
                           "close the given parameter"}}},
        ParameterDesc::Flags::SwitchesOnlyAtStart | ParameterDesc::Flags::IgnoreUnknownSwitches,
        3};
    return desc;
}

const ParameterDesc& RegionsHighlighter::default_region_description()
{
    static const ParameterDesc desc{{}, ParameterDesc::Flags::SwitchesOnlyAtStart, 1};
    return desc;
}

namespace
{

const HighlighterFactoryAndDescription& find_type(StringView type)
{
    auto& registry = HighlighterRegistry::instance();
    auto it = registry.find(type);
    if (it == registry.end()) throw runtime_error(format("no such highlighter type: '{}'", type));
    return it->value;
}

} // namespace

UniquePtr<Highlighter> RegionsHighlighter::create_region(HighlighterParameters params,
                                                         Highlighter* parent)
{
    if (not is_regions(parent))
        throw runtime_error("region highlighter can only be added to a regions parent");
    ParametersParser parser{params, region_description()};
    const bool match_capture = (bool)parser.get_switch("match-capture");
    // An empty text means "no regex" in add_regex() and in the lookup of match lists, so such a
    // region could not open or close.
    if (parser[0].empty() or parser[1].empty())
        throw runtime_error("begin and end must not be empty");
    const auto& type = find_type(parser[2]);

    const auto recurse = parser.get_switch("recurse");
    // Compiled here only to report syntax errors at creation.
    Regex{parser[0]};
    Regex{parser[1]};
    if (recurse) Regex{*recurse};

    // The delegate is created without a parent. A factory that needs one, such as create_region()
    // itself, throws here.
    auto delegate = type.factory(parser.positionals_from(3), nullptr);
    return make_unique_ptr<RegionHighlighter>(std::move(delegate), parser[0], parser[1],
                                              String{recurse.value_or("")}, match_capture);
}

UniquePtr<Highlighter> RegionsHighlighter::create_default_region(HighlighterParameters params,
                                                                 Highlighter* parent)
{
    if (not is_regions(parent))
        throw runtime_error("default-region highlighter can only be added to a regions parent");
    ParametersParser parser{params, default_region_description()};
    const auto& type = find_type(parser[0]);
    auto delegate = type.factory(parser.positionals_from(1), nullptr);
    return make_unique_ptr<RegionHighlighter>(std::move(delegate));
}

// The part before the first slash names a region and the rest is passed to it: "code/keywords"
// asks the region "code" for "keywords". Without a slash the region itself is returned.
Highlighter& RegionsHighlighter::get_child(StringView path)
{
    const char* sep = std::find(path.begin(), path.end(), '/');
    const StringView id{path.begin(), sep};
    auto it = m_regions.find(id);
    if (it == m_regions.end()) throw child_not_found(format("no such id: {}", id));
    if (sep == path.end()) return *it->value;
    return it->value->get_child({sep + 1, path.end()});
}

void RegionsHighlighter::add_child(String name, UniquePtr<Highlighter>&& highlighter,
                                   bool override)
{
    auto* region = dynamic_cast<RegionHighlighter*>(highlighter.get());
    if (not region)
        throw runtime_error("only region highlighter can be added as child of a regions highlighter");
    auto it = m_regions.find(name);
    if (it != m_regions.end() and not override)
        throw runtime_error(format("duplicate id: '{}'", name));
    if (region->is_default())
    {
        if (not m_default_region.empty()) throw runtime_error("default region already defined");
        m_default_region = name;
    }
    else if (it != m_regions.end() and name == m_default_region)
        // The default region is replaced by a plain one.
        m_default_region = String{};

    // Ownership is taken only after the checks that can reject the region, so until then the
    // caller's pointer still owns it.
    UniquePtr<RegionHighlighter> owned{static_cast<RegionHighlighter*>(highlighter.release())};
    if (it != m_regions.end())
        dispose_highlighter(std::exchange(it->value, std::move(owned)));
    else
        m_regions.insert({std::move(name), std::move(owned)});
    // Makes the next update_matches() for a buffer rebuild its regexes and matches. This is needed
    // even when only a region's object changed, because the keys and cached region lists point
    // into the old one.
    ++m_regions_timestamp;
}

void RegionsHighlighter::remove_child(StringView id)
{
    // The name is cleared first, so drawing does not go on looking for a default region that is
    // gone.
    if (id == m_default_region) m_default_region = String{};
    auto it = m_regions.find(id);
    if (it == m_regions.end()) throw child_not_found(format("no such id: {}", id));
    dispose_highlighter(std::move(it->value));
    m_regions.remove(id);
    ++m_regions_timestamp;
}

Completions RegionsHighlighter::complete_child(StringView path, ByteCount cursor_pos,
                                               bool group) const
{
    const char* sep = std::find(path.begin(), path.end(), '/');
    if (sep == path.end())
    {
        Vector<StringView> names;
        for (const auto& [name, region] : m_regions) names.push_back(name);
        return {0, 0, complete(path, cursor_pos, names),
                group ? Completions::Flags::None : Completions::Flags::Menu};
    }
    const StringView id{path.begin(), sep};
    // The child sees only the text after the slash, so positions are shifted both ways. For
    // "foo/ba" with the cursor at 6 the offset is 4: the child gets cursor 2, and its result 0 to
    // 2 becomes 4 to 6.
    const ByteCount offset = id.length() + 1;
    auto& child = const_cast<RegionsHighlighter*>(this)->get_child(id);
    Completions completions = child.complete_child({sep + 1, path.end()}, cursor_pos - offset, group);
    completions.start += offset;
    completions.end += offset;
    return completions;
}

// ---- Match cache --------------------------------------------------------------

StringView RegionsHighlighter::RegexMatch::capture(const Buffer& buffer) const
{
    // The offsets were stored relative to the match: begin 5, position 2 and length 3 give columns
    // 7 to 10, cut to the line's length. A group that is missing and one that matched nothing both
    // give empty text and so compare equal.
    if (capture_len == 0) return {};
    const StringView text = buffer[line];
    const ByteCount start = std::min(begin + (int)capture_pos, text.length());
    const ByteCount stop = std::min(start + (int)capture_len, text.length());
    return text.substr(start, stop - start);
}

// Regions with the same delimiter share one regex. The captures flag is part of the key, because
// the same text compiled without groups could not serve a match-capture region. The key is a view
// of the region's text, so the region must outlive it.
void RegionsHighlighter::add_regex(StringView text, bool captures)
{
    if (text.empty()) return;
    const RegexKey key{text, captures};
    if (m_regexes.contains(key)) return;
    auto flags = RegexCompileFlags::Optimize;
    if (not captures) flags = flags | RegexCompileFlags::NoSubs;
    m_regexes.insert({key, Regex{text, flags}});
}

// Appends the matches of lines to each key's list, and restores the lists'
// order when destroyed.
struct RegionsHighlighter::MatchAdder
{
    using Vm = ThreadedRegexVM<const char*, RegexMode::Forward | RegexMode::Search>;
    // Holds a reference to a list inside the cache's map, so no key may be added to that map while
    // the adder lives.
    struct Matcher
    {
        RegexMatchList& matches;
        const Regex& regex;
        // Length of the list when the adder was made: entries before it are old, those after it
        // were added here.
        size_t pivot;
        Vm vm;
    };

    MatchAdder(RegionsHighlighter& regions, const Buffer& buffer, Cache& cache) : m_buffer{buffer}
    {
        // Every insertion first: one may move the map's values.
        for (const auto& [key, regex] : regions.m_regexes)
            if (not cache.matches.contains(key)) cache.matches.insert({key, {}});
        for (const auto& [key, regex] : regions.m_regexes)
        {
            auto& matches = cache.matches.find(key)->value;
            m_matchers.push_back(make_unique_ptr<Matcher>(
                Matcher{matches, regex, matches.size(), Vm{*regex.impl()}}));
        }
    }

    // Merges the old and the appended entries by line: 10, 12 followed by 3, 4, 11 becomes 3, 4,
    // 10, 11, 12. The merge is stable, so matches within a line keep their column order. It needs
    // both halves sorted, so add() must be given ascending line ranges, and the lists may be read
    // only after this has run.
    ~MatchAdder()
    {
        for (auto& matcher : m_matchers)
        {
            auto& matches = matcher->matches;
            std::inplace_merge(matches.begin(), matches.begin() + (ptrdiff_t)matcher->pivot,
                               matches.end(), [](const RegexMatch& lhs, const RegexMatch& rhs)
                               { return lhs.line < rhs.line; });
        }
    }

    MatchAdder(const MatchAdder&) = delete;
    MatchAdder& operator=(const MatchAdder&) = delete;

    // Runs every regex over each line by itself, so a delimiter match cannot span lines and its
    // offsets count from the line's start.
    void add(LineRange range)
    {
        for (LineCount line = range.begin; line < range.end; ++line)
        {
            const StringView text = m_buffer[line];
            const char* const begin = text.begin();
            const char* const end = text.end();
            for (auto& matcher : m_matchers)
            {
                const bool has_group = matcher->regex.mark_count() > 0;
                // The line's text includes its newline, so the end of the text is not the place
                // where "$" should match.
                auto flags = RegexExecFlags::NotEndOfLine;
                for (const char* pos = begin;
                     matcher->vm.exec(pos, end, begin, end, flags);)
                {
                    const auto captures = matcher->vm.captures();
                    const char* const match_begin = captures[0];
                    const char* const match_end = captures[1];
                    uint16_t capture_pos = 0, capture_len = 0;
                    // The two fields have 16 bits, so a match longer than 65534 bytes is stored
                    // without its capture. The size test also covers regexes compiled without
                    // groups.
                    if (has_group and captures.size() > 3 and captures[2] and captures[3] and
                        match_end - match_begin <= 65534)
                    {
                        capture_pos = (uint16_t)(captures[2] - match_begin);
                        capture_len = (uint16_t)(captures[3] - captures[2]);
                    }
                    matcher->matches.push_back({line, (int)(match_begin - begin),
                                                (int)(match_end - begin), capture_pos,
                                                capture_len});
                    pos = match_end;
                    flags = RegexExecFlags::NotEndOfLine;
                    // After an empty match the position has not moved. Without this flag the same
                    // empty match would be found again and the loop would not end.
                    if (match_begin == match_end) flags = flags | RegexExecFlags::NotInitialNull;
                }
            }
        }
    }

    const Buffer& m_buffer;
    Vector<UniquePtr<Matcher>, MemoryDomain::Regions> m_matchers;
};

// Carries cached matches across edits without searching: those on replaced lines are dropped and
// later ones moved. Kept entries are written over dropped ones in the same list, which preserves
// their order.
void RegionsHighlighter::update_changed_lines(const Buffer& buffer,
                                              ConstArrayView<LineModification> modifs,
                                              Cache& cache)
{
    for (auto& [key, matches] : cache.matches)
    {
        auto out = matches.begin();
        for (auto& match : matches)
        {
            auto it = std::upper_bound(modifs.begin(), modifs.end(), match.line,
                                       [](LineCount line, const LineModification& modif)
                                       { return line < modif.old_line; });
            if (it != modifs.begin())
            {
                const LineModification& modif = *(it - 1);
                if (match.line < modif.old_line + modif.num_removed) continue;
                match.line += modif.diff();
            }
            *out++ = match;
        }
        matches.erase(out, matches.end());
    }
    // The searched ranges follow the same changes as the matches. If they did not, add_range()
    // would take edited lines for searched ones and their new matches would be missing.
    cache.ranges.update(modifs);
    cache.buffer_timestamp = buffer.timestamp();
}

// Brings the cache up to date for the given lines and returns whether matches may have changed,
// which tells the caller to drop its region lists. A changed set of regions forces a full rebuild.
// Otherwise edits are applied first and only lines not yet searched are added.
bool RegionsHighlighter::update_matches(Cache& cache, const Buffer& buffer, LineRange range)
{
    // A new cache's regions timestamp (0) never equals that of a highlighter
    // holding regions, so the first use rebuilds too.
    if (cache.regions_timestamp != m_regions_timestamp)
    {
        // The regexes are shared by the buffers while the matches belong to one. Each stale buffer
        // refills them from the same regions, so a buffer rebuilt earlier still finds its keys.
        m_regexes.clear();
        cache.matches.clear();
        for (const auto& [name, region] : m_regions)
        {
            add_regex(region->begin(), region->match_capture());
            add_regex(region->end(), region->match_capture());
            add_regex(region->recurse(), region->match_capture());
        }
        {
            // The braces end the adder's life here, and with it its merge, before the cache is
            // marked as current.
            MatchAdder adder{*this, buffer, cache};
            adder.add(range);
        }
        cache.ranges.reset(range);
        cache.buffer_timestamp = buffer.timestamp();
        cache.regions_timestamp = m_regions_timestamp;
        return true;
    }

    bool modified = false;
    if (cache.buffer_timestamp != buffer.timestamp())
    {
        const auto modifs = compute_line_modifications(buffer, cache.buffer_timestamp);
        update_changed_lines(buffer, modifs, cache);
        modified = true;
    }
    // Must come after the edits are applied: the adder records the lists' lengths, and
    // update_changed_lines() may shorten them. Its merge runs on return, before the caller reads
    // the lists.
    MatchAdder adder{*this, buffer, cache};
    cache.ranges.add_range(range,
                           [&](LineRange part)
                           {
                               adder.add(part);
                               if (not part.empty()) modified = true;
                           });
    return modified;
}

// Returns a region's index and the index of its earliest begin match at or after the position, or
// nothing. When two regions begin at the same place the one stored first in m_regions wins, since
// only a strictly earlier match replaces the best so far.
Optional<std::pair<size_t, size_t>> RegionsHighlighter::find_next_begin(const Cache& cache,
                                                                        BufferCoord pos) const
{
    Optional<std::pair<size_t, size_t>> result;
    BufferCoord best;
    for (size_t index = 0; index < m_regions.size(); ++index)
    {
        const RegionHighlighter& region = *m_regions.item(index).value;
        if (region.is_default()) continue;
        auto it = cache.matches.find(RegexKey{region.begin(), region.match_capture()});
        if (it == cache.matches.end()) continue;
        const auto& matches = it->value;
        // The search by halves depends on the list being ordered by line and column, which the
        // adder's merge restores.
        auto match = std::partition_point(matches.begin(), matches.end(),
                                          [&](const RegexMatch& m) { return m.begin_coord() < pos; });
        if (match == matches.end()) continue;
        if (not result or match->begin_coord() < best)
        {
            result = std::pair{index, (size_t)(match - matches.begin())};
            best = match->begin_coord();
        }
    }
    return result;
}

// ---- Segmentation and drawing --------------------------------------------------

namespace
{

using RegexMatchList = RegionsHighlighter::RegexMatchList;

// The index in `ends` of the closing match for an opening match ending at
// `pos`, or ends.size().
size_t find_matching_end(const Buffer& buffer, BufferCoord pos, const RegexMatchList& ends,
                         const RegexMatchList& recurses, Optional<StringView> capture)
{
    // Number of nested openings still waiting for their end. In "(a (b) c)" with "(" as recurse,
    // the inner "(" raises it to 1 and the first ")" lowers it to 0, so the second ")" closes the
    // region.
    size_t level = 0;
    size_t e = 0, r = 0;
    // The position only grows, so each search can start from the index reached before.
    auto move_to = [&](const RegexMatchList& list, size_t from)
    {
        return (size_t)(std::partition_point(list.begin() + (ptrdiff_t)from, list.end(),
                                             [&](const auto& m) { return m.begin_coord() < pos; }) -
                        list.begin());
    };
    while (true)
    {
        e = move_to(ends, e);
        r = move_to(recurses, r);
        if (e == ends.size()) return e;
        pos = ends[e].end_coord();
        // Counts the openings that end no later than this end match does. One that covers the same
        // text as the end match is counted first, so that end only cancels it and the region goes
        // on.
        for (; r < recurses.size() and recurses[r].end_coord() <= pos; ++r)
            if (not capture or recurses[r].capture(buffer) == *capture) ++level;
        // An end with another capture closes nothing: a region opened with "EOF" passes over an
        // end that captured "END". The level stays as it is.
        if (capture and ends[e].capture(buffer) != *capture)
        {
            ++e;
            continue;
        }
        if (level == 0) return e;
        --level;
        ++e;
    }
}

} // namespace

const RegionsHighlighter::RegionList& RegionsHighlighter::get_regions_for_range(const Buffer& buffer,
                                                                                BufferRange range)
{
    Cache& cache = m_cache.get(buffer);
    const LineCount end_line = std::min(buffer.line_count(), range.end.line + 1);
    if (update_matches(cache, buffer, {range.begin.line, std::max(end_line, range.begin.line)}))
        cache.regions.clear();

    if (auto it = cache.regions.find(range); it != cache.regions.end()) return it->value;

    RegionList list;
    // Static because the lambda returns a reference to it, which must stay valid after the lambda
    // returns.
    static const RegexMatchList no_matches;
    auto list_of = [&](StringView text, bool captures) -> const RegexMatchList&
    {
        if (text.empty()) return no_matches;
        auto it = cache.matches.find(RegexKey{text, captures});
        return it == cache.matches.end() ? no_matches : it->value;
    };
    for (auto next = find_next_begin(cache, range.begin); next;)
    {
        RegionHighlighter& region = *m_regions.item(next->first).value;
        const RegexMatch& begin = list_of(region.begin(), region.match_capture())[next->second];
        const auto& ends = list_of(region.end(), region.match_capture());
        const auto& recurses = list_of(region.recurse(), region.match_capture());
        Optional<StringView> capture;
        if (region.match_capture()) capture = begin.capture(buffer);

        const size_t end = find_matching_end(buffer, begin.end_coord(), ends, recurses, capture);
        // The region is not closed within the range, so it runs to the range's end and nothing can
        // follow it.
        if (end == ends.size() or ends[end].end_coord() >= range.end)
        {
            // Matches are cached for whole lines, so the next begin may lie past a range that ends
            // in mid-line. Such a region is left out.
            if (begin.begin_coord() < range.end)
                list.push_back({begin.begin_coord(), range.end, &region});
            break;
        }
        list.push_back({begin.begin_coord(), ends[end].end_coord(), &region});
        // The search goes on from the region's end, so begin matches inside a region are ignored
        // and the regions in the list do not overlap.
        BufferCoord pos = ends[end].end_coord();
        // An empty region: search on from the next column.
        if (pos == begin.begin_coord()) ++pos.column;
        next = find_next_begin(cache, pos);
    }
    return cache.regions.insert({range, std::move(list)});
}

void RegionsHighlighter::do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                                      BufferRange range)
{
    if (m_regions.empty()) return;
    const Buffer& buffer = context.context.buffer();
    const BufferRange display_range = display_buffer.range();
    // Computed for the whole highlight range and not just for the shown part, since a region
    // opened far above the screen decides how the shown lines are drawn.
    const RegionList& all = get_regions_for_range(buffer, range);
    // The regions are in order and do not overlap, so both limits can be found by halving. Those
    // ending before the display starts, or beginning at or after its end, are left out.
    auto first = std::partition_point(all.begin(), all.end(), [&](const Region& region)
                                      { return region.end < display_range.begin; });
    auto last = std::partition_point(first, all.end(), [&](const Region& region)
                                     { return region.begin < display_range.end; });
    // The first gap for the default region starts where the last skipped region ended, or at the
    // start of the range if none was skipped.
    BufferCoord last_begin = first == all.begin() ? range.begin : (first - 1)->end;
    // A copy: a delegate may draw through this highlighter again (a ref into
    // a shared tree), which may replace the cached list.
    const RegionList regions{first, last};

    RegionHighlighter* default_region = nullptr;
    if (not m_default_region.empty())
        if (auto it = m_regions.find(m_default_region); it != m_regions.end())
            default_region = it->value.get();

    auto correct = [&](BufferCoord c)
    {
        if (c < buffer.end_coord() and c.line >= 0 and c.column == buffer[c.line].length())
            return BufferCoord{c.line + 1, 0};
        return c;
    };

    // One applier serves the whole loop. Gaps and regions are passed in buffer order, so it walks
    // the display once.
    ForwardHighlighterApplier apply{display_buffer, context};
    for (const Region& region : regions)
    {
        if (default_region and last_begin < region.begin)
            apply(correct(last_begin), correct(region.begin), *default_region);
        apply(correct(region.begin), correct(region.end), *region.highlighter);
        last_begin = region.end;
    }
    // The rest after the last region also belongs to the default region. It is passed up to the
    // end of the range, and the applier stops at the last shown row.
    if (default_region and last_begin < display_range.end)
        apply(correct(last_begin), range.end, *default_region);
    // The rows' atoms were cut out, split and put back, so the display's range is computed again
    // for the code that reads it next.
    display_buffer.compute_range();
}

} // namespace Jexmire
