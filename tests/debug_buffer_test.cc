// The "*debug*" buffer: created on first use, each message appended as whole
// lines in front of its final empty line, read-only for users afterwards.
#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "debug.hh"
#include "error_of.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Having a manager alive is what sends the messages to a buffer. debug() looks the buffer up by
// name on each call, so no reference is kept across a deletion.
struct DebugBufferTest : testing::Test
{
    Buffer& debug() { return manager.get_buffer("*debug*"); }

    StringData::Registry registry;
    BufferManager manager;
};

TEST_F(DebugBufferTest, MessagesBecomeWholeLinesBeforeTheLastEmptyLine)
{
    write_to_debug_buffer("a");
    EXPECT_EQ(text_of(debug()), "a\n\n");
    EXPECT_EQ(debug().flags(),
              Buffer::Flags::NoUndo | Buffer::Flags::Debug | Buffer::Flags::ReadOnly);

    write_to_debug_buffer("b");
    EXPECT_EQ(text_of(debug()), "a\nb\n\n");
    // A message that already ends in a newline gets no second one: "x\n" adds one line, just as
    // "x" would.
    write_to_debug_buffer("x\n");
    EXPECT_EQ(text_of(debug()), "a\nb\nx\n\n");
    // An empty message still counts as a line and adds an empty one.
    write_to_debug_buffer("");
    EXPECT_EQ(text_of(debug()), "a\nb\nx\n\n\n");
    write_to_debug_buffer("one\ntwo");
    EXPECT_EQ(text_of(debug()), "a\nb\nx\n\none\ntwo\n\n");

    EXPECT_TRUE(debug().flags() & Buffer::Flags::ReadOnly);
    EXPECT_EQ(error_of([&] { debug().insert({0, 0}, "user"); }), "buffer is read-only");
    // The buffer has the NoUndo flag, so five messages leave the history with its starting node
    // alone.
    EXPECT_EQ(debug().history().size(), 1u);
}

TEST_F(DebugBufferTest, DeletedDebugBufferIsCreatedAgain)
{
    write_to_debug_buffer("first\n");
    EXPECT_EQ(text_of(debug()), "first\n\n");
    manager.delete_buffer(debug());
    write_to_debug_buffer("again");
    EXPECT_EQ(text_of(debug()), "again\n\n");
}

} // namespace
