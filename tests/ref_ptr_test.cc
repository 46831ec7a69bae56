// Owning and intrusive pointers: counting, identity, single deletion, and the
// transfer of ownership on moves; with the small scope helpers.
#include "nested_bool.hh"
#include "on_scope_end.hh"
#include "ref_ptr.hh"
#include "safe_ptr.hh"
#include "singleton.hh"
#include "unique_ptr.hh"
#include "algorithm.hh"

#include <gtest/gtest.h>

#include <string>

using namespace Jexmire;

namespace
{

// Bumps the test's own counter from its destructor, through a reference, so that counter must
// outlive the object.
struct Counted : RefCountable
{
    explicit Counted(int& deletions) : deletions(deletions) {}
    ~Counted() override { ++deletions; }
    int& deletions;
};

// The virtual destructor is what lets a delete through a Base pointer reach Derived's destructor
// and its counter.
struct Base
{
    virtual ~Base() = default;
};

struct Derived : Base
{
    explicit Derived(int& deletions) : deletions(deletions) {}
    ~Derived() override { ++deletions; }
    int& deletions;
};

struct Manager : Singleton<Manager>
{
};

} // namespace

TEST(RefPtr, CountsAndDeletesOnce)
{
    int deletions = 0;
    auto* object = new Counted(deletions);
    {
        RefPtr<Counted> first(object);
        EXPECT_EQ(object->refcount, 1);
        RefPtr<Counted> second = first;
        EXPECT_EQ(object->refcount, 2);
        second = object; // same pointee: no change
        second = first;
        EXPECT_EQ(object->refcount, 2);
        EXPECT_TRUE(first == second);
        EXPECT_TRUE(first == object);

        // The move hands over the reference, so the count stays at 2, now held by first and moved.
        RefPtr<Counted> moved = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_EQ(object->refcount, 2);

        // Leaves first as the only holder; the end of the scope then drops the count from 1 to 0
        // and deletes the object.
        moved.reset();
        EXPECT_EQ(object->refcount, 1);
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);

    // Move assignment drops the old pointee first.
    auto* other = new Counted(deletions);
    RefPtr<Counted> target(new Counted(deletions));
    RefPtr<Counted> source(other);
    // The counter was 1 from the scope above; target's old pointee makes it 2, while other keeps
    // the single reference that source held.
    target = std::move(source);
    EXPECT_EQ(deletions, 2);
    EXPECT_EQ(other->refcount, 1);
    EXPECT_TRUE(target == other);
}

TEST(RefPtr, SafePtrNeitherCountsNorOwns)
{
    struct Owned : SafeCountable
    {
        int value = 4;
    } owned;
    // The pointee lives on the stack, so a link that deleted it would free memory that never came
    // from new.
    SafePtr<Owned> link(&owned);
    SafePtr<Owned> copy = link;
    EXPECT_EQ(copy->value, 4);
    link.reset();
    EXPECT_FALSE(link);
    EXPECT_TRUE(copy == &owned);
}

TEST(UniquePtr, OwnsAndTransfers)
{
    int deletions = 0;
    {
        UniquePtr<Base> base = make_unique_ptr<Derived>(deletions);
        UniquePtr<Base> other = std::move(base);
        EXPECT_FALSE(base);
        EXPECT_TRUE(other);
        // Tally of the three objects: this reset deletes the first, the delete of the released
        // pointer the second, and the end of the scope the third.
        other.reset(new Derived(deletions));
        EXPECT_EQ(deletions, 1);
        Base* raw = other.release();
        EXPECT_FALSE(other);
        delete raw;
        EXPECT_EQ(deletions, 2);
        other = make_unique_ptr<Derived>(deletions);
    }
    EXPECT_EQ(deletions, 3);

    UniquePtr<std::string[]> array(new std::string[2]);
    array[1] = "x";
    EXPECT_EQ(array[1], "x");
}

TEST(Utilities, ScopeHelpers)
{
    int calls = 0;
    {
        auto guard = on_scope_end([&] { ++calls; });
        auto moved = std::move(guard);
        // Runs the callback at once and disarms the guard, so neither destructor raises calls
        // above 1.
        moved.trigger();
        EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(calls, 1);

    NestedBool flag;
    {
        ScopedSetBool outer(flag);
        {
            ScopedSetBool inner(flag);
            // Built with false, it must not touch the flag: the flag has to stay set after this
            // block because outer still holds it.
            ScopedSetBool inactive(flag, false);
        }
        EXPECT_TRUE(flag);
    }
    EXPECT_FALSE(flag);

    EXPECT_FALSE(Manager::has_instance());
    {
        Manager manager;
        EXPECT_EQ(&Manager::instance(), &manager);
    }
    EXPECT_FALSE(Manager::has_instance());

    EXPECT_EQ(clamp(5, 0, 3), 3);
    EXPECT_EQ(clamp(-1, 0, 3), 0);

    std::string text = "  ab";
    auto it = text.begin();
    EXPECT_TRUE(skip_while(it, text.end(), [](char c) { return c == ' '; }));
    EXPECT_EQ(*it, 'a');
    it = text.begin() + 1;
    // Walks back from index 1 and stops on index 0, which is still a blank; the result is true
    // even though the start was reached.
    EXPECT_TRUE(skip_while_reverse(it, text.begin(), [](char c) { return c == ' '; }));
    EXPECT_EQ(it, text.begin());
}
