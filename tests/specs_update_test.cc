// Line-specs and range-specs option values carried across buffer changes
// through the typed option's update, checked against hand-made edits.
#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "context.hh"
#include "error_of.hh"
#include "highlighters.hh"
#include "input_handler.hh"
#include "option_manager.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Members are constructed in this order: the registry and the manager come before the buffer, and
// the handler, which selects in the buffer, comes after it.
struct SpecsUpdateTest : testing::Test
{
    StringData::Registry registry;
    BufferManager manager;
    Buffer& buffer = *manager.create_buffer("specs", Buffer::Flags::None, lines_of("a\nb\nc\nd\n"));
    InputHandler handler{{buffer, Selection{}}};
    Context& context = handler.context();
};

TEST_F(SpecsUpdateTest, LineSpecsFollowLinesAndDropRemovedOnes)
{
    // The prefix is the buffer timestamp the list was made for; the update replays the changes
    // made since. Spec lines count from 1, buffer coordinates from 0.
    LineAndSpecList specs{buffer.timestamp(), {{1, "one"}, {2, "two"}, {4, "four"}}};
    buffer.insert({0, 0}, "new\n");
    buffer.erase({2, 0}, {3, 0});
    option_update(specs, context);
    EXPECT_EQ(specs.prefix, buffer.timestamp());
    EXPECT_EQ(specs.list, (Vector<LineAndSpec, MemoryDomain::Options>{{2, "one"}, {4, "four"}}));

    // The prefix is already current, so a second update must not shift anything again.
    option_update(specs, context);
    EXPECT_EQ(specs.list.size(), 2u);

    Context empty{Context::EmptyContextFlag{}};
    EXPECT_EQ(error_of([&] { option_update(specs, empty); }), "no buffer in context");
}

TEST_F(SpecsUpdateTest, RangeSpecsFollowTheText)
{
    RangeAndStringList specs{
        buffer.timestamp(),
        {{InclusiveBufferRange{{1, 0}, {2, 0}}, "x"}, {InclusiveBufferRange{{3, 0}, {3, 0}}, "y"}}};
    buffer.insert({0, 0}, "zz");
    buffer.insert({1, 0}, "\n");
    option_update(specs, context);
    EXPECT_EQ(specs.prefix, buffer.timestamp());
    EXPECT_EQ(std::get<0>(specs.list[0]), (InclusiveBufferRange{{2, 0}, {3, 0}}));
    EXPECT_EQ(std::get<0>(specs.list[1]), (InclusiveBufferRange{{4, 0}, {4, 0}}));
}

} // namespace
