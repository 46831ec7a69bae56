// The compiled form of a regex: one vector of fixed-size instructions holding
// a forward and/or a backward program, the tables they refer to and a start
// descriptor per direction. Built by compile_regex, run by the matching
// machine, printed by dump_regex. Depends on the regex classes and flag sets
// only.
#pragma once

#include "flags.hh"
#include "regex_classes.hh"
#include "string.hh"
#include "unique_ptr.hh"

#include <cstdint>

namespace Jexmire
{

enum class RegexCompileFlags
{
    None = 0,
    NoSubs = 1 << 0,
    Optimize = 1 << 1,
    Backward = 1 << 2,
    NoForward = 1 << 3,
};

constexpr bool with_bit_ops(Meta::Type<RegexCompileFlags>)
{
    return true;
}

struct CompiledRegex : UseMemoryDomain<MemoryDomain::Regex>
{
    enum Op : char
    {
        Match,
        Literal,
        AnyChar,
        AnyCharExceptNewLine,
        CharRange,
        CharType,
        CharClass,
        Jump,
        Split,
        Save,
        LineAssertion,
        SubjectAssertion,
        WordBoundary,
        LookAround,
    };

    // Codes of lookaround item lists; any other value is a literal code point.
    enum class Lookaround : Codepoint
    {
        OpBegin = 0xF0000,
        AnyChar = 0xF0000,
        AnyCharExceptNewLine = 0xF0001,
        CharacterClass = 0xF0002,
        CharacterType = 0xF8000,
        OpEnd = 0xFFFFF,
        EndOfLookaround = static_cast<Codepoint>(-1),
    };

    union Param
    {
        struct
        {
            uint32_t codepoint : 24;
            bool ignore_case : 1;
        } literal;
        struct
        {
            uint8_t min;
            uint8_t max;
            bool ignore_case : 1;
            bool negative;
        } range;
        CharacterType character_type;
        int16_t character_class_index;
        int16_t jump_offset;
        int16_t save_index;
        struct
        {
            int16_t offset;
            bool prioritize_parent : 1;
            // One more than the index of the split's dispatch table, or 0.
            uint16_t dispatch : 15;
        } split;
        bool line_start;
        bool subject_begin;
        bool word_boundary_positive;
        struct
        {
            int16_t index;
            bool ahead : 1;
            bool positive : 1;
            bool ignore_case : 1;
        } lookaround;
        uint32_t raw;
    };
    static_assert(sizeof(Param) == 4);

    struct Instruction
    {
        Op op;
        // Visit mark owned by the matching machine; written during runs, so
        // runs over one program must not interleave.
        mutable uint16_t last_step;
        Param param;
    };
    static_assert(sizeof(Instruction) == 8);

    struct NamedCapture
    {
        String name;
        uint32_t index;
    };

    // Bytes that can begin the code point with which a match starts, after at
    // most `offset` leading code points (forward) or trailing ones (backward).
    struct StartDesc : UseMemoryDomain<MemoryDomain::Regex>
    {
        static constexpr size_t count = 256;
        char start_byte = 0;
        uint8_t offset = 0;
        bool map[count] = {};
    };

    // An ASCII byte that every match of a direction holds after at least one
    // character (before, for the backward program), and the bytes that may
    // stand in a match between its starting point and that byte. A search
    // skips to the end of the run of such bytes that leads to the next
    // required byte: no match can start further from it. Set only with
    // Optimize.
    struct RequiredByte : UseMemoryDomain<MemoryDomain::Regex>
    {
        char byte = 0;
        bool before[256] = {};
    };

    // Where a thread at the first split of a long alternation goes for an
    // ASCII character, in place of following the splits: an offset from that
    // split to the only alternative whose opening literal accepts the
    // character, `fails` when none does, `walks` when several do. Made only
    // where every alternative opens with a literal.
    struct SplitDispatch
    {
        static constexpr Codepoint count = 128;
        static constexpr int16_t fails = 0;
        static constexpr int16_t walks = -1;
        int16_t target[count];
    };

    static constexpr uint32_t no_backward = 0xFFFFFFFF;

    Vector<Instruction, MemoryDomain::Regex> instructions;
    Vector<CharacterClass, MemoryDomain::Regex> character_classes;
    // The ASCII members of each of character_classes, at the same index.
    Vector<AsciiSet, MemoryDomain::Regex> class_ascii_sets;
    Vector<Lookaround, MemoryDomain::Regex> lookarounds;
    Vector<SplitDispatch, MemoryDomain::Regex> split_dispatches;
    Vector<NamedCapture, MemoryDomain::Regex> named_captures;
    uint32_t first_backward_inst = no_backward;
    uint32_t save_count = 0;
    // The visit mark of the latest step of any run, owned by the matching
    // machine; the largest value makes the first run clear the marks the
    // compiler left.
    mutable uint16_t last_run_step = 0xFFFF;

    UniquePtr<StartDesc> forward_start_desc;
    UniquePtr<StartDesc> backward_start_desc;
    UniquePtr<RequiredByte> forward_required_byte;
    UniquePtr<RequiredByte> backward_required_byte;
};

// Parses and compiles `re`. Throws regex_error on any parse or compile error;
// nothing is returned then.
CompiledRegex compile_regex(StringView re, RegexCompileFlags flags);

// Renders a program and its start descriptors, one line per instruction.
String dump_regex(const CompiledRegex& program);

} // namespace Jexmire
