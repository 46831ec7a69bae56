// Optional: construction, copies, in-place replacement and the value helpers.
#include "optional.hh"

#include <gtest/gtest.h>

#include <string>

using namespace Jexmire;

TEST(Optional, ValueLifecycle)
{
    Optional<std::string> empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.value_or("fallback"), "fallback");
    EXPECT_FALSE(empty.map([](const std::string& s) { return s.size(); }));

    Optional<std::string> value = std::string("abc");
    EXPECT_EQ(*value.map([](const std::string& s) { return s.size(); }), 3u);
    EXPECT_EQ(value->size(), 3u);

    Optional<std::string> copy = value;
    EXPECT_TRUE(copy == value);
    copy.emplace("other");
    EXPECT_FALSE(copy == value);
    copy.reset();
    EXPECT_FALSE(copy);
    EXPECT_TRUE(copy == empty);

    int computed = 0;
    EXPECT_EQ(value.value_or_compute(
                  [&]
                  {
                      ++computed;
                      return std::string();
                  }),
              "abc");
    EXPECT_EQ(computed, 0);
    EXPECT_EQ(*Optional<int>(3).cast<long>(), 3L);
}

namespace
{

// Counts live objects; copies and moves throw while `fail` is set.
struct Fragile
{
    static inline int live = 0;
    static inline bool fail = false;

    Fragile() { ++live; }
    Fragile(const Fragile&)
    {
        if (fail) throw 1;
        ++live;
    }
    Fragile(Fragile&&)
    {
        if (fail) throw 1;
        ++live;
    }
    ~Fragile() { --live; }
};

} // namespace

// An assignment whose copy or move throws leaves the target empty, so nothing
// that was never built is destroyed later.
TEST(Optional, ThrowingAssignmentLeavesItEmpty)
{
    {
        const Optional<Fragile> source = Fragile{};
        Optional<Fragile> copied = Fragile{};
        Optional<Fragile> moved = Fragile{};
        Optional<Fragile> moved_from = Fragile{};
        Fragile::fail = true;
        EXPECT_THROW(copied = source, int);
        EXPECT_THROW(moved = std::move(moved_from), int);
        Fragile::fail = false;
        EXPECT_FALSE(copied);
        EXPECT_FALSE(moved);
        EXPECT_EQ(Fragile::live, 2);
    }
    EXPECT_EQ(Fragile::live, 0);
}
