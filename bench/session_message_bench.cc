// One large session message received by the message reader: a `Command` of
// 1, 16 and 64 MiB written through a socketpair by another thread with
// blocking writes, as a command sender or a client pasting does, and read
// with the reader's receive loop. The time per MiB must stay flat from 1 to
// 64 MiB; a reader that grows its buffer piece by piece makes it climb with
// the size. A reader kept from one message to the next has its room already;
// a fresh reader per message (fresh:1) grows its buffer as the bytes come.
#include "remote.hh"
#include "socket_pair.hh"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace Jexmire;

namespace
{

void write_all(int fd, const RemoteBuffer& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return;
        sent += (size_t)n;
    }
}

void receive_large_message(benchmark::State& state)
{
    const size_t mebibytes = (size_t)state.range(0);
    const bool fresh = state.range(1) != 0;
    const String command(U' ', CharCount{(int)(mebibytes << 20)});
    RemoteBuffer bytes;
    {
        MsgWriter msg{bytes, MessageType::Command};
        msg.write(command);
    }
    SocketPair pair;
    std::unique_ptr<MsgReader> kept{new MsgReader};
    double seconds = 0;
    for (auto _ : state)
    {
        if (fresh) kept.reset(new MsgReader);
        MsgReader& reader = *kept;
        const auto start = std::chrono::steady_clock::now();
        std::thread writer{[&] { write_all(pair.fds[0], bytes); }};
        try
        {
            while (not reader.ready()) reader.read_available(pair.fds[1]);
        }
        catch (disconnected&)
        {
        }
        writer.join();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
        // The text itself is not copied out: a fresh allocation of 64 MiB
        // costs page faults that have nothing to do with the reader.
        if (not reader.ready() or reader.read<int>() != (int)command.length() or
            reader.remaining() != (uint32_t)(int)command.length())
        {
            state.SkipWithError("the command came back wrong");
            break;
        }
        reader.reset();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes.size());
    if (state.iterations() != 0)
        state.counters["ms_per_MiB"] = seconds * 1000 / (double)(state.iterations() * mebibytes);
}

} // namespace

// Long enough that the first message's page faults and the writer thread's
// start do not decide the figure.
BENCHMARK(receive_large_message)->ArgNames({"MiB", "fresh"})
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

BENCHMARK_MAIN();
