// The one entry point for diagnostics: messages meant for the "*debug*"
// buffer. Depends on strings; writes through the file writers.
#pragma once

#include "string.hh"

namespace Jexmire
{

// Appends `message` as one or more whole lines. While no buffer manager
// exists the message goes to standard error followed by one newline (even
// when it already ends with one). A failed write throws file_access_error
// "fd 2: <system error text>".
void write_to_debug_buffer(StringView message);

} // namespace Jexmire
