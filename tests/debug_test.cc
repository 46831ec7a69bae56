// The debug writer's standard-error path, read back through a real pipe.
#include "debug.hh"

#include "file.hh"
#include "stderr_capture.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace Jexmire;

// No manager exists in this test, so messages go to descriptor 2. Here one newline is added even
// to a message that ends in one: "a\n" comes out as "a\n\n", unlike in the buffer.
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
    // A descriptor opened for reading only is valid but refuses writes, so the write fails with
    // EBADF.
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
    // Standard error is restored before the check, so that nothing printed later is lost in the
    // replaced descriptor.
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(message, "fd 2: Bad file descriptor");
}
