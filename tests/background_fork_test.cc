// Moving the session server to the background when fork fails: the process
// stays the server in the foreground and says why in the debug buffer.
#include "jex_main.hh"
#include "session.hh"

#include <cerrno>
#include <gtest/gtest.h>

namespace Jexmire::test
{
namespace
{

pid_t failing_fork()
{
    errno = EAGAIN;
    return -1;
}

TEST(BackgroundFork, FailingForkKeepsServingInTheForeground)
{
    Session session;
    pid_t (*const real_fork)() = fork_process;
    fork_process = failing_fork;
    const pid_t result = fork_server_to_background();
    fork_process = real_fork;

    // 0: the caller goes on as the server.
    EXPECT_EQ(result, 0);
    const Buffer* debug = session.buffer_manager.get_buffer_ifp("*debug*");
    ASSERT_NE(debug, nullptr);
    std::string text;
    for (LineCount line = 0; line < debug->line_count(); ++line)
    {
        const StringView content = (*debug)[line];
        text.append(content.data(), (size_t)(int)content.length());
    }
    EXPECT_NE(text.find("unable to fork the server to the background: " +
                        std::string{strerror(EAGAIN)}),
              std::string::npos)
        << text;
}

} // namespace
} // namespace Jexmire::test
