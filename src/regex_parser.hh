// Parser of the one regex syntax into a flat syntax tree in prefix order.
// Internal to the regex engine: only the compiler reads its result.
// Depends on the regex classes and the program's named-capture record.
#pragma once

#include "regex_program.hh"

namespace Jexmire
{

struct ParsedRegex
{
    enum Op : char
    {
        Literal,
        AnyChar,
        AnyCharExceptNewLine,
        CharClass,
        CharType,
        Sequence,
        Alternation,
        LineStart,
        LineEnd,
        WordBoundary,
        NotWordBoundary,
        SubjectBegin,
        SubjectEnd,
        ResetStart,
        LookAhead,
        NegativeLookAhead,
        LookBehind,
        NegativeLookBehind,
    };

    struct Quantifier
    {
        static constexpr int16_t infinite = 32767;

        int16_t min = 1;
        int16_t max = 1;
        bool greedy = true;

        friend bool operator==(const Quantifier&, const Quantifier&) = default;
    };

    using NodeIndex = int16_t;

    struct Node
    {
        Op op;
        bool ignore_case;
        // One past the last descendant; children follow the node directly.
        NodeIndex children_end;
        Codepoint value;
        Quantifier quantifier;
    };

    static constexpr int max_nodes = 32767;
    static constexpr int max_repeat = 1000;
    // Groups and lookarounds nested deeper than this are refused, so that the
    // recursive walks over the tree stay within a small stack.
    static constexpr int max_nesting = 250;

    Vector<Node, MemoryDomain::Regex> nodes;
    Vector<CharacterClass, MemoryDomain::Regex> character_classes;
    Vector<CompiledRegex::NamedCapture, MemoryDomain::Regex> named_captures;
    uint32_t capture_count = 1;
};

// Parses a whole pattern; throws regex_error with the parse error format.
ParsedRegex parse_regex(StringView re);

} // namespace Jexmire
