// Optional: a value that may be absent, constructed in place when set.
// Dereferencing an empty Optional is the caller's error; nothing checks it.
// Header-only; depends on nothing but the standard library.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace Jexmire
{

template <typename T>
class Optional
{
public:
    constexpr Optional() : m_empty{}, m_valid(false) {}
    Optional(const T& other) : m_valid(true) { new (&m_value) T(other); }
    Optional(T&& other) : m_valid(true) { new (&m_value) T(std::move(other)); }

    Optional(const Optional& other) : m_valid(other.m_valid)
    {
        if (m_valid) new (&m_value) T(other.m_value);
    }

    Optional(Optional&& other) noexcept(noexcept(new ((void*)0) T(std::declval<T&&>())))
        : m_valid(other.m_valid)
    {
        if (m_valid) new (&m_value) T(std::move(other.m_value));
    }

    Optional& operator=(const Optional& other)
    {
        if (this == &other) return *this;
        destruct_ifn();
        // Valid only once constructed: a throwing copy leaves it empty.
        if (other.m_valid)
        {
            new (&m_value) T(other.m_value);
            m_valid = true;
        }
        return *this;
    }

    Optional& operator=(Optional&& other)
    {
        if (this == &other) return *this;
        destruct_ifn();
        if (other.m_valid)
        {
            new (&m_value) T(std::move(other.m_value));
            m_valid = true;
        }
        return *this;
    }

    ~Optional() { destruct_ifn(); }

    constexpr explicit operator bool() const noexcept { return m_valid; }

    bool operator==(const Optional& other) const
    {
        return m_valid == other.m_valid and (not m_valid or m_value == other.m_value);
    }

    // Destroys any held value, then builds a new one from the arguments.
    template <typename... Args>
    T& emplace(Args&&... args)
    {
        destruct_ifn();
        new (&m_value) T{std::forward<Args>(args)...};
        m_valid = true;
        return m_value;
    }

    T& operator*() { return m_value; }
    const T& operator*() const { return m_value; }

    T* operator->() { return &m_value; }
    const T* operator->() const { return &m_value; }

    // Empty stays empty; otherwise the function's result on the value.
    template <typename Func>
    auto map(Func&& f) const -> Optional<std::decay_t<std::invoke_result_t<Func, const T&>>>
    {
        if (not m_valid) return {};
        return {f(m_value)};
    }

    template <typename U>
    Optional<U> cast() const
    {
        if (not m_valid) return {};
        return {U(m_value)};
    }

    template <typename U>
    T value_or(U&& fallback) const
    {
        return m_valid ? m_value : T{std::forward<U>(fallback)};
    }

    // The function runs only when the Optional is empty.
    template <typename Func>
    T value_or_compute(Func&& f) const
    {
        return m_valid ? m_value : f();
    }

    void reset() { destruct_ifn(); }

private:
    void destruct_ifn()
    {
        if (m_valid) m_value.~T();
        m_valid = false;
    }

    struct Empty
    {
    };
    union
    {
        Empty m_empty;
        T m_value;
    };
    bool m_valid;
};

} // namespace Jexmire
