// ArrayView: the sources it views and its clamped sub-ranges.
#include "array_view.hh"

#include <gtest/gtest.h>

#include <vector>

using namespace Jexmire;

namespace
{

// Adds up integers through a read-only view, so that the totals show which elements each kind of
// argument covers.
int sum(ConstArrayView<int> values)
{
    int total = 0;
    for (int value : values) total += value;
    return total;
}

} // namespace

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
    // Only 2 of the 10 elements asked for exist from index 3 on; a start of 7, past the end, gives
    // an empty view.
    EXPECT_EQ(view.subrange(3, 10).size(), 2u);
    EXPECT_EQ(view.subrange(3).front(), 4);
    EXPECT_TRUE(view.subrange(7, 1).empty());
    EXPECT_EQ(*view.rbegin(), 5);
    view[0] = 9;
    EXPECT_EQ(vector[0], 9);
}
