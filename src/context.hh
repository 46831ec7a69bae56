// The context every command, hook and script line runs against: the input
// handler and buffer the work is for, the selections with their undo history,
// the jump list, edition scopes that make one undo step per command, the
// registries resolved through local scopes, the buffer and the global scope,
// and the counters that disable hooks and key mappings.
#pragma once

#include "display_buffer.hh"
#include "function.hh"
#include "nested_bool.hh"
#include "optional.hh"
#include "safe_ptr.hh"
#include "selection.hh"
#include "string.hh"
#include "units.hh"
#include "user_interface.hh"
#include "vector.hh"

namespace Jexmire
{

class Scope;
class OptionManager;
class HookManager;
class KeymapManager;
class AliasRegistry;
class FaceRegistry;
class LocalScope;
class InputHandler;
class Window;
class Client;

enum Direction
{
    Backward = -1,
    Forward = 1
};

// Selection lists the user jumped from. The current position equals the
// number of jumps after every push and indexes a jump after moving.
class JumpList
{
public:
    // Moves to `index` when given, drops the jumps after the current one,
    // removes jumps equal to `jump`, then appends it.
    void push(SelectionList jump, Optional<size_t> index = {});
    // Both take a count of at least 1 and show "jumped to #i (last)".
    SelectionList& forward(Context& context, int count);
    SelectionList& backward(Context& context, int count);
    void forget_buffer(Buffer& buffer);

    size_t current_index() const { return m_current; }
    ConstArrayView<SelectionList> jumps() const { return m_jumps; }

private:
    Vector<SelectionList, MemoryDomain::Selections> m_jumps;
    size_t m_current = 0;
};

// Invariant: the current selections belong to the current buffer; a context
// has selections (has_buffer) from its construction by an input handler or
// from its first change_buffer. All failures are runtime_error.
class Context
{
public:
    enum class Flags
    {
        None = 0,
        Draft = 1,
    };
    friend constexpr bool with_bit_ops(Meta::Type<Flags>) { return true; }

    struct EmptyContextFlag
    {
    };

    // Only input handlers build contexts with selections.
    Context(InputHandler& input_handler, SelectionList selections, Flags flags, String name);
    explicit Context(EmptyContextFlag);
    ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // "no buffer in context", "no input handler in context".
    Buffer& buffer() const;
    InputHandler& input_handler() const;
    bool has_buffer() const { return not m_selection_history.empty(); }
    bool has_input_handler() const { return (bool)m_input_handler; }
    // "no window in context".
    Window& window() const;
    bool has_window() const { return (bool)m_window; }
    // Links the window, whose scope then comes before the buffer's; an open
    // outermost local scope moves under it.
    void set_window(Window& window);
    // "no client in context".
    Client& client() const;
    bool has_client() const { return (bool)m_client; }
    void set_client(Client& client);

    Flags flags() const { return m_flags; }

    const String& name() const { return m_name; }
    // Runs ClientRenamed with "<old>:<new>", also when the name is the same.
    void set_name(String name);

    // The innermost local scope when allowed and open, else the buffer's scope
    // when the context has selections, else the global scope.
    Scope& scope(bool allow_local = true) const;
    // The innermost local scope, null while no command line runs.
    Scope* local_scope() const
    {
        return m_local_scopes.empty() ? nullptr : m_local_scopes.back();
    }

    // Registries of scope(true).
    OptionManager& options() const;
    HookManager& hooks() const;
    KeymapManager& keymaps() const;
    AliasRegistry& aliases() const;
    FaceRegistry& faces(bool allow_local = true) const;

    // The current selections, first updated with merging when `update` is
    // set; "no selections in context" without any.
    SelectionList& selections(bool update = true);
    const SelectionList& selections(bool update = true) const;
    SelectionList& selections_write_only();
    // The text of every selection, both ends included.
    Vector<String> selections_content();
    // The named register's value for the main selection, index 0 without
    // selections; the register manager's error for an unknown name.
    StringView main_sel_register_value(StringView register_name) const;

    // Switches to `buffer`, nothing when it is already current. A client's
    // context moves its client (Client::change_buffer). Without a
    // client, `set_selections` (which moves the selection history onto a node
    // of `buffer`) runs once the context is on `buffer`, with no selection
    // edition around it; without it the context gets one selection at {0, 0}.
    void change_buffer(Buffer& buffer, Optional<FunctionRef<void()>> set_selections = {});
    // Removes every trace of `buffer`, switching away when it is current.
    void forget_buffer(Buffer& buffer);
    // The most recent other buffer of the jump list, or null.
    Buffer* last_buffer() const;

    // Forwarded to the client; without one only the content is kept, as
    // last_status.
    void print_status(DisplayLine prompt, DisplayLine content, ColumnCount cursor_pos,
                      StatusStyle style);
    void print_status(DisplayLine status);
    // The last status content printed while the context had no client.
    const DisplayLine& last_status() const { return m_last_status; }

    bool is_editing() const { return m_edition_level != 0; }
    // For good: no edition scope commits anything in this context afterwards.
    void disable_undo_handling() { m_edition_level = -1; }

    NestedBool& hooks_disabled() { return m_hooks_disabled; }
    const NestedBool& hooks_disabled() const { return m_hooks_disabled; }
    NestedBool& keymaps_disabled() { return m_keymaps_disabled; }
    const NestedBool& keymaps_disabled() const { return m_keymaps_disabled; }

    JumpList& jump_list() { return m_jump_list; }
    // Records the current selections; a draft only when forced.
    void push_jump(bool force = false);

    template <Direction direction>
    void undo_selection_change()
    {
        m_selection_history.undo<direction>();
    }

    using LastSelectFunc = Function<void(Context&)>;
    void set_last_select(LastSelectFunc func) { m_last_select = std::move(func); }
    void repeat_last_select();

    bool ensure_cursor_visible = true;

private:
    friend class LocalScope;
    friend class ScopedEdition;
    friend class ScopedSelectionEdition;

    void begin_edition();
    void end_edition();

    // The context's selections as a tree of nodes; a selection edition works
    // on a staging copy that becomes a node when it changed.
    class SelectionHistory
    {
    public:
        enum class HistoryId : size_t
        {
            First = 0,
            Invalid = (size_t)-1
        };

        explicit SelectionHistory(Context& context);
        SelectionHistory(Context& context, SelectionList selections);

        void initialize(SelectionList selections);
        bool empty() const { return m_history.empty() and not m_staging; }
        bool in_edition() const { return m_in_edition; }

        SelectionList& selections(bool update = true);

        void begin_edition();
        void end_edition();
        void forget_buffer(Buffer& buffer);

        template <Direction direction>
        void undo();

    private:
        struct HistoryNode
        {
            SelectionList selections;
            HistoryId parent;
            HistoryId redo_child = HistoryId::Invalid;
        };

        HistoryNode& node(HistoryId id) { return m_history[(size_t)id]; }
        HistoryNode& current_node() { return node(m_history_id); }

        Context& m_context;
        Vector<HistoryNode, MemoryDomain::Undefined> m_history;
        HistoryId m_history_id = HistoryId::Invalid;
        Optional<HistoryNode> m_staging;
        NestedBool m_in_edition;
    };

    int m_edition_level = 0;
    size_t m_edition_timestamp = 0;
    Flags m_flags = Flags::None;
    SafePtr<InputHandler> m_input_handler;
    SafePtr<Window> m_window;
    SafePtr<Client> m_client;
    // Borrowed from the command lines that pushed them; the last is innermost.
    Vector<Scope*, MemoryDomain::Undefined> m_local_scopes;
    SelectionHistory m_selection_history;
    String m_name;
    JumpList m_jump_list;
    LastSelectFunc m_last_select;
    NestedBool m_hooks_disabled;
    NestedBool m_keymaps_disabled;
    DisplayLine m_last_status;
};

// Groups the buffer changes made while it lives into one undo step, committed
// when the outermost scope closes and only when the buffer changed. Inert on
// a context without selections.
class ScopedEdition
{
public:
    explicit ScopedEdition(Context& context);
    ~ScopedEdition();

    ScopedEdition(const ScopedEdition&) = delete;
    ScopedEdition& operator=(const ScopedEdition&) = delete;

    Context& context() const { return m_context; }

private:
    Context& m_context;
    SafePtr<Buffer> m_buffer;
};

// Opens a selection edition: when the outermost one closes, changed
// selections become a new selection history node. Inert in a draft context
// or one without selections.
class ScopedSelectionEdition
{
public:
    explicit ScopedSelectionEdition(Context& context);
    ScopedSelectionEdition(ScopedSelectionEdition&& other);
    ~ScopedSelectionEdition();

    ScopedSelectionEdition& operator=(ScopedSelectionEdition&&) = delete;

private:
    Context& m_context;
    bool m_valid;
};

} // namespace Jexmire
