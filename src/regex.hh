// What the rest of the editor sees of the regex engine: the Regex value (source
// text plus a shared compiled program), match results, whole-range matches,
// searches forwards and backwards, match iteration and the option text form.
// Depends on the compiler's entry and the matching machine.
#pragma once

#include "meta.hh"
#include "ref_ptr.hh"
#include "regex_program.hh"
#include "regex_vm.hh"
#include "string.hh"
#include "string_utils.hh"

#include <type_traits>
#include <utility>

namespace Jexmire
{

// An immutable compiled regex with its source text. Copies share the program.
// A default-constructed Regex has no program and must not be matched.
class Regex
{
public:
    Regex() = default;

    // Throws regex_error when `re` does not parse or compile.
    explicit Regex(StringView re, RegexCompileFlags flags = RegexCompileFlags::None);

    const String& str() const { return m_str; }
    const CompiledRegex* impl() const { return m_impl.get(); }

    // Number of capture groups, group 0 excluded.
    size_t mark_count() const { return m_impl->save_count / 2 - 1; }

    // Capture index of the first group with that name, or -1.
    int named_capture_index(StringView name) const;

    // Equal source texts compare equal whatever the compile flags.
    friend bool operator==(const Regex& lhs, const Regex& rhs) { return lhs.m_str == rhs.m_str; }

private:
    struct Impl : RefCountable, CompiledRegex
    {
        Impl(CompiledRegex&& program) : CompiledRegex{std::move(program)} {}
    };

    RefPtr<Impl> m_impl;
    String m_str;
};

String option_to_string(const Regex& re, Quoting quoting);

// Throws regex_error for a bad pattern, to the option system.
Regex option_from_string(Meta::Type<Regex>, StringView str);

// Two positions per capture group, group 0 first; a group that took no part
// in the match has two empty positions. Empty after a failed match.
template <typename Iterator>
struct MatchResults
{
    struct SubMatch : std::pair<Iterator, Iterator>
    {
        SubMatch() = default;
        SubMatch(Iterator begin, Iterator end)
            : std::pair<Iterator, Iterator>{begin, end}, matched{static_cast<bool>(begin)}
        {
        }

        bool matched = false;
    };

    struct iterator
    {
        using difference_type = ptrdiff_t;
        using value_type = SubMatch;

        SubMatch operator*() const { return {*m_it, *(m_it + 1)}; }
        iterator& operator++()
        {
            m_it += 2;
            return *this;
        }
        iterator operator++(int)
        {
            auto copy = *this;
            m_it += 2;
            return copy;
        }
        friend bool operator==(const iterator&, const iterator&) = default;

        typename Vector<Iterator, MemoryDomain::Regex>::const_iterator m_it;
    };

    iterator begin() const { return {m_values.begin()}; }
    iterator end() const { return {m_values.end()}; }

    size_t size() const { return m_values.size() / 2; }
    bool empty() const { return m_values.empty(); }

    SubMatch operator[](size_t i) const
    {
        return i * 2 < m_values.size() ? SubMatch{m_values[i * 2], m_values[i * 2 + 1]}
                                       : SubMatch{};
    }

    void swap(MatchResults& other) { m_values.swap(other.m_values); }

    Vector<Iterator, MemoryDomain::Regex>& values() { return m_values; }
    const Vector<Iterator, MemoryDomain::Regex>& values() const { return m_values; }

    Vector<Iterator, MemoryDomain::Regex> m_values;
};

// Flags for a subject that is part of a larger text: which of its ends are
// line starts or ends and word starts or ends.
constexpr RegexExecFlags match_flags(bool bol, bool eol, bool bow, bool eow)
{
    auto flags = RegexExecFlags::None;
    if (not bol) flags = flags | RegexExecFlags::NotBeginOfLine;
    if (not eol) flags = flags | RegexExecFlags::NotEndOfLine;
    if (not bow) flags = flags | RegexExecFlags::NotBeginOfWord;
    if (not eow) flags = flags | RegexExecFlags::NotEndOfWord;
    return flags;
}

namespace detail
{

template <typename Iterator, typename Vm>
void fill_results(MatchResults<Iterator>& res, const Vm& vm)
{
    auto captures = vm.captures();
    res.m_values.assign(captures.begin(), captures.end());
}

} // namespace detail

// Whether the whole range [begin, end) matches.
template <typename Iterator, typename IdleFunc = NoopIdle>
bool regex_match(Iterator begin, Iterator end, const Regex& re, IdleFunc&& idle = {})
{
    ThreadedRegexVM<Iterator, RegexMode::Forward | RegexMode::AnyMatch | RegexMode::NoSaves> vm{
        *re.impl()};
    return vm.exec(begin, end, begin, end, RegexExecFlags::None, idle);
}

template <typename Iterator, typename IdleFunc = NoopIdle>
bool regex_match(Iterator begin, Iterator end, MatchResults<Iterator>& res, const Regex& re,
                 IdleFunc&& idle = {})
{
    res.m_values.clear();
    ThreadedRegexVM<Iterator, RegexMode::Forward> vm{*re.impl()};
    if (not vm.exec(begin, end, begin, end, RegexExecFlags::None, idle)) return false;
    detail::fill_results(res, vm);
    return true;
}

// Whether a match lies in [begin, end) of the subject.
template <typename Iterator, typename IdleFunc = NoopIdle>
bool regex_search(Iterator begin, Iterator end, Iterator subject_begin, Iterator subject_end,
                  const Regex& re, RegexExecFlags flags = RegexExecFlags::None,
                  IdleFunc&& idle = {})
{
    ThreadedRegexVM<Iterator, RegexMode::Forward | RegexMode::Search | RegexMode::AnyMatch |
                                  RegexMode::NoSaves>
        vm{*re.impl()};
    return vm.exec(begin, end, subject_begin, subject_end, flags, idle);
}

// The first match in direction `mode` (forwards: leftmost; backwards: the one
// nearest to `end`). A backward search needs a regex compiled with Backward.
template <typename Iterator, RegexMode mode = RegexMode::Forward, typename IdleFunc = NoopIdle>
bool regex_search(Iterator begin, Iterator end, Iterator subject_begin, Iterator subject_end,
                  MatchResults<Iterator>& res, const Regex& re,
                  RegexExecFlags flags = RegexExecFlags::None, IdleFunc&& idle = {})
{
    res.m_values.clear();
    ThreadedRegexVM<Iterator, mode | RegexMode::Search> vm{*re.impl()};
    if (not vm.exec(begin, end, subject_begin, subject_end, flags, idle)) return false;
    detail::fill_results(res, vm);
    return true;
}

// Successive non-overlapping matches in a range, forwards or backwards. Owns
// a machine built on the regex, or borrows the caller's machine; either must
// outlive the iteration, as must the regex and the text, which must not
// change during it.
template <typename Iterator, RegexMode mode = RegexMode::Forward, typename VmArg = const Regex,
          typename IdleFunc = NoopIdle>
class RegexIterator
{
    static constexpr bool forward = bool(mode & RegexMode::Forward);
    using VmType = ThreadedRegexVM<Iterator, mode | RegexMode::Search>;
    static constexpr bool owns_vm = std::is_same_v<std::remove_const_t<VmArg>, Regex>;
    using VmStorage = std::conditional_t<owns_vm, VmType, VmType&>;

    static VmStorage make_vm(VmArg& arg)
    {
        if constexpr (owns_vm)
            return VmType{*arg.impl()};
        else
            return arg;
    }

public:
    using ValueType = MatchResults<Iterator>;

    struct Sentinel
    {
    };

    struct It
    {
        explicit It(RegexIterator& base) : m_base{base}, m_valid{m_base.next()} {}

        const ValueType& operator*() const { return m_base.m_results; }
        const ValueType* operator->() const { return &m_base.m_results; }

        It& operator++()
        {
            m_valid = m_base.next();
            return *this;
        }

        friend bool operator==(const It& it, Sentinel) { return not it.m_valid; }

        RegexIterator& m_base;
        bool m_valid;
    };

    RegexIterator(Iterator begin, Iterator end, Iterator subject_begin, Iterator subject_end,
                  VmArg& re_or_vm, RegexExecFlags flags = RegexExecFlags::None, IdleFunc idle = {})
        : m_vm{make_vm(re_or_vm)}, m_next_pos{forward ? begin : end}, m_begin{std::move(begin)},
          m_end{std::move(end)}, m_subject_begin{std::move(subject_begin)},
          m_subject_end{std::move(subject_end)}, m_flags{flags}, m_idle_func{std::move(idle)}
    {
    }

    RegexIterator(const Iterator& begin, const Iterator& end, VmArg& re_or_vm,
                  RegexExecFlags flags = RegexExecFlags::None, IdleFunc idle = {})
        : RegexIterator{begin, end, begin, end, re_or_vm, flags, std::move(idle)}
    {
    }

    It begin() { return It{*this}; }
    Sentinel end() const { return {}; }

    // Advances to the next match; false (results unchanged) when none is left.
    bool next()
    {
        auto flags = m_flags;
        if (not m_results.empty() and m_results[0].first == m_results[0].second)
            flags = flags | RegexExecFlags::NotInitialNull;

        if ((flags & RegexExecFlags::NotInitialNull) and m_next_pos == (forward ? m_end : m_begin))
            return false;
        // The text stays as it was while the matches are walked.
        if (not m_results.empty()) m_vm.same_text_as_last_run();

        bool found = forward ? m_vm.exec(m_next_pos, m_end, m_subject_begin, m_subject_end, flags,
                                         m_idle_func)
                             : m_vm.exec(m_begin, m_next_pos, m_subject_begin, m_subject_end, flags,
                                         m_idle_func);
        if (not found) return false;

        detail::fill_results(m_results, m_vm);
        m_next_pos = forward ? m_results[0].second : m_results[0].first;
        return true;
    }

private:
    VmStorage m_vm;
    ValueType m_results;
    Iterator m_next_pos;
    Iterator m_begin;
    Iterator m_end;
    Iterator m_subject_begin;
    Iterator m_subject_end;
    RegexExecFlags m_flags;
    IdleFunc m_idle_func;
};

} // namespace Jexmire
