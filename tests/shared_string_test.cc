// Shared string blocks: interning, sharing, self-removal from the registry,
// memory accounting and the statistics report.
#include "shared_string.hh"

#include "format.hh"

#include "stderr_capture.hh"

#include <gtest/gtest.h>

#include <string>

using namespace Jexmire;

namespace
{

const MemoryStats& shared_stats()
{
    return memory_stats[(int)MemoryDomain::SharedString];
}

} // namespace

TEST(SharedString, InterningSharesOneBlock)
{
    StringData::Registry registry;
    intern("warm-up"); // the registry's own storage stays once allocated
    const size_t bytes = shared_stats().allocated_bytes;

    {
        StringDataPtr first = intern("line\n");
        StringDataPtr second = registry.intern("line\n");
        EXPECT_EQ(first, second);
        EXPECT_EQ(first->refcount, StringData::interned_flag | 2);
        EXPECT_EQ(first->strview(), "line\n");
        EXPECT_EQ(first->data()[5], '\0');

        // A created block is a different one and never enters the registry.
        StringDataPtr created = StringData::create("line", "\n");
        EXPECT_NE(created.get(), first.get());
        EXPECT_EQ(created->refcount, 1u);
        EXPECT_EQ(created->strview(), "line\n");
    }
    EXPECT_EQ(shared_stats().allocated_bytes, bytes);

    // The entry left with its last reference: interning again creates anew.
    StringDataPtr third = intern("line\n");
    EXPECT_EQ(third->refcount, StringData::interned_flag | 1);
}

TEST(SharedString, BlocksAreChargedExactly)
{
    StringData::Registry registry;
    const size_t bytes = shared_stats().allocated_bytes;
    {
        StringDataPtr block = StringData::create("");
        EXPECT_EQ(shared_stats().allocated_bytes - bytes, 9u);
        StringDataPtr longer = StringData::create(StringView{"abc"});
        EXPECT_EQ(shared_stats().allocated_bytes - bytes, 9u + 12u);
    }
    EXPECT_EQ(shared_stats().allocated_bytes, bytes);

    StringDataPtr empty = intern("");
    StringDataPtr again = intern("");
    EXPECT_EQ(empty, again);
    EXPECT_EQ(empty->length, 0);
}

TEST(SharedString, DebugStats)
{
    StringData::Registry registry;
    volatile float zero = 0;
    const std::string nan{StringView{to_string(zero / zero)}.str().c_str()};
    EXPECT_EQ(capture_stderr([&] { registry.debug_stats(); }),
              "Interned Strings stats:\n  count: 0\n  data size: 0, mean: " + nan +
                  "\n  refcounts: 0, mean: " + nan + "\n");

    StringDataPtr abc = intern("abc");
    StringDataPtr abc_again = intern("abc");
    StringDataPtr five = intern("12345");
    EXPECT_EQ(capture_stderr([&] { registry.debug_stats(); }),
              "Interned Strings stats:\n  count: 2\n  data size: 8, mean: 4\n"
              "  refcounts: 3, mean: 1.5\n");
}
