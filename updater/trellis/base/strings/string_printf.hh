// printf-style formatting into std::string for the engine's messages.
// Depends only on the C and C++ standard libraries.
#pragma once

#include <cstdarg>
#include <string>

namespace base
{

// Appends the formatted text to *out. Texts that would need more than 32 MiB,
// and formatting errors, append nothing. errno is left as it was.
void AppendFormatted(std::string* out, const char* format, va_list arguments);

// The same, returning a new string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace base
