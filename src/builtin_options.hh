// The options every session has before any script runs, declared into the
// global option registry at start-up. Depends on the option registry and the
// option value types.
#pragma once

namespace Jexmire
{

// Declares the 27 built-in options, in their fixed order, into the global
// scope's registry. Meant for a registry that holds none of them yet.
void register_options();

} // namespace Jexmire
