// Scopes and the global scope.

#include "scope.hh"

#include "context.hh"

namespace Jexmire
{

// Each level keeps its registries in one owned block, with child levels chained to their parent's;
// the global level also watches its own options and turns each change into a run of the
// GlobalSetOption hook.
Scope::Scope() : m_data(make_unique_ptr<Data>()) {}

Scope::Scope(Scope& parent) : m_data(make_unique_ptr<Data>(*parent.m_data)) {}

Scope::~Scope() = default;

void Scope::reparent(Scope& parent)
{
    m_data->options.reparent(parent.options());
    m_data->hooks.reparent(parent.hooks());
    m_data->keymaps.reparent(parent.keymaps());
    m_data->aliases.reparent(parent.aliases());
    m_data->faces.reparent(parent.faces());
    m_data->highlighters.reparent(parent.highlighters());
}

GlobalScope::GlobalScope() : m_global_data(make_unique_ptr<GlobalData>(*this))
{
    options().register_watcher(*m_global_data);
}

GlobalScope::~GlobalScope()
{
    // The watcher is taken off the list before it is destroyed, so no option change can reach a
    // dead object.
    options().unregister_watcher(*m_global_data);
    m_global_data.reset();
}

void GlobalScope::GlobalData::on_option_changed(const Option& option)
{
    Context empty_context{Context::EmptyContextFlag{}};
    m_parent.hooks().run_hook(Hook::GlobalSetOption,
                              format("{}={}", option.name(), option.get_desc_string()),
                              empty_context);
}

} // namespace Jexmire
