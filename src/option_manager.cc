// Option managers and the option registry: chain lookup, local copies,
// unsetting, change propagation, declaration and name completion.

#include "option_manager.hh"

#include "assert.hh"
#include "scope.hh"

#include <algorithm>

namespace Jexmire
{

// Keeps option values in a chain of levels. Reads climb from a level to its ancestors until one
// holds the name, while changes run the other way, from the changed level down through its
// watchers, which include its child levels. A level gets its own value by copying the inherited
// one, and unsetting drops that copy so the ancestor's value shows again. The registry part works
// on the descriptors, whose names serve as map keys, and on the trash of unset options.
OptionManager::OptionManager() = default;

OptionManager::OptionManager(OptionManager& parent) : m_parent(&parent)
{
    parent.register_watcher(*this);
}

OptionManager::~OptionManager()
{
    if (m_parent) m_parent->unregister_watcher(*this);
    m_watchers.clear();
}

void OptionManager::reparent(OptionManager& parent)
{
    if (m_parent) m_parent->unregister_watcher(*this);
    m_parent = &parent;
    parent.register_watcher(*this);
}

Option& OptionManager::operator[](StringView name)
{
    for (OptionManager* manager = this; manager; manager = manager->m_parent)
    {
        if (auto it = manager->m_options.find(name); it != manager->m_options.end())
            return *it->value;
    }
    throw option_not_found(name);
}

const Option& OptionManager::operator[](StringView name) const
{
    return const_cast<OptionManager&>(*this)[name];
}

Option& OptionManager::get_local_option(StringView name)
{
    if (auto it = m_options.find(name); it != m_options.end()) return *it->value;
    if (not m_parent) throw option_not_found(name);

    // An unknown name throws here, before this level changes. The map key is a view of the
    // descriptor's name, not of the argument, whose text may not live as long as the map. Nobody
    // is told, since the visible value is still the same.
    UniquePtr<Option> copy{(*m_parent)[name].clone(*this)};
    Option& result = *copy;
    m_options.insert({result.name(), std::move(copy)});
    return result;
}

void OptionManager::unset_option(StringView name)
{
    jex_assert(m_parent);
    auto it = m_options.find(name);
    if (it == m_options.end()) return;

    const Option& parent_option = (*m_parent)[name];
    // Compared while the entry still owns its value. The entry must also be gone before the
    // notification below, or on_option_changed would find the name held at this level and stop
    // there.
    const bool same = parent_option.has_same_value(*it->value);
    GlobalScope::instance().option_registry().move_to_trash(std::move(it->value));
    m_options.remove(name);
    if (not same) on_option_changed(parent_option);
}

void OptionManager::register_watcher(OptionWatcher& watcher) const
{
    m_watchers.push_back(&watcher);
}

void OptionManager::unregister_watcher(OptionWatcher& watcher) const
{
    auto it = std::find(m_watchers.begin(), m_watchers.end(), &watcher);
    jex_assert(it != m_watchers.end());
    m_watchers.erase(it);
}

void OptionManager::on_option_changed(const Option& option)
{
    // A level holding its own value hides the change from itself and below.
    if (&option.manager() != this and m_options.contains(StringView{option.name()})) return;

    // Watchers may come and go while they are told: walk a copy, and skip
    // those no longer registered.
    auto watchers = m_watchers;
    for (OptionWatcher* watcher : watchers)
    {
        // Only pointers are compared, so a watcher that unregistered and died during the walk is
        // not touched. One added during the walk first hears of the next change.
        if (std::find(m_watchers.begin(), m_watchers.end(), watcher) != m_watchers.end())
            watcher->on_option_changed(option);
    }
}

void OptionsRegistry::check_option_name(StringView name)
{
    // Works on bytes, so a non-ASCII letter is refused at its first byte.
    for (char c : name)
    {
        if (not(('a' <= c and c <= 'z') or ('A' <= c and c <= 'Z') or ('0' <= c and c <= '9') or
                c == '_'))
            throw runtime_error(format("name '{}' contains char out of [a-zA-Z0-9_]", name));
    }
}

const OptionDesc* OptionsRegistry::option_desc(StringView name) const
{
    // Descriptors sit behind pointers, so a returned one stays valid when m_descs grows.
    for (const auto& desc : m_descs)
    {
        if (desc->name() == name) return desc.get();
    }
    return nullptr;
}

CandidateList OptionsRegistry::complete_option_name(StringView prefix, ByteCount cursor_pos) const
{
    Vector<StringView, MemoryDomain::Completion> names;
    for (const auto& desc : m_descs)
    {
        if (not(desc->flags() & OptionFlags::Hidden)) names.push_back(desc->name());
    }
    return complete(prefix, cursor_pos, names);
}

void OptionsRegistry::clear_option_trash()
{
    // Resetting one by one fixes the order of destruction, which clear alone would leave to the
    // container.
    for (auto& option : m_option_trash) option.reset();
    m_option_trash.clear();
}

} // namespace Jexmire
