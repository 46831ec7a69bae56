// The command manager.

// ---- command execution entry, scopes and modules ----

#include "command_manager.hh"

#include "context.hh"

namespace Jexmire
{

LocalScope::LocalScope(Context& context) : Scope(context.scope(true)), m_context(context)
{
    m_context.m_local_scopes.push_back(this);
}

LocalScope::~LocalScope()
{
    m_context.m_local_scopes.pop_back();
}

void CommandManager::execute(StringView command_line, Context& context,
                             const ShellContext& shell_context)
{
    LocalScope local_scope{context};
    if (not m_runner) throw runtime_error("command execution is not available");
    m_runner(command_line, context, shell_context);
}

} // namespace Jexmire

// ---- end of command execution entry ----
