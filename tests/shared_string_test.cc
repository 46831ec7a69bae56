// Shared string blocks: interning, sharing, self-removal from the registry,
// memory accounting and the statistics report.
#include "shared_string.hh"

#include "format.hh"

#include "stderr_capture.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

using namespace Jexmire;

namespace
{

const MemoryStats& shared_stats()
{
    return memory_stats[(int)MemoryDomain::SharedString];
}

std::string text_of(const StringDataPtr& block)
{
    return {block->data(), (size_t)block->length};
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

// Over 3 MiB of lines of every length up to 300 bytes, so that several slabs
// fill, with one text too long to pack among them. The slabs are charged as
// they fill, with the table of slabs beside them.
TEST(SharedString, PackedBlocksOutliveTheirPackerAndEachOther)
{
    const MemoryStats before = shared_stats();
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    std::vector<std::string> texts;
    size_t text_bytes = 0;
    for (int i = 0; text_bytes < 3 * 1024 * 1024; ++i)
    {
        texts.push_back(i == 10000 ? std::string(100000, 'L')
                                   : std::string((size_t)(i % 301), (char)('a' + i % 26)));
        text_bytes += texts.back().size() + 1;
    }

    std::vector<StringDataPtr> blocks;
    {
        StringData::Packer packer{text_bytes, texts.size()};
        for (const std::string& text : texts)
            blocks.push_back(packer.create(StringView{text.c_str()}, "\n"));
    }
    const size_t charged = shared_stats().allocated_bytes - before.allocated_bytes;
    EXPECT_GE(charged, text_bytes + 9 * texts.size());
    EXPECT_LE(charged, text_bytes + 12 * texts.size() + 16 * page) << "bytes per block";
    EXPECT_LE(shared_stats().allocation_count - before.allocation_count, 20u);

    for (size_t i = 0; i < texts.size(); ++i)
    {
        const StringData& block = *blocks[i];
        ASSERT_EQ(text_of(blocks[i]), texts[i] + "\n") << "block " << i;
        EXPECT_EQ(block.data()[block.length], '\0');
        EXPECT_EQ(block.refcount, 1u);
        EXPECT_EQ((uintptr_t)&block % alignof(StringData), 0u);
    }

    // Each survivor stays whole while the blocks around it go.
    std::vector<StringDataPtr> kept;
    std::vector<size_t> kept_index;
    for (size_t i = 0; i < blocks.size(); i += 997)
    {
        kept.push_back(blocks[i]);
        kept_index.push_back(i);
    }
    blocks.clear();
    for (size_t k = 0; k < kept.size(); ++k)
        ASSERT_EQ(text_of(kept[k]), texts[kept_index[k]] + "\n");

    // The first block alone holds one slab, beside the table.
    kept.resize(1);
    EXPECT_EQ(shared_stats().allocation_count, before.allocation_count + 2);
    EXPECT_LE(shared_stats().allocated_bytes - before.allocated_bytes, 256u * 1024u + page);
    EXPECT_EQ(text_of(kept[0]), "\n");

    kept.clear();
    EXPECT_EQ(shared_stats().allocated_bytes, before.allocated_bytes);
    EXPECT_EQ(shared_stats().allocation_count, before.allocation_count);
}

TEST(SharedString, SmallPackersMakeOrdinaryBlocks)
{
    const size_t bytes = shared_stats().allocated_bytes;
    StringData::Packer packer{4, 1};
    StringDataPtr block = packer.create("abc", "\n");
    EXPECT_EQ(shared_stats().allocated_bytes - bytes, 9u + 4u);
    EXPECT_EQ(text_of(block), "abc\n");
}
