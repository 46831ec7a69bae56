// Test helper for the differential regex tests: random patterns over a given
// vocabulary (items, fixed terms, lookarounds, groups, quantifiers) and random
// subjects, plus the first match of this engine as group spans. Depends on
// regex and the standard library.
#pragma once

#include "regex.hh"

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace RegexTests
{

// Group spans of a first match, {-1, -1} for an unset group; empty for none.
using Spans = std::vector<std::pair<long, long>>;

inline Spans engine_search(const Jexmire::Regex& re, const std::string& subject)
{
    Jexmire::MatchResults<const char*> res;
    const char* begin = subject.data();
    const char* end = begin + subject.size();
    if (not regex_search(begin, end, begin, end, res, re)) return {};
    Spans spans;
    for (auto sub : res)
        spans.push_back(sub.matched ? std::pair<long, long>{sub.first - begin, sub.second - begin}
                                    : std::pair<long, long>{-1, -1});
    return spans;
}

inline std::string describe(const Spans& spans)
{
    if (spans.empty()) return "no match";
    std::string res;
    for (auto& span : spans)
        res += "[" + std::to_string(span.first) + "," + std::to_string(span.second) + ") ";
    return res;
}

struct Quantifier
{
    std::string text;
    bool optional; // allows zero iterations
    bool repeats;  // allows more than one iteration
};

// One kind of term. A term is drawn by picking one kind, all equally likely:
// list a kind several times to weigh it.
struct TermKind
{
    enum Kind
    {
        Item,       // one of the items, maybe quantified
        Fixed,      // one of `texts`, quantified when `quantified` is set
        Lookaround, // a lookahead or lookbehind over one or two items
        Group,      // a capturing or plain group, maybe quantified
    };
    Kind kind;
    std::vector<std::string> texts = {};
    bool quantified = false;
};

struct PatternVocabulary
{
    std::vector<std::string> items;
    std::vector<TermKind> terms;
    std::vector<Quantifier> quantifiers;
    std::vector<std::string> subject_pieces;
    int subject_length_bound; // a subject has fewer pieces than this
    int ignore_case_one_in;   // chance of a leading "(?i)"; 0 for never
};

// Draws patterns and subjects from a vocabulary, deterministically for a
// seed. It also tells whether a group that may match the empty string is
// repeated: engines differ there by design (this one cuts an empty iteration
// through its visit marks and keeps looping, a backtracker stops the loop
// after it), so the tests leave such patterns out.
class PatternGenerator
{
public:
    PatternGenerator(PatternVocabulary vocabulary, uint32_t seed)
        : m_vocabulary{std::move(vocabulary)}, m_rng{seed}
    {
    }

    std::string pattern()
    {
        m_empty_loop = false;
        const int ignore_case = m_vocabulary.ignore_case_one_in;
        std::string res = ignore_case != 0 and one_in(ignore_case) ? "(?i)" : "";
        return res + alternation(0).text;
    }

    bool has_empty_loop() const { return m_empty_loop; }

    std::string subject()
    {
        std::string res;
        for (int i = 0, n = pick(m_vocabulary.subject_length_bound); i < n; ++i)
            res += one_of(m_vocabulary.subject_pieces);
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
    // A single choice draws nothing.
    template <typename T>
    const T& one_of(const std::vector<T>& choices)
    {
        return choices.size() == 1 ? choices[0] : choices[pick(int(choices.size()))];
    }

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

    Fragment term(int depth)
    {
        const TermKind& kind = one_of(m_vocabulary.terms);
        switch (kind.kind)
        {
        case TermKind::Fixed:
            if (not kind.quantified)
                return {one_of(kind.texts), true};
            else
            {
                auto q = quantifier();
                return {one_of(kind.texts) + q.text, q.optional};
            }
        case TermKind::Lookaround:
        {
            static const std::vector<std::string> openers{"(?=", "(?!", "(?<=", "(?<!"};
            std::string res = one_of(openers);
            for (int i = 0, n = 1 + pick(2); i < n; ++i) res += one_of(m_vocabulary.items);
            return {res + ")", true};
        }
        case TermKind::Group:
            if (depth < 3)
            {
                std::string group = one_in(2) ? "(" : "(?:";
                auto body = alternation(depth + 1);
                auto q = quantifier();
                if (body.nullable and q.repeats) m_empty_loop = true;
                return {group + body.text + ")" + q.text, body.nullable or q.optional};
            }
            [[fallthrough]];
        case TermKind::Item:
            break;
        }
        auto q = quantifier();
        return {one_of(m_vocabulary.items) + q.text, q.optional};
    }

    Quantifier quantifier()
    {
        if (not one_in(3)) return {"", false, false};
        Quantifier res = one_of(m_vocabulary.quantifiers);
        if (one_in(3)) res.text += "?";
        return res;
    }

    PatternVocabulary m_vocabulary;
    std::mt19937 m_rng;
    bool m_empty_loop = false;
};

} // namespace RegexTests
