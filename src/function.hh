// Callables: Function and MoveOnlyFunction own a type-erased callable through
// a three-entry operations table; FunctionRef refers to a callable that the
// caller keeps alive for the duration of the call. Depends on the errors.
#pragma once

#include "exception.hh"

#include <type_traits>
#include <utility>

namespace Jexmire
{

template <typename Res, typename... Args>
struct FunctionVTable
{
    Res (*call)(void* target, Args... args);
    void* (*clone)(void* target);
    void (*destroy)(void* target);
};

[[noreturn]] void throw_empty_function_call();

// A callable that a function of signature Res(Args...) can hold, other than
// such a function itself.
template <typename Target, typename Self, typename Res, typename... Args>
concept StorableCallable = not std::is_base_of_v<Self, std::decay_t<Target>> and
                           std::is_invocable_r_v<Res, std::decay_t<Target>&, Args...>;

// Invariant: m_vtable is never null; an empty function holds unset_vtable, so
// calling it throws instead of following a null pointer.
template <bool Copyable, typename Signature>
class FunctionImpl;

template <bool Copyable, typename Res, typename... Args>
class FunctionImpl<Copyable, Res(Args...)>
{
    using VTable = FunctionVTable<Res, Args...>;

public:
    FunctionImpl() = default;

    template <StorableCallable<FunctionImpl, Res, Args...> Target>
    FunctionImpl(Target&& target)
    {
        using Decayed = std::decay_t<Target>;
        using FuncPtr = Res (*)(Args...);
        if constexpr (std::is_convertible_v<Decayed, FuncPtr>)
        {
            // No state: keep the function pointer itself, nothing allocated.
            FuncPtr func = target;
            m_target = reinterpret_cast<void*>(func);
            m_vtable = &vtable_for_func;
        }
        else
        {
            static_assert(not Copyable or std::is_copy_constructible_v<Decayed>,
                          "a copyable function needs a copyable callable");
            m_target = new Decayed(std::forward<Target>(target));
            m_vtable = &vtable_for<Decayed>;
        }
    }

    FunctionImpl(const FunctionImpl& other) requires Copyable
        : m_target(other.m_vtable->clone(other.m_target)),
          m_vtable(other.m_vtable)
    {
    }

    FunctionImpl(FunctionImpl&& other) noexcept
        : m_target(std::exchange(other.m_target, nullptr)),
          m_vtable(std::exchange(other.m_vtable, &unset_vtable))
    {
    }

    ~FunctionImpl() { m_vtable->destroy(m_target); }

    FunctionImpl& operator=(const FunctionImpl& other) requires Copyable
    {
        if (this == &other) return *this;
        void* new_target = other.m_vtable->clone(other.m_target);
        m_vtable->destroy(m_target);
        m_target = new_target;
        m_vtable = other.m_vtable;
        return *this;
    }

    FunctionImpl& operator=(FunctionImpl&& other) noexcept
    {
        if (this == &other) return *this;
        m_vtable->destroy(m_target);
        m_target = std::exchange(other.m_target, nullptr);
        m_vtable = std::exchange(other.m_vtable, &unset_vtable);
        return *this;
    }

    // Throws runtime_error "called an empty function" when empty.
    Res operator()(Args... args) const
    {
        return m_vtable->call(m_target, std::forward<Args>(args)...);
    }

    explicit operator bool() const { return m_vtable != &unset_vtable; }

private:
    static constexpr VTable unset_vtable = {
        .call = [](void*, Args...) -> Res { throw_empty_function_call(); },
        .clone = [](void*) -> void* { return nullptr; },
        .destroy = [](void*) {},
    };

    static constexpr VTable vtable_for_func = {
        .call = [](void* target, Args... args) -> Res
        { return reinterpret_cast<Res (*)(Args...)>(target)(std::forward<Args>(args)...); },
        .clone = [](void* target) -> void* { return target; },
        .destroy = [](void*) {},
    };

    template <typename Target>
    static constexpr VTable vtable_for = {
        .call = [](void* target, Args... args) -> Res
        { return (*static_cast<Target*>(target))(std::forward<Args>(args)...); },
        .clone = [](void* target) -> void*
        {
            if constexpr (std::is_copy_constructible_v<Target>)
                return new Target(*static_cast<const Target*>(target));
            else
                return nullptr; // never called: only copyable functions clone
        },
        .destroy = [](void* target) { delete static_cast<Target*>(target); },
    };

    void* m_target = nullptr;
    const VTable* m_vtable = &unset_vtable;
};

template <typename Signature>
using Function = FunctionImpl<true, Signature>;

template <typename Signature>
using MoveOnlyFunction = FunctionImpl<false, Signature>;

// Two words, never allocates. The referred callable must outlive every call.
template <typename Signature>
class FunctionRef;

template <typename Res, typename... Args>
class FunctionRef<Res(Args...)>
{
public:
    template <StorableCallable<FunctionRef, Res, Args...> Target>
    FunctionRef(Target&& target)
        : m_target(const_cast<void*>(static_cast<const void*>(std::addressof(target)))),
          m_invoker(
              [](void* target, Args... args) -> Res {
                  return (*static_cast<std::remove_reference_t<Target>*>(target))(
                      std::forward<Args>(args)...);
              })
    {
    }

    Res operator()(Args... args) const { return m_invoker(m_target, std::forward<Args>(args)...); }

private:
    void* m_target;
    Res (*m_invoker)(void*, Args...);
};

} // namespace Jexmire
