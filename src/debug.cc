// Debug buffer writer. The buffer subsystem is not part of the program yet, so
// every message takes the standard-error path that also serves start-up and
// shut-down, when no buffer manager exists.
#include "debug.hh"

#include "file.hh"

namespace Jexmire
{

void write_to_debug_buffer(StringView message)
{
    write<false>(2, message);
    write<false>(2, "\n");
}

} // namespace Jexmire
