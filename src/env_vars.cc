// Reads the C library's environ array into an EnvVarMap without copying.
#include "env_vars.hh"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace Jexmire
{

EnvVarMap get_env_vars()
{
    EnvVarMap env_vars;
    for (char** it = environ; *it; ++it)
    {
        const char* entry = *it;
        const char* end = entry + strlen(entry);
        const char* name_end = std::find(entry, end, '=');
        const char* value = name_end == end ? end : name_end + 1;
        env_vars.insert({String::no_copy({entry, name_end}), String::no_copy({value, end})});
    }
    return env_vars;
}

} // namespace Jexmire
