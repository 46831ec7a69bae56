// Assertions and the fatal-error notice without a terminal: the question
// answers "exit" silently, the handler writes to the debug output and throws,
// call stacks have one line per frame, and the macros evaluate nothing.
// The terminal side is driven through tmux by fatal_question_test.py.
#include "assert.hh"
#include "exception.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using namespace Jexmire;

namespace
{

std::string read_all(int fd)
{
    std::string result;
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof(buffer))) > 0) result.append(buffer, (size_t)count);
    return result;
}

// Runs `body` in a child whose standard input is /dev/null and whose standard
// output and error are captured; returns {exit status, stdout, stderr}.
struct ChildResult
{
    int status;
    std::string out;
    std::string err;
};

template <typename Body>
ChildResult run_in_child(Body body)
{
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // A body that hangs ends by itself, and the reads below with it.
        alarm(60);
        _exit(body());
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    ChildResult result;
    result.out = read_all(out_pipe[0]);
    result.err = read_all(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    return result;
}

[[gnu::noinline]] Backtrace capture_at_depth(int depth)
{
    if (depth == 0) return Backtrace{};
    Backtrace result = capture_at_depth(depth - 1);
    asm volatile("" ::: "memory"); // keep the recursion from becoming a loop
    return result;
}

} // namespace

// Outside the anonymous namespace: the macros never call them, and they must
// not be dropped as unneeded before the compiler has checked the operands.
int evaluations = 0;

bool counted()
{
    ++evaluations;
    return false;
}

void counted_throw()
{
    ++evaluations;
    throw runtime_error("evaluated");
}

TEST(Assert, QuestionWithoutTerminalAnswersExitSilently)
{
    const auto result = run_in_child([] { return notify_fatal_error("some fault") ? 1 : 0; });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(Assert, FailedAssertionThrowsAfterWritingToTheDebugOutput)
{
    const auto result = run_in_child(
        []
        {
            try
            {
                on_assert_failed("count > 0");
                return 1;
            }
            catch (assert_failed& error)
            {
                const std::string prefix =
                    "count > 0\n[Debug Infos]\npid: " + std::to_string(getpid()) + "\ncallstack:\n";
                return error.what().starts_with(prefix.c_str()) ? 0 : 2;
            }
        });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // Before any buffer manager exists the debug text goes to standard error.
    EXPECT_EQ(result.err.rfind("assert failed: 'count > 0'\npid: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("\ncallstack:\n"), std::string::npos);
}

TEST(Assert, NullMessageCountsAsEmpty)
{
    const auto result = run_in_child(
        []
        {
            try
            {
                on_assert_failed(nullptr);
                return 1;
            }
            catch (assert_failed& error)
            {
                return error.what().starts_with("\n[Debug Infos]\npid: ") ? 0 : 2;
            }
        });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.rfind("assert failed: ''\npid: ", 0), 0u) << result.err;
}

TEST(Assert, BacktraceHasOneLinePerFrame)
{
    const Backtrace trace = capture_at_depth(3);
    ASSERT_GT(trace.num_frames, 3);
    ASSERT_LE(trace.num_frames, Backtrace::max_frames);
    const String desc = trace.desc();
    int lines = 0;
    for (char c : desc) lines += c == '\n';
    EXPECT_EQ(lines, trace.num_frames);
    EXPECT_TRUE(desc.ends_with("\n"));

    Backtrace deep = capture_at_depth(40);
    EXPECT_EQ(deep.num_frames, Backtrace::max_frames);

    Backtrace empty;
    empty.num_frames = 0;
    EXPECT_EQ(empty.desc(), "");
}

TEST(Assert, MacrosEvaluateNothing)
{
    evaluations = 0;
    jex_assert(counted());
    jex_assert(counted() and counted());
    jex_expect_throw(runtime_error, counted_throw());
    EXPECT_EQ(evaluations, 0);
}
