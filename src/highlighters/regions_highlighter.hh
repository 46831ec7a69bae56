// The "regions", "region" and "default-region" highlighters: the buffer cut
// into regions between opening and closing regex matches, each drawn by its
// region's delegate, with the delimiter matches cached per buffer and kept up
// to date line by line across edits. Depends on the highlighter interface,
// the registry, the regex engine, line modifications and buffer-side caches.
#pragma once

#include "highlighters.hh"
#include "highlighters/buffer_side_cache.hh"
#include "line_modification.hh"
#include "regex.hh"

#include <cstdint>

namespace Jexmire
{

// Hands the display atoms of a buffer span, possibly from several rows, to a
// highlighter as a display buffer of their own and puts them back. Spans
// must come in buffer order: the applier only moves forward.
class ForwardHighlighterApplier
{
public:
    ForwardHighlighterApplier(DisplayBuffer& display_buffer, HighlightContext& context);

    void operator()(BufferCoord begin, BufferCoord end, Highlighter& highlighter);

private:
    DisplayBuffer& m_display_buffer;
    HighlightContext& m_context;
    size_t m_cur_line = 0;
    size_t m_cur_atom = 0;
    DisplayBuffer m_region_display;
};

// Regions never overlap; opening matches inside a region are ignored. A
// region without a closing match runs to the end of the drawn range.
// Delimiters match within one line. Destroying the highlighter drops its
// caches from the buffers of the buffer manager.
class RegionsHighlighter : public Highlighter
{
public:
    RegionsHighlighter();
    ~RegionsHighlighter() override;

    // "regions": throws "unexpected parameters" given any.
    static UniquePtr<Highlighter> create(HighlighterParameters params, Highlighter* parent);
    // "region [-match-capture] [-recurse <recurse>] <opening> <closing> <type>
    // <params>...": the parent must be a regions highlighter (or a region
    // delegating to one). Throws the messages of a bad parent, empty
    // delimiters, an unknown type, the regex and parser errors, and those of
    // the delegate's factory.
    static UniquePtr<Highlighter> create_region(HighlighterParameters params, Highlighter* parent);
    // "default-region <type> <params>...": the region drawing between regions.
    static UniquePtr<Highlighter> create_default_region(HighlighterParameters params,
                                                        Highlighter* parent);
    static const ParameterDesc& region_description();
    static const ParameterDesc& default_region_description();

    // A regions highlighter, or a region whose delegate is one.
    static bool is_regions(const Highlighter* highlighter);

    bool has_children() const override { return true; }
    // Throws child_not_found "no such id: <id>".
    Highlighter& get_child(StringView path) override;
    // Only region highlighters; throws on another kind, a duplicate id
    // without `override`, or a second default region.
    void add_child(String name, UniquePtr<Highlighter>&& highlighter, bool override) override;
    void remove_child(StringView id) override;
    Completions complete_child(StringView path, ByteCount cursor_pos, bool group) const override;

    class RegionHighlighter;

    struct RegexKey
    {
        StringView regex;
        bool match_captures;

        friend bool operator==(const RegexKey&, const RegexKey&) = default;
        friend size_t hash_value(const RegexKey& key)
        {
            return hash_values(key.regex, key.match_captures);
        }
    };

    // One delimiter match within one line, with its first group's place.
    struct RegexMatch
    {
        LineCount line;
        ByteCount begin;
        ByteCount end;
        uint16_t capture_pos;
        uint16_t capture_len;

        BufferCoord begin_coord() const { return {line, begin}; }
        BufferCoord end_coord() const { return {line, end}; }
        StringView capture(const Buffer& buffer) const;
    };
    using RegexMatchList = Vector<RegexMatch, MemoryDomain::Regions>;

    struct Region
    {
        BufferCoord begin;
        BufferCoord end;
        RegionHighlighter* highlighter;
    };
    using RegionList = Vector<Region, MemoryDomain::Highlight>;

    struct Cache
    {
        size_t buffer_timestamp = 0;
        size_t regions_timestamp = 0;
        LineRangeSet ranges;
        HashMap<RegexKey, RegexMatchList, MemoryDomain::Regions> matches;
        HashMap<BufferRange, RegionList, MemoryDomain::Highlight> regions;
    };

    // The regions starting in `range`, sorted; valid until the next call
    // for the buffer.
    const RegionList& get_regions_for_range(const Buffer& buffer, BufferRange range);

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override;

    void add_regex(StringView text, bool captures);
    bool update_matches(Cache& cache, const Buffer& buffer, LineRange range);
    void update_changed_lines(const Buffer& buffer, ConstArrayView<LineModification> modifs,
                              Cache& cache);
    Optional<std::pair<size_t, size_t>> find_next_begin(const Cache& cache, BufferCoord pos) const;

    struct MatchAdder;

    HashMap<String, UniquePtr<RegionHighlighter>, MemoryDomain::Highlight> m_regions;
    HashMap<RegexKey, Regex, MemoryDomain::Highlight> m_regexes;
    String m_default_region;
    size_t m_regions_timestamp = 0;
    BufferSideCache<Cache> m_cache;
};

// One region kind: its delimiters and the delegate that draws inside it;
// every child operation goes to the delegate.
class RegionsHighlighter::RegionHighlighter : public Highlighter
{
public:
    RegionHighlighter(UniquePtr<Highlighter>&& delegate, String begin, String end, String recurse,
                      bool match_capture);
    // The default region.
    explicit RegionHighlighter(UniquePtr<Highlighter>&& delegate);

    bool has_children() const override { return m_delegate->has_children(); }
    Highlighter& get_child(StringView path) override { return m_delegate->get_child(path); }
    void add_child(String name, UniquePtr<Highlighter>&& highlighter, bool override) override
    {
        m_delegate->add_child(std::move(name), std::move(highlighter), override);
    }
    void remove_child(StringView id) override { m_delegate->remove_child(id); }
    Completions complete_child(StringView path, ByteCount cursor_pos, bool group) const override
    {
        return m_delegate->complete_child(path, cursor_pos, group);
    }
    void fill_unique_ids(Vector<StringView>& unique_ids) const override
    {
        m_delegate->fill_unique_ids(unique_ids);
    }

    bool match_capture() const { return m_match_capture; }
    bool is_default() const { return m_default; }
    Highlighter& delegate() { return *m_delegate; }
    const Highlighter& delegate() const { return *m_delegate; }

    const String& begin() const { return m_begin; }
    const String& end() const { return m_end; }
    const String& recurse() const { return m_recurse; }

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override
    {
        m_delegate->highlight(context, display_buffer, range);
    }

    UniquePtr<Highlighter> m_delegate;
    const String m_begin;
    const String m_end;
    const String m_recurse;
    const bool m_match_capture = false;
    const bool m_default = false;
};

} // namespace Jexmire
