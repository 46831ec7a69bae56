// The process's single event loop: descriptor watchers, timers and signals.
// One call of EventManager::handle_next_events is one pass: wait in pselect,
// then run the ready watchers and the due timers. Depends on the core types
// (vector, function, optional, singleton, flags, errors) only.
#ifndef event_manager_hh_INCLUDED
#define event_manager_hh_INCLUDED

#include "flags.hh"
#include "function.hh"
#include "optional.hh"
#include "singleton.hh"
#include "vector.hh"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <sys/select.h>

namespace Jexmire
{

enum class EventMode
{
    Normal = 0,
    Urgent = 1
};

enum class FdEvents
{
    None = 0,
    Read = 1 << 0,
    Write = 1 << 1,
    Except = 1 << 2,
};

// Masking events gives a value that tests as a bool and reads back as events.
constexpr bool with_bit_ops(Meta::Type<FdEvents>)
{
    return true;
}

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Watches one descriptor for as long as it lives. Registered with the event
// manager on construction (which must exist then) and removed on destruction;
// it never owns the descriptor unless close_fd() is called. Descriptors must be
// -1 (watch nothing) or below FD_SETSIZE: others throw runtime_error, as the
// wait sets cannot hold them. Must not outlive the event manager.
class FDWatcher
{
public:
    using Callback = Function<void(FDWatcher& watcher, FdEvents events, EventMode mode)>;
    FDWatcher(int fd, FdEvents events, EventMode mode, Callback callback);
    FDWatcher(const FDWatcher&) = delete;
    FDWatcher& operator=(const FDWatcher&) = delete;
    ~FDWatcher();

    int fd() const { return m_fd; }
    EventMode mode() const { return m_mode; }
    FdEvents events() const { return m_events; }
    // Read again at every pass, so the owner may change it between passes.
    FdEvents& events() { return m_events; }

    void run(FdEvents events, EventMode mode);

    // Changes the watched descriptor; the previous one is not closed. Throws
    // runtime_error (leaving the watcher unchanged) for a descriptor that
    // cannot be waited on.
    void reset_fd(int fd);
    // Closes the descriptor if there is one; the watcher stays registered.
    void close_fd();
    // Stops watching without closing anything.
    void disable() { m_fd = -1; }

private:
    int m_fd;
    FdEvents m_events;
    EventMode m_mode;
    Callback m_callback;
};

// A one-shot deadline. Armed while its date is not TimePoint::max(); running it
// disarms it before its callback, which may re-arm it with set_next_date. A
// timer with an empty callback is an inert placeholder and is never
// registered. Unlike watchers, timers may outlive the event manager.
class Timer
{
public:
    using Callback = Function<void(Timer& timer)>;

    Timer(TimePoint date, Callback callback, EventMode mode = EventMode::Normal);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    TimePoint next_date() const { return m_date; }
    void set_next_date(TimePoint date) { m_date = date; }
    void disable() { m_date = TimePoint::max(); }

    // In its own mode: disarm, then call the callback. In the other mode:
    // postpone by 10 ms without calling.
    void run(EventMode mode);

private:
    friend class EventManager;

    TimePoint m_date;
    EventMode m_mode;
    Callback m_callback;
    size_t m_registration = 0;
};

// The one event loop of the process. Holds non-owning pointers to the live
// watchers and timers, in registration order (a removal moves the last entry
// into the hole).
class EventManager : public Singleton<EventManager>
{
public:
    using Nanoseconds = std::chrono::nanoseconds;

    EventManager();
    ~EventManager();

    // One pass: waits until a descriptor of the pass is ready, a timer is due,
    // the timeout ends or a signal arrives (sigmask, when given, is the signal
    // mask during the wait), then runs ready watchers in increasing descriptor
    // order and due timers in list order. Urgent passes wait only on urgent
    // watchers; a due timer of the other mode is postponed by 10 ms. Returns
    // whether the wait reported a ready descriptor. Exceptions of callbacks
    // propagate and abandon the rest of the pass.
    bool handle_next_events(EventMode mode, sigset_t* sigmask = nullptr,
                            Optional<Nanoseconds> timeout = {});

    // Marks fd ready for reading in the next pass, which then does not block.
    // Safe to call from a signal handler; marks of descriptors that cannot be
    // watched are ignored.
    void force_signal(int fd);

    // An urgent pass that never blocks, if the event manager exists.
    static void handle_urgent_events();

private:
    friend class FDWatcher;
    friend class Timer;

    static constexpr int forced_word_bits = 64;
    static constexpr int forced_word_count = FD_SETSIZE / forced_word_bits;

    Vector<FDWatcher*, MemoryDomain::Events> m_fd_watchers;
    Vector<Timer*, MemoryDomain::Events> m_timers;
    size_t m_timer_registrations = 0;
    // Written by signal handlers: each word is taken with an atomic exchange so
    // that a mark set while a pass collects them is never lost.
    std::atomic<uint64_t> m_forced_fd[forced_word_count] = {};
    std::atomic<bool> m_has_forced_fd = false;
};

using SignalHandler = void (*)(int);

// Installs handler for signal with an empty mask and SA_RESTART; returns the
// handler installed before.
SignalHandler set_signal_handler(int signal, SignalHandler handler);

} // namespace Jexmire

#endif // event_manager_hh_INCLUDED
