// Differential test against PCRE2 on generated patterns of the syntax both
// engines share, over random subjects: the first match and its groups must
// agree. PCRE2 runs with the options that give it this engine's semantics:
// the dot matches a newline, ^ and $ are line anchors (^ also after a final
// newline), and word boundaries hold at both ends of the subject. Its start
// optimisations are off: they miss matches of some patterns with lookaheads.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "regex.hh"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

// Generates patterns of the shared syntax. It also tells whether a group
// that may match the empty string is repeated: the engines differ there by
// design (this engine cuts an empty iteration through its visit marks and
// keeps looping, a backtracker stops the loop after it), so such patterns are
// left out of the comparison.
class PatternGenerator
{
public:
    explicit PatternGenerator(uint32_t seed) : m_rng{seed} {}

    std::string pattern()
    {
        m_empty_loop = false;
        std::string res = one_in(8) ? "(?i)" : "";
        return res + alternation(0).text;
    }

    bool has_empty_loop() const { return m_empty_loop; }

    std::string subject()
    {
        std::string res;
        for (int i = 0, n = pick(12); i < n; ++i) res += "aabbc1 \nA_"[pick(10)];
        return res;
    }

private:
    struct Fragment
    {
        std::string text;
        bool nullable;
    };

    int pick(int n) { return int(m_rng() % uint32_t(n)); }
    bool one_in(int n) { return pick(n) == 0; }

    Fragment alternation(int depth)
    {
        Fragment res = sequence(depth);
        while (one_in(3))
        {
            auto next = sequence(depth);
            res.text += "|" + next.text;
            res.nullable = res.nullable or next.nullable;
        }
        return res;
    }

    Fragment sequence(int depth)
    {
        Fragment res{"", true};
        for (int i = 0, n = pick(4); i < n; ++i)
        {
            auto next = term(depth);
            res.text += next.text;
            res.nullable = res.nullable and next.nullable;
        }
        return res;
    }

    std::string item()
    {
        static const char* items[] = {"a",   "b",   "c",   ".",   "[ab]", "[^a]", "[a-c]",
                                      "\\d", "\\w", "\\s", "\\W", "A",    "\\n"};
        return items[pick(13)];
    }

    Fragment term(int depth)
    {
        switch (pick(10))
        {
        case 0:
        {
            static const char* assertions[] = {"^", "$", "\\b", "\\B"};
            return {assertions[pick(4)], true};
        }
        case 1:
        {
            static const char* openers[] = {"(?=", "(?!", "(?<=", "(?<!"};
            std::string res = openers[pick(4)];
            for (int i = 0, n = 1 + pick(2); i < n; ++i) res += item();
            return {res + ")", true};
        }
        case 2:
        case 3:
            if (depth < 3)
            {
                std::string group = one_in(2) ? "(" : "(?:";
                auto body = alternation(depth + 1);
                auto q = quantifier();
                if (body.nullable and q.repeats) m_empty_loop = true;
                return {group + body.text + ")" + q.text, body.nullable or q.optional};
            }
            [[fallthrough]];
        default:
        {
            auto q = quantifier();
            return {item() + q.text, q.optional};
        }
        }
    }

    struct Quantifier
    {
        std::string text;
        bool optional;
        bool repeats;
    };

    Quantifier quantifier()
    {
        static const Quantifier quantifiers[] = {{"*", true, true},      {"+", false, true},
                                                 {"?", true, false},     {"{2}", false, true},
                                                 {"{1,3}", false, true}, {"{0,2}", true, true},
                                                 {"{2,}", false, true}};
        if (not one_in(3)) return {"", false, false};
        Quantifier res = quantifiers[pick(7)];
        if (one_in(3)) res.text += "?";
        return res;
    }

    std::mt19937 m_rng;
    bool m_empty_loop = false;
};

// This engine takes both ends of the subject as word boundaries, whatever
// the character next to them.
std::string pcre_form(const std::string& pattern)
{
    std::string res;
    for (size_t i = 0; i < pattern.size(); ++i)
    {
        if (pattern[i] == '\\' and i + 1 < pattern.size() and pattern[i + 1] == 'b')
            res += "(?:\\A|\\z|\\b)", ++i;
        else if (pattern[i] == '\\' and i + 1 < pattern.size() and pattern[i + 1] == 'B')
            res += "(?:(?!\\A)(?!\\z)\\B)", ++i;
        else if (pattern[i] == '\\' and i + 1 < pattern.size())
            res += pattern.substr(i, 2), ++i;
        else
            res += pattern[i];
    }
    return res;
}

struct Pcre
{
    explicit Pcre(const std::string& source)
    {
        const std::string pattern = pcre_form(source);
        int error;
        PCRE2_SIZE offset;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_DOTALL | PCRE2_MULTILINE | PCRE2_ALT_CIRCUMFLEX |
                                 PCRE2_NO_START_OPTIMIZE,
                             &error, &offset, nullptr);
        data = code ? pcre2_match_data_create_from_pattern(code, nullptr) : nullptr;
    }
    ~Pcre()
    {
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }

    // Spans of the groups of the first match, -1 for unset; empty for none.
    // Sets `valid` false when PCRE2 gives up (match limits).
    std::vector<std::pair<long, long>> search(const std::string& subject, bool& valid)
    {
        valid = true;
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             0, data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) return {};
        if (rc < 0)
        {
            valid = false;
            return {};
        }
        uint32_t count;
        pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
        auto* ovector = pcre2_get_ovector_pointer(data);
        std::vector<std::pair<long, long>> spans;
        for (uint32_t i = 0; i <= count; ++i)
        {
            if (int(i) >= rc or ovector[2 * i] == PCRE2_UNSET)
                spans.push_back({-1, -1});
            else
                spans.push_back({long(ovector[2 * i]), long(ovector[2 * i + 1])});
        }
        return spans;
    }

    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
};

std::vector<std::pair<long, long>> search(const Regex& re, const std::string& subject)
{
    MatchResults<const char*> res;
    const char* begin = subject.data();
    const char* end = begin + subject.size();
    if (not regex_search(begin, end, begin, end, res, re)) return {};
    std::vector<std::pair<long, long>> spans;
    for (auto sub : res)
        spans.push_back(sub.matched ? std::pair<long, long>{sub.first - begin, sub.second - begin}
                                    : std::pair<long, long>{-1, -1});
    return spans;
}

std::string describe(const std::vector<std::pair<long, long>>& spans)
{
    if (spans.empty()) return "no match";
    std::string res;
    for (auto& span : spans)
        res += "[" + std::to_string(span.first) + "," + std::to_string(span.second) + ") ";
    return res;
}

TEST(RegexPcre, GeneratedPatternsAgree)
{
    PatternGenerator generator{20241216};
    int compared = 0;
    int failures = 0;
    for (int round = 0; round < 8000 and failures < 20; ++round)
    {
        const std::string pattern = generator.pattern();
        if (generator.has_empty_loop()) continue;
        Pcre pcre{pattern};
        ASSERT_NE(pcre.code, nullptr) << pattern;
        Regex re{StringView{pattern.data(), pattern.data() + pattern.size()}};
        for (int i = 0; i < 12; ++i)
        {
            const std::string subject = generator.subject();
            bool valid;
            auto expected = pcre.search(subject, valid);
            if (not valid) continue;
            auto got = search(re, subject);
            ++compared;
            if (got != expected)
            {
                ++failures;
                ADD_FAILURE() << "pattern '" << pattern << "' on '" << subject << "': got "
                              << describe(got) << ", PCRE2 " << describe(expected);
            }
        }
    }
    EXPECT_GT(compared, 60000);
}

} // namespace
