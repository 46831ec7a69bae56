// Owning and non-owning callables: empty calls, copies, moves, and that
// stateless callables allocate nothing.
#include "function.hh"

#include <gtest/gtest.h>

#include <new>

using namespace Jexmire;

namespace
{

// Raised by the replaced operator new below. Tests compare it before and after a stretch of code,
// as its absolute value also includes allocations made elsewhere.
int allocations = 0;

int twice(int x)
{
    return 2 * x;
}

} // namespace

void* operator new(size_t size)
{
    ++allocations;
    if (void* ptr = malloc(size)) return ptr;
    throw std::bad_alloc{};
}

// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* ptr) noexcept
{
    free(ptr);
}
void operator delete(void* ptr, size_t) noexcept
{
    free(ptr);
}

TEST(Function, EmptyAndMoved)
{
    Function<int(int)> empty;
    EXPECT_FALSE(empty);
    try
    {
        empty(1);
        FAIL() << "no error";
    }
    catch (runtime_error& error)
    {
        EXPECT_EQ(error.what(), "called an empty function");
    }

    int offset = 10;
    Function<int(int)> source = [offset](int x) { return x + offset; };
    empty = std::move(source);
    EXPECT_TRUE(empty);
    // A moved-from Function must test as empty, a stronger promise than std::function gives.
    EXPECT_FALSE(source);
    EXPECT_EQ(empty(1), 11);
}

TEST(Function, CopiesAreIndependent)
{
    Function<int()> counter = [count = 0]() mutable { return ++count; };
    EXPECT_EQ(counter(), 1);
    // The copy takes the count as it stands, 1, and then advances alone to 3 while the original
    // goes to 2.
    Function<int()> copy = counter;
    EXPECT_EQ(copy(), 2);
    EXPECT_EQ(copy(), 3);
    EXPECT_EQ(counter(), 2);
    // Assignment replaces the copy's count of 3 with the original's 2, so its next call gives 3,
    // not 4.
    copy = counter;
    EXPECT_EQ(copy(), 3);

    const int before = allocations;
    Function<int(int)> plain = twice;
    Function<int(int)> stateless = [](int x) { return x + 1; };
    Function<int(int)> plain_copy = plain;
    // Checked before the calls and after copying, so building and copying are both covered.
    EXPECT_EQ(allocations, before);
    EXPECT_EQ(plain_copy(4), 8);
    EXPECT_EQ(stateless(4), 5);
}

TEST(Function, MoveOnlyAndReference)
{
    struct MoveOnly
    {
        MoveOnly() = default;
        MoveOnly(MoveOnly&&) = default;
        int operator()() { return 7; }
        // The unique_ptr member rules out copying, so the wrapper has to work by moves alone.
        std::unique_ptr<int> state;
    };
    MoveOnlyFunction<int()> func = MoveOnly{};
    MoveOnlyFunction<int()> moved = std::move(func);
    EXPECT_EQ(moved(), 7);
    EXPECT_FALSE(func);

    int total = 0;
    // Named so that it outlives the reference, which does not own it.
    auto add = [&](int x) { total += x; };
    const int before = allocations;
    FunctionRef<void(int)> ref = add;
    ref(3);
    ref(4);
    EXPECT_EQ(total, 7);
    EXPECT_EQ(allocations, before);
}
