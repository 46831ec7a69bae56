// Clients: what a long wait shows on the status line of the client it runs
// for. So far contexts carry no client, so the indicator only keeps its timer.
// Depends on the event loop and the display model.
#pragma once

#include "display_buffer.hh"
#include "event_manager.hh"
#include "function.hh"

#include <chrono>

namespace Jexmire
{

class Context;

// Shows a message on the context's client while an operation runs: one second
// after `start`, then every second, `status_message` is given the whole seconds
// elapsed and its line becomes the status. Without a client nothing is shown
// and the timer is not re-armed. The destructor puts back a status line it
// replaced, unless an exception is in flight.
class BusyIndicator
{
public:
    BusyIndicator(const Context& context,
                  Function<DisplayLine(std::chrono::seconds)> status_message,
                  TimePoint start = Clock::now());
    ~BusyIndicator();

    BusyIndicator(const BusyIndicator&) = delete;
    BusyIndicator& operator=(const BusyIndicator&) = delete;

private:
    // Read once contexts carry clients.
    [[maybe_unused]] const Context& m_context;
    [[maybe_unused]] Function<DisplayLine(std::chrono::seconds)> m_status_message;
    [[maybe_unused]] TimePoint m_start;
    Timer m_timer;
};

} // namespace Jexmire
