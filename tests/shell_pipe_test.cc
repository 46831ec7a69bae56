// The command prompt and the shell pipes through keys and a real /bin/sh:
// hostile text reaches the command byte for byte on its standard input only,
// the newline rule, the main rule of '$', one undo step, a read-only buffer,
// edits made by someone else while a command runs, and a cancel mid-way.
#include "key_driver.hh"
#include "file_contents.hh"

#include "event_manager.hh"
#include "shell_manager.hh"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Handlers that do nothing differ from ignoring the signals: execve resets caught signals to their
// default action but keeps ignored ones ignored, so commands start with normal behaviour. Without
// SA_RESTART, blocking calls such as poll return early when a signal arrives.
const bool handlers_installed = []
{
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGCHLD, SIGPIPE, SIGINT}) sigaction(signal, &action, nullptr);
    return true;
}();

// Each test gets its own object and runs inside a new temporary directory, so the relative names
// in its commands land there. Members are destroyed in reverse order, so the driver goes before
// the shell manager, and that before the event manager.
struct ShellPipeTest : testing::Test
{
    ShellPipeTest()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/jex-pipe-XXXXXX";
        dir = mkdtemp(templ);
        old_cwd = getcwd(nullptr, 0);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~ShellPipeTest()
    {
        // Leaving the directory comes before removing it, so the next test doesn't start in one
        // that no longer exists.
        EXPECT_EQ(chdir(old_cwd), 0);
        free(old_cwd);
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }

    std::string file(const char* name) { return file_contents(dir + "/" + name); }

    EventManager events;
    ShellManager shells{{}};
    KeyDriver driver;
    std::string dir;
    char* old_cwd;
};

TEST_F(ShellPipeTest, HostileTextReachesTheCommandOnlyOnItsInput)
{
    // The piece with the NUL needs an explicit length, as it would otherwise end before its first
    // byte. The second line is 9 bytes long up to "z", so the selection 1.1,2.9 takes in
    // everything but the last newline.
    const std::string hostile = std::string{"a'b\"c $(touch P) `touch Q`\n\\n;|&\xff\xfe"} +
                                std::string{"\0z", 2} + "\n";
    driver.load(hostile, "1.1,2.9");
    driver.type("<a-|>cat<space>><space>out<ret>");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(file("out"), hostile.substr(0, hostile.size() - 1));
    driver.type("|cat<ret>");
    EXPECT_EQ(driver.text(), hostile);
    driver.type("!cat<ret>");
    EXPECT_EQ(driver.text(), hostile.substr(0, hostile.size() - 1) + hostile);
    // Had a shell evaluated the text, the touch commands in it would have left these files in the
    // working directory.
    EXPECT_NE(access("P", F_OK), 0);
    EXPECT_NE(access("Q", F_OK), 0);
}

TEST_F(ShellPipeTest, PipesReplaceInsertAndKeep)
{
    // A star marks the main selection; without one in the input it is the last. In the '$' rows a
    // command exiting with 0 keeps its selection. A dropped main passes to the next one kept, as
    // from 2.1 to 3.1, or to the last when none follows, as from 3.1 to 2.1. When none would be
    // kept, all of them stay and an error is given.
    struct Case
    {
        const char* text;
        const char* selections;
        const char* keys;
        const char* result;
        const char* result_selections;
        const char* error = "no error";
    } cases[] = {
        {"ab cd\n", "1.1,1.2", "|tr<space>a-z<space>A-Z<ret>", "AB cd\n", "1.1,1.2"},
        {"ab\ncd\n", "1.1,1.3", "|tr<space>a-z<space>A-Z<ret>", "AB\ncd\n", "1.1,1.3"},
        {"ab cd\n", "1.4,1.5", "|true<ret>", "ab \n", "1.3,1.3"},
        {"ab cd\n", "1.1,1.2 1.4,1.5", "|sed<space>s/./x/<ret>u", "ab cd\n", "1.1,1.5"},
        {"ab cd\n", "1.4,1.5", "!echo<space>X<ret>", "ab X\ncd\n", "1.4,1.5"},
        {"ab cd\n", "1.1,1.2", "<a-!>printf<space>X<ret>", "abX cd\n", "1.3,1.3"},
        {"ab cd\n", "1.4,1.6", "<a-!>printf<space>X<ret>", "ab cd\nX\n", "2.1,2.1"},
        {"a\nb\nc\n", "1.1,1.1 *2.1,2.1 3.1,3.1", "$grep<space>-q<space>[ac]<ret>", "a\nb\nc\n",
         "1.1,1.1 *3.1,3.1"},
        {"a\nb\nc\n", "1.1,1.1 2.1,2.1 *3.1,3.1", "$grep<space>-q<space>[ab]<ret>", "a\nb\nc\n",
         "1.1,1.1 *2.1,2.1"},
        {"a\nb\n", "1.1,1.1 2.1,2.1", "$false<ret>", "a\nb\n", "1.1,1.1 *2.1,2.1",
         "no selections remaining"},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.keys);
        // All rows share one driver, so an error left by the row before must not count for this
        // one.
        driver.last_error = "no error";
        driver.load(c.text, c.selections);
        driver.type(c.keys);
        EXPECT_EQ(driver.last_error, c.error);
        EXPECT_EQ(driver.text(), c.result);
        EXPECT_EQ(driver.selections(), c.result_selections);
    }

    driver.load("ab\n", "1.1,1.2");
    driver.context().options()["readonly"].set(true);
    driver.type("|cat<ret>");
    EXPECT_EQ(driver.last_error, "buffer is read-only");
    driver.context().options()["readonly"].set(false);

    // An empty line runs the register's command.
    driver.load("ab\n", "1.1,1.2");
    driver.set_reg('|', {"tr a-z A-Z"});
    driver.type("|<ret>");
    EXPECT_EQ(driver.text(), "AB\n");
}

// Edits the buffer from an urgent watcher, which the shell manager serves
// while the command runs.
struct EditWhileRunning
{
    EditWhileRunning(Buffer& buffer, BufferCoord where, const char* text)
    {
        EXPECT_EQ(pipe(fds), 0);
        // The byte is already waiting before the watcher exists, so the edit happens the first
        // time urgent events are served, which the sleep in the commands leaves time for.
        EXPECT_EQ(write(fds[1], "x", 1), 1);
        watcher = std::make_unique<FDWatcher>(
            fds[0], FdEvents::Read, EventMode::Urgent,
            [&buffer, where, text = String{text}, this](FDWatcher&, FdEvents, EventMode) {
                char c;
                // Taking the byte out of the pipe makes the edit happen once; left there, it would
                // fire the watcher again. The lambda holds this and a reference to the buffer, so
                // both must outlive the watcher.
                if (read(fds[0], &c, 1) == 1) buffer.insert(where, text);
            });
    }
    ~EditWhileRunning()
    {
        // The watcher goes first, so that no event loop is left polling a closed or reused
        // descriptor.
        watcher.reset();
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
    std::unique_ptr<FDWatcher> watcher;
};

TEST_F(ShellPipeTest, EditsMadeWhileTheCommandRuns)
{
    driver.load("x\nab\n", "2.1,2.2");
    {
        EditWhileRunning edit{*driver.buffer, {0, 0}, "NEW\n"};
        driver.type("|sleep<space>0.2;tr<space>a-z<space>A-Z<ret>");
    }
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(driver.text(), "NEW\nx\nAB\n");
    EXPECT_EQ(driver.selections(), "3.1,3.2");

    driver.load("x\nab\n", "2.1,2.2");
    {
        // {1, 1} lies between the "a" and the "b" that were sent to the command. Its output no
        // longer matches the text, so it is dropped and "aZb" stays.
        EditWhileRunning edit{*driver.buffer, {1, 1}, "Z"};
        driver.type("|sleep<space>0.2;tr<space>a-z<space>A-Z<ret>");
    }
    EXPECT_EQ(driver.last_error, "buffer changed while the command was running");
    EXPECT_EQ(driver.text(), "x\naZb\n");

    driver.load("x\nab\n", "2.1,2.2");
    {
        EditWhileRunning edit{*driver.buffer, {0, 0}, "NEW\n"};
        driver.type("!sleep<space>0.2;printf<space>Y<ret>");
    }
    EXPECT_EQ(driver.text(), "NEW\nx\nYab\n");
}

// The command for the second line asks for a cancel through fifo "go", as a
// user's control-g would, and waits on fifo "back" until it was requested.
TEST_F(ShellPipeTest, CancelAtTheSecondOfThreeSelectionsKeepsTheFirstInOneUndoStep)
{
    ASSERT_EQ(mkfifo("go", 0600), 0);
    ASSERT_EQ(mkfifo("back", 0600), 0);
    // Read-write, so that neither end ever sees the other go.
    const int go = open("go", O_RDWR | O_NONBLOCK), back = open("back", O_RDWR | O_NONBLOCK);
    ASSERT_GE(go, 0);
    ASSERT_GE(back, 0);
    int cancels = 0;
    // The byte is read first, so the watcher doesn't fire twice, and the answer is written before
    // the throw, so the command isn't left waiting on "back".
    FDWatcher canceller{go, FdEvents::Read, EventMode::Urgent, [&](FDWatcher&, FdEvents, EventMode) {
                            char c;
                            if (read(go, &c, 1) != 1) return;
                            ++cancels;
                            EXPECT_EQ(write(back, "\n", 1), 1);
                            throw cancel{};
                        }};

    driver.load("a\nb\nc\n", "1.1,1.2 2.1,2.2 *3.1,3.2");
    // Each selection includes its newline, so read gets a whole line. Only "b" takes the detour
    // through the fifos, so the first command has finished and the third hasn't started when the
    // cancel comes.
    driver.set_reg('|', {"read x; if [ \"$x\" = b ]; then echo > go; read y < back; fi; "
                         "echo \"$x\" | tr a-z A-Z"});
    driver.type("|<ret>");
    EXPECT_EQ(driver.last_error, "cancellation requested");
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(driver.text(), "A\nb\nc\n");
    EXPECT_EQ(driver.selections(), "1.1,1.2 2.1,2.2 *3.1,3.2");
    // A single undo takes back the first replacement and a single redo restores it, so the
    // cancelled run left one complete step.
    driver.type("u");
    EXPECT_EQ(driver.text(), "a\nb\nc\n");
    driver.type("U");
    EXPECT_EQ(driver.text(), "A\nb\nc\n");
    close(go);
    close(back);
}

TEST_F(ShellPipeTest, FilterEdgesAndReadOnlyBuffers)
{
    // A filter giving back its input changes nothing and records no step.
    driver.load("ab\ncd\n", "1.1,2.3");
    driver.type("|cat<ret>");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(driver.text(), "ab\ncd\n");
    EXPECT_EQ(driver.selections(), "1.1,2.3");
    // Committing would turn any pending change into a history entry, so a size still at 1 shows
    // that there was none.
    driver.buffer->commit_undo_group();
    EXPECT_EQ(driver.buffer->history().size(), 1u);

    // Output left empty at the buffer's start: the selection is its start.
    driver.load("ab cd\n", "1.1,1.2");
    driver.type("|true<ret>");
    EXPECT_EQ(driver.text(), " cd\n");
    EXPECT_EQ(driver.selections(), "1.1,1.1");

    // Later selections are found where the earlier outputs moved them.
    driver.load("a\nb\nc\n", "1.1,1.2 2.1,2.2 3.1,3.2");
    driver.type("|sed<space>p<ret>");
    EXPECT_EQ(driver.text(), "a\na\nb\nb\nc\nc\n");
    EXPECT_EQ(driver.selections(), "1.1,2.2 3.1,4.2 *5.1,6.2");

    // An empty output appended leaves a one-character selection there.
    driver.load("ab cd\n", "1.1,1.2");
    driver.type("<a-!>true<ret>");
    EXPECT_EQ(driver.text(), "ab cd\n");
    EXPECT_EQ(driver.selections(), "1.3,1.3");

    // Nothing typed and nothing in the register: nothing at all.
    driver.load("ab\n", "1.1,1.2");
    driver.set_reg('|', {""});
    driver.type("|<ret>");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(driver.text(), "ab\n");

    // Read-only: pipe-to works; insert-output runs once, then fails.
    driver.load("ab\ncd\n", "1.1,1.2 2.1,2.2");
    driver.context().options()["readonly"].set(true);
    driver.type("<a-|>cat<space>>>seen<ret>");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(file("seen"), "abcd");
    driver.type("!cat<space>>>ran;echo<space>x<ret>");
    EXPECT_EQ(driver.last_error, "buffer is read-only");
    // Both selections would have given "abcd", as in "seen" above; "ab" shows that the second
    // command was not started.
    EXPECT_EQ(file("ran"), "ab");
    EXPECT_EQ(driver.text(), "ab\ncd\n");
    driver.context().options()["readonly"].set(false);
}

TEST_F(ShellPipeTest, CommandPromptRunsTheLineWithCountAndRegister)
{
    Vector<String> seen;
    driver.commands.register_command(
        "show", [&](const ParametersParser& parser, Context&, const ShellContext&) {
            for (auto& word : parser) seen.push_back(word);
        });
    driver.load("ab\n", "1.1,1.1");
    driver.type("3\"a:show<space>%val{count}<space>%val{register}<ret>");
    driver.type(":show<space>%val{count}<ret>");
    driver.type(":<ret>");
    // The first line gives "3" and "a". The second has no count, so it gives "0", and the empty
    // line runs it again for the other "0".
    EXPECT_EQ(seen, (Vector<String>{"3", "a", "0", "0"}));
    // The newest line comes first and is stored as typed, before expansion. The empty line adds no
    // entry of its own.
    EXPECT_EQ(driver.reg(':'), "show %val{count}|show %val{count} %val{register}");
    driver.type(":nosuch<ret>");
    EXPECT_NE(driver.last_error.find("no such command"), std::string::npos) << driver.last_error;
}

} // namespace
