// The start scans of the matching machine (literal prefixes and suffixes,
// few start bytes scanned many at a time, the byte after a start byte, the
// byte scan backwards) against
// the same pattern with its start descriptor and required byte taken away, so that a thread is
// seeded at every position: every match and group must be the same, over
// text with non-ASCII characters and stray continuation bytes. (A lead byte
// whose sequence is cut short is left out: the code point steps read through
// the byte after it, which a byte scan may stop at.)
#include "regex.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

[[maybe_unused]] const bool locale_is_set = std::setlocale(LC_ALL, "") != nullptr;

// Every match of a forward or backward iteration, groups included, as
// offsets (-1 for an unset group).
template <RegexMode mode>
std::vector<int> all_matches(const Regex& re, const std::string& text)
{
    std::vector<int> offsets;
    const char* begin = text.data();
    for (auto& match : RegexIterator<const char*, mode>{begin, begin + text.size(), re})
    {
        for (auto group : match)
        {
            offsets.push_back(group.matched ? int(group.first - begin) : -1);
            offsets.push_back(group.matched ? int(group.second - begin) : -1);
        }
        offsets.push_back(-2);
    }
    return offsets;
}

Regex compile(const std::string& source)
{
    return Regex{StringView{source.data(), source.data() + source.size()},
                 RegexCompileFlags::Optimize | RegexCompileFlags::Backward};
}

TEST(RegexScan, ScansFindWhatSeedingEveryPositionFinds)
{
    const char* const patterns[] = {
        "ab",
        "abc",
        "a(b)c",
        "abcdefghijklmnopqrstu",
        "é",
        "aé",
        "éa",
        "éé",
        "(?i)ab",
        "a|b",
        "ab|ac",
        "[ab]c",
        "a|b|c|d",
        "a|b|c|d|e",
        ".ab",
        "a.b",
        "\\w+b",
        "b\\Ka",
        "(?<=a)b",
        "a(?=b)",
        "\\bab",
        "a\\d",
        "ba+",
        "(a)(b)?c",
        // Alternatives told apart by their first two bytes.
        "ab|ba|cx",
        "abc|b|ca",
        "(?:ab|ac)c|b(?:a|x)",
        "a(?:b|€)|b\\w",
        // A byte that every match holds after its start.
        "\\w+b\\w",
        "a\\w*b",
        "[ac]+b",
        "(?:ab|c)+x",
        "x+é?b",
        "\\d*\\s?b",
        "(?i)a+b",
        // Pairs tested a block at a time, one with a sign that folds to 'k'.
        "(?i)ak",
        "(?i)ka",
        "a\\n",
        // Longer words, whose bytes after the pair are tested too.
        "(?i)xak",
        "(?i)ab k",
        "a(?i)bc",
        "(?i)kabc",
    };
    // Pieces that make the patterns match often; continuation bytes that
    // follow no lead only go forward, as backwards a byte scan that finds an
    // ASCII byte ends the character there, before them.
    const std::vector<std::string> valid = {"a", "b", "c", "ab",  "abc", "é", "€",
                                            "x", " ", "\n", "9", "B",   "k", "\u212A"};
    std::vector<std::string> stray = valid;
    stray.insert(stray.end(), {"\x80", "\x82\xAC"});
    std::mt19937 rng{19};
    for (const char* pattern : patterns)
    {
        const Regex scanned = compile(pattern);
        // A second alternative that never matches and consumes nothing
        // leaves the results alone but takes away the start descriptors and
        // the required byte.
        const Regex seeded = compile(std::string{"(?:"} + pattern + ")|(?=a)(?!a)");
        ASSERT_FALSE(seeded.impl()->forward_start_desc);
        ASSERT_FALSE(seeded.impl()->backward_start_desc);
        ASSERT_FALSE(seeded.impl()->forward_required_byte);
        for (int round = 0; round < 60; ++round)
        {
            auto text_of = [&](const std::vector<std::string>& pieces)
            {
                std::string text;
                const size_t size = rng() % 80;
                while (text.size() < size) text += pieces[rng() % pieces.size()];
                return text;
            };
            const std::string forward_text = text_of(stray);
            EXPECT_EQ(all_matches<RegexMode::Forward>(scanned, forward_text),
                      all_matches<RegexMode::Forward>(seeded, forward_text))
                << pattern << " forward in " << forward_text;
            const std::string text = text_of(valid);
            EXPECT_EQ(all_matches<RegexMode::Forward>(scanned, text),
                      all_matches<RegexMode::Forward>(seeded, text))
                << pattern << " forward in " << text;
            EXPECT_EQ(all_matches<RegexMode::Backward>(scanned, text),
                      all_matches<RegexMode::Backward>(seeded, text))
                << pattern << " backward in " << text;
        }
    }
}

TEST(RegexScan, RequiredByteSkipsNoMatch)
{
    // Only optimised programs skip to a required byte; the same pattern
    // without that, over text whose cut-short sequences make the code point
    // steps read through the byte after a lead, must find the same matches.
    const char* const patterns[] = {"\\w+@\\w+\\.\\w+",
                                    "\\w+b\\w",
                                    "a\\w*b",
                                    "[^x]+b",
                                    "(?:ab|c)+x",
                                    "x+é?b",
                                    "\\d*\\s?b",
                                    ".b",
                                    "b\\w+",
                                    "a@[^x]+",
                                    "@é+",
                                    "b(?:x|é)*",
                                    "@a+",
                                    "a+@"};
    const char* const pieces[] = {"a", "b",    "x",        "@",    ".", "é",
                                  " ", "\xC3", "\xE2\x82", "\x80", "9", "!"};
    std::mt19937 rng{23};
    for (const char* pattern : patterns)
    {
        const Regex optimized{pattern, RegexCompileFlags::Optimize | RegexCompileFlags::Backward};
        const Regex plain{pattern, RegexCompileFlags::Backward};
        for (int round = 0; round < 100; ++round)
        {
            std::string text;
            const size_t size = rng() % 100;
            while (text.size() < size) text += pieces[rng() % std::size(pieces)];
            EXPECT_EQ(all_matches<RegexMode::Forward>(optimized, text),
                      all_matches<RegexMode::Forward>(plain, text))
                << pattern << " forward in " << text;
            EXPECT_EQ(all_matches<RegexMode::Backward>(optimized, text),
                      all_matches<RegexMode::Backward>(plain, text))
                << pattern << " backward in " << text;
        }
    }
    EXPECT_TRUE(Regex("\\w+@\\w+", RegexCompileFlags::Optimize).impl()->forward_required_byte);
    EXPECT_FALSE(Regex(".b", RegexCompileFlags::Optimize).impl()->forward_required_byte);
    EXPECT_TRUE(Regex("@\\w+", RegexCompileFlags::Optimize | RegexCompileFlags::Backward)
                    .impl()
                    ->backward_required_byte);
}

} // namespace
