// Test helper: runs a function with standard error redirected into a real
// pipe and returns what it wrote. The output must fit in the pipe's buffer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

inline std::string capture_stderr(auto&& func)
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
    char buffer[512];
    ssize_t count;
    while ((count = read(fds[0], buffer, sizeof(buffer))) > 0) output.append(buffer, count);
    close(fds[0]);
    return output;
}
