// Text listing of a compiled regex program and its start descriptors, one
// line per instruction, for debugging and for tests that pin the compiler.
// Depends on the program layout and the format helpers.
#include "regex_program.hh"

#include "format.hh"
#include "utf8.hh"

#include <iterator>

namespace Jexmire
{

namespace
{

// Bytes 0 to 31 become hex text between "<0x" and ">", so a newline or tab in a program cannot
// break the one-line-per-instruction layout. Bytes from 32 up are appended raw, including 127 and
// anything above it.
void dump_byte(String& res, size_t byte)
{
    if (byte <= 31)
        res += format("<0x{}>", to_string(hex(byte)));
    else
    {
        // The view needs an address to point at, so the byte is narrowed into a local that
        // outlives the append.
        const char c = static_cast<char>(byte);
        res += StringView{&c, &c + 1};
    }
}

// Each byte that goes somewhere, with the instruction it goes to.
void dump_dispatch(String& res, const CompiledRegex::SplitDispatch& dispatch, int index)
{
    // Starts with a space and adds no newline, because the text continues the split line that the
    // caller has left open.
    res += " dispatch";
    for (Codepoint cp = 0; cp < CompiledRegex::SplitDispatch::count; ++cp)
    {
        const int16_t to = dispatch.target[cp];
        // Failing bytes are left out, so a byte absent from the listing is one that fails at this
        // split.
        if (to == CompiledRegex::SplitDispatch::fails) continue;
        res += " ";
        dump_byte(res, cp);
        // This marker has to be tested before the addition below, which treats the value as an
        // offset from the split. With the split at 5 and a target of 3, the entry ends in ">008".
        if (to == CompiledRegex::SplitDispatch::walks)
            res += ">walk";
        else
            res += format(">{:03}", index + to);
    }
}

} // namespace

String dump_regex(const CompiledRegex& program)
{
    String res;
    // Position of the current instruction; jump, split and dispatch offsets are added to it to
    // print absolute targets.
    int index = 0;
    for (auto& inst : program.instructions)
    {
        res += format(" {:03}     ", index);
        const auto& param = inst.param;
        switch (inst.op)
        {
        case CompiledRegex::Match:
            res += "match\n";
            break;
        case CompiledRegex::Literal:
            // The codepoint is printed as a number, so a literal "a" reads "literal 97".
            res += format("literal {}{}\n", param.literal.ignore_case ? "(ignore case) " : "",
                          static_cast<unsigned>(param.literal.codepoint));
            break;
        case CompiledRegex::AnyChar:
            res += "any char\n";
            break;
        case CompiledRegex::AnyCharExceptNewLine:
            res += "anything but newline\n";
            break;
        case CompiledRegex::CharRange:
            res += format("character range {}[{}{}-{}]\n",
                          param.range.ignore_case ? "(ignore case) " : "",
                          param.range.negative ? "^" : "", static_cast<int>(param.range.min),
                          static_cast<int>(param.range.max));
            break;
        case CompiledRegex::CharType:
            res += format("character type {}\n", static_cast<int>(param.character_type));
            break;
        case CompiledRegex::CharClass:
            res += format("character class {}\n", static_cast<int>(param.character_class_index));
            break;
        case CompiledRegex::Jump:
            // Shows the raw offset, then the target it resolves to: offset 3 at instruction 4
            // gives "jump 3 (007)".
            res += format("jump {} ({:03})\n", static_cast<int>(param.jump_offset),
                          index + param.jump_offset);
            break;
        case CompiledRegex::Split:
            // The newline is held back until the optional dispatch list has been added.
            res += format("split (prioritize {}) {} ({:03})",
                          param.split.prioritize_parent ? "parent" : "child",
                          static_cast<int>(param.split.offset), index + param.split.offset);
            // The field is a one-based index where 0 means no table, so 1 selects
            // split_dispatches[0].
            if (param.split.dispatch != 0)
                dump_dispatch(res, program.split_dispatches[param.split.dispatch - 1], index);
            res += "\n";
            break;
        case CompiledRegex::Save:
            res += format("save {}\n", static_cast<int>(param.save_index));
            break;
        case CompiledRegex::LineAssertion:
            res += format("line {}\n", param.line_start ? "start" : "end");
            break;
        case CompiledRegex::SubjectAssertion:
            res += format("subject {}\n", param.subject_begin ? "begin" : "end");
            break;
        case CompiledRegex::WordBoundary:
            res += format("{}word boundary\n", param.word_boundary_positive ? "" : "not ");
            break;
        case CompiledRegex::LookAround:
        {
            String description;
            if (not param.lookaround.positive) description += "negative ";
            description += "look ";
            // The trailing space here adds to the one before "(ignore case)" or the item list,
            // giving two spaces in the output. Tests that compare the text depend on this.
            description += param.lookaround.ahead ? "ahead " : "behind ";
            if (param.lookaround.ignore_case) description += " (ignore case)";
            String items;
            // Lookaround items share one array, with param.lookaround.index marking where this one
            // begins. Only the EndOfLookaround entry stops the loop, so each sequence must be
            // terminated.
            for (auto it = program.lookarounds.begin() + param.lookaround.index;
                 *it != CompiledRegex::Lookaround::EndOfLookaround; ++it)
                utf8::dump(std::back_inserter(items), static_cast<Codepoint>(*it));
            res += format("{} ({})\n", description, items);
            break;
        }
        }
        ++index;
    }

    auto dump_start_desc = [&](StringView direction, const CompiledRegex::StartDesc& start_desc)
    {
        res += direction;
        res += " start desc: [";
        for (size_t b = 0; b < CompiledRegex::StartDesc::count; ++b)
        {
            // Accepted bytes are written with no separator. A map with "a" and "b" set and an
            // offset of 2 ends in "[ab]+2".
            if (start_desc.map[b]) dump_byte(res, b);
        }
        res += format("]+{}\n", static_cast<int>(start_desc.offset));
    };
    // A descriptor that is not set produces no line at all.
    if (program.forward_start_desc) dump_start_desc("forward", *program.forward_start_desc);
    if (program.backward_start_desc) dump_start_desc("backward", *program.backward_start_desc);
    return res;
}

} // namespace Jexmire
