// Fuzz entry for fifo buffers: a stream of lines of chosen lengths (many
// around the length from which the tail of a line is held back while more of
// it comes) goes through a real pipe of a chosen size to a fifo buffer in one
// of the scrolling modes, written in chunks of chosen sizes between event
// passes, with pauses long enough for held text to show, and at most one
// burst that a writer thread keeps coming for longer than one wake-up reads.
// Once the stream has ended the buffer is no longer a fifo, its descriptor is
// closed, and it holds the bytes written plus the line end its mode adds.
//
// Input: byte 0 picks the scrolling mode and the pipe size; then each
// operation is a byte and its arguments (see run_operation). Streams stop
// growing at 3 MiB; only the first two pauses wait.
#include "buffer.hh"
#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "builtin_options.hh"
#include "event_manager.hh"
#include "scope.hh"
#include "shared_string.hh"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace Jexmire;
using namespace std::chrono_literals;

namespace
{

constexpr size_t max_stream = 3 * 1024 * 1024;
// Lines at least this long have the tail of their line held back.
constexpr size_t held_line = 64 * 1024;
constexpr int max_waiting_pauses = 2;
// Longer than a held line waits for more before it shows.
constexpr auto pause_length = 40ms;
// Bounds on waits that only a hang reaches.
constexpr auto hang = std::chrono::nanoseconds{10s};

struct Session
{
    Session()
    {
        register_options();
        // A write to a pipe whose reader went away fails instead.
        signal(SIGPIPE, SIG_IGN);
    }

    StringData::Registry strings;
    GlobalScope global;
};

[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "fifo_buffer_fuzz: %s\n", what.c_str());
    abort();
}

struct Input
{
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    bool done() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    // Low byte first.
    size_t two_bytes()
    {
        const size_t low = byte();
        return low | (size_t)byte() << 8;
    }
};

struct Feed
{
    Buffer* buffer = nullptr;
    int writer = -1;
    // The stream so far, and how much of it is written.
    std::string stream;
    size_t written = 0;
    int pauses = 0;
    bool burst_done = false;

    ~Feed()
    {
        if (writer >= 0) close(writer);
    }

    // A line of `length` bytes, with its line end unless `open`; each byte
    // tells its place in the stream, so that a byte lost, doubled or moved
    // shows.
    void add_line(size_t length, bool open)
    {
        // Appended a block at a time: a loop per byte, with the fuzzer's
        // tracing of its comparisons, took most of a run.
        static const std::string period = []
        {
            std::string bytes;
            for (size_t i = 0; i < 23 * 1024; ++i) bytes += (char)('a' + i % 23);
            return bytes;
        }();
        length = std::min(length, max_stream - std::min(max_stream, stream.size()));
        for (size_t at = stream.size() % 23; length > 0; at = 0)
        {
            const size_t count = std::min(length, period.size() - at);
            stream.append(period, at, count);
            length -= count;
        }
        if (not open and stream.size() < max_stream) stream += '\n';
    }

    // One event pass; false when nothing was ready within `timeout`.
    bool pass(std::chrono::nanoseconds timeout)
    {
        return EventManager::instance().handle_next_events(EventMode::Normal, nullptr, timeout);
    }

    // Writes the next `count` bytes of the stream, giving the reader a pass
    // whenever the pipe is full.
    void write_next(size_t count)
    {
        count = std::min(count, stream.size() - written);
        for (size_t end = written + count; written < end;)
        {
            const ssize_t n = ::write(writer, stream.data() + written, end - written);
            if (n > 0)
                written += (size_t)n;
            else if (n < 0 and errno == EAGAIN)
            {
                if (not pass(hang)) fail("the reader took nothing from a full pipe in 10 s");
            }
            else if (n < 0 and errno != EINTR)
                fail("writing to the pipe failed at byte " + std::to_string(written) + " of " +
                     std::to_string(stream.size()));
        }
    }

    // The stream pauses: passes until one finds nothing to read, which, with
    // the pipe empty, waits for held text to show.
    void pause()
    {
        if (pauses++ >= max_waiting_pauses) return;
        for (int i = 0; pass(pause_length); ++i)
            if (i == 100000) fail("the reader was still busy after 100000 passes of a pause");
    }

    // More than one wake-up reads: the rest of the stream and `length` more
    // bytes in lines of `line_length`, written by a thread while the reader
    // takes them.
    void burst(size_t length, size_t line_length)
    {
        if (burst_done) return;
        burst_done = true;
        while (length > 0 and stream.size() < max_stream)
        {
            const size_t line = std::min(length, line_length);
            add_line(line, false);
            length -= line;
        }
        std::atomic<bool> finished{false};
        std::atomic<bool> failed{false};
        std::thread thread{[&]
                           {
                               pollfd ready{writer, POLLOUT, 0};
                               while (written < stream.size())
                               {
                                   if (poll(&ready, 1, 10000) <= 0) break;
                                   const ssize_t n = ::write(writer, stream.data() + written,
                                                             stream.size() - written);
                                   if (n > 0)
                                       written += (size_t)n;
                                   else if (n < 0 and errno != EAGAIN and errno != EINTR)
                                       break;
                               }
                               failed = written < stream.size();
                               finished = true;
                           }};
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (not finished and std::chrono::steady_clock::now() < limit) pass(5ms);
        thread.join();
        if (failed)
            fail("the writer thread stopped at byte " + std::to_string(written) + " of " +
                 std::to_string(stream.size()));
    }

    // One operation: its byte, then its arguments.
    void run_operation(Input& input)
    {
        const uint8_t op = input.byte();
        switch (op % 8)
        {
        case 0:
        case 1:
        case 2:
        {
            const bool open = op & 0x80;
            switch ((op >> 3) & 3)
            {
            case 0:
                add_line(input.byte(), open);
                break;
            case 1:
                add_line(held_line + (int8_t)input.byte(), open);
                break;
            case 2:
                add_line(input.two_bytes(), open);
                break;
            case 3:
                add_line(2 * held_line + input.two_bytes(), open);
                break;
            }
            break;
        }
        case 3:
        case 4:
            write_next(input.two_bytes() << ((op >> 3) & 7));
            break;
        case 5:
            pass(0s);
            break;
        case 6:
            write_next((op >> 3) ? input.two_bytes() << (op >> 5) : stream.size());
            pause();
            break;
        case 7:
        {
            const size_t length = 2 * 1024 * 1024 + (input.two_bytes() << 4);
            burst(length, 1 + (input.two_bytes() << 2));
            break;
        }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Session session;
    Input input{data, size};
    const uint8_t setup = input.byte();
    const AutoScroll scroll = setup % 3 == 0   ? AutoScroll::No
                              : setup % 3 == 1 ? AutoScroll::Yes
                                               : AutoScroll::NotInitially;

    EventManager events;
    BufferManager buffers;
    Feed feed;
    int fds[2];
    if (pipe(fds) != 0) fail("no pipe");
    feed.writer = fds[1];
    // Smaller pipes make more wake-ups, larger ones longer reads; a size the
    // system refuses leaves the default.
    if ((setup >> 2) % 3 == 1) fcntl(fds[1], F_SETPIPE_SZ, 4096);
    if ((setup >> 2) % 3 == 2) fcntl(fds[1], F_SETPIPE_SZ, 1024 * 1024);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    feed.buffer = create_fifo_buffer("fifo", fds[0], Buffer::Flags::None, scroll);

    while (not input.done()) feed.run_operation(input);
    feed.write_next(feed.stream.size());
    close(feed.writer);
    feed.writer = -1;
    for (int i = 0; feed.buffer->flags() & Buffer::Flags::Fifo; ++i)
        if (i == 100000 or not feed.pass(hang))
            fail("the fifo buffer saw no end of its stream of " +
                 std::to_string(feed.stream.size()) + " bytes after " + std::to_string(i) +
                 " passes");
    if (fcntl(fds[0], F_GETFD) != -1) fail("the stream's descriptor is still open");

    // Each mode ends the text with a line end: No adds the one a stream
    // without it lacks, the scrolling modes keep an empty last line.
    const std::string& stream = feed.stream;
    const bool adds_line_end = scroll != AutoScroll::No or stream.empty() or stream.back() != '\n';
    const std::string expected = adds_line_end ? stream + "\n" : stream;
    std::string text;
    for (LineCount line = 0; line < feed.buffer->line_count(); ++line)
    {
        const StringView content = (*feed.buffer)[line];
        text.append(content.data(), (size_t)(int)content.length());
    }
    if (text != expected)
    {
        size_t at = 0;
        while (at < text.size() and at < expected.size() and text[at] == expected[at]) ++at;
        fail("scrolling mode " + std::to_string((int)scroll) + ", " +
             std::to_string(stream.size()) + " bytes streamed: the buffer holds " +
             std::to_string(text.size()) + " bytes for " + std::to_string(expected.size()) +
             ", the first different at " + std::to_string(at));
    }
    return 0;
}
