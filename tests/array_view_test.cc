// ArrayView sub-ranges and sources, and Optional's value handling.
#include "array_view.hh"
#include "optional.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

int sum(ConstArrayView<int> values)
{
    int total = 0;
    for (int value : values)
        total += value;
    return total;
}

}

TEST(ArrayView, SourcesAndSubranges)
{
    std::vector<int> vector{1, 2, 3, 4, 5};
    int array[] = {1, 1, 1};
    int one = 7;
    EXPECT_EQ(sum(vector), 15);
    EXPECT_EQ(sum(array), 3);
    EXPECT_EQ(sum(one), 7);
    EXPECT_EQ(sum({1, 2}), 3);
    EXPECT_EQ(sum({vector.begin() + 1, vector.end()}), 14);
    EXPECT_EQ(sum({vector.data(), 2}), 3);

    ArrayView<int> view(vector);
    EXPECT_EQ(view.subrange(3, 10).size(), 2u);
    EXPECT_EQ(view.subrange(3).front(), 4);
    EXPECT_TRUE(view.subrange(7, 1).empty());
    EXPECT_EQ(*view.rbegin(), 5);
    view[0] = 9;
    EXPECT_EQ(vector[0], 9);
}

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
    EXPECT_EQ(value.value_or_compute([&] { ++computed; return std::string(); }), "abc");
    EXPECT_EQ(computed, 0);
    EXPECT_EQ(*Optional<int>(3).cast<long>(), 3L);
}
