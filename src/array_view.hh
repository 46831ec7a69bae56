// ArrayView: a non-owning view of a contiguous run of elements owned elsewhere,
// and Array, a fixed-size array usable in constant expressions (name tables).
// The viewed storage must outlive the view. Header-only; depends on nothing
// but the standard library.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>

namespace Jexmire
{

template <typename Iterator, typename T>
concept ContiguousIteratorOf =
    std::contiguous_iterator<Iterator> and not std::is_pointer_v<Iterator> and
    std::is_convertible_v<std::remove_reference_t<std::iter_reference_t<Iterator>> (*)[], T (*)[]>;

template <typename Container, typename T>
concept ContiguousContainerOf =
    std::is_convertible_v<decltype(std::declval<Container&>().data()), T*> and
    std::is_integral_v<decltype(std::declval<Container&>().size())>;

// Views elements of type T (const T for read-only views). Indexing is unchecked:
// an index out of range is the caller's error.
template <typename T>
class ArrayView
{
public:
    using value_type = std::remove_cv_t<T>;
    using size_t = std::size_t;
    using iterator = T*;
    using const_iterator = T*;
    using reverse_iterator = std::reverse_iterator<T*>;

    constexpr ArrayView() : m_pointer(nullptr), m_size(0) {}

    constexpr ArrayView(T& element) : m_pointer(&element), m_size(1) {}

    constexpr ArrayView(T* pointer, size_t size) : m_pointer(pointer), m_size(size) {}

    constexpr ArrayView(T* begin, T* end) : m_pointer(begin), m_size(end - begin) {}

    template <ContiguousIteratorOf<T> Iterator>
    constexpr ArrayView(const Iterator& begin, const Iterator& end)
        : m_pointer(std::to_address(begin)), m_size(end - begin)
    {
    }

    template <size_t N>
    constexpr ArrayView(T (&array)[N]) : m_pointer(array), m_size(N)
    {
    }

    // Any contiguous container: a Vector, a std::array, a String...
    template <ContiguousContainerOf<T> Container>
    constexpr ArrayView(Container&& container)
        : m_pointer(container.data()), m_size(static_cast<size_t>(container.size()))
    {
    }

    // The list's elements live only until the end of the full expression, which
    // is what a parameter of this type needs.
#if defined(__GNUC__) and not defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
    constexpr ArrayView(std::initializer_list<value_type> list) requires std::is_const_v<T>
        : m_pointer(list.begin()), m_size(list.size())
    {
    }
#if defined(__GNUC__) and not defined(__clang__)
#pragma GCC diagnostic pop
#endif

    constexpr T* pointer() const
    {
        return m_pointer;
    }
    constexpr size_t size() const
    {
        return m_size;
    }

    constexpr T& operator[](size_t n) const
    {
        return *(m_pointer + n);
    }

    constexpr T* begin() const
    {
        return m_pointer;
    }
    constexpr T* end() const
    {
        return m_pointer + m_size;
    }

    constexpr reverse_iterator rbegin() const
    {
        return reverse_iterator(m_pointer + m_size);
    }
    constexpr reverse_iterator rend() const
    {
        return reverse_iterator(m_pointer);
    }

    constexpr T& front() const
    {
        return *m_pointer;
    }
    constexpr T& back() const
    {
        return *(m_pointer + m_size - 1);
    }

    constexpr bool empty() const
    {
        return m_size == 0;
    }

    // Clamps the start to the size and the count to what remains after it, so an
    // out-of-range request gives an empty or shorter view.
    constexpr ArrayView subrange(size_t first, size_t count = -1) const
    {
        auto min = [](size_t a, size_t b) { return a < b ? a : b; };
        const size_t start = min(first, m_size);
        return ArrayView(m_pointer + start, min(count, m_size - start));
    }

private:
    T* m_pointer;
    size_t m_size;
};

template <typename T>
using ConstArrayView = ArrayView<const T>;

// N values held in place; indexing is unchecked like ArrayView's.
template <typename T, size_t N>
struct Array
{
    constexpr size_t size() const { return N; }
    constexpr T* data() { return m_data; }
    constexpr const T* data() const { return m_data; }
    constexpr T& operator[](size_t i) { return m_data[i]; }
    constexpr const T& operator[](size_t i) const { return m_data[i]; }
    constexpr T* begin() { return m_data; }
    constexpr T* end() { return m_data + N; }
    constexpr const T* begin() const { return m_data; }
    constexpr const T* end() const { return m_data + N; }

    T m_data[N];
};

template <typename T, typename... U>
Array(T, U...) -> Array<T, 1 + sizeof...(U)>;

} // namespace Jexmire
