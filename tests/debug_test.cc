// The debug writer's standard-error path, read back through a real pipe.
#include "debug.hh"

#include "file.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace Jexmire;

namespace
{

// Runs `func` with standard error redirected into a pipe; returns what it wrote.
std::string capture_stderr(auto&& func)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const int saved = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    func();
    dup2(saved, 2);
    close(saved);

    std::string output;
    char buffer[256];
    ssize_t count;
    while ((count = read(fds[0], buffer, sizeof(buffer))) > 0)
        output.append(buffer, count);
    close(fds[0]);
    return output;
}

}

TEST(DebugBuffer, StandardErrorWithoutBufferManager)
{
    EXPECT_EQ(capture_stderr([] { write_to_debug_buffer("a\n"); }), "a\n\n");
    EXPECT_EQ(capture_stderr([] { write_to_debug_buffer("a"); }), "a\n");
    EXPECT_EQ(capture_stderr([] { write_to_debug_buffer(""); }), "\n");
    EXPECT_EQ(capture_stderr([] { write_to_debug_buffer("x\ny"); }), "x\ny\n");
}

TEST(DebugBuffer, FailedWriteThrows)
{
    const int saved = dup(2);
    const int read_only = open("/dev/null", O_RDONLY);
    dup2(read_only, 2);
    close(read_only);
    String message;
    try
    {
        write_to_debug_buffer("lost");
    }
    catch (file_access_error& error)
    {
        message = String{error.what()};
    }
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(message, "fd 2: Bad file descriptor");
}
