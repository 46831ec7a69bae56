// The context every command, hook and script line runs against: so far the
// empty context (no client, window, buffer or selections), which resolves
// registries through its local scopes and the global scope and carries the
// counters that disable hooks and key mappings. Depends on scopes.
#pragma once

#include "display_buffer.hh"
#include "nested_bool.hh"
#include "string.hh"
#include "units.hh"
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

enum class StatusStyle
{
    Status,
    Command,
    Search,
    Prompt,
};

class Context
{
public:
    enum class Flags
    {
        None = 0,
        Draft = 1,
    };

    struct EmptyContextFlag
    {
    };

    explicit Context(EmptyContextFlag);
    ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Flags flags() const { return m_flags; }

    const String& name() const { return m_name; }
    // Runs ClientRenamed with "<old>:<new>", also when the name is the same.
    void set_name(String name);

    // The innermost local scope when allowed and open, else the global scope.
    Scope& scope(bool allow_local = true) const;

    // Registries of scope(true).
    OptionManager& options() const;
    HookManager& hooks() const;
    KeymapManager& keymaps() const;
    AliasRegistry& aliases() const;
    FaceRegistry& faces(bool allow_local = true) const;

    // Without a client the lines are dropped.
    void print_status(DisplayLine prompt, DisplayLine content, ColumnCount cursor_pos,
                      StatusStyle style);
    void print_status(DisplayLine status);

    NestedBool& hooks_disabled() { return m_hooks_disabled; }
    const NestedBool& hooks_disabled() const { return m_hooks_disabled; }
    NestedBool& keymaps_disabled() { return m_keymaps_disabled; }
    const NestedBool& keymaps_disabled() const { return m_keymaps_disabled; }

    bool ensure_cursor_visible = true;

private:
    friend class LocalScope;

    Flags m_flags = Flags::None;
    // Borrowed from the command lines that pushed them; the last is innermost.
    Vector<Scope*, MemoryDomain::Undefined> m_local_scopes;
    String m_name;
    NestedBool m_hooks_disabled;
    NestedBool m_keymaps_disabled;
};

} // namespace Jexmire
