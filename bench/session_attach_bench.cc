// Attaching to a running session: `jex -c S -ui json` from its start to its
// first "draw" notification, against a headless server started once with
// `jex -n -ui dummy -d -s S FILE`; beside a fresh `jex -n -ui json FILE` to its
// first "draw" (the whole editor set up in the process); and `jex -version` to
// its output, the cost of starting the program at all, which both pay. The
// three run in turn 20 times; the medians and their ratio are printed. Aim: attaching takes at most a third
// of the fresh start. Every process runs with a private XDG_RUNTIME_DIR in a
// temporary directory and every wait gives up after 30 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr auto limit = std::chrono::seconds(30);
constexpr int samples = 20;

std::string g_dir;
std::vector<double> g_attach, g_fresh, g_start;

std::string path(const char* name) { return g_dir + "/" + name; }

struct Child
{
    pid_t pid = -1;
    int in = -1;  // its standard input, when piped
    int out = -1; // its standard output, when piped
};

// Starts `argv` with standard input from `input` (a file) or a pipe when
// null, standard output to a pipe, standard error to the file "stderr".
bool spawn(const std::vector<std::string>& argv, const char* input, Child& child)
{
    std::vector<char*> args;
    for (auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    int in[2] = {-1, -1}, out[2];
    if (not input and pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, path("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int spawned = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] != -1) close(in[0]);
    close(out[1]);
    child.in = in[1];
    child.out = out[0];
    if (spawned != 0)
    {
        child.pid = -1;
        return false;
    }
    return true;
}

// Reads the child's output until `needle` appears or it ends or time is up.
bool wait_output(Child& child, const char* needle, Clock::time_point deadline)
{
    std::string seen;
    char chunk[65536];
    while (Clock::now() < deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{child.out, POLLIN, 0};
        const int ready = poll(&pfd, 1, (int)std::max<long>(1, left.count()));
        if (ready < 0 and errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t n = read(child.out, chunk, sizeof chunk);
        if (n == 0) return false;
        if (n < 0)
        {
            if (errno == EINTR) continue;
            return false;
        }
        // Keep only the tail that may hold a needle split across reads.
        seen.append(chunk, (size_t)n);
        if (seen.find(needle) != std::string::npos) return true;
        if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
    }
    return false;
}

// Closes the child's input, drains its output and reaps it; kills it when it
// has not ended by the deadline. True when it ended by itself.
bool finish(Child& child, Clock::time_point deadline)
{
    if (child.in != -1) close(child.in);
    if (child.out != -1)
    {
        wait_output(child, "\x01never\x01", deadline);
        close(child.out);
    }
    child.in = child.out = -1;
    if (child.pid < 0) return false;
    int status;
    while (Clock::now() < deadline)
    {
        const pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) return true;
        if (done < 0 and errno != EINTR) return false;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    kill(child.pid, SIGKILL);
    while (waitpid(child.pid, &status, 0) < 0 and errno == EINTR) {}
    return false;
}

// One process from its start to the first output holding `needle` (by
// default its first draw); the seconds, or a negative value on failure.
double first_draw(const std::vector<std::string>& argv, const char* needle = "\"method\": \"draw\",")
{
    Child child;
    const auto start = Clock::now();
    if (not spawn(argv, nullptr, child))
    {
        finish(child, start + limit);
        return -1;
    }
    const bool drawn = wait_output(child, needle, start + limit);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool ended = finish(child, Clock::now() + limit);
    return drawn and ended ? seconds : -1;
}

std::vector<std::string> attach_argv() { return {JEX_PROGRAM, "-c", "S", "-ui", "json"}; }
std::vector<std::string> fresh_argv() { return {JEX_PROGRAM, "-n", "-ui", "json", path("f")}; }

// One round: the three in turn, so that the changing load of the machine
// weighs on each alike. The iteration time is the attach's.
void round(benchmark::State& state)
{
    for (auto _ : state)
    {
        const double attach = first_draw(attach_argv());
        const double fresh = first_draw(fresh_argv());
        const double start = first_draw({JEX_PROGRAM, "-version"}, "Jexmire ");
        if (attach < 0 or fresh < 0 or start < 0)
        {
            state.SkipWithError(("no first draw or version within 30 s; see " + path("stderr")).c_str());
            break;
        }
        g_attach.push_back(attach);
        g_fresh.push_back(fresh);
        g_start.push_back(start);
        state.SetIterationTime(attach);
        state.counters["attach_ms"] = attach * 1000;
        state.counters["fresh_ms"] = fresh * 1000;
        state.counters["version_ms"] = start * 1000;
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Whether a server listens on the session's socket.
bool listening(const std::string& socket_path)
{
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    const bool ok = connect(sock, (sockaddr*)&addr, sizeof(addr)) == 0;
    close(sock);
    return ok;
}

// The headless server, once it accepts connections.
bool start_server(Child& server)
{
    if (not spawn({JEX_PROGRAM, "-n", "-ui", "dummy", "-d", "-s", "S", path("f")}, "/dev/null",
                  server))
        return false;
    const std::string socket_path = path("xdg") + "/jexmire/S";
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline)
    {
        int status;
        if (waitpid(server.pid, &status, WNOHANG) == server.pid)
        {
            server.pid = -1;
            return false;
        }
        if (listening(socket_path)) return true;
        const timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

void stop_server(Child& server)
{
    if (server.pid < 0) return;
    std::ofstream{path("kill")} << "kill\n";
    Child sender;
    if (spawn({JEX_PROGRAM, "-p", "S"}, path("kill").c_str(), sender))
        finish(sender, Clock::now() + limit);
    if (not finish(server, Clock::now() + limit)) fprintf(stderr, "the server had to be killed\n");
}

} // namespace

int main(int argc, char** argv)
{
    char dir_template[] = "/tmp/session_attach_bench.XXXXXX";
    const char* tmp = mkdtemp(dir_template);
    if (not tmp) return 1;
    g_dir = tmp;
    fs::create_directory(path("xdg"));
    fs::permissions(path("xdg"), fs::perms::owner_all);
    {
        // A small source file: what a user attaching usually sees.
        std::ofstream file{path("f")};
        for (int i = 0; i < 100; ++i)
            file << "int function_" << i << "(int value) { return value * " << i << "; }\n";
    }
    setenv("XDG_RUNTIME_DIR", path("xdg").c_str(), 1);
    setenv("HOME", g_dir.c_str(), 1);
    setenv("JEXMIRE_RUNTIME", path("none").c_str(), 1);
    signal(SIGPIPE, SIG_IGN);

    Child server;
    int status = 0;
    if (not start_server(server))
    {
        fprintf(stderr, "the server did not start within 30 s; see %s\n", path("stderr").c_str());
        stop_server(server);
        return 1;
    }
    // One of each first, so that both find the program in the page cache.
    if (first_draw(attach_argv()) < 0 or first_draw(fresh_argv()) < 0)
    {
        fprintf(stderr, "no first draw within 30 s; see %s\n", path("stderr").c_str());
        status = 1;
    }
    else
    {
        benchmark::RegisterBenchmark("attach_fresh_version/jex", round)
            ->Iterations(1)->Repetitions(samples)->ReportAggregatesOnly(true)
            ->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        if (not g_attach.empty() and not g_fresh.empty())
            printf("first draw, median of %zu and %zu: attach %.1f ms, fresh %.1f ms, "
                   "attach/fresh %.2f (aim at most 0.33)\n",
                   g_attach.size(), g_fresh.size(), median(g_attach) * 1000,
                   median(g_fresh) * 1000, median(g_attach) / median(g_fresh));
        if (not g_attach.empty() and not g_fresh.empty() and not g_start.empty())
            printf("beyond the program's start (%.1f ms): attach %.1f ms, fresh %.1f ms\n",
                   median(g_start) * 1000, (median(g_attach) - median(g_start)) * 1000,
                   (median(g_fresh) - median(g_start)) * 1000);
    }
    stop_server(server);
    fs::remove_all(g_dir);
    return status;
}
