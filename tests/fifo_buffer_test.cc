// Fifo buffers fed by real pipes through the event loop: the text and the
// ranges reported in each scrolling mode, an empty stream, an empty pipe
// whose writer is still open, close-on-exec, and reuse of an existing buffer.
#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "buffer_utils.hh"
#include "command_manager.hh"
#include "context.hh"
#include "error_of.hh"
#include "event_manager.hh"

#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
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

    const std::string path = testing::TempDir() + "fifo-reuse";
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

} // namespace
