// Grows the formatting buffer until the text fits: exactly the reported length
// when the formatter says how much it needs, doubling when it only says that
// the text overflowed. Depends only on the C and C++ standard libraries.
#include "trellis/base/strings/string_printf.hh"

#include <cerrno>
#include <cstdio>
#include <vector>

namespace base
{

void AppendFormatted(std::string* out, const char* format, va_list arguments)
{
    const int saved_errno = errno;
    constexpr size_t max_size = 0x2000000;
    size_t size = 1024;
    std::vector<char> buffer;
    for (;;)
    {
        buffer.resize(size);
        va_list copy;
        va_copy(copy, arguments);
        errno = 0;
        int result = vsnprintf(buffer.data(), size, format, copy);
        va_end(copy);
        if (result >= 0 && static_cast<size_t>(result) < size)
        {
            out->append(buffer.data(), static_cast<size_t>(result));
            break;
        }
        if (result < 0)
        {
            if (errno != EOVERFLOW && errno != 0) break;
            size *= 2;
        }
        else
            size = static_cast<size_t>(result) + 1;
        if (size > max_size) break;
    }
    errno = saved_errno;
}

std::string StringPrintf(const char* format, ...)
{
    std::string result;
    va_list arguments;
    va_start(arguments, format);
    AppendFormatted(&result, format, arguments);
    va_end(arguments);
    return result;
}

} // namespace base
