// Hooks: registration, removal by group, group completion and running
// through the chain of levels with the recursion guard and error reports.

#include "hook_manager.hh"

#include "command_manager.hh"
#include "context.hh"
#include "debug.hh"
#include "face_registry.hh"
#include "format.hh"
#include "on_scope_end.hh"
#include "option_manager.hh"

#include <algorithm>
#include <chrono>

namespace Jexmire
{

namespace
{

// Indexes the name table with the enumerator's value, so the entries of enum_desc must stand in
// the same order as the enum: Hook::BufNewFile has value 1 and gets the second entry.
StringView hook_name(Hook hook)
{
    return enum_desc(Meta::Type<Hook>{})[(size_t)hook].name;
}

// How many hook commands are running inside one another, all levels together.
int hook_depth = 0;

} // namespace

// HookFlags::Always gets past the first test alone: such a hook can still be turned off through
// the disabled_hooks pattern. On a match the captures point into the text of param, which has to
// stay alive until exec has used them.
bool HookManager::HookData::should_run(bool hooks_disabled, const Regex& disabled_hooks,
                                       StringView param, MatchResults<const char*>& captures) const
{
    if (hooks_disabled and not(flags & HookFlags::Always)) return false;
    // A hook without a group cannot be named by the pattern, and an empty pattern disables
    // nothing, so neither case reaches the regex.
    if (not group.empty() and not disabled_hooks.str().empty() and
        regex_match(group.begin(), group.end(), disabled_hooks))
        return false;
    return regex_match(param.begin(), param.end(), captures, filter);
}

void HookManager::HookData::exec(Hook hook, StringView param, Context& context,
                                 const MatchResults<const char*>& captures) const
{
    // Tested before the increment, so 100 commands may be nested (depth 0 to 99 on entry) and the
    // next one throws with the counter untouched. run_hook logs that error like one from the
    // commands themselves.
    if (hook_depth >= max_hook_depth)
        throw runtime_error(
            format("hooks nested more than {} deep, not executing", max_hook_depth));
    ++hook_depth;
    OnScopeEnd restore_depth{[] { --hook_depth; }};

    if (context.options()["debug"].get<DebugFlags>() & DebugFlags::Hooks)
        write_to_debug_buffer(format("hook {}({})/{}", hook_name(hook), param, group));

    // Capture 0 is the whole match, so hook_param_capture_0 repeats the parameter. A group that
    // took no part in the match gives an empty string, which keeps its variable defined for the
    // commands.
    HashMap<String, String, MemoryDomain::EnvVars> values;
    values.insert({"hook_param", param.str()});
    auto capture_text = [&](size_t index)
    {
        auto sub = captures[index];
        return sub.matched ? String{sub.first, sub.second} : String{};
    };
    for (size_t i = 0; i < captures.size(); ++i)
        values.insert({format("hook_param_capture_{}", i), capture_text(i)});
    for (const auto& named : filter.impl()->named_captures)
        values.insert({format("hook_param_capture_{}", named.name), capture_text(named.index)});

    // The commands may remove this very hook while they run. Its data then moves to the trash
    // instead of being destroyed, so the command text stays valid until the run ends.
    CommandManager::instance().execute(commands, context, {{}, std::move(values)});
}

HookManager::HookManager() = default;

HookManager::HookManager(HookManager& parent) : m_parent(&parent) {}

HookManager::~HookManager() = default;

void HookManager::add_hook(Hook hook, String group, HookFlags flags, Regex filter, String commands,
                           Context& context)
{
    auto data = make_unique_ptr<HookData>(
        HookData{std::move(group), flags, std::move(filter), std::move(commands)});
    if (hook == Hook::ModuleLoaded)
    {
        const bool hooks_disabled = context.hooks_disabled();
        // Copied, unlike in run_hook, because the commands run inside the loop below may change
        // the option while later modules are still to be tested.
        const Regex disabled_hooks = context.options()["disabled_hooks"].get<Regex>();
        MatchResults<const char*> captures;
        for (const auto& module : CommandManager::instance().loaded_modules())
        {
            if (not data->should_run(hooks_disabled, disabled_hooks, module, captures)) continue;
            data->exec(Hook::ModuleLoaded, module, context, captures);
            if (data->flags & HookFlags::Once) return;
        }
    }
    m_hooks[(size_t)hook].push_back(std::move(data));
}

// Removed hooks go to the trash since a run_hook further up the call stack may hold raw pointers
// to them. The unique pointers are moved, so the addresses of the hooks stay the same.
void HookManager::remove_hooks(const Regex& regex)
{
    for (auto& list : m_hooks)
    {
        // The predicate is true for hooks that stay, and the stable variant keeps them in
        // registration order, which is the order they run in. A regex that matches the empty
        // string also takes the hooks without a group.
        auto kept = std::stable_partition(
            list.begin(), list.end(),
            [&](const UniquePtr<HookData>& hook)
            { return not regex_match(hook->group.begin(), hook->group.end(), regex); });
        for (auto it = kept; it != list.end(); ++it) m_hooks_trash.push_back(std::move(*it));
        list.erase(kept, list.end());
    }
}

CandidateList HookManager::complete_hook_group(StringView prefix, ByteCount pos_in_token) const
{
    CandidateList result;
    for (const auto& list : m_hooks)
    {
        Vector<StringView, MemoryDomain::Completion> groups;
        for (const auto& hook : list) groups.push_back(hook->group);
        for (auto& group : complete(prefix, pos_in_token, groups))
        {
            // The same group often appears under several kinds of hook, so a name found in an
            // earlier list is not added again.
            if (std::find(result.begin(), result.end(), group) == result.end())
                result.push_back(std::move(group));
        }
    }
    return result;
}

void HookManager::run_hook(Hook hook, StringView param, Context& context)
{
    // Most hooks have no handler at any level, and some run on every key:
    // those return before any option is looked up or anything allocated,
    // unless hook times are being written to the debug buffer.
    auto has_hooks = [hook](const HookManager* manager)
    { return not manager->m_hooks[(size_t)hook].empty(); };
    bool any = false;
    // The walk ends at the first level that has a handler, since one is enough to need the full
    // path.
    for (const HookManager* manager = this; manager and not any; manager = manager->m_parent.get())
        any = has_hooks(manager);
    if (not any and not (context.options()["debug"].get<DebugFlags>() & DebugFlags::Profile))
    {
        // The full path empties the trash when a level stops running. This shortcut has to do it
        // too, but leaves levels that are in the middle of a run alone, as their raw pointers may
        // refer to trashed hooks.
        for (HookManager* manager = this; manager; manager = manager->m_parent.get())
            if (manager->m_running_hooks.empty()) manager->m_hooks_trash.clear();
        return;
    }

    const bool hooks_disabled = context.hooks_disabled();
    const Regex& disabled_hooks = context.options()["disabled_hooks"].get<Regex>();

    struct ToRun
    {
        // A raw pointer that stays valid although the hook may be removed meanwhile: the trash of
        // a level is not emptied while that level is marked as running.
        HookData* hook;
        MatchResults<const char*> captures;
    };
    struct Level
    {
        SafePtr<HookManager> manager;
        Vector<ToRun, MemoryDomain::Hooks> to_run;
    };

    // Every level picks its hooks before any runs, innermost first, and the
    // outermost run first. The levels are walked in a loop: nested command
    // lines chain one local scope each, and hooks that trigger hooks would
    // otherwise stack a frame per level at every nesting.
    Vector<Level, MemoryDomain::Hooks> levels;
    for (HookManager* manager = this; manager; manager = manager->m_parent.get())
    {
        Level level{SafePtr<HookManager>{manager}, {}};
        MatchResults<const char*> captures;
        for (const auto& data : manager->m_hooks[(size_t)hook])
        {
            if (data->should_run(hooks_disabled, disabled_hooks, param, captures))
                level.to_run.push_back({data.get(), std::move(captures)});
        }

        auto& running_hooks = manager->m_running_hooks;
        // The same kind with the same parameter is already running at this level. The walk ends
        // here, so levels further out are left out too, while the inner ones collected so far
        // still run.
        if (std::find(running_hooks.begin(), running_hooks.end(),
                      std::pair<Hook, StringView>{hook, param}) != running_hooks.end())
        {
            write_to_debug_buffer(
                format("recursive call of hook {}/{}, not executing", hook_name(hook), param));
            break;
        }
        // The pair keeps a view of the parameter, not a copy, so the caller's text must last until
        // the level is unmarked.
        running_hooks.emplace_back(hook, param);
        levels.push_back(std::move(level));
    }

    // Each level stops running once its hooks ran, outermost first, also
    // when an error leaves.
    size_t still_running = levels.size();
    // Popping the last entry is enough because nested runs finish, and remove their own entries,
    // before this one goes on. The trash is emptied once no run is left on the level.
    auto stop_running = [&](HookManager& manager)
    {
        --still_running;
        manager.m_running_hooks.pop_back();
        if (manager.m_running_hooks.empty()) manager.m_hooks_trash.clear();
    };
    // Does its work when an exception other than runtime_error leaves the loop. After a normal run
    // the counter is already zero.
    OnScopeEnd unwind{[&]
                      {
                          while (still_running > 0)
                              stop_running(*levels[still_running - 1].manager);
                      }};

    using Clock = std::chrono::steady_clock;
    const bool profile = (bool)(context.options()["debug"].get<DebugFlags>() & DebugFlags::Profile);
    // Counts down from the end of the list, where the outermost level is: with window, buffer and
    // global levels collected in that order, index 2 (global) runs first.
    while (still_running > 0)
    {
        HookManager& manager = *levels[still_running - 1].manager;
        const auto& to_run = levels[still_running - 1].to_run;

        const auto start = profile ? Clock::now() : Clock::time_point{};
        // Written when the iteration is left, once per level, also when an exception passes. The
        // division truncates, so 1999 ns is shown as 1 us.
        OnScopeEnd write_profile{
            [&]
            {
                if (not profile) return;
                auto elapsed =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
                write_to_debug_buffer(format("hook '{}({})' took {} us", hook_name(hook), param,
                                             (long)(elapsed.count() / 1000)));
            }};

        bool had_error = false;
        for (auto& entry : to_run)
        {
            HookData* data = entry.hook;
            const auto& hook_captures = entry.captures;
            auto is_data = [data](const UniquePtr<HookData>& owned) { return owned.get() == data; };
            // An earlier hook of this run may have removed this one, or a nested run may have
            // retired it.
            if (std::any_of(manager.m_hooks_trash.begin(), manager.m_hooks_trash.end(), is_data))
                continue;
            try
            {
                data->exec(hook, param, context, hook_captures);
            }
            catch (runtime_error& error)
            {
                write_to_debug_buffer(format("error running hook {}({})/{}: {}", hook_name(hook),
                                             param, data->group, error.what()));
                had_error = true;
                continue;
            }
            // A failed hook has taken the continue above, so a Once hook stays registered until it
            // succeeds. It is searched for again because the commands may have changed the list or
            // removed the hook already.
            if (data->flags & HookFlags::Once)
            {
                auto& list = manager.m_hooks[(size_t)hook];
                if (auto it = std::find_if(list.begin(), list.end(), is_data); it != list.end())
                {
                    manager.m_hooks_trash.push_back(std::move(*it));
                    list.erase(it);
                }
            }
        }

        // One message per level, however many of its hooks failed. The details are in the debug
        // buffer.
        if (had_error)
            context.print_status(DisplayLine{
                format("Error running hooks for '{}' '{}', see *debug* buffer", hook_name(hook),
                       param),
                context.faces(true)["Error"]});
        stop_running(manager);
    }
}

} // namespace Jexmire
