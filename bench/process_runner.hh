// Runs an outside program as a benchmark peer, through peer_runner (built
// beside the benchmarks): one child process with its standard streams on
// /dev/null, its wall time, the peak resident memory of that program alone
// and, on request, its CPU time. Depends on POSIX spawn and Google Benchmark only.
#pragma once

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace process_runner
{

// peer_runner in the directory of the running benchmark.
inline const std::string& peer_runner_path()
{
    static const std::string path = []
    {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return (self.parent_path() / "peer_runner").string();
    }();
    return path;
}

// CPU seconds a program spent in user and in system mode.
struct CpuTimes
{
    double user = 0;
    double system = 0;
};

// Runs `argv` (looked up in PATH) to its end. On success sets `seconds`,
// `peak_kib` and, when given, `cpu`, and returns true; when it cannot be
// started, is killed or exits above `max_status`, marks the benchmark as
// skipped with the reason and returns false.
inline bool run_child(benchmark::State& state, const std::vector<std::string>& argv,
                      double& seconds, long& peak_kib, int max_status = 0,
                      CpuTimes* cpu = nullptr)
{
    std::vector<std::string> words{peer_runner_path()};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& word : words) args.push_back(word.data());
    args.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
    {
        state.SkipWithError("no pipe for peer_runner");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(report[1]);
    if (spawned != 0)
    {
        close(report[0]);
        state.SkipWithError((words[0] + " cannot be run").c_str());
        return false;
    }

    std::string line;
    char chunk[256];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) != 0;)
    {
        if (n > 0)
            line.append(chunk, (size_t)n);
        else if (errno != EINTR)
            break;
    }
    close(report[0]);
    int runner_status;
    while (waitpid(pid, &runner_status, 0) < 0 and errno == EINTR) {}

    int status;
    CpuTimes times;
    if (sscanf(line.c_str(), "%lf %ld %d %lf %lf", &seconds, &peak_kib, &status, &times.user,
               &times.system) != 5)
    {
        state.SkipWithError((words[0] + " gave no report").c_str());
        return false;
    }
    if (status == 127)
    {
        state.SkipWithError((argv[0] + " cannot be run").c_str());
        return false;
    }
    if (status < 0 or status > max_status)
    {
        state.SkipWithError((argv[0] + " failed").c_str());
        return false;
    }
    if (cpu) *cpu = times;
    return true;
}

} // namespace process_runner
