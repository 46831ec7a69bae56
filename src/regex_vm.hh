// The thread-list matching machine: runs a compiled program over a range of a
// subject (byte pointers or buffer iterators), forwards or backwards, without
// backtracking, and reports whether it matched and where the groups are.
// Depends on the program layout, the regex classes, flag sets and the utf8
// helpers.
#pragma once

#include "array_view.hh"
#include "assert.hh"
#include "flags.hh"
#include "regex_program.hh"
#include "unicode.hh"
#include "utf8.hh"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Jexmire
{

enum class RegexMode
{
    Forward = 1 << 0,
    Backward = 1 << 1,
    Search = 1 << 2,
    AnyMatch = 1 << 3,
    NoSaves = 1 << 4,
};

constexpr bool with_bit_ops(Meta::Type<RegexMode>)
{
    return true;
}

enum class RegexExecFlags
{
    None = 0,
    NotBeginOfLine = 1 << 1,
    NotEndOfLine = 1 << 2,
    NotBeginOfWord = 1 << 3,
    NotEndOfWord = 1 << 4,
    NotInitialNull = 1 << 5,
};

constexpr bool with_bit_ops(Meta::Type<RegexExecFlags>)
{
    return true;
}

// The idle function of runs that need none.
struct NoopIdle
{
    void operator()() const {}
};

// The comparison form of a position: the pointer itself for text in memory,
// the iterator's own sentinel (a coordinate) for buffer text.
template <typename It>
struct RegexSentinel
{
    using Type = It;
    static Type get(const It& it) { return it; }
};

template <typename It>
requires requires
{
    typename It::Sentinel;
}
struct RegexSentinel<It>
{
    using Type = typename It::Sentinel;
    static Type get(const It& it) { return it.coord(); }
};

// Iterators over text held a line at a time (buffer text) that look for
// bytes through each line's bytes in memory, and through runs of lines that
// lie back to back: see BufferIterator.
template <typename It>
concept LineScanned = requires(const It& it, const typename RegexSentinel<It>::Type& limit,
                               const char* (*scan)(const char*, const char*),
                               typename It::ScanMemo& memo)
{
    {
        it.find_forward(limit, scan, scan, memo)
        } -> std::same_as<It>;
    {
        it.find_backward(limit, scan, scan, memo)
        } -> std::same_as<It>;
    {
        it.line_count()
        } -> std::convertible_to<LineCount>;
    {
        it.line_data(0)
        } -> std::same_as<const char*>;
    {
        it.line_length(0)
        } -> std::same_as<int>;
    {
        it.moved_to(it.coord())
        } -> std::same_as<It>;
};

// What a search's scans keep between them: nothing but over LineScanned text.
template <typename It>
struct RegexScanMemo
{
    struct Type
    {
    };
};

template <LineScanned It>
struct RegexScanMemo<It>
{
    using Type = typename It::ScanMemo;
};

// Runs over one program must not interleave: the machine writes visit marks
// into the program's instructions. A machine keeps its thread ring and
// capture blocks across runs, so steady-state runs allocate nothing.
template <typename Iterator, RegexMode mode>
class ThreadedRegexVM
{
    static constexpr bool forward = bool(mode & RegexMode::Forward);
    static constexpr bool search = bool(mode & RegexMode::Search);
    static constexpr bool any_match = bool(mode & RegexMode::AnyMatch);
    static constexpr bool no_saves = bool(mode & RegexMode::NoSaves);
    static_assert(forward != bool(mode & RegexMode::Backward));
    // Text in memory, or a line at a time: scans for bytes need no byte steps.
    static constexpr bool in_memory = std::is_pointer_v<Iterator>;
    static constexpr bool scanned = in_memory or LineScanned<Iterator>;

    using Sentinel = typename RegexSentinel<Iterator>::Type;
    using Instruction = CompiledRegex::Instruction;
    using StartDesc = CompiledRegex::StartDesc;
    using Lookaround = CompiledRegex::Lookaround;

public:
    explicit ThreadedRegexVM(const CompiledRegex& program)
        : m_program{program}, m_slot_count{program.save_count}
    {
        if constexpr (search and scanned) prepare_scan();
        if constexpr (search and not no_saves)
        {
            if (program.save_count > max_searched_slots) m_slot_count = 1;
        }
        if constexpr (search) prepare_straight();
        if constexpr (by_lines)
        {
            // Backwards, a straight program's starts are tested where the
            // scans find them for less than a run of a whole line costs.
            m_line_use = line_use(program);
            if (m_line_use != LineUse::Crosses and (forward or not m_straight))
                m_line_vm.reset(new LineVM{program});
        }
    }

    ThreadedRegexVM(ThreadedRegexVM&&) = default;
    ThreadedRegexVM(const ThreadedRegexVM&) = delete;
    ThreadedRegexVM& operator=(const ThreadedRegexVM&) = delete;
    ThreadedRegexVM& operator=(ThreadedRegexVM&&) = delete;

    // Runs the program over [begin, end) of the subject [subject_begin,
    // subject_end]; each run forgets the result of the previous one.
    template <typename IdleFunc = NoopIdle>
    bool exec(const Iterator& begin, const Iterator& end, const Iterator& subject_begin,
              const Iterator& subject_end, RegexExecFlags flags, IdleFunc&& idle_func = {})
    {
        return run(begin, end, subject_begin, subject_end, flags, idle_func, nullptr);
    }

    // A search as exec's that looks only for the matches starting before
    // `limit` (forwards) or ending at or after it (backwards): what a search
    // of the whole range can find that one of [limit, end) (or [begin,
    // limit)) could not. It finds what exec would when that match is one of
    // those, else nothing.
    template <typename IdleFunc = NoopIdle>
    bool exec_limited(const Iterator& begin, const Iterator& end, const Iterator& subject_begin,
                      const Iterator& subject_end, const Iterator& limit, RegexExecFlags flags,
                      IdleFunc&& idle_func = {})
    {
        static_assert(search);
        return run(begin, end, subject_begin, subject_end, flags, idle_func, &limit);
    }

    // The capture positions of the last match (slot 2k the start of group k,
    // 2k+1 its end); empty after a failed run or in NoSaves mode. Valid until
    // the next run or the machine's destruction.
    ArrayView<const Iterator> captures() const
    {
        if constexpr (search and not no_saves)
        {
            if (m_anchored_captures) return m_anchored->captures();
        }
        if constexpr (by_lines)
        {
            if (m_line_captured) return {m_line_captures.data(), m_line_captures.size()};
        }
        if (m_captures < 0) return {};
        return {m_saves[m_captures].positions.data(), m_slot_count};
    }

    // The next run is over the text of the last one, unchanged since: its
    // scans may start from what those of the last run learned of the lines.
    void same_text_as_last_run() { m_same_text = true; }

    // Instructions executed by the last run: a measure of its work that
    // does not depend on the machine it runs on.
    uint64_t step_count() const { return m_step_count; }

private:
    template <typename IdleFunc>
    bool run(const Iterator& whole_begin, const Iterator& whole_end, const Iterator& subject_begin,
             const Iterator& subject_end, RegexExecFlags flags, IdleFunc& idle_func,
             const Iterator* limit)
    {
        if ((flags & RegexExecFlags::NotInitialNull) and whole_begin == sentinel(whole_end))
            return forget_result();

        Iterator begin = whole_begin;
        Iterator end = whole_end;
        uint64_t line_steps = 0;
        if constexpr (by_lines)
        {
            m_line_captured = false;
            if (m_line_vm)
            {
                // Where the lines left off, the search goes on position by
                // position: see run_by_lines.
                Iterator rest;
                switch (run_by_lines(begin, end, subject_begin, subject_end, flags, idle_func,
                                     limit, rest))
                {
                case LineRun::Found:
                    return true;
                case LineRun::None:
                    return false;
                case LineRun::Rest:
                    break;
                }
                (forward ? begin : end) = rest;
                line_steps = m_step_count;
                if (not(rest == sentinel(forward ? whole_begin : whole_end)))
                    flags = flags & ~RegexExecFlags::NotInitialNull;
            }
        }

        if constexpr (forward and not search)
        {
            if (auto* start_desc = m_program.forward_start_desc.get();
                start_desc and start_desc->offset == 0)
            {
                if (begin == sentinel(end) or
                    not start_desc->map[static_cast<unsigned char>(*begin)])
                    return forget_result();
            }
        }

        const ExecConfig config =
            make_config(begin, end, subject_begin, subject_end, flags, limit);

        m_anchored_captures = false;
        exec_program(forward ? begin : end, config, idle_func);
        m_step_count += line_steps;

        while (not m_threads.next_is_empty()) release_saves(m_threads.pop_next().saves);

        if (m_captures >= 0 and seeds_only())
            return capture_from_seed(forward ? begin : end, subject_begin, subject_end, flags,
                                     idle_func);

        if (m_captures >= 0)
        {
            // Slots the matching thread never wrote read as empty positions.
            auto& block = m_saves[m_captures];
            block.positions.resize(m_slot_count);
            const uint64_t* valid = valid_words(m_captures);
            for (uint32_t i = 0; i < m_slot_count; ++i)
                if (not((valid[i >> 6] >> (i & 63)) & 1)) block.positions[i] = Iterator{};
        }
        return m_found_match;
    }

    // Over text held a line at a time, a program none of whose steps can
    // cross a line end finds each match inside one line: no step consumes a
    // newline, no lookaround takes one, and nothing tests the subject's
    // start. Such a search looks for the lines that may hold a start through
    // the line scans, then runs a machine over plain pointers into each of
    // them, which steps several times faster than over line positions.
    //
    // A line's run holds its positions from its start to its newline (to its
    // end for the last line), with the subject's ends where they fall in it.
    // Seen from inside the line, its start is the subject's start: a line
    // start, where lookbehinds and backward steps stop as they do at the
    // newline before it, whose character none of them takes. Only a word
    // boundary there needs that character: for such programs the run is over
    // a copy of the line after a newline.
    enum class LineUse : uint8_t
    {
        Crosses,
        Alone,
        AfterNewline,
    };

    enum class LineRun : uint8_t
    {
        Found,
        None,
        // A line whose bytes the code point steps read otherwise in the
        // whole text (a lead byte before its newline, a continuation byte at
        // its start) or with no newline: the search goes on from it through
        // the buffer positions.
        Rest,
    };

    static constexpr bool by_lines = search and LineScanned<Iterator>;
    using LineVM = ThreadedRegexVM<const char*, mode>;

    static LineUse line_use(const CompiledRegex& program)
    {
        constexpr Codepoint newline = '\n';
        LineUse use = LineUse::Alone;
        for (const Instruction& inst : program.instructions)
        {
            const auto& param = inst.param;
            switch (inst.op)
            {
            case CompiledRegex::Match:
            case CompiledRegex::AnyCharExceptNewLine:
            case CompiledRegex::Jump:
            case CompiledRegex::Split:
            case CompiledRegex::Save:
            case CompiledRegex::LineAssertion:
                break;
            case CompiledRegex::Literal:
                if (literal_accepts(param, newline)) return LineUse::Crosses;
                break;
            case CompiledRegex::CharRange:
                if (range_accepts(param, newline)) return LineUse::Crosses;
                break;
            case CompiledRegex::CharType:
                if (is_ctype(param.character_type, newline)) return LineUse::Crosses;
                break;
            case CompiledRegex::CharClass:
                if (program.class_ascii_sets[param.character_class_index].contains(newline))
                    return LineUse::Crosses;
                break;
            case CompiledRegex::WordBoundary:
                use = LineUse::AfterNewline;
                break;
            case CompiledRegex::LookAround:
                for (auto* it = program.lookarounds.data() + param.lookaround.index;
                     *it != Lookaround::EndOfLookaround; ++it)
                {
                    const Codepoint op = static_cast<Codepoint>(*it);
                    if (op == static_cast<Codepoint>(Lookaround::AnyCharExceptNewLine)) continue;
                    if (op == static_cast<Codepoint>(Lookaround::AnyChar) or op == newline)
                        return LineUse::Crosses;
                    if (op >= static_cast<Codepoint>(Lookaround::CharacterClass) and
                        op < static_cast<Codepoint>(Lookaround::CharacterType))
                    {
                        if (program.character_classes[op - static_cast<Codepoint>(
                                                               Lookaround::CharacterClass)]
                                .matches(newline))
                            return LineUse::Crosses;
                    }
                    else if (op >= static_cast<Codepoint>(Lookaround::CharacterType) and
                             op < static_cast<Codepoint>(Lookaround::OpEnd))
                    {
                        if (is_ctype(static_cast<CharacterType>(
                                         op - static_cast<Codepoint>(Lookaround::CharacterType)),
                                     newline))
                            return LineUse::Crosses;
                    }
                }
                break;
            default:
                return LineUse::Crosses;
            }
        }
        return use;
    }

    // The search of a program that keeps to lines (see LineUse). On Rest,
    // `rest` is where the search is to go on through buffer positions
    // (forwards its begin, backwards its end): no match lies in the lines
    // already run.
    template <typename IdleFunc>
    LineRun run_by_lines(const Iterator& begin, const Iterator& end, const Iterator& subject_begin,
                         const Iterator& subject_end, RegexExecFlags flags, IdleFunc& idle_func,
                         const Iterator* limit, Iterator& rest)
    {
        release_saves(m_captures);
        m_captures = -1;
        m_found_match = false;
        m_step_count = 0;
        m_anchored_captures = false;
        m_required_at = Iterator{};
        if (not m_same_text) m_scan_memo = {};
        m_same_text = false;

        const int line_count = static_cast<int>(begin.line_count());
        // The end of the text at the end of the last line, so that each
        // position lies in the line it is read from.
        struct Place
        {
            int line;
            int column;
        };
        auto place = [&](const Iterator& it) -> Place
        {
            const auto coord = it.coord();
            const int line = static_cast<int>(coord.line);
            if (line >= line_count) return {line_count - 1, begin.line_length(line_count - 1)};
            return {line, static_cast<int>(coord.column)};
        };
        if (line_count == 0 or static_cast<int>(begin.coord().line) >= line_count)
        {
            rest = forward ? begin : end;
            return LineRun::Rest;
        }
        const Place first = place(begin), last = place(end);
        const Place subject_first = place(subject_begin), subject_last = place(subject_end);
        const Place limit_at = limit ? place(*limit) : Place{};

        const ExecConfig config =
            make_config(begin, end, subject_begin, subject_end, flags, limit);
        const StartDesc* start_desc =
            forward ? m_program.forward_start_desc.get() : m_program.backward_start_desc.get();
        const bool skips = start_desc or required_byte();

        Iterator pos = forward ? begin : end;
        while (true)
        {
            if (skips)
            {
                pos = find_next_start(pos, config.scan_end, start_desc);
                if (pos == config.scan_end) return LineRun::None;
            }
            if (past_limit(pos, config)) return LineRun::None;
            const Place at = place(pos);
            const int line = at.line;
            const char* text = begin.line_data(line);
            const int length = begin.line_length(line);
            // The positions of this line's run: forwards from the start found,
            // backwards from the line's end, as the steps backwards read
            // characters no further than where the run starts.
            const int from = forward ? at.column : (line == first.line ? first.column : 0);
            const int to = line == last.line ? last.column : length - 1;

            const bool weird_start = line > subject_first.line and length > 0 and
                                     not utf8::is_character_start(text[0]);
            const bool weird_end = line < line_count - 1 and
                                   (length == 0 or text[length - 1] != '\n' or
                                    read_with_lead(text + length - 1, text));
            if (weird_start or weird_end)
            {
                // Backwards, the steps read a character up to where the
                // run starts, and a lead before the newline reads past it:
                // the rest starts a few bytes on, where the lines after
                // this one found nothing.
                if constexpr (forward)
                    rest = pos;
                else
                {
                    const Iterator after = begin.moved_to({line + 1, 0}) + ByteCount{3};
                    rest = after < end ? after : end;
                }
                return LineRun::Rest;
            }

            const char* base = text;
            const char* start_of_subject = text;
            if (line == subject_first.line)
                start_of_subject = text + subject_first.column;
            else if (m_line_use == LineUse::AfterNewline)
            {
                m_line_copy.resize(static_cast<size_t>(length) + 1);
                m_line_copy[0] = '\n';
                std::copy_n(text, length, m_line_copy.data() + 1);
                start_of_subject = m_line_copy.data();
                base = start_of_subject + 1;
            }
            const char* end_of_subject =
                base + (line == subject_last.line ? subject_last.column : length);

            RegexExecFlags line_flags = flags;
            if (line != subject_first.line)
                line_flags = line_flags & ~(RegexExecFlags::NotBeginOfLine |
                                            RegexExecFlags::NotBeginOfWord);
            if (line != subject_last.line)
                line_flags = line_flags & ~(RegexExecFlags::NotEndOfLine |
                                            RegexExecFlags::NotEndOfWord);
            const bool initial = forward ? line == first.line and from == first.column
                                         : line == last.line and to == last.column;
            if (not initial) line_flags = line_flags & ~RegexExecFlags::NotInitialNull;

            bool found;
            if (limit and limit_at.line == line and limit_at.column >= from and
                limit_at.column <= to)
                found = m_line_vm->exec_limited(base + from, base + to, start_of_subject,
                                                end_of_subject, base + limit_at.column,
                                                line_flags, idle_func);
            else
                found = m_line_vm->exec(base + from, base + to, start_of_subject, end_of_subject,
                                        line_flags, idle_func);
            m_step_count += m_line_vm->step_count();
            if (found)
            {
                m_found_match = true;
                if constexpr (not no_saves)
                {
                    const auto captures = m_line_vm->captures();
                    m_line_captures.resize(captures.size());
                    for (size_t i = 0; i < captures.size(); ++i)
                    {
                        if (not captures[i])
                        {
                            m_line_captures[i] = Iterator{};
                            continue;
                        }
                        const int column = static_cast<int>(captures[i] - base);
                        m_line_captures[i] = column == length
                                                 ? begin.moved_to({line + 1, 0})
                                                 : begin.moved_to({line, column});
                    }
                    m_line_captured = true;
                }
                return LineRun::Found;
            }
            if (forward ? line >= last.line : line <= first.line) return LineRun::None;
            pos = forward ? begin.moved_to({line + 1, 0})
                          : begin.moved_to({line - 1, std::max(0, begin.line_length(line - 1) - 1)});
        }
    }

    struct ExecConfig
    {
        Sentinel begin;
        Sentinel end;
        Sentinel subject_begin;
        Sentinel subject_end;
        RegexExecFlags flags;
        // Threads start only up to this position (exec_limited).
        Sentinel seed_limit{};
        bool limited = false;
        // Where the scans for starts stop: `end`, or soon after the seed
        // limit.
        Sentinel scan_end{};
    };

    // A run's positions in the order it visits them, with its limit.
    ExecConfig make_config(const Iterator& begin, const Iterator& end,
                           const Iterator& subject_begin, const Iterator& subject_end,
                           RegexExecFlags flags, const Iterator* limit) const
    {
        ExecConfig config = forward
                                ? ExecConfig{sentinel(begin), sentinel(end),
                                             sentinel(subject_begin), sentinel(subject_end), flags}
                                : ExecConfig{sentinel(end), sentinel(begin),
                                             sentinel(subject_begin), sentinel(subject_end), flags};
        config.scan_end = config.end;
        if (limit)
        {
            config.seed_limit = sentinel(*limit);
            config.limited = true;
            limit_scans(config, *limit, forward ? end : begin);
        }
        return config;
    }

    // A limited search's scans for starts go no further than the bytes a
    // start before the limit (forwards; backwards the end of a match after
    // it) may be found through: the start byte is a few characters from the
    // start, the literal affix begins there. A required byte may lie
    // anywhere after the start: with one, the scans go to the end.
    void limit_scans(ExecConfig& config, const Iterator& limit, const Iterator& bound) const
    {
        if constexpr (scanned)
        {
            if (required_byte()) return;
            const StartDesc* start_desc =
                forward ? m_program.forward_start_desc.get() : m_program.backward_start_desc.get();
            const int margin = 64 + 4 * (start_desc ? start_desc->offset : 0);
            if constexpr (in_memory)
                config.scan_end = forward ? (bound - limit > margin ? limit + margin : bound)
                                          : (limit - bound > margin ? limit - margin : bound);
            else
                config.scan_end =
                    forward ? std::min(sentinel(limit + ByteCount{margin}), sentinel(bound))
                            : std::max(sentinel(limit - ByteCount{margin}), sentinel(bound));
        }
    }

    // Whether a thread may not start at `at`: it is past the seed limit.
    [[gnu::always_inline]] static bool past_limit(const Iterator& at, const ExecConfig& config)
    {
        if (not config.limited) return false;
        return forward ? not(sentinel(at) < config.seed_limit) : sentinel(at) < config.seed_limit;
    }

    struct Thread
    {
        const Instruction* inst;
        int32_t saves;
    };

    // A thread's capture positions. Slot i holds a position when bit i of
    // the block's validity words (m_valid from index × m_valid_words) is set;
    // no bit at or beyond `used` is set, so a reused block clears only the
    // words it dirtied and a Save costs the same for any number of groups.
    // `positions` grows up to the highest slot written and is kept on reuse.
    struct Saves
    {
        int32_t refcount;
        int32_t next_free;
        uint32_t used;
        Vector<Iterator, MemoryDomain::Regex> positions;
    };

    // One ring holding the current stack and the next queue.
    class DualThreadStack
    {
    public:
        bool current_is_empty() const { return m_current == m_next_begin; }
        bool next_is_empty() const { return m_next_begin == m_next_end; }

        [[gnu::always_inline]] void push_current(Thread thread)
        {
            m_current = (m_current - 1) & m_capacity_mask;
            m_data[m_current] = thread;
            if (m_current == m_next_end) grow(true);
        }

        [[gnu::always_inline]] Thread pop_current()
        {
            Thread thread = m_data[m_current];
            m_current = (m_current + 1) & m_capacity_mask;
            return thread;
        }

        [[gnu::always_inline]] void push_next(Thread thread)
        {
            m_data[m_next_end] = thread;
            m_next_end = (m_next_end + 1) & m_capacity_mask;
            if (m_next_end == m_current) grow(false);
        }

        [[gnu::always_inline]] Thread pop_next()
        {
            m_next_end = (m_next_end - 1) & m_capacity_mask;
            return m_data[m_next_end];
        }

        void swap_next()
        {
            m_current = m_next_begin;
            m_next_begin = m_next_end;
        }

        void ensure_initial_capacity()
        {
            if (m_capacity_mask != 0) return;
            m_data.reset(new Thread[initial_capacity]);
            m_capacity_mask = initial_capacity - 1;
        }

    private:
        static constexpr uint32_t initial_capacity = 4;

        void grow(bool pushed_current)
        {
            const uint32_t capacity = m_capacity_mask + 1;
            const uint32_t new_capacity = capacity * 2;
            UniquePtr<Thread[]> data{new Thread[new_capacity]};
            std::copy(m_data.get() + m_current, m_data.get() + capacity, data.get());
            std::copy(m_data.get(), m_data.get() + m_current, data.get() + (capacity - m_current));
            m_next_begin = (m_next_begin - m_current) & m_capacity_mask;
            if (pushed_current and m_next_begin == 0) m_next_begin = capacity;
            m_next_end = capacity;
            m_current = 0;
            m_data = std::move(data);
            m_capacity_mask = new_capacity - 1;
        }

        UniquePtr<Thread[]> m_data;
        uint32_t m_capacity_mask = 0;
        uint32_t m_current = 0;
        uint32_t m_next_begin = 0;
        uint32_t m_next_end = 0;
    };

    static Sentinel sentinel(const Iterator& it) { return RegexSentinel<Iterator>::get(it); }

    // A search for a program with more slots than this keeps only where each
    // thread started, then finds the groups by running from the start of the
    // match found: threads started elsewhere then never copy thousands of
    // slots, and the text is read twice only where it matched.
    static constexpr uint32_t max_searched_slots = 16;

    using AnchoredVM = ThreadedRegexVM<Iterator, mode & ~RegexMode::Search>;

    bool seeds_only() const { return search and not no_saves and m_slot_count == 1; }

    // The second run of a search that kept only where threads started: from
    // that start of the winning thread to where it matched, as a whole-range
    // match. The winner of the search is the thread of highest priority among
    // those from its start that match there, so the run picks the same
    // thread, with its groups.
    template <typename IdleFunc>
    bool capture_from_seed(const Iterator& search_start, const Iterator& subject_begin,
                           const Iterator& subject_end, RegexExecFlags flags, IdleFunc& idle_func)
    {
        if constexpr (search and not no_saves)
        {
            const Iterator seed = m_saves[m_captures].positions[0];
            release_saves(m_captures);
            m_captures = -1;
            // An empty match is refused only where the search started.
            if (seed != sentinel(search_start)) flags = flags & ~RegexExecFlags::NotInitialNull;
            if (not m_anchored) m_anchored.reset(new AnchoredVM{m_program});
            const uint64_t steps = m_step_count;
            const bool found = forward ? m_anchored->exec(seed, m_match_pos, subject_begin,
                                                          subject_end, flags, idle_func)
                                       : m_anchored->exec(m_match_pos, seed, subject_begin,
                                                          subject_end, flags, idle_func);
            jex_assert(found);
            m_step_count = steps + m_anchored->step_count();
            m_anchored_captures = found;
            return m_found_match = found;
        }
        else
            return false;
    }

    bool forget_result()
    {
        release_saves(m_captures);
        m_captures = -1;
        m_found_match = false;
        m_step_count = 0;
        m_anchored_captures = false;
        if constexpr (by_lines) m_line_captured = false;
        return false;
    }

    uint64_t* valid_words(int32_t index)
    {
        return m_valid.data() + static_cast<size_t>(index) * m_valid_words;
    }

    [[gnu::always_inline]] void release_saves(int32_t index)
    {
        if (index < 0) return;
        auto& block = m_saves[index];
        if (block.refcount == 1)
        {
            block.next_free = m_first_free;
            m_first_free = index;
        }
        else
            --block.refcount;
    }

    static uint32_t word_count(uint32_t slots) { return (slots + 63) / 64; }

    // Every block has at least one word; most have just one, which a
    // library call per thread would cost far more than.
    [[gnu::always_inline]] static void clear_words(uint64_t* words, uint32_t count)
    {
        words[0] = 0;
        if (count > 1) std::fill_n(words + 1, count - 1, uint64_t{0});
    }

    template <bool copy>
    [[gnu::always_inline]] int32_t new_saves(int32_t source)
    {
        int32_t index;
        if (m_first_free >= 0)
        {
            index = m_first_free;
            auto& block = m_saves[index];
            m_first_free = block.next_free;
            clear_words(valid_words(index), word_count(block.used));
        }
        else
            index = append_saves();
        auto& block = m_saves[index];
        block.refcount = 1;
        if constexpr (copy)
        {
            auto& from = m_saves[source];
            if (block.positions.size() < from.used) grow_positions(block, from.used - 1);
            std::copy_n(from.positions.data(), from.used, block.positions.data());
            std::copy_n(valid_words(source), word_count(from.used), valid_words(index));
            block.used = from.used;
        }
        else
            block.used = 0;
        return index;
    }

    [[gnu::noinline]] int32_t append_saves()
    {
        if (m_valid_words == 0)
            m_valid_words = std::max<uint32_t>(1, word_count(m_slot_count));
        const auto index = static_cast<int32_t>(m_saves.size());
        m_saves.push_back({1, -1, 0, {}});
        m_valid.resize(m_valid.size() + m_valid_words);
        return index;
    }

    // Room up to `slot`, doubling so that a block reaches its size in few
    // steps, and at once for programs with few slots.
    [[gnu::noinline]] void grow_positions(Saves& block, uint32_t slot)
    {
        const size_t wanted = std::max<size_t>({slot + 1, block.positions.size() * 2, 16});
        block.positions.resize(std::min<size_t>(wanted, m_slot_count));
    }

    [[gnu::always_inline]] void write_save(int32_t index, int slot, const Iterator& pos)
    {
        auto& block = m_saves[index];
        const uint32_t uslot = static_cast<uint32_t>(slot);
        if (uslot >= block.positions.size()) grow_positions(block, uslot);
        block.positions[uslot] = pos;
        valid_words(index)[uslot >> 6] |= uint64_t{1} << (uslot & 63);
        if (uslot >= block.used) block.used = uslot + 1;
    }

    [[gnu::always_inline]] Codepoint codepoint(Iterator& it, const ExecConfig& config) const
    {
        if constexpr (forward)
            return utf8::read_codepoint(it, config.end);
        else
        {
            if constexpr (not in_memory)
            {
                // Over buffer text, a plain ASCII byte before `it` is the
                // whole character: read where the step leaves `it`, not
                // again through a copy.
                if (it != config.end)
                {
                    --it;
                    const char byte = *it;
                    if (not(byte & 0x80)) return static_cast<Codepoint>(byte);
                    while (it != config.end and not utf8::is_character_start(*it)) --it;
                }
            }
            else
                utf8::to_previous(it, config.end);
            return utf8::codepoint(it, config.begin);
        }
    }

    const Instruction* program_begin() const
    {
        auto& insts = m_program.instructions;
        const size_t first_backward = std::min<size_t>(m_program.first_backward_inst, insts.size());
        return insts.data() + (forward ? 0 : first_backward);
    }

    const Instruction* program_end() const
    {
        auto& insts = m_program.instructions;
        const size_t first_backward = std::min<size_t>(m_program.first_backward_inst, insts.size());
        return insts.data() + (forward ? first_backward : insts.size());
    }

    // Both directions: they share the program's step counter.
    void clear_marks() const
    {
        for (auto& inst : m_program.instructions) inst.last_step = 0;
    }

    // The next visit mark. Runs continue the program's count, so that a run
    // clears the marks only when the count wraps, not each time it starts.
    [[gnu::always_inline]] uint16_t next_step(uint8_t& idle_count, auto& idle_func)
    {
        uint16_t step = m_program.last_run_step + 1;
        if (step == 0)
        {
            if (++idle_count == 0) idle_func();
            clear_marks();
            step = 1;
        }
        m_program.last_run_step = step;
        return step;
    }

    template <typename IdleFunc>
    void exec_program(Iterator start, const ExecConfig& config, IdleFunc& idle_func)
    {
        m_threads.ensure_initial_capacity();
        release_saves(m_captures);
        m_captures = -1;
        m_found_match = false;
        m_step_count = 0;

        const StartDesc* start_desc =
            forward ? m_program.forward_start_desc.get() : m_program.backward_start_desc.get();
        m_required_at = Iterator{};
        if (not m_same_text) m_scan_memo = {};
        m_same_text = false;
        const bool skips = start_desc or required_byte();
        Iterator next_start = start;
        if constexpr (search)
        {
            if (skips)
            {
                next_start = find_next_start(start, config.scan_end, start_desc);
                if (next_start == config.scan_end) return;
            }
            if (past_limit(next_start, config)) return;
        }

        if constexpr (search)
        {
            if (m_straight) return search_straight(next_start, config, start_desc, skips, idle_func);
        }

        const Instruction* first_inst = program_begin();
        m_threads.push_current({first_inst, -1});

        uint8_t idle_count = 0;
        Iterator pos = next_start;
        while (pos != config.end)
        {
            const uint16_t current_step = next_step(idle_count, idle_func);

            Iterator next = pos;
            const Codepoint cp = codepoint(next, config);

            while (not m_threads.current_is_empty())
                step_current_thread(pos, false, cp, current_step, config);

            if (m_found_match and any_match) return;

            // The limit is tested where the seed would go: the next start
            // found by the scans may lie before `next`, on a byte the step
            // swallowed, and the whole search goes back there.
            if (search and not m_found_match)
            {
                bool seed = true;
                if (skips)
                {
                    if (pos == sentinel(next_start))
                        next_start = find_next_start(next, config.scan_end, start_desc);
                    if (m_threads.next_is_empty())
                        next = next_start;
                    else if (next != sentinel(next_start))
                        seed = false;
                }
                if (seed and past_limit(next, config))
                {
                    if (m_threads.next_is_empty()) return;
                    seed = false;
                }
                if (seed) m_threads.push_next({first_inst, -1});
            }
            else if (m_threads.next_is_empty())
                return;

            pos = next;
            m_threads.swap_next();
        }

        const uint16_t current_step = next_step(idle_count, idle_func);
        while (not m_threads.current_is_empty())
            step_current_thread(pos, true, static_cast<Codepoint>(-1), current_step, config);
    }

    // `at_end`: whether `pos` is the end of the range, known to the caller
    // once per position rather than compared here for each thread.
    [[gnu::always_inline]] void step_current_thread(const Iterator& pos, bool at_end, Codepoint cp,
                                                    uint16_t current_step, const ExecConfig& config)
    {
        const Thread thread = m_threads.pop_current();
        const Instruction* inst = thread.inst;
        int32_t saves = thread.saves;

        auto failed = [&]() __attribute__((always_inline))
        {
            release_saves(saves);
        };
        auto consumed = [&]() __attribute__((always_inline))
        {
            m_threads.push_next({inst + 1, saves});
        };

        while (true)
        {
            if (inst->last_step == current_step) return failed();
            inst->last_step = current_step;
            ++m_step_count;

            const auto& param = inst->param;
            switch (inst->op)
            {
            case CompiledRegex::Match:
                if (not search and not at_end) return failed();
                if ((config.flags & RegexExecFlags::NotInitialNull) and pos == config.begin)
                    return failed();
                release_saves(m_captures);
                m_captures = saves;
                m_found_match = true;
                if constexpr (search and not no_saves) m_match_pos = pos;
                while (not m_threads.current_is_empty())
                    release_saves(m_threads.pop_current().saves);
                return;
            case CompiledRegex::Literal:
                if (not at_end and literal_accepts(param, cp)) return consumed();
                return failed();
            case CompiledRegex::AnyChar:
                return consumed();
            case CompiledRegex::AnyCharExceptNewLine:
                if (at_end or cp == '\n') return failed();
                return consumed();
            case CompiledRegex::CharRange:
                if (not at_end and range_accepts(param, cp)) return consumed();
                return failed();
            case CompiledRegex::CharType:
                if (not at_end and is_ctype(param.character_type, cp)) return consumed();
                return failed();
            case CompiledRegex::CharClass:
                if (not at_end and class_accepts(param, cp)) return consumed();
                return failed();
            case CompiledRegex::Jump:
                inst += param.jump_offset;
                continue;
            case CompiledRegex::Split:
            {
                // A long alternation is entered only at its first split: a
                // table tells the one alternative the character may go on
                // in, as following the splits would find.
                if (param.split.dispatch != 0 and cp < CompiledRegex::SplitDispatch::count)
                {
                    const int16_t to =
                        m_program.split_dispatches[param.split.dispatch - 1].target[cp];
                    if (to == CompiledRegex::SplitDispatch::fails) return failed();
                    if (to != CompiledRegex::SplitDispatch::walks)
                    {
                        inst += to;
                        continue;
                    }
                }
                const Instruction* target = inst + param.split.offset;
                if (target->last_step == current_step)
                {
                    ++inst;
                    continue;
                }
                const Instruction* pushed = param.split.prioritize_parent ? target : inst + 1;
                inst = param.split.prioritize_parent ? inst + 1 : target;
                // A thread whose literal fails here would only die: not
                // creating it saves most of the work of long alternations.
                // Its instruction stays unmarked, so any later thread at it
                // runs the same test and fails the same way.
                if (pushed->op == CompiledRegex::Literal and
                    (at_end or not literal_accepts(pushed->param, cp)))
                    continue;
                if (saves >= 0) ++m_saves[saves].refcount;
                m_threads.push_current({pushed, saves});
                continue;
            }
            case CompiledRegex::Save:
                if constexpr (not no_saves)
                {
                    // The first save of a thread is the one opening the
                    // program, where the thread started. The saves after it
                    // do nothing here: they are passed over as a run, the
                    // instruction after them keeping the visit mark.
                    if (seeds_only())
                    {
                        if (saves < 0)
                        {
                            saves = new_saves<false>(-1);
                            write_save(saves, 0, pos);
                        }
                        do ++inst;
                        while (inst->op == CompiledRegex::Save);
                        continue;
                    }
                    if (saves < 0)
                        saves = new_saves<false>(-1);
                    else if (m_saves[saves].refcount > 1)
                    {
                        --m_saves[saves].refcount;
                        saves = new_saves<true>(saves);
                    }
                    write_save(saves, param.save_index, pos);
                }
                ++inst;
                continue;
            case CompiledRegex::LineAssertion:
                if (not(param.line_start ? is_line_start(pos, config) : is_line_end(pos, config)))
                    return failed();
                ++inst;
                continue;
            case CompiledRegex::SubjectAssertion:
                if (pos != (param.subject_begin ? config.subject_begin : config.subject_end))
                    return failed();
                ++inst;
                continue;
            case CompiledRegex::WordBoundary:
                if (is_word_boundary(pos, config) != param.word_boundary_positive) return failed();
                ++inst;
                continue;
            case CompiledRegex::LookAround:
                if (lookaround(param, pos, config) != param.lookaround.positive) return failed();
                ++inst;
                continue;
            }
            return failed();
        }
    }

    [[gnu::always_inline]] static bool literal_accepts(CompiledRegex::Param param, Codepoint cp)
    {
        return param.literal.codepoint == (param.literal.ignore_case ? to_lower(cp) : cp);
    }

    [[gnu::always_inline]] static bool range_accepts(CompiledRegex::Param param, Codepoint cp)
    {
        const Codepoint actual_cp = param.range.ignore_case ? to_lower(cp) : cp;
        const bool in_range = actual_cp >= param.range.min and actual_cp <= param.range.max;
        return in_range != param.range.negative;
    }

    [[gnu::always_inline]] bool class_accepts(CompiledRegex::Param param, Codepoint cp) const
    {
        return cp < 128 ? m_program.class_ascii_sets[param.character_class_index].contains(cp)
                        : m_program.character_classes[param.character_class_index].matches(cp);
    }

    // A program without splits or jumps gives each start one thread, which
    // never meets another (each consumed character moves it on to a later
    // instruction): the threads' result is that of the first start, in scan
    // order, from which the lone thread reaches the match. Such a search runs
    // each start alone, with no thread list, and looks for the next start
    // only once that one has failed.
    void prepare_straight()
    {
        bool consumes = false;
        for (auto* inst = program_begin(); inst != program_end(); ++inst)
        {
            switch (inst->op)
            {
            case CompiledRegex::Split:
            case CompiledRegex::Jump:
                return;
            case CompiledRegex::Literal:
            case CompiledRegex::AnyChar:
            case CompiledRegex::AnyCharExceptNewLine:
            case CompiledRegex::CharRange:
            case CompiledRegex::CharType:
            case CompiledRegex::CharClass:
                consumes = true;
                break;
            default:
                break;
            }
        }
        // A program consuming nothing would match at the end, which the
        // search below never tries.
        m_straight = consumes;
    }

    // The search of a straight program from the start `pos`, or every
    // position when there is no scan.
    template <typename IdleFunc>
    void search_straight(Iterator pos, const ExecConfig& config, const StartDesc* start_desc,
                         bool skips, IdleFunc& idle_func)
    {
        uint32_t runs = 0;
        while (pos != config.end and not past_limit(pos, config))
        {
            if (run_alone<false>(pos, config, -1))
            {
                m_found_match = true;
                if constexpr (not no_saves)
                {
                    m_captures = new_saves<false>(-1);
                    run_alone<true>(pos, config, m_captures);
                }
                return;
            }
            if ((++runs & 0xFFFFFF) == 0) idle_func();
            codepoint(pos, config);
            if (skips) pos = find_next_start(pos, config.scan_end, start_desc);
        }
    }

    // Runs the thread seeded at `pos` alone; with `record`, writes its
    // saves into the block `saves` and where it matched.
    template <bool record>
    [[gnu::always_inline]] bool run_alone(Iterator pos, const ExecConfig& config, int32_t saves)
    {
        for (const Instruction* inst = program_begin();; ++inst)
        {
            if constexpr (not record) ++m_step_count;
            const auto& param = inst->param;
            switch (inst->op)
            {
            case CompiledRegex::Match:
                if ((config.flags & RegexExecFlags::NotInitialNull) and pos == config.begin)
                    return false;
                if constexpr (record) m_match_pos = pos;
                return true;
            case CompiledRegex::Save:
                // Keeping only starts, the first save writes where the
                // thread started.
                if constexpr (record and not no_saves)
                {
                    if (not seeds_only())
                        write_save(saves, param.save_index, pos);
                    else if (m_saves[saves].used == 0)
                        write_save(saves, 0, pos);
                }
                else
                {
                    // Unrecorded, a run of saves is one step.
                    while ((inst + 1)->op == CompiledRegex::Save) ++inst;
                }
                continue;
            case CompiledRegex::LineAssertion:
                if (not(param.line_start ? is_line_start(pos, config) : is_line_end(pos, config)))
                    return false;
                continue;
            case CompiledRegex::SubjectAssertion:
                if (pos != (param.subject_begin ? config.subject_begin : config.subject_end))
                    return false;
                continue;
            case CompiledRegex::WordBoundary:
                if (is_word_boundary(pos, config) != param.word_boundary_positive) return false;
                continue;
            case CompiledRegex::LookAround:
                if (lookaround(param, pos, config) != param.lookaround.positive) return false;
                continue;
            case CompiledRegex::Literal:
                if (pos == config.end or not literal_accepts(param, codepoint(pos, config)))
                    return false;
                continue;
            case CompiledRegex::AnyChar:
                if (pos == config.end) return false;
                codepoint(pos, config);
                continue;
            case CompiledRegex::AnyCharExceptNewLine:
                if (pos == config.end or codepoint(pos, config) == '\n') return false;
                continue;
            case CompiledRegex::CharRange:
                if (pos == config.end or not range_accepts(param, codepoint(pos, config)))
                    return false;
                continue;
            case CompiledRegex::CharType:
                if (pos == config.end or not is_ctype(param.character_type, codepoint(pos, config)))
                    return false;
                continue;
            case CompiledRegex::CharClass:
                if (pos == config.end or not class_accepts(param, codepoint(pos, config)))
                    return false;
                continue;
            case CompiledRegex::Split:
            case CompiledRegex::Jump:
                break;
            }
            return false;
        }
    }

    static bool is_line_start(const Iterator& pos, const ExecConfig& config)
    {
        if (pos == config.subject_begin) return not(config.flags & RegexExecFlags::NotBeginOfLine);
        Iterator prev = pos;
        --prev;
        return *prev == '\n';
    }

    static bool is_line_end(const Iterator& pos, const ExecConfig& config)
    {
        if (pos == config.subject_end) return not(config.flags & RegexExecFlags::NotEndOfLine);
        return *pos == '\n';
    }

    static bool is_word_char(Codepoint cp)
    {
        static constexpr Codepoint underscore[] = {'_'};
        return is_word(cp, ConstArrayView<Codepoint>{underscore, 1});
    }

    static bool is_word_boundary(const Iterator& pos, const ExecConfig& config)
    {
        if (pos == config.subject_begin) return not(config.flags & RegexExecFlags::NotBeginOfWord);
        if (pos == config.subject_end) return not(config.flags & RegexExecFlags::NotEndOfWord);
        const Iterator prev = utf8::previous(pos, config.subject_begin);
        return is_word_char(utf8::codepoint(prev, config.subject_end)) !=
               is_word_char(utf8::codepoint(pos, config.subject_end));
    }

    bool lookaround(CompiledRegex::Param param, Iterator pos, const ExecConfig& config) const
    {
        const bool ahead = param.lookaround.ahead;
        const Lookaround* it = m_program.lookarounds.data() + param.lookaround.index;
        if (not ahead)
        {
            if (pos == config.subject_begin) return *it == Lookaround::EndOfLookaround;
            utf8::to_previous(pos, config.subject_begin);
        }
        for (; *it != Lookaround::EndOfLookaround; ++it)
        {
            if (ahead and pos == config.subject_end) return false;
            Codepoint cp = utf8::codepoint(pos, config.subject_end);
            if (param.lookaround.ignore_case) cp = to_lower(cp);

            const Codepoint op = static_cast<Codepoint>(*it);
            if (op == static_cast<Codepoint>(Lookaround::AnyChar))
            {
            }
            else if (op == static_cast<Codepoint>(Lookaround::AnyCharExceptNewLine))
            {
                if (cp == '\n') return false;
            }
            else if (op >= static_cast<Codepoint>(Lookaround::CharacterClass) and
                     op < static_cast<Codepoint>(Lookaround::CharacterType))
            {
                const auto index = op - static_cast<Codepoint>(Lookaround::CharacterClass);
                if (not m_program.character_classes[index].matches(cp)) return false;
            }
            else if (op >= static_cast<Codepoint>(Lookaround::CharacterType) and
                     op < static_cast<Codepoint>(Lookaround::OpEnd))
            {
                const auto ctype = static_cast<CharacterType>(
                    op - static_cast<Codepoint>(Lookaround::CharacterType));
                if (not is_ctype(ctype, cp)) return false;
            }
            else if (op != cp)
                return false;

            if (not ahead)
            {
                if (pos == config.subject_begin) return *(it + 1) == Lookaround::EndOfLookaround;
                utf8::to_previous(pos, config.subject_begin);
            }
            else
                utf8::to_next(pos, config.subject_end);
        }
        return true;
    }

    // Text in memory is scanned for the literal bytes every match starts
    // with (forward) or ends with (backward) when the program opens with
    // plain ASCII literals, else for the few bytes of a small start map, many
    // bytes at a time. (A literal above ASCII is left to the start map: the
    // code point steps read bytes after a lead without checking them, so
    // other bytes than its encoding can match it.)
    void prepare_scan()
    {
        Codepoint codepoints[sizeof(m_affix)];
        size_t count = 0;
        for (auto* inst = program_begin(); inst != program_end() and count < 16; ++inst)
        {
            // Zero-width tests consume nothing: the literals after them still
            // open every match.
            if (inst->op == CompiledRegex::Save or inst->op == CompiledRegex::LookAround or
                inst->op == CompiledRegex::LineAssertion or
                inst->op == CompiledRegex::SubjectAssertion or
                inst->op == CompiledRegex::WordBoundary)
                continue;
            if (inst->op != CompiledRegex::Literal or inst->param.literal.ignore_case or
                inst->param.literal.codepoint >= 128)
                break;
            codepoints[count++] = inst->param.literal.codepoint;
        }
        if (not forward) std::reverse(codepoints, codepoints + count);
        for (size_t i = 0; i < count; ++i) m_affix[i] = static_cast<char>(codepoints[i]);
        m_affix_size = static_cast<uint8_t>(count);

        prepare_pairs();

        const StartDesc* start_desc =
            forward ? m_program.forward_start_desc.get() : m_program.backward_start_desc.get();
        if (not start_desc) return;
        for (size_t byte = 0; byte < StartDesc::count; ++byte)
        {
            if (not start_desc->map[byte]) continue;
            if (m_start_byte_count == sizeof(m_start_bytes))
            {
                m_start_byte_count = 0;
                break;
            }
            m_start_bytes[m_start_byte_count++] = static_cast<char>(byte);
        }
        prepare_pair_filter();
        if (m_pair_filter) prepare_folded_affix();
    }

    // The plain ASCII literals, caseless or not, that open every match (end
    // it, backwards), in the text's order: a pair the scans find is passed
    // over where the bytes after it (before it) are ASCII and differ. None
    // is a newline or a NUL, so that over spans of packed lines the bytes
    // between two lines' texts never pass for them.
    void prepare_folded_affix()
    {
        m_folded_affix_size = 0;
        char bytes[sizeof(m_folded_affix)];
        char folds[sizeof(m_folded_affix)];
        size_t count = 0;
        for (auto* inst = program_begin(); inst != program_end() and count < sizeof(bytes); ++inst)
        {
            if (inst->op == CompiledRegex::Save) continue;
            if (inst->op != CompiledRegex::Literal) break;
            const Codepoint cp = inst->param.literal.codepoint;
            if (cp >= 128 or cp == '\n' or cp == '\0') break;
            const bool folded = inst->param.literal.ignore_case and is_basic_alpha(cp);
            folds[count] = folded ? 0x20 : 0;
            bytes[count] = static_cast<char>(cp | (folded ? 0x20 : 0));
            ++count;
        }
        if (count < 3) return;
        if (not forward)
        {
            std::reverse(bytes, bytes + count);
            std::reverse(folds, folds + count);
        }
        std::copy(bytes, bytes + count, m_folded_affix);
        std::copy(folds, folds + count, m_affix_folds);
        m_folded_affix_size = static_cast<uint8_t>(count);
    }

    // Whether the pair at `at` may open a match (end it, backwards) as far
    // as the folded affix tells: it does unless all of the affix's bytes lie
    // in [from, to), are ASCII, and one differs.
    [[gnu::always_inline]] bool folded_affix_kept(const char* at, const char* from,
                                                  const char* to) const
    {
        const int size = m_folded_affix_size;
        if (size == 0) return true;
        const char* begin = forward ? at : at - (size - 1);
        if (begin < from or to - begin < size) return true;
        for (int i = 0; i < size; ++i)
        {
            const char byte = begin[i];
            if (byte & 0x80) return true;
            if ((byte | m_affix_folds[i]) != m_folded_affix[i]) return false;
        }
        return true;
    }

    // Where one or two ASCII start bytes each accept at most two ASCII bytes
    // after them (before them, backwards) and either every byte above ASCII
    // or none, a block of bytes is tested for whole pairs at once: in most
    // text a start byte alone is frequent (a letter), a pair of them rare.
    void prepare_pair_filter()
    {
        m_pair_filter = false;
        if (not m_pairs or m_affix_size >= 2 or m_start_byte_count == 0 or m_start_byte_count > 2)
            return;
        for (uint8_t i = 0; i < 2; ++i)
        {
            const char first = m_start_bytes[i < m_start_byte_count ? i : 0];
            const int8_t slot = m_second_slot[static_cast<unsigned char>(first)];
            if (slot < 0) return;
            const uint64_t* seconds = m_second_bytes[slot];
            const bool high = seconds[2] == ~uint64_t{0} and seconds[3] == ~uint64_t{0};
            if (not high and (seconds[2] != 0 or seconds[3] != 0)) return;
            char found[2];
            int count = 0;
            for (unsigned byte = 0; byte < 128; ++byte)
            {
                if (not((seconds[byte >> 6] >> (byte & 63)) & 1)) continue;
                if (count == 2) return;
                found[count++] = static_cast<char>(byte);
            }
            if (count == 0) return;
            m_pair_first[i] = first;
            m_pair_second[i][0] = found[0];
            m_pair_second[i][1] = found[count - 1];
            m_pair_high[i] = high;
        }
        // A caseless letter followed by one: each pair of bytes is one byte
        // with the case bit set.
        auto case_pair = [](char lhs, char rhs)
        { return (lhs ^ rhs) == 0x20 and is_basic_alpha(static_cast<unsigned char>(lhs)); };
        m_pair_folded = case_pair(m_pair_first[0], m_pair_first[1]) and
                        case_pair(m_pair_second[0][0], m_pair_second[0][1]) and
                        m_pair_second[0][0] == m_pair_second[1][0] and
                        m_pair_second[0][1] == m_pair_second[1][1] and
                        m_pair_high[0] == m_pair_high[1];
        m_pair_filter = true;
    }

    // When every thread starts with a plain ASCII literal, the bytes that
    // may follow each of them (precede, backwards): a candidate start whose
    // next byte none of its alternatives accepts is passed over.
    void prepare_pairs()
    {
        const Instruction* firsts[16];
        size_t count = 0;
        if (not first_literals(program_begin(), firsts, count, 0) or count == 0) return;
        std::fill(std::begin(m_second_slot), std::end(m_second_slot), int8_t{-1});
        uint8_t slots = 0;
        uint64_t seconds[4];
        for (size_t i = 0; i < count; ++i)
        {
            std::fill(std::begin(seconds), std::end(seconds), uint64_t{0});
            const Instruction* nexts[16];
            size_t next_count = 0;
            if (first_literals(firsts[i] + 1, nexts, next_count, 0))
            {
                for (size_t j = 0; j < next_count; ++j)
                {
                    for (const unsigned byte : case_bytes(nexts[j]))
                        seconds[byte >> 6] |= uint64_t{1} << (byte & 63);
                    // A few characters above ASCII lower-case to an ASCII
                    // letter: any byte above ASCII may begin one.
                    if (nexts[j]->param.literal.ignore_case) seconds[2] = seconds[3] = ~uint64_t{0};
                }
            }
            else
                std::fill(std::begin(seconds), std::end(seconds), ~uint64_t{0});

            // Characters above ASCII that may start a caseless match have
            // no slot: every byte after them is accepted.
            for (const unsigned first : case_bytes(firsts[i]))
            {
                if (m_second_slot[first] < 0)
                {
                    if (slots == std::size(m_second_bytes)) return;
                    std::fill(std::begin(m_second_bytes[slots]), std::end(m_second_bytes[slots]),
                              uint64_t{0});
                    m_second_slot[first] = static_cast<int8_t>(slots++);
                }
                for (size_t word = 0; word < 4; ++word)
                    m_second_bytes[m_second_slot[first]][word] |= seconds[word];
            }
        }
        m_pairs = true;
    }

    // The bytes an ASCII literal accepts: its own, and the other case of a
    // caseless letter.
    static std::array<unsigned, 2> case_bytes(const Instruction* literal)
    {
        const auto byte = static_cast<unsigned>(literal->param.literal.codepoint);
        const bool other = literal->param.literal.ignore_case and is_basic_alpha(byte);
        return {byte, other ? byte ^ 0x20 : byte};
    }

    // Collects the consuming instructions that a thread at `inst` reaches
    // first through saves, jumps and splits; false unless they are all
    // ASCII literals (caseless or not), and few.
    static bool first_literals(const Instruction* inst, const Instruction* (&found)[16],
                               size_t& count, int depth)
    {
        for (int steps = 0; steps < 64; ++steps)
        {
            switch (inst->op)
            {
            case CompiledRegex::Save:
                ++inst;
                continue;
            case CompiledRegex::Jump:
                inst += inst->param.jump_offset;
                continue;
            case CompiledRegex::Split:
                if (depth == 16 or
                    not first_literals(inst + inst->param.split.offset, found, count, depth + 1))
                    return false;
                ++inst;
                continue;
            case CompiledRegex::Literal:
                if (inst->param.literal.codepoint >= 128 or count == std::size(found))
                    return false;
                found[count++] = inst;
                return true;
            default:
                return false;
            }
        }
        return false;
    }

    // The position of the first `size` bytes equal to `literal` at or after
    // `pos` and ending by `end`, or `end`.
    static const char* find_literal(const char* pos, const char* end, const char* literal,
                                    size_t size)
    {
        const auto fits = [&](const char* at) { return end - at >= static_cast<ptrdiff_t>(size); };
#ifdef __SSE2__
        // Candidates match the first and the last byte; only they are compared.
        const __m128i first = _mm_set1_epi8(literal[0]);
        const __m128i last = _mm_set1_epi8(literal[size - 1]);
        for (; end - pos >= static_cast<ptrdiff_t>(size + 15); pos += 16)
        {
            const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos));
            const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos + size - 1));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(heads, first), _mm_cmpeq_epi8(tails, last))));
            for (; mask != 0; mask &= mask - 1)
            {
                const char* at = pos + __builtin_ctz(mask);
                if (memcmp(at + 1, literal + 1, size - 1) == 0) return at;
            }
        }
#endif
        // The tail (or all of a short line of buffer text): candidates by memchr.
        for (; fits(pos); ++pos)
        {
            pos = static_cast<const char*>(memchr(pos, literal[0], (end - pos) - (size - 1)));
            if (not pos) return end;
            if (memcmp(pos, literal, size) == 0) return pos;
        }
        return end;
    }

    // The position after the last of the ASCII `literal` that ends at or
    // before `pos` and starts at or after `end`, or `end`. Backwards the code
    // point steps join a continuation byte to the character before it, so
    // "a\x80b" reads as "ab": where such bytes are near, the position after
    // each last byte of the literal is taken instead, as a start byte scan
    // would.
    static const char* rfind_literal(const char* pos, const char* end, const char* literal,
                                     size_t size)
    {
        if (pos - end < static_cast<ptrdiff_t>(size)) return end;
        const char last_byte = literal[size - 1];
        // Where the last byte of a literal starting at end + top lies.
        ptrdiff_t top = (pos - end) - static_cast<ptrdiff_t>(size);
        auto last_bytes_from = [&](ptrdiff_t from, ptrdiff_t to) -> const char*
        {
            for (ptrdiff_t start = from; start >= to; --start)
                if (end[start + size - 1] == last_byte) return end + start + size;
            return nullptr;
        };
#ifdef __SSE2__
        const __m128i first = _mm_set1_epi8(literal[0]);
        const __m128i last = _mm_set1_epi8(last_byte);
        const __m128i continuation_limit = _mm_set1_epi8(static_cast<char>(0xC0));
        for (; top >= 15; top -= 16)
        {
            const char* block = end + top - 15;
            const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
            const __m128i tails =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + size - 1));
            const __m128i candidates =
                _mm_and_si128(_mm_cmpeq_epi8(heads, first), _mm_cmpeq_epi8(tails, last));
            // Plain ASCII without a candidate, the common case, is one test.
            const __m128i high = _mm_or_si128(heads, tails);
            if (_mm_movemask_epi8(_mm_or_si128(candidates, high)) == 0) continue;
            // Signed, continuation bytes are the ones below 0xC0.
            if (_mm_movemask_epi8(high) and
                _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(heads, continuation_limit),
                                               _mm_cmplt_epi8(tails, continuation_limit))))
            {
                if (const char* found = last_bytes_from(top, top - 15)) return found;
                continue;
            }
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(candidates));
            while (mask != 0)
            {
                const int bit = 31 - __builtin_clz(mask);
                const char* at = block + bit;
                if (memcmp(at + 1, literal + 1, size - 1) == 0) return at + size;
                mask &= ~(1u << bit);
            }
        }
#endif
        if (const char* found = last_bytes_from(top, 0)) return found;
        return end;
    }

    // Skips 16 bytes at a time while none is among the few start bytes:
    // returns the first one found, or where fewer than 16 bytes are left.
    const char* skip_to_start_byte(const char* pos, const char* end) const
    {
#ifdef __SSE2__
        for (; m_start_byte_count != 0 and end - pos >= 16; pos += 16)
            if (const unsigned mask = start_byte_mask(pos)) return pos + __builtin_ctz(mask);
#endif
        return pos;
    }

    // The same backwards: returns the position after the last start byte
    // found, or where fewer than 16 bytes are left before `pos`.
    const char* skip_back_to_start_byte(const char* pos, const char* end) const
    {
#ifdef __SSE2__
        for (; m_start_byte_count != 0 and pos - end >= 16; pos -= 16)
            if (const unsigned mask = start_byte_mask(pos - 16))
                return pos - 16 + (32 - __builtin_clz(mask));
#endif
        return pos;
    }

#ifdef __SSE2__
    // A mask of the bytes of the 16 at `at` that are among m_start_bytes.
    [[gnu::always_inline]] unsigned start_byte_mask(const char* at) const
    {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i hits = _mm_setzero_si128();
        for (uint8_t i = 0; i < m_start_byte_count; ++i)
            hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, _mm_set1_epi8(m_start_bytes[i])));
        return static_cast<unsigned>(_mm_movemask_epi8(hits));
    }
#endif

    const CompiledRegex::RequiredByte* required_byte() const
    {
        // A literal prefix or suffix is scanned for as a whole already.
        if constexpr (scanned)
            return (in_memory ? m_affix_size >= 2 : line_affix()) ? nullptr
                   : forward ? m_program.forward_required_byte.get()
                             : m_program.backward_required_byte.get();
        else
            return nullptr;
    }

    // Whether the code point steps may read the byte at `at` as part of a
    // character whose lead byte is before it (they do not check the bytes
    // after a lead), looking no further back than `limit`.
    template <typename It>
    static bool read_with_lead(It at, const It& limit)
    {
        for (int distance = 1; distance <= 3 and at != limit; ++distance)
        {
            const char lead = *--at;
            if (static_cast<unsigned char>(lead) >= 0xC0 and
                static_cast<int>(utf8::codepoint_size(lead)) > distance)
                return true;
        }
        return false;
    }

    // Backwards: the end of the run of bytes that may follow the last
    // required byte before `start`, or `end` when there is none. The code
    // point steps join continuation bytes to the character before them, so
    // they extend the run too.
    Iterator required_run_end(const Iterator& start, const Sentinel& end,
                              const CompiledRegex::RequiredByte& required)
    {
        if (not m_required_at or start <= m_required_at)
        {
            Iterator run = rfind_byte(start, end, required.byte);
            if (run == end) return run;
            m_required_at = run;
            --m_required_at;
            while (run != start and (required.before[static_cast<unsigned char>(*run)] or
                                     not utf8::is_character_start(*run)))
                ++run;
            m_required_run = run;
        }
        return std::min(start, m_required_run);
    }

    // The first `byte` in [pos, end), or `end`.
    Iterator find_byte(const Iterator& pos, const Sentinel& end, char byte) const
    {
        if constexpr (in_memory)
        {
            auto* found = static_cast<const char*>(memchr(pos, byte, end - pos));
            return const_cast<Iterator>(found ? found : end);
        }
        else
            return pos.find_forward(
                end,
                [byte](const char* from, const char* to)
                    __attribute__((always_inline)) { return find_line_byte(from, to, byte); },
                [byte](const char* from, const char* to)
                {
                    auto* found = static_cast<const char*>(memchr(from, byte, to - from));
                    return found ? found : to;
                },
                m_scan_memo);
    }

    // The position after the last `byte` in [end, pos), or `end`.
    Iterator rfind_byte(const Iterator& pos, const Sentinel& end, char byte) const
    {
        if constexpr (in_memory)
        {
            auto* found = static_cast<const char*>(memrchr(end, byte, pos - end));
            return found ? const_cast<Iterator>(found) + 1 : end;
        }
        else
            return pos.find_backward(
                end,
                [byte](const char* from, const char* to)
                    __attribute__((always_inline)) { return rfind_line_byte(from, to, byte); },
                [byte](const char* from, const char* to)
                { return static_cast<const char*>(memrchr(from, byte, to - from)); },
                m_scan_memo);
    }

    // Where a match may start at or after `start`: past what the start
    // descriptor excludes and, with a required byte, not before the run of
    // bytes that may precede the next one.
    Iterator find_next_start(Iterator start, const Sentinel& end, const StartDesc* start_desc)
    {
        if constexpr (scanned)
        {
            if (not forward)
            {
                if (auto* required = required_byte())
                    start = required_run_end(start, end, *required);
            }
            else if (auto* required = required_byte())
            {
                // The required byte found last and where its run begins stay
                // valid while the scan has not passed it.
                if (not m_required_at or start > m_required_at)
                {
                    const Iterator found = find_byte(start, end, required->byte);
                    if (found == end) return found;
                    Iterator run = found;
                    while (run != start)
                    {
                        Iterator before = run;
                        --before;
                        if (not required->before[static_cast<unsigned char>(*before)] and
                            not read_with_lead(before, start))
                            break;
                        run = before;
                    }
                    m_required_at = found;
                    m_required_run = run;
                }
                if (m_required_run > start) start = m_required_run;
            }
        }
        if (not start_desc) return start;
        if constexpr (std::is_pointer_v<Iterator>)
        {
            auto accepted = [this](char first, char second)
            { return second_accepted(first, second); };
            if (m_pair_filter and start_desc->offset == 0)
            {
                if constexpr (forward)
                    return const_cast<Iterator>(find_pair<false>(start, end));
                else
                {
                    const char* found = rfind_pair<false>(end, start);
                    return found ? const_cast<Iterator>(found + 1) : end;
                }
            }
            if (m_pairs and m_affix_size < 2 and forward)
            {
                while (true)
                {
                    const Iterator found = find_start(start, end, *start_desc);
                    if (found == end or found + 1 == end or accepted(found[0], found[1]))
                        return found;
                    start = found + 1;
                }
            }
            if (m_pairs and m_affix_size < 2 and not forward)
            {
                while (true)
                {
                    const Iterator found = find_start(start, end, *start_desc);
                    if (found == end) return found;
                    // The code point steps join a continuation byte to the
                    // character before it: only a plain byte there is tested.
                    const Iterator hit = utf8::previous(found, end);
                    if (hit == end or not utf8::is_character_start(hit[-1]) or
                        accepted(hit[0], hit[-1]))
                        return found;
                    start = hit;
                }
            }
        }
        return find_start(start, end, *start_desc);
    }

    // Whether `second` may follow (precede, backwards) the start byte
    // `first` in a match.
    [[gnu::always_inline]] bool second_accepted(char first, char second) const
    {
        const int8_t slot = m_second_slot[static_cast<unsigned char>(first)];
        const auto byte = static_cast<unsigned char>(second);
        return slot < 0 or (m_second_bytes[slot][byte >> 6] >> (byte & 63)) & 1;
    }

    // Whether text held a line at a time is scanned for the literal affix:
    // only when it lies within a line.
    bool line_affix() const
    {
        return m_affix_size >= 2 and not memchr(m_affix, '\n', m_affix_size);
    }

    // Scans of one line of buffer text. Lines are short (tens of bytes), so
    // a library call per line would cost more than the scan: these use
    // 16-byte blocks, the last one ending at the line's end and overlapping
    // the one before, 8-byte blocks for lines too short for one, and plain
    // bytes below that. They never read outside [from, to).
#ifdef __SSE2__
    [[gnu::always_inline]] static unsigned byte_mask16(const char* at, __m128i bytes)
    {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, bytes)));
    }

    [[gnu::always_inline]] static unsigned byte_mask8(const char* at, __m128i bytes)
    {
        const __m128i chunk = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, bytes))) & 0xFF;
    }

    static int last_bit(unsigned mask)
    {
        return 31 - __builtin_clz(mask);
    }
#endif

    // The first `byte` in [from, to), or `to`.
    [[gnu::always_inline]] static const char* find_line_byte(const char* from, const char* to,
                                                             char byte)
    {
#ifdef __SSE2__
        if (to - from >= 8)
        {
            const __m128i bytes = _mm_set1_epi8(byte);
            if (to - from >= 16)
            {
                for (; to - from > 16; from += 16)
                    if (const unsigned mask = byte_mask16(from, bytes))
                        return from + __builtin_ctz(mask);
                from = to - 16;
                const unsigned mask = byte_mask16(from, bytes);
                return mask ? from + __builtin_ctz(mask) : to;
            }
            if (const unsigned mask = byte_mask8(from, bytes)) return from + __builtin_ctz(mask);
            from = to - 8;
            const unsigned mask = byte_mask8(from, bytes);
            return mask ? from + __builtin_ctz(mask) : to;
        }
#endif
        for (; from != to; ++from)
            if (*from == byte) return from;
        return to;
    }

    // The last `byte` in [from, to), or null.
    [[gnu::always_inline]] static const char* rfind_line_byte(const char* from, const char* to,
                                                              char byte)
    {
#ifdef __SSE2__
        if (to - from >= 8)
        {
            const __m128i bytes = _mm_set1_epi8(byte);
            if (to - from >= 16)
            {
                for (; to - from > 16; to -= 16)
                    if (const unsigned mask = byte_mask16(to - 16, bytes))
                        return to - 16 + last_bit(mask);
                const unsigned mask = byte_mask16(from, bytes);
                return mask ? from + last_bit(mask) : nullptr;
            }
            if (const unsigned mask = byte_mask8(to - 8, bytes)) return to - 8 + last_bit(mask);
            const unsigned mask = byte_mask8(from, bytes);
            return mask ? from + last_bit(mask) : nullptr;
        }
#endif
        while (to != from)
            if (*--to == byte) return to;
        return nullptr;
    }

    // Whether a byte of [from, to) is above ASCII.
    [[gnu::always_inline]] static bool has_high_byte(const char* from, const char* to)
    {
#ifdef __SSE2__
        if (to - from >= 8)
        {
            __m128i high = _mm_setzero_si128();
            if (to - from >= 16)
            {
                for (const char* at = from; to - at > 16; at += 16)
                    high =
                        _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
                high =
                    _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(to - 16)));
            }
            else
                high = _mm_or_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(to - 8)));
            return _mm_movemask_epi8(high) != 0;
        }
#endif
        unsigned char high = 0;
        for (; from != to; ++from) high |= static_cast<unsigned char>(*from);
        return high >= 0x80;
    }

#ifdef __SSE2__
    // Bit i set when the affix may start at at + i: its first and last
    // bytes are there; `Wide` picks 16 positions, else 8.
    template <bool wide>
    [[gnu::always_inline]] unsigned affix_candidates(const char* at) const
    {
        const __m128i first = _mm_set1_epi8(m_affix[0]);
        const __m128i last = _mm_set1_epi8(m_affix[m_affix_size - 1]);
        if constexpr (wide)
            return byte_mask16(at, first) & byte_mask16(at + m_affix_size - 1, last);
        else
            return byte_mask8(at, first) & byte_mask8(at + m_affix_size - 1, last);
    }
#endif

    [[gnu::always_inline]] bool affix_at(const char* at) const
    {
        return memcmp(at + 1, m_affix + 1, m_affix_size - 1) == 0;
    }

    // The first affix in the line bytes [from, to), or `to`.
    [[gnu::always_inline]] const char* find_line_literal(const char* from, const char* to) const
    {
        const ptrdiff_t positions = (to - from) - (m_affix_size - 1);
        if (positions <= 0) return to;
        const char* const stop = from + positions;
#ifdef __SSE2__
        auto first_in = [this](const char* block, unsigned mask) -> const char*
        {
            for (; mask != 0; mask &= mask - 1)
                if (const char* at = block + __builtin_ctz(mask); affix_at(at)) return at;
            return nullptr;
        };
        if (positions >= 16)
        {
            for (; stop - from > 16; from += 16)
                if (const char* found = first_in(from, affix_candidates<true>(from))) return found;
            const char* found = first_in(stop - 16, affix_candidates<true>(stop - 16));
            return found ? found : to;
        }
        if (positions >= 8)
        {
            if (const char* found = first_in(from, affix_candidates<false>(from))) return found;
            const char* found = first_in(stop - 8, affix_candidates<false>(stop - 8));
            return found ? found : to;
        }
#endif
        const char first = m_affix[0];
        const char last = m_affix[m_affix_size - 1];
        for (; from != stop; ++from)
            if (from[0] == first and from[m_affix_size - 1] == last and affix_at(from)) return from;
        return to;
    }

    // The last byte of the last affix in the line bytes [from, to), or null.
    // Where a byte above ASCII is in the line, rfind_literal's rule for them
    // holds (the code point steps join a continuation byte to the character
    // before it); plain ASCII is searched for the whole literal.
    [[gnu::always_inline]] const char* rfind_line_literal(const char* from, const char* to) const
    {
        if (has_high_byte(from, to))
        {
            const char* after = rfind_literal(to, from, m_affix, m_affix_size);
            return after == from ? nullptr : after - 1;
        }
        const ptrdiff_t positions = (to - from) - (m_affix_size - 1);
        if (positions <= 0) return nullptr;
        const char* top = from + positions;
        const int tail = m_affix_size - 1;
#ifdef __SSE2__
        auto last_in = [&](const char* block, unsigned mask) -> const char*
        {
            while (mask != 0)
            {
                const int bit = last_bit(mask);
                if (affix_at(block + bit)) return block + bit + tail;
                mask &= ~(1u << bit);
            }
            return nullptr;
        };
        if (positions >= 16)
        {
            for (; top - from > 16; top -= 16)
                if (const char* found = last_in(top - 16, affix_candidates<true>(top - 16)))
                    return found;
            return last_in(from, affix_candidates<true>(from));
        }
        if (positions >= 8)
        {
            if (const char* found = last_in(top - 8, affix_candidates<false>(top - 8)))
                return found;
            return last_in(from, affix_candidates<false>(from));
        }
#endif
        const char first = m_affix[0];
        const char last = m_affix[tail];
        while (top != from)
        {
            --top;
            if (top[0] == first and top[tail] == last and affix_at(top)) return top + tail;
        }
        return nullptr;
    }

    // Over a span of lines: the last byte of [from, to) that is above ASCII
    // or ends a copy of the affix, or null. Wherever rfind_line_literal
    // finds something in a line, this finds that line's last byte of the
    // affix or one above ASCII in it.
    const char* rfind_literal_candidate(const char* from, const char* to) const
    {
        const int tail = m_affix_size - 1;
        auto is_candidate = [&](const char* at)
        {
            return static_cast<unsigned char>(*at) >= 0x80 or
                   (at - from >= tail and *at == m_affix[tail] and
                    memcmp(at - tail, m_affix, m_affix_size) == 0);
        };
#ifdef __SSE2__
        const __m128i first = _mm_set1_epi8(m_affix[0]);
        const __m128i last = _mm_set1_epi8(m_affix[tail]);
        // The blocks' loop keeps only its pointers and masks in registers:
        // the tests of a hit are out of it.
        const char* const stop = from + 16 + tail;
        while (to >= stop)
        {
            unsigned mask;
            do
            {
                to -= 16;
                const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to));
                const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to - tail));
                // A byte above ASCII has its high bit set, as a byte compared equal.
                mask = static_cast<unsigned>(_mm_movemask_epi8(
                    _mm_or_si128(ends, _mm_and_si128(_mm_cmpeq_epi8(ends, last),
                                                     _mm_cmpeq_epi8(heads, first)))));
            } while (mask == 0 and to >= stop);
            while (mask != 0)
            {
                const int bit = last_bit(mask);
                if (is_candidate(to + bit)) return to + bit;
                mask &= ~(1u << bit);
            }
        }
#endif
        while (to != from)
            if (is_candidate(--to)) return to;
        return nullptr;
    }

    // The pair filter's scans of [from, to): the first start byte (forwards)
    // or the last (backwards) that the pair test keeps, or `to` (forwards)
    // and null (backwards). They keep what the byte-at-a-time tests keep: a
    // start byte ending the range (opening it, backwards) or, backwards, one
    // after a continuation byte; over spans of packed lines (`span`), also a
    // start byte before a NUL (after one, backwards), as a line's text
    // borders one.
    template <bool span>
    [[gnu::always_inline]] const char* find_pair(const char* from, const char* to) const
    {
        const char* const begin = from;
#ifdef __SSE2__
        if (to - from >= 17)
        {
            auto blocks = [&](const auto& pairs) __attribute__((always_inline))
            {
                for (; to - from >= 17; from += 16)
                    for (unsigned mask = pairs.template mask<span>(from, from + 1); mask != 0;
                         mask &= mask - 1)
                        if (const char* at = from + __builtin_ctz(mask);
                            folded_affix_kept(at, begin, to))
                            return at;
                return static_cast<const char*>(nullptr);
            };
            if (const char* found =
                    m_pair_folded ? blocks(FoldedPairs{*this}) : blocks(Pairs{*this}))
                return found;
        }
#endif
        for (; from != to; ++from)
            if (pair_kept<span>(from, to - from > 1 ? from + 1 : nullptr) and
                folded_affix_kept(from, begin, to))
                return from;
        return to;
    }

    template <bool span>
    [[gnu::always_inline]] const char* rfind_pair(const char* from, const char* to) const
    {
        const char* const end = to;
#ifdef __SSE2__
        if (to - from >= 17)
        {
            auto blocks = [&](const auto& pairs) __attribute__((always_inline))
            {
                for (; to - from >= 17; to -= 16)
                    for (unsigned mask = pairs.template mask<span>(to - 16, to - 17); mask != 0;)
                    {
                        const int bit = last_bit(mask);
                        if (folded_affix_kept(to - 16 + bit, from, end)) return to - 16 + bit;
                        mask &= ~(1u << bit);
                    }
                return static_cast<const char*>(nullptr);
            };
            if (const char* found =
                    m_pair_folded ? blocks(FoldedPairs{*this}) : blocks(Pairs{*this}))
                return found;
        }
#endif
        while (to != from)
        {
            --to;
            if (pair_kept<span>(to, to != from ? to - 1 : nullptr) and
                folded_affix_kept(to, from, end))
                return to;
        }
        return nullptr;
    }

    // The byte-at-a-time test of the start byte at `at` with its neighbour
    // `next` (null past the range's edge).
    template <bool span>
    [[gnu::always_inline]] bool pair_kept(const char* at, const char* next) const
    {
        if (*at != m_pair_first[0] and *at != m_pair_first[1]) return false;
        if (not next or (span and *next == '\0')) return true;
        if (not forward and not utf8::is_character_start(*next)) return true;
        return second_accepted(*at, *next);
    }

#ifdef __SSE2__
    // The pair filter's bytes, spread over vectors once per scan.
    struct Pairs
    {
        explicit Pairs(const ThreadedRegexVM& vm)
        {
            for (int i = 0; i < 2; ++i)
            {
                first[i] = _mm_set1_epi8(vm.m_pair_first[i]);
                second[i][0] = _mm_set1_epi8(vm.m_pair_second[i][0]);
                second[i][1] = _mm_set1_epi8(vm.m_pair_second[i][1]);
                high[i] = _mm_set1_epi8(vm.m_pair_high[i] ? '\xFF' : '\0');
            }
        }

        // The 16 starts at `at`, each with its neighbour in the 16 bytes at
        // `next`, that the byte-at-a-time test keeps.
        template <bool span>
        [[gnu::always_inline]] unsigned mask(const char* at, const char* next) const
        {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i seconds = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next));
            const __m128i zero = _mm_setzero_si128();
            const __m128i always = kept_always<span>(seconds);
            const __m128i above_ascii = _mm_cmplt_epi8(seconds, zero);
            __m128i hits = zero;
            for (int i = 0; i < 2; ++i)
            {
                const __m128i accepted = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(seconds, second[i][0]),
                                 _mm_cmpeq_epi8(seconds, second[i][1])),
                    _mm_or_si128(_mm_and_si128(above_ascii, high[i]), always));
                hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(bytes, first[i]), accepted));
            }
            return static_cast<unsigned>(_mm_movemask_epi8(hits));
        }

        __m128i first[2];
        __m128i second[2][2];
        __m128i high[2];
    };

    // The neighbours that keep any start byte: a NUL over spans and,
    // backwards, a continuation byte.
    template <bool span>
    [[gnu::always_inline]] static __m128i kept_always(__m128i seconds)
    {
        __m128i always = _mm_setzero_si128();
        if constexpr (span) always = _mm_cmpeq_epi8(seconds, always);
        // Signed, continuation bytes are the ones below 0xC0.
        if constexpr (not forward)
            always = _mm_or_si128(always, _mm_cmplt_epi8(seconds, _mm_set1_epi8('\xC0')));
        return always;
    }

    // The same for a caseless letter before (after) a caseless letter: both
    // cases of each are one byte with the case bit set.
    struct FoldedPairs
    {
        explicit FoldedPairs(const ThreadedRegexVM& vm)
            : first{_mm_set1_epi8(static_cast<char>(vm.m_pair_first[0] | 0x20))},
              second{_mm_set1_epi8(static_cast<char>(vm.m_pair_second[0][0] | 0x20))},
              high{_mm_set1_epi8(vm.m_pair_high[0] ? '\xFF' : '\0')}
        {
        }

        template <bool span>
        [[gnu::always_inline]] unsigned mask(const char* at, const char* next) const
        {
            const __m128i case_bit = _mm_set1_epi8(0x20);
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i seconds = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next));
            const __m128i accepted = _mm_or_si128(
                _mm_cmpeq_epi8(_mm_or_si128(seconds, case_bit), second),
                _mm_or_si128(_mm_and_si128(_mm_cmplt_epi8(seconds, _mm_setzero_si128()), high),
                             kept_always<span>(seconds)));
            return static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(bytes, case_bit), first), accepted)));
        }

        __m128i first;
        __m128i second;
        __m128i high;
    };
#endif

    // skip_to_start_byte over a line: the first start byte, or `to`, when
    // there are few start bytes; else `from` unchanged.
    [[gnu::always_inline]] const char* skip_line_to_start_byte(const char* from,
                                                               const char* to) const
    {
#ifdef __SSE2__
        if (m_start_byte_count == 0 or to - from < 16) return from;
        for (; to - from > 16; from += 16)
            if (const unsigned mask = start_byte_mask(from)) return from + __builtin_ctz(mask);
        const unsigned mask = start_byte_mask(to - 16);
        return mask ? to - 16 + __builtin_ctz(mask) : to;
#else
        (void)to;
        return from;
#endif
    }

    // The same backwards: the position after the last start byte, or
    // `from`, when there are few start bytes; else `to` unchanged.
    [[gnu::always_inline]] const char* skip_line_back_to_start_byte(const char* to,
                                                                    const char* from) const
    {
#ifdef __SSE2__
        if (m_start_byte_count == 0 or to - from < 16) return to;
        for (; to - from > 16; to -= 16)
            if (const unsigned mask = start_byte_mask(to - 16)) return to - 16 + last_bit(mask) + 1;
        const unsigned mask = start_byte_mask(from);
        return mask ? from + last_bit(mask) + 1 : from;
#else
        (void)from;
        return to;
#endif
    }

    Iterator find_start(Iterator start, const Sentinel& end, const StartDesc& start_desc) const
    {
        const char start_byte = start_desc.start_byte;
        if constexpr (forward)
        {
            Iterator pos = start;
            if constexpr (std::is_pointer_v<Iterator>)
            {
                // Text in memory: a library or vector scan.
                if (m_affix_size >= 2 and start_desc.offset == 0)
                    return const_cast<Iterator>(find_literal(pos, end, m_affix, m_affix_size));
                if (start_byte != 0)
                {
                    auto* found = static_cast<const char*>(memchr(pos, start_byte, end - pos));
                    pos = found ? const_cast<Iterator>(found) : end;
                }
                else
                {
                    pos = const_cast<Iterator>(skip_to_start_byte(pos, end));
                    while (pos != end and not start_desc.map[static_cast<unsigned char>(*pos)])
                        ++pos;
                }
            }
            else if constexpr (scanned)
            {
                if (line_affix() and start_desc.offset == 0)
                    return pos.find_forward(
                        end,
                        [this](const char* from, const char* to)
                            __attribute__((always_inline)) { return find_line_literal(from, to); },
                        [this](const char* from, const char* to)
                        { return find_literal(from, to, m_affix, m_affix_size); },
                        m_scan_memo);
                if (m_pairs and m_affix_size < 2 and start_desc.offset == 0)
                {
                    // The byte after a start byte within its line rules most
                    // of them out, as over text in memory; one ending its
                    // line is kept. Spans of lines are scanned the same way,
                    // keeping also a start byte before a NUL: the end of
                    // every line's text is one.
                    auto start_bytes = [&](const char* from, const char* to, auto&& find)
                                           __attribute__((always_inline))
                    {
                        if (start_byte != 0) return find(from, to, start_byte);
                        from = skip_line_to_start_byte(from, to);
                        while (from != to and not start_desc.map[static_cast<unsigned char>(*from)])
                            ++from;
                        return from;
                    };
                    auto scan = [&](const char* from, const char* to) __attribute__((always_inline))
                    {
                        while (true)
                        {
                            const char* found = start_bytes(from, to, find_line_byte);
                            if (found == to or found + 1 == to or
                                second_accepted(found[0], found[1]))
                                return found;
                            from = found + 1;
                        }
                    };
                    auto candidates = [&](const char* from, const char* to)
                    {
                        auto find_span_byte = [](const char* from, const char* to, char byte)
                        {
                            auto* found = static_cast<const char*>(memchr(from, byte, to - from));
                            return found ? found : to;
                        };
                        while (true)
                        {
                            const char* found = start_bytes(from, to, find_span_byte);
                            if (found == to or found + 1 == to or found[1] == '\0' or
                                second_accepted(found[0], found[1]))
                                return found;
                            from = found + 1;
                        }
                    };
                    if (m_pair_filter)
                        pos = pos.find_forward(
                            end,
                            [this](const char* from, const char* to) __attribute__((always_inline))
                            { return find_pair<false>(from, to); },
                            [this](const char* from, const char* to)
                            { return find_pair<true>(from, to); },
                            m_scan_memo);
                    else
                        pos = pos.find_forward(end, scan, candidates, m_scan_memo);
                }
                else if (start_byte != 0)
                    pos = find_byte(pos, end, start_byte);
                else
                {
                    // Looks at each byte alone: a span of lines is scanned the same way.
                    auto scan = [&](const char* from, const char* to) __attribute__((always_inline))
                    {
                        from = skip_line_to_start_byte(from, to);
                        while (from != to and not start_desc.map[static_cast<unsigned char>(*from)])
                            ++from;
                        return from;
                    };
                    // Where the map takes most bytes, the search asks at
                    // almost every position: a start right there needs no scan.
                    if (pos == end or not start_desc.map[static_cast<unsigned char>(*pos)])
                        pos = pos.find_forward(end, scan, scan, m_scan_memo);
                }
            }
            else
            {
                if (start_byte != 0)
                {
                    while (pos != end and *pos != start_byte) ++pos;
                }
                else
                {
                    while (pos != end and not start_desc.map[static_cast<unsigned char>(*pos)])
                        ++pos;
                }
            }
            if (pos == end or start_desc.offset == 0) return pos;
            return utf8::advance(pos, start, CharCount{-static_cast<int>(start_desc.offset)});
        }
        else
        {
            // Continuation bytes are never marked, so a plain byte scan stops
            // only at the first byte of a character; the position after that
            // character is where the code point steps would have stopped.
            Iterator pos = start;
            if constexpr (std::is_pointer_v<Iterator>)
            {
                if (m_affix_size >= 2 and start_desc.offset == 0)
                    return const_cast<Iterator>(rfind_literal(pos, end, m_affix, m_affix_size));
                // A single start byte is always ASCII, so the byte found is the
                // whole code point before the position after it.
                if (start_byte != 0)
                {
                    auto* found = static_cast<const char*>(memrchr(end, start_byte, pos - end));
                    if (not found) return end;
                    return utf8::advance(const_cast<Iterator>(found) + 1, start,
                                         CharCount{static_cast<int>(start_desc.offset)});
                }
                else
                    pos = const_cast<Iterator>(skip_back_to_start_byte(pos, end));
            }
            else if constexpr (scanned)
            {
                if (line_affix() and start_desc.offset == 0)
                    return pos.find_backward(
                        end,
                        [this](const char* from, const char* to) __attribute__((always_inline))
                        { return rfind_line_literal(from, to); },
                        [this](const char* from, const char* to)
                        { return rfind_literal_candidate(from, to); },
                        m_scan_memo);
                if (m_pairs and m_affix_size < 2 and start_desc.offset == 0)
                {
                    // As forwards, with the byte before the start byte; a
                    // start byte opening its line is kept, and one after a
                    // continuation byte, which the code point steps join to
                    // the character before it. Spans of lines are scanned
                    // the same way, keeping also a start byte after a NUL:
                    // the last byte of each packed block's header is one.
                    auto start_bytes = [&](const char* from, const char* to, auto&& find)
                                           __attribute__((always_inline)) -> const char*
                    {
                        if (start_byte != 0) return find(from, to, start_byte);
                        to = skip_line_back_to_start_byte(to, from);
                        while (to != from)
                        {
                            --to;
                            if (start_desc.map[static_cast<unsigned char>(*to)]) return to;
                        }
                        return nullptr;
                    };
                    auto scan = [&](const char* from, const char* to) __attribute__((always_inline))
                    {
                        while (true)
                        {
                            const char* found = start_bytes(from, to, rfind_line_byte);
                            if (not found or found == from or
                                not utf8::is_character_start(found[-1]) or
                                second_accepted(found[0], found[-1]))
                                return found;
                            to = found;
                        }
                    };
                    auto candidates = [&](const char* from, const char* to)
                    {
                        auto find_span_byte = [](const char* from, const char* to, char byte)
                        { return static_cast<const char*>(memrchr(from, byte, to - from)); };
                        while (true)
                        {
                            const char* found = start_bytes(from, to, find_span_byte);
                            if (not found or found == from or found[-1] == '\0' or
                                not utf8::is_character_start(found[-1]) or
                                second_accepted(found[0], found[-1]))
                                return found;
                            to = found;
                        }
                    };
                    if (m_pair_filter)
                        pos = pos.find_backward(
                            end,
                            [this](const char* from, const char* to) __attribute__((always_inline))
                            { return rfind_pair<false>(from, to); },
                            [this](const char* from, const char* to)
                            { return rfind_pair<true>(from, to); },
                            m_scan_memo);
                    else
                        pos = pos.find_backward(end, scan, candidates, m_scan_memo);
                    // A single start byte is a whole code point, as below.
                    if (pos == end or start_byte != 0) return pos;
                    --pos;
                    return utf8::next(pos, start);
                }
                // As in memory: the single start byte is a whole code point.
                if (start_byte != 0)
                {
                    pos = rfind_byte(pos, end, start_byte);
                    if (pos == end or start_desc.offset == 0) return pos;
                    return utf8::advance(pos, start,
                                         CharCount{static_cast<int>(start_desc.offset)});
                }
                // The position after the byte found, or `end`. Each byte is
                // looked at alone, so a span of lines is scanned the same way.
                auto scan = [&](const char* from, const char* to)
                                __attribute__((always_inline)) -> const char*
                {
                    to = skip_line_back_to_start_byte(to, from);
                    while (to != from)
                    {
                        --to;
                        if (start_desc.map[static_cast<unsigned char>(*to)]) return to;
                    }
                    return nullptr;
                };
                // A start byte right before the position needs no scan, as
                // forwards.
                if (pos == end) return pos;
                --pos;
                if (not start_desc.map[static_cast<unsigned char>(*pos)])
                {
                    pos = start.find_backward(end, scan, scan, m_scan_memo);
                    if (pos == end) return pos;
                    --pos;
                }
                if (start_desc.offset == 0) return utf8::next(pos, start);
                return utf8::advance(utf8::next(pos, start), start,
                                     CharCount{static_cast<int>(start_desc.offset)});
            }
            while (pos != end)
            {
                --pos;
                const char byte = *pos;
                if (start_byte != 0 ? byte == start_byte
                                    : start_desc.map[static_cast<unsigned char>(byte)])
                    return utf8::advance(utf8::next(pos, start), start,
                                         CharCount{static_cast<int>(start_desc.offset)});
            }
            return pos;
        }
    }

    const CompiledRegex& m_program;
    // Slots kept per thread: the program's, or 1 where a search keeps only
    // where each thread started.
    uint32_t m_slot_count;
    DualThreadStack m_threads;
    Vector<Saves, MemoryDomain::Regex> m_saves;
    Vector<uint64_t, MemoryDomain::Regex> m_valid;
    uint32_t m_valid_words = 0;
    int32_t m_first_free = -1;
    int32_t m_captures = -1;
    bool m_found_match = false;
    uint64_t m_step_count = 0;
    Iterator m_required_at{};
    Iterator m_required_run{};
    // Reset at each run, as the text may have changed since the last one,
    // unless the caller tells otherwise.
    mutable typename RegexScanMemo<Iterator>::Type m_scan_memo;
    bool m_same_text = false;
    bool m_straight = false;
    bool m_pairs = false;
    // The pairs as bytes for the block tests (unused slots repeat the
    // first), and the letters a pair opens, with the case bit of each
    // caseless one set in both the letter and its fold.
    bool m_pair_filter = false;
    bool m_pair_folded = false;
    char m_pair_first[2];
    char m_pair_second[2][2];
    bool m_pair_high[2];
    char m_folded_affix[16];
    char m_affix_folds[16];
    uint8_t m_folded_affix_size = 0;
    int8_t m_second_slot[256];
    uint64_t m_second_bytes[8][4];
    char m_affix[16];
    uint8_t m_affix_size = 0;
    char m_start_bytes[4];
    uint8_t m_start_byte_count = 0;
    // The run from the start of the match that gives its groups, with where
    // the match ended; used when only starts are kept.
    struct NoAnchoredVM
    {
    };
    std::conditional_t<search and not no_saves, UniquePtr<AnchoredVM>, NoAnchoredVM> m_anchored;
    Iterator m_match_pos{};
    bool m_anchored_captures = false;
    // The machine for the lines of a program that keeps to lines, the
    // positions of its last match and the copy of a line after a newline.
    struct NoLineVM
    {
    };
    std::conditional_t<by_lines, UniquePtr<LineVM>, NoLineVM> m_line_vm;
    std::conditional_t<by_lines, Vector<Iterator, MemoryDomain::Regex>, NoLineVM>
        m_line_captures;
    std::conditional_t<by_lines, Vector<char, MemoryDomain::Regex>, NoLineVM> m_line_copy;
    LineUse m_line_use = LineUse::Crosses;
    bool m_line_captured = false;
};

} // namespace Jexmire
