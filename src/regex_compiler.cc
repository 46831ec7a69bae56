// Compiler from the parsed tree to the instruction program, with the start
// descriptors and the peephole pass; and compile_regex, the one entry that
// parses and compiles. Depends on the parser and the program layout.
#include "regex_parser.hh"
#include "regex_vm.hh"

#include "format.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

// Instruction indexes and the offsets between them are held in int16_t, whose largest value this
// is. push_inst refuses to grow past it, so the narrowing casts in op_count and offset lose
// nothing.
constexpr int max_instructions = 32767;
// Bounds the index at which a lookaround's items start, because that index is returned and stored
// as an int16_t. The items of the last one accepted may run past it.
constexpr int max_lookaround_index = 32767;

// Single use: the constructor builds the complete program and get_compiled_regex moves it out. For
// each requested direction the tree is walked for the start descriptor and, when optimizing, for
// the required byte; then instructions are emitted, reordered and given dispatch tables. Both
// directions append to one instruction vector, which works because jumps and splits hold offsets
// relative to their own position.
class RegexCompiler
{
public:
    using Node = ParsedRegex::Node;
    using NodeIndex = ParsedRegex::NodeIndex;
    using OpIndex = int16_t;
    using Op = CompiledRegex::Op;
    using Param = CompiledRegex::Param;
    using StartDesc = CompiledRegex::StartDesc;
    using Lookaround = CompiledRegex::Lookaround;

    RegexCompiler(ParsedRegex&& parsed_regex, RegexCompileFlags flags)
        : m_flags{flags}, m_parsed_regex{parsed_regex}
    {
        const bool forward = not(flags & RegexCompileFlags::NoForward);
        const bool backward = bool(flags & RegexCompileFlags::Backward);
        // A first guess for the reservation: one instruction per node plus Match. Repeated bodies,
        // splits and saves can exceed it, and the vector then grows as usual.
        size_t per_program = m_parsed_regex.nodes.size() + 1;
        m_program.instructions.reserve(per_program * ((forward and backward) ? 2 : 1));

        if (forward)
        {
            m_program.forward_start_desc = compute_start_desc<RegexMode::Forward>();
            if (m_flags & RegexCompileFlags::Optimize)
                m_program.forward_required_byte = compute_required_byte<RegexMode::Forward>();
            compile_node<RegexMode::Forward>(0);
            // Reordering has to be finished before the dispatch tables are made, because these
            // look at the instruction that opens each alternative and keep offsets to it.
            optimize(0, op_count());
            add_split_dispatches();
            push_inst(Op::Match);
        }
        if (backward)
        {
            // Recorded before anything is emitted for this direction: it is the end of the forward
            // program, or 0 under NoForward, and optimize below uses it as its lower bound so that
            // the forward part is not processed twice.
            m_program.first_backward_inst = op_count();
            m_program.backward_start_desc = compute_start_desc<RegexMode::Backward>();
            if (m_flags & RegexCompileFlags::Optimize)
                m_program.backward_required_byte = compute_required_byte<RegexMode::Backward>();
            compile_node<RegexMode::Backward>(0);
            optimize(m_program.first_backward_inst, op_count());
            add_split_dispatches();
            push_inst(Op::Match);
        }
        else
            m_program.first_backward_inst = CompiledRegex::no_backward;

        // The classes can move only now. Both walks read them from the parsed tree, and emitting a
        // lookaround may still append one through folding_literal_class. Instructions refer to
        // classes by index, so the order is kept, and class_ascii_sets gets one entry per class at
        // the same index.
        m_program.character_classes = std::move(m_parsed_regex.character_classes);
        for (auto& cc : m_program.character_classes) m_program.class_ascii_sets.emplace_back(cc);
        m_program.named_captures = std::move(m_parsed_regex.named_captures);
        // Two slots per group, group 0 included. NoSubs drops the Save instructions of the other
        // groups but not their slots, so capture numbers stay the same with and without it.
        m_program.save_count = m_parsed_regex.capture_count * 2;
    }

    CompiledRegex get_compiled_regex() { return std::move(m_program); }

private:
    OpIndex op_count() const { return static_cast<OpIndex>(m_program.instructions.size()); }

    const Node& get_node(NodeIndex index) const { return m_parsed_regex.nodes[index]; }

    static OpIndex offset(OpIndex to, OpIndex from) { return static_cast<OpIndex>(to - from); }

    OpIndex push_inst(Op op, Param param = {.raw = 0})
    {
        if (m_program.instructions.size() >= max_instructions)
            throw regex_error{
                format("regex compiled to more than {} instructions", max_instructions)};
        OpIndex index = op_count();
        m_program.instructions.push_back({op, 0, param});
        return index;
    }

    static Param param() { return {.raw = 0}; }

    // Emits the node with its quantifier unrolled into copies of the body. For a greedy a{2,4} the
    // result is a, a, split, a, split, a at 0 to 5: two mandatory copies, then two optional ones
    // whose splits, at 2 and 4, get offsets 4 and 2 to reach index 6, just past the node.
    template <RegexMode direction>
    OpIndex compile_node(NodeIndex index)
    {
        const auto& quantifier = get_node(index).quantifier;
        const OpIndex start = op_count();
        Vector<OpIndex, MemoryDomain::Regex> goto_end;

        auto push_split = [&](bool prioritize_parent)
        {
            Param p = param();
            p.split.offset = 0;
            p.split.prioritize_parent = prioritize_parent;
            return push_inst(Op::Split, p);
        };

        // The split's target is the end of the node, so falling through means entering the body.
        // Giving the parent priority therefore tries the body first, which is greedy; a lazy
        // quantifier prefers the thread that skips it.
        if (quantifier.min == 0) goto_end.push_back(push_split(quantifier.greedy));

        OpIndex body = compile_node_inner<direction>(index);
        // A body that emits nothing emits nothing again: nested counted
        // repeats of empty groups must not cost the product of their counts.
        const bool empty_body = op_count() == body;
        // body is overwritten on each turn so that it ends up at the last copy, which is the one
        // an unbounded repeat loops on.
        for (int i = 1; i < quantifier.min and not empty_body; ++i)
            body = compile_node_inner<direction>(index);

        if (quantifier.max == ParsedRegex::Quantifier::infinite)
        {
            // Here the target is the body and falling through leaves the loop, so the priority is
            // the reverse of the other splits. a{3,} becomes a, a, a, split with offset -1: the
            // split at 3 goes back to the copy at 2, not to the start.
            OpIndex split = push_split(not quantifier.greedy);
            m_program.instructions[split].param.split.offset = offset(body, split);
        }
        else
        {
            for (int i = std::max<int>(1, quantifier.min); i < quantifier.max; ++i)
            {
                goto_end.push_back(push_split(quantifier.greedy));
                if (not empty_body) compile_node_inner<direction>(index);
            }
        }

        // The end is known only once the last copy is out, so the skipping splits are emitted with
        // offset 0 and patched here. Whatever is emitted after this node becomes their target.
        for (auto split : goto_end)
            m_program.instructions[split].param.split.offset = offset(op_count(), split);

        return start;
    }

    // Emits one copy of the node, ignoring its quantifier, which compile_node handles. It may run
    // several times for the same node, so it must leave the tree's nodes as they are.
    template <RegexMode direction>
    OpIndex compile_node_inner(NodeIndex index)
    {
        const auto& node = get_node(index);
        const OpIndex start = op_count();
        constexpr bool forward = direction == RegexMode::Forward;

        const bool is_group =
            node.op == ParsedRegex::Sequence or node.op == ParsedRegex::Alternation;
        const Codepoint capture = node.value;
        // A value of -1 marks a group that captures nothing. Group 0 is saved even under NoSubs,
        // since its two slots are the bounds of the match itself.
        const bool save = is_group and capture != static_cast<Codepoint>(-1) and
                          (capture == 0 or not(m_flags & RegexCompileFlags::NoSubs));
        auto push_save = [&](Codepoint slot)
        {
            Param p = param();
            p.save_index = static_cast<int16_t>(slot);
            push_inst(Op::Save, p);
        };
        // The backward program meets a group's end before its beginning, so the slots trade
        // places: group 1 writes slot 2 then 3 forwards, and 3 then 2 backwards. Slot 2 is the
        // start of the group in both cases.
        if (save) push_save(capture * 2 + (forward ? 0 : 1));

        Param p = param();
        switch (node.op)
        {
        case ParsedRegex::Literal:
            // A folding literal is stored lower-cased, so that it can be compared with the lowered
            // subject character, as add_split_dispatches does. The mask keeps 24 bits, which is
            // enough for the highest Unicode code point, 0x10FFFF.
            p.literal.codepoint = (node.ignore_case ? to_lower(node.value) : node.value) & 0xFFFFFF;
            p.literal.ignore_case = node.ignore_case;
            push_inst(Op::Literal, p);
            break;
        case ParsedRegex::AnyChar:
            push_inst(Op::AnyChar);
            break;
        case ParsedRegex::AnyCharExceptNewLine:
            push_inst(Op::AnyCharExceptNewLine);
            break;
        case ParsedRegex::CharClass:
        {
            auto& cc = m_parsed_regex.character_classes[node.value];
            // A class made of one range with both bounds below 256 fits in the instruction itself,
            // one byte per bound, and needs no class index. [a-z] takes this path; [a-z0-9] has
            // two ranges and does not. Negation and case folding travel along as flags.
            if (cc.ranges.size() == 1 and cc.ctypes == CharacterType::None and
                cc.ranges.front().max < 256)
            {
                p.range.min = static_cast<uint8_t>(cc.ranges.front().min);
                p.range.max = static_cast<uint8_t>(cc.ranges.front().max);
                p.range.ignore_case = cc.ignore_case;
                p.range.negative = cc.negative;
                push_inst(Op::CharRange, p);
            }
            else
            {
                p.character_class_index = static_cast<int16_t>(node.value);
                push_inst(Op::CharClass, p);
            }
            break;
        }
        case ParsedRegex::CharType:
            p.character_type = static_cast<CharacterType>(node.value);
            push_inst(Op::CharType, p);
            break;
        case ParsedRegex::Sequence:
            if constexpr (forward)
            {
                for (NodeIndex child = index + 1; child < node.children_end;
                     child = get_node(child).children_end)
                    compile_node<direction>(child);
            }
            else
            {
                // A node records where its subtree ends but not where the previous sibling begins,
                // so the children can be stepped through forwards only. They are collected first
                // and then emitted last to first.
                Vector<NodeIndex, MemoryDomain::Regex> children;
                for (NodeIndex child = index + 1; child < node.children_end;
                     child = get_node(child).children_end)
                    children.push_back(child);
                for (auto it = children.rbegin(); it != children.rend(); ++it)
                    compile_node<direction>(*it);
            }
            break;
        case ParsedRegex::Alternation:
        {
            Vector<NodeIndex, MemoryDomain::Regex> children;
            for (NodeIndex child = index + 1; child < node.children_end;
                 child = get_node(child).children_end)
                children.push_back(child);
            // On false nothing has been emitted, so the plain layout below can start from the same
            // place.
            if (children.size() > 1 and compile_word_set<direction>(children)) break;
            Vector<OpIndex, MemoryDomain::Regex> jumps;
            emit_alternation(static_cast<int>(children.size()),
                             [&](int k) { compile_node<direction>(children[k]); }, jumps);
            for (auto jump : jumps)
                m_program.instructions[jump].param.jump_offset = offset(op_count(), jump);
            break;
        }
        case ParsedRegex::LineStart:
        case ParsedRegex::LineEnd:
            p.line_start = node.op == ParsedRegex::LineStart;
            push_inst(Op::LineAssertion, p);
            break;
        case ParsedRegex::WordBoundary:
        case ParsedRegex::NotWordBoundary:
            p.word_boundary_positive = node.op == ParsedRegex::WordBoundary;
            push_inst(Op::WordBoundary, p);
            break;
        case ParsedRegex::SubjectBegin:
        case ParsedRegex::SubjectEnd:
            p.subject_begin = node.op == ParsedRegex::SubjectBegin;
            push_inst(Op::SubjectAssertion, p);
            break;
        case ParsedRegex::ResetStart:
            // Writes the current position over slot 0, the start of group 0, so that in the
            // forward program the reported match begins here rather than where the attempt began.
            p.save_index = 0;
            push_inst(Op::Save, p);
            break;
        case ParsedRegex::LookAhead:
        case ParsedRegex::NegativeLookAhead:
            // The items of a lookahead are laid out forwards, and those of a lookbehind backwards,
            // whichever program is being compiled: what counts is the side of the current position
            // that they read.
            p.lookaround.index = push_lookaround<RegexMode::Forward>(index, node.ignore_case);
            p.lookaround.ahead = true;
            p.lookaround.positive = node.op == ParsedRegex::LookAhead;
            p.lookaround.ignore_case = node.ignore_case;
            push_inst(Op::LookAround, p);
            break;
        case ParsedRegex::LookBehind:
        case ParsedRegex::NegativeLookBehind:
            p.lookaround.index = push_lookaround<RegexMode::Backward>(index, node.ignore_case);
            p.lookaround.ahead = false;
            p.lookaround.positive = node.op == ParsedRegex::LookBehind;
            p.lookaround.ignore_case = node.ignore_case;
            push_inst(Op::LookAround, p);
            break;
        }

        if (save) push_save(capture * 2 + (forward ? 1 : 0));

        return start;
    }

    // Alternatives made only of single literals share the threads of their
    // common prefixes (suffixes, backwards) when laid out as a tree: a long
    // list of words then costs a split per distinct next character instead
    // of one per word. Returns false, emitting nothing, for other
    // alternations.
    template <RegexMode direction>
    bool compile_word_set(ConstArrayView<NodeIndex> alternatives)
    {
        // The whole tree is built before the first instruction is pushed, which is what lets the
        // early returns below leave the program untouched.
        WordTree tree;
        Vector<Param, MemoryDomain::Regex> word;
        for (NodeIndex alternative : alternatives)
        {
            const auto& node = get_node(alternative);
            if (node.op != ParsedRegex::Sequence or node.quantifier != ParsedRegex::Quantifier{})
                return false;
            word.clear();
            // Stepping by one node is enough because a literal has no children, and anything else
            // ends the attempt at once.
            for (NodeIndex child = alternative + 1; child < node.children_end; ++child)
            {
                const auto& item = get_node(child);
                if (item.op != ParsedRegex::Literal or item.quantifier != ParsedRegex::Quantifier{})
                    return false;
                Param p = param();
                p.literal.codepoint =
                    (item.ignore_case ? to_lower(item.value) : item.value) & 0xFFFFFF;
                p.literal.ignore_case = item.ignore_case;
                word.push_back(p);
            }
            // Reversing each word turns common suffixes into common prefixes: cat|hat becomes tac
            // and tah, which share t and a.
            if (direction == RegexMode::Backward) std::reverse(word.begin(), word.end());
            tree.insert(word);
        }

        // Only empty words: left to the plain layout.
        if (tree.nodes.size() == 1) return false;

        Vector<OpIndex, MemoryDomain::Regex> jumps;
        emit_word_tree(tree, 0, jumps);
        for (auto jump : jumps)
            m_program.instructions[jump].param.jump_offset = offset(op_count(), jump);
        return true;
    }

    // Words as a tree of their literals. A node's branches keep the order of
    // the words that reach them, which is their priority; a word joins an
    // earlier branch of its first literal only past branches that cannot
    // match the same character (their order then does not matter), never
    // past the end of a word.
    struct WordTree
    {
        struct Branch
        {
            Param literal;
            int32_t child; // -1 where a word ends
        };
        // Node 0 is the root and exists from the start. Nodes refer to each other by index, since
        // references would not survive the growth of the vector.
        Vector<Vector<Branch, MemoryDomain::Regex>, MemoryDomain::Regex> nodes{1};

        static bool same(Param lhs, Param rhs)
        {
            return lhs.literal.codepoint == rhs.literal.codepoint and
                   lhs.literal.ignore_case == rhs.literal.ignore_case;
        }

        // Whether some character matches both literals.
        static bool overlap(Param lhs, Param rhs)
        {
            if (lhs.literal.ignore_case == rhs.literal.ignore_case) return same(lhs, rhs);
            const Param folding = lhs.literal.ignore_case ? lhs : rhs;
            const Param exact = lhs.literal.ignore_case ? rhs : lhs;
            return to_lower(static_cast<Codepoint>(exact.literal.codepoint)) ==
                   folding.literal.codepoint;
        }

        void insert(ConstArrayView<Param> word)
        {
            int32_t node = 0;
            for (Param literal : word)
            {
                int32_t joined = -1;
                auto& branches = nodes[node];
                // Goes from the newest branch back to the oldest, so a word moves ahead of as few
                // others as possible. In foo|bar|fox the third word passes b, which cannot match
                // an f, and joins foo's branch. In ab|a|ac the end of a stops the search after the
                // first letter, so c gets a new branch behind it and a still wins over ac.
                for (size_t i = branches.size(); i-- > 0;)
                {
                    const Branch& branch = branches[i];
                    if (branch.child < 0) break;
                    if (same(branch.literal, literal))
                    {
                        joined = branch.child;
                        break;
                    }
                    if (overlap(branch.literal, literal)) break;
                }
                if (joined < 0)
                {
                    // The index is that of the node about to be appended. emplace_back may move
                    // the nodes, so the branches reference above must not be used after it, and
                    // the push has to come first.
                    joined = static_cast<int32_t>(nodes.size());
                    nodes[node].push_back({literal, joined});
                    nodes.emplace_back();
                }
                node = joined;
            }
            // A word met again adds nothing: the first one wins wherever the
            // second would.
            auto& branches = nodes[node];
            if (std::none_of(branches.begin(), branches.end(),
                             [](const Branch& branch) { return branch.child < 0; }))
                branches.push_back({param(), -1});
        }
    };

    // Lays out a node as an alternation of its branches, each its literal
    // then its own node; every branch but a node's last jumps to the end of
    // the whole tree. Runs of single branches are emitted without recursing.
    void emit_word_tree(const WordTree& tree, int32_t node,
                        Vector<OpIndex, MemoryDomain::Regex>& jumps)
    {
        while (node >= 0 and tree.nodes[node].size() == 1)
        {
            const auto& branch = tree.nodes[node][0];
            if (branch.child >= 0) push_inst(Op::Literal, branch.literal);
            node = branch.child;
        }
        if (node < 0) return;

        const auto& branches = tree.nodes[node];
        emit_alternation(
            static_cast<int>(branches.size()),
            [&](int k)
            {
                // The end of a word emits nothing, so its thread goes straight on to the jump that
                // follows, or to what comes after the tree.
                if (branches[k].child < 0) return;
                push_inst(Op::Literal, branches[k].literal);
                emit_word_tree(tree, branches[k].child, jumps);
            },
            jumps);
    }

    // Lays out `count` alternatives in priority order: a split per
    // alternative after the first, each pushing a thread at its own, then
    // the alternatives, each but the last followed by a jump added to
    // `jumps`.
    template <typename EmitAlternative>
    void emit_alternation(int count, EmitAlternative&& emit_alternative,
                          Vector<OpIndex, MemoryDomain::Regex>& jumps)
    {
        // With three alternatives the splits sit at 0 and 1 and the first alternative at 2. Split
        // 1 is then aimed at the second alternative and split 0 at the third. As each split
        // prefers its parent, the thread falling through both comes first, then the one pushed by
        // split 1, then the one pushed by split 0, which is the order in the pattern.
        const OpIndex first_split = op_count();
        for (int i = 0; i + 1 < count; ++i) push_inst(Op::Split);
        for (int k = 1; k <= count; ++k)
        {
            const OpIndex target = op_count();
            if (k >= 2)
            {
                OpIndex split = static_cast<OpIndex>(first_split + (count - k));
                auto& sp = m_program.instructions[split].param.split;
                sp.prioritize_parent = true;
                sp.offset = offset(target, split);
            }
            emit_alternative(k - 1);
            if (k != count) jumps.push_back(push_inst(Op::Jump));
        }
        // Nested alternations are recorded before the one that encloses them. Only positions are
        // kept here, because the table can be made only when the instructions have settled.
        if (count >= min_dispatched_alternatives) m_alternations.push_back({first_split, count});
    }

    // Gives a dispatch table to each long alternation whose alternatives
    // all open with a literal, once the peephole pass has settled the
    // instructions.
    void add_split_dispatches()
    {
        using SplitDispatch = CompiledRegex::SplitDispatch;
        auto& insts = m_program.instructions;
        for (auto [first_split, count] : m_alternations)
        {
            // In priority order: the first follows the splits, the split
            // before it pushes the second, and so on back to the first split.
            Vector<OpIndex, MemoryDomain::Regex> starts;
            starts.push_back(static_cast<OpIndex>(first_split + count - 1));
            for (int k = 2; k <= count; ++k)
            {
                const OpIndex split = static_cast<OpIndex>(first_split + count - k);
                starts.push_back(static_cast<OpIndex>(split + insts[split].param.split.offset));
            }
            // One alternative that opens with something else, such as a class, leaves the whole
            // alternation to its splits.
            if (not std::all_of(starts.begin(), starts.end(),
                                [&](OpIndex start) { return insts[start].op == Op::Literal; }))
                continue;

            SplitDispatch dispatch;
            for (Codepoint cp = 0; cp < SplitDispatch::count; ++cp)
            {
                // Each code point ends with one of three answers: no alternative opens with it,
                // exactly one does and its offset from the first split is stored, or several do
                // and the splits must be walked to keep their priority. For ax*|ay*|b|c, 'z'
                // fails, 'b' gets the offset of the third alternative and 'a' walks. A folding
                // literal is compared with the lowered code point, so it answers for both cases.
                int16_t target = SplitDispatch::fails;
                for (OpIndex start : starts)
                {
                    const auto& literal = insts[start].param.literal;
                    if (literal.codepoint != (literal.ignore_case ? to_lower(cp) : cp)) continue;
                    target = target == SplitDispatch::fails ? offset(start, first_split)
                                                            : SplitDispatch::walks;
                }
                dispatch.target[cp] = target;
            }
            m_program.split_dispatches.push_back(dispatch);
            // The size is taken after the push, so the stored number is the table's index plus
            // one, and 0, the value a split is created with, is left for splits without a table.
            insts[first_split].param.split.dispatch =
                static_cast<uint16_t>(m_program.split_dispatches.size()) & 0x7FFF;
        }
        // The recorded positions belong to the program just finished; the backward one must start
        // from an empty list or it would make the forward tables again.
        m_alternations.clear();
    }

    static constexpr int min_dispatched_alternatives = 4;

    // The class item standing for a literal that folds case on its own (made
    // from a class such as [aA]) inside a lookaround that does not fold.
    Codepoint folding_literal_class(Codepoint cp)
    {
        CharacterClass cc;
        cc.ranges.push_back({to_lower(cp), to_lower(cp)});
        cc.ignore_case = true;
        auto& classes = m_parsed_regex.character_classes;
        // An equal class is reused, so repeating the same letter adds nothing. A new one goes at
        // the end, which keeps the indexes already written into instructions and lookaround items
        // valid.
        auto it = std::find(classes.begin(), classes.end(), cc);
        size_t index = it - classes.begin();
        if (it == classes.end()) classes.push_back(std::move(cc));
        return static_cast<Codepoint>(Lookaround::CharacterClass) + static_cast<Codepoint>(index);
    }

    template <RegexMode direction>
    int16_t push_lookaround(NodeIndex index, bool ignore_case)
    {
        auto& lookarounds = m_program.lookarounds;
        const size_t start = lookarounds.size();
        if (start > max_lookaround_index)
            throw regex_error{
                format("regex compiled to more than {} lookaround items", max_lookaround_index)};

        Vector<NodeIndex, MemoryDomain::Regex> children;
        const auto& node = get_node(index);
        for (NodeIndex child = index + 1; child < node.children_end;
             child = get_node(child).children_end)
            children.push_back(child);
        // A lookbehind is read away from the current position, so (?<=ab) is stored as b, then a.
        if constexpr (direction == RegexMode::Backward)
            std::reverse(children.begin(), children.end());

        for (auto child_index : children)
        {
            const auto& child = get_node(child_index);
            Codepoint item;
            switch (child.op)
            {
            case ParsedRegex::Literal:
                // Three cases. When the whole lookaround folds, the literal is stored lowered.
                // When just this literal folds and has two cases, it becomes a class that folds by
                // itself. When it has one form, such as '1', folding changes nothing and the code
                // point is stored plainly.
                if (ignore_case)
                    item = to_lower(child.value);
                else if (child.ignore_case and to_lower(child.value) != to_upper(child.value))
                    item = folding_literal_class(child.value);
                else
                    item = child.value;
                break;
            case ParsedRegex::AnyChar:
                item = static_cast<Codepoint>(Lookaround::AnyChar);
                break;
            case ParsedRegex::AnyCharExceptNewLine:
                item = static_cast<Codepoint>(Lookaround::AnyCharExceptNewLine);
                break;
            case ParsedRegex::CharClass:
                item = static_cast<Codepoint>(Lookaround::CharacterClass) + child.value;
                break;
            case ParsedRegex::CharType:
                item = static_cast<Codepoint>(Lookaround::CharacterType) | child.value;
                break;
            default:
                continue;
            }
            lookarounds.push_back(static_cast<Lookaround>(item));
        }
        // The item list carries no length: this end mark is what separates it from the next one,
        // and the returned start index is the only other thing an instruction needs to find it.
        lookarounds.push_back(Lookaround::EndOfLookaround);
        return static_cast<int16_t>(start);
    }

    // Marks every target of a jump or split through last_step, then hands the stretches between
    // marks, jumps and splits to peephole_optimize. A swap across a target would change what a
    // thread arriving there executes, so no swap may cross one.
    void optimize(size_t begin, size_t end)
    {
        if (not(m_flags & RegexCompileFlags::Optimize)) return;

        auto& insts = m_program.instructions;
        for (size_t i = begin; i < end; ++i)
        {
            if (insts[i].op == Op::Jump)
                insts[i + insts[i].param.jump_offset].last_step = 0xFFFF;
            else if (insts[i].op == Op::Split)
                insts[i + insts[i].param.split.offset].last_step = 0xFFFF;
        }

        auto is_cut = [&](size_t k) {
            return insts[k].op == Op::Jump or insts[k].op == Op::Split or
                   insts[k].last_step == 0xFFFF;
        };
        // A run is [run, k) and a cut opens the next one. A Jump or Split can thus stand first in
        // a run but never second, so it is never swapped and its relative offset stays right.
        size_t run = begin;
        for (size_t k = begin + 1; k <= end; ++k)
        {
            if (k == end or is_cut(k))
            {
                peephole_optimize(run, k);
                run = k;
            }
        }
    }

    void peephole_optimize(size_t begin, size_t end)
    {
        auto& insts = m_program.instructions;
        for (size_t i = begin; i + 1 < end; ++i)
        {
            // Depends on the order of Op: whatever is numbered above Save gets ahead of it, so
            // such an instruction must not move the position that Save records. A Save travels
            // past several of them in one pass, because the loop follows it, but Save, Save, X
            // ends as Save, X, Save.
            if (insts[i].op == Op::Save and insts[i + 1].op > Op::Save)
                std::swap(insts[i], insts[i + 1]);
        }
    }

    // Bounds as the compiler emits them: at least max(min, 1) copies.
    static int emitted_max(const ParsedRegex::Quantifier& quantifier)
    {
        if (quantifier.max == ParsedRegex::Quantifier::infinite)
            return ParsedRegex::Quantifier::infinite;
        return std::max<int>({quantifier.max, quantifier.min, 1});
    }

    static void mark_all(StartDesc& start_desc)
    {
        std::fill(std::begin(start_desc.map), std::end(start_desc.map), true);
    }

    // Every UTF-8 lead byte is marked, not just the ones that fit. Marking too much costs a few
    // vain attempts, while a missing mark would lose a match, so the map may err only towards
    // more.
    static void mark_lead_bytes(StartDesc& start_desc)
    {
        for (int b = 0xC0; b <= 0xF7; ++b) start_desc.map[b] = true;
    }

    // Adds to the map the characters that may come first and to offset the greatest number of dots
    // that may stand before them. True means the node can be passed without meeting a marked
    // character, so the next one has to be looked at too. For a?b, a is marked and passed, then b
    // is marked and ends the walk; for ..a, offset becomes 2 and 'a' is marked.
    template <RegexMode direction>
    bool compute_start_desc(NodeIndex index, StartDesc& start_desc) const
    {
        const auto& node = get_node(index);
        const auto& quantifier = node.quantifier;
        const bool optional = quantifier.min == 0;
        const int max = emitted_max(quantifier);

        switch (node.op)
        {
        case ParsedRegex::Literal:
        {
            // A case-insensitive literal matches what lower-cases to its own
            // lower-case form, which is ASCII for the Kelvin sign and the
            // dotted capital I although they are not.
            const Codepoint value = node.ignore_case ? to_lower(node.value) : node.value;
            if (node.value >= 128) mark_lead_bytes(start_desc);
            if (value < 128)
            {
                start_desc.map[value] = true;
                if (node.ignore_case and is_basic_alpha(value))
                {
                    start_desc.map[value ^ 0x20] = true;
                    // The only characters above ASCII that lower-case to an
                    // ASCII letter (dotted capital I, Kelvin sign) may start
                    // such a match too.
                    for (Codepoint cp : {Codepoint{0x130}, Codepoint{0x212A}})
                        if (to_lower(cp) == value) mark_lead_bytes(start_desc);
                }
            }
            else
                mark_lead_bytes(start_desc);
            return optional;
        }
        case ParsedRegex::AnyChar:
            // The offset is one byte. When the dots no longer fit, they are treated as marked
            // characters instead, and since that fills the map, compute_start_desc drops the
            // descriptor in the end.
            if (start_desc.offset + max > 255)
            {
                mark_all(start_desc);
                return optional;
            }
            start_desc.offset += max;
            return true;
        case ParsedRegex::AnyCharExceptNewLine:
            if (start_desc.offset + max > 255)
            {
                // Unlike a plain dot, this one still rules something out: every ASCII character
                // but the newline is marked, so the descriptor may remain of use.
                for (int b = 0; b < 128; ++b)
                    if (b != '\n') start_desc.map[b] = true;
                mark_lead_bytes(start_desc);
                return optional;
            }
            start_desc.offset += max;
            return true;
        case ParsedRegex::CharClass:
        {
            auto& cc = m_parsed_regex.character_classes[node.value];
            if (cc.ctypes == CharacterType::None and not cc.negative and not cc.ignore_case)
            {
                for (auto& range : cc.ranges)
                    for (Codepoint cp = range.min; cp <= std::min<Codepoint>(range.max, 127); ++cp)
                        start_desc.map[cp] = true;
            }
            else
            {
                for (Codepoint cp = 0; cp < 128; ++cp)
                    if (not start_desc.map[cp] and cc.matches(cp)) start_desc.map[cp] = true;
            }
            mark_lead_bytes(start_desc);
            return optional;
        }
        case ParsedRegex::CharType:
        {
            auto ctype = static_cast<CharacterType>(node.value);
            for (Codepoint cp = 0; cp < 128; ++cp)
                if (is_ctype(ctype, cp)) start_desc.map[cp] = true;
            mark_lead_bytes(start_desc);
            return optional;
        }
        case ParsedRegex::Sequence:
        case ParsedRegex::Alternation:
        {
            const int offset_before = start_desc.offset;
            bool open;
            if (node.op == ParsedRegex::Sequence)
                open = compute_sequence_start_desc<direction>(index, start_desc);
            else
            {
                // The alternatives share one descriptor, so their dots add up: (.a|..b) gives an
                // offset of 3 where 2 would do. That is still a valid upper bound. The or does not
                // stop early, because each alternative has to add its marks.
                open = false;
                for (NodeIndex child = index + 1; child < node.children_end;
                     child = get_node(child).children_end)
                    open |= compute_start_desc<direction>(child, start_desc);
            }
            // A repeated group whose content can be passed without meeting a
            // marked character may repeat its leading dots too.
            const int added = start_desc.offset - offset_before;
            if (open and added > 0 and max > 1)
            {
                if (max == ParsedRegex::Quantifier::infinite or offset_before + added * max > 255)
                {
                    mark_all(start_desc);
                    return optional;
                }
                // In (.a?){3} one pass adds 1 dot and can end without an a, so three passes may
                // put three characters before whatever follows, and the offset becomes 0 + 1 * 3.
                start_desc.offset = static_cast<uint8_t>(offset_before + added * max);
            }
            return optional or open;
        }
        default: // zero-width nodes
            return true;
        }
    }

    template <RegexMode direction>
    bool compute_sequence_start_desc(NodeIndex index, StartDesc& start_desc) const
    {
        const auto& node = get_node(index);
        Vector<NodeIndex, MemoryDomain::Regex> children;
        for (NodeIndex child = index + 1; child < node.children_end;
             child = get_node(child).children_end)
            children.push_back(child);
        if constexpr (direction == RegexMode::Backward)
            std::reverse(children.begin(), children.end());
        // Stops at the first child that cannot be passed without a marked character, since nothing
        // behind it can come first.
        for (auto child : children)
            if (not compute_start_desc<direction>(child, start_desc)) return false;
        return true;
    }

    // The first plain ASCII literal of the pattern's only sequence, in the
    // direction of the program, that some character precedes, with what may
    // precede it; null when there is none or when anything may.
    template <RegexMode direction>
    UniquePtr<CompiledRegex::RequiredByte> compute_required_byte() const
    {
        const auto& root = get_node(0);
        // Node 1 is the root's first child. If its subtree ends where the root's does, it is the
        // only one; with several top-level alternatives no single literal is sure to be needed.
        const NodeIndex sequence = 1;
        if (root.children_end <= sequence or get_node(sequence).children_end != root.children_end)
            return nullptr;
        const auto& node = get_node(sequence);
        if (node.op != ParsedRegex::Sequence or node.quantifier != ParsedRegex::Quantifier{})
            return nullptr;

        Vector<NodeIndex, MemoryDomain::Regex> children;
        for (NodeIndex child = sequence + 1; child < node.children_end;
             child = get_node(child).children_end)
            children.push_back(child);
        if (direction == RegexMode::Backward) std::reverse(children.begin(), children.end());

        // Every such literal is required; the one least common in text
        // stops the search least often.
        CompiledRegex::RequiredByte required;
        UniquePtr<CompiledRegex::RequiredByte> best;
        size_t best_rank = 0;
        bool consumed_before = false;
        for (NodeIndex child : children)
        {
            const auto& item = get_node(child);
            // The literal must be there at least once and match one byte exactly. If the bytes
            // before it already cover all 256 values, knowing them would exclude nothing.
            if (consumed_before and item.op == ParsedRegex::Literal and not item.ignore_case and
                item.value < 128 and item.quantifier.min >= 1 and
                not std::all_of(std::begin(required.before), std::end(required.before),
                                [](bool marked) { return marked; }))
            {
                const size_t rank = rarity(static_cast<char>(item.value));
                if (not best or rank > best_rank)
                {
                    required.byte = static_cast<char>(item.value);
                    // Copies the set as it stands, so it describes what comes before this literal
                    // and not what later children add. In [0-9]+;x the byte ';' is kept with
                    // digits and high bytes before it; x is more common and does not replace it.
                    best.reset(new CompiledRegex::RequiredByte{required});
                    best_rank = rank;
                }
            }
            // Marked after the test, so a literal is not counted among the bytes that precede its
            // first occurrence.
            consumed_before |= mark_consumed_bytes(child, required.before);
        }
        return best;
    }

    // A rough rank of how rarely a byte occurs in prose and code: bytes
    // further in the list are rarer, and those not in it rarest.
    static size_t rarity(char byte)
    {
        static constexpr char common[] = " etaoinsrhldcumfpgwybvkxjqz\n.,ETAOINSRHLDCUMFPGWYBVKX"
                                         "JQZ0123456789_()-;=\"*/:'#<>{}[]&|+!?%$\t@\\~^`";
        const size_t count = sizeof(common) - 1;
        const auto* found = std::find(common, common + count, byte);
        // A byte that is not listed gives the end of the list, hence the highest rank. Space ranks
        // 0 and 'e' 1, and the terminating zero is left out of the search.
        return static_cast<size_t>(found - common);
    }

    // Marks every byte that the node may consume; returns whether it may
    // consume any.
    bool mark_consumed_bytes(NodeIndex index, bool (&bytes)[256]) const
    {
        const auto& node = get_node(index);
        // Characters above ASCII are spread over several bytes, all of them 128 or more, so any
        // node that may match one marks that whole half instead of working out which bytes it
        // uses.
        auto mark_high = [&] { std::fill(bytes + 128, bytes + 256, true); };
        auto mark_ascii = [&](auto&& matches)
        {
            for (Codepoint cp = 0; cp < 128; ++cp)
                if (matches(cp)) bytes[cp] = true;
            mark_high();
            return true;
        };
        switch (node.op)
        {
        case ParsedRegex::Literal:
            // Folding is tested by lowering both sides, so a folding k marks 'k' and 'K'. The high
            // half is marked as well, since a character above ASCII may lower to the same letter.
            if (node.value >= 128 or node.ignore_case)
                return mark_ascii([&](Codepoint cp)
                                  { return to_lower(cp) == to_lower(node.value); });
            bytes[node.value] = true;
            return true;
        case ParsedRegex::AnyChar:
            return mark_ascii([](Codepoint) { return true; });
        case ParsedRegex::AnyCharExceptNewLine:
            return mark_ascii([](Codepoint cp) { return cp != '\n'; });
        case ParsedRegex::CharClass:
        {
            auto& cc = m_parsed_regex.character_classes[node.value];
            return mark_ascii([&](Codepoint cp) { return cc.matches(cp); });
        }
        case ParsedRegex::CharType:
        {
            const auto ctype = static_cast<CharacterType>(node.value);
            return mark_ascii([&](Codepoint cp) { return is_ctype(ctype, cp); });
        }
        case ParsedRegex::Sequence:
        case ParsedRegex::Alternation:
        {
            // Quantifiers are not consulted: an optional child may still consume something, and
            // that is all the caller asks. Every child is visited, whatever the earlier ones
            // returned.
            bool any = false;
            for (NodeIndex child = index + 1; child < node.children_end;
                 child = get_node(child).children_end)
                any |= mark_consumed_bytes(child, bytes);
            return any;
        }
        default: // zero-width nodes; a lookaround's content consumes nothing
            return false;
        }
    }

    // Null means the descriptor could not rule out any position: either the pattern can match
    // without a marked character, or every byte is marked. For abc the single mark is 'a', which
    // also becomes start_byte; for é the 56 lead bytes are marked and start_byte is left alone.
    template <RegexMode direction>
    UniquePtr<StartDesc> compute_start_desc() const
    {
        StartDesc start_desc;
        if (compute_start_desc<direction>(0, start_desc)) return nullptr;
        auto marked = std::count(std::begin(start_desc.map), std::end(start_desc.map), true);
        if (marked == StartDesc::count) return nullptr;
        if (marked == 1)
            start_desc.start_byte = static_cast<char>(
                std::find(std::begin(start_desc.map), std::end(start_desc.map), true) -
                std::begin(start_desc.map));
        return UniquePtr<StartDesc>{new StartDesc{start_desc}};
    }

    struct Alternation
    {
        OpIndex first_split;
        int count;
    };

    CompiledRegex m_program;
    // Alternations laid out since the last dispatch tables were made.
    Vector<Alternation, MemoryDomain::Regex> m_alternations;
    RegexCompileFlags m_flags;
    // A reference to the caller's tree, not a copy, although the constructor takes an rvalue. The
    // tree must outlive the compiler and has lost its classes and capture names once the
    // constructor is done.
    ParsedRegex& m_parsed_regex;
};

} // namespace

CompiledRegex compile_regex(StringView re, RegexCompileFlags flags)
{
    // Kept in a named variable because the compiler refers to it until the finished program has
    // been moved out. A pattern that does not parse throws here, before any compiling starts.
    ParsedRegex parsed = parse_regex(re);
    return RegexCompiler{std::move(parsed), flags}.get_compiled_regex();
}

} // namespace Jexmire
