// The event loop's passes and the registration of watchers and timers.
// Signal handlers touch only the forced marks, through lock-free atomics.
#include "event_manager.hh"

#include "exception.hh"
#include "format.hh"
#include "ranges.hh"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace Jexmire
{

static_assert(std::atomic<uint64_t>::is_always_lock_free and std::atomic<bool>::is_always_lock_free,
              "forced marks are set from signal handlers");

namespace
{

void check_watchable_fd(int fd)
{
    if (fd < -1 or fd >= FD_SETSIZE)
        throw runtime_error(
            format("fd {}: cannot be watched, descriptors must be below {}", fd, FD_SETSIZE));
}

constexpr std::chrono::nanoseconds postponement = std::chrono::milliseconds{10};

} // namespace

FDWatcher::FDWatcher(int fd, FdEvents events, EventMode mode, Callback callback)
    : m_fd{fd}, m_events{events}, m_mode{mode}, m_callback{std::move(callback)}
{
    check_watchable_fd(fd);
    EventManager::instance().m_fd_watchers.push_back(this);
}

FDWatcher::~FDWatcher()
{
    unordered_erase(EventManager::instance().m_fd_watchers, this);
}

void FDWatcher::run(FdEvents events, EventMode mode)
{
    m_callback(*this, events, mode);
}

void FDWatcher::reset_fd(int fd)
{
    check_watchable_fd(fd);
    m_fd = fd;
}

void FDWatcher::close_fd()
{
    if (m_fd != -1)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}

Timer::Timer(TimePoint date, Callback callback, EventMode mode)
    : m_date{date}, m_mode{mode}, m_callback{std::move(callback)}
{
    if (m_callback and EventManager::has_instance())
    {
        auto& manager = EventManager::instance();
        m_registration = ++manager.m_timer_registrations;
        manager.m_timers.push_back(this);
    }
}

Timer::~Timer()
{
    if (m_callback and EventManager::has_instance())
        unordered_erase(EventManager::instance().m_timers, this);
}

void Timer::run(EventMode mode)
{
    if (mode == m_mode)
    {
        m_date = TimePoint::max();
        m_callback(*this);
    }
    else // a timer of the other mode waits for a pass of its own mode
        m_date = Clock::now() + postponement;
}

EventManager::EventManager() = default;

EventManager::~EventManager() = default;

bool EventManager::handle_next_events(EventMode mode, sigset_t* sigmask,
                                      Optional<Nanoseconds> timeout)
{
    int max_fd = 0;
    fd_set rfds, wfds, efds;
    FD_ZERO(&rfds);
    FD_ZERO(&wfds);
    FD_ZERO(&efds);
    for (auto& watcher : m_fd_watchers)
    {
        if (mode == EventMode::Urgent and watcher->mode() == EventMode::Normal) continue;

        const int fd = watcher->fd();
        if (fd == -1) continue;

        const FdEvents events = watcher->events();
        if (events & FdEvents::Read) FD_SET(fd, &rfds);
        if (events & FdEvents::Write) FD_SET(fd, &wfds);
        if (events & FdEvents::Except) FD_SET(fd, &efds);
        max_fd = std::max(fd, max_fd);
    }

    if (m_has_forced_fd.load()) timeout = Nanoseconds{0};

    if (not m_timers.empty())
    {
        auto next_date = (*std::min_element(m_timers.begin(), m_timers.end(),
                                            [](Timer* lhs, Timer* rhs)
                                            { return lhs->next_date() < rhs->next_date(); }))
                             ->next_date();

        if (next_date != TimePoint::max())
        {
            auto delay = std::max(Nanoseconds{0}, next_date - Clock::now());
            timeout = timeout ? std::min(*timeout, delay) : delay;
        }
    }

    timespec ts{};
    if (timeout)
    {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
        ts = timespec{(time_t)seconds.count(), (long)(*timeout - seconds).count()};
    }
    const int res = pselect(max_fd + 1, &rfds, &wfds, &efds, timeout ? &ts : nullptr, sigmask);

    // Take the marks word by word with an exchange: a signal handler marking a
    // descriptor meanwhile either lands in the copy or stays for the next pass.
    // The flag is cleared first so that a mark set after it keeps the next
    // pass from blocking. A handler sets its bit before the flag and runs to
    // completion, so a clear flag means no marks.
    uint64_t forced[forced_word_count] = {};
    int forced_max_fd = -1;
    if (m_has_forced_fd.exchange(false))
    {
        for (int i = 0; i < forced_word_count; ++i)
        {
            forced[i] = m_forced_fd[i].exchange(0);
            if (forced[i] != 0)
                forced_max_fd =
                    i * forced_word_bits + (forced_word_bits - 1 - __builtin_clzll(forced[i]));
        }
    }
    auto is_forced = [&](int fd)
    { return (forced[fd / forced_word_bits] >> (fd % forced_word_bits)) & 1; };

    // Forced descriptors above the highest waited one are served too.
    const int last_fd = std::max(max_fd, forced_max_fd);
    for (int fd = 0; fd <= last_fd; ++fd)
    {
        FdEvents events{};
        if (res > 0)
        {
            if (fd <= max_fd and FD_ISSET(fd, &rfds)) events |= FdEvents::Read;
            if (fd <= max_fd and FD_ISSET(fd, &wfds)) events |= FdEvents::Write;
            if (fd <= max_fd and FD_ISSET(fd, &efds)) events |= FdEvents::Except;
        }
        if (is_forced(fd)) events |= FdEvents::Read;

        if (events == FdEvents::None) continue;

        // Searched afresh: earlier callbacks may have added or removed watchers.
        auto it = find_if(m_fd_watchers, [fd](FDWatcher* watcher) { return watcher->fd() == fd; });
        if (it != m_fd_watchers.end()) (*it)->run(events, mode);
    }

    if (not m_timers.empty())
    {
        const auto now = Clock::now();
        // Callbacks may create or destroy timers: walk a copy, checking that
        // each one is still alive before running it. A timer created during
        // the walk may reuse the address of a destroyed one; its registration
        // number tells them apart, so it waits for the next pass.
        Vector<std::pair<Timer*, size_t>, MemoryDomain::Events> timers;
        timers.reserve(m_timers.size());
        for (auto* timer : m_timers) timers.emplace_back(timer, timer->m_registration);
        for (auto& [timer, registration] : timers)
        {
            if (not contains(m_timers, timer) or timer->m_registration != registration) continue;
            if (timer->next_date() <= now) timer->run(mode);
        }
    }

    return res > 0;
}

void EventManager::force_signal(int fd)
{
    if (fd < 0 or fd >= FD_SETSIZE) return;
    m_forced_fd[fd / forced_word_bits].fetch_or(uint64_t{1} << (fd % forced_word_bits));
    m_has_forced_fd.store(true);
}

void EventManager::handle_urgent_events()
{
    if (has_instance()) instance().handle_next_events(EventMode::Urgent, nullptr, Nanoseconds{0});
}

SignalHandler set_signal_handler(int signal, SignalHandler handler)
{
    struct sigaction action, old_action;
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, &old_action);
    return old_action.sa_handler;
}

} // namespace Jexmire
