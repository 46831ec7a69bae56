// The busy indicator of long waits.
#include "client.hh"

#include "context.hh"

namespace Jexmire
{

BusyIndicator::BusyIndicator(const Context& context,
                             Function<DisplayLine(std::chrono::seconds)> status_message,
                             TimePoint start)
    : m_context(context), m_status_message(std::move(status_message)), m_start(start),
      m_timer(start + std::chrono::seconds{1},
              [](Timer&) {
                  // A context without a client has nowhere to show the
                  // message: the timer stays disarmed.
              },
              EventMode::Urgent)
{
}

BusyIndicator::~BusyIndicator() = default;

} // namespace Jexmire
