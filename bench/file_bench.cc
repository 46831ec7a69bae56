// Reading a whole stream from a pipe with read_fd, in binary and text mode,
// beside a plain 64 KiB read loop into a standard string (what the system
// itself can deliver). A writer thread feeds the pipe as fast as it can; the
// pipe's small capacity makes the reader's block size the hard part.
#include "file.hh"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <unistd.h>

using namespace Jexmire;

namespace
{

// Text lines with a carriage return every few lines, for the text mode.
const std::string& payload(size_t size)
{
    static std::string data;
    if (data.size() != size)
    {
        data.clear();
        data.reserve(size);
        for (int i = 0; data.size() < size; ++i)
            data += "line " + std::to_string(i) + (i % 4 ? "\n" : "\r\n");
        data.resize(size);
    }
    return data;
}

template <typename Reader>
void read_pipe(benchmark::State& state, Reader reader)
{
    const auto& data = payload(state.range(0));
    for (auto _ : state)
    {
        int fds[2];
        if (pipe(fds) != 0)
        {
            state.SkipWithError("pipe failed");
            break;
        }
        std::thread writer(
            [&]
            {
                for (size_t pos = 0; pos < data.size();)
                {
                    ssize_t n = ::write(fds[1], data.data() + pos, data.size() - pos);
                    if (n <= 0) break;
                    pos += n;
                }
                close(fds[1]);
            });
        benchmark::DoNotOptimize(reader(fds[0]));
        writer.join();
        close(fds[0]);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}

void read_fd_binary(benchmark::State& state)
{
    read_pipe(state, [](int fd) { return (int)read_fd(fd, false).length(); });
}

void read_fd_text(benchmark::State& state)
{
    read_pipe(state, [](int fd) { return (int)read_fd(fd, true).length(); });
}

void plain_read_loop(benchmark::State& state)
{
    read_pipe(state,
              [](int fd)
              {
                  std::string result;
                  char buffer[65536];
                  ssize_t n;
                  while ((n = read(fd, buffer, sizeof(buffer))) > 0) result.append(buffer, n);
                  return result.size();
              });
}

} // namespace

BENCHMARK(read_fd_binary)
    ->Arg(1 << 20)
    ->Arg(50 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(read_fd_text)->Arg(1 << 20)->Arg(50 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_read_loop)
    ->Arg(1 << 20)
    ->Arg(50 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
