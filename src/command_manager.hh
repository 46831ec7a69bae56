// The command manager: executes command text in a context, with the local
// scope each command line runs in and the values its expansions see.
// Depends on scopes and contexts.
#pragma once

// ---- command execution entry, scopes and modules (hooks build on these) ----

#include "array_view.hh"
#include "function.hh"
#include "hash_map.hh"
#include "scope.hh"
#include "singleton.hh"
#include "string.hh"

namespace Jexmire
{

class Context;

// What command text sees besides its context: positional parameters and
// named values.
struct ShellContext
{
    ConstArrayView<String> params;
    HashMap<String, String, MemoryDomain::EnvVars> env_vars;
};

// The scope of one command line: a child of the context's innermost scope,
// pushed on the context's local scopes for its lifetime.
class LocalScope : public Scope
{
public:
    LocalScope(Context& context);
    ~LocalScope();

    LocalScope(const LocalScope&) = delete;
    LocalScope& operator=(const LocalScope&) = delete;

private:
    Context& m_context;
};

class CommandManager : public Singleton<CommandManager>
{
public:
    // Runs the text in `context` inside a fresh local scope. Errors pass on as
    // runtime_error, failure or cancel.
    void execute(StringView command_line, Context& context,
                 const ShellContext& shell_context = ShellContext{});

    using ModuleSet = HashSet<String, MemoryDomain::Commands>;
    const ModuleSet& loaded_modules() const { return m_loaded_modules; }

    // Until the command language lands, command lines are handed, inside
    // their local scope, to this runner (tests record or act on them), and
    // modules are marked loaded directly. Without a runner execute throws.
    using CommandRunner = Function<void(StringView, Context&, const ShellContext&)>;
    void set_command_runner(CommandRunner runner) { m_runner = std::move(runner); }
    void mark_module_loaded(String name) { m_loaded_modules.insert(std::move(name)); }

private:
    CommandRunner m_runner;
    ModuleSet m_loaded_modules;
};

} // namespace Jexmire

// ---- end of command execution entry ----
