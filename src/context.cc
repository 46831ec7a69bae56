// The editing context: links, scope resolution, buffer switching, edition
// scopes, the selection history and the jump list.

#include "context.hh"

#include "buffer_manager.hh"
#include "client.hh"
#include "exception.hh"
#include "face_registry.hh"
#include "format.hh"
#include "input_handler.hh"
#include "register_manager.hh"
#include "scope.hh"
#include "window.hh"

namespace Jexmire
{

// The selections become the root node of the selection history, so has_buffer() holds as soon as
// the constructor returns.
Context::Context(InputHandler& input_handler, SelectionList selections, Flags flags, String name)
    : m_flags{flags}, m_input_handler{&input_handler},
      m_selection_history{*this, std::move(selections)}, m_name{std::move(name)}
{
}

// Leaves the selection history without a node, so has_buffer() stays false until change_buffer()
// initializes it.
Context::Context(EmptyContextFlag) : m_selection_history{*this} {}

Context::~Context() = default;

Buffer& Context::buffer() const
{
    if (not has_buffer()) throw runtime_error("no buffer in context");
    // No buffer is stored in the context: it is read from the current selections, which during a
    // selection edition are the staging copy. Updating is skipped as only the buffer is wanted.
    return const_cast<Context&>(*this).m_selection_history.selections(false).buffer();
}

InputHandler& Context::input_handler() const
{
    if (not m_input_handler) throw runtime_error("no input handler in context");
    return *m_input_handler;
}

Window& Context::window() const
{
    if (not m_window) throw runtime_error("no window in context");
    return *m_window;
}

void Context::set_window(Window& window)
{
    m_window.reset(&window);
    if (not m_local_scopes.empty()) m_local_scopes.front()->reparent(window);
}

void Context::set_name(String name)
{
    String old_name = std::exchange(m_name, std::move(name));
    // The new name is already in place when the hook runs, so a rename from a to b passes "a:b"
    // while name() returns b.
    hooks().run_hook(Hook::ClientRenamed, format("{}:{}", old_name, m_name), *this);
}

Scope& Context::scope(bool allow_local) const
{
    if (allow_local and not m_local_scopes.empty()) return *m_local_scopes.back();
    // A linked window takes precedence over its buffer, so change_buffer() has to drop or replace
    // it on a switch.
    if (m_window) return *m_window;
    if (has_buffer()) return buffer();
    return GlobalScope::instance();
}

OptionManager& Context::options() const
{
    return scope(true).options();
}

HookManager& Context::hooks() const
{
    return scope(true).hooks();
}

KeymapManager& Context::keymaps() const
{
    return scope(true).keymaps();
}

AliasRegistry& Context::aliases() const
{
    return scope(true).aliases();
}

FaceRegistry& Context::faces(bool allow_local) const
{
    return scope(allow_local).faces();
}

SelectionList& Context::selections(bool update)
{
    return m_selection_history.selections(update);
}

const SelectionList& Context::selections(bool update) const
{
    return const_cast<Context&>(*this).selections(update);
}

// For callers about to overwrite the list: the pending update is skipped, so the coordinates may
// be older than the buffer.
SelectionList& Context::selections_write_only()
{
    return m_selection_history.selections(false);
}

Vector<String> Context::selections_content()
{
    if (not has_buffer()) throw runtime_error("no buffer in context");
    const SelectionList& sels = selections(true);
    const Buffer& buf = sels.buffer();
    Vector<String> contents;
    contents.reserve(sels.size());
    // The max() end is part of the selection while the end given to string() is not, hence the
    // step to the next character.
    for (const Selection& sel : sels)
        contents.push_back(buf.string(sel.min(), buf.char_next(sel.max())));
    return contents;
}

StringView Context::main_sel_register_value(StringView register_name) const
{
    const size_t index = has_buffer() ? selections().main_index() : 0;
    return RegisterManager::instance()[register_name].get_main(*this, index);
}

void Context::change_buffer(Buffer& buffer, Optional<FunctionRef<void()>> set_selections)
{
    if (has_buffer())
    {
        if (&buffer == &this->buffer()) return;
        // end_edition() commits the buffer that is current when the scope closes, so changes
        // pending in the buffer being left are committed now.
        if (m_edition_level > 0) this->buffer().commit_undo_group();
    }

    if (has_client())
    {
        // The client takes a window of `buffer`, which links itself here
        // and takes the outermost local scope along.
        m_client->change_buffer(buffer, set_selections);
        if (m_input_handler) m_input_handler->reset_normal_mode();
        return;
    }

    // scope() prefers the window, so keeping it would resolve options and hooks through the buffer
    // that was left.
    m_window.reset();
    // A step given by selection undo moves the history onto a node of
    // `buffer`: that is the switch, with no selection edition around it.
    if (set_selections)
        (*set_selections)();
    else
    {
        SelectionList start{buffer, Selection{}, buffer.timestamp()};
        // An empty history gets its root node. A draft is overwritten in place, since selection
        // editions are inert there. Otherwise the edition adds a node whose parent is the former
        // one, which lets selection undo return to the previous buffer.
        if (not has_buffer())
            m_selection_history.initialize(std::move(start));
        else if (m_flags & Flags::Draft)
            m_selection_history.selections(false) = std::move(start);
        else
        {
            ScopedSelectionEdition edition{*this};
            m_selection_history.selections(false) = std::move(start);
        }
    }

    if (not m_local_scopes.empty()) m_local_scopes.front()->reparent(buffer);
    if (m_input_handler) m_input_handler->reset_normal_mode();
}

void Context::forget_buffer(Buffer& buffer)
{
    m_jump_list.forget_buffer(buffer);
    if (not has_buffer()) throw runtime_error("no buffer in context");

    if (&buffer != &this->buffer())
    {
        m_selection_history.forget_buffer(buffer);
        return;
    }

    if (is_editing() and m_input_handler) m_input_handler->reset_normal_mode();
    Buffer* last = last_buffer();
    change_buffer(last ? *last : BufferManager::instance().get_first_buffer());
    // This must follow the switch: once the nodes of the buffer are gone, a current id naming one
    // of them would become Invalid and no longer index a node.
    m_selection_history.forget_buffer(buffer);
}

Buffer* Context::last_buffer() const
{
    const ConstArrayView<SelectionList> jumps = m_jump_list.jumps();
    const size_t count = jumps.size();
    if (count == 0) return nullptr;

    const size_t current = m_jump_list.current_index();
    const Buffer* current_buffer = &buffer();
    // Looks from the jump just before the position towards the newest. After a push, with jumps on
    // A, B, C and position 3 while on C, it sees only C and finds nothing; the scan below then
    // returns B.
    for (size_t i = current == 0 ? count : std::min(current - 1, count); i < count; ++i)
        if (&jumps[i].buffer() != current_buffer) return &jumps[i].buffer();
    // The test decrements after comparing, so the body sees indices from current - 1 down to 0
    // without the unsigned index wrapping.
    for (size_t i = std::min(current, count); i-- > 0;)
        if (&jumps[i].buffer() != current_buffer) return &jumps[i].buffer();
    return nullptr;
}

void Context::print_status(DisplayLine prompt, DisplayLine content, ColumnCount cursor_pos,
                           StatusStyle style)
{
    if (has_client())
        m_client->print_status(std::move(prompt), std::move(content), cursor_pos, style);
    else
        m_last_status = std::move(content);
}

void Context::set_client(Client& client)
{
    m_client = &client;
}

Client& Context::client() const
{
    if (not m_client) throw runtime_error("no client in context");
    return *m_client;
}

void Context::print_status(DisplayLine status)
{
    print_status({}, std::move(status), -1, StatusStyle::Status);
}

void Context::push_jump(bool force)
{
    // The jump list takes its argument by value, so later selection changes do not alter the
    // recorded jump.
    if (force or not(m_flags & Flags::Draft)) m_jump_list.push(selections(true));
}

void Context::repeat_last_select()
{
    if (m_last_select) m_last_select(*this);
}

void Context::begin_edition()
{
    if (m_edition_level < 0) return;
    // Only the outermost scope records the timestamp; nested scopes just raise the level, so a
    // change made at any depth is noticed when the level falls from 1 to 0.
    if (m_edition_level == 0) m_edition_timestamp = buffer().timestamp();
    ++m_edition_level;
}

void Context::end_edition()
{
    if (m_edition_level < 0) return;
    // Runs from a destructor, also while an out-of-memory error unwinds: a
    // commit that finds no memory leaves the group pending, to be committed
    // by the next edit's scope or by undo.
    if (m_edition_level == 1 and has_buffer() and buffer().timestamp() != m_edition_timestamp)
    {
        // Destructors are noexcept by default, so a bad_alloc leaving this block would terminate
        // the program and the level below would not be lowered.
        try
        {
            buffer().commit_undo_group();
        }
        catch (const std::bad_alloc&)
        {
        }
    }
    --m_edition_level;
}

// --- edition scopes --------------------------------------------------------

ScopedEdition::ScopedEdition(Context& context)
    : m_context{context}, m_buffer{context.has_buffer() ? &context.buffer() : nullptr}
{
    // The pointer taken at construction also decides the closing call, so a context that gains its
    // first buffer during the scope gets no unmatched end_edition().
    if (m_buffer) m_context.begin_edition();
}

ScopedEdition::~ScopedEdition()
{
    if (m_buffer) m_context.end_edition();
}

ScopedSelectionEdition::ScopedSelectionEdition(Context& context)
    : m_context{context}, m_valid{not(context.flags() & Context::Flags::Draft) and
                                  context.has_buffer()}
{
    if (m_valid) m_context.m_selection_history.begin_edition();
}

// Disarms the source, so the edition is closed once, by the scope that now holds it.
ScopedSelectionEdition::ScopedSelectionEdition(ScopedSelectionEdition&& other)
    : m_context{other.m_context}, m_valid{std::exchange(other.m_valid, false)}
{
}

ScopedSelectionEdition::~ScopedSelectionEdition()
{
    if (m_valid) m_context.m_selection_history.end_edition();
}

// --- selection history -----------------------------------------------------

Context::SelectionHistory::SelectionHistory(Context& context) : m_context{context} {}

Context::SelectionHistory::SelectionHistory(Context& context, SelectionList selections)
    : m_context{context}
{
    initialize(std::move(selections));
}

void Context::SelectionHistory::initialize(SelectionList selections)
{
    m_history.clear();
    m_history.push_back({std::move(selections), HistoryId::Invalid, HistoryId::Invalid});
    m_history_id = HistoryId::First;
}

SelectionList& Context::SelectionHistory::selections(bool update)
{
    if (empty()) throw runtime_error("no selections in context");
    // While an edition is open the staging copy hides the current node. The reference points into
    // the staging copy or the node vector, so it must not be kept across the end of an edition or
    // a new node.
    SelectionList& sels = m_staging ? m_staging->selections : current_node().selections;
    if (update) sels.update(true);
    return sels;
}

void Context::SelectionHistory::begin_edition()
{
    if (not m_in_edition)
    {
        // This also updates the current node itself, so end_edition() compares the staged list
        // with coordinates of the same age.
        SelectionList copy = selections(true);
        m_staging = HistoryNode{std::move(copy), m_history_id, HistoryId::Invalid};
    }
    // Set last: if the copy throws, the scope's destructor never runs and nothing would unset the
    // flag.
    m_in_edition.set();
}

void Context::SelectionHistory::end_edition()
{
    m_in_edition.unset();
    if (m_in_edition or not m_staging) return;

    // The current id can be Invalid here if forget_buffer() removed that node during the edition;
    // the staged list then becomes a node without comparison.
    if (m_history_id != HistoryId::Invalid and current_node().selections == m_staging->selections)
    {
        SelectionList& current = current_node().selections;
        // Equal selections add no undo step, but the staged timestamp and main index are kept in
        // the existing node.
        current.force_timestamp(m_staging->selections.timestamp());
        current.set_main_index(m_staging->selections.main_index());
    }
    else
    {
        // Runs from a destructor: without memory for the node, the step is
        // left out of the selection history.
        try
        {
            m_history.push_back(std::move(*m_staging));
            // Assigned after the push, so a failed allocation leaves the old node current. Undoing
            // from node 1 to node 0 and then changing the selections adds node 2 with parent 0;
            // node 1 stays stored, and the next undo points the redo child of 0 at 2.
            m_history_id = (HistoryId)(m_history.size() - 1);
        }
        catch (const std::bad_alloc&)
        {
        }
    }
    // Needed on both paths, as selections() would otherwise keep returning the staging copy.
    m_staging.reset();
}

// New ids are computed in a first pass because redo children can refer to later nodes. With nodes
// on A, B, A, forgetting B maps the ids to 0, Invalid, 1; if the last node's parent was the one on
// B, it becomes a root and undo stops there.
void Context::SelectionHistory::forget_buffer(Buffer& buffer)
{
    Vector<HistoryId, MemoryDomain::Undefined> new_ids;
    size_t kept = 0;
    for (const HistoryNode& history_node : m_history)
        new_ids.push_back(&history_node.selections.buffer() == &buffer ? HistoryId::Invalid
                                                                       : (HistoryId)kept++);
    auto image = [&](HistoryId id) { return id == HistoryId::Invalid ? id : new_ids[(size_t)id]; };

    Vector<HistoryNode, MemoryDomain::Undefined> nodes;
    for (HistoryNode& history_node : m_history)
    {
        if (&history_node.selections.buffer() == &buffer) continue;
        history_node.parent = image(history_node.parent);
        history_node.redo_child = image(history_node.redo_child);
        nodes.push_back(std::move(history_node));
    }
    m_history = std::move(nodes);
    m_history_id = image(m_history_id);
    if (m_staging) m_staging->parent = image(m_staging->parent);
}

template <Direction direction>
void Context::SelectionHistory::undo()
{
    if (in_edition()) throw runtime_error("selection undo is only supported at top-level");

    const SelectionList old_selections = selections(true);
    // Steps on past nodes that, once updated, equal the starting selections, so that an undo or
    // redo has a visible effect.
    while (true)
    {
        const HistoryId left = m_history_id;
        const HistoryId next =
            direction == Backward ? current_node().parent : current_node().redo_child;
        if (next == HistoryId::Invalid)
            throw runtime_error(direction == Backward ? "no selection change to undo"
                                                      : "no selection change to redo");

        // Deferred so that change_buffer() still sees the old buffer as current when it compares
        // buffers and commits pending changes.
        auto step = [&]
        {
            m_history_id = next;
            // Undo leaves the trail that redo follows; going forward needs no such write.
            if constexpr (direction == Backward) node(next).redo_child = left;
        };
        Buffer& destination = node(next).selections.buffer();
        if (&destination == &m_context.buffer())
            step();
        else
            m_context.change_buffer(destination, FunctionRef<void()>{step});

        const SelectionList& now = selections(true);
        if (not(now == old_selections)) break;
    }
}

// The body is defined in this source file while the header calls it from a template, so both
// directions must be instantiated here for other sources to link.
template void Context::SelectionHistory::undo<Backward>();
template void Context::SelectionHistory::undo<Forward>();

// --- jump list -------------------------------------------------------------

void JumpList::push(SelectionList jump, Optional<size_t> index)
{
    if (index) m_current = *index;
    // With jumps A, B, C, D and position 1, pushing X drops C and D and gives A, B, X with
    // position 3. At the end there is nothing to drop, and the start of the range would lie beyond
    // end().
    if (m_current != m_jumps.size()) m_jumps.erase(m_jumps.begin() + m_current + 1, m_jumps.end());
    m_jumps.erase(std::remove(m_jumps.begin(), m_jumps.end(), jump), m_jumps.end());
    m_jumps.push_back(std::move(jump));
    m_current = m_jumps.size();
}

namespace
{

void show_jump(Context& context, size_t current, size_t count)
{
    context.print_status(
        {format("jumped to #{} ({})", current, count - 1), context.faces(true)["Information"]});
}

} // namespace

// Returns the jump without applying it to the context. The reference points into the list, so a
// later push or forget_buffer() can invalidate it.
SelectionList& JumpList::backward(Context& context, int count)
{
    const SelectionList& current = context.selections(true);
    // Away from a recorded jump, the current selections are pushed first so that forward() can
    // come back to them. From A, B at position 2 with C selected and a count of 1, the list
    // becomes A, B, C, the count 2 and the position 3 - 2 = 1, which is B.
    if (m_current == m_jumps.size() or not(m_jumps[m_current] == current))
    {
        push(current);
        ++count;
    }
    if (count > (int)m_current) throw runtime_error("no previous jump");

    m_current -= count;
    SelectionList& jump = m_jumps[m_current];
    jump.update(true);
    show_jump(context, m_current, m_jumps.size());
    return jump;
}

SelectionList& JumpList::forward(Context& context, int count)
{
    // With three jumps and position 1, a count of 1 reaches the last jump and a count of 2 throws.
    if (m_current == m_jumps.size() or m_current + count >= m_jumps.size())
        throw runtime_error("no next jump");

    m_current += count;
    SelectionList& jump = m_jumps[m_current];
    jump.update(true);
    show_jump(context, m_current, m_jumps.size());
    return jump;
}

void JumpList::forget_buffer(Buffer& buffer)
{
    // The index advances only past kept jumps, since an erase moves the next jump into the same
    // slot.
    for (size_t i = 0; i < m_jumps.size();)
    {
        if (&m_jumps[i].buffer() != &buffer)
        {
            ++i;
            continue;
        }
        // Keeps the position on the same jump. If that jump itself goes, the position becomes the
        // size after the erase, meaning past the last jump: with three jumps and position 1, it
        // becomes 2.
        if (i < m_current)
            --m_current;
        else if (i == m_current)
            m_current = m_jumps.size() - 1;
        m_jumps.erase(m_jumps.begin() + i);
    }
}

} // namespace Jexmire
