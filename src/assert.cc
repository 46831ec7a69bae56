// Failed-assertion handler, the fatal-error question on the terminal, and call
// stacks. Depends on strings, formatting, errors, the debug writer, file
// writes and POSIX (execinfo for stacks, isatty and read of standard input).
#include "assert.hh"

#include "debug.hh"
#include "exception.hh"
#include "file.hh"
#include "format.hh"

#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

namespace Jexmire
{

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

    // May run urgent event passes while the terminal is full.
    write<false>(
        1, format("\033[;31;5;1mJexmire fatal error, q: exit, i: ignore or debug pid {}\033[0m",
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
