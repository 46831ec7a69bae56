// UniquePtr: single ownership of one heap object (or heap array). Not copyable;
// moving leaves the source null. Header-only; depends on the standard library.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace Jexmire
{

// Ownership moves by release() on the source followed by construction or reset() on the target, so
// two owners never hold one pointer along the way. Freeing happens in destroy() alone, which the
// destructor, reset() and assignment of null all reach. The concept admits conversions such as
// derived to base; the object is then deleted through the base type, which therefore needs a
// virtual destructor.
template <typename Other, typename Elem>
concept PointerConvertibleTo = std::is_convertible_v<Other*, Elem*>;

template <typename Type>
class UniquePtr
{
    using Elem = std::remove_extent_t<Type>;

public:
    constexpr UniquePtr() noexcept : m_ptr(nullptr) {}
    constexpr UniquePtr(std::nullptr_t) noexcept : m_ptr(nullptr) {}
    // Takes ownership of `ptr`.
    explicit UniquePtr(Elem* ptr) noexcept : m_ptr(ptr) {}

    UniquePtr(const UniquePtr&) = delete;
    UniquePtr& operator=(const UniquePtr&) = delete;

    template <PointerConvertibleTo<Elem> Other>
    UniquePtr(UniquePtr<Other>&& other) noexcept : m_ptr(other.release())
    {
    }

    UniquePtr(UniquePtr&& other) noexcept : m_ptr(other.release()) {}

    template <PointerConvertibleTo<Elem> Other>
    UniquePtr& operator=(UniquePtr<Other>&& other) noexcept
    {
        // The source is already null when the old object's destructor runs, since the argument is
        // evaluated first.
        reset(other.release());
        return *this;
    }

    UniquePtr& operator=(UniquePtr&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }

    UniquePtr& operator=(std::nullptr_t) noexcept
    {
        destroy();
        return *this;
    }

    ~UniquePtr() { destroy(); }

    Elem* get() const noexcept { return m_ptr; }
    Elem* operator->() const noexcept { return m_ptr; }
    Elem& operator*() const noexcept { return *m_ptr; }
    // The array length is not stored, so the caller must keep i in range.
    Elem& operator[](size_t i) const noexcept requires std::is_array_v<Type> { return m_ptr[i]; }

    explicit operator bool() const noexcept { return m_ptr != nullptr; }

    friend bool operator==(const UniquePtr& lhs, const Elem* rhs) { return lhs.m_ptr == rhs; }
    friend bool operator==(const UniquePtr& lhs, const UniquePtr& rhs)
    {
        return lhs.m_ptr == rhs.m_ptr;
    }

    // The caller owns the returned pointer.
    [[nodiscard]] Elem* release() noexcept { return std::exchange(m_ptr, nullptr); }

    // Destroys the current object first, then takes `ptr`.
    void reset(Elem* ptr = nullptr) noexcept
    {
        // The pointer passed in must not be the one already held, as it would be deleted here and
        // then stored.
        destroy();
        m_ptr = ptr;
    }

    void destroy() noexcept
    {
        // Memory from new[] must go back through delete[]; deleting null does nothing, so empty
        // and moved-from owners need no test.
        if constexpr (std::is_array_v<Type>)
            delete[] m_ptr;
        else
            delete m_ptr;
        m_ptr = nullptr;
    }

private:
    Elem* m_ptr;
};

template <typename Type, typename... Args>
UniquePtr<Type> make_unique_ptr(Args&&... args)
{
    static_assert(not std::is_array_v<Type>, "arrays are made with new[]");
    // If the constructor throws, the new expression frees the storage itself.
    return UniquePtr<Type>(new Type(std::forward<Args>(args)...));
}

} // namespace Jexmire
