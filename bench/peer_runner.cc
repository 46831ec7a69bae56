// Runs one outside program for the benchmarks and reports its wall time and
// its own peak resident memory. A program started straight from a benchmark
// is charged the benchmark's peak too (the address space it starts from is
// the benchmark's); started from this small process it is charged almost
// nothing. Depends on POSIX only.
//
// Usage: peer_runner PROGRAM [ARG...]. Prints "<seconds> <peak KiB> <status>
// <user seconds> <system seconds>": the exit status, -1 when the program was
// killed, 127 when it did not start; then the CPU time it used in each mode.
// The program's standard streams are /dev/null.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace
{

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        fprintf(stderr, "usage: peer_runner PROGRAM [ARG...]\n");
        return 2;
    }
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0)
    {
        const int null_in = open("/dev/null", O_RDONLY), null_out = open("/dev/null", O_WRONLY);
        if (null_in < 0 or null_out < 0) _exit(127);
        dup2(null_in, 0);
        dup2(null_out, 1);
        dup2(null_out, 2);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status;
    rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return 1;
    const double seconds = now() - start;
    auto cpu_seconds = [](const timeval& time)
    { return (double)time.tv_sec + (double)time.tv_usec / 1e6; };
    printf("%.9f %ld %d %.6f %.6f\n", seconds, usage.ru_maxrss,
           WIFEXITED(status) ? WEXITSTATUS(status) : -1, cpu_seconds(usage.ru_utime),
           cpu_seconds(usage.ru_stime));
    return 0;
}
