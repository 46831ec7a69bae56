// The editor's error hierarchy, rooted in its own `exception`: `runtime_error`
// carries a message a user may see (with `failure` and `cancel` as meaningful
// subclasses); `logic_error` and `assert_failed` are internal faults.
// Errors are thrown by value and caught by reference. Depends on strings.
#pragma once

#include "string.hh"

#include <new>

namespace Jexmire
{

struct exception
{
    virtual ~exception() = default;
    // The run-time type name of the object (mangled), for errors that carry no
    // message of their own.
    virtual StringView what() const;
};

struct runtime_error : exception
{
    runtime_error(String what) : m_what(std::move(what)) {}

    // A view of the message, valid while the error lives and until set_what.
    StringView what() const override { return m_what; }
    // Replaces the message, for callers that add context before passing it on.
    void set_what(String what) { m_what = std::move(what); }

private:
    String m_what;
};

// An error raised by a script itself; command execution passes it on unchanged.
struct failure : runtime_error
{
    using runtime_error::runtime_error;
};

// The user cancelled a running operation.
struct cancel : runtime_error
{
    cancel() : runtime_error("cancellation requested") {}
};

// Raised by the event passes of a server asked to end (SIGTERM, say): the
// work in progress is cancelled, and a wait on another process ends that
// process instead of waiting for it.
struct termination_request : cancel
{
};

// Runs `func`, turning an allocation failure inside it into an error of the
// command that ran it: the session goes on, and a memory-hungry command only
// fails.
template <typename Func>
decltype(auto) fail_on_exhaustion(Func&& func)
{
    try
    {
        return func();
    }
    catch (const std::bad_alloc&)
    {
        throw runtime_error("out of memory");
    }
}

struct logic_error : exception
{
};

struct assert_failed : logic_error
{
    assert_failed(String message) : m_message(std::move(message)) {}

    StringView what() const override { return m_message; }

private:
    String m_message;
};

} // namespace Jexmire
