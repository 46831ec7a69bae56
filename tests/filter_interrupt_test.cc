// Filter mode's SIGINT, SIGTERM and SIGHUP, each case in a child process:
// outside a write the process ends at once, inside one only after the write
// has run to its end, and both times by the signal, as its default action
// would, SIGTERM and SIGHUP saying so in a line.
#include "event_manager.hh"
#include "jex_main.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Jexmire::test
{
namespace
{

constexpr int limit_ms = 30000;

// Everything the child writes to `fd` until it closes it, bounded in time.
std::string read_all(int fd)
{
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds{limit_ms};
    while (true)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 or poll(&pfd, 1, (int)left.count()) != 1)
            return text + "<timed out waiting for the child's output>";
        char buffer[256];
        const ssize_t size = read(fd, buffer, sizeof(buffer));
        if (size <= 0) return text;
        text.append(buffer, (size_t)size);
    }
}

// The child's wait status, bounded in time; -1 when it did not end.
int wait_status(pid_t pid)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds{limit_ms};
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > end)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return status;
}

TEST(FilterInterrupt, EndsAtOnceOrOnceTheWriteIsWhole)
{
    struct Case
    {
        const char* name;
        bool writing;
        const char* output;
    };
    struct Signal
    {
        int number;
        const char* message;
    };
    // Control-c was typed by the user, who needs no message.
    for (const Signal& each : {Signal{SIGINT, ""}, Signal{SIGTERM, "error: ended by SIGTERM\n"},
                               Signal{SIGHUP, "error: ended by SIGHUP\n"}})
    {
        const int signal = each.number;
        const char* const message = each.message;
        for (auto [name, writing, output] :
             {Case{"applying keys", false, "start"}, Case{"writing", true, "start, written"}})
        {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0)
            {
                close(fds[0]);
                dup2(fds[1], 2);
                set_signal_handler(signal, on_filter_interrupt);
                auto say = [&](const char* text) { (void)!::write(fds[1], text, strlen(text)); };
                auto step = [&]
                {
                    say("start");
                    raise(signal);
                    say(", written");
                };
                if (writing)
                    write_uninterrupted(step);
                else
                    step();
                say(", went on");
                _exit(0);
            }
            close(fds[1]);
            const std::string seen = read_all(fds[0]);
            close(fds[0]);
            const int status = wait_status(pid);
            EXPECT_EQ(seen, std::string{output} + message) << name << ", " << strsignal(signal);
            EXPECT_TRUE(status != -1 and WIFSIGNALED(status) and WTERMSIG(status) == signal)
                << name << ", " << strsignal(signal) << ": wait status " << status;
        }
    }
}

} // namespace
} // namespace Jexmire::test
