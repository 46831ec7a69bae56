// Recursive-descent parser over the code points of a pattern; builds the flat
// tree of ParsedRegex and reports every error with the position marked.
// Depends on the core string, utf8, unicode and format helpers.
#include "regex_parser.hh"

#include "format.hh"
#include "utf8.hh"

#include <algorithm>
#include <optional>

namespace Jexmire
{

namespace
{

struct CharacterClassEscape
{
    Codepoint cp;
    CharacterType ctype;
};

// Looked up both outside brackets, where an entry becomes a CharType node, and inside them, where
// its type is merged into the class.
constexpr CharacterClassEscape character_class_escapes[] = {
    {'d', CharacterType::Digit},
    {'D', CharacterType::NotDigit},
    {'w', CharacterType::Word},
    {'W', CharacterType::NotWord},
    {'s', CharacterType::Whitespace},
    {'S', CharacterType::NotWhitespace},
    {'h', CharacterType::HorizontalWhitespace},
    {'H', CharacterType::NotHorizontalWhitespace},
};

struct ControlEscape
{
    Codepoint name;
    Codepoint value;
};

constexpr ControlEscape control_escapes[] = {
    {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}, {'v', '\v'},
};

// Returns a pointer into the static table, so it stays valid, or null when `cp` is no class
// escape. The case of the letter counts: 'd' and 'D' are separate entries.
const CharacterClassEscape* find_class_escape(Codepoint cp)
{
    for (auto& escape : character_class_escapes)
        if (escape.cp == cp) return &escape;
    return nullptr;
}

const ControlEscape* find_control_escape(Codepoint cp)
{
    for (auto& escape : control_escapes)
        if (escape.name == cp) return &escape;
    return nullptr;
}

// The test against 128 has to come before the cast to char: code point 0x15E would otherwise be
// cut to 0x5E and pass for '^'.
bool contains(StringView chars, Codepoint cp)
{
    return cp < 128 and std::find(chars.begin(), chars.end(), static_cast<char>(cp)) != chars.end();
}

class RegexParser
{
public:
    using Node = ParsedRegex::Node;
    using Op = ParsedRegex::Op;
    using Quantifier = ParsedRegex::Quantifier;
    using NodeIndex = ParsedRegex::NodeIndex;

    // Reading a code point past the end of the pattern is the one utf8 error.
    struct InvalidPolicy
    {
        Codepoint operator()(Codepoint) const { throw regex_error{"Invalid utf8 in regex"}; }
    };

    // A plain enum, so that the values combine as ints; modifiers() works on an int and casts the
    // result back.
    enum Flags
    {
        None = 0,
        IgnoreCase = 1 << 0,
        DotMatchesNewLine = 1 << 1,
    };

    explicit RegexParser(StringView re) : m_regex{re}, m_pos{re.begin()} {}

    // Good for one call, as the tree is moved out at the end. The root is an Alternation holding
    // capture 0, the whole match, which is why groups count from 1. "a|b" gives Alternation
    // (children_end 5), Sequence (3), Literal a (3), Sequence (5), Literal b (5).
    ParsedRegex parse()
    {
        m_flags = DotMatchesNewLine;
        m_parsed_regex.capture_count = 1;
        // Only a first guess at the size: a group "()" takes two nodes for two characters, but the
        // root and its first sequence come on top. The vector may still grow, so nodes are held by
        // index across calls that add some.
        m_parsed_regex.nodes.reserve(static_cast<size_t>(m_regex.length()));
        NodeIndex root = add_node(Op::Alternation, 0);
        // The '|' is stepped over only when present, and a new alternative then always follows:
        // "a|" has two branches, the second one empty.
        do alternative(Op::Sequence);
        while (not at_end() and *m_pos == '|' and (++m_pos, true));

        // Only an unmatched ')' can stop the top level before the end.
        if (not at_end()) parse_error("unexpected ')'");

        get_node(root).children_end = node_count();
        return std::move(m_parsed_regex);
    }

private:
    bool at_end() const { return m_pos == m_regex.end(); }

    Codepoint peek() const { return utf8::codepoint<InvalidPolicy>(m_pos, m_regex.end()); }

    Codepoint read()
    {
        Codepoint cp = peek();
        advance();
        return cp;
    }

    // Moves over one whole code point by skipping its continuation bytes, and does nothing at the
    // end. A bare ++m_pos is used elsewhere only where the current byte is known to be ASCII.
    void advance()
    {
        if (at_end()) return;
        ++m_pos;
        while (not at_end() and not utf8::is_character_start(*m_pos)) ++m_pos;
    }

    NodeIndex node_count() const { return static_cast<NodeIndex>(m_parsed_regex.nodes.size()); }

    Node& get_node(NodeIndex index) { return m_parsed_regex.nodes[index]; }

    // The marker is placed at m_pos as it stands at the call, so some callers step over the
    // offending character first. For "a)" the text reads "unexpected ')' at 'a<<<HERE>>>)'".
    [[noreturn]] void parse_error(StringView message) const
    {
        throw regex_error{format("regex parse error: {} at '{}<<<HERE>>>{}'", message,
                                 StringView{m_regex.begin(), m_pos},
                                 StringView{m_pos, m_regex.end()})};
    }

    // A node starts as a leaf: children_end is its own index plus one, and whoever adds children
    // must set it again afterwards. The case flag is taken from m_flags now, so a later modifier
    // does not touch nodes already made.
    NodeIndex add_node(Op op, Codepoint value = static_cast<Codepoint>(-1),
                       Quantifier quantifier = {}, bool ignore_case = false)
    {
        // Keeps every index within int16_t: the last node allowed has index 32766, and its
        // children_end of 32767 is still the largest value the type holds.
        if (m_parsed_regex.nodes.size() >= ParsedRegex::max_nodes)
            parse_error(format("regex parsed to more than {} ast nodes", ParsedRegex::max_nodes));
        NodeIndex index = node_count();
        m_parsed_regex.nodes.push_back({op, ignore_case or (m_flags & IgnoreCase),
                                        static_cast<NodeIndex>(index + 1), value, quantifier});
        return index;
    }

    // Bounds the parser's own recursion too, since each group goes through term() and atom()
    // again. Each successful return must be paired with --m_depth; errors throw and end the parse,
    // so they need no such care.
    void enter_group()
    {
        if (++m_depth > ParsedRegex::max_nesting)
            parse_error(format("groups nested more than {} deep", ParsedRegex::max_nesting));
    }

    // Parses the branches of a group and stops at the ')' or the end, leaving both for atom() to
    // deal with. `capture` is the group number, or -1 for a group that captures nothing. m_flags
    // is not restored here: a modifier inside the group stays in force after it.
    NodeIndex disjunction(Codepoint capture)
    {
        enter_group();
        NodeIndex index = add_node(Op::Alternation, capture);
        do alternative(Op::Sequence);
        while (not at_end() and *m_pos == '|' and (++m_pos, true));
        // Looked up again by index, because adding the children may have moved the vector's
        // storage.
        get_node(index).children_end = node_count();
        --m_depth;
        return index;
    }

    // Adds terms as direct children of one new node until term() finds none, that is at '|', ')'
    // or the end. An empty alternative is valid and has no children. Lookarounds pass their own
    // op, so their items hang directly under them without a Sequence between.
    NodeIndex alternative(Op op)
    {
        NodeIndex index = add_node(op);
        while (term())
        {
        }
        get_node(index).children_end = node_count();
        return index;
    }

    // The order matters: atom() would take "(?=" for a group and does not know "\b", so assertions
    // are tried first. They return before any quantifier is read; in "^*" the '*' is thus met by
    // the next call, where atom() refuses it.
    std::optional<NodeIndex> term()
    {
        while (modifiers())
        {
        }
        if (auto node = assertion()) return node;
        if (auto node = atom())
        {
            Quantifier quantifier = this->quantifier();
            get_node(*node).quantifier = quantifier;
            return node;
        }
        return {};
    }

    // Reads a group such as "(?iS)" that only changes flags. Changes are collected in a copy and
    // m_pos moves only at the ')': on any other character, as in "(?:" or "(?=", nothing has
    // changed and the other methods see the same '('.
    bool modifiers()
    {
        auto end = m_regex.end();
        if (end - m_pos < 4 or m_pos[0] != '(' or m_pos[1] != '?') return false;
        int flags = m_flags;
        for (auto it = m_pos + 2; it != end; ++it)
        {
            switch (*it)
            {
            case 'i':
                flags |= IgnoreCase;
                break;
            case 'I':
                flags &= ~IgnoreCase;
                break;
            case 's':
                flags |= DotMatchesNewLine;
                break;
            case 'S':
                flags &= ~DotMatchesNewLine;
                break;
            case ')':
                m_flags = static_cast<Flags>(flags);
                m_pos = it + 1;
                return true;
            default:
                return false;
            }
        }
        return false;
    }

    // Returns nothing and leaves m_pos in place when no assertion starts here, so that atom() can
    // read the same character.
    std::optional<NodeIndex> assertion()
    {
        if (at_end()) return {};

        auto end = m_regex.end();
        switch (*m_pos)
        {
        case '^':
            ++m_pos;
            return add_node(Op::LineStart);
        case '$':
            ++m_pos;
            return add_node(Op::LineEnd);
        case '\\':
        {
            // A lone backslash ends the pattern: m_pos[1] would lie past the end.
            if (m_pos + 1 == end) return {};
            Op op;
            switch (m_pos[1])
            {
            case 'b':
                op = Op::WordBoundary;
                break;
            case 'B':
                op = Op::NotWordBoundary;
                break;
            case 'A':
                op = Op::SubjectBegin;
                break;
            case 'z':
                op = Op::SubjectEnd;
                break;
            case 'K':
                op = Op::ResetStart;
                break;
            default:
                return {};
            }
            m_pos += 2;
            return add_node(op);
        }
        case '(':
        {
            // The shortest lookaround, "(?=)", has four bytes; the test also makes m_pos[3]
            // readable for the lookbehind forms.
            if (end - m_pos < 4 or m_pos[1] != '?') return {};
            Op op;
            int opener_length = 3;
            if (m_pos[2] == '=')
                op = Op::LookAhead;
            else if (m_pos[2] == '!')
                op = Op::NegativeLookAhead;
            else if (m_pos[2] == '<' and m_pos[3] == '=')
                op = Op::LookBehind, opener_length = 4;
            else if (m_pos[2] == '<' and m_pos[3] == '!')
                op = Op::NegativeLookBehind, opener_length = 4;
            else
                return {};
            m_pos += opener_length;
            enter_group();
            NodeIndex index = alternative(op);
            if (at_end()) parse_error("unclosed parenthesis");
            if (*m_pos == '|')
            {
                // Steps over the '|' so that the error marker stands right after it.
                ++m_pos;
                parse_error("Alternations cannot be used in lookarounds");
            }
            ++m_pos; // the closing ')'
            --m_depth;
            // Needs the children_end that alternative() has set, and runs after the ')' so that an
            // error is marked behind the whole lookaround.
            validate_lookaround(index);
            return index;
        }
        default:
            return {};
        }
    }

    // Returns nothing only at the end, ')' or '|'; anything else gives a node or throws. The
    // callers of alternative() rely on this to know what stopped it.
    std::optional<NodeIndex> atom()
    {
        if (at_end()) return {};

        Codepoint cp = peek();
        switch (cp)
        {
        case ')':
        case '|':
            return {};
        case '(':
        {
            ++m_pos;
            auto end = m_regex.end();
            Codepoint capture;
            if (end - m_pos >= 2 and m_pos[0] == '?')
            {
                if (m_pos[1] == ':')
                {
                    capture = static_cast<Codepoint>(-1);
                    m_pos += 2;
                }
                else if (m_pos[1] == '<')
                {
                    auto it = m_pos + 2;
                    while (it != end and
                           ((*it >= 'a' and *it <= 'z') or (*it >= 'A' and *it <= 'Z') or
                            (*it >= '0' and *it <= '9') or *it == '_'))
                        ++it;
                    if (it == end or *it != '>')
                        parse_error("named captures should be only ascii word characters");
                    // Named and plain groups share one counter, taken before the contents are
                    // parsed: in "((a)(?<n>b))" the outer group is 1, "(a)" is 2 and `n` is 3.
                    capture = m_parsed_regex.capture_count++;
                    m_parsed_regex.named_captures.push_back(
                        {String{StringView{m_pos + 2, it}}, capture});
                    m_pos = it + 1;
                }
                else // the '?' then fails as an unexpected character
                    capture = static_cast<Codepoint>(-1);
            }
            else
                capture = m_parsed_regex.capture_count++;

            NodeIndex index = disjunction(capture);
            if (at_end()) parse_error("unclosed parenthesis");
            ++m_pos; // the closing ')'
            return index;
        }
        case '.':
            ++m_pos;
            return add_node((m_flags & DotMatchesNewLine) ? Op::AnyChar : Op::AnyCharExceptNewLine);
        case '[':
            ++m_pos;
            return character_class();
        case '\\':
            ++m_pos;
            return atom_escape();
        default:
            if (contains("^$.*+?[]{}", cp) or (cp >= 0xF0000 and cp <= 0xFFFFF))
                parse_error(format("unexpected '{}'", to_string(cp)));
            advance();
            return add_node(Op::Literal, cp);
        }
    }

    // Without a quantifier the result is the default of exactly once, greedy, and nothing is
    // consumed.
    Quantifier quantifier()
    {
        if (at_end()) return {};

        auto read_bound = [this]() -> std::optional<int16_t>
        {
            if (at_end() or *m_pos < '0' or *m_pos > '9') return {};
            int16_t value = 0;
            while (not at_end() and *m_pos >= '0' and *m_pos <= '9')
            {
                // The limit is tested after each digit, so the int16_t cannot overflow: at most
                // 1000 is carried over, and 1000 * 10 + 9 = 10009 still fits.
                value = static_cast<int16_t>(value * 10 + (*m_pos - '0'));
                if (value > ParsedRegex::max_repeat)
                    parse_error(format("Explicit quantifier is too big, maximum is {}",
                                       ParsedRegex::max_repeat));
                ++m_pos;
            }
            return value;
        };

        Quantifier result;
        switch (*m_pos)
        {
        case '*':
            ++m_pos;
            result = {0, Quantifier::infinite};
            break;
        case '+':
            ++m_pos;
            result = {1, Quantifier::infinite};
            break;
        case '?':
            ++m_pos;
            result = {0, 1};
            break;
        case '{':
        {
            ++m_pos;
            // A missing lower bound is 0 and a missing upper one after the comma is infinite:
            // "{3}" gives 3 to 3, "{,5}" gives 0 to 5, "{2,}" gives 2 or more.
            result.min = read_bound().value_or(0);
            if (not at_end() and *m_pos == ',')
            {
                ++m_pos;
                result.max = read_bound().value_or(Quantifier::infinite);
            }
            else
                result.max = result.min;
            if (at_end() or *m_pos != '}')
            {
                // Puts the marker after the character found instead of '}'; at the end it does
                // nothing.
                advance();
                parse_error("expected closing bracket");
            }
            ++m_pos;
            break;
        }
        default:
            return {};
        }
        if (not at_end() and *m_pos == '?')
        {
            ++m_pos;
            result.greedy = false;
        }
        return result;
    }

    // Called with m_pos just after the backslash. The zero-width escapes such as "\b" never arrive
    // here, as assertion() has taken them.
    NodeIndex atom_escape()
    {
        Codepoint cp = read();

        if (auto* escape = find_class_escape(cp))
            return add_node(Op::CharType, static_cast<Codepoint>(escape->ctype));
        if (auto* escape = find_control_escape(cp)) return add_node(Op::Literal, escape->value);

        switch (cp)
        {
        case '0':
            // Takes no further digits: "\012" is a zero code point followed by the literals '1'
            // and '2'.
            return add_node(Op::Literal, 0);
        case 'c':
        {
            if (at_end()) parse_error("unterminated control escape");
            Codepoint c = read();
            if (not is_basic_alpha(c))
                parse_error(format("Invalid control escape character '{}'", to_string(c)));
            // Keeping the low five bits makes the letter's case irrelevant: 'J' (0x4A) and 'j'
            // (0x6A) both give 0x0A, a newline.
            return add_node(Op::Literal, c & 0x1F);
        }
        case 'x':
            return add_node(Op::Literal, read_hex(2));
        case 'u':
            return add_node(Op::Literal, read_hex(6));
        case 'N':
            return add_node(Op::AnyCharExceptNewLine);
        case 'Q':
        {
            // One Sequence node around the literals lets a quantifier after "\E" land on the whole
            // quoted text. Without an "\E" the quote runs to the end of the pattern.
            NodeIndex index = add_node(Op::Sequence);
            while (not at_end())
            {
                if (*m_pos == '\\' and m_pos + 1 != m_regex.end() and m_pos[1] == 'E')
                {
                    m_pos += 2;
                    break;
                }
                add_node(Op::Literal, read());
            }
            get_node(index).children_end = node_count();
            return index;
        }
        default:
            if (contains("^$\\.*+?()[]{}|", cp)) return add_node(Op::Literal, cp);
            parse_error(format("unknown atom escape '{}'", to_string(cp)));
        }
    }

    Codepoint read_hex(int count)
    {
        Codepoint result = 0;
        for (int i = 0; i < count; ++i)
        {
            if (at_end()) parse_error("unterminated hex sequence");
            Codepoint c = read();
            Codepoint digit;
            if (c >= '0' and c <= '9')
                digit = c - '0';
            else if (c >= 'a' and c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' and c <= 'F')
                digit = c - 'A' + 10;
            else
                parse_error(format("invalid hex digit '{}'", to_string(c)));
            result = result * 16 + digit;
        }
        return result;
    }

    // The code point of an escape inside brackets; the backslash is consumed.
    Codepoint class_escape()
    {
        Codepoint cp = read();
        if (auto* escape = find_control_escape(cp)) return escape->value;
        if (cp == 'x') return read_hex(2);
        if (cp == 'u') return read_hex(6);
        // Accepts '-' on top of the characters atom_escape() takes, since it has a meaning of its
        // own only inside brackets.
        if (contains("^$\\.*+?()[]{}|-", cp)) return cp;
        parse_error(format("unknown character class escape '{}'", to_string(cp)));
    }

    // Called after the '['. Collects ranges and character types, folds case where it can, then
    // returns the simplest node that fits: CharType, Literal or an entry in the class table.
    NodeIndex character_class()
    {
        CharacterClass cc;
        if (not at_end() and *m_pos == '^')
        {
            ++m_pos;
            cc.negative = true;
        }
        if (at_end()) parse_error("unclosed character class");

        auto& ranges = cc.ranges;
        // Reads *m_pos without a test, so the end must be ruled out before the loop and after each
        // item.
        while (*m_pos != ']')
        {
            Codepoint cp = read();
            // A '-' where an item would start stands for itself, as in "[-a]", after a finished
            // range as in "[a-c-e]", or after a type as in "[\d-z]".
            if (cp == '-')
                ranges.push_back({'-', '-'});
            else
            {
                if (at_end()) parse_error("unclosed character class");

                bool is_ctype_escape = false;
                if (cp == '\\')
                {
                    if (auto* escape = find_class_escape(peek()))
                    {
                        advance();
                        cc.ctypes |= escape->ctype;
                        is_ctype_escape = true;
                    }
                    else
                        cp = class_escape();
                }

                if (not is_ctype_escape)
                {
                    if (not at_end() and *m_pos == '-')
                    {
                        ++m_pos;
                        if (at_end()) parse_error("unclosed character class");
                        if (*m_pos == ']')
                        {
                            ranges.push_back({cp, cp});
                            ranges.push_back({'-', '-'});
                        }
                        else
                        {
                            Codepoint end = read();
                            if (end == '\\')
                            {
                                if (at_end()) parse_error("unclosed character class");
                                // Type escapes are unknown to class_escape(), so a range ending in
                                // one, such as "[a-\d]", is an error.
                                end = class_escape();
                            }
                            if (end < cp) parse_error("invalid range specified");
                            ranges.push_back({cp, end});
                        }
                    }
                    else
                        ranges.push_back({cp, cp});
                }
            }
            if (at_end()) parse_error("unclosed character class");
        }
        ++m_pos; // the closing ']'

        auto has_range = [&](CharacterClass::Range range)
        { return std::find(ranges.begin(), ranges.end(), range) != ranges.end(); };
        // Without the flag, a class still counts as caseless when each range is listed in both its
        // lower and upper case form: "[a-zA-Z]" does, "[a-zA-M]" does not. Digits are their own
        // two forms and do not stand in the way.
        if (m_flags & IgnoreCase)
            cc.ignore_case = true;
        else
            cc.ignore_case =
                std::all_of(ranges.begin(), ranges.end(),
                            [&](const CharacterClass::Range& r)
                            {
                                return has_range({to_lower(r.min), to_lower(r.max)}) and
                                       has_range({to_upper(r.min), to_upper(r.max)});
                            });
        if (cc.ignore_case)
        {
            for (auto& range : ranges) range = {to_lower(range.min), to_lower(range.max)};
        }
        // Has to follow the lower-casing, which can make ranges equal or put them out of order:
        // "[a-zA-Z]" holds a-z twice until they are merged here.
        normalize_ranges(ranges);

        if (cc.ctypes != CharacterType::None and not cc.negative and ranges.empty())
            return add_node(Op::CharType, static_cast<Codepoint>(cc.ctypes));
        // A class of one character becomes a literal: "[aA]" was folded to the single range a-a
        // above and ends as a caseless 'a'.
        if (cc.ctypes == CharacterType::None and not cc.negative and ranges.size() == 1 and
            ranges.front().min == ranges.front().max)
            return add_node(Op::Literal, ranges.front().min, {}, cc.ignore_case);

        auto& classes = m_parsed_regex.character_classes;
        auto it = std::find(classes.begin(), classes.end(), cc);
        // Taken before push_back, which may invalidate `it`. For a new class it equals the old
        // size, the place where the class is about to go.
        auto class_index = it - classes.begin();
        if (it == classes.end()) classes.push_back(std::move(cc));
        return add_node(Op::CharClass, static_cast<Codepoint>(class_index));
    }

    // Sorts by lower bound, then merges ranges that overlap or touch, in place: a-c, b-f, g-h and
    // x-x become a-h and x-x. `current` stays behind `i`, so no unread range is overwritten. A min
    // of 0 always passes the first comparison, so the subtraction in the second cannot wrap.
    static void normalize_ranges(Vector<CharacterClass::Range, MemoryDomain::Regex>& ranges)
    {
        if (ranges.empty()) return;
        std::sort(ranges.begin(), ranges.end(),
                  [](auto& lhs, auto& rhs) { return lhs.min < rhs.min; });
        size_t current = 0;
        for (size_t i = 1; i < ranges.size(); ++i)
        {
            // Compared without adding one to max, which could wrap at the top.
            if (ranges[i].min <= ranges[current].max or ranges[i].min - 1 == ranges[current].max)
                ranges[current].max = std::max(ranges[current].max, ranges[i].max);
            else
                ranges[++current] = ranges[i];
        }
        ranges.resize(current + 1);
    }

    // Each child must match exactly one character, because the matching machine walks a lookaround
    // as a flat list, one character per item. Groups, anchors, quoted sequences and nested
    // lookarounds are therefore refused, and so is any quantifier but the default.
    void validate_lookaround(NodeIndex index)
    {
        const NodeIndex end = get_node(index).children_end;
        for (NodeIndex child = index + 1; child < end; child = get_node(child).children_end)
        {
            auto& node = get_node(child);
            if (node.op == Op::Literal and node.value >= 0xF0000 and node.value <= 0xFFFFE)
                parse_error(
                    "Lookaround does not support literals codepoint between 0xF0000 and 0xFFFFD");
            if (node.op != Op::Literal and node.op != Op::AnyChar and
                node.op != Op::AnyCharExceptNewLine and node.op != Op::CharClass and
                node.op != Op::CharType)
                parse_error("Lookaround can only contain literals, any chars or character classes");
            if (node.quantifier != Quantifier{1, 1, true})
                parse_error("Quantifiers cannot be used in lookarounds");
        }
    }

    ParsedRegex m_parsed_regex;
    StringView m_regex;
    // Points into the bytes of m_regex, which must outlive the parser.
    const char* m_pos;
    // In force for the pattern from its start: '.' matches a newline until a "(?S)".
    Flags m_flags = DotMatchesNewLine;
    // Groups and lookarounds open at m_pos; see enter_group.
    int m_depth = 0;
};

} // namespace

ParsedRegex parse_regex(StringView re)
{
    return RegexParser{re}.parse();
}

} // namespace Jexmire
