// OnScopeEnd: runs a function when it goes out of scope, unless disarmed.
// Moving it hands the duty to the new object. Depends on the standard library.
#pragma once

#include <utility>

namespace Jexmire
{

template <typename Func>
class OnScopeEnd
{
public:
    [[gnu::always_inline]] OnScopeEnd(Func func) : m_valid(true), m_func(std::move(func)) {}

    [[gnu::always_inline]] OnScopeEnd(OnScopeEnd&& other)
        : m_valid(std::exchange(other.m_valid, false)), m_func(std::move(other.m_func))
    {
    }

    OnScopeEnd(const OnScopeEnd&) = delete;
    OnScopeEnd& operator=(const OnScopeEnd&) = delete;
    OnScopeEnd& operator=(OnScopeEnd&&) = delete;

    [[gnu::always_inline]] ~OnScopeEnd() noexcept(noexcept(std::declval<Func>()()))
    {
        if (m_valid) m_func();
    }

    // Runs the function now; it will not run again at scope end.
    void trigger()
    {
        if (std::exchange(m_valid, false)) m_func();
    }

private:
    bool m_valid;
    Func m_func;
};

template <typename T>
OnScopeEnd<T> on_scope_end(T t)
{
    return OnScopeEnd<T>{std::move(t)};
}

} // namespace Jexmire
