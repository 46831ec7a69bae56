// The one entry point for diagnostics: messages meant for the "*debug*"
// buffer. Depends on strings, the buffer manager and the file writers.
#pragma once

#include "string.hh"

namespace Jexmire
{

// Appends `message` as one or more whole lines to the "*debug*" buffer
// (NoUndo, Debug, ReadOnly; created when missing), in front of its final
// empty line; it is read-only again afterwards, also when the insertion
// throws. While no buffer manager exists the message goes to standard error followed by one newline
// (even when it already ends with one). A failed write throws file_access_error "fd 2: <system
// error text>".
void write_to_debug_buffer(StringView message);

} // namespace Jexmire
