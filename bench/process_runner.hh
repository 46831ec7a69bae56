// Runs an outside program as a benchmark peer: one child process with its
// standard streams on /dev/null, timed by the wall clock, with the peak
// resident memory the kernel reports for it. Depends on POSIX spawn and
// Google Benchmark only.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace process_runner
{

// Runs `argv` (looked up in PATH) to its end. On success sets `seconds` and
// `peak_kib` and returns true; when it cannot be started, is killed or exits
// above `max_status`, marks the benchmark as skipped with the reason and
// returns false.
inline bool run_child(benchmark::State& state, std::vector<std::string> argv, double& seconds,
                      long& peak_kib, int max_status = 0)
{
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        state.SkipWithError((argv[0] + " cannot be run").c_str());
        return false;
    }
    int status;
    rusage usage;
    wait4(pid, &status, 0, &usage);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_kib = usage.ru_maxrss;
    if (not WIFEXITED(status) or WEXITSTATUS(status) > max_status)
    {
        state.SkipWithError((argv[0] + " failed").c_str());
        return false;
    }
    return true;
}

} // namespace process_runner
