// A connected pair of Unix stream sockets for the session benchmarks, closed
// with the object. Depends on POSIX sockets only.
#pragma once

#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

struct SocketPair
{
    SocketPair()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        {
            perror("socketpair");
            fds[0] = fds[1] = -1;
        }
    }
    ~SocketPair()
    {
        close(fds[0]);
        close(fds[1]);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int fds[2];
};
