// Failed-assertion handler, the fatal-error question on the terminal, and call
// stacks. Depends on strings, formatting, errors, the debug writer and POSIX
// (execinfo for stacks, isatty, read and write on the standard descriptors).
#include "assert.hh"

#include "debug.hh"
#include "exception.hh"
#include "format.hh"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

namespace Jexmire
{

namespace
{

// Writes all of `data`, retrying interrupted and partial writes; the question
// is small and blocking is acceptable at a fatal error.
void write_all(int fd, StringView data)
{
    const char* pos = data.data();
    size_t remaining = (size_t)(int)data.length();
    while (remaining != 0)
    {
        const ssize_t written = ::write(fd, pos, remaining);
        if (written < 0)
        {
            if (errno == EINTR) continue;
            throw runtime_error(format("fd {}: {}", fd, strerror(errno)));
        }
        pos += written;
        remaining -= (size_t)written;
    }
}

} // namespace

Backtrace::Backtrace()
{
    num_frames = 0;
    const int captured = backtrace(stackframes, max_frames);
    num_frames = captured > 0 ? captured : 0;
}

String Backtrace::desc() const
{
    if (num_frames == 0) return {};
    char** symbols = backtrace_symbols(stackframes, num_frames);
    if (symbols == nullptr) return {};

    String result;
    try
    {
        int total = 0;
        for (int i = 0; i < num_frames; ++i) total += (int)strlen(symbols[i]) + 1;
        result.reserve(total);
        for (int i = 0; i < num_frames; ++i)
        {
            result += StringView{symbols[i]};
            result += "\n";
        }
    }
    catch (...)
    {
        free(symbols);
        throw;
    }
    free(symbols);
    return result;
}

bool notify_fatal_error(StringView)
{
    if (not isatty(1) or not isatty(0)) return false;

    write_all(1,
              format("\033[;31;5;1mJexmire fatal error, q: exit, i: ignore or debug pid {}\033[0m",
                     getpid()));
    while (true)
    {
        char answer = 0;
        const ssize_t count = ::read(0, &answer, 1);
        // End of input can never bring an answer: take it as "exit" rather
        // than asking forever.
        if (count <= 0) return false;
        if (answer == 'q') return false;
        if (answer == 'i') return true;
    }
}

void on_assert_failed(const char* message)
{
    const StringView condition = message ? StringView{message} : StringView{};
    const String callstack = Backtrace{}.desc();
    const String debug_info = format("pid: {}\ncallstack:\n{}", getpid(), callstack);
    write_to_debug_buffer(format("assert failed: '{}'\n{}", condition, debug_info));

    String text = format("{}\n[Debug Infos]\n{}", condition, debug_info);
    if (notify_fatal_error(text)) return;
    throw assert_failed(std::move(text));
}

} // namespace Jexmire
