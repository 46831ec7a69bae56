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
