// The "regex" highlighter: faces over the captures of a regex's matches,
// with the matches of the shown lines cached per buffer and highlight range
// and extended as the view moves. Depends on the highlighter interface, the
// regex engine, faces and the buffer-side caches.
#pragma once

#include "face_registry.hh"
#include "highlighters.hh"
#include "highlighters/buffer_side_cache.hh"
#include "regex.hh"

namespace Jexmire
{

// Capture indices with the face each gets.
using FacesSpec = Vector<std::pair<size_t, FaceSpec>, MemoryDomain::Highlight>;

// Searches only the shown lines and three around them. Matches never reach
// past the text searched so far: the last cached match stays when the view
// grows downwards.
class RegexHighlighter : public Highlighter
{
public:
    RegexHighlighter(Regex regex, FacesSpec faces);

    // "<regex> <capture>:<face>...". Throws "wrong parameter count", the error
    // for a face parameter without ':', "capture name ... is neither a capture
    // index, nor an existing capture name", or the regex and face parsers'
    // errors.
    static UniquePtr<Highlighter> create(HighlighterParameters params, Highlighter* parent);

    // Replaces the regex and faces; every buffer's cached matches go stale.
    void reset(Regex regex, FacesSpec faces);

    // One range per face pair and match, whole matches first.
    using MatchList = Vector<BufferRange, MemoryDomain::Highlight>;

    struct Cache
    {
        size_t m_timestamp = (size_t)-1;
        size_t m_regex_version = (size_t)-1;
        // A searched part of a highlight range and its matches.
        struct RangeAndMatches
        {
            BufferRange range;
            MatchList matches;
        };
        using RangeAndMatchesList = Vector<RangeAndMatches, MemoryDomain::Highlight>;
        // By highlight range; each list in buffer order.
        HashMap<BufferRange, RangeAndMatchesList, MemoryDomain::Highlight> m_matches;
    };

    // Searched ranges kept per buffer before the whole cache is dropped.
    static constexpr size_t max_cached_ranges = 1000;

    // The searched ranges cached for the buffer, for inspection.
    size_t cached_range_count(const Buffer& buffer) const;

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;

    const MatchList& get_matches(const Buffer& buffer, BufferRange display_range,
                                 BufferRange buffer_range);
    void add_matches(const Buffer& buffer, MatchList& matches, BufferRange range) const;
    void ensure_first_face_is_capture_0();

    BufferSideCache<Cache> m_cache;
    Regex m_regex;
    FacesSpec m_faces;
    size_t m_regex_version = 0;
};

} // namespace Jexmire
