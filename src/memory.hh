// Memory accounting: the domains every container allocation is charged to, the
// program-wide counters, the stateless allocator that charges them, and a base
// class that gives a type its own charging operator new/delete.
// Depends on nothing but the standard library.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace Jexmire
{

enum class MemoryDomain : int
{
    Undefined,
    String,
    SharedString,
    BufferContent,
    BufferMeta,
    Options,
    Highlight,
    Regions,
    Display,
    Mapping,
    Commands,
    Hooks,
    Aliases,
    EnvVars,
    Faces,
    Values,
    Registers,
    Client,
    WordDB,
    Selections,
    Remote,
    Events,
    Completion,
    Regex,
    Count
};

// Returns a static, nul-terminated name; "Undefined" for Count and for any
// value out of range.
inline const char* domain_name(MemoryDomain domain)
{
    switch (domain)
    {
    case MemoryDomain::Undefined:
        return "Undefined";
    case MemoryDomain::String:
        return "String";
    case MemoryDomain::SharedString:
        return "SharedString";
    case MemoryDomain::BufferContent:
        return "BufferContent";
    case MemoryDomain::BufferMeta:
        return "BufferMeta";
    case MemoryDomain::Options:
        return "Options";
    case MemoryDomain::Highlight:
        return "Highlight";
    case MemoryDomain::Regions:
        return "Regions";
    case MemoryDomain::Display:
        return "Display";
    case MemoryDomain::Mapping:
        return "Mapping";
    case MemoryDomain::Commands:
        return "Commands";
    case MemoryDomain::Hooks:
        return "Hooks";
    case MemoryDomain::Aliases:
        return "Aliases";
    case MemoryDomain::EnvVars:
        return "EnvVars";
    case MemoryDomain::Faces:
        return "Faces";
    case MemoryDomain::Values:
        return "Values";
    case MemoryDomain::Registers:
        return "Registers";
    case MemoryDomain::Client:
        return "Client";
    case MemoryDomain::WordDB:
        return "WordDB";
    case MemoryDomain::Selections:
        return "Selections";
    case MemoryDomain::Remote:
        return "Remote";
    case MemoryDomain::Events:
        return "Events";
    case MemoryDomain::Completion:
        return "Completion";
    case MemoryDomain::Regex:
        return "Regex";
    case MemoryDomain::Count:
        break;
    }
    return "Undefined";
}

// Counters of one domain. Invariant: allocated_bytes and allocation_count are
// the sums over the domain's live charges; total_allocation_count never
// decreases.
struct MemoryStats
{
    size_t allocated_bytes;
    size_t allocation_count;
    size_t total_allocation_count;
};

// Indexed by the domain's value; zero at start, never reset. The process is
// single-threaded, so the counters are plain integers.
extern MemoryStats memory_stats[(size_t)MemoryDomain::Count];

inline void on_alloc(MemoryDomain domain, size_t size) noexcept
{
    auto& stats = memory_stats[(size_t)domain];
    stats.allocated_bytes += size;
    ++stats.allocation_count;
    ++stats.total_allocation_count;
}

inline void on_dealloc(MemoryDomain domain, size_t size) noexcept
{
    auto& stats = memory_stats[(size_t)domain];
    stats.allocated_bytes -= size;
    --stats.allocation_count;
}

// Stateless standard allocator charging `domain` with the bytes requested
// (not what the system allocator hands out). Any two instances are
// interchangeable. Allocation failure throws std::bad_alloc, after which the
// counters are back where they were.
template <typename T, MemoryDomain domain>
struct Allocator
{
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    template <typename U>
    struct rebind
    {
        using other = Allocator<U, domain>;
    };

    Allocator() = default;
    template <typename U>
    constexpr Allocator(const Allocator<U, domain>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        const size_t size = sizeof(T) * n;
        on_alloc(domain, size);
        try
        {
            return static_cast<T*>(::operator new(size));
        }
        catch (...)
        {
            on_dealloc(domain, size);
            memory_stats[(size_t)domain].total_allocation_count -= 1;
            throw;
        }
    }

    void deallocate(T* ptr, size_t n) noexcept
    {
        const size_t size = sizeof(T) * n;
        on_dealloc(domain, size);
        ::operator delete(ptr);
    }

    template <typename U>
    constexpr bool operator==(const Allocator<U, domain>&) const noexcept
    {
        return true;
    }
};

// Empty base giving a class class-level operators that charge domain `d`.
// operator delete receives the size of the dynamic type (through a virtual
// destructor), so a release gives back exactly what the creation charged.
template <MemoryDomain d>
struct UseMemoryDomain
{
    static constexpr MemoryDomain domain = d;

    static void* operator new(size_t size)
    {
        on_alloc(d, size);
        return ::operator new(size);
    }

    static void* operator new[](size_t size)
    {
        on_alloc(d, size);
        return ::operator new(size);
    }

    static void* operator new(size_t, void* ptr) noexcept { return ptr; }

    static void operator delete(void* ptr, size_t size) noexcept
    {
        on_dealloc(d, size);
        ::operator delete(ptr);
    }

    static void operator delete[](void* ptr, size_t size) noexcept
    {
        on_dealloc(d, size);
        ::operator delete(ptr);
    }
};

} // namespace Jexmire
