// The table of built-in values that scripts read through %val{...} and the
// `jex_` variables of shell commands. Depends on the shell manager's row type;
// the rows read the context, the buffers, clients, registers and the server.
#pragma once

#include "array_view.hh"
#include "shell_manager.hh"

namespace Jexmire
{

// The 41 rows, in lookup order: the first row whose name equals (or, for a
// prefix row, begins) the requested name serves it. Constant, lives as long
// as the program. Every row throws runtime_error when the context lacks what
// it reads (buffer, window, client, selections) or the name is bad.
extern const ConstArrayView<EnvVarDesc> builtin_env_vars;

} // namespace Jexmire
