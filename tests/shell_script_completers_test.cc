// The shell-script completers with a real sh and the event loop: lines as
// candidates in order, ranking of a candidates script, output cut anywhere,
// and scripts whose output is hostile (endless, huge on standard error,
// unfinished) or whose client goes away.
#include "shell_script_completers.hh"

#include "buffer_utils.hh"
#include "client.hh"
#include "context.hh"
#include "error_of.hh"
#include "session.hh"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Lines = std::vector<std::string>;

// Candidates are built from pointer and length, so a candidate needs no terminator to be copied.
Lines lines_of(const Completions& completions)
{
    Lines lines;
    for (auto& candidate : completions.candidates)
        lines.emplace_back(candidate.data(), (size_t)(int)candidate.length());
    return lines;
}

// The children of this process whose command is `name`.
int children_named(const std::string& name)
{
    int count = 0;
    DIR* dir = opendir("/proc");
    while (dirent* entry = readdir(dir))
    {
        // Entries are not filtered for process ids. Those that are not processes drop out below:
        // "." opens /proc/stat, whose second word is a number and not a name in parentheses.
        std::ifstream stat{std::string{"/proc/"} + entry->d_name + "/stat"};
        std::string pid, comm, state;
        int ppid = 0;
        // The fields are read split at white space, so a command name containing a space would not
        // match. A child that has ended but is not yet reaped still has its entry, so a count of 0
        // also means it was reaped.
        if (stat >> pid >> comm >> state >> ppid and ppid == getpid() and comm == "(" + name + ")")
            ++count;
    }
    closedir(dir);
    return count;
}

// Session is a base class, so its managers exist before the constructor body creates the buffer
// and the client that shows it.
struct ShellScriptCompletersTest : testing::Test, Session
{
    ShellScriptCompletersTest()
    {
        create_buffer_from_string("a", Buffer::Flags::None, "a\n");
        client = client_manager.create_client(UniquePtr<UserInterface>{new RecordingUI{log}}, 0,
                                              "c", {}, {}, "a", {}, {});
        // Shorter than the 40 s of wait_for, so a script that hangs is ended by its own limit
        // before the wait gives up.
        AsyncShellScript::time_limit = std::chrono::milliseconds{20'000};
    }
    ~ShellScriptCompletersTest() override
    {
        // The limit is static: without this, a value set by one test, such as 3 s, would carry
        // over into the next.
        AsyncShellScript::time_limit = std::chrono::milliseconds{30'000};
    }

    // Runs the event loop until `done` holds; fails after 40 s (beyond the
    // scripts' own limit), saying what it waited for.
    template <typename Done>
    void wait_for(const char* what, Done done)
    {
        const auto deadline = Clock::now() + std::chrono::seconds{40};
        while (not done())
        {
            // A fatal assertion returns from wait_for only, so the calling test goes on to its
            // next checks after a timeout.
            ASSERT_LT(Clock::now(), deadline) << "still waiting for " << what;
            // The 10 ms timeout lets `done` and the deadline be checked again even when no event
            // arrives.
            event_manager.handle_next_events(EventMode::Normal, nullptr,
                                             std::chrono::nanoseconds{std::chrono::milliseconds{10}});
        }
    }

    const Context& context() { return client->context(); }

    std::vector<std::string> log;
    // Not to be used, directly or through context(), once a test has removed the client.
    Client* client;
};

TEST_F(ShellScriptCompletersTest, ScriptLinesAreCandidatesInOrder)
{
    struct Case
    {
        const char* script;
        Lines lines;
    };
    // The rows cover an empty line being dropped, a last line without a newline being kept, the
    // variables and arguments a script receives (token 1, position 2, second parameter "pq"), a
    // failing exit without output, and a script killed by a signal, whose earlier output stays
    // while its standard error stays out.
    for (const Case& c : {Case{"printf 'b\\n\\na\\n'", {"b", "a"}},
                          Case{"printf 'x\\ny'", {"x", "y"}},
                          Case{"printf '%s\\n' \"$jex_token_to_complete:$jex_pos_in_token:$2\"",
                               {"1:2:pq"}},
                          Case{"exit 3", {}},
                          Case{"echo out; echo err >&2; kill -9 $$", {"out"}}})
    {
        SCOPED_TRACE(c.script);
        ShellScriptCompleter completer{c.script, Completions::Flags::Menu};
        const String params[] = {"x", "pq"};
        // The first call starts the script and returns at once, so it has no candidates yet. The
        // same query made after the script ended returns what was gathered.
        EXPECT_EQ(lines_of(completer(context(), params, 1, 2)), Lines{});
        wait_for("the script to end", [&] { return not completer.running(); });
        const Completions again = completer(context(), params, 1, 2);
        EXPECT_EQ(lines_of(again), c.lines);
        EXPECT_EQ((int)again.start, 0);
        EXPECT_EQ((int)again.end, 2);
        EXPECT_EQ(again.flags, Completions::Flags::Menu);
        // Repeating the same query must not start the script again.
        EXPECT_FALSE(completer.running());
    }
}

TEST_F(ShellScriptCompletersTest, NewQueryShowsThePreviousLinesAndDropsAnUnfinishedLine)
{
    // The position picks the branch: 1 prints "abc" without a newline and stays alive, others
    // print "x" and end. With exec, sleep takes the place of sh, so it is a direct child that
    // children_named can see.
    ShellScriptCompleter completer{
        "if [ \"$jex_pos_in_token\" = 1 ]; then printf abc; exec sleep 5; else echo x; fi", {}};
    const String params[] = {"tok"};
    completer(context(), params, 0, 1);
    // The unfinished line is read but never handed over.
    for (int i = 0; i < 20; ++i)
        event_manager.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{std::chrono::milliseconds{5}});
    // The passes above take about 100 ms at most when idle, far less than the 5 s of sleep.
    EXPECT_TRUE(completer.running());
    // A new position starts a second script in place of the first. The "abc" read so far must not
    // show up as a candidate.
    EXPECT_EQ(lines_of(completer(context(), params, 0, 2)), Lines{});
    wait_for("the second script to end", [&] { return not completer.running(); });
    EXPECT_EQ(lines_of(completer(context(), params, 0, 2)), Lines{"x"});
    // Position 3 is a new query, so a third script starts, and the lines of the second are shown
    // until it delivers.
    EXPECT_EQ(lines_of(completer(context(), params, 0, 3)), Lines{"x"});
    wait_for("the third script to end", [&] { return not completer.running(); });
    // The sleep of the first query must have been ended and reaped when it was replaced, not left
    // to run out its 5 s.
    EXPECT_EQ(children_named("sleep"), 0);
}

TEST_F(ShellScriptCompletersTest, CandidatesAreRankedAgainstTheTypedText)
{
    // The script prints "foo" twice, then "bar", then zz0 to zz999: 1003 lines.
    ShellCandidatesCompleter completer{
        "printf 'foo\\nfoo\\nbar\\n'; i=0; while [ $i -lt 1000 ]; do echo \"zz$i\"; "
        "i=$((i+1)); done",
        {}};
    const String params[] = {"x", "f"};
    EXPECT_EQ(lines_of(completer(context(), params, 1, 1)), Lines{});
    wait_for("the script to end", [&] { return not completer.running(); });
    const Completions ranked = completer(context(), params, 1, 1);
    // "bar" does not match "f", and the repeated "foo" is offered once.
    EXPECT_EQ(lines_of(ranked), Lines{"foo"});
    EXPECT_EQ((int)ranked.end, 1);

    const String zz[] = {"x", "zz"};
    // All 1000 zz lines match, but 100 are returned. The position 5 lies beyond the two bytes of
    // "zz" and is accepted. The parameter index is still 1, so the lines already gathered are
    // ranked again without a new run.
    EXPECT_EQ(completer(context(), zz, 1, 5).candidates.size(), 100u);
    EXPECT_FALSE(completer.running());
    // Past the parameters: nothing, and nothing started.
    EXPECT_EQ(lines_of(completer(context(), zz, 2, 0)), Lines{});
    EXPECT_FALSE(completer.running());
    // Another parameter starts the script again.
    completer(context(), zz, 0, 0);
    EXPECT_TRUE(completer.running());
    wait_for("the script to end", [&] { return not completer.running(); });
}

TEST_F(ShellScriptCompletersTest, OutputCutAnywhereGivesTheSameLines)
{
    std::mt19937 random{7};
    const std::string text = "alpha\n\n\xc3\xa9t\xc3\xa9\n" + std::string(5000, 'x') +
                             "\n\xe4\xb8\xad\xe6\x96\x87\nlast";
    // Feeds the data piece by piece, as reads from a pipe would. The cuts must be sorted, since
    // each piece runs from the previous cut to the next; two equal cuts give an empty piece.
    auto split = [](const std::string& data, std::vector<size_t> cuts)
    {
        Lines lines;
        Vector<char, MemoryDomain::Completion> buffer;
        size_t begin = 0;
        // The end of the data is the last cut, so the final piece is the one that passes true and
        // hands over a line without a newline.
        cuts.push_back(data.size());
        for (size_t cut : cuts)
        {
            buffer.insert(buffer.end(), data.begin() + begin, data.begin() + cut);
            begin = cut;
            hand_over_lines(buffer, cut == data.size(), [&](StringView line)
                            { lines.emplace_back(line.data(), (size_t)(int)line.length()); });
        }
        EXPECT_TRUE(buffer.empty());
        return lines;
    };
    const Lines whole = split(text, {});
    // Six newline-separated parts, one of them empty and skipped, leave five lines.
    EXPECT_EQ(whole.size(), 5u);
    // The run of x covers bytes 13 to 5012, so both cuts fall inside it and that line is joined
    // from three pieces.
    EXPECT_EQ(split(text, {2048, 4096}), whole);
    for (int round = 0; round < 200; ++round)
    {
        std::vector<size_t> cuts;
        // Zero to five cuts, which may fall inside a multi-byte character or next to a newline.
        for (int n = random() % 6; n > 0; --n) cuts.push_back(random() % text.size());
        std::sort(cuts.begin(), cuts.end());
        EXPECT_EQ(split(text, cuts), whole);
    }
}

TEST_F(ShellScriptCompletersTest, EndlessOutputIsCutAndTheScriptEnded)
{
    // Long enough that a loaded machine's pass does not come near it.
    AsyncShellScript::time_limit = std::chrono::milliseconds{3000};
    ShellCandidatesCompleter completer{"yes", {}};
    const String params[] = {"y"};
    completer(context(), params, 0, 1);
    // Each pass of the loop returns after a bounded read, long before a read
    // to the end of the output would (at the time limit).
    for (int i = 0; i < 5; ++i)
    {
        const auto start = Clock::now();
        event_manager.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{std::chrono::milliseconds{10}});
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds{1500});
    }
    wait_for("the time limit to end the script", [&] { return not completer.running(); });
    // The many equal lines collapse into one candidate.
    EXPECT_EQ(lines_of(completer(context(), params, 0, 1)), Lines{"y"});
    EXPECT_EQ(children_named("yes"), 0);
}

TEST_F(ShellScriptCompletersTest, StandardErrorIsDrained)
{
    // One mebibyte is more than a pipe holds by default, so if standard error were not read, head
    // would block and "a" would not be printed.
    ShellScriptCompleter completer{"head -c 1048576 /dev/zero >&2; echo a", {}};
    const String params[] = {""};
    completer(context(), params, 0, 0);
    wait_for("the script to end", [&] { return not completer.running(); });
    EXPECT_EQ(lines_of(completer(context(), params, 0, 0)), Lines{"a"});
}

TEST_F(ShellScriptCompletersTest, FailuresChangeNothing)
{
    ShellScriptCompleter completer{"echo a", {}};
    Context no_input_handler{Context::EmptyContextFlag{}};
    const String params[] = {""};
    // The error must come before the script is started, which the check of running() below
    // confirms.
    EXPECT_EQ(std::string(error_of([&] { completer(no_input_handler, params, 0, 0); }).c_str()),
              "no input handler in context");
    EXPECT_FALSE(completer.running());
}

TEST_F(ShellScriptCompletersTest, ClientRemovedWhileItsScriptRuns)
{
    ShellScriptCompleter completer{"sleep 0.2; echo late", {}};
    const String params[] = {""};
    completer(context(), params, 0, 0);
    client_manager.remove_client(*client, true, 0);
    // Emptying the trash before the event loop runs means the script's events arrive when the
    // client is already gone.
    client_manager.clear_client_trash();
    wait_for("the script to be ended", [&] { return not completer.running(); });
}

} // namespace
