// Matching over buffer text through BufferIterator: the iterator's own steps,
// and searches that must agree with the same searches over flat text.
#include "buffer_iterator.hh"
#include "regex.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace Jexmire;

namespace
{

[[maybe_unused]] const bool locale_is_set = std::setlocale(LC_ALL, "") != nullptr;

// Where the lines' blocks lie: apart, or packed back to back as an opened
// file's are, with some lines edited since (their new blocks elsewhere), or
// with lines removed since (released blocks between the kept ones, holding
// the text of other lines), or in two slabs, the later lines' one packed
// first, or in short runs packed in a shuffled order with equal lines
// sharing one block, as after sorting or pasting lines.
enum class Layout
{
    Apart,
    Packed,
    PackedAndEdited,
    PackedAndRemoved,
    TwoSlabs,
    Shuffled,
};

const Layout layouts[] = {Layout::Apart, Layout::Packed, Layout::PackedAndEdited,
                          Layout::PackedAndRemoved, Layout::TwoSlabs, Layout::Shuffled};

const char* name(Layout layout)
{
    switch (layout)
    {
    case Layout::Apart: return "apart";
    case Layout::Packed: return "packed";
    case Layout::PackedAndEdited: return "packed and edited";
    case Layout::PackedAndRemoved: return "packed and removed";
    case Layout::TwoSlabs: return "two slabs";
    case Layout::Shuffled: return "shuffled";
    }
    return "?";
}

// Lines of `text` split after each newline, each keeping it.
std::vector<StringView> split_lines(const std::string& text)
{
    std::vector<StringView> lines;
    for (size_t start = 0; start < text.size();)
    {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(StringView{text.data() + start, text.data() + end});
        start = end;
    }
    return lines;
}

std::vector<StringDataPtr> make_lines(const std::string& text, Layout layout)
{
    const std::vector<StringView> texts = split_lines(text);
    std::vector<StringDataPtr> lines(texts.size());
    // Packers given a large bound, as small texts would get ordinary blocks.
    auto pack = [&](size_t begin, size_t end)
    {
        StringData::Packer packer{std::max<size_t>(text.size(), 1 << 16), end - begin};
        for (size_t i = begin; i < end; ++i) lines[i] = packer.create(texts[i], {});
    };
    switch (layout)
    {
    case Layout::Apart:
        for (size_t i = 0; i < texts.size(); ++i) lines[i] = StringData::create(texts[i]);
        break;
    case Layout::Packed: pack(0, texts.size()); break;
    case Layout::PackedAndEdited:
        pack(0, texts.size());
        for (size_t i = 1; i < texts.size(); i += 3) lines[i] = StringData::create(texts[i]);
        break;
    case Layout::PackedAndRemoved:
    {
        // Before every other line, one that is gone: the next line's text,
        // so that searches meet its matches first, or a long filler.
        StringData::Packer packer{std::max<size_t>(3 * text.size(), 1 << 16), 2 * texts.size()};
        const std::string filler = std::string(300, 'b') + "a@c\n";
        for (size_t i = 0; i < texts.size(); ++i)
        {
            const StringView gone =
                i % 4 == 0 ? texts[(i + 1) % texts.size()] : StringView{filler.c_str()};
            if (i % 2 == 0) packer.create(gone, {});
            lines[i] = packer.create(texts[i], {});
        }
        break;
    }
    case Layout::TwoSlabs:
        pack(texts.size() / 2, texts.size());
        pack(0, texts.size() / 2);
        break;
    case Layout::Shuffled:
    {
        std::mt19937 rng{unsigned(texts.size())};
        std::vector<std::pair<size_t, size_t>> runs;
        for (size_t i = 0; i < texts.size();)
        {
            const size_t end = std::min(texts.size(), i + 1 + rng() % 4);
            runs.emplace_back(i, end);
            i = end;
        }
        std::shuffle(runs.begin(), runs.end(), rng);
        StringData::Packer packer{std::max<size_t>(text.size(), 1 << 16), texts.size()};
        for (auto [begin, end] : runs)
            for (size_t i = begin; i < end; ++i) lines[i] = packer.create(texts[i], {});
        std::map<std::string, size_t> first_of;
        for (size_t i = 0; i < texts.size(); ++i)
        {
            auto [it, inserted] =
                first_of.emplace(std::string{texts[i].data(), size_t(texts[i].length())}, i);
            if (not inserted) lines[i] = lines[it->second];
        }
        break;
    }
    }
    return lines;
}

struct Text
{
    explicit Text(std::string content, Layout layout = Layout::Apart)
        : flat{std::move(content)}, lines{make_lines(flat, layout)}
    {
    }

    BufferIterator at(int offset) const
    {
        BufferCoord coord{};
        coord =
            advance_coord(ConstArrayView<StringDataPtr>{lines.data(), lines.size()}, coord, offset);
        return {lines.data(), LineCount{int(lines.size())}, coord};
    }

    int offset(const BufferIterator& it) const
    {
        int res = 0;
        for (int line = 0; line < int(it.coord().line); ++line)
            res += int(lines[line]->strview().length());
        return res + int(it.coord().column);
    }

    BufferIterator begin() const { return at(0); }
    BufferIterator end() const { return at(int(flat.size())); }

    std::string flat;
    std::vector<StringDataPtr> lines;
};

TEST(BufferIterator, Steps)
{
    Text text{"ab\nc\n"};
    BufferIterator it = text.begin();
    EXPECT_TRUE(static_cast<bool>(it));
    EXPECT_FALSE(static_cast<bool>(BufferIterator{}));
    EXPECT_EQ(BufferIterator{}.coord(), (BufferCoord{0, 0}));

    std::string read;
    while (it != text.end().coord())
    {
        read += *it;
        ++it;
    }
    EXPECT_EQ(read, text.flat);
    EXPECT_EQ(it.coord(), (BufferCoord{2, 0}));

    std::string back;
    while (it != text.begin())
    {
        --it;
        back.insert(back.begin(), *it);
    }
    EXPECT_EQ(back, text.flat);

    EXPECT_EQ((text.end() - 2).coord(), (BufferCoord{1, 0}));
    EXPECT_EQ((text.end() - 3).coord(), (BufferCoord{0, 2}));
    EXPECT_EQ((text.end() - 100).coord(), (BufferCoord{0, 0}));
    EXPECT_EQ((text.at(1) - (-2)).coord(), (BufferCoord{1, 0}));
    EXPECT_EQ((text.at(4) - (-10)).coord(), (BufferCoord{2, 0}));
    EXPECT_EQ((text.at(4) - 0).coord(), (BufferCoord{1, 1}));
}

// Iterators are equal and ordered as their coordinates, across lines.
TEST(BufferIterator, ComparesAsCoordinates)
{
    Text text{"ab\nc\n\nd\n"};
    struct Case
    {
        int left;
        int right;
    };
    const Case cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {2, 7}, {8, 8}, {0, 8}};
    for (auto [left, right] : cases)
    {
        const BufferIterator lhs = text.at(left), rhs = text.at(right);
        EXPECT_EQ(lhs == rhs, left == right) << left << " " << right;
        EXPECT_EQ(lhs == rhs.coord(), left == right) << left << " " << right;
        EXPECT_EQ(lhs < rhs, left < right) << left << " " << right;
        EXPECT_EQ(rhs < lhs, right < left) << left << " " << right;
        BufferIterator stepped = lhs;
        for (int i = left; i < right; ++i) ++stepped;
        EXPECT_TRUE(stepped == rhs) << left << " stepped to " << right;
        EXPECT_EQ(*text.at(left == 8 ? 7 : left), text.flat[left == 8 ? 7 : left]);
    }
}

// Beside the engine's edge cases, shapes that take each of its scans
// (literal affixes of several sizes, one or a few start bytes, a required
// byte) over lines shorter and longer than its 8- and 16-byte blocks, some
// with stray UTF-8 bytes.
// clang-format off
const char* const patterns[] = {
    "a", "\\w+", "^b", "a$", "b\\n^c", "(?<=\\n)a", "a(?=\\n)", "\\bab\\b", "(a|b)+c", ".*",
    "(?S).*", "[^\\n]b", "\\A.", ".\\z", "é", "x*", "abc", "cab\\n", "ba+c", "\\w+@\\w+",
    "[ab]@", "(?i)ca", "c|é@", "b@|ca", "@", "ab@", "aaaaaaaab", "abcabc",
    "bbbbbbbbbbbbbbbbbbc", "[@c]", "[@é]a", "\\w+ab\\b", "(?<=a)@", "\\x00", "\\x01", "\\x00a",
    "(?i)bc|a@", "(?i)cA"};
// Steps, lookarounds and word boundaries across line ends, leads cut by a
// line end, an alternation entered through its dispatch table: the matcher's
// own steps over buffer lines.
const char* const line_patterns[] = {
    "(?<=\\n\\n)\\w", "(?<=c\\n)b|a(?=\\n\\n)", "\\b\\n|\\n\\B", "(?<=\xC3)\\n",
    ".\\n.", "(?i)AB|C\\n", "abc|ba|ca|b@|\\n\\n", "(?i)é\\n*"};
// clang-format on

// Random lines of `pieces`, ending with a newline. With `fillers`, also
// lines of lengths whose bytes are the searched ones ('@' is 64, 'a' 97),
// so that packed blocks' headers hold them.
std::string random_text(std::mt19937& rng, bool fillers = false)
{
    static const std::vector<std::string> pieces{"a",   "b",     "c",    "\n",
                                                 " ",   "é",     "@",    "aaaaaaaaaa",
                                                 "abc", "\x80",  "\xC3", "bbbbbbbbbbbbbbbbbbbb",
                                                 "\n",  "abcabc", std::string(1, '\0')};
    std::string content;
    for (int i = 0, n = 1 + int(rng() % 40); i < n; ++i)
    {
        if (fillers and rng() % 4 == 0)
        {
            static const int lengths[] = {1, 63, 64, 97, 98, 99};
            if (not content.empty() and content.back() != '\n') content += '\n';
            content += std::string(size_t(lengths[rng() % std::size(lengths)] - 1), ' ') + '\n';
        }
        else
            content += pieces[rng() % pieces.size()];
    }
    if (content.back() != '\n') content += '\n';
    return content;
}

TEST(BufferIterator, SearchesAgreeWithFlatText)
{
    // Also over ranges that start and end inside lines.
    std::mt19937 rng{3};
    for (int round = 0; round < 120; ++round)
    {
        const Layout layout = layouts[round % std::size(layouts)];
        Text text{random_text(rng, layout != Layout::Apart), layout};
        SCOPED_TRACE(name(layout));
        const char* flat = text.flat.data();
        const int size = int(text.flat.size());

        std::vector<const char*> all{std::begin(patterns), std::end(patterns)};
        all.insert(all.end(), std::begin(line_patterns), std::end(line_patterns));
        for (auto* pattern : all)
        {
            Regex re{pattern, RegexCompileFlags::Backward};
            auto check = [&](bool found, const MatchResults<const char*>& expected,
                             const MatchResults<BufferIterator>& got)
            {
                if (not found) return;
                EXPECT_EQ(text.offset(got[0].first), int(expected[0].first - flat)) << pattern;
                EXPECT_EQ(text.offset(got[0].second), int(expected[0].second - flat)) << pattern;
            };
            // Some 50 ranges per text, however long its filler lines.
            for (int begin = 0; begin <= size; begin += 1 + int(rng() % std::max(4, size / 25)))
            {
                // The range's other end: inside the text half the time.
                const int end = rng() % 2 ? size : begin + int(rng() % (size - begin + 1));
                MatchResults<const char*> expected;
                bool found =
                    regex_search(flat + begin, flat + end, flat, flat + size, expected, re);
                MatchResults<BufferIterator> got;
                ASSERT_EQ(
                    regex_search(text.at(begin), text.at(end), text.begin(), text.end(), got, re),
                    found)
                    << pattern << " in " << begin << ".." << end;
                check(found, expected, got);
                EXPECT_EQ(regex_search(text.at(begin), text.at(end), text.begin(), text.end(), re),
                          found)
                    << pattern;

                const int start = rng() % 2 ? 0 : int(rng() % (begin + 1));
                bool back_found = regex_search<const char*, RegexMode::Backward>(
                    flat + start, flat + begin, flat, flat + size, expected, re);
                ASSERT_EQ((regex_search<BufferIterator, RegexMode::Backward>(
                              text.at(start), text.at(begin), text.begin(), text.end(), got, re)),
                          back_found)
                    << pattern << " backward in " << start << ".." << begin;
                check(back_found, expected, got);
            }
        }
    }
}

// Patterns opening with one or two start bytes, each accepting few bytes
// next to it, whose scans test whole pairs at once: pairs across line ends
// (the scans of packed lines see a header between them), a character above
// ASCII that folds to an ASCII letter (U+212A, the Kelvin sign), stray
// continuation bytes before a start, in short lines and in lines long enough
// for blocks of bytes; longer words, whose bytes after the pair are tested
// too, in either case or in one.
TEST(BufferIterator, PairScansKeepEveryStart)
{
    const std::string long_line(40, 'x');
    // Lines of growing length put the pairs at every distance from a span's end.
    std::string growing;
    for (int length = 0; length < 20; ++length) growing += std::string(size_t(length), 'x') + "\na";
    const std::string kelvin = "\u212A";
    const std::string continuation = "\x80", last_continuation = "\xBF";
    const std::string texts[] = {"b\na\nb\na\na\n\n",
                                 growing + "\n",
                                 long_line + "c" + kelvin + "c\n" + long_line + "CK" + long_line +
                                     "\na" + long_line + "\n",
                                 "k" + continuation + "a\n" + long_line + continuation + "ak" +
                                     last_continuation + "a\n\na" + long_line + "a\n",
                                 long_line + "@" + long_line + "b@\nc\nab\n" + long_line + "c\n",
                                 "xxK" + kelvin + "ab xx" + kelvin + " Abc aBC b@C B@c xXk\n" +
                                     long_line + "KAB" + kelvin + "A\naBc\n"};
    for (const char* pattern : {"(?i)\na", "(?i)a\n", "\n(?:a|b)", "(?i)ck", "(?i)kc", "ka|x\n",
                                "b@|ca", "[ab]@", "(?i)kab", "(?i)xxk", "a(?i)bc", "(?i)b@c"})
    {
        Regex re{pattern, RegexCompileFlags::Backward};
        for (const Layout layout : layouts)
            for (const std::string& content : texts)
            {
                Text text{content, layout};
                const char* flat = text.flat.data();
                const int size = int(text.flat.size());
                SCOPED_TRACE(testing::Message() << pattern << " " << name(layout) << " "
                                                << testing::PrintToString(content));
                for (int at = 0; at <= size; ++at)
                {
                    MatchResults<const char*> want;
                    MatchResults<BufferIterator> got;
                    const bool found =
                        regex_search(flat + at, flat + size, flat, flat + size, want, re);
                    ASSERT_EQ(
                        regex_search(text.at(at), text.end(), text.begin(), text.end(), got, re),
                        found)
                        << "from " << at;
                    if (found)
                    {
                        EXPECT_EQ(text.offset(got[0].first), int(want[0].first - flat)) << at;
                    }
                    const bool back_found = regex_search<const char*, RegexMode::Backward>(
                        flat, flat + at, flat, flat + size, want, re);
                    ASSERT_EQ((regex_search<BufferIterator, RegexMode::Backward>(
                                  text.begin(), text.at(at), text.begin(), text.end(), got, re)),
                              back_found)
                        << "backward to " << at;
                    if (back_found)
                    {
                        EXPECT_EQ(text.offset(got[0].second), int(want[0].second - flat)) << at;
                    }
                }
            }
    }
}

// A limited search finds the whole-text search's match when it starts before
// the limit (forwards) or ends at or after it (backwards), else nothing; on
// flat and buffer text alike.
template <typename Iterator, RegexMode mode>
void check_limited_search(Iterator begin, Iterator end, const Regex& re, const Iterator& limit,
                          int limit_offset, const char* pattern, const std::string& subject)
{
    const char* where = std::is_pointer_v<Iterator> ? " over flat text " : " over buffer text ";
    constexpr bool forward = mode == RegexMode::Forward;
    const auto flags = forward ? RegexExecFlags::None : RegexExecFlags::NotInitialNull;
    ThreadedRegexVM<Iterator, mode | RegexMode::Search> whole{*re.impl()};
    ThreadedRegexVM<Iterator, mode | RegexMode::Search> limited{*re.impl()};
    bool expected = whole.exec(begin, end, begin, end, flags);
    if (expected)
        expected = forward ? whole.captures()[0] < limit : not(whole.captures()[1] < limit);
    ASSERT_EQ(limited.exec_limited(begin, end, begin, end, limit, flags), expected)
        << pattern << (forward ? " forward" : " backward") << " limit " << limit_offset << where
        << testing::PrintToString(subject);
    if (not expected) return;
    const auto want = whole.captures();
    const auto got = limited.captures();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == want[i]) << pattern << " slot " << i;
}

// Each limit of a text, both ways, over flat and buffer text.
void check_limited_searches(const Text& text, const Regex& re, const char* pattern, int step)
{
    const char* flat = text.flat.data();
    const int size = int(text.flat.size());
    for (int limit = 0; limit <= size; limit += step)
    {
        check_limited_search<const char*, RegexMode::Forward>(flat, flat + size, re, flat + limit,
                                                              limit, pattern, text.flat);
        check_limited_search<const char*, RegexMode::Backward>(flat, flat + size, re, flat + limit,
                                                               limit, pattern, text.flat);
        check_limited_search<BufferIterator, RegexMode::Forward>(
            text.begin(), text.end(), re, text.at(limit), limit, pattern, text.flat);
        check_limited_search<BufferIterator, RegexMode::Backward>(
            text.begin(), text.end(), re, text.at(limit), limit, pattern, text.flat);
    }
}

TEST(BufferIterator, LimitedSearchesFindWhatAWrapNeeds)
{
    std::vector<const char*> all{std::begin(patterns), std::end(patterns)};
    all.insert(all.end(), std::begin(line_patterns), std::end(line_patterns));
    std::mt19937 rng{5};
    for (int round = 0; round < 60; ++round)
    {
        const Layout layout = layouts[round % std::size(layouts)];
        Text text{random_text(rng, layout != Layout::Apart), layout};
        SCOPED_TRACE(name(layout));
        const int size = int(text.flat.size());
        for (auto* pattern : all)
        {
            Regex re{pattern, RegexCompileFlags::Backward};
            check_limited_searches(text, re, pattern,
                                   1 + int(rng() % std::max(5, size / 25)));
        }
    }
}

// Lead bytes followed by ASCII bytes, which the code point steps swallow
// while the scans for starts do not: at every limit.
TEST(BufferIterator, LimitedSearchesOverStrayLeads)
{
    struct Case
    {
        const char* text;
        const char* pattern;
    };
    const Case cases[] = {
        {"c\xC3" "c\n", "(?i)AB|C\\n"},
        {"ab\xC3" "ab\n\xE2" "ab\n", "ab\\n"},
        {"\xF0" "ca\xC3" "c\n\xC3\n", "(?i)AB|C\\n"},
        {"\xC3" "a\xE2\x80" "a\n", "a\\n|\\na"},
        {"x\xC3@\xC3@a\n", "@a|[@c]"},
    };
    for (auto [content, pattern] : cases)
    {
        for (Layout layout : layouts)
        {
            SCOPED_TRACE(name(layout));
            Regex re{pattern, RegexCompileFlags::Backward};
            check_limited_searches(Text{content, layout}, re, pattern, 1);
        }
    }
    // Random texts rich in stray leads.
    std::mt19937 rng{9};
    const char pieces[] = {'a', 'c', '\n', '@', '\xC3', '\xE2', '\xF0', '\x80'};
    for (int round = 0; round < 40; ++round)
    {
        std::string content;
        for (int i = 0, n = 2 + int(rng() % 12); i < n; ++i)
            content += pieces[rng() % std::size(pieces)];
        content += '\n';
        for (auto* pattern : line_patterns)
        {
            Regex re{pattern, RegexCompileFlags::Backward};
            check_limited_searches(Text{content, layouts[round % std::size(layouts)]}, re,
                                   pattern, 1);
        }
    }
}

// Whole-text searches both ways over texts whose one match lies in a middle
// line of a run of packed lines: after stray UTF-8 bytes that the code point
// steps join to the byte before them, after lines whose lengths are the
// searched bytes, and in a line edited since it was packed.
TEST(BufferIterator, SearchesFindMatchesInsideRuns)
{
    const std::string filler(63, ' ');
    const struct
    {
        std::string text;
        const char* pattern;
    } cases[] = {
        {"x\nyy\nza\x80" "b\nw\nv\n", "ab"},
        {"x\nyy\n\xC3" "a\x80" "bc\nw\nv\n", "abc"},
        {"x\n" + filler + "\n" + filler + "\nq@r\nw\n", "@"},
        {"x\n" + filler + "\n" + filler + "\nq@r\nw\n", "\\w@\\w"},
        {"x\nyy\nzz\nq\x01r\nw\n", "\\x01"},
        {std::string{"x\nyy\nzz\nq"} + '\0' + "r\nw\n", "\\x00r"},
        // A start byte ending a line, whose next byte begins the next line.
        {"x\nyy\nzz\nqb\n\nw\n", "ab|\\n\\n"},
        {"x\nyy\nzz\nqB\n\nw\n", "(?i)ab|\\n\\n"},
    };
    for (const Layout layout : layouts)
        for (const auto& [content, pattern] : cases)
        {
            const Text text{content, layout};
            const char* flat = text.flat.data();
            const int size = int(text.flat.size());
            const Regex re{pattern, RegexCompileFlags::Backward | RegexCompileFlags::Optimize};
            int found_count = 0;
            for (const bool forward : {true, false})
            {
                MatchResults<const char*> expected;
                MatchResults<BufferIterator> got;
                const bool found =
                    forward ? regex_search(flat, flat + size, flat, flat + size, expected, re)
                            : regex_search<const char*, RegexMode::Backward>(
                                  flat, flat + size, flat, flat + size, expected, re);
                const bool buffer_found =
                    forward ? regex_search(text.begin(), text.end(), text.begin(), text.end(), got,
                                           re)
                            : regex_search<BufferIterator, RegexMode::Backward>(
                                  text.begin(), text.end(), text.begin(), text.end(), got, re);
                ASSERT_EQ(buffer_found, found)
                    << pattern << (forward ? " forward" : " backward") << ", " << name(layout);
                if (found)
                {
                    EXPECT_EQ(text.offset(got[0].first), int(expected[0].first - flat))
                        << pattern << (forward ? " forward" : " backward") << ", "
                        << name(layout);
                }
                found_count += found;
            }
            EXPECT_GT(found_count, 0) << pattern << " matches neither way";
        }
}

// One machine runs again after a line inside a run its scans found packed
// was edited (its new block elsewhere): the second run must not take that
// run from the first, or it scans the old block and misses the new text.
TEST(BufferIterator, MachineRunsAgainAfterAnEdit)
{
    std::string content;
    for (int i = 0; i < 40; ++i) content += std::string(5 + i % 7, 'x') + "\n";
    const Regex re{"@", RegexCompileFlags::Backward | RegexCompileFlags::Optimize};
    for (const bool forward : {true, false})
        for (int edited = 1; edited + 2 < 40; ++edited)
        {
            Text text{content, Layout::Packed};
            const BufferIterator begin = text.begin(), end = text.end();
            const LineCount count{int(text.lines.size())};
            ThreadedRegexVM<BufferIterator, RegexMode::Forward | RegexMode::Search> ahead{
                *re.impl()};
            ThreadedRegexVM<BufferIterator, RegexMode::Backward | RegexMode::Search> back{
                *re.impl()};
            ASSERT_FALSE(forward ? ahead.exec(begin, end, begin, end, RegexExecFlags::None)
                                 : back.exec(begin, end, begin, end, RegexExecFlags::None));
            text.lines[edited] = StringData::create(StringView{"xx@x\n"});
            const BufferIterator from{text.lines.data(), count, {edited - 1, 0}};
            const BufferIterator to{text.lines.data(), count, {edited + 2, 0}};
            const bool found = forward ? ahead.exec(from, end, begin, end, RegexExecFlags::None)
                                       : back.exec(begin, to, begin, end, RegexExecFlags::None);
            ASSERT_TRUE(found) << (forward ? "forward" : "backward") << ", line " << edited;
            const auto captures = forward ? ahead.captures() : back.captures();
            EXPECT_EQ(captures[0].coord(), (BufferCoord{edited, 2}))
                << (forward ? "forward" : "backward") << ", line " << edited;
        }
}

// An opened file larger than a slab: runs of packed lines end where a slab
// does. Searches across each slab end, both ways, agree with flat text.
TEST(BufferIterator, SearchesAcrossSlabEnds)
{
    std::mt19937 rng{7};
    std::string content;
    while (content.size() < (600u << 10))
    {
        content += std::string(rng() % 90, 'x');
        if (rng() % 8 == 0) content += "ab@c";
        content += '\n';
    }
    Text text{content, Layout::Packed};
    std::vector<int> slab_ends;
    for (size_t i = 0; i + 1 < text.lines.size(); ++i)
        if (not text.lines[i]->packed_before(text.lines[i + 1].get())) slab_ends.push_back(int(i));
    ASSERT_GE(slab_ends.size(), 2u) << "a text of " << content.size() << " bytes in one slab";
    ASSERT_LT(slab_ends.size(), 10u) << "lines not packed";

    const char* flat = text.flat.data();
    const int size = int(text.flat.size());
    auto line_offset = [&](int line)
    {
        return text.offset(BufferIterator{text.lines.data(), LineCount{int(text.lines.size())},
                                          {line, 0}});
    };
    for (const char* pattern : {"@", "ab@", "[@c]", "\\w+@\\w+"})
    {
        Regex re{pattern, RegexCompileFlags::Backward | RegexCompileFlags::Optimize};
        for (int slab_end : slab_ends)
            for (int line = slab_end - 12; line <= slab_end + 1; ++line)
            {
                const int begin = line_offset(line) + 1;
                MatchResults<const char*> expected;
                MatchResults<BufferIterator> got;
                const bool found =
                    regex_search(flat + begin, flat + size, flat, flat + size, expected, re);
                ASSERT_EQ(regex_search(text.at(begin), text.end(), text.begin(), text.end(), got,
                                       re),
                          found)
                    << pattern << " from line " << line;
                if (found)
                {
                    EXPECT_EQ(text.offset(got[0].first), int(expected[0].first - flat))
                        << pattern << " from line " << line;
                }

                const int back_line = line + 13;
                const int end = line_offset(back_line) - 1;
                const bool back_found = regex_search<const char*, RegexMode::Backward>(
                    flat, flat + end, flat, flat + size, expected, re);
                ASSERT_EQ((regex_search<BufferIterator, RegexMode::Backward>(
                              text.begin(), text.at(end), text.begin(), text.end(), got, re)),
                          back_found)
                    << pattern << " back from line " << back_line;
                if (back_found)
                {
                    EXPECT_EQ(text.offset(got[0].second), int(expected[0].second - flat))
                        << pattern << " back from line " << back_line;
                }
            }
    }
}

// Programs whose matches keep to one line are searched a line at a time over
// the lines' bytes: every group, the subject's ends and their flags, empty
// matches refused where a search starts, and lines whose stray UTF-8 bytes the
// code point steps join across a line end, both ways, against flat text.
TEST(BufferIterator, LineSearchesAgreeWithFlatText)
{
    // clang-format off
    const char* const line_local[] = {
        "(\\w+)@(\\w)?", "\\b(a|bc)\\b", "^(a*)$", "(?<=[^\\na])b", "(?<![ab])c+", "a(?=[^\\n]c)",
        "[^\\na]+", "(?i)(é|C)(x)?", "\\Bb\\w*", "$", "\\b", "x*", "(a)|(b)|(c)", "b.\\z",
        "(?<=\\w)\\W*@"};
    // clang-format on
    const char pieces[] = {'a', 'b', 'c', '\n', '@', ' ', '\xC3', '\xA9', '\xE2', '\xF0', '\x80'};
    const RegexExecFlags flag_sets[] = {
        RegexExecFlags::None, match_flags(false, false, false, false),
        match_flags(true, false, true, false), RegexExecFlags::NotInitialNull,
        match_flags(false, true, false, true) | RegexExecFlags::NotInitialNull};
    std::mt19937 rng{17};
    for (int round = 0; round < 150; ++round)
    {
        std::string content;
        for (int i = 0, n = 1 + int(rng() % 30); i < n; ++i)
            content += pieces[rng() % std::size(pieces)];
        if (rng() % 2) content += '\n';
        const Layout layout = layouts[round % std::size(layouts)];
        Text text{content, layout};
        SCOPED_TRACE(name(layout) + (" " + testing::PrintToString(content)));
        const char* flat = text.flat.data();
        const int size = int(text.flat.size());
        auto check = [&](const char* pattern, const MatchResults<const char*>& want,
                         const MatchResults<BufferIterator>& got)
        {
            ASSERT_EQ(got.size(), want.size()) << pattern;
            for (size_t i = 0; i < want.size(); ++i)
            {
                ASSERT_EQ(got[i].matched, want[i].matched) << pattern << " group " << i;
                if (not want[i].matched) continue;
                EXPECT_EQ(text.offset(got[i].first), int(want[i].first - flat))
                    << pattern << " group " << i;
                EXPECT_EQ(text.offset(got[i].second), int(want[i].second - flat))
                    << pattern << " group " << i;
            }
        };
        for (auto* pattern : line_local)
        {
            Regex re{pattern, RegexCompileFlags::Backward};
            for (int i = 0; i < 8; ++i)
            {
                int points[4];
                for (int& point : points) point = int(rng() % (size + 1));
                std::sort(std::begin(points), std::end(points));
                if (rng() % 2) points[0] = 0, points[3] = size;
                const auto [subject_begin, begin, end, subject_end] = points;
                const RegexExecFlags flags = flag_sets[rng() % std::size(flag_sets)];
                SCOPED_TRACE(testing::Message() << pattern << " subject " << subject_begin << ".."
                                                << subject_end << " range " << begin << ".." << end);
                MatchResults<const char*> want;
                MatchResults<BufferIterator> got;
                const bool found = regex_search(flat + begin, flat + end, flat + subject_begin,
                                                flat + subject_end, want, re, flags);
                ASSERT_EQ(regex_search(text.at(begin), text.at(end), text.at(subject_begin),
                                       text.at(subject_end), got, re, flags),
                          found);
                if (found) check(pattern, want, got);

                const bool back_found = regex_search<const char*, RegexMode::Backward>(
                    flat + begin, flat + end, flat + subject_begin, flat + subject_end, want, re,
                    flags);
                ASSERT_EQ((regex_search<BufferIterator, RegexMode::Backward>(
                              text.at(begin), text.at(end), text.at(subject_begin),
                              text.at(subject_end), got, re, flags)),
                          back_found)
                    << "backward";
                if (back_found) check(pattern, want, got);
            }
            // Every match in turn, as the editor walks them.
            std::vector<std::pair<int, int>> want_all, got_all;
            for (auto& match : RegexIterator<const char*>{flat, flat + size, re})
                want_all.emplace_back(int(match[0].first - flat), int(match[0].second - flat));
            for (auto& match : RegexIterator<BufferIterator>{text.begin(), text.end(), re})
                got_all.emplace_back(text.offset(match[0].first), text.offset(match[0].second));
            EXPECT_EQ(got_all, want_all) << pattern;
            want_all.clear(), got_all.clear();
            for (auto& match : RegexIterator<const char*, RegexMode::Backward>{flat, flat + size, re})
                want_all.emplace_back(int(match[0].first - flat), int(match[0].second - flat));
            for (auto& match :
                 RegexIterator<BufferIterator, RegexMode::Backward>{text.begin(), text.end(), re})
                got_all.emplace_back(text.offset(match[0].first), text.offset(match[0].second));
            EXPECT_EQ(got_all, want_all) << pattern << " backward";
        }
    }
}

// A run that fails at once, refusing the empty match where it starts,
// leaves no groups of the match before it: found over the lines, or (for
// programs of many groups) kept as starts and completed by a second run.
TEST(BufferIterator, FailedRunLeavesNoGroups)
{
    Text text{"ab\nab\n", Layout::Packed};
    for (const char* pattern :
         {"(a)b", "(a)(b)?(c)?(d)?(e)?(f)?(g)?(h)?(i)?", "(\n)?(a)(b)?(c)?(d)?(e)?(f)?(g)?(h)?"})
    {
        Regex re{pattern};
        ThreadedRegexVM<BufferIterator, RegexMode::Forward | RegexMode::Search> vm{*re.impl()};
        ASSERT_TRUE(vm.exec(text.begin(), text.end(), text.begin(), text.end(),
                            RegexExecFlags::None))
            << pattern;
        EXPECT_FALSE(vm.captures().empty()) << pattern;
        EXPECT_FALSE(vm.exec(text.end(), text.end(), text.begin(), text.end(),
                             RegexExecFlags::NotInitialNull))
            << pattern;
        EXPECT_TRUE(vm.captures().empty()) << pattern;
    }
}

TEST(BufferIterator, IterationAndUnmatchedGroups)
{
    Text text{"one two\nthree\n"};
    Regex re{"(\\w)(x)?\\w*"};
    std::vector<std::string> words;
    for (auto& match : RegexIterator<BufferIterator>{text.begin(), text.end(), re})
    {
        words.push_back(
            text.flat.substr(text.offset(match[0].first),
                             text.offset(match[0].second) - text.offset(match[0].first)));
        EXPECT_TRUE(match[1].matched);
        EXPECT_FALSE(match[2].matched);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"one", "two", "three"}));
}

} // namespace
