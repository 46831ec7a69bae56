// A fifo buffer reading a file through the event loop, as the session reads
// a client's redirected standard input: one line of 1, 4 and 16 MiB beside
// the same bytes in lines of 100 bytes. The time per MiB must stay flat with
// the size and near that of short lines; a reader that copies the growing
// line at every read makes the long line climb with the square of its length.
#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "builtin_options.hh"
#include "event_manager.hh"
#include "scope.hh"
#include "shared_string.hh"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

using namespace Jexmire;

namespace
{

// range(0): MiB; range(1): 0 for one line, else the line length.
void read_into_fifo_buffer(benchmark::State& state)
{
    const size_t mebibytes = (size_t)state.range(0);
    const size_t line_length = (size_t)state.range(1);
    std::string text(mebibytes << 20, 'x');
    if (line_length != 0)
        for (size_t end = line_length - 1; end < text.size(); end += line_length) text[end] = '\n';
    text.back() = '\n';
    const size_t lines = (size_t)std::count(text.begin(), text.end(), '\n');

    const int file = memfd_create("fifo_buffer_bench", 0);
    if (file < 0 or write(file, text.data(), text.size()) != (ssize_t)text.size())
    {
        state.SkipWithError("no file to read");
        return;
    }

    GlobalScope global;
    register_options();
    StringData::Registry registry;
    EventManager events;
    BufferManager manager;
    double seconds = 0;
    for (auto _ : state)
    {
        const int fd = dup(file);
        lseek(fd, 0, SEEK_SET);
        const auto start = std::chrono::steady_clock::now();
        Buffer* buffer = create_fifo_buffer("fifo", fd, Buffer::Flags::None, AutoScroll::No);
        while (buffer->flags() & Buffer::Flags::Fifo)
            events.handle_next_events(EventMode::Normal, nullptr,
                                      std::chrono::nanoseconds{std::chrono::seconds{5}});
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
        const bool whole = (size_t)(int)buffer->line_count() == lines;
        manager.delete_buffer(*buffer);
        if (not whole)
        {
            state.SkipWithError("the buffer did not get the whole file");
            break;
        }
    }
    close(file);
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
    if (state.iterations() != 0)
        state.counters["ms_per_MiB"] = seconds * 1000 / (double)(state.iterations() * mebibytes);
}

} // namespace

BENCHMARK(read_into_fifo_buffer)->ArgNames({"MiB", "line"})
    ->Args({1, 0})->Args({4, 0})->Args({16, 0})
    ->Args({1, 100})->Args({4, 100})->Args({16, 100})
    ->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);

BENCHMARK_MAIN();
