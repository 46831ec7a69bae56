// The built-in commands of the command language: the constant table that
// describes them, their registration with the command manager, and the
// command bodies. Depends on the command manager, buffers, contexts, clients
// and registers.
#pragma once

#include "command_manager.hh"

namespace Jexmire
{

// Thrown by "kill" once every client is removed: not an error, it travels up
// to the server run, which ends the process with `exit_status`.
struct kill_session
{
    int exit_status;
};

// Registers "nop" and every row of the built-in table, in table order, with
// the command manager, and each row's alias in the global alias registry.
// Called once at start-up, after both exist.
void register_commands();

// Throws "<n> modified buffers remaining: [<names>]" when a file buffer is
// modified, after switching the context to one of them when its own buffer
// is not modified.
void ensure_all_buffers_are_saved(Context& context);

} // namespace Jexmire
