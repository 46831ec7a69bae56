// Fuzzy ranking: match flags and counts on chosen candidates, and the
// ordering checked to be a strict weak order on real candidate sets (a file
// listing and the words of a long text).
#include "ranked_match.hh"

#include "unicode.hh"
#include "utf8.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

using Flags = RankedMatch::Flags;

class RankedMatchTest : public ::testing::Test
{
protected:
    void SetUp() override { setlocale(LC_ALL, ""); }
};

TEST_F(RankedMatchTest, MatchingUnderSmartCase)
{
    struct Case
    {
        const char* candidate;
        const char* query;
        bool matches;
    } cases[] = {
        {"foo_bar", "fb", true},  {"FooBar", "fb", true},
        {"FOOBAR", "fb", true},   {"FooBar", "FB", true},
        {"foobar", "FB", false},  {"ABC", "abc", true},
        {"aBc", "abc", true},     {"abc", "ABC", false},
        {"ab", "abc", false},     {"abc", "", true},
        {"", "", true},           {"xyz", "zy", false},
        {"ÉCOLE", "école", true}, {"école", "ÉCOLE", false},
        {"a/b/c", "a/c", true},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.candidate) + " / " + c.query);
        const RankedMatch match{c.candidate, c.query};
        EXPECT_EQ(static_cast<bool>(match), c.matches);
        EXPECT_EQ(match.candidate(), c.matches ? StringView{c.candidate} : StringView{});
        // The letter-set pre-filter never rejects a real match.
        const RankedMatch filtered{c.candidate, used_letters(c.candidate), c.query,
                                   used_letters(c.query)};
        EXPECT_EQ(static_cast<bool>(filtered), c.matches);
    }
    // A candidate shorter in bytes than the query never matches, even when
    // smart case would let it.
    EXPECT_FALSE(RankedMatch("e", "é"));
}

TEST_F(RankedMatchTest, Flags)
{
    auto F = [](std::initializer_list<Flags> flags)
    {
        Flags res = Flags::None;
        for (auto f : flags) res |= f;
        return res;
    };
    struct Case
    {
        const char* candidate;
        const char* query;
        Flags flags;
    } cases[] = {
        {"anything", "", Flags::None},
        {"foo_bar", "fb", F({Flags::OnlyWordBoundary, Flags::BaseName, Flags::SingleWord})},
        {"src/foo.txt", "foo",
         F({Flags::BaseName, Flags::Prefix, Flags::Contiguous, Flags::SingleWord})},
        {"foo/src.txt", "foo", F({Flags::Contiguous, Flags::Prefix, Flags::SingleWord})},
        {"foo", "foo",
         F({Flags::FullMatch, Flags::SmartFullMatch, Flags::BaseName, Flags::Prefix,
            Flags::Contiguous, Flags::SingleWord})},
        {"Foo", "foo",
         F({Flags::SmartFullMatch, Flags::BaseName, Flags::Prefix, Flags::Contiguous,
            Flags::SingleWord})},
        {"FooBar", "fb", F({Flags::BaseName, Flags::SingleWord, Flags::OnlyWordBoundary})},
        // The base name of "a/b/" is "b/": the final '/' is not a separator.
        {"a/b/", "b/", F({Flags::BaseName, Flags::Prefix, Flags::Contiguous})},
        {"dir/", "dir", F({Flags::BaseName, Flags::Prefix, Flags::Contiguous, Flags::SingleWord})},
        {"xabcx", "abc", F({Flags::BaseName, Flags::Contiguous, Flags::SingleWord})},
        {"a-b", "ab", F({Flags::BaseName, Flags::OnlyWordBoundary})},
        {"ab-cd", "a-c", F({Flags::BaseName})},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.candidate) + " / " + c.query);
        const RankedMatch match{c.candidate, c.query};
        ASSERT_TRUE(match);
        EXPECT_EQ(static_cast<int>(match.flags()), static_cast<int>(c.flags));
    }
}

// Orders two candidates matched against one query.
bool before(const char* lhs, const char* rhs, const char* query = "")
{
    return RankedMatch{lhs, query} < RankedMatch{rhs, query};
}

TEST_F(RankedMatchTest, Ordering)
{
    // The highest differing flag decides.
    EXPECT_TRUE(before("foo", "foobar", "foo"));      // FullMatch
    EXPECT_TRUE(before("Foo", "foobar", "foo"));      // SmartFullMatch
    EXPECT_TRUE(before("src/foo", "foo/src", "foo")); // BaseName
    EXPECT_TRUE(before("foo_x", "afoo", "foo"));      // Prefix
    // Fewer characters before the last match rank first.
    EXPECT_TRUE(before("xaxb", "xaxxb", "ab"));

    // With an empty query only the texts decide.
    EXPECT_TRUE(before("a/b", "a-b"));
    EXPECT_TRUE(before("abc", "abd"));
    EXPECT_TRUE(before("ab", "abc"));
    EXPECT_FALSE(before("abc", "ab"));
    EXPECT_TRUE(before("fooBar", "foobar"));
    EXPECT_FALSE(before("foobar", "fooBar"));
    EXPECT_FALSE(before("same", "same"));
    // A character that starts a word first, then lower case before upper case.
    EXPECT_TRUE(before("aB", "ab"));
    EXPECT_TRUE(before("_a", "_B"));
    EXPECT_FALSE(before("_B", "_a"));

    // Sequence numbers decide before texts do.
    RankedMatch a{"zzz", ""}, b{"aaa", ""};
    a.set_input_sequence_number(1);
    b.set_input_sequence_number(2);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(RankedMatch("x", "") == RankedMatch("x", "x"));
}

TEST_F(RankedMatchTest, FullWordCountSkipsOverlongWords)
{
    const std::string w100(100, 'w'), w101(101, 'w');
    // Both candidates match with the same flags; only the full-word count differs.
    const std::string query100 = "x " + w100, query101 = "x " + w101;
    const std::string with100 = "x " + w100 + " y", with101 = "x " + w101 + " y";
    const std::string without100 = "x " + w100 + "y", without101 = "x " + w101 + "y";
    const RankedMatch full100{with100.c_str(), query100.c_str()};
    const RankedMatch part100{without100.c_str(), query100.c_str()};
    EXPECT_EQ(full100.flags(), part100.flags());
    EXPECT_TRUE(full100 < part100);

    const RankedMatch full101{with101.c_str(), query101.c_str()};
    const RankedMatch part101{without101.c_str(), query101.c_str()};
    EXPECT_EQ(full101.flags(), part101.flags());
    // Same score: the texts decide, ' ' against 'y' after the long word.
    EXPECT_EQ(full101 < part101, before(with101.c_str(), without101.c_str()));
}

enum class Ties
{
    Never,        // distinct texts never rank equal
    SameDecoding, // texts that decode to the same code points may
};

// Checks that `<` is a strict weak order on the matches of `candidates`
// against `query`: after sorting, the order must be exactly "lies in an
// earlier run of equal-ranking matches", which makes it irreflexive,
// asymmetric and transitive, with transitive ties.
void check_strict_weak_order(const std::vector<std::string>& candidates, const char* query,
                             Ties ties = Ties::Never)
{
    std::vector<RankedMatch> matches;
    for (auto& candidate : candidates)
    {
        RankedMatch match{StringView{candidate.data(), static_cast<int>(candidate.size())}, query};
        if (match) matches.push_back(match);
    }
    SCOPED_TRACE(std::string("query '") + query + "', " + std::to_string(matches.size()) +
                 " matches");
    ASSERT_GT(matches.size(), 10u);

    std::stable_sort(matches.begin(), matches.end());
    std::vector<size_t> run(matches.size(), 0);
    for (size_t i = 1; i < matches.size(); ++i)
        run[i] = run[i - 1] + (matches[i - 1] < matches[i] ? 1 : 0);
    if (ties == Ties::Never)
    {
        EXPECT_EQ(run.back() + 1, matches.size()) << "distinct texts rank equal";
    }

    size_t failures = 0;
    for (size_t i = 0; i < matches.size() and failures < 5; ++i)
    {
        for (size_t j = 0; j < matches.size(); ++j)
        {
            if ((matches[i] < matches[j]) != (run[i] < run[j]))
            {
                ++failures;
                ADD_FAILURE() << "inconsistent order between " << i << " and " << j;
                break;
            }
        }
    }
}

std::vector<std::string> file_listing(const char* root, size_t limit)
{
    std::vector<std::string> paths;
    for (auto& entry : std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied))
    {
        paths.push_back(entry.path().string().substr(strlen(root) + 1) +
                        (entry.is_directory() ? "/" : ""));
    }
    std::sort(paths.begin(), paths.end());
    // An even sample over the whole tree.
    if (paths.size() > limit)
    {
        std::vector<std::string> sample;
        for (size_t i = 0; i < limit; ++i) sample.push_back(paths[i * paths.size() / limit]);
        paths = std::move(sample);
    }
    return paths;
}

std::vector<std::string> words_of(const char* file)
{
    std::ifstream in{file};
    std::set<std::string> words;
    std::string word;
    while (in >> word) words.insert(word);
    return {words.begin(), words.end()};
}

TEST_F(RankedMatchTest, StrictWeakOrderOnFileListing)
{
    const auto paths = file_listing("/usr/include", 1200);
    ASSERT_GT(paths.size(), 1000u);
    for (auto query : {"", "h", "std", "lin/t", "S", "_t"}) check_strict_weak_order(paths, query);
}

TEST_F(RankedMatchTest, StrictWeakOrderOnWordsOfText)
{
    const auto words = words_of("/usr/share/common-licenses/GPL-3");
    ASSERT_GT(words.size(), 1000u);
    for (auto query : {"", "e", "the", "Li", "pro", "s,", "ion"})
        check_strict_weak_order(words, query);
}

TEST_F(RankedMatchTest, StrictWeakOrderOnRandomMultibyteTexts)
{
    // Short texts over a small alphabet with separators, case and non-ASCII
    // letters, so ties on every score field are frequent.
    const char* alphabet[] = {"a", "b", "A", "B", "/", "_", "-", "1", "é", "É", "中", " "};
    std::mt19937 rng{42};
    std::set<std::string> texts;
    while (texts.size() < 1000)
    {
        std::string text;
        for (int len = rng() % 7; len >= 0; --len) text += alphabet[rng() % std::size(alphabet)];
        texts.insert(text);
    }
    const std::vector<std::string> candidates{texts.begin(), texts.end()};
    for (auto query : {"", "a", "ab", "a/b", "É", "é", "_"})
        check_strict_weak_order(candidates, query);
}

// Malformed UTF-8 once made the text comparison loop for ever (a differing
// continuation byte was backed up to a code point start that decoded as the
// same value again) and let '/' tie with a NUL byte.
TEST_F(RankedMatchTest, StrictWeakOrderOnMalformedTexts)
{
    EXPECT_TRUE(before("\xA9\xA9", "\xA9\x81") != before("\xA9\x81", "\xA9\xA9"));
    const std::string nul{"x\0", 2};
    EXPECT_TRUE(RankedMatch("x/", "") < RankedMatch(StringView{nul.data(), 2}, ""));

    const char* bytes[] = {"a",    "A",    "/",    "_",    "\xC3", "\xA9", "\x81",
                           "\xE2", "\x82", "\xF0", "\xFF", "1",    "b",    "\xE9"};
    std::mt19937 rng{7};
    std::set<std::string> texts;
    while (texts.size() < 600)
    {
        std::string text;
        for (int n = rng() % 6; n >= 0; --n)
            text += rng() % 13 ? bytes[rng() % std::size(bytes)] : std::string(1, '\0');
        texts.insert(text);
    }
    const std::vector<std::string> candidates{texts.begin(), texts.end()};
    for (auto query : {"", "a", "\xC3", "/"})
        check_strict_weak_order(candidates, query, Ties::SameDecoding);
}

// The letter-set form of a query agrees with the plain one on a candidate,
// for each query that one character of the candidate can match: its own
// bytes, its code point encoded, and the lower-case form smart case compares
// with.
// Returns the number of disagreements; the first few fail the test by name.
int expect_forms_agree(StringView candidate, int reported)
{
    int disagreements = 0;
    auto agree = [&](StringView query)
    {
        const RankedMatch plain{candidate, query};
        const RankedMatch filtered{candidate, used_letters(candidate), query,
                                   used_letters(query)};
        if (static_cast<bool>(plain) == static_cast<bool>(filtered)) return;
        if (reported + disagreements++ < 10)
            ADD_FAILURE() << "candidate " << testing::PrintToString(std::string(candidate.begin(), candidate.end()))
                          << ", query " << testing::PrintToString(std::string(query.begin(), query.end()))
                          << ": plain " << static_cast<bool>(plain) << ", letter set "
                          << static_cast<bool>(filtered);
    };
    for (const char* it = candidate.begin(); it != candidate.end();)
    {
        const char* start = it;
        const Codepoint c = utf8::read_codepoint(it, candidate.end());
        agree({start, it});
        for (Codepoint q : {c, to_lower(c)})
        {
            if (q > 0x10FFFF) continue;
            std::string encoded;
            utf8::dump(std::back_inserter(encoded), q);
            agree(StringView{encoded.data(), encoded.data() + encoded.size()});
        }
    }
    return disagreements;
}

TEST_F(RankedMatchTest, LetterSetsDecodeAsTheMatchDoes)
{
    // The minimised fuzz input: 0xC1 0xC1 decodes as an overlong 'A', which
    // the query "a" matches under smart case; both forms find it.
    EXPECT_TRUE(RankedMatch("\xC1\xC1", "a"));
    EXPECT_TRUE(RankedMatch("\xC1\xC1", used_letters("\xC1\xC1"), "a", used_letters("a")));
    EXPECT_EQ(used_letters("\xC1\xC1"), used_letters("A"));
    // A file name of overlong letters among plain ones.
    for (const char* name : {"src/\xC1\xA1" "bc.cc", "\xE0\x81\xA1", "\xC1\x81\xC1\xC2z"})
    {
        EXPECT_TRUE(RankedMatch(name, "a")) << name;
        EXPECT_TRUE(RankedMatch(name, used_letters(name), "a", used_letters("a"))) << name;
    }
    // Queries made of such bytes decode the same way.
    EXPECT_TRUE(RankedMatch("xAy", used_letters("xAy"), "\xC1\x81", used_letters("\xC1\x81")));
    EXPECT_FALSE(RankedMatch("xay", used_letters("xay"), "\xC1\x81", used_letters("\xC1\x81")));
}

TEST_F(RankedMatchTest, LetterSetsFollowCaseFolding)
{
    // KELVIN SIGN folds onto 'k' (when the locale knows it): both forms agree.
    const char* kelvin = "\xE2\x84\xAA";
    EXPECT_EQ(static_cast<bool>(RankedMatch(kelvin, "k")),
              static_cast<bool>(RankedMatch(kelvin, used_letters(kelvin), "k", used_letters("k"))));
    EXPECT_FALSE(RankedMatch(kelvin, used_letters(kelvin), "K", used_letters("K")));
}

TEST_F(RankedMatchTest, LetterSetFormAgreesOnEveryCodePointAndByteSequence)
{
    for (const char* locale : {"C", "C.UTF-8"})
    {
        if (not setlocale(LC_ALL, locale)) continue;
        SCOPED_TRACE(locale);
        int disagreements = 0;
        std::string text;
        for (Codepoint c = 0; c <= 0x10FFFF; ++c)
        {
            text.clear();
            utf8::dump(std::back_inserter(text), c);
            const StringView candidate{text.data(), text.data() + text.size()};
            // Both forms in full where case folding is at play...
            if (c < 0x80 or to_lower(c) != c)
            {
                disagreements += expect_forms_agree(candidate, disagreements);
                continue;
            }
            // ...elsewhere only c itself matches c, and c is of the class of
            // other characters alone (a cheap check, over a million times).
            if (used_letters(candidate) != (1uLL << 63) and disagreements++ < 10)
                ADD_FAILURE() << "code point " << uint32_t(c) << " counts as a letter";
        }
        // Every byte, and every two-byte sequence that starts with a byte
        // above ASCII, malformed ones included.
        for (int first = 0; first < 256; ++first)
        {
            for (int second = -1; second < (first < 0x80 ? 0 : 256); ++second)
            {
                text.assign(1, char(first));
                if (second >= 0) text += char(second);
                disagreements += expect_forms_agree(
                    StringView{text.data(), text.data() + text.size()}, disagreements);
            }
        }
        EXPECT_EQ(disagreements, 0);
    }
    setlocale(LC_ALL, "");
}

TEST_F(RankedMatchTest, UsedLetters)
{
    EXPECT_EQ(used_letters("az"), (1u << 0) | (1u << 25));
    EXPECT_EQ(used_letters("AZ"), (1uLL << 26) | (1uLL << 51));
    EXPECT_EQ(used_letters("_-"), (1uLL << 53) | (1uLL << 54));
    EXPECT_EQ(used_letters("1."), 1uLL << 63);
    EXPECT_EQ(used_letters("é"), 1uLL << 63);
    EXPECT_EQ(to_lower(used_letters("aB_")), used_letters("ab_"));
    EXPECT_TRUE(matches(used_letters("ab"), used_letters("xbay")));
    EXPECT_FALSE(matches(used_letters("ab"), used_letters("xby")));
}

} // namespace
