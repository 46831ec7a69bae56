// Snapshot of the process environment as an insertion-ordered map, so that a
// client's environment can travel with it to the server. Depends on strings
// and the hash map only.
#ifndef env_vars_hh_INCLUDED
#define env_vars_hh_INCLUDED

#include "hash_map.hh"
#include "string.hh"

namespace Jexmire
{

using EnvVarMap = HashMap<String, String, MemoryDomain::EnvVars>;

// One item per name, in order of first appearance; a repeated name keeps its
// first position and its last value. An entry without '=' has an empty value.
// The keys and values returned do not own their bytes: they view the
// environment strings and stay valid as long as those do; copies own theirs.
EnvVarMap get_env_vars();

} // namespace Jexmire

#endif // env_vars_hh_INCLUDED
