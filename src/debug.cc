// Debug buffer writer. The buffer subsystem is not part of the program yet, so
// every message takes the standard-error path that also serves start-up and
// shut-down, when no buffer manager exists.
#include "debug.hh"

#include "exception.hh"
#include "format.hh"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Jexmire
{

namespace
{

// Writes every byte, advancing past partial writes; any failure throws.
void write_all(int fd, StringView data)
{
    const char* pos = data.begin();
    while (pos != data.end())
    {
        const ssize_t written = ::write(fd, pos, data.end() - pos);
        if (written < 0)
            throw runtime_error(format("fd {}: {}", fd, strerror(errno)));
        pos += written;
    }
}

}

void write_to_debug_buffer(StringView message)
{
    write_all(2, message);
    write_all(2, "\n");
}

}
