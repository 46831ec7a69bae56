// Fifo buffers fed by real pipes through the event loop: the text and the
// ranges reported in each scrolling mode, an empty stream, an empty pipe
// whose writer is still open, close-on-exec, reuse of an existing buffer, the
// amount read per wake-up, and watchers going away in their own callbacks.
#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "buffer_utils.hh"
#include "command_manager.hh"
#include "context.hh"
#include "error_of.hh"
#include "event_manager.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

using namespace Jexmire;
using namespace Jexmire::test;
using namespace std::chrono_literals;

namespace
{

struct FifoBufferTest : testing::Test
{
    FifoBufferTest()
    {
        // Each hook runs a test command that records its name and parameter.
        for (const char* name : {"open", "read", "close"})
            commands.register_command(
                name,
                [this, name = String{name}](const ParametersParser&, Context&,
                                            const ShellContext& shell)
                {
                    auto it = shell.env_vars.find(StringView{"hook_param"});
                    hooks_run.push_back(format("{} {}", name, it->value));
                });
        for (auto [hook, name] :
             {std::pair{Hook::BufOpenFifo, "open"}, std::pair{Hook::BufReadFifo, "read"},
              std::pair{Hook::BufCloseFifo, "close"}})
            GlobalScope::instance().hooks().add_hook(hook, "test", HookFlags::None, Regex{".*"},
                                                     name, context);
        EXPECT_EQ(pipe(fds), 0);
    }
    ~FifoBufferTest()
    {
        GlobalScope::instance().hooks().remove_hooks(Regex{"test"});
        if (fds[1] >= 0) close(fds[1]);
    }

    // One bounded event pass after writing `text`.
    void feed(const char* text)
    {
        ASSERT_EQ(write(fds[1], text, strlen(text)), (ssize_t)strlen(text));
        ASSERT_TRUE(
            events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{5s}))
            << "no event within 5 s after writing " << text;
    }

    void end_stream()
    {
        close(fds[1]);
        fds[1] = -1;
        ASSERT_TRUE(
            events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{5s}))
            << "no end of stream seen within 5 s";
    }

    StringData::Registry registry;
    EventManager events;
    CommandManager commands;
    Context context{Context::EmptyContextFlag{}};
    BufferManager manager;
    Vector<String> hooks_run;
    int fds[2] = {-1, -1};
};

TEST_F(FifoBufferTest, NoScrollGivesTheStreamItself)
{
    Buffer* buffer = create_fifo_buffer("fifo", fds[0], Buffer::Flags::ReadOnly, AutoScroll::No);
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(buffer->flags(),
              Buffer::Flags::ReadOnly | Buffer::Flags::Fifo | Buffer::Flags::NoUndo);
    feed("abc\n");
    EXPECT_EQ(text_of(*buffer), "abc\n");
    feed("de");
    EXPECT_EQ(text_of(*buffer), "abc\nde\n");
    feed("f\n");
    EXPECT_EQ(text_of(*buffer), "abc\ndef\n");
    EXPECT_TRUE(buffer->flags() & Buffer::Flags::ReadOnly);
    end_stream();
    EXPECT_EQ(hooks_run, (Vector<String>{"open fifo", "read 1.1,1.4", "read 2.1,2.2",
                                         "read 2.3,2.4", "close "}));
    EXPECT_EQ(buffer->flags(), Buffer::Flags::ReadOnly);
}

TEST_F(FifoBufferTest, ScrollingModesKeepAnEmptyLastLine)
{
    Buffer* yes = create_fifo_buffer("yes", fds[0], Buffer::Flags::None, AutoScroll::Yes);
    feed("abc\n");
    EXPECT_EQ(text_of(*yes), "abc\n\n");
    feed("de");
    EXPECT_EQ(text_of(*yes), "abc\nde\n");
    end_stream();

    ASSERT_EQ(pipe(fds), 0);
    Buffer* later =
        create_fifo_buffer("later", fds[0], Buffer::Flags::None, AutoScroll::NotInitially);
    feed("abc\n");
    EXPECT_EQ(text_of(*later), "abc\n\n");
    feed("x\n");
    EXPECT_EQ(text_of(*later), "abc\nx\n\n");
    end_stream();
}

// A stream whose first read is an empty line keeps that line: only the first
// portion replaces the line a new fifo buffer starts with.
TEST_F(FifoBufferTest, AnEmptyFirstLineIsKept)
{
    const std::pair<AutoScroll, const char*> cases[] = {{AutoScroll::No, "\nx\n"},
                                                        {AutoScroll::Yes, "\nx\n\n"},
                                                        {AutoScroll::NotInitially, "\nx\n\n"}};
    for (auto [scroll, expected] : cases)
    {
        SCOPED_TRACE(testing::Message() << "scrolling mode " << (int)scroll);
        if (fds[1] < 0)
        {
            ASSERT_EQ(pipe(fds), 0);
        }
        Buffer* buffer = create_fifo_buffer(format("empty-first-{}", (int)scroll), fds[0],
                                            Buffer::Flags::None, scroll);
        feed("\n");
        feed("x\n");
        EXPECT_EQ(text_of(*buffer), expected);
        end_stream();
    }
}

TEST_F(FifoBufferTest, EmptyStreamsAndEmptyPipes)
{
    Buffer* buffer = create_fifo_buffer("empty", fds[0], Buffer::Flags::None, AutoScroll::No);
    // Writer open, nothing written: the fifo stays.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{10ms});
    EXPECT_TRUE(buffer->flags() & Buffer::Flags::Fifo);
    feed("late\n");
    EXPECT_EQ(text_of(*buffer), "late\n");
    end_stream();
    EXPECT_FALSE(buffer->flags() & Buffer::Flags::Fifo);

    ASSERT_EQ(pipe(fds), 0);
    Buffer* none = create_fifo_buffer("none", fds[0], Buffer::Flags::None, AutoScroll::Yes);
    hooks_run.clear();
    end_stream();
    EXPECT_EQ(text_of(*none), "\n");
    EXPECT_EQ(hooks_run, (Vector<String>{"close "}));
    EXPECT_EQ(none->flags(), Buffer::Flags::None);
}

TEST_F(FifoBufferTest, ReuseEmptiesTheBufferUnlessItHoldsUnsavedFileText)
{
    Buffer* scratch = manager.create_buffer("out", Buffer::Flags::None, lines_of("old\n"));
    manager.create_buffer("other", Buffer::Flags::None, lines_of("x\n"));
    EXPECT_EQ(create_fifo_buffer("out", fds[0], Buffer::Flags::None, AutoScroll::No), scratch);
    EXPECT_EQ(text_of(*scratch), "\n");
    EXPECT_EQ((*manager.begin()).get(), manager.begin()->get());
    EXPECT_EQ((manager.end() - 1)->get(), scratch);
    end_stream();

    const TempDir dir;
    const std::string path = dir / "fifo-reuse";
    ASSERT_EQ(system(("echo kept > '" + path + "'").c_str()), 0);
    Buffer* file = open_file_buffer(path.c_str(), Buffer::Flags::None);
    file->insert({0, 0}, "unsaved ");
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(
        error_of(
            [&] { create_fifo_buffer(file->name(), fds[0], Buffer::Flags::None, AutoScroll::No); }),
        format("buffer '{}' is modified", file->name()));
    close(fds[0]);
    EXPECT_EQ(text_of(*file), "unsaved kept\n");
    EXPECT_TRUE(file->flags() & Buffer::Flags::File);
    EXPECT_TRUE(file->undo());
}

constexpr size_t line_size = 64;

// Lines of `line_size` bytes, each its number padded with zeros.
std::string numbered_lines(size_t size)
{
    std::string text;
    char line[line_size + 1];
    for (size_t i = 0; text.size() < size; ++i)
    {
        snprintf(line, sizeof(line), "%0*zu\n", (int)line_size - 1, i);
        text += line;
    }
    return text;
}

// The bytes of the stream a no-scroll fifo buffer holds: a line shorter than
// the others is the partial last one, whose line end the buffer added.
size_t stream_bytes(const Buffer& buffer)
{
    size_t bytes = 0;
    for (LineCount line = 0; line < buffer.line_count(); ++line)
        bytes += (size_t)buffer[line].length();
    const size_t last = (size_t)buffer[buffer.line_count() - 1].length();
    return last == line_size ? bytes : bytes - 1;
}

TEST_F(FifoBufferTest, OneWakeUpReadsAtMostTwoMebibytes)
{
    constexpr size_t max_read = 2 * 1024 * 1024;
    const std::string text = numbered_lines(max_read + max_read / 2);
    // A larger pipe keeps more than a wake-up's worth waiting; not every
    // system allows it.
    fcntl(fds[1], F_SETPIPE_SZ, 1024 * 1024);
    signal(SIGPIPE, SIG_IGN);
    Buffer* buffer = create_fifo_buffer("big", fds[0], Buffer::Flags::None, AutoScroll::No);

    // Every write waits at most 5 s for room, so the writer ends even when
    // the reading side stops early.
    const int writer_fd = std::exchange(fds[1], -1);
    std::thread writer{[&text, writer_fd]
                       {
                           fcntl(writer_fd, F_SETFL, O_NONBLOCK);
                           size_t written = 0;
                           pollfd pfd{writer_fd, POLLOUT, 0};
                           while (written < text.size() and poll(&pfd, 1, 5000) > 0)
                           {
                               const ssize_t count = write(writer_fd, text.data() + written,
                                                           std::min<size_t>(text.size() - written,
                                                                            64 * 1024));
                               if (count < 0 and errno != EAGAIN and errno != EINTR) break;
                               if (count > 0) written += count;
                           }
                           close(writer_fd);
                       }};

    size_t read_before = 0;
    size_t largest = 0;
    int wake_ups = 0;
    while (buffer->flags() & Buffer::Flags::Fifo and wake_ups < 100000)
    {
        if (not events.handle_next_events(EventMode::Normal, nullptr,
                                          std::chrono::nanoseconds{5s}))
        {
            ADD_FAILURE() << "no event within 5 s after " << read_before << " of " << text.size()
                          << " bytes";
            break;
        }
        ++wake_ups;
        const size_t read_now = stream_bytes(*buffer);
        EXPECT_LE(read_now - read_before, max_read) << "wake-up " << wake_ups;
        largest = std::max(largest, read_now - read_before);
        read_before = read_now;
    }
    writer.join();
    RecordProperty("largest_read", std::to_string(largest));
    EXPECT_GE(wake_ups, 2);
    EXPECT_FALSE(buffer->flags() & Buffer::Flags::Fifo) << "the stream did not end";
    EXPECT_TRUE(text_of(*buffer) == text) << "the buffer differs from the " << text.size()
                                          << " bytes written";
}

// A long line goes into the buffer a few times, each at least doubling it,
// rather than once per read: every insertion copies the whole line. Read from
// a file, which is always readable, so the count does not depend on timing.
TEST_F(FifoBufferTest, LongLinesAreCopiedAFewTimesOnly)
{
    struct Case
    {
        const char* name;
        std::string text;
        AutoScroll scroll;
    };
    // Each buffer ends up as its stream plus one line end: the one a stream
    // without it lacks, or the empty last line of the scrolling modes.
    const std::string line(4 * 1024 * 1024 + 123, 'x');
    const Case cases[] = {{"no", line, AutoScroll::No},
                          {"yes", line + "\n", AutoScroll::Yes},
                          {"later", "a\n" + line + "\n", AutoScroll::NotInitially}};
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        char path[] = "/tmp/jex-fifo-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        ASSERT_EQ(write(fd, c.text.data(), c.text.size()), (ssize_t)c.text.size());
        lseek(fd, 0, SEEK_SET);
        Buffer* buffer = create_fifo_buffer(c.name, fd, Buffer::Flags::None, c.scroll);
        const size_t changes_before = buffer->timestamp();
        for (int pass = 0; buffer->flags() & Buffer::Flags::Fifo and pass < 1000; ++pass)
            events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{5s});
        ASSERT_FALSE(buffer->flags() & Buffer::Flags::Fifo) << "the file was not read to its end";
        const std::string text = text_of(*buffer);
        EXPECT_TRUE(text == c.text + "\n")
            << "the buffer holds " << text.size() << " bytes for a stream of " << c.text.size();
        // Read 2 KiB at a time, the line would be rewritten 2000 times.
        EXPECT_LE(buffer->timestamp() - changes_before, 40u);
    }
}

// Text held back while its long line keeps coming shows once the stream
// pauses, without waiting for more.
TEST_F(FifoBufferTest, HeldTextShowsWhenTheStreamPauses)
{
    Buffer* buffer = create_fifo_buffer("pause", fds[0], Buffer::Flags::None, AutoScroll::No);
    fcntl(fds[1], F_SETPIPE_SZ, 1024 * 1024);
    const std::string line(200 * 1024, 'y');
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    for (size_t written = 0; written < line.size();)
    {
        const ssize_t count = write(fds[1], line.data() + written, line.size() - written);
        if (count > 0) written += (size_t)count;
        else
            events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{5s});
    }
    for (int pass = 0; stream_bytes(*buffer) < line.size() and pass < 1000; ++pass)
        events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{5s});
    ASSERT_EQ(stream_bytes(*buffer), line.size());

    // Shorter than the line: held at first.
    feed("tail");
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (text_of(*buffer) != line + "tail\n" and std::chrono::steady_clock::now() < end)
        events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{1s});
    EXPECT_TRUE(text_of(*buffer) == line + "tail\n")
        << "the buffer holds " << text_of(*buffer).size() << " bytes after a pause";
    EXPECT_EQ(hooks_run.back(), "read 1.204801,1.204804");
    end_stream();
}

TEST_F(FifoBufferTest, WatchersEndingInTheSamePassGoInTheirOwnCallbacks)
{
    int other[2];
    ASSERT_EQ(pipe(other), 0);
    Buffer* first = create_fifo_buffer("first", fds[0], Buffer::Flags::None, AutoScroll::No);
    Buffer* second = create_fifo_buffer("second", other[0], Buffer::Flags::None, AutoScroll::No);
    // Data and end of stream wait together on both pipes, so one pass reads
    // each to its end and each watcher is destroyed while it runs.
    ASSERT_EQ(write(fds[1], "tail", 4), 4);
    ASSERT_EQ(write(other[1], "a\nb\n", 4), 4);
    close(std::exchange(fds[1], -1));
    close(other[1]);
    hooks_run.clear();
    ASSERT_TRUE(
        events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{5s}))
        << "no event within 5 s after both streams ended";
    if (first->flags() & Buffer::Flags::Fifo or second->flags() & Buffer::Flags::Fifo)
        events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{5s});

    EXPECT_EQ(text_of(*first), "tail\n");
    EXPECT_EQ(text_of(*second), "a\nb\n");
    EXPECT_EQ(hooks_run, (Vector<String>{"read 1.1,1.4", "close ", "read 1.1,2.2", "close "}));
    EXPECT_EQ(first->flags(), Buffer::Flags::None);
    EXPECT_EQ(second->flags(), Buffer::Flags::None);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "the first stream's descriptor is still open";
    EXPECT_EQ(fcntl(other[0], F_GETFD), -1) << "the second stream's descriptor is still open";
    EXPECT_FALSE(
        events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{10ms}));
}

} // namespace
