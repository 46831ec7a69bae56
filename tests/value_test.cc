// Type-erased values: type identity, failed casts, moves, value ids, and the
// accounting of held objects to the Values domain.
#include "value.hh"

#include <gtest/gtest.h>

#include <string>

using namespace Jexmire;

// Each test builds Value objects directly and reads them back through the typed accessors. The
// tests touch two pieces of process-wide state: the memory counters and the counter behind
// get_free_value_id. The accounting test compares with levels read at its start, while the id test
// expects the absolute ids 0 and 1, so it must be the first user of that counter in the process.
TEST(Value, TypeIdentity)
{
    Value value = 3;
    EXPECT_TRUE(value);
    EXPECT_TRUE(value.is_a<int>());
    EXPECT_FALSE(value.is_a<bool>());
    EXPECT_EQ(value.as<int>(), 3);
    EXPECT_THROW(value.as<bool>(), bad_value_cast);

    Value empty;
    EXPECT_FALSE(empty);
    EXPECT_FALSE(empty.is_a<int>());
    EXPECT_THROW(empty.as<int>(), bad_value_cast);

    Value moved = std::move(value);
    EXPECT_FALSE(value);
    moved.as<int>() = 5;
    EXPECT_EQ(std::as_const(moved).as<int>(), 5);

    // The arguments after the tag build the string in place through its count-and-character
    // constructor: 3 and 'x' give "xxx".
    Value in_place(TypeTag<std::string>{}, 3u, 'x');
    EXPECT_EQ(in_place.as<std::string>(), "xxx");
}

TEST(Value, ChargedToValuesDomain)
{
    auto& stats = memory_stats[(int)MemoryDomain::Values];
    const size_t bytes = stats.allocated_bytes;
    const size_t count = stats.allocation_count;
    {
        Value value = std::string("held");
        EXPECT_GT(stats.allocated_bytes, bytes);
        EXPECT_EQ(stats.allocation_count, count + 1);
    }
    EXPECT_EQ(stats.allocated_bytes, bytes);
    EXPECT_EQ(stats.allocation_count, count);
}

TEST(Value, IdsAndMaps)
{
    const ValueId first = get_free_value_id();
    EXPECT_EQ((int)first, 0);
    EXPECT_EQ((int)get_free_value_id(), 1);

    ValueMap values;
    values[first] = Value{String{"text"}};
    EXPECT_TRUE(values.contains(first));
    EXPECT_EQ(values[first].as<String>(), "text");
}
