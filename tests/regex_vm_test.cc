// The matching machine and the front end over text in memory: priorities,
// anchors and flags, lookarounds, captures, iteration, backward search and
// the bound on the work of a run.
#include "regex.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>
#include <random>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

// Character classes above ASCII follow the locale of the environment.
[[maybe_unused]] const bool locale_is_set = std::setlocale(LC_ALL, "") != nullptr;

// Runs patterns over short strings and compares the byte offsets of what they match. Most tests go
// through small helpers that compile the pattern, search, and turn the result's pointers into
// offsets. Others drive a matching machine directly, to reuse it across runs or to read its
// capture slots, step count and memory. Several expected results are worked out by the test
// itself, as in the backward search, which is compared with trying all spans one by one.
struct Span
{
    // Offsets count bytes, and the end is exclusive: "é+" on "xééy" gives 1 and 5, as each 'é'
    // takes two bytes.
    int begin;
    int end;
    friend bool operator==(const Span&, const Span&) = default;
};

// Lets the test library print both spans when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Span& span)
{
    return os << "[" << span.begin << ", " << span.end << ")";
}

// Stands both for a search that found nothing and for a group that took no part in a match.
constexpr Span no_match{-1, -1};

// Group spans of the first forward match, or empty when there is none.
std::vector<Span> search(const char* pattern, const std::string& text,
                         RegexExecFlags flags = RegexExecFlags::None)
{
    Regex re{pattern};
    MatchResults<const char*> res;
    // The results hold pointers into the text, so offsets are taken while it is alive.
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (not regex_search(begin, end, begin, end, res, re, flags)) return {};
    std::vector<Span> spans;
    // Group numbers are kept as indexes: entry 0 is the whole match, and an unset group still
    // takes its place.
    for (auto sub : res)
        spans.push_back(sub.matched ? Span{int(sub.first - begin), int(sub.second - begin)}
                                    : no_match);
    return spans;
}

Span first_match(const char* pattern, const std::string& text,
                 RegexExecFlags flags = RegexExecFlags::None)
{
    auto spans = search(pattern, text, flags);
    return spans.empty() ? no_match : spans[0];
}

// The span of the last match, searching backwards over the whole text.
Span last_match(const char* pattern, const std::string& text)
{
    // Leaves the forward program out, so the search must work with the backward one alone.
    Regex re{pattern, RegexCompileFlags::Backward | RegexCompileFlags::NoForward};
    MatchResults<const char*> res;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (not regex_search<const char*, RegexMode::Backward>(begin, end, begin, end, res, re))
        return no_match;
    // The first pointer is the lower one in a backward match too, so the span reads as in a
    // forward search.
    return {int(res[0].first - begin), int(res[0].second - begin)};
}

struct SearchCase
{
    const char* pattern;
    std::string text;
    Span expected;
};

TEST(RegexVm, LeftmostFirstSearch)
{
    const SearchCase cases[] = {
        {"a|ab", "ab", {0, 1}},
        {"ab|a", "ab", {0, 2}},
        {"a*", "baaa", {0, 0}},
        {"a+?", "aaa", {0, 1}},
        {"a+", "baaa", {1, 4}},
        {"b", "abc", {1, 2}},
        {"x*", "ab", {0, 0}},
        {"a{2,3}", "aaaa", {0, 3}},
        {"a{2,3}?", "aaaa", {0, 2}},
        {"(?:ab)+", "xababa", {1, 5}},
        {"\\Qa.b\\E+", "a.ba.bx", {0, 6}},
        {"(?i)hello", "say HeLLo", {4, 9}},
        {"[aA]b", "Ab", {0, 2}},
        {"[^a-z]", "abC", {2, 3}},
        {"[a-zA-Z]+", "12abCD3", {2, 6}},
        {"é+", "xééy", {1, 5}},
        {"[à-ÿ]", "xé", {1, 3}},
        {"\\w+", "  héllo_1 ", {2, 10}},
        {"\\d+", "ab 123", {3, 6}},
        {"\\s\\S", "a b", {1, 3}},
        {"\\h+", "a \t\nb", {1, 3}},
        {".", "\n", {0, 1}},
        {"(?S).", "\nx", {1, 2}},
        {"\\N", "\nx", {1, 2}},
        {"a\\Kb", "ab", {1, 2}},
        {"\\x41\\u000042", "AB", {0, 2}},
        {"\\cJ", "a\n", {1, 2}},
        {"", "abc", {0, 0}},
        {"[]", "abc", no_match},
        {"[^]", "abc", {0, 1}},
        {"[\\s\\S]", "a", {0, 1}},
        // Start descriptors never skip a position where a match can start.
        {"(?:.)*a", "xxa", {0, 3}},
        {"(?:..){2}a", "xxxxa", {0, 5}},
        {".{0}a", "xa", {0, 2}},
        {".{3,2}a", "xxxa", {0, 4}},
        {".a", "xa", {0, 2}},
        {".{2,5}a", "zzzzzzza", {2, 8}},
        {"(?:.a)*b", "xaxab", {0, 5}},
        {"(?i)k", "x\u212A", {1, 4}},
        {"(?i)kb", "x\u212Ab", {1, 5}},
        // A case-insensitive literal above ASCII whose lower-case form is ASCII.
        {"(?i)\\u00212A", "xK", {1, 2}},
        {"(?i)\u212Ab", "xkb", {1, 3}},
        {"(?i)x\u212A", "xk", {0, 2}},
        // The bytes that may follow a caseless start byte: either case, and
        // the lead of a character that lower-cases to ASCII.
        {"(?i)xk", "xy x\u212A", {3, 7}},
        {"(?i)ab|cd", "ax AB", {3, 5}},
        {"(?i)sa|s\u212A", "sx sK", {3, 5}},
    };
    // The pattern and text go into the message, as all cases share this line and a failure does
    // not stop the later ones.
    for (auto& c : cases)
        EXPECT_EQ(first_match(c.pattern, c.text), c.expected) << c.pattern << " on " << c.text;
}

TEST(RegexVm, AnchorsAndFlags)
{
    using F = RegexExecFlags;
    // The flags concern only the ends of the text. With NotBeginOfLine, "^a" fails on "a" but
    // still matches in "b\na", where a newline comes before the 'a'. Both ends of the text count
    // as word boundaries unless a flag says otherwise: "\b" on a single space matches at 0, then
    // with NotBeginOfWord at 1, and with both flags nowhere.
    const struct
    {
        const char* pattern;
        std::string text;
        F flags;
        Span expected;
    } cases[] = {
        {"^a", "a", F::None, {0, 1}},
        {"^a", "a", F::NotBeginOfLine, no_match},
        {"^a", "b\na", F::NotBeginOfLine, {2, 3}},
        {"a$", "a", F::None, {0, 1}},
        {"a$", "a", F::NotEndOfLine, no_match},
        {"a$", "a\nb", F::NotEndOfLine, {0, 1}},
        {"$", "ab", F::None, {2, 2}},
        {"^", "a\n", F::NotBeginOfLine, {2, 2}},
        {"\\b", " ", F::None, {0, 0}},
        {"\\b", " ", F::NotBeginOfWord, {1, 1}},
        {"\\b", " ", F::NotBeginOfWord | F::NotEndOfWord, no_match},
        {"\\B", " ", F::None, no_match},
        {"\\B", "ab", F::None, {1, 1}},
        {"\\bfoo\\b", "afoo foo", F::None, {5, 8}},
        {"\\Aa", "aa", F::None, {0, 1}},
        {"a\\z", "aa", F::None, {1, 2}},
        {"x*", "ab", F::NotInitialNull, {1, 1}},
        {"a?", "", F::NotInitialNull, no_match},
        {"(?=a)", "ba", F::None, {1, 1}},
        {"(?!a)", "aab", F::None, {2, 2}},
        {"(?<=ab)c", "abc", F::None, {2, 3}},
        {"(?<!a)b", "abcb", F::None, {3, 4}},
        {"(?<=\\d[a-c])x", "1ax2dx", F::None, {2, 3}},
        {"(?=[aA])", "xA", F::None, {1, 1}},
        {"(?<=[aA])x", "Ax", F::None, {1, 2}},
        {"(?i)(?=AB)", "xab", F::None, {1, 1}},
        {"(?=.\\N)", "a\nbc", F::None, {1, 1}},
        {"(?<=)a", "a", F::None, {0, 1}},
        {"(?<=a)", "a", F::None, {1, 1}},
        {"(?=a)", "", F::None, no_match},
    };
    for (auto& c : cases)
        EXPECT_EQ(first_match(c.pattern, c.text, c.flags), c.expected)
            << c.pattern << " on " << c.text;
}

TEST(RegexVm, AssertionsLookAtTheSubjectNotTheRange)
{
    const std::string text = "one\ntwo three";
    const char* subject = text.data();
    const char* subject_end = subject + text.size();
    // Searches only from begin to end but passes the whole text as subject, and returns offsets
    // counted from the start of the subject.
    auto run = [&](const char* pattern, int begin, int end)
    {
        MatchResults<const char*> res;
        if (not regex_search(subject + begin, subject + end, subject, subject_end, res,
                             Regex{pattern}))
            return no_match;
        return Span{int(res[0].first - subject), int(res[0].second - subject)};
    };
    // The range starts after the newline at 3, so offset 4 begins a line. Offset 5, in the next
    // check, follows a 't' and does not.
    EXPECT_EQ(run("^t", 4, 7), (Span{4, 5}));
    EXPECT_EQ(run("^w", 5, 7), no_match);
    EXPECT_EQ(run("\\Aone", 0, 3), (Span{0, 3}));
    // "\A" holds only at the start of the subject and "\z" only at its end, never at the edges of
    // the range.
    EXPECT_EQ(run("\\At", 4, 7), no_match);
    EXPECT_EQ(run("o\\z", 4, 7), no_match);
    EXPECT_EQ(run("\\bwo", 5, 7), no_match);
    // The range ends at 6, yet the lookahead reads "o t" at 6 to 9. In the next check the
    // lookbehind reads the newline before the range.
    EXPECT_EQ(run("tw(?=o t)", 4, 6), (Span{4, 6}));
    EXPECT_EQ(run("(?<=\\n)two", 4, 7), (Span{4, 7}));
    // The range ends after the 'e' at 11, but another 'e' follows in the subject, so this is not
    // the end of a line.
    EXPECT_EQ(run("e$", 10, 12), no_match);
}

TEST(RegexVm, WholeRangeMatch)
{
    const std::string abc = "abc";
    auto match = [](const char* pattern, const std::string& text)
    { return regex_match(text.data(), text.data() + text.size(), Regex{pattern}); };
    // A match of only the front of the text does not count; nor does one that starts later, as
    // "xabc" shows.
    EXPECT_FALSE(match("ab", "abc"));
    EXPECT_TRUE(match("abc", "abc"));
    EXPECT_FALSE(match("abc", "abcd"));
    EXPECT_FALSE(match("abc", "xabc"));
    EXPECT_FALSE(match("a", "b"));
    EXPECT_TRUE(match(".a", "xa"));
    EXPECT_TRUE(match("", ""));
    EXPECT_TRUE(match("a*", ""));
    // Taking 'a' and then 'c' fails, but 'a' and then "bcd" reaches the end, so an alternative
    // that fails must not end the search for another path.
    EXPECT_TRUE(match("(a|ab)(c|bcd)", "abcd"));

    MatchResults<const char*> res;
    EXPECT_TRUE(regex_match(abc.data(), abc.data() + 3, res, Regex{"a(b)c"}));
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[1].first - abc.data(), 1);
    // A failed match must empty results still filled by the one before.
    EXPECT_FALSE(regex_match(abc.data(), abc.data() + 3, res, Regex{"a(x)c"}));
    EXPECT_TRUE(res.empty());

    // Mutable text works the same.
    std::string text = "hook";
    // On a string that is not const, data() gives char*, so the templates are built for a second
    // iterator type.
    EXPECT_TRUE(regex_match(text.data(), text.data() + text.size(), Regex{"h.*k"}));
}

TEST(RegexVm, Captures)
{
    // A group in the alternative that was not taken stays unset, but its entry remains.
    EXPECT_EQ(search("(a)|b", "b"), (std::vector<Span>{{0, 1}, no_match}));
    // The inner star can match nothing, so the outer loop must not go round forever without
    // consuming text.
    EXPECT_EQ(search("(a*)*b", "aab")[0], (Span{0, 3}));
    EXPECT_EQ(search("(\\w+)@(\\w+)\\.(\\w+)", "mail me@host.org now"),
              (std::vector<Span>{{5, 16}, {5, 7}, {8, 12}, {13, 16}}));
    // A named group takes a number in order like the others.
    EXPECT_EQ(search("(?<y>\\d+)-(\\d+)", "on 2024-12"),
              (std::vector<Span>{{3, 10}, {3, 7}, {8, 10}}));
    // "(?:" takes no number, so (b) is group 2, unset here, and (d) is group 3.
    EXPECT_EQ(search("(a)(?:(b)|c)(d)", "acd"),
              (std::vector<Span>{{0, 3}, {0, 1}, no_match, {2, 3}}));
    EXPECT_EQ(search("(a)|(b)|(c)", "c"), (std::vector<Span>{{0, 1}, no_match, no_match, {0, 1}}));
    // A group that matched nothing is set, with equal ends, which differs from an unset one.
    EXPECT_EQ(search("()", "x"), (std::vector<Span>{{0, 0}, {0, 0}}));

    // Twenty groups, each with its own span.
    std::string pattern;
    std::string text;
    // Group i + 1 matches one letter repeated i + 1 times, so all widths differ and swapped slots
    // would show.
    for (int i = 0; i < 20; ++i)
    {
        pattern += "(" + std::string(1, char('a' + i)) + "+)";
        text += std::string(i + 1, char('a' + i));
    }
    auto spans = search(pattern.c_str(), "_" + text);
    ASSERT_EQ(spans.size(), 21u);
    // Starts at 1 because of the underscore in front. The widths 1 to 20 add up to 210, so the
    // whole match is {1, 211}.
    int pos = 1;
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ(spans[i + 1], (Span{pos, pos + i + 1})) << "group " << i + 1;
        pos += i + 1;
    }
    EXPECT_EQ(spans[0], (Span{1, pos}));
}

// Slots beyond what a 32-bit mask can track must never show positions left
// by another thread or by an earlier run of the same machine.
TEST(RegexVm, CaptureValidityIsExactForManyGroups)
{
    std::string pattern;
    // Forty optional groups and the last one, with the whole match, make 42 pairs or 84 slots.
    // Slots 2k and 2k + 1 hold the start and end of group k.
    for (int i = 0; i < 40; ++i) pattern += "(a)?";
    pattern += "(b)";
    Regex re{pattern.c_str()};
    ThreadedRegexVM<const char*, RegexMode::Forward | RegexMode::Search> vm{*re.impl()};

    // The first run sets all slots, so that whatever is kept from it would show in the second run
    // on the same machine.
    const std::string all = std::string(40, 'a') + "b";
    ASSERT_TRUE(vm.exec(all.data(), all.data() + all.size(), all.data(), all.data() + all.size(),
                        RegexExecFlags::None));
    for (size_t slot = 0; slot < vm.captures().size(); ++slot)
        EXPECT_TRUE(vm.captures()[slot] != nullptr) << slot;

    const std::string only_b = "b";
    ASSERT_TRUE(vm.exec(only_b.data(), only_b.data() + 1, only_b.data(), only_b.data() + 1,
                        RegexExecFlags::None));
    auto captures = vm.captures();
    ASSERT_EQ(captures.size(), 84u);
    EXPECT_EQ(captures[0], only_b.data());
    // Slots 2 to 81 belong to the forty groups that took no part. Slot 82 is the start of "(b)".
    for (size_t slot = 2; slot < 82; ++slot) EXPECT_EQ(captures[slot], nullptr) << slot;
    EXPECT_EQ(captures[82], only_b.data());

    // Threads that wrote a group on a path that did not win leave nothing.
    std::string alternatives;
    // The first branch writes twenty groups and fails only at the 'y', when the text has 'z'. The
    // second consumes the same twenty characters without groups, so positions left by the first
    // would show up in the result.
    for (int i = 0; i < 20; ++i) alternatives += "(x)";
    alternatives = "(?:" + alternatives + "y|" + std::string(20, 'x') + "(z))";
    auto spans = search(alternatives.c_str(), std::string(20, 'x') + "z");
    ASSERT_EQ(spans.size(), 22u);
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(spans[i], no_match) << i;
    EXPECT_EQ(spans[21], (Span{20, 21}));
}

TEST(RegexClasses, AsciiTableFollowsTheClassification)
{
    // The machine tests ASCII through a table; above it, the same functions.
    const Codepoint underscore[] = {'_'};
    for (Codepoint cp = 0; cp < 128; ++cp)
    {
        // The underscore has to be passed as an extra word character for this to agree with what
        // \w accepts.
        const bool word = is_word(cp, ConstArrayView<Codepoint>{underscore, 1});
        // The wide function is used here because its argument is a code point, not a char.
        const bool digit = iswdigit(static_cast<wint_t>(cp)) != 0;
        EXPECT_EQ(is_ctype(CharacterType::Whitespace, cp), is_blank(cp)) << int(cp);
        EXPECT_EQ(is_ctype(CharacterType::HorizontalWhitespace, cp), is_horizontal_blank(cp))
            << int(cp);
        EXPECT_EQ(is_ctype(CharacterType::Word, cp), word) << int(cp);
        EXPECT_EQ(is_ctype(CharacterType::Digit, cp), digit) << int(cp);
        EXPECT_EQ(is_ctype(CharacterType::NotWhitespace, cp), not is_blank(cp)) << int(cp);
        EXPECT_EQ(is_ctype(CharacterType::NotHorizontalWhitespace, cp), not is_horizontal_blank(cp))
            << int(cp);
        EXPECT_EQ(is_ctype(CharacterType::NotWord, cp), not word) << int(cp);
        EXPECT_EQ(is_ctype(CharacterType::NotDigit, cp), not digit) << int(cp);
        // The empty class matches no code point.
        EXPECT_FALSE(is_ctype(CharacterType::None, cp)) << int(cp);
    }
    // Above ASCII the answer depends on the locale set at the start of the program. 0xE9 is 'é'
    // and 0x3000 a wide space.
    EXPECT_TRUE(is_ctype(CharacterType::Word, 0xE9));
    EXPECT_TRUE(is_ctype(CharacterType::Whitespace, 0x3000));
}

TEST(RegexVm, ThousandsOfGroupsCostAboutWhatNoGroupsCost)
{
    // 256 threads live at once, each having passed up to 512 of the 10002
    // slots: a search keeps only where each thread started, so it costs
    // about what the same pattern without groups costs, and the groups of a
    // match come from a second run from its start.
    struct Cost
    {
        uint64_t steps;
        size_t bytes;
    };
    // Far fewer than the 5000 'a' the pattern needs, so the search fails and tries each start.
    const std::string text = std::string(256, 'a') + "x";
    auto cost = [&](const char* group, const char* tail)
    {
        std::string pattern;
        for (int i = 0; i < 5000; ++i) pattern += group;
        pattern += tail;
        Regex re{StringView{pattern.data(), pattern.data() + pattern.size()}};
        // A reference, so the same counter can be read again after the run.
        auto& regex_bytes = memory_stats[size_t(MemoryDomain::Regex)].allocated_bytes;
        // Read after the pattern is compiled and before the machine is built, so only the
        // machine's memory is counted.
        const size_t before = regex_bytes;
        ThreadedRegexVM<const char*, RegexMode::Forward | RegexMode::Search> vm{*re.impl()};
        EXPECT_FALSE(vm.exec(text.data(), text.data() + text.size(), text.data(),
                             text.data() + text.size(), RegexExecFlags::None));
        // Read while the machine still holds its memory, as it is destroyed on return.
        return Cost{vm.step_count(), regex_bytes - before};
    };
    // Without a split the search runs each start alone; an alternation at
    // the end makes it keep many threads.
    for (const char* tail : {"x", "(?:x|y)"})
    {
        const Cost captured = cost("(a)", tail);
        const Cost plain = cost("(?:a)", tail);
        // The plain pattern has the same length and shape, so extra cost comes from the groups.
        // Copying thousands of slots for each thread would go far beyond twice.
        EXPECT_LE(captured.steps, 2 * plain.steps) << tail;
        EXPECT_LE(captured.bytes, 2 * plain.bytes) << tail;
    }

    // Only the groups the matching thread wrote hold positions.
    std::string sparse;
    // Groups 1000, 2000 and 3000 must match a 'b'; all others are optional and find no 'a'.
    for (int i = 0; i < 3000; ++i) sparse += i % 1000 == 999 ? "(b)" : "(a)?";
    auto spans = search(sparse.c_str(), "xbbb");
    ASSERT_EQ(spans.size(), 3001u);
    EXPECT_EQ(spans[0], (Span{1, 4}));
    // The match starts at 1, so group 1000 is {1, 2}, group 2000 {2, 3} and group 3000 {3, 4},
    // which is i / 1000 and the next offset.
    for (int i = 1; i <= 3000; ++i)
        EXPECT_EQ(spans[i], i % 1000 == 0 ? (Span{i / 1000, i / 1000 + 1}) : no_match) << i;
}

TEST(RegexVm, EarlyReturnsForgetThePreviousMatch)
{
    Regex re{"a"};
    // Without the Search mode a match must start at the beginning of the range.
    ThreadedRegexVM<const char*, RegexMode::Forward> vm{*re.impl()};
    const std::string a = "a";
    const std::string b = "b";
    ASSERT_TRUE(vm.exec(a.data(), a.data() + 1, a.data(), a.data() + 1, RegexExecFlags::None));
    EXPECT_EQ(vm.captures().size(), 2u);
    // A run that fails leaves no captures at all, not those of the successful run before it.
    EXPECT_FALSE(vm.exec(b.data(), b.data() + 1, b.data(), b.data() + 1, RegexExecFlags::None));
    EXPECT_TRUE(vm.captures().empty());

    // Matches once more, so there is something to forget when the next run stops at once: its
    // range is empty and NotInitialNull bars an empty match.
    ASSERT_TRUE(vm.exec(a.data(), a.data() + 1, a.data(), a.data() + 1, RegexExecFlags::None));
    EXPECT_FALSE(
        vm.exec(a.data(), a.data(), a.data(), a.data() + 1, RegexExecFlags::NotInitialNull));
    EXPECT_TRUE(vm.captures().empty());
}

TEST(RegexVm, AnyMatchStopsAtTheFirstMatch)
{
    Regex re{"a+"};
    ThreadedRegexVM<const char*, RegexMode::Forward | RegexMode::Search | RegexMode::AnyMatch> vm{
        *re.impl()};
    const std::string text = "xaaa";
    ASSERT_TRUE(
        vm.exec(text.data(), text.data() + 4, text.data(), text.data() + 4, RegexExecFlags::None));
    // "a+" would go on to 4, but this mode stops as soon as any match is known, after the first
    // 'a'. Such a run tells whether there is a match, not how far it reaches.
    EXPECT_EQ(vm.captures()[1] - text.data(), 2);

    // The form without results only answers yes or no. In the next line the range holds just the
    // 'x', so the text after it must not count.
    EXPECT_TRUE(regex_search(text.data(), text.data() + 4, text.data(), text.data() + 4, re));
    EXPECT_FALSE(regex_search(text.data(), text.data() + 1, text.data(), text.data() + 4, re));
}

TEST(RegexVm, ManyLiveThreadsKeepTheirPriority)
{
    // All five alternatives are alive at the first character, and their order in the pattern
    // decides, not their length.
    EXPECT_EQ(first_match("a|ab|abc|abcd|abcde", "abcdef"), (Span{0, 1}));
    EXPECT_EQ(first_match("abcde|abcd|abc|ab|a", "abcdef"), (Span{0, 5}));
    // Only "abcde" is followed by 'f', so threads of higher priority die and the last must still
    // be there.
    EXPECT_EQ(first_match("(?:a|ab|abc|abcd|abcde)f", "abcdef"), (Span{0, 6}));
    // Ten 'x' come before the 'y' and at most six can be used, so no start before 4 reaches it.
    EXPECT_EQ(first_match("(?:x|xx|xxx|xxxx|xxxxx|xxxxxx)y", "xxxxxxxxxxy"), (Span{4, 11}));
}

TEST(RegexVm, LongRunsWrapTheStepCounter)
{
    // Longer than 65536 characters, more than a 16-bit counter can number.
    const std::string text = std::string(70000, 'a') + "b";
    EXPECT_EQ(first_match("a*b", text), (Span{0, 70001}));
    // A lazy loop stops at the first 'b', which here is also the last character, so it gives the
    // same span as the greedy one.
    EXPECT_EQ(first_match("(?:a|b)*?b", text), (Span{0, 70001}));
    EXPECT_EQ(first_match("b", text), (Span{70000, 70001}));
    // Counts calls of the idle function. The search cannot match, and a run of this length must
    // end without calling it.
    int idle_calls = 0;
    MatchResults<const char*> res;
    regex_search(text.data(), text.data() + text.size(), text.data(), text.data() + text.size(),
                 res, Regex{"a*c"}, RegexExecFlags::None, [&] { ++idle_calls; });
    EXPECT_EQ(idle_calls, 0);
}

TEST(RegexVm, WorkIsLinearInTheText)
{
    // Nested or overlapping repeats, for which a backtracking matcher would need time growing
    // exponentially with the text.
    const struct
    {
        const char* pattern;
        size_t size;
    } cases[] = {
        {"(a*)*b", 1000000},   {"(a|a)*b", 1000000},        {"(?:a*)*b", 100000},
        {"(a|aa)+$x", 100000}, {"(?:a?){30}a{30}b", 20000},
    };
    for (auto& c : cases)
    {
        // Only 'a', while each pattern also needs a 'b' or an 'x', so no match can end a run
        // early.
        const std::string text(c.size, 'a');
        Regex re{c.pattern};
        ThreadedRegexVM<const char*, RegexMode::Forward | RegexMode::Search> vm{*re.impl()};
        const char* begin = text.data();
        const char* end = begin + text.size();
        EXPECT_FALSE(vm.exec(begin, end, begin, end, RegexExecFlags::None)) << c.pattern;
        // Each instruction runs at most once per position.
        const uint64_t bound = (re.impl()->instructions.size() + 1) * (text.size() + 1);
        // For a program of 10 instructions and a text of 100 bytes the limit would be 11 * 101 =
        // 1111 steps.
        EXPECT_LE(vm.step_count(), bound) << c.pattern;
        // The lower limit shows that the run really went through the text, without which the upper
        // one would prove nothing.
        EXPECT_GT(vm.step_count(), text.size()) << c.pattern;
    }
}

// Keeps only the whole match of each round, in the order found.
std::vector<Span> iterate(const char* pattern, const std::string& text,
                          RegexExecFlags flags = RegexExecFlags::None)
{
    Regex re{pattern};
    std::vector<Span> spans;
    const char* begin = text.data();
    for (auto& match : RegexIterator<const char*>{begin, begin + text.size(), re, flags})
        spans.push_back({int(match[0].first - begin), int(match[0].second - begin)});
    return spans;
}

TEST(RegexFrontEnd, Iteration)
{
    // After {0, 2} an empty match at 2 still counts, as it is not the same span. The next must
    // then move on, which gives {3, 3}.
    EXPECT_EQ(iterate("a*", "aab"), (std::vector<Span>{{0, 2}, {2, 2}, {3, 3}}));
    EXPECT_EQ(iterate("x*", "ab"), (std::vector<Span>{{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_EQ(iterate("\\w+", "one two  three"), (std::vector<Span>{{0, 3}, {4, 7}, {9, 14}}));
    EXPECT_EQ(iterate("", ""), (std::vector<Span>{{0, 0}}));
    // The one possible match is empty and at the start, so with this flag there is none.
    EXPECT_TRUE(iterate("a?", "", RegexExecFlags::NotInitialNull).empty());
    EXPECT_EQ(iterate("\\b", "ab cd"), (std::vector<Span>{{0, 0}, {2, 2}, {3, 3}, {5, 5}}));

    // Empty matches never repeat a position, whatever the pattern.
    std::mt19937 rng{42};
    const char* patterns[] = {"a*", "b?",    "(?:ab)*", "a*?", "\\b",  "$",
                              "^",  "(?=a)", "a|",      "|b",  "a*b*", "x*"};
    for (int round = 0; round < 200; ++round)
    {
        std::string text;
        for (int i = 0, n = int(rng() % 12); i < n; ++i) text += "ab\n"[rng() % 3];
        for (auto* pattern : patterns)
        {
            auto spans = iterate(pattern, text);
            for (size_t i = 1; i < spans.size(); ++i)
            {
                // Touching is allowed, overlap is not. As a match may begin where the last one
                // ended, a repeated empty match passes this check and needs the next one.
                EXPECT_GE(spans[i].begin, spans[i - 1].end) << pattern << " on " << text;
                EXPECT_FALSE(spans[i] == spans[i - 1]) << pattern << " on " << text;
            }
            // Each of the size + 1 positions can start at most one empty and one longer match.
            ASSERT_LE(spans.size(), 2 * (text.size() + 1)) << pattern << " on " << text;
        }
    }
}

TEST(RegexFrontEnd, IterationWithABorrowedMachine)
{
    Regex re{"\\d+"};
    // Giving the machine's type as third argument makes the iterator work with this machine
    // instead of a Regex.
    ThreadedRegexVM<const char*, RegexMode::Forward | RegexMode::Search> vm{*re.impl()};
    // Both texts go through one machine, so nothing may carry over from the first to the second.
    for (const std::string text : {"a1b22", "333 4"})
    {
        std::vector<std::string> found;
        RegexIterator<const char*, RegexMode::Forward, decltype(vm)> it{
            text.data(), text.data() + text.size(), vm};
        for (auto& match : it) found.emplace_back(match[0].first, match[0].second);
        EXPECT_EQ(found.size(), 2u) << text;
    }
}

TEST(RegexFrontEnd, BackwardSearchAndIteration)
{
    // Without NoForward the pattern is compiled for both directions.
    Regex re{"\\w+", RegexCompileFlags::Backward};
    const std::string text = "one two";
    MatchResults<const char*> res;
    // The extra parentheses keep the macro from reading the comma between the template arguments
    // as its own.
    ASSERT_TRUE((regex_search<const char*, RegexMode::Backward>(
        text.data(), text.data() + 7, text.data(), text.data() + 7, res, re)));
    EXPECT_EQ(std::string(res[0].first, res[0].second), "two");

    std::vector<std::string> found;
    RegexIterator<const char*, RegexMode::Backward> it{text.data(), text.data() + 7, re};
    for (auto& match : it) found.emplace_back(match[0].first, match[0].second);
    // Matches come from the end of the text to its start, but each is read forward: "two", not
    // "owt".
    EXPECT_EQ(found, (std::vector<std::string>{"two", "one"}));

    Regex empty{"x*", RegexCompileFlags::Backward};
    std::vector<int> positions;
    RegexIterator<const char*, RegexMode::Backward> empties{text.data(), text.data() + 3, empty};
    for (auto& match : empties) positions.push_back(int(match[0].first - text.data()));
    // Empty matches step back one position at a time, with both ends of the text included.
    EXPECT_EQ(positions, (std::vector<int>{3, 2, 1, 0}));
}

// Every (begin, end) that the program matches as a whole, within the subject.
bool anchored_match(const Regex& re, const std::string& text, int begin, int end)
{
    // Without Search the match starts exactly at begin and must reach end, while assertions still
    // see the whole text.
    ThreadedRegexVM<const char*, RegexMode::Forward> vm{*re.impl()};
    const char* s = text.data();
    return vm.exec(s + begin, s + end, s, s + text.size(), RegexExecFlags::None);
}

TEST(RegexFrontEnd, BackwardSearchFindsTheNearestMatch)
{
    const char* patterns[] = {"a",       "ab",  "a+", "b*a", "\\w+", "a|bc",    "[ab]{2}", "c?a",
                              "(?:ab)+", "a.b", "^a", "b$",  "\\ba", "(?<=a)b", "a(?=b)",  "[^a]c"};
    std::mt19937 rng{7};
    for (auto* pattern : patterns)
    {
        // The forward program serves the trial of all spans; the backward one is what is tested.
        Regex forward{pattern};
        Regex backward{pattern, RegexCompileFlags::Backward | RegexCompileFlags::NoForward};
        for (int round = 0; round < 40; ++round)
        {
            std::string text;
            for (int i = 0, n = 1 + int(rng() % 10); i < n; ++i) text += "abc \n"[rng() % 5];
            const int size = int(text.size());
            // Includes 0, where the range is empty, and the size, where it is the whole text.
            for (int point = 0; point <= size; ++point)
            {
                // The nearest match ends as late as possible before the point.
                int best_end = -1;
                // Ends are tried from the point downwards, so the first hit is the latest end.
                // Setting best_end stops this loop, and the break below leaves the inner one.
                for (int e = point; e >= 0 and best_end < 0; --e)
                    for (int b = 0; b <= e; ++b)
                        if (anchored_match(forward, text, b, e))
                        {
                            best_end = e;
                            break;
                        }
                MatchResults<const char*> res;
                const char* s = text.data();
                // The range stops at the point but the subject is the whole text, so "b$" and
                // "a(?=b)" still look at what follows the point.
                bool found = regex_search<const char*, RegexMode::Backward>(
                    s, s + point, s, s + size, res, backward);
                ASSERT_EQ(found, best_end >= 0)
                    << pattern << " on '" << text << "' before " << point;
                if (not found) continue;
                const int b = int(res[0].first - s);
                const int e = int(res[0].second - s);
                EXPECT_EQ(e, best_end) << pattern << " on '" << text << "' before " << point;
                // The start is not fixed in advance: it is enough that the program matches the
                // span found as a whole, since several starts can share the latest end.
                EXPECT_TRUE(anchored_match(forward, text, b, e))
                    << pattern << " on '" << text << "'";
            }
        }
    }
}

// Backwards, the byte before a caseless start byte rules it out only when
// neither case of it may precede, and never when it ends a longer character.
TEST(RegexFrontEnd, BackwardCaselessSearch)
{
    // The last word of each text looks like a match but is none, so the search must go on to an
    // earlier one: "aX" is passed over for "Ab" at 6. The three bytes of U+212A and the 'X' give
    // {0, 4}.
    const SearchCase cases[] = {
        {"(?i)ab", "AB ab Ab aX", {6, 8}},
        {"(?i)kx", "\u212AX yx", {0, 4}},
        {"(?i)\u00e9b", "\u00c9B xb", {0, 3}},
        {"(?i)ab|cd", "CD xd", {0, 2}},
    };
    for (auto& c : cases)
        EXPECT_EQ(last_match(c.pattern, c.text), c.expected) << c.pattern << " on " << c.text;
}

TEST(RegexFrontEnd, RegexValue)
{
    Regex re{"(a)(?<n>b)(?:c)"};
    // "(?:c)" is not counted, and neither is the whole match.
    EXPECT_EQ(re.mark_count(), 2u);
    EXPECT_EQ(re.named_capture_index("n"), 2);
    EXPECT_EQ(re.named_capture_index("m"), -1);
    EXPECT_EQ(Regex{"(?<>a)"}.named_capture_index(""), 1);
    // When a name occurs twice, the first group with it is returned.
    EXPECT_EQ(Regex{"(?<x>a)(?<x>b)"}.named_capture_index("x"), 1);

    Regex empty{""};
    EXPECT_EQ(empty.mark_count(), 0u);
    // A default-made Regex has no program, unlike one made from an empty pattern, so impl() must
    // be tested before it is used.
    EXPECT_EQ(Regex{}.impl(), nullptr);
    // Equality looks at the pattern and leaves the compile flags out.
    EXPECT_TRUE(Regex("a", RegexCompileFlags::None) == Regex("a", RegexCompileFlags::Backward));
    EXPECT_FALSE(Regex("a") == Regex("b"));

    Regex copy = re;
    // A copy shares the compiled program instead of compiling again.
    EXPECT_EQ(copy.impl(), re.impl());
    EXPECT_EQ(copy.str(), re.str());

    MatchResults<const char*> res;
    // Fresh results hold no groups, yet an index past the end gives an unmatched group and not an
    // invalid access.
    EXPECT_FALSE(res[0].matched);
    EXPECT_FALSE(res[5].matched);

    EXPECT_EQ(option_to_string(Regex{"a'b"}, Quoting::Raw), "a'b");
    // This quoting doubles the quote inside the string. The shell form closes the string, adds an
    // escaped quote and opens it again.
    EXPECT_EQ(option_to_string(Regex{"a'b"}, Quoting::Jexmire), "'a''b'");
    EXPECT_EQ(option_to_string(Regex{"a'b"}, Quoting::Shell), "'a'\\''b'");

    // True for all four means that the range ends are real line and word edges; each false one
    // adds its own flag.
    EXPECT_EQ(match_flags(true, true, true, true), RegexExecFlags::None);
    EXPECT_EQ(match_flags(false, false, false, false),
              RegexExecFlags::NotBeginOfLine | RegexExecFlags::NotEndOfLine |
                  RegexExecFlags::NotBeginOfWord | RegexExecFlags::NotEndOfWord);

    EXPECT_EQ(option_from_string(Meta::Type<Regex>{}, "a+").str(), "a+");
    try
    {
        option_from_string(Meta::Type<Regex>{}, "(");
        // Reached only if the unclosed parenthesis was accepted, which must fail the test.
        FAIL();
    }
    catch (regex_error& error)
    {
        // The mark stands where parsing stopped, here after the one character of the pattern.
        EXPECT_EQ(error.what(),
                  StringView{"regex parse error: unclosed parenthesis at '(<<<HERE>>>'"});
    }
}

} // namespace
