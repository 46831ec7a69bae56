// Contexts: scope resolution, buffer switching, edition scopes committing one
// undo step, the selection history across buffers, the jump list and
// forgetting a buffer.
#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "context.hh"
#include "error_of.hh"
#include "input_handler.hh"
#include "scope.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Fixture with two open buffers. Member order matters: members are constructed from top to bottom,
// so the string registry exists before the manager, and the manager before `a` and `b`, whose
// initialisers call make(). Destruction runs the other way round. The tests hold their contexts
// and input handlers as locals, which are gone before the fixture destroys the manager.
struct ContextTest : testing::Test
{
    // The default text gives two lines of three letters, so {0, 2} is the `c` and {1, 0} the `d`;
    // the coordinates in the tests rely on this layout.
    Buffer& make(const char* name, const char* text = "abc\ndef\n")
    {
        return *manager.create_buffer(name, Buffer::Flags::None, lines_of(text));
    }

    StringData::Registry registry;
    BufferManager manager;
    Buffer& a = make("a");
    Buffer& b = make("b");
};

// Replaces the whole selection list by one selection on the context's current buffer. The edition
// scope closes on return, so a call made outside another edition is a complete step for the
// selection history.
void select(Context& context, BufferCoord anchor, BufferCoord cursor)
{
    ScopedSelectionEdition edition{context};
    context.selections_write_only() = SelectionList{context.buffer(), Selection{anchor, cursor}};
}

BufferCoord cursor_of(Context& context)
{
    return context.selections().main().cursor();
}

TEST_F(ContextTest, EmptyContextGetsABufferOnItsFirstSwitch)
{
    Context context{Context::EmptyContextFlag{}};
    EXPECT_EQ(&context.scope(), &GlobalScope::instance());
    EXPECT_EQ(&context.options(), &GlobalScope::instance().options());
    EXPECT_EQ(error_of([&] { context.buffer(); }), "no buffer in context");
    EXPECT_EQ(error_of([&] { context.selections(); }), "no selections in context");
    EXPECT_EQ(error_of([&] { context.input_handler(); }), "no input handler in context");
    EXPECT_EQ(error_of([&] { context.push_jump(); }), "no selections in context");
    // With no selection command to repeat and no client to show a status, these two calls have
    // nothing to act on; they only have to return without throwing.
    context.repeat_last_select();
    context.print_status(DisplayLine{});

    context.change_buffer(a);
    EXPECT_EQ(&context.buffer(), &a);
    EXPECT_EQ(&context.scope(), static_cast<Scope*>(&a));
    EXPECT_EQ(context.selections().size(), 1u);
    EXPECT_EQ(cursor_of(context), (BufferCoord{0, 0}));
    // A selection includes the character under its cursor, so anchor and cursor both at {0, 0}
    // still yield one letter.
    EXPECT_EQ(context.selections_content(), (Vector<String>{"a"}));
}

TEST_F(ContextTest, EditionScopesCommitOnceAtTheOutermostClose)
{
    InputHandler handler{{a, Selection{}}};
    Context& context = handler.context();
    {
        ScopedEdition outer{context};
        {
            ScopedEdition inner{context};
            a.insert({0, 0}, "x");
        }
        // Closing the inner scope has committed nothing: the single entry is the history's
        // starting node. The insertion of "x" stays pending and is joined by "y".
        EXPECT_EQ(a.history().size(), 1u);
        a.insert({0, 0}, "y");
        EXPECT_TRUE(context.is_editing());
    }
    EXPECT_FALSE(context.is_editing());
    ASSERT_EQ(a.history().size(), 2u);
    // Index 0 is the starting node, so the committed group sits at index 1 and holds both
    // insertions, to be undone together.
    EXPECT_EQ(a.history()[1].undo_group.size(), 2u);

    {
        // A scope that saw no modification must not leave an empty undo step behind.
        ScopedEdition nothing{context};
    }
    EXPECT_EQ(a.history().size(), 2u);

    // From here on the context counts as editing even with no scope open, and closing a scope
    // commits nothing: the "z" adds no entry, so the count stays at 2.
    context.disable_undo_handling();
    {
        ScopedEdition disabled{context};
        a.insert({0, 0}, "z");
    }
    EXPECT_EQ(a.history().size(), 2u);
    EXPECT_TRUE(context.is_editing());
}

TEST_F(ContextTest, SelectionHistoryUndoAndRedo)
{
    InputHandler handler{{a, Selection{}}};
    Context& context = handler.context();
    EXPECT_EQ(error_of([&] { context.undo_selection_change<Backward>(); }),
              "no selection change to undo");

    // Together with the initial selection at {0, 0} these calls make a chain of three nodes, with
    // cursors {0, 0}, {0, 1} and {1, 2}.
    select(context, {0, 1}, {0, 1});
    select(context, {1, 1}, {1, 2});
    context.undo_selection_change<Backward>();
    EXPECT_EQ(cursor_of(context), (BufferCoord{0, 1}));
    context.undo_selection_change<Forward>();
    EXPECT_EQ(cursor_of(context), (BufferCoord{1, 2}));
    EXPECT_EQ(error_of([&] { context.undo_selection_change<Forward>(); }),
              "no selection change to redo");

    // A new node after an undo hangs below the node reached.
    context.undo_selection_change<Backward>();
    // The new node is a leaf, so nothing can be redone from it, and undo goes to its parent {0, 1}
    // rather than to the {1, 2} selected earlier.
    select(context, {1, 0}, {1, 0});
    EXPECT_EQ(error_of([&] { context.undo_selection_change<Forward>(); }),
              "no selection change to redo");
    context.undo_selection_change<Backward>();
    EXPECT_EQ(cursor_of(context), (BufferCoord{0, 1}));

    {
        // Moving through the history is refused while an edition is open, because the node for the
        // current change is not settled until the scope closes.
        ScopedSelectionEdition edition{context};
        EXPECT_EQ(error_of([&] { context.undo_selection_change<Backward>(); }),
                  "selection undo is only supported at top-level");
    }
}

TEST_F(ContextTest, OnlyAnotherMainSelectionAddsNoNodeButKeepsTheMainIndex)
{
    InputHandler handler{{a, SelectionList::Selections{Selection{{0, 0}}, Selection{{1, 0}}}}};
    Context& context = handler.context();
    {
        ScopedSelectionEdition edition{context};
        // The main index changes but no selection range does. Closing the scope therefore adds no
        // node, and undo still finds only the initial one, yet index 0 must survive the close.
        context.selections().set_main_index(0);
    }
    EXPECT_EQ(context.selections().main_index(), 0u);
    EXPECT_EQ(error_of([&] { context.undo_selection_change<Backward>(); }),
              "no selection change to undo");
}

TEST_F(ContextTest, DraftContextsKeepNoHistoryAndNoJumps)
{
    InputHandler handler{{a, Selection{}}, Context::Flags::Draft};
    Context& context = handler.context();
    // The selection itself does change in a draft; only the way back to the previous one is
    // absent.
    select(context, {1, 0}, {1, 1});
    EXPECT_EQ(cursor_of(context), (BufferCoord{1, 1}));
    EXPECT_EQ(error_of([&] { context.undo_selection_change<Backward>(); }),
              "no selection change to undo");
    context.push_jump();
    EXPECT_TRUE(context.jump_list().jumps().empty());
    // Passing true records the jump even in a draft, where the plain call was ignored.
    context.push_jump(true);
    EXPECT_EQ(context.jump_list().jumps().size(), 1u);

    // Switching buffer overwrites the only node in place.
    context.change_buffer(b);
    EXPECT_EQ(&context.buffer(), &b);
    EXPECT_EQ(error_of([&] { context.undo_selection_change<Backward>(); }),
              "no selection change to undo");
}

TEST_F(ContextTest, SelectionUndoAcrossBuffersWithoutAClientLandsOnTheNode)
{
    InputHandler handler{{a, Selection{}}};
    Context& context = handler.context();
    select(context, {0, 1}, {0, 2});
    {
        // Closing this edition turns the buffer switch into one node. The chain is then {0, 0} in
        // a, {0, 2} in a, {0, 0} in b.
        ScopedSelectionEdition edition{context};
        context.change_buffer(b);
    }
    EXPECT_EQ(&context.buffer(), &b);

    context.undo_selection_change<Backward>();
    EXPECT_EQ(&context.buffer(), &a);
    EXPECT_EQ(cursor_of(context), (BufferCoord{0, 2}));
    // The switch added no node: the next undo reaches the first one.
    context.undo_selection_change<Backward>();
    EXPECT_EQ(cursor_of(context), (BufferCoord{0, 0}));
    EXPECT_EQ(error_of([&] { context.undo_selection_change<Backward>(); }),
              "no selection change to undo");

    // Two redo steps retrace the chain and the second changes buffer again, so undoing across
    // buffers has left the later nodes in place.
    context.undo_selection_change<Forward>();
    context.undo_selection_change<Forward>();
    EXPECT_EQ(&context.buffer(), &b);
    EXPECT_EQ(cursor_of(context), (BufferCoord{0, 0}));
}

TEST_F(ContextTest, JumpListMovesRecordsAndForgets)
{
    InputHandler handler{{a, Selection{}}};
    Context& context = handler.context();
    for (BufferCoord coord : {BufferCoord{0, 0}, BufferCoord{0, 1}, BufferCoord{0, 2}})
    {
        select(context, coord, coord);
        context.push_jump();
    }
    // This position is not pushed by hand. The list holds three jumps and stands past the last of
    // them.
    select(context, {1, 0}, {1, 0});

    JumpList& jumps = context.jump_list();
    // Going back from the end first records the current selections: {1, 0} becomes the fourth
    // jump, at index 3, and one step back lands on index 2. That record is what lets forward()
    // return to {1, 0}.
    EXPECT_EQ(jumps.backward(context, 1).main().cursor(), (BufferCoord{0, 2}));
    EXPECT_EQ(jumps.jumps().size(), 4u);
    EXPECT_EQ(jumps.current_index(), 2u);
    EXPECT_EQ(jumps.forward(context, 1).main().cursor(), (BufferCoord{1, 0}));
    EXPECT_EQ(error_of([&] { jumps.forward(context, 1); }), "no next jump");

    // Equal to the last jump: pushed again in its place, landing before it.
    select(context, {1, 0}, {1, 0});
    EXPECT_EQ(jumps.backward(context, 1).main().cursor(), (BufferCoord{0, 2}));
    EXPECT_EQ(jumps.jumps().size(), 4u);

    // Pushing after moving back keeps the current jump, drops those after it.
    select(context, {0, 2}, {0, 2});
    EXPECT_EQ(jumps.backward(context, 1).main().cursor(), (BufferCoord{0, 1}));
    EXPECT_EQ(jumps.current_index(), 1u);
    // Indexes 0 and 1 stay, {0, 2} and {1, 0} are dropped, and the jump on b becomes the third.
    // The context still shows a, so b is reported as the last buffer.
    jumps.push(SelectionList{b, Selection{}});
    EXPECT_EQ(jumps.jumps().size(), 3u);
    EXPECT_EQ(jumps.jumps()[1].main().cursor(), (BufferCoord{0, 1}));
    EXPECT_EQ(context.last_buffer(), &b);

    // The current jump's buffer forgotten: the position goes to the end.
    select(context, {0, 1}, {0, 1});
    EXPECT_EQ(&jumps.backward(context, 1).buffer(), &b);
    jumps.forget_buffer(b);
    // The jump on b is gone and two on a remain. Index 2 equals their count, which means past the
    // last jump, and five steps back are more than the list holds.
    EXPECT_EQ(jumps.jumps().size(), 2u);
    EXPECT_EQ(jumps.current_index(), 2u);
    EXPECT_EQ(error_of([&] { jumps.backward(context, 5); }), "no previous jump");
}

TEST_F(ContextTest, ForgettingTheCurrentBufferSwitchesAway)
{
    InputHandler handler{{a, Selection{}}};
    Context& context = handler.context();
    context.push_jump();
    // Forgetting a buffer that is not the current one leaves the context where it is.
    context.forget_buffer(b);
    EXPECT_EQ(&context.buffer(), &a);

    // Only jumps on the forgotten buffer: the manager's first buffer.
    context.forget_buffer(a);
    EXPECT_EQ(&context.buffer(), &b);
    EXPECT_TRUE(context.jump_list().jumps().empty());
    // The selection nodes on a are dropped with its jumps, so no undo can lead back into the
    // forgotten buffer.
    EXPECT_EQ(error_of([&] { context.undo_selection_change<Backward>(); }),
              "no selection change to undo");
}

} // namespace
