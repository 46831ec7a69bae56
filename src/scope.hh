// Scopes: one level of configuration (global, buffer, window, per-command
// local) bundling options, hooks, key mappings, aliases, faces and
// highlighters, each chained to the same registry of the parent scope; and
// the global scope, which owns the option registry and reports changes of
// global options through the GlobalSetOption hook.
#pragma once

#include "alias_registry.hh"
#include "face_registry.hh"
#include "highlighter_group.hh"
#include "hook_manager.hh"
#include "keymap_manager.hh"
#include "option_manager.hh"
#include "singleton.hh"
#include "unique_ptr.hh"

namespace Jexmire
{

class Scope
{
public:
    // A child level: every registry empty and chained to the parent's.
    Scope(Scope& parent);
    ~Scope();

    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    OptionManager& options() { return m_data->options; }
    const OptionManager& options() const { return m_data->options; }
    HookManager& hooks() { return m_data->hooks; }
    const HookManager& hooks() const { return m_data->hooks; }
    KeymapManager& keymaps() { return m_data->keymaps; }
    const KeymapManager& keymaps() const { return m_data->keymaps; }
    AliasRegistry& aliases() { return m_data->aliases; }
    const AliasRegistry& aliases() const { return m_data->aliases; }
    FaceRegistry& faces() { return m_data->faces; }
    const FaceRegistry& faces() const { return m_data->faces; }
    Highlighters& highlighters() { return m_data->highlighters; }
    const Highlighters& highlighters() const { return m_data->highlighters; }

    // Moves every registry under `parent`'s; own contents stay and nobody is
    // told.
    void reparent(Scope& parent);

protected:
    // The root level, with the built-in faces; only the global scope.
    Scope();

private:
    struct Data
    {
        Data() = default;
        Data(Data& parent)
            : options(parent.options), hooks(parent.hooks), keymaps(parent.keymaps),
              aliases(parent.aliases), faces(parent.faces), highlighters(parent.highlighters)
        {
        }

        OptionManager options;
        HookManager hooks;
        KeymapManager keymaps;
        AliasRegistry aliases;
        FaceRegistry faces;
        Highlighters highlighters;
    };

    UniquePtr<Data> m_data;
};

class GlobalScope : public Scope, public Singleton<GlobalScope>
{
public:
    GlobalScope();
    ~GlobalScope();

    OptionsRegistry& option_registry() { return m_global_data->m_option_registry; }
    const OptionsRegistry& option_registry() const { return m_global_data->m_option_registry; }

private:
    struct GlobalData final : OptionWatcher
    {
        GlobalData(GlobalScope& parent) : m_parent(parent), m_option_registry(parent.options()) {}

        // Runs GlobalSetOption with "<name>=<value>" in an empty context.
        void on_option_changed(const Option& option) override;

        GlobalScope& m_parent;
        OptionsRegistry m_option_registry;
    };

    UniquePtr<GlobalData> m_global_data;
};

} // namespace Jexmire
