// Tests of the event loop with real pipes, socket pairs, fifos, timers and
// signals: which pass serves what, in which order, and what survives
// callbacks that add and remove registrations.
#include "event_manager.hh"

#include "exception.hh"
#include "format.hh"
#include "unique_ptr.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Jexmire;
using namespace std::chrono_literals;

namespace
{

// A pipe whose ends are closed with the test.
struct Pipe
{
    int fds[2];
    Pipe()
    {
        if (pipe(fds) != 0) abort();
    }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    void fill(const char* data = "x")
    {
        [[maybe_unused]] auto res = ::write(fds[1], data, strlen(data));
    }
    void drain()
    {
        char buf[256];
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (read(fds[0], buf, sizeof(buf)) > 0)
        {
        }
    }
};

struct Call
{
    int id;
    FdEvents events;
    EventMode mode;
    bool operator==(const Call&) const = default;
};

const EventManager::Nanoseconds no_wait{0};

} // namespace

TEST(EventManager, ReadyDescriptorIsServedAndPollingDoesNotBlock)
{
    EventManager manager;
    Pipe p;
    std::vector<Call> calls;
    FDWatcher watcher{p.read_end(), FdEvents::Read, EventMode::Normal,
                      [&](FDWatcher& w, FdEvents events, EventMode mode)
                      {
                          EXPECT_EQ(&w, &watcher);
                          calls.push_back({0, events, mode});
                      }};

    // Nothing ready: a zero timeout polls and reports nothing.
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_TRUE(calls.empty());

    p.fill();
    EXPECT_TRUE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_EQ(calls, (std::vector<Call>{{0, FdEvents::Read, EventMode::Normal}}));

    // A watcher whose descriptor is -1 is never waited on.
    watcher.disable();
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_EQ(calls.size(), 1u);
}

TEST(EventManager, UrgentPassesServeOnlyUrgentWatchers)
{
    EventManager manager;
    Pipe normal_pipe, urgent_pipe;
    std::vector<Call> calls;
    auto record = [&](int id)
    {
        return [&calls, id](FDWatcher&, FdEvents events, EventMode mode) {
            calls.push_back({id, events, mode});
        };
    };
    FDWatcher normal{normal_pipe.read_end(), FdEvents::Read, EventMode::Normal, record(1)};
    FDWatcher urgent{urgent_pipe.read_end(), FdEvents::Read, EventMode::Urgent, record(2)};
    normal_pipe.fill();
    urgent_pipe.fill();

    EXPECT_TRUE(manager.handle_next_events(EventMode::Urgent, nullptr, no_wait));
    EXPECT_EQ(calls, (std::vector<Call>{{2, FdEvents::Read, EventMode::Urgent}}));

    // handle_urgent_events is an urgent poll.
    calls.clear();
    EventManager::handle_urgent_events();
    EXPECT_EQ(calls, (std::vector<Call>{{2, FdEvents::Read, EventMode::Urgent}}));

    // A normal pass serves both, in increasing descriptor order.
    calls.clear();
    EXPECT_TRUE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    std::vector<Call> expected{{1, FdEvents::Read, EventMode::Normal},
                               {2, FdEvents::Read, EventMode::Normal}};
    if (urgent_pipe.read_end() < normal_pipe.read_end()) std::swap(expected[0], expected[1]);
    EXPECT_EQ(calls, expected);
}

TEST(EventManager, SocketPairReportsReadAndWriteTogether)
{
    EventManager manager;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<Call> calls;
    FDWatcher watcher{sv[0], FdEvents::Read | FdEvents::Write, EventMode::Urgent,
                      [&](FDWatcher&, FdEvents events, EventMode mode) {
                          calls.push_back({0, events, mode});
                      }};

    EXPECT_TRUE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_EQ(calls, (std::vector<Call>{{0, FdEvents::Write, EventMode::Normal}}));

    ASSERT_EQ(::write(sv[1], "hi", 2), 2);
    calls.clear();
    EXPECT_TRUE(manager.handle_next_events(EventMode::Urgent, nullptr, no_wait));
    EXPECT_EQ(calls, (std::vector<Call>{{0, FdEvents::Read | FdEvents::Write, EventMode::Urgent}}));

    // The owner changes what it waits for between passes.
    watcher.events() = FdEvents::Read;
    char buf[2];
    ASSERT_EQ(read(sv[0], buf, 2), 2);
    calls.clear();
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_TRUE(calls.empty());

    // The peer hanging up makes the descriptor readable (end of file).
    close(sv[1]);
    EXPECT_TRUE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_EQ(calls, (std::vector<Call>{{0, FdEvents::Read, EventMode::Normal}}));
    close(sv[0]);
}

TEST(EventManager, UrgentTcpDataIsAnExceptionalCondition)
{
    EventManager manager;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr*)&address, sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, (sockaddr*)&address, &length), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, (sockaddr*)&address, sizeof(address)), 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    std::vector<Call> calls;
    FDWatcher watcher{server, FdEvents::Except, EventMode::Urgent,
                      [&](FDWatcher&, FdEvents events, EventMode mode) {
                          calls.push_back({0, events, mode});
                      }};
    EXPECT_FALSE(manager.handle_next_events(EventMode::Urgent, nullptr, no_wait));
    ASSERT_EQ(send(client, "!", 1, MSG_OOB), 1);
    // Blocks until the urgent byte arrives.
    EXPECT_TRUE(manager.handle_next_events(EventMode::Urgent));
    EXPECT_EQ(calls, (std::vector<Call>{{0, FdEvents::Except, EventMode::Urgent}}));
    close(client);
    close(server);
    close(listener);
}

TEST(EventManager, FifoWatcherWakesWhenAWriterArrives)
{
    EventManager manager;
    char dir[] = "/tmp/jex-event-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);

    std::string received;
    FDWatcher watcher{fd, FdEvents::Read, EventMode::Normal,
                      [&](FDWatcher& w, FdEvents, EventMode)
                      {
                          char buf[64];
                          ssize_t n = read(w.fd(), buf, sizeof(buf));
                          if (n > 0) received.append(buf, n);
                      }};

    std::thread writer(
        [&]
        {
            std::this_thread::sleep_for(50ms);
            int wfd = open(fifo.c_str(), O_WRONLY);
            [[maybe_unused]] auto res = ::write(wfd, "hello", 5);
            close(wfd);
        });
    // Waits for the writer's data, for 30 s at most: a timer wakes the loop.
    bool timed_out = false;
    Timer deadline{Clock::now() + 30s, [&](Timer&) { timed_out = true; }};
    while (received.size() < 5 and not timed_out) manager.handle_next_events(EventMode::Normal);
    writer.join();
    EXPECT_FALSE(timed_out) << "the watcher got " << received.size() << " of 5 bytes in 30 s";
    EXPECT_EQ(received, "hello");

    watcher.close_fd();
    EXPECT_EQ(watcher.fd(), -1);
    watcher.close_fd(); // nothing left to close
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(EventManager, SameDescriptorIsServedByTheFirstWatcherOnly)
{
    EventManager manager;
    Pipe p;
    std::vector<int> called;
    // The first watcher is normal and does not even wait for Read: in an urgent
    // pass the descriptor is waited on for the second one, and handed to the
    // first one registered.
    FDWatcher first{p.read_end(), FdEvents::None, EventMode::Normal,
                    [&](FDWatcher&, FdEvents, EventMode) { called.push_back(1); }};
    FDWatcher second{p.read_end(), FdEvents::Read, EventMode::Urgent,
                     [&](FDWatcher&, FdEvents, EventMode) { called.push_back(2); }};
    p.fill();
    EXPECT_TRUE(manager.handle_next_events(EventMode::Urgent, nullptr, no_wait));
    EXPECT_EQ(called, std::vector<int>{1});
}

TEST(EventManager, WatchersRemovedOrAddedByCallbacks)
{
    EventManager manager;
    Pipe low, high;
    ASSERT_LT(low.read_end(), high.read_end());
    low.fill();
    high.fill();

    std::vector<int> called;
    UniquePtr<FDWatcher> high_watcher;
    UniquePtr<FDWatcher> low_watcher{new FDWatcher{low.read_end(), FdEvents::Read,
                                                   EventMode::Normal,
                                                   [&](FDWatcher&, FdEvents, EventMode)
                                                   {
                                                       called.push_back(1);
                                                       // Removes itself and the watcher of a later
                                                       // descriptor.
                                                       high_watcher.reset(nullptr);
                                                       low_watcher.reset(nullptr);
                                                   }}};
    high_watcher.reset(new FDWatcher{high.read_end(), FdEvents::Read, EventMode::Normal,
                                     [&](FDWatcher&, FdEvents, EventMode)
                                     { called.push_back(2); }});

    EXPECT_TRUE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_EQ(called, std::vector<int>{1});
    EXPECT_FALSE(low_watcher);
    EXPECT_FALSE(high_watcher);

    // A watcher added by a callback for a later descriptor with events (here
    // a forced one) is served in the same pass.
    called.clear();
    high.drain();
    UniquePtr<FDWatcher> added;
    FDWatcher adder{low.read_end(), FdEvents::Read, EventMode::Normal,
                    [&](FDWatcher&, FdEvents, EventMode)
                    {
                        called.push_back(1);
                        if (not added)
                            added.reset(new FDWatcher{
                                high.read_end(), FdEvents::Read, EventMode::Normal,
                                [&](FDWatcher&, FdEvents, EventMode) { called.push_back(3); }});
                    }};
    manager.force_signal(high.read_end());
    EXPECT_TRUE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_EQ(called, (std::vector<int>{1, 3}));
}

TEST(EventManager, CallbackExceptionAbandonsThePass)
{
    EventManager manager;
    Pipe low, high;
    low.fill();
    high.fill();
    int high_calls = 0;
    FDWatcher thrower{low.read_end(), FdEvents::Read, EventMode::Normal,
                      [](FDWatcher&, FdEvents, EventMode) { throw runtime_error("boom"); }};
    FDWatcher later{high.read_end(), FdEvents::Read, EventMode::Normal,
                    [&](FDWatcher&, FdEvents, EventMode) { ++high_calls; }};
    manager.force_signal(high.read_end());
    EXPECT_THROW(manager.handle_next_events(EventMode::Normal, nullptr, no_wait), runtime_error);
    EXPECT_EQ(high_calls, 0);

    // The forced mark was consumed by the abandoned pass.
    low.drain();
    high.drain();
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_EQ(high_calls, 0);
}

TEST(EventManager, TimersRunInTheirOwnModeAndArePostponedInTheOther)
{
    EventManager manager;
    std::vector<Call> calls;
    Timer normal{Clock::now(), [&](Timer& t)
                 {
                     EXPECT_EQ(t.next_date(), TimePoint::max()); // disarmed before the call
                     calls.push_back({1, FdEvents::None, EventMode::Normal});
                 }};
    Timer urgent{Clock::now(),
                 [&](Timer&) {
                     calls.push_back({2, FdEvents::None, EventMode::Urgent});
                 },
                 EventMode::Urgent};

    const auto before = Clock::now();
    EXPECT_FALSE(manager.handle_next_events(EventMode::Urgent, nullptr, no_wait));
    EXPECT_EQ(calls, (std::vector<Call>{{2, FdEvents::None, EventMode::Urgent}}));
    // The normal timer was pushed back, not run; the urgent one is disarmed.
    EXPECT_GT(normal.next_date(), before);
    EXPECT_NE(normal.next_date(), TimePoint::max());
    EXPECT_EQ(urgent.next_date(), TimePoint::max());

    // Urgent passes keep waking to push it back: with no timeout at all, the
    // pass still returns, by the timer's date, and postpones it again.
    const auto postponed = normal.next_date();
    EXPECT_FALSE(manager.handle_next_events(EventMode::Urgent));
    EXPECT_GT(normal.next_date(), postponed);
    EXPECT_EQ(calls.size(), 1u);

    // The next normal pass waits for it and runs it.
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal));
    EXPECT_EQ(calls.back(), (Call{1, FdEvents::None, EventMode::Normal}));
    EXPECT_EQ(normal.next_date(), TimePoint::max());

    // Timer::run follows the same rule.
    urgent.set_next_date(Clock::now());
    urgent.run(EventMode::Normal);
    EXPECT_NE(urgent.next_date(), TimePoint::max());
    EXPECT_EQ(calls.size(), 2u);
    urgent.run(EventMode::Urgent);
    EXPECT_EQ(calls.size(), 3u);
}

TEST(EventManager, TimersChangedByCallbacks)
{
    EventManager manager;
    std::vector<int> called;
    UniquePtr<Timer> victim;
    UniquePtr<Timer> created;
    int self_rearms = 0;

    // Registration order: killer, rearmer, victim.
    Timer killer{
        Clock::now(), [&](Timer&)
        {
            called.push_back(1);
            victim.reset(nullptr);
            created.reset(new Timer{Clock::now() - 1s, [&](Timer&) { called.push_back(4); }});
        }};
    Timer rearmer{Clock::now(), [&](Timer& t)
                  {
                      called.push_back(2);
                      if (++self_rearms == 1) t.set_next_date(Clock::now() - 1s);
                  }};
    victim.reset(new Timer{Clock::now(), [&](Timer&) { called.push_back(3); }});

    manager.handle_next_events(EventMode::Normal, nullptr, no_wait);
    // The destroyed timer did not run; the created one and the re-armed one
    // wait for the next pass.
    EXPECT_EQ(called, (std::vector<int>{1, 2}));
    called.clear();
    manager.handle_next_events(EventMode::Normal, nullptr, no_wait);
    std::sort(called.begin(), called.end());
    EXPECT_EQ(called, (std::vector<int>{2, 4}));

    // A disarmed timer neither fires nor shortens waits.
    called.clear();
    rearmer.set_next_date(Clock::now());
    rearmer.disable();
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_TRUE(called.empty());
}

TEST(EventManager, TimerWithoutCallbackIsNeverRegistered)
{
    Timer early{Clock::now(), [](Timer&) {}}; // made before the manager: never registered
    EventManager manager;
    {
        Timer placeholder{Clock::now(), {}};
        // If it were registered, this pass would not block forever: it would
        // run into "called an empty function".
        EXPECT_FALSE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    }
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    // early's destruction after the manager's is allowed too.
}

TEST(EventManager, ForcedDescriptorIsServedWithoutWaiting)
{
    EventManager manager;
    Pipe p;
    std::vector<Call> calls;
    FDWatcher watcher{p.read_end(), FdEvents::Read, EventMode::Normal,
                      [&](FDWatcher&, FdEvents events, EventMode mode) {
                          calls.push_back({0, events, mode});
                      }};
    // No timeout and no timer: the pass would block forever but for the mark.
    manager.force_signal(p.read_end());
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal));
    EXPECT_EQ(calls, (std::vector<Call>{{0, FdEvents::Read, EventMode::Normal}}));

    // A mark for a descriptor nobody watches is consumed without a call.
    calls.clear();
    manager.force_signal(p.write_end());
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal));
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
}

TEST(EventManager, ForcedDescriptorAboveTheWaitedOnesIsServed)
{
    EventManager manager;
    Pipe low, high;
    ASSERT_LT(low.read_end(), high.read_end());
    std::vector<Call> calls;
    FDWatcher urgent{low.read_end(), FdEvents::Read, EventMode::Urgent,
                     [&](FDWatcher&, FdEvents events, EventMode mode) {
                         calls.push_back({1, events, mode});
                     }};
    // Normal: not waited on in an urgent pass, but a forced descriptor goes to
    // its first watcher whatever its mode.
    FDWatcher normal{high.read_end(), FdEvents::Read, EventMode::Normal,
                     [&](FDWatcher&, FdEvents events, EventMode mode) {
                         calls.push_back({2, events, mode});
                     }};
    manager.force_signal(high.read_end());
    EXPECT_FALSE(manager.handle_next_events(EventMode::Urgent));
    EXPECT_EQ(calls, (std::vector<Call>{{2, FdEvents::Read, EventMode::Urgent}}));

    // Even with no watcher waited on at all.
    calls.clear();
    urgent.disable();
    manager.force_signal(high.read_end());
    EXPECT_FALSE(manager.handle_next_events(EventMode::Urgent));
    EXPECT_EQ(calls, (std::vector<Call>{{2, FdEvents::Read, EventMode::Urgent}}));
}

namespace
{

int g_forced_fd = -1;
std::atomic<int> g_signal_count{0};

void force_on_signal(int)
{
    ++g_signal_count;
    EventManager::instance().force_signal(g_forced_fd);
}

// Restores the previous handler of a signal when the test ends.
struct ScopedHandler
{
    int signal;
    SignalHandler previous;
    ScopedHandler(int signal, SignalHandler handler)
        : signal{signal}, previous{set_signal_handler(signal, handler)}
    {
    }
    ~ScopedHandler() { set_signal_handler(signal, previous); }
};

} // namespace

TEST(EventManager, SignalDuringABlockedWaitServesTheForcedDescriptor)
{
    EventManager manager;
    Pipe p; // never written: only the signal can wake the pass
    g_forced_fd = p.read_end();
    ScopedHandler handler{SIGUSR1, force_on_signal};
    EXPECT_EQ(set_signal_handler(SIGUSR1, force_on_signal), force_on_signal);

    std::vector<Call> calls;
    FDWatcher watcher{p.read_end(), FdEvents::Read, EventMode::Normal,
                      [&](FDWatcher&, FdEvents events, EventMode mode) {
                          calls.push_back({0, events, mode});
                      }};

    // Keep SIGUSR1 blocked outside the wait and unblock it only inside, as the
    // wait for a shell command does; the signal cannot slip in before the wait.
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    sigset_t wait_mask = old_mask;
    sigdelset(&wait_mask, SIGUSR1);

    const pthread_t main_thread = pthread_self();
    std::thread sender(
        [&]
        {
            std::this_thread::sleep_for(30ms);
            pthread_kill(main_thread, SIGUSR1);
        });
    EXPECT_FALSE(manager.handle_next_events(EventMode::Normal, &wait_mask));
    sender.join();
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    EXPECT_EQ(g_signal_count.load(), 1);
    EXPECT_EQ(calls, (std::vector<Call>{{0, FdEvents::Read, EventMode::Normal}}));
}

TEST(EventManager, NoForcedMarkIsLostUnderASignalStorm)
{
    EventManager manager;
    Pipe p;
    g_forced_fd = p.read_end();
    g_signal_count = 0;
    ScopedHandler handler{SIGUSR2, force_on_signal};

    int last_seen = -1;
    FDWatcher watcher{p.read_end(), FdEvents::Read, EventMode::Normal,
                      [&](FDWatcher&, FdEvents, EventMode) { last_seen = g_signal_count; }};

    const pthread_t main_thread = pthread_self();
    std::atomic<bool> stop{false};
    std::thread sender(
        [&]
        {
            while (not stop)
            {
                pthread_kill(main_thread, SIGUSR2);
                std::this_thread::yield();
            }
        });
    for (int pass = 0; pass < 20000; ++pass)
        manager.handle_next_events(EventMode::Normal, nullptr, no_wait);
    stop = true;
    sender.join();

    // Every mark set is served by some pass: after the storm, the last signal's
    // mark is still pending or was already served after it arrived. The last
    // signal may be delivered a little after the sender ends; a lost mark would
    // leave the watcher waiting for good, so wait a bounded number of passes.
    for (int pass = 0; pass < 1000 and last_seen != g_signal_count; ++pass)
        manager.handle_next_events(EventMode::Normal, nullptr, EventManager::Nanoseconds{1ms});
    EXPECT_GT(g_signal_count.load(), 0);
    EXPECT_EQ(last_seen, g_signal_count.load());
}

TEST(EventManager, DescriptorsBeyondTheWaitSetsAreRefused)
{
    EventManager manager;
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur <= FD_SETSIZE + 10 and limit.rlim_max > FD_SETSIZE + 10)
    {
        limit.rlim_cur = FD_SETSIZE + 11;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GT(limit.rlim_cur, FD_SETSIZE + 10u) << "the test needs descriptors above FD_SETSIZE";

    Pipe p;
    const int big_fd = FD_SETSIZE + 10;
    ASSERT_EQ(dup2(p.read_end(), big_fd), big_fd);
    p.fill();

    int called = 0;
    auto callback = [&](FDWatcher&, FdEvents, EventMode) { ++called; };
    try
    {
        FDWatcher watcher{big_fd, FdEvents::Read, EventMode::Urgent, callback};
        ADD_FAILURE() << "a descriptor above FD_SETSIZE was accepted";
    }
    catch (runtime_error& error)
    {
        EXPECT_EQ(error.what(), format("fd {}: cannot be watched, descriptors must be below {}",
                                       big_fd, FD_SETSIZE));
    }

    FDWatcher watcher{p.read_end(), FdEvents::Read, EventMode::Urgent, callback};
    EXPECT_THROW(watcher.reset_fd(big_fd), runtime_error);
    EXPECT_EQ(watcher.fd(), p.read_end());
    EXPECT_THROW(FDWatcher(-2, FdEvents::Read, EventMode::Urgent, callback), runtime_error);

    // Forcing such a descriptor is ignored, and the loop still works.
    manager.force_signal(big_fd);
    EXPECT_TRUE(manager.handle_next_events(EventMode::Normal, nullptr, no_wait));
    EXPECT_EQ(called, 1);
    close(big_fd);
}
