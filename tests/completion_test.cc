// Ranked completion of names against the text before the cursor.

#include "completion.hh"

#include <gtest/gtest.h>

using namespace Jexmire;

namespace
{

TEST(Completion, RanksWhatMatchesTheTextBeforeTheCursor)
{
    const char* names[] = {"write", "wq", "buffer", "write-all", "w"};
    EXPECT_EQ(complete("wrz", 2, names), (CandidateList{"write", "write-all"}));
    EXPECT_EQ(complete("w", -1, names).front(), "w");
    EXPECT_EQ(complete("w", 7, names).size(), 4u);
    EXPECT_EQ(complete("", 0, names).size(), 5u);
    EXPECT_EQ(complete("x", 1, Vector<String>{}), CandidateList{});
    EXPECT_EQ(complete("a", 1, Vector<StringView>{"a", "a"}), (CandidateList{"a", "a"}));
}

} // namespace
