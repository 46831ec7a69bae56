// Last-chance handling of internal faults: the failed-assertion handler, the
// question asked on the terminal before giving up, and call-stack capture for
// them and for the fatal-signal handler. Depends on strings, formatting, errors,
// the debug writer and file writes.
#pragma once

#include "string.hh"

#include <type_traits>

namespace Jexmire
{

// The call stack at construction, at most max_frames deep (none if the
// capture fails).
struct Backtrace
{
    static constexpr int max_frames = 16;
    void* stackframes[max_frames];
    int num_frames = 0;

    Backtrace();
    // One line per frame, each ending with a newline, in the platform's
    // symbolic form; empty when nothing was captured.
    String desc() const;
};

// Asks on the terminal whether to go on: true for "ignore", false for "exit".
// Without a terminal on both standard input and output, answers "exit" at once
// and writes nothing. End of input or a failed read also means "exit". A
// failed write of the question throws file_access_error. `message` is not
// shown: every caller has already written it elsewhere.
bool notify_fatal_error(StringView message);

// Writes the failed condition and the call stack to the "*debug*" buffer, then
// asks notify_fatal_error: returns when told to ignore, else throws
// assert_failed. A null message counts as empty.
void on_assert_failed(const char* message);

} // namespace Jexmire

// Inert: they only check that their operands are well-formed (their type is
// taken, nothing is evaluated), so no assertion ever calls on_assert_failed.
#define jex_assert(...)                                                                            \
    do                                                                                             \
    {                                                                                              \
        (void)sizeof(std::type_identity<decltype(__VA_ARGS__)>);                                   \
    } while (false)

#define jex_expect_throw(exception_type, ...)                                                      \
    do                                                                                             \
    {                                                                                              \
        (void)sizeof(std::type_identity<exception_type>);                                          \
        (void)sizeof(std::type_identity<decltype(__VA_ARGS__)>);                                   \
    } while (false)
