// Differential test against PCRE2 on generated patterns of the syntax both
// engines share, over random subjects: the first match and its groups must
// agree. PCRE2 runs with the options that give it this engine's semantics:
// the dot matches a newline, ^ and $ are line anchors (^ also after a final
// newline), and word boundaries hold at both ends of the subject. Its start
// optimisations are off: they miss matches of some patterns with lookaheads.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "regex.hh"
#include "regex_pattern_generator.hh"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace Jexmire;
using namespace RegexTests;

namespace
{

// The syntax both engines share, over ASCII subjects.
PatternVocabulary shared_syntax()
{
    const TermKind item{TermKind::Item};
    return {
        .items = {"a", "b", "c", ".", "[ab]", "[^a]", "[a-c]", "\\d", "\\w", "\\s", "\\W", "A",
                  "\\n"},
        .terms = {{TermKind::Fixed, {"^", "$", "\\b", "\\B"}},
                  {TermKind::Lookaround},
                  {TermKind::Group},
                  {TermKind::Group},
                  item,
                  item,
                  item,
                  item,
                  item,
                  item},
        .quantifiers = {{"*", true, true},
                        {"+", false, true},
                        {"?", true, false},
                        {"{2}", false, true},
                        {"{1,3}", false, true},
                        {"{0,2}", true, true},
                        {"{2,}", false, true}},
        .subject_pieces = {"a", "a", "b", "b", "c", "1", " ", "\n", "A", "_"},
        .subject_length_bound = 12,
        .ignore_case_one_in = 8,
    };
}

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
    Spans search(const std::string& subject, bool& valid)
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
        Spans spans;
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

TEST(RegexPcre, GeneratedPatternsAgree)
{
    PatternGenerator generator{shared_syntax(), 20241216};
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
            auto got = engine_search(re, subject);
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
