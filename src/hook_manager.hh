// Hooks: command text run when something happens (a buffer is created, a
// key is typed, an option changes...). Each scope level has a hook manager;
// running a hook at a level runs the enclosing levels' hooks first. Errors of
// hook commands are logged and shown, never passed to the caller.
// Depends on the regex engine and the hash map.
#pragma once

#include "array_view.hh"
#include "completion.hh"
#include "flags.hh"
#include "regex.hh"
#include "safe_ptr.hh"
#include "string.hh"
#include "unique_ptr.hh"
#include "vector.hh"

#include <utility>

namespace Jexmire
{

class Context;

enum class Hook : int
{
    BufCreate,
    BufNewFile,
    BufOpenFile,
    BufClose,
    BufWritePost,
    BufReload,
    BufWritePre,
    BufOpenFifo,
    BufCloseFifo,
    BufReadFifo,
    BufSetOption,
    ClientCreate,
    ClientClose,
    ClientRenamed,
    SessionRenamed,
    InsertChar,
    InsertDelete,
    InsertIdle,
    InsertKey,
    InsertMove,
    InsertCompletionHide,
    InsertCompletionShow,
    JexBegin,
    JexEnd,
    FocusIn,
    FocusOut,
    GlobalSetOption,
    RuntimeError,
    PromptIdle,
    NormalIdle,
    NextKeyIdle,
    NormalKey,
    ModeChange,
    EnterDirectory,
    RawKey,
    RegisterModified,
    WinClose,
    WinCreate,
    WinDisplay,
    WinResize,
    WinSetOption,
    ModuleLoaded,
    User,
};

constexpr auto enum_desc(Meta::Type<Hook>)
{
    return Array{
        EnumDesc<Hook>{Hook::BufCreate, "BufCreate"},
        EnumDesc<Hook>{Hook::BufNewFile, "BufNewFile"},
        EnumDesc<Hook>{Hook::BufOpenFile, "BufOpenFile"},
        EnumDesc<Hook>{Hook::BufClose, "BufClose"},
        EnumDesc<Hook>{Hook::BufWritePost, "BufWritePost"},
        EnumDesc<Hook>{Hook::BufReload, "BufReload"},
        EnumDesc<Hook>{Hook::BufWritePre, "BufWritePre"},
        EnumDesc<Hook>{Hook::BufOpenFifo, "BufOpenFifo"},
        EnumDesc<Hook>{Hook::BufCloseFifo, "BufCloseFifo"},
        EnumDesc<Hook>{Hook::BufReadFifo, "BufReadFifo"},
        EnumDesc<Hook>{Hook::BufSetOption, "BufSetOption"},
        EnumDesc<Hook>{Hook::ClientCreate, "ClientCreate"},
        EnumDesc<Hook>{Hook::ClientClose, "ClientClose"},
        EnumDesc<Hook>{Hook::ClientRenamed, "ClientRenamed"},
        EnumDesc<Hook>{Hook::SessionRenamed, "SessionRenamed"},
        EnumDesc<Hook>{Hook::InsertChar, "InsertChar"},
        EnumDesc<Hook>{Hook::InsertDelete, "InsertDelete"},
        EnumDesc<Hook>{Hook::InsertIdle, "InsertIdle"},
        EnumDesc<Hook>{Hook::InsertKey, "InsertKey"},
        EnumDesc<Hook>{Hook::InsertMove, "InsertMove"},
        EnumDesc<Hook>{Hook::InsertCompletionHide, "InsertCompletionHide"},
        EnumDesc<Hook>{Hook::InsertCompletionShow, "InsertCompletionShow"},
        EnumDesc<Hook>{Hook::JexBegin, "JexBegin"},
        EnumDesc<Hook>{Hook::JexEnd, "JexEnd"},
        EnumDesc<Hook>{Hook::FocusIn, "FocusIn"},
        EnumDesc<Hook>{Hook::FocusOut, "FocusOut"},
        EnumDesc<Hook>{Hook::GlobalSetOption, "GlobalSetOption"},
        EnumDesc<Hook>{Hook::RuntimeError, "RuntimeError"},
        EnumDesc<Hook>{Hook::PromptIdle, "PromptIdle"},
        EnumDesc<Hook>{Hook::NormalIdle, "NormalIdle"},
        EnumDesc<Hook>{Hook::NextKeyIdle, "NextKeyIdle"},
        EnumDesc<Hook>{Hook::NormalKey, "NormalKey"},
        EnumDesc<Hook>{Hook::ModeChange, "ModeChange"},
        EnumDesc<Hook>{Hook::EnterDirectory, "EnterDirectory"},
        EnumDesc<Hook>{Hook::RawKey, "RawKey"},
        EnumDesc<Hook>{Hook::RegisterModified, "RegisterModified"},
        EnumDesc<Hook>{Hook::WinClose, "WinClose"},
        EnumDesc<Hook>{Hook::WinCreate, "WinCreate"},
        EnumDesc<Hook>{Hook::WinDisplay, "WinDisplay"},
        EnumDesc<Hook>{Hook::WinResize, "WinResize"},
        EnumDesc<Hook>{Hook::WinSetOption, "WinSetOption"},
        EnumDesc<Hook>{Hook::ModuleLoaded, "ModuleLoaded"},
        EnumDesc<Hook>{Hook::User, "User"},
    };
}

constexpr size_t hook_count = enum_desc(Meta::Type<Hook>{}).size();

enum class HookFlags : int
{
    None = 0,
    // Runs even while the context's hooks are disabled.
    Always = 1 << 0,
    // Retired after its first successful run.
    Once = 1 << 1,
};

constexpr bool with_bit_ops(Meta::Type<HookFlags>)
{
    return true;
}

// Hook commands running inside one another beyond this depth fail before
// running, so a hook that keeps triggering itself with new parameters ends.
constexpr int max_hook_depth = 100;

class HookManager : public SafeCountable
{
public:
    struct HookData
    {
        String group;
        HookFlags flags;
        // Must match the whole parameter; its captures become values.
        Regex filter;
        String commands;

        bool should_run(bool hooks_disabled, const Regex& disabled_hooks, StringView param,
                        MatchResults<const char*>& captures) const;
        // Runs the commands once with hook_param and the capture values.
        void exec(Hook hook, StringView param, Context& context,
                  const MatchResults<const char*>& captures) const;
    };

    HookManager();
    // The parent must outlive this level.
    HookManager(HookManager& parent);
    ~HookManager();

    HookManager(const HookManager&) = delete;
    HookManager& operator=(const HookManager&) = delete;

    void reparent(HookManager& parent) { m_parent = &parent; }

    // A ModuleLoaded hook first runs for the matching loaded modules (only the
    // first one when Once, and then it is not registered); their errors pass
    // to the caller and the hook is dropped.
    void add_hook(Hook hook, String group, HookFlags flags, Regex filter, String commands,
                  Context& context);
    // Retires the hooks of this level whose group the regex matches whole.
    void remove_hooks(const Regex& regex);
    CandidateList complete_hook_group(StringView prefix, ByteCount pos_in_token) const;

    // Runs the hooks of that kind from the outermost level to this one.
    // Errors of the commands (runtime_error) are logged to *debug* and
    // summarised in the status line; other exceptions pass.
    void run_hook(Hook hook, StringView param, Context& context);

private:
    using HookList = Vector<UniquePtr<HookData>, MemoryDomain::Hooks>;

    SafePtr<HookManager> m_parent;
    Array<HookList, hook_count> m_hooks;
    Vector<std::pair<Hook, StringView>, MemoryDomain::Hooks> m_running_hooks;
    HookList m_hooks_trash;
};

} // namespace Jexmire
