// Lazy, composable range views joined with `|` (reverse, skip, filter,
// enumerate, transform, split, flatten, concatenate) and range algorithms.
// Views allocate nothing and do their work while iterated; only `gather`
// builds a container. Depends only on the standard library.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <numeric>
#include <type_traits>
#include <utility>

namespace Jexmire
{

// Wraps the function that turns a range into a view; `range | factory` calls it.
template <typename Func>
struct ViewFactory
{
    Func func;
};

template <typename Func>
ViewFactory(Func) -> ViewFactory<Func>;

// Constrains the right operand alone, so containers, arrays and views can all stand on the left.
// decltype(auto) passes on exactly what the factory returns.
template <typename Range, typename Func>
decltype(auto) operator|(Range&& range, ViewFactory<Func> factory)
{
    return factory.func(std::forward<Range>(range));
}

// How a view holds its range: lvalues by reference (never copied), rvalues
// moved in and owned, so a view over a temporary keeps it alive.
template <typename Range>
struct RangeHolderImpl
{
    using type = std::remove_cvref_t<Range>;
};

// Chosen for lvalues. A Range&& argument falls to the primary template, which strips reference and
// const so that the view owns a plain object.
template <typename Range>
struct RangeHolderImpl<Range&>
{
    using type = Range&;
};

template <typename Range>
using RangeHolder = typename RangeHolderImpl<Range>::type;

// With const Range as argument, an owned range gives const iterators. For a held reference the
// const has no effect on the type referred to, so iterators from a mutable lvalue stay mutable.
template <typename Range>
using IteratorOf = decltype(std::begin(std::declval<Range&>()));

template <typename Range>
using ValueOf = std::remove_cvref_t<decltype(*std::begin(std::declval<Range&>()))>;

// The factory of View<holder of the range, Params...>{range, args...}: the
// view holds the range as RangeHolder says and gets its own copy of each of
// `args` after it.
template <template <typename...> class View, typename... Params, typename... Args>
auto view_factory(Args... args)
{
    // The lambda keeps the moved-in arguments and, not being mutable, can only copy them into the
    // view, so one stored factory can build several views.
    return ViewFactory{
        [... args = std::move(args)](auto&& range)
        {
            using Range = decltype(range);
            // Range is T& for an lvalue and T&& for an rvalue, which is what RangeHolder tells
            // apart. The braces fill an aggregate, so a view must declare its range first and then
            // its arguments in the order given to view_factory.
            return View<RangeHolder<Range>, Params...>{std::forward<Range>(range), args...};
        }};
}

// Relies on std::rbegin and std::rend, so the range must itself offer rbegin and rend, or be a
// built-in array or an initializer_list; the lazy views here do not offer them.
template <typename Range>
struct ReverseView
{
    auto begin() const { return std::rbegin(m_range); }
    auto end() const { return std::rend(m_range); }
    auto begin() { return std::rbegin(m_range); }
    auto end() { return std::rend(m_range); }

    Range m_range;
};

inline auto reverse()
{
    return view_factory<ReverseView>();
}

// n must not exceed the range's size.
template <typename Range>
struct SkipView
{
    auto begin() const { return std::next(std::begin(m_range), m_skip_count); }
    auto end() const { return std::end(m_range); }
    auto begin() { return std::next(std::begin(m_range), m_skip_count); }
    auto end() { return std::end(m_range); }

    Range m_range;
    size_t m_skip_count;
};

inline auto skip(size_t count)
{
    return view_factory<SkipView>(count);
}

// Yields the elements for which the filter returns true, in their order. The filter is called
// through a const view, so it must be callable as const. An element is dereferenced for the test
// and again when read: over a transform view, the transform runs both times.
template <typename Range, typename Filter>
struct FilterView
{
    using RangeIt = IteratorOf<const Range>;

    // Keeps m_it either at m_end or on an accepted element; the constructor and the increments
    // restore this. Over {1, 3, 4, 5} with a test for even numbers, begin() already stands on 4,
    // and one increment passes 5 and reaches the end.
    struct Iterator
    {
        using iterator_category = std::forward_iterator_tag;
        using value_type = typename std::iterator_traits<RangeIt>::value_type;
        using difference_type = ptrdiff_t;
        using pointer = void;
        using reference = decltype(*std::declval<RangeIt>());

        Iterator() = default;
        Iterator(const FilterView& view, RangeIt it, RangeIt end)
            : m_it{std::move(it)}, m_end{std::move(end)}, m_view{&view}
        {
            skip_rejected();
        }

        decltype(auto) operator*() const { return *m_it; }
        Iterator& operator++()
        {
            ++m_it;
            skip_rejected();
            return *this;
        }
        Iterator operator++(int)
        {
            auto copy = *this;
            ++(*this);
            return copy;
        }
        bool operator==(const Iterator& other) const { return m_it == other.m_it; }

    private:
        // The end test comes first, so neither the dereference nor the filter touches a
        // past-the-end position.
        void skip_rejected()
        {
            while (m_it != m_end and not m_view->m_filter(*m_it)) ++m_it;
        }

        RangeIt m_it{};
        RangeIt m_end{};
        // Points at the view itself, not at a copy, so the view must outlive its iterators and
        // stay where it is while they are in use.
        const FilterView* m_view = nullptr;
    };

    // Runs the filter up to the first accepted element on each call, so begin() is not constant
    // time.
    Iterator begin() const { return {*this, std::begin(m_range), std::end(m_range)}; }
    Iterator end() const { return {*this, std::end(m_range), std::end(m_range)}; }

    Range m_range;
    Filter m_filter;
};

template <typename Filter>
auto filter(Filter filter)
{
    return view_factory<FilterView, Filter>(std::move(filter));
}

template <typename Range>
struct EnumerateView
{
    using RangeIt = IteratorOf<const Range>;

    struct Iterator
    {
        // Holds whatever the underlying iterator returns. When that is a reference, element refers
        // into the range, and writing through it changes the range even though Item itself is
        // returned by value.
        struct Item
        {
            size_t index;
            decltype(*std::declval<RangeIt>()) element;
        };

        using iterator_category = std::forward_iterator_tag;
        using value_type = Item;
        using difference_type = ptrdiff_t;
        using pointer = void;
        using reference = Item;

        Item operator*() const { return {m_index, *m_it}; }
        Iterator& operator++()
        {
            ++m_index;
            ++m_it;
            return *this;
        }
        Iterator operator++(int)
        {
            auto copy = *this;
            ++(*this);
            return copy;
        }
        // The index is left out because end() does not know the element count; the positions
        // decide.
        bool operator==(const Iterator& other) const { return m_it == other.m_it; }

        size_t m_index;
        RangeIt m_it;
    };

    Iterator begin() const { return {0, std::begin(m_range)}; }
    Iterator end() const { return {(size_t)-1, std::end(m_range)}; }

    Range m_range;
};

inline auto enumerate()
{
    return view_factory<EnumerateView>();
}

// The function runs again on every dereference. The iterator is random access
// when the underlying one is.
template <typename Range, typename Transform>
struct TransformView
{
    using RangeIt = IteratorOf<const Range>;
    using ResType =
        decltype(std::invoke(std::declval<const Transform&>(), *std::declval<RangeIt>()));
    // Decides the advertised category and, through the requires clauses, which operators exist:
    // over a std::list the view has just the forward operations.
    static constexpr bool random_access =
        std::is_base_of_v<std::random_access_iterator_tag,
                          typename std::iterator_traits<RangeIt>::iterator_category>;

    // Keeps an underlying iterator and a pointer to the function inside the view. Copying an
    // iterator does not copy the function, but the view must stay in place while its iterators are
    // in use.
    struct Iterator
    {
        using iterator_category = std::conditional_t<random_access, std::random_access_iterator_tag,
                                                     std::forward_iterator_tag>;
        using value_type = std::remove_cvref_t<ResType>;
        using difference_type = ptrdiff_t;
        using pointer = void;
        using reference = ResType;

        Iterator() = default;
        Iterator(const Transform& transform, RangeIt it)
            : m_it{std::move(it)}, m_transform{&transform}
        {
        }

        // std::invoke handles both calls and member pointers. decltype(auto) keeps a returned
        // reference, so a pointer to data member over lvalue elements gives the member itself, not
        // a copy.
        decltype(auto) operator*() const { return std::invoke(*m_transform, *m_it); }
        decltype(auto) operator[](difference_type i) const requires random_access
        {
            return std::invoke(*m_transform, m_it[i]);
        }

        Iterator& operator++()
        {
            ++m_it;
            return *this;
        }
        Iterator operator++(int)
        {
            auto copy = *this;
            ++m_it;
            return copy;
        }
        Iterator& operator--() requires random_access
        {
            --m_it;
            return *this;
        }
        Iterator operator--(int) requires random_access
        {
            auto copy = *this;
            --m_it;
            return copy;
        }
        Iterator& operator+=(difference_type diff) requires random_access
        {
            m_it += diff;
            return *this;
        }
        Iterator& operator-=(difference_type diff) requires random_access
        {
            m_it -= diff;
            return *this;
        }
        Iterator operator+(difference_type diff) const requires random_access
        {
            return {*m_transform, m_it + diff};
        }
        Iterator operator-(difference_type diff) const requires random_access
        {
            return {*m_transform, m_it - diff};
        }
        // Distances and order come from the underlying positions; the results of the function are
        // not compared.
        difference_type operator-(const Iterator& other) const requires random_access
        {
            return m_it - other.m_it;
        }

        bool operator==(const Iterator& other) const { return m_it == other.m_it; }
        auto operator<=>(const Iterator& other) const requires random_access
        {
            return m_it <=> other.m_it;
        }

        RangeIt m_it{};
        const Transform* m_transform = nullptr;
    };

    Iterator begin() const { return {m_transform, std::begin(m_range)}; }
    Iterator end() const { return {m_transform, std::end(m_range)}; }

    Range m_range;
    Transform m_transform;
};

// `f` may be a callable or a pointer to data member.
template <typename Transform>
auto transform(Transform transform)
{
    return view_factory<TransformView, Transform>(std::move(transform));
}

// Pieces of a text between separators, each a ValueTypeParam built from two
// iterators (a pair of iterators when none is given). With `escape`, a
// separator right after an active escape character does not split; the escape
// characters stay in the pieces. With `include_separator`, each piece keeps its
// separator and a separator at the very end yields no empty last piece.
template <typename Range, bool escape, bool include_separator, typename Element = char,
          typename ValueTypeParam = void>
struct SplitView
{
    using RangeIt = IteratorOf<const Range>;
    using ValueType = std::conditional_t<std::is_same_v<ValueTypeParam, void>,
                                         std::pair<RangeIt, RangeIt>, ValueTypeParam>;

    // The current piece runs from pos up to sep, sep stands on its separator or at end, and done
    // marks the state past the last piece. Over "a,,b" split at ',' the pieces are "a", "" and
    // "b"; over an empty range begin() is done at once, so there are no pieces.
    struct Iterator
    {
        using iterator_category = std::forward_iterator_tag;
        using value_type = ValueType;
        using difference_type = ptrdiff_t;
        using pointer = void;
        using reference = ValueType;

        Iterator() = default;
        Iterator(RangeIt pos, RangeIt end, Element separator, Element escaper)
            : done{pos == end}, pos{pos}, sep{pos}, end{end}, separator{separator}, escaper{escaper}
        {
            find_separator();
        }

        ValueType operator*() const
        {
            // The last piece may stop at end without a separator, and then sep must not be stepped
            // over.
            return {pos, (not include_separator or sep == end) ? sep : std::next(sep)};
        }

        Iterator& operator++()
        {
            advance();
            return *this;
        }
        Iterator operator++(int)
        {
            auto copy = *this;
            advance();
            return copy;
        }

        // pos alone cannot tell the end, because an empty piece after a final separator also has
        // pos == end; done separates the two. Finished iterators are equal whatever their pos.
        bool operator==(const Iterator& other) const
        {
            return (done and other.done) or (not done and not other.done and pos == other.pos);
        }

        bool done = true;
        RangeIt pos{};
        RangeIt sep{};
        RangeIt end{};
        Element separator{};
        Element escaper{};

    private:
        void advance()
        {
            if (sep == end)
            {
                done = true;
                return;
            }
            pos = std::next(sep);
            // Without include_separator the code goes on to an empty piece: "a,b," gives "a", "b"
            // and "" under split, but "a," and "b," under split_after.
            if (include_separator and pos == end)
            {
                done = true;
                return;
            }
            sep = pos;
            find_separator();
        }

        // Leaves sep on the next separator that counts, or at end. sep must be at the start of a
        // piece on entry, as the escape state starts afresh.
        void find_separator()
        {
            bool escaped = false;
            while (sep != end)
            {
                if (not escaped and *sep == separator) break;
                // An escaped escape character is inert, so pairs cancel out: with '\' as escaper
                // and ',' as separator, \, does not split, while \\, splits at the comma. If
                // escape is false, the state stays false and the escaper is not compared.
                escaped = escape and not escaped and *sep == escaper;
                ++sep;
            }
        }
    };

    Iterator begin() const
    {
        return {std::begin(m_range), std::end(m_range), m_separator, m_escaper};
    }
    Iterator end() const { return {std::end(m_range), std::end(m_range), m_separator, m_escaper}; }

    Range m_range;
    Element m_separator;
    Element m_escaper;
};

// SplitView with its settings bound, for view_factory.
template <bool escape, bool include_separator, typename Element, typename ValueType>
struct SplitOf
{
    // view_factory expects a template that takes types alone, while SplitView also takes bool
    // parameters; this alias takes the range and binds the rest.
    template <typename Range>
    using View = SplitView<Range, escape, include_separator, Element, ValueType>;
};

// ValueType comes first so that a caller can name it and still have Element deduced from the
// separator. The Element{} passed as escaper just fills the slot; with escape false it is not
// looked at.
template <typename ValueType = void, typename Element>
auto split(Element separator)
{
    return view_factory<SplitOf<false, false, Element, ValueType>::template View>(separator,
                                                                                  Element{});
}

template <typename ValueType = void, typename Element>
auto split(Element separator, Element escaper)
{
    return view_factory<SplitOf<true, false, Element, ValueType>::template View>(separator,
                                                                                 escaper);
}

// The pieces cover the range without gaps, so joining them in order gives back the whole input.
template <typename ValueType = void, typename Element>
auto split_after(Element separator)
{
    return view_factory<SplitOf<false, true, Element, ValueType>::template View>(separator,
                                                                                 Element{});
}

// The elements of each inner range in order; empty inner ranges add nothing.
template <typename Range>
struct FlattenedView
{
    using OuterIt = IteratorOf<const Range>;
    using InnerRange = decltype(*std::declval<OuterIt>());
    using InnerIt = IteratorOf<std::remove_reference_t<InnerRange>>;

    // Either m_outer is at its end, or m_inner stands on an element of *m_outer. Over {{}, {1, 2},
    // {}} begin() stands on 1, and the increment after 2 skips the last empty range and reaches
    // the end.
    struct Iterator
    {
        using iterator_category = std::forward_iterator_tag;
        using value_type = typename std::iterator_traits<InnerIt>::value_type;
        using difference_type = ptrdiff_t;
        using pointer = void;
        using reference = decltype(*std::declval<InnerIt>());

        Iterator() = default;
        Iterator(OuterIt outer, OuterIt outer_end) : m_outer{outer}, m_outer_end{outer_end}
        {
            find_next_inner();
        }

        decltype(auto) operator*() const { return *m_inner; }
        Iterator& operator++()
        {
            if (++m_inner == std::end(*m_outer))
            {
                ++m_outer;
                find_next_inner();
            }
            return *this;
        }
        Iterator operator++(int)
        {
            auto copy = *this;
            ++(*this);
            return copy;
        }
        bool operator==(const Iterator& other) const
        {
            // At the outer end m_inner is stale or default-constructed, so it is compared only
            // before that point.
            return m_outer == other.m_outer and
                   (m_outer == m_outer_end or m_inner == other.m_inner);
        }

    private:
        // Inner ranges must be references into the outer range (or views that
        // stay valid while the outer iterator points at them).
        void find_next_inner()
        {
            for (; m_outer != m_outer_end; ++m_outer)
            {
                m_inner = std::begin(*m_outer);
                if (m_inner != std::end(*m_outer)) return;
            }
        }

        OuterIt m_outer{};
        OuterIt m_outer_end{};
        InnerIt m_inner{};
    };

    Iterator begin() const { return {std::begin(m_range), std::end(m_range)}; }
    Iterator end() const { return {std::end(m_range), std::end(m_range)}; }

    Range m_range;
};

inline auto flatten()
{
    return view_factory<FlattenedView>();
}

// Walks the whole first range and then the second. Reference is the common type of both element
// references: int& with int& stays int&, and int& with const int& gives const int&.
template <typename Range1, typename Range2>
struct ConcatView
{
    using It1 = IteratorOf<const Range1>;
    using It2 = IteratorOf<const Range2>;
    using Reference =
        std::common_reference_t<decltype(*std::declval<It1>()), decltype(*std::declval<It2>())>;

    struct Iterator
    {
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_cvref_t<Reference>;
        using difference_type = ptrdiff_t;
        using pointer = void;
        using reference = Reference;

        Reference operator*() const
        {
            if (m_it1 != m_end1) return *m_it1;
            return *m_it2;
        }
        Iterator& operator++()
        {
            if (m_it1 != m_end1)
                ++m_it1;
            else
                ++m_it2;
            return *this;
        }
        Iterator operator++(int)
        {
            auto copy = *this;
            ++(*this);
            return copy;
        }
        // Both positions matter: throughout the first range m_it2 rests at the start of the
        // second, and from then on m_it1 rests at m_end1. With an empty second range m_it2 equals
        // its end from the start, and m_it1 decides.
        bool operator==(const Iterator& other) const
        {
            return m_it1 == other.m_it1 and m_it2 == other.m_it2;
        }

        It1 m_it1;
        // Kept in the iterator because comparing m_it1 with it tells which range is current, both
        // for reading and for stepping.
        It1 m_end1;
        It2 m_it2;
    };

    Iterator begin() const
    {
        return {std::begin(m_range1), std::end(m_range1), std::begin(m_range2)};
    }
    Iterator end() const { return {std::end(m_range1), std::end(m_range1), std::end(m_range2)}; }

    Range1 m_range1;
    Range2 m_range2;
};

template <typename Range1, typename Range2>
auto concatenated(Range1&& range1, Range2&& range2)
{
    return ConcatView<RangeHolder<Range1&&>, RangeHolder<Range2&&>>{std::forward<Range1>(range1),
                                                                    std::forward<Range2>(range2)};
}

// Returns std::end(range) when nothing is equal. The iterator points into the argument, so a
// temporary container must not be passed if the result is used later.
template <typename Range, typename T>
auto find(Range&& range, const T& value)
{
    return std::find(std::begin(range), std::end(range), value);
}

template <typename Range, typename Predicate>
auto find_if(Range&& range, Predicate predicate)
{
    return std::find_if(std::begin(range), std::end(range), predicate);
}

template <typename Range, typename T>
bool contains(Range&& range, const T& value)
{
    return find(range, value) != std::end(range);
}

template <typename Range, typename Predicate>
bool all_of(Range&& range, Predicate predicate)
{
    return std::all_of(std::begin(range), std::end(range), predicate);
}

template <typename Range, typename Predicate>
bool any_of(Range&& range, Predicate predicate)
{
    return std::any_of(std::begin(range), std::end(range), predicate);
}

// Shifts the kept elements to the front, in order, and returns the new logical end. The container
// keeps its size, so the caller must erase from there to the old end.
template <typename Range, typename Predicate>
auto remove_if(Range&& range, Predicate predicate)
{
    return std::remove_if(std::begin(range), std::end(range), predicate);
}

// Erases the first element equal to `value`, moving the last element into its
// place; order is not kept. Nothing happens when the value is absent.
template <typename Container, typename T>
void unordered_erase(Container& container, const T& value)
{
    auto it = find(container, value);
    if (it == container.end()) return;
    // Skips the move when the match is the last element, which would otherwise be moved onto
    // itself. Removing 2 from {1, 2, 3, 4} leaves {1, 4, 3}.
    if (it != std::prev(container.end())) *it = std::move(container.back());
    container.pop_back();
}

// Folds from the left, as op(op(init, a), b), and returns init for an empty range. The running
// value has the type of init, not that of the elements.
template <typename Range, typename Init, typename BinOp>
Init accumulate(Range&& range, Init init, BinOp op)
{
    return std::accumulate(std::begin(range), std::end(range), std::move(init), op);
}

// Calls `func` on the elements greatest first under `compare` (a less-than)
// until it was called `count` times, or, when it returns a bool, until it
// returned true `count` times; reorders the range in place, ordering only what
// it hands out.
template <typename Range, typename Compare, typename Func>
void for_n_best(Range&& range, size_t count, Compare compare, Func&& func)
{
    auto first = std::begin(range);
    auto last = std::end(range);
    // Puts the greatest element at first without sorting the rest, which saves work when count is
    // small.
    std::make_heap(first, last, compare);
    while (count != 0 and first != last)
    {
        if constexpr (std::is_same_v<decltype(func(*first)), bool>)
        {
            if (func(*first)) --count;
        }
        else
        {
            func(*first);
            --count;
        }
        // Runs after func, so the element is still in place during the call, and func must not
        // change how it compares, as pop_heap expects an intact heap. last-- passes the old end
        // and then leaves the handled element out of the heap. For {3, 9, 5} and count 2, func
        // gets 9 and then 5, and the range ends as {3, 5, 9}.
        std::pop_heap(first, last--, compare);
    }
}

template <typename Container>
auto gather()
{
    return ViewFactory{[](auto&& range)
                       {
                           using std::begin;
                           using std::end;
                           // Parentheses select the iterator-pair constructor; braces could pick
                           // an initializer_list constructor instead. The unqualified calls also
                           // find begin and end by argument-dependent lookup.
                           return Container(begin(range), end(range));
                       }};
}

// The first N elements as a fixed array. Too few elements throw
// ExceptionType(0); with `exact`, more than N throw ExceptionType(N).
template <typename ExceptionType, size_t N, bool exact = false>
auto static_gather()
{
    return ViewFactory{[](auto&& range)
                       {
                           using Range = decltype(range);
                           std::array<ValueOf<std::remove_reference_t<Range>>, N> result{};
                           auto it = std::begin(range);
                           auto end = std::end(range);
                           for (size_t i = 0; i < N; ++i, ++it)
                           {
                               if (it == end) throw ExceptionType{0};
                               result[i] = *it;
                           }
                           // After the loop, it stands behind the Nth element, so it != end means
                           // there are more. Without exact, extra elements are ignored.
                           if (exact and it != end) throw ExceptionType{N};
                           return result;
                       }};
}

} // namespace Jexmire
