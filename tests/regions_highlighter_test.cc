// The regions highlighter against a slow reference that searches the
// delimiters line by line and segments from the buffer start, over C headers
// and random text through random edits, scrolls and region changes; its
// creation and child errors; the faces drawn in a window; long delimiter
// matches; and shared trees drawn in two buffers then removed.

#include "buffer_manager.hh"
#include "error_of.hh"
#include "file_contents.hh"
#include "highlighters/regions_highlighter.hh"
#include "window_fixture.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// One region definition, used to build both the real highlighter and the reference. An empty begin
// marks the default region, whose end and recurse are ignored, and an empty recurse means no
// nesting. The letter is what a byte drawn in the face is expected to show as in a rendered row,
// so face and letter must change together.
struct RegionDef
{
    std::string name;
    std::string begin;
    std::string end;
    std::string recurse;
    bool match_capture;
    const char* face;
    char letter;
};

// One delimiter match inside a single line. Columns are byte offsets from the line start and end
// is exclusive; capture is empty when the pattern has no first group, when the group took no part,
// or when the match is too long.
struct RefMatch
{
    int line;
    int begin;
    int end;
    std::string capture;
};

// Each line searched alone, its line feed included.
std::vector<RefMatch> reference_matches(const Buffer& buffer, const std::string& text)
{
    std::vector<RefMatch> matches;
    // An empty pattern stands for no delimiter. Compiled as a regex it would match at each
    // position, so default regions and definitions without recursion must stop here.
    if (text.empty()) return matches;
    const Regex regex{StringView{text.c_str()}};
    for (int line = 0; line < (int)buffer.line_count(); ++line)
    {
        // The line feed is part of the searched text, so a "$" can match just before it; the flag
        // keeps the end of the range from counting as another line end.
        const StringView content = buffer[line];
        RegexIterator<const char*> it{content.begin(), content.end(), regex,
                                      RegexExecFlags::NotEndOfLine};
        for (const auto& match : it)
        {
            RefMatch m{line, (int)(match[0].first - content.begin()),
                       (int)(match[0].second - content.begin()), {}};
            // The limit is on the whole match, not on the group: a match of 65534 bytes still
            // records its capture, one of 65535 leaves it empty.
            if (match.size() > 1 and match[1].matched and m.end - m.begin <= 65534)
                m.capture.assign(match[1].first, match[1].second);
            matches.push_back(m);
        }
    }
    return matches;
}

// A region as the tests compare it: half-open, with def as the index of its definition in the
// definitions vector. Default regions do not appear as entries; they are the gaps between these.
struct RefRegion
{
    BufferCoord begin;
    BufferCoord end;
    size_t def;

    friend bool operator==(const RefRegion&, const RefRegion&) = default;
};

std::ostream& operator<<(std::ostream& os, const RefRegion& region)
{
    return os << (int)region.begin.line << "." << (int)region.begin.column << "-"
              << (int)region.end.line << "." << (int)region.end.column << ":" << region.def;
}

// Coordinates stay on the line of the match: a match that takes the line feed ends at a column
// equal to the line length, not at column 0 of the next line.
BufferCoord begin_of(const RefMatch& m) { return {m.line, m.begin}; }
BufferCoord end_of(const RefMatch& m) { return {m.line, m.end}; }

// Regions of the whole buffer: the leftmost opening match (the first
// definition on ties), closed by the first closing match not taken by a
// nested opening one, the search resuming after it.
std::vector<RefRegion> reference_regions(const Buffer& buffer, const std::vector<RegionDef>& defs)
{
    // One list per definition, kept even when empty, so that the same index reaches a definition
    // and its three match lists.
    std::vector<std::vector<RefMatch>> begins, ends, recurses;
    for (const auto& def : defs)
    {
        begins.push_back(reference_matches(buffer, def.begin));
        ends.push_back(reference_matches(buffer, def.end));
        recurses.push_back(reference_matches(buffer, def.recurse));
    }
    const BufferCoord range_end = buffer.end_coord();
    std::vector<RefRegion> regions;
    BufferCoord pos{0, 0};
    while (true)
    {
        std::optional<std::pair<size_t, RefMatch>> next;
        for (size_t i = 0; i < defs.size(); ++i)
        {
            if (defs[i].begin.empty()) continue;
            // Matches are in buffer order, so the first one at or after pos is this definition's
            // leftmost and the search can stop. The strict comparison below keeps the earlier
            // definition when two open at the same place.
            for (const auto& m : begins[i])
                if (begin_of(m) >= pos)
                {
                    if (not next or begin_of(m) < begin_of(next->second)) next = {i, m};
                    break;
                }
        }
        if (not next) break;
        const auto& [index, open] = *next;
        const bool by_capture = defs[index].match_capture;
        const std::string& capture = open.capture;
        std::optional<BufferCoord> close;
        int level = 0;
        // Closing starts at the end of the opening match, so a closing match that overlaps it is
        // passed over. In "(x (y) z)" the search starts at column 1, and the opening parenthesis
        // at column 0 is not counted as nested.
        BufferCoord p = end_of(open);
        size_t r = 0;
        const auto& rec = recurses[index];
        for (size_t e = 0; e < ends[index].size(); ++e)
        {
            const RefMatch& end = ends[index][e];
            if (begin_of(end) < p) continue;
            while (r < rec.size() and begin_of(rec[r]) < p) ++r;
            // p advances past each closing match considered, even one then rejected by its capture
            // or spent on a nested opening, so a later delimiter that overlaps it is passed over
            // as well.
            p = end_of(end);
            // Nested openings that end no later than this closing match raise the level, and each
            // accepted closing match lowers it. In "(x (y) z)" the opening at column 3 makes the
            // level 1, the closing at column 5 brings it back to 0, and the one at column 8 closes
            // the region at column 9.
            for (; r < rec.size() and end_of(rec[r]) <= p; ++r)
                if (not by_capture or rec[r].capture == capture) ++level;
            // A closing match with another capture is ignored without lowering the level, though
            // the nested openings before it have been counted.
            if (by_capture and end.capture != capture) continue;
            if (level == 0)
            {
                close = end_of(end);
                break;
            }
            --level;
        }
        // A region that is never closed, or that closes at the buffer end, runs to that end, and
        // nothing can open after it.
        if (not close or *close >= range_end)
        {
            regions.push_back({begin_of(open), range_end, index});
            break;
        }
        regions.push_back({begin_of(open), *close, index});
        // When both delimiters match empty text at one place, the region is empty and the same
        // opening would be found again without end, so the search moves one byte on. Otherwise the
        // next region may start right where this one ended.
        pos = *close == begin_of(open) ? BufferCoord{close->line, close->column + 1} : *close;
    }
    return regions;
}

// Builds a region through the registry, as a user command would, with parent given because the
// factories refuse a parent that is not a regions highlighter. The new region is not yet added to
// the parent.
UniquePtr<Highlighter> make_region(const RegionDef& def, Highlighter& parent)
{
    auto& registry = HighlighterRegistry::instance();
    if (def.begin.empty())
        return registry.find(StringView{"default-region"})
            ->value.factory(std::vector<String>{"fill", def.face}, &parent);
    std::vector<String> params;
    // Switches have to come before the opening text, since the words after the two delimiters are
    // the delegate's type and its own parameters.
    if (def.match_capture) params.push_back("-match-capture");
    if (not def.recurse.empty()) params.insert(params.end(), {"-recurse", def.recurse.c_str()});
    params.insert(params.end(), {def.begin.c_str(), def.end.c_str(), "fill", def.face});
    return registry.find(StringView{"region"})->value.factory(params, &parent);
}

// Children are added in the order of the definitions, which is what settles ties between openings
// at the same place in the reference.
UniquePtr<RegionsHighlighter> make_regions(const std::vector<RegionDef>& defs)
{
    auto regions = make_unique_ptr<RegionsHighlighter>();
    for (const auto& def : defs) regions->add_child(def.name.c_str(), make_region(def, *regions), false);
    return regions;
}

// Asks the real highlighter for the regions of the whole buffer and turns each one's highlighter
// address back into an index, so the result compares directly with reference_regions.
std::vector<RefRegion> regions_of(RegionsHighlighter& highlighter, const Buffer& buffer,
                                  const std::vector<RegionDef>& defs)
{
    std::vector<RefRegion> result;
    for (const auto& region : highlighter.get_regions_for_range(buffer, {{0, 0}, buffer.end_coord()}))
    {
        // The search has no bound: each region returned must belong to a child whose name is in
        // defs. Replacing a definition therefore has to keep its name.
        size_t index = 0;
        while (&highlighter.get_child(defs[index].name.c_str()) != region.highlighter) ++index;
        result.push_back({region.begin, region.end, index});
    }
    return result;
}

// The letter each shown byte gets: its region's face, else the default
// region's, else none.
std::string expected_letters(const Buffer& buffer, LineCount line,
                             const std::vector<RefRegion>& regions,
                             const std::vector<RegionDef>& defs)
{
    char gap = '.';
    for (const auto& def : defs)
        if (def.begin.empty()) gap = def.letter;
    std::string letters;
    // The line feed gets a letter too, so the result is as long as the line in bytes.
    for (ByteCount column = 0; column < buffer[line].length(); ++column)
    {
        char letter = gap;
        const BufferCoord c{line, column};
        // Coordinates compare by line and then column, so a region spanning lines needs no special
        // case, and an empty region colours nothing.
        for (const auto& region : regions)
            if (region.begin <= c and c < region.end) letter = defs[region.def].letter;
        letters += letter;
    }
    return letters;
}

// The definitions the random steps work on. The default region must stay last, because the
// replacement step picks from all but the last entry.
std::vector<RegionDef> c_regions()
{
    // The string and char ends accept a quote after an even number of backslashes: two backslashes
    // and a quote close, one backslash and a quote do not. Only "raw" matches by capture, so R"x(
    // is closed by )x" and not by )". It also starts one byte before its quote, so it wins over
    // "string" as the leftmost opening.
    return {
        {"string", "\"", "(?<!\\\\)(\\\\\\\\)*\"", "", false, "Marked", 'r'},
        {"char", "'", "(?<!\\\\)(\\\\\\\\)*'", "", false, "Error", 'x'},
        {"comment", "/\\*", "\\*/", "", false, "Whitespace", 'w'},
        {"line", "//", "$", "", false, "Whitespace", 'w'},
        {"paren", "\\(", "\\)", "\\(", false, "WhitespaceIndent", 'i'},
        {"raw", "R\"([a-z]*)\\(", "\\)([a-z]*)\"", "", true, "SecondaryCursorEol", 'e'},
        {"code", "", "", "", false, "SecondarySelection", 's'},
    };
}

// Joins pieces that are delimiters, halves of delimiters or escapes, so neighbours often form new
// ones: "/" followed by "*" opens a comment. Lines hold 0 to 9 pieces. Taking remainders of the
// generator's output, rather than using a standard distribution, gives the same text for a seed
// with any standard library.
std::string random_c_text(std::mt19937& rng, int lines)
{
    static const char* const pieces[] = {"a", " ", "\"", "'", "\\", "/*", "*/", "//", "(", ")",
                                         "R\"x(", ")x\"", "R\"(", ")\"", "b", "*", "/"};
    std::string text;
    for (int i = 0; i < lines; ++i)
    {
        const int count = (int)(rng() % 10);
        for (int j = 0; j < count; ++j) text += pieces[rng() % std::size(pieces)];
        text += "\n";
    }
    return text;
}

// Keeps one highlighter alive through a series of random steps and, after each, checks its regions
// and then the drawn rows. The seed and step in the failure message are enough to replay a run.
void check_against_reference(const std::string& text, unsigned seed, int steps)
{
    std::mt19937 rng{seed};
    std::vector<RegionDef> defs = c_regions();
    WindowFixture f{text, {12, 400}};
    // The window must stay where the steps scroll it, instead of following the cursor back.
    f.context().ensure_cursor_visible = false;
    auto owned = make_regions(defs);
    // The reference stays usable after the move below: ownership passes to the window's group but
    // the object itself does not move.
    RegionsHighlighter& highlighter = *owned;
    f.window->highlighters().group().add_child("regions", std::move(owned), false);

    for (int step = 0; step < steps; ++step)
    {
        const LineCount line_count = f.buffer.line_count();
        // Of six equally likely values, two insert text and the last changes nothing, which checks
        // a second request on an unchanged buffer.
        switch (rng() % 6)
        {
        case 0:
            f.window->set_position({(int)(rng() % (int)line_count), 0});
            break;
        case 1:
        case 2:
        {
            const LineCount line{(int)(rng() % (int)line_count)};
            const ByteCount column{(int)(rng() % (int)f.buffer[line].length())};
            // The generated text is cut to 1 to 8 bytes, so it may or may not keep a line feed:
            // some insertions split a line and others only change delimiters within it.
            const std::string inserted =
                random_c_text(rng, 1 + (int)(rng() % 2)).substr(0, rng() % 8 + 1);
            f.buffer.insert({line, column}, StringView{inserted.c_str()});
            break;
        }
        case 3:
        {
            // With at least 5 lines, the line picked below is at most the third from last, so the
            // end line, up to 2 further down, exists.
            if (line_count < 5) break;
            const LineCount line{(int)(rng() % ((int)line_count - 2))};
            const ByteCount column{(int)(rng() % (int)f.buffer[line].length())};
            f.buffer.erase({line, column}, {line + (int)(rng() % 3), 0});
            break;
        }
        case 4:
        {
            // Replace a region by another definition in its place.
            const size_t index = rng() % (defs.size() - 1);
            // The definition is drawn from the full original set, so two children may end up with
            // the same delimiters and tie at each opening; the earlier child must then win.
            RegionDef def = c_regions()[rng() % (defs.size() - 1)];
            def.name = defs[index].name;
            highlighter.add_child(def.name.c_str(), make_region(def, highlighter), true);
            defs[index] = def;
            break;
        }
        default:
            break;
        }

        const auto expected = reference_regions(f.buffer, defs);
        const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
        ASSERT_EQ(regions_of(highlighter, f.buffer, defs), expected) << where;
        // A new highlighter has no past. If only the check above fails, the fault lies in what is
        // kept across changes; if this one fails too, look at the search itself or at the
        // reference.
        auto fresh = make_regions(defs);
        ASSERT_EQ(regions_of(*fresh, f.buffer, defs), expected) << where;

        const auto rows = f.rows();
        const LineCount first = f.window->position().line;
        for (size_t i = 0; i < rows.size(); ++i)
        {
            const LineCount line = first + (int)i;
            std::string letters = expected_letters(f.buffer, line, expected, defs);
            const BufferCoord cursor = f.context().selections().main().cursor();
            // The cursor's own face hides the region's: E when it sits on the line feed, the last
            // byte of the line, and C elsewhere.
            if (line == cursor.line)
                    letters[(size_t)(int)cursor.column] =
                        cursor.column + 1 == f.buffer[line].length() ? 'E' : 'C';
            const std::string& row = rows[i];
            // A row is the text, a bar and the letters. The text may itself contain bars, so the
            // letters are taken after the last one.
            ASSERT_EQ(row.substr(row.rfind('|') + 1), letters)
                << where << " line " << (int)line << ": " << row;
        }
    }
}

TEST(RegionsHighlighter, MatchesTheReferenceOnCHeaders)
{
    std::string text = file_contents("/usr/include/stdio.h") + file_contents("/usr/include/string.h");
    // One column a byte, so that faces compare byte by byte.
    std::replace(text.begin(), text.end(), '\t', ' ');
    // Guards against a run over almost no text, which would pass without testing much.
    ASSERT_GT(text.size(), 1000u);
    check_against_reference(text, 1, 300);
}

TEST(RegionsHighlighter, MatchesTheReferenceOnRandomText)
{
    // Seed 1 is used by the headers test. A fatal assertion in the helper returns from the helper
    // only, so the remaining seeds still run.
    for (unsigned seed = 2; seed < 12; ++seed)
    {
        std::mt19937 rng{seed};
        check_against_reference(random_c_text(rng, 80), seed, 200);
    }
}

TEST(RegionsHighlighter, LongDelimiterMatchKeepsNoCapture)
{
    // The opening match is longer than 65534 bytes: its capture is not
    // recorded, so only a closing match with an empty capture closes it.
    const std::string text = "<" + std::string(70000, 'a') + ">x</a>y</>z\n<a>b</a>c\n";
    // The opening match is 70002 bytes long. The "x", the "</a>" skipped for its capture, the "y"
    // and the "</>" that closes add 9 more, hence the end column expected below. On the second
    // line the captures are recorded and "<a>b</a>" closes normally at column 8.
    const std::vector<RegionDef> defs = {{"tag", "<(a*)>", "</(a*)>", "", true, "Marked", 'r'}};
    Buffer buffer{"long", Buffer::Flags::None, lines_of(text)};
    auto highlighter = make_regions(defs);
    const auto regions = regions_of(*highlighter, buffer, defs);
    EXPECT_EQ(regions, reference_regions(buffer, defs));
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].end, (BufferCoord{0, 70002 + 9}));
    EXPECT_EQ(regions[1], (RefRegion{{1, 0}, {1, 8}, 0}));
}

TEST(RegionsHighlighter, CreationAndChildErrors)
{
    auto regions = make_regions({});
    auto& registry = HighlighterRegistry::instance();
    auto create = [&](const char* type, std::vector<String> params, Highlighter* parent)
    { return registry.find(StringView{type})->value.factory(params, parent); };
    auto group = create("group", {}, nullptr);

    // Some rows also fix the order of checks: an empty delimiter is reported before the unknown
    // type next to it. A missing delegate type gives "wrong argument count", while "wrong
    // parameter count" comes up when the type is there but "fill" lacks its face.
    const std::tuple<const char*, std::vector<String>, Highlighter*, const char*> cases[] = {
        {"regions", {"x"}, nullptr, "unexpected parameters"},
        {"region", {"a", "b", "fill", "red"}, group.get(),
         "region highlighter can only be added to a regions parent"},
        {"region", {"a", "b", "fill", "red"}, nullptr,
         "region highlighter can only be added to a regions parent"},
        {"default-region", {"fill", "red"}, group.get(),
         "default-region highlighter can only be added to a regions parent"},
        {"region", {"", "b", "nosuchtype"}, regions.get(), "begin and end must not be empty"},
        {"region", {"a", "", "fill", "red"}, regions.get(), "begin and end must not be empty"},
        {"region", {"a", "b", "nosuchtype"}, regions.get(), "no such highlighter type: 'nosuchtype'"},
        {"default-region", {"nosuchtype"}, regions.get(), "no such highlighter type: 'nosuchtype'"},
        {"region", {"a", "b"}, regions.get(), "wrong argument count"},
        {"default-region", {}, regions.get(), "wrong argument count"},
        {"region", {"a", "b", "fill"}, regions.get(), "wrong parameter count"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { create(std::get<0>(c), std::get<1>(c), std::get<2>(c)); }),
                  std::get<3>(c))
            << std::get<0>(c);
    // Only the presence of an error is checked for a bad regex, once as the opening text and once
    // as the recurse pattern, so the wording of the regex error is left free.
    EXPECT_NE(error_of([&] { create("region", {"(", "b", "fill", "red"}, regions.get()); }), "");
    EXPECT_NE(error_of([&] { create("region", {"-recurse", "(", "a", "b", "fill", "red"},
                                    regions.get()); }),
              "");

    // Words after the opening text reach the delegate, dashes included; an
    // unknown switch before it is the opening text.
    auto region = create("region", {"-x", "b", "regex", "-y", "0:red"}, regions.get());
    regions->add_child("r", std::move(region), false);
    EXPECT_EQ(error_of([&] { regions->add_child("g", create("group", {}, nullptr), false); }),
              "only region highlighter can be added as child of a regions highlighter");
    EXPECT_EQ(error_of([&] { regions->add_child("r", create("region", {"a", "b", "fill", "red"},
                                                            regions.get()), false); }),
              "duplicate id: 'r'");
    regions->add_child("d", create("default-region", {"fill", "red"}, regions.get()), false);
    EXPECT_EQ(error_of([&] { regions->add_child("e", create("default-region", {"fill", "red"},
                                                            regions.get()), false); }),
              "default region already defined");
    // Overriding does not help, even under the id of the default region itself: it has to be
    // removed first, and the addition after the removal shows that the place is free again.
    EXPECT_EQ(error_of([&] { regions->add_child("d", create("default-region", {"fill", "red"},
                                                            regions.get()), true); }),
              "default region already defined");
    regions->remove_child("d");
    regions->add_child("e", create("default-region", {"fill", "red"}, regions.get()), false);
    EXPECT_EQ(error_of([&] { regions->remove_child("nope"); }), "no such id: nope");
    EXPECT_EQ(error_of([&] { regions->get_child("nope/x"); }), "no such id: nope");

    // A region delegating to a group or to a regions highlighter holds
    // children through its path.
    regions->add_child("g", create("region", {"a", "b", "group"}, regions.get()), false);
    // The region passes the child on to the group it delegates to, so the path "g/f" reaches it.
    regions->get_child("g").add_child("f", create("fill", {"red"}, nullptr), false);
    EXPECT_EQ(regions->get_child("g/f").passes(), HighlightPass::Colorize);
    regions->add_child("n", create("region", {"a", "b", "regions"}, regions.get()), false);
    // The parent given is the region "n", not the regions highlighter inside it, so the parent
    // check must accept a region that delegates to one.
    auto nested = create("region", {"c", "d", "fill", "red"}, &regions->get_child("n"));
    regions->get_child("n").add_child("inner", std::move(nested), false);

    auto completions = regions->complete_child("g/", 2, false);
    EXPECT_EQ(completions.start, 2);
    ASSERT_EQ(completions.candidates.size(), 1u);
    EXPECT_EQ(completions.candidates[0], "f");
    // Completion stays at the level of the path: "inner" lives under "n", so "in" at the top finds
    // nothing.
    completions = regions->complete_child("in", 2, false);
    EXPECT_TRUE(completions.candidates.empty());
    completions = regions->complete_child("n/in", 4, true);
    ASSERT_EQ(completions.candidates.size(), 1u);
    EXPECT_EQ(completions.candidates[0], "inner");
}

TEST(RegionsHighlighter, WindowGoldens)
{
    using Rows = std::vector<std::string>;
    // Each child is its name, its type and then the parameters for its factory. Children are added
    // in the order given.
    auto draw = [](const std::string& text, std::vector<std::vector<String>> children,
                   DisplayCoord dimensions = {6, 20})
    {
        WindowFixture f{text, dimensions};
        f.context().ensure_cursor_visible = false;
        f.window->set_position({0, 0});
        f.select({{{20, 0}, {20, 0}}});
        auto regions = make_unique_ptr<RegionsHighlighter>();
        auto& registry = HighlighterRegistry::instance();
        for (auto& child : children)
        {
            const String name = child[0];
            const String type = child[1];
            child.erase(child.begin(), child.begin() + 2);
            regions->add_child(name, registry.find(type)->value.factory(child, regions.get()),
                               false);
        }
        f.window->highlighters().group().add_child("regions", std::move(regions), false);
        return f.rows();
    };
    const std::string text = "a \"s\" b\n(x (y) z) c\n\"multi\nline\" d\n";
    // Default region between regions, strings, nested parentheses.
    EXPECT_EQ(draw(text + std::string(20, '\n'),
                   {{"code", "default-region", "fill", "Error"},
                    {"str", "region", "\"", "\"", "fill", "Marked"},
                    {"paren", "region", "-recurse", "\\(", "\\(", "\\)", "fill", "Whitespace"}})[0],
              "a \"s\" b |xxrrrxxx");
    const auto rows = draw(text + std::string(20, '\n'),
                           {{"code", "default-region", "fill", "Error"},
                            {"str", "region", "\"", "\"", "fill", "Marked"},
                            {"paren", "region", "-recurse", "\\(", "\\(", "\\)", "fill",
                             "Whitespace"}});
    // The region closes at the second closing parenthesis, nine bytes in. The last letter of each
    // row belongs to the line feed.
    EXPECT_EQ(rows[1], "(x (y) z) c |wwwwwwwwwxxx");
    EXPECT_EQ(rows[2], "\"multi |rrrrrrr");
    EXPECT_EQ(rows[3], "line\" d |rrrrrxxx");
    // -match-capture, an empty region and a regex delegate with captures.
    const auto rows2 = draw("<a>x</b>y</a>z\n[]w\n" + std::string(20, '\n'),
                            {{"tag", "region", "-match-capture", "<(\\w)>", "</(\\w)>", "regex",
                              "(?<c>x|y)", "c:Error"},
                             {"empty", "region", "(?=\\[)", "(?=\\[)", "fill", "Marked"}});
    // The "</b>" does not close a region opened by "<a>", so the "y" after it is still inside and
    // gets coloured by the regex delegate.
    EXPECT_EQ(rows2[0], "<a>x</b>y</a>z |...x....x......");
    // The two lookaheads match empty text at column 0: the empty region draws nothing, and the
    // search has to move on past it.
    EXPECT_EQ(rows2[1], "[]w |....");
    (void)Rows{};
}

// One shared regions tree drawn in two buffers, its regions removed and
// overridden between redraws, then the tree removed and the buffers closed:
// nothing is left dangling (run under the sanitizers).
TEST(RegionsHighlighter, SharedTreeInTwoBuffersThenRemoved)
{
    reset_display_options();
    define_letter_faces();
    BufferManager buffers;
    SharedHighlighters shared;
    auto& registry = HighlighterRegistry::instance();
    auto create = [&](const char* type, std::vector<String> params, Highlighter* parent)
    { return registry.find(StringView{type})->value.factory(params, parent); };

    shared.add_child("lang", create("regions", {}, nullptr), false);
    auto& lang = shared.get_child("lang");
    lang.add_child("str", create("region", {"\"", "\"", "fill", "Marked"}, &lang), false);
    lang.add_child("com", create("region", {"/\\*", "\\*/", "fill", "Error"}, &lang), false);
    lang.add_child("code", create("default-region", {"group"}, &lang), false);
    // The keyword regex sits in the group under the default region, so it colours "int" between
    // regions but not inside a string.
    lang.get_child("code").add_child("kw", create("regex", {"\\bint\\b", "0:Whitespace"}, nullptr),
                                     false);

    Buffer* first = buffers.create_buffer("one", Buffer::Flags::None, lines_of("int \"a\" /*b*/\n"));
    Buffer* second = buffers.create_buffer("two", Buffer::Flags::None, lines_of("\"int\" int\n"));
    {
        auto draw = [&](Buffer& buffer)
        {
            // The window is made and destroyed within each draw, so nothing kept in a window can
            // carry over to the next one; the shared tree and the buffers are what lasts.
            auto window = std::make_unique<Window>(buffer);
            window->set_dimensions({3, 20});
            InputHandler handler{SelectionList{buffer, Selection{{0, 0}, {0, 0}}}};
            handler.context().set_window(*window);
            window->highlighters().group().add_child("ref", create("ref", {"lang"}, nullptr),
                                                     false);
            auto rows = render_rows(window->update_display_buffer(handler.context()),
                                    handler.context().faces());
            return rows[0];
        };
        EXPECT_EQ(draw(*first), "int \"a\" /*b*/ |Cww.rrr.xxxxx.");
        EXPECT_EQ(draw(*second), "\"int\" int |Crrrr.www.");
        // Both buffers have been drawn with the old definitions, so regions found earlier must not
        // be reused: the comment loses its colour, and the "int" between double quotes becomes a
        // plain keyword.
        lang.remove_child("com");
        lang.add_child("str", create("region", {"'", "'", "fill", "Marked"}, &lang), true);
        EXPECT_EQ(draw(*first), "int \"a\" /*b*/ |Cww...........");
        EXPECT_EQ(draw(*second), "\"int\" int |Cwww..www.");
        // From here on the lang reference must not be used. The window's "ref" still names the
        // removed tree and has to draw nothing, leaving only the cursor.
        shared.remove_child("lang");
        EXPECT_EQ(draw(*first), "int \"a\" /*b*/ |C.............");
    }
    // The tree goes before the buffers do, so anything still held for a buffer on its behalf has
    // to be released without it.
    buffers.delete_buffer(*first);
    buffers.delete_buffer(*second);
    buffers.clear_buffer_trash();
}

} // namespace
