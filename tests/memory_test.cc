// Memory accounting: what containers and UseMemoryDomain classes charge to
// their domains, and when.
#include "memory.hh"
#include "vector.hh"

#include <gtest/gtest.h>

using namespace Jexmire;

namespace
{

// Takes a copy of one domain's counters before and after an operation and compares the
// differences, because the counters are global and may already be non-zero. Bytes and live
// allocations must return to their start once memory is released, while the total count keeps the
// allocations made. Small types of known size turn element counts into exact byte counts, and
// separate domains keep the tests from mixing their charges.
MemoryStats stats(MemoryDomain domain)
{
    return memory_stats[(size_t)domain];
}

// Exactly 24 bytes, so ten reserved elements must charge 240.
struct Item24
{
    char bytes[24];
};

// The virtual destructor lets a delete through Base* pass the size of the real object to the
// class's deallocation, which the byte count depends on.
struct Base : UseMemoryDomain<MemoryDomain::Regex>
{
    virtual ~Base() = default;
    int a = 0;
};

struct Derived : Base
{
    // Makes Derived much larger than Base, so charging or releasing the static size would show.
    char extra[100] = {};
};

// Records the counters while an element is copied during a vector's growth.
MemoryStats seen_during_copy;

struct Spy
{
    Spy() = default;
    // Declaring a copy constructor suppresses the implicit move constructor, so a growing vector
    // has to copy and this runs while both blocks exist.
    Spy(const Spy&) { seen_during_copy = stats(MemoryDomain::Completion); }
    Spy& operator=(const Spy&) = default;
    // Keeps the size at one byte, which makes bytes equal to capacity.
    char byte = 0;
};

} // namespace

TEST(Memory, DomainNames)
{
    EXPECT_STREQ(domain_name(MemoryDomain::Undefined), "Undefined");
    EXPECT_STREQ(domain_name(MemoryDomain::String), "String");
    EXPECT_STREQ(domain_name(MemoryDomain::EnvVars), "EnvVars");
    EXPECT_STREQ(domain_name(MemoryDomain::WordDB), "WordDB");
    EXPECT_STREQ(domain_name(MemoryDomain::Regex), "Regex");
    EXPECT_STREQ(domain_name(MemoryDomain::Count), "Undefined");
    // The same value as Count, the first one past the named domains. This and the values far
    // outside on both sides must give a name rather than index past the table.
    EXPECT_STREQ(domain_name((MemoryDomain)24), "Undefined");
    EXPECT_STREQ(domain_name((MemoryDomain)1000), "Undefined");
    EXPECT_STREQ(domain_name((MemoryDomain)-1), "Undefined");
    EXPECT_EQ((int)MemoryDomain::Count, 24);
}

// The inner block ends the vector's life, so the last snapshot sees its memory released: bytes and
// live count are back, but the total stays one higher.
TEST(Memory, VectorReserveAndRelease)
{
    const MemoryStats before = stats(MemoryDomain::Options);
    {
        Vector<Item24, MemoryDomain::Options> vec;
        vec.reserve(10);
        const MemoryStats during = stats(MemoryDomain::Options);
        EXPECT_EQ(during.allocated_bytes, before.allocated_bytes + 240);
        EXPECT_EQ(during.allocation_count, before.allocation_count + 1);
        EXPECT_EQ(during.total_allocation_count, before.total_allocation_count + 1);
    }
    const MemoryStats after = stats(MemoryDomain::Options);
    EXPECT_EQ(after.allocated_bytes, before.allocated_bytes);
    EXPECT_EQ(after.allocation_count, before.allocation_count);
    EXPECT_EQ(after.total_allocation_count, before.total_allocation_count + 1);
}

TEST(Memory, GrowthChargesTheNewBlockBeforeReleasingTheOld)
{
    const MemoryStats before = stats(MemoryDomain::Completion);
    Vector<Spy, MemoryDomain::Completion> vec;
    // Charges one byte; emplace_back then fits without growing, and reserve(2) adds a block of
    // two. During the copy that makes 1 + 2 = 3 bytes in two blocks, and afterwards 2 bytes in
    // one.
    vec.reserve(1);
    vec.emplace_back();
    vec.reserve(2);
    // Both blocks were counted while the element was copied.
    EXPECT_EQ(seen_during_copy.allocated_bytes, before.allocated_bytes + 3);
    EXPECT_EQ(seen_during_copy.allocation_count, before.allocation_count + 2);
    const MemoryStats after = stats(MemoryDomain::Completion);
    EXPECT_EQ(after.allocated_bytes, before.allocated_bytes + 2);
    EXPECT_EQ(after.allocation_count, before.allocation_count + 1);
    EXPECT_EQ(after.total_allocation_count, before.total_allocation_count + 2);
}

TEST(Memory, UseMemoryDomainChargesTheDynamicSize)
{
    const MemoryStats before = stats(MemoryDomain::Regex);

    // Placement new uses memory the caller already has, so no counter may move. The buffer needs
    // Derived's alignment because an unsigned char array has none of its own to offer.
    alignas(Derived) unsigned char storage[sizeof(Derived)];
    Derived* placed = new (storage) Derived;
    EXPECT_EQ(stats(MemoryDomain::Regex).allocated_bytes, before.allocated_bytes);
    EXPECT_EQ(stats(MemoryDomain::Regex).total_allocation_count, before.total_allocation_count);
    // Called by hand because delete would try to free the stack buffer.
    placed->~Derived();

    Base* object = new Derived;
    EXPECT_EQ(stats(MemoryDomain::Regex).allocated_bytes, before.allocated_bytes + sizeof(Derived));
    EXPECT_EQ(stats(MemoryDomain::Regex).allocation_count, before.allocation_count + 1);
    delete object;
    EXPECT_EQ(stats(MemoryDomain::Regex).allocated_bytes, before.allocated_bytes);
    EXPECT_EQ(stats(MemoryDomain::Regex).allocation_count, before.allocation_count);
    EXPECT_EQ(stats(MemoryDomain::Regex).total_allocation_count, before.total_allocation_count + 1);

    Base* array = new Base[3];
    // At least, not exactly: an array whose elements have a non-trivial destructor may carry its
    // length in extra bytes. The release below must still subtract the same amount, whatever it
    // was.
    EXPECT_GE(stats(MemoryDomain::Regex).allocated_bytes,
              before.allocated_bytes + 3 * sizeof(Base));
    delete[] array;
    EXPECT_EQ(stats(MemoryDomain::Regex).allocated_bytes, before.allocated_bytes);
    EXPECT_EQ(stats(MemoryDomain::Regex).allocation_count, before.allocation_count);
}

TEST(Memory, AllocatorRebindsWithinItsDomain)
{
    using Alloc = Allocator<int, MemoryDomain::Faces>;
    using Rebound = std::allocator_traits<Alloc>::rebind_alloc<double>;
    // The domain is a non-type parameter, which the standard's default rebinding does not handle,
    // so the allocator must supply its own. Losing the domain here would charge a container's
    // internal nodes elsewhere.
    static_assert(std::is_same_v<Rebound, Allocator<double, MemoryDomain::Faces>>);
    static_assert(std::is_empty_v<Alloc>);
    // Equality across the two types means that memory from one may be released through the other.
    EXPECT_TRUE(Alloc{} == Rebound{Alloc{}});

    const MemoryStats before = stats(MemoryDomain::Faces);
    Rebound rebound{Alloc{}};
    double* block = rebound.allocate(4);
    // Four doubles of 8 bytes each.
    EXPECT_EQ(stats(MemoryDomain::Faces).allocated_bytes, before.allocated_bytes + 32);
    rebound.deallocate(block, 4);
    EXPECT_EQ(stats(MemoryDomain::Faces).allocated_bytes, before.allocated_bytes);
}

// AddressSanitizer aborts on such a request instead of throwing.
#if defined(__SANITIZE_ADDRESS__)
#define JEX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse the call, even
// behind a defined() check in the same condition.
#define JEX_ASAN 1
#endif
#endif

#ifndef JEX_ASAN
TEST(Memory, FailedAllocationLeavesCountersUnchanged)
{
    const MemoryStats before = stats(MemoryDomain::Hooks);
    Allocator<char, MemoryDomain::Hooks> alloc;
    // With char elements this asks for 2^62 bytes, more than can be provided, without overflowing
    // a size calculation. The counters may therefore not keep a charge for a request that throws.
    EXPECT_THROW(alloc.allocate((size_t)1 << 62), std::bad_alloc);
    EXPECT_EQ(stats(MemoryDomain::Hooks).allocated_bytes, before.allocated_bytes);
    EXPECT_EQ(stats(MemoryDomain::Hooks).allocation_count, before.allocation_count);
    EXPECT_EQ(stats(MemoryDomain::Hooks).total_allocation_count, before.total_allocation_count);
}
#endif
