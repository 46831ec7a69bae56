// RefPtr: a pointer that reports every change of pointee to a policy, and
// RefCountable with its counting policy for intrusively counted objects.
// Not thread-safe: counts are plain integers. Depends on the standard library.
#pragma once

#include <cstddef>
#include <utility>

namespace Jexmire
{

// Base of reference-counted objects: deleted through the virtual destructor
// when the last counting RefPtr lets go.
struct RefCountable
{
    RefCountable() = default;
    RefCountable(const RefCountable&) {}
    RefCountable& operator=(const RefCountable&) { return *this; }
    virtual ~RefCountable() = default;

    int refcount = 0;
};

struct RefCountablePolicy
{
    static void inc_ref(RefCountable* ptr, void*) noexcept { ++ptr->refcount; }
    static void dec_ref(RefCountable* ptr, void*) noexcept
    {
        if (--ptr->refcount == 0) delete ptr;
    }
    static void ptr_moved(RefCountable*, void*, void*) noexcept {}
};

// Invariant: when m_ptr is not null, the policy has seen exactly one inc_ref
// for this holder that no dec_ref has balanced yet.
template <typename T, typename Policy = RefCountablePolicy>
class RefPtr
{
public:
    RefPtr() = default;
    RefPtr(std::nullptr_t) {}
    explicit RefPtr(T* ptr) : m_ptr(ptr) { acquire(); }
    ~RefPtr() { release(); }

    RefPtr(const RefPtr& other) : m_ptr(other.m_ptr) { acquire(); }
    RefPtr(RefPtr&& other) noexcept : m_ptr(other.m_ptr)
    {
        other.m_ptr = nullptr;
        moved(&other);
    }

    RefPtr& operator=(const RefPtr& other)
    {
        if (other.m_ptr != m_ptr)
        {
            release();
            m_ptr = other.m_ptr;
            acquire();
        }
        return *this;
    }

    RefPtr& operator=(RefPtr&& other)
    {
        if (this == &other) return *this;
        release();
        m_ptr = other.m_ptr;
        other.m_ptr = nullptr;
        moved(&other);
        return *this;
    }

    RefPtr& operator=(T* ptr)
    {
        reset(ptr);
        return *this;
    }

    void reset(T* ptr = nullptr)
    {
        if (ptr == m_ptr) return;
        release();
        m_ptr = ptr;
        acquire();
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }

    explicit operator bool() const { return m_ptr != nullptr; }

    friend bool operator==(const RefPtr& lhs, const RefPtr& rhs) { return lhs.m_ptr == rhs.m_ptr; }
    friend bool operator==(const RefPtr& lhs, const T* rhs) { return lhs.m_ptr == rhs; }

private:
    void acquire()
    {
        if (m_ptr) Policy::inc_ref(m_ptr, this);
    }

    void release()
    {
        if (m_ptr) Policy::dec_ref(m_ptr, this);
    }

    void moved(void* from)
    {
        if (m_ptr) Policy::ptr_moved(m_ptr, from, this);
    }

    T* m_ptr = nullptr;
};

} // namespace Jexmire
