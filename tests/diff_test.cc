// Tests of the difference engine: exact runs on small cases, correctness and
// minimality on random sequences against a quadratic reference, and edit
// counts on real text files against `diff --minimal`.
#include "diff.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Jexmire;

namespace
{

// Collects the callback's runs in the order they are reported, using the default comparison of
// elements. The lengths are passed as int, so the inputs must fit in one.
template <typename T>
std::vector<Diff> runs_of(const std::vector<T>& a, const std::vector<T>& b)
{
    std::vector<Diff> runs;
    for_each_diff(a.begin(), (int)a.size(), b.begin(), (int)b.size(),
                  [&](DiffOp op, int len) {
                      runs.push_back({op, len});
                  });
    return runs;
}

// Walks the runs over both sequences and rebuilds b from a; fails the test on
// any inconsistency.
template <typename T>
std::vector<T> apply_runs(const std::vector<T>& a, const std::vector<T>& b,
                          const std::vector<Diff>& runs)
{
    std::vector<T> result;
    size_t ia = 0, ib = 0;
    for (size_t i = 0; i < runs.size(); ++i)
    {
        auto [op, len] = runs[i];
        EXPECT_GT(len, 0);
        if (i > 0)
        {
            // Neighbouring runs of the same kind should have been merged, so each run must differ
            // in kind from the one before it.
            EXPECT_NE(runs[i - 1].op, op) << "consecutive runs of one kind";
        }
        switch (op)
        {
        case DiffOp::Keep:
            for (int n = 0; n < len; ++n, ++ia, ++ib)
            {
                EXPECT_LT(ia, a.size());
                EXPECT_LT(ib, b.size());
                // A failed EXPECT does not leave the function, so this return is what prevents
                // reading past the end of either vector.
                if (ia >= a.size() or ib >= b.size()) return result;
                EXPECT_EQ(a[ia], b[ib]);
                result.push_back(a[ia]);
            }
            break;
        case DiffOp::Add:
            for (int n = 0; n < len; ++n, ++ib)
            {
                EXPECT_LT(ib, b.size());
                if (ib >= b.size()) return result;
                result.push_back(b[ib]);
            }
            break;
        case DiffOp::Remove:
            // Removed elements are not looked at, so `ia` can pass the end of `a` here; the check
            // after the loop catches that.
            ia += len;
            break;
        }
    }
    // Both sequences must be used up exactly. A script that stops early would otherwise go
    // unnoticed when only unread elements of `a` are left.
    EXPECT_EQ(ia, a.size());
    EXPECT_EQ(ib, b.size());
    return result;
}

// Sums the lengths of added and removed runs, so replacing one element counts as two edits.
int edit_count(const std::vector<Diff>& runs)
{
    int count = 0;
    for (auto& run : runs)
        if (run.op != DiffOp::Keep) count += run.len;
    return count;
}

// Shortest edit script length through the longest common subsequence.
template <typename T>
int reference_edit_count(const std::vector<T>& a, const std::vector<T>& b)
{
    // Only two rows of the table are kept. Column 0 stands for an empty prefix of `b` and stays 0
    // in both, since the inner loop starts at 1.
    std::vector<int> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i)
    {
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        // The finished row becomes `prev`, so the result is read from `prev` after the loop. With
        // an empty `a` that is still the zero row.
        std::swap(prev, cur);
    }
    // Elements outside the common subsequence are either removed or added. For "pqr" and "pr" it
    // has length 2, so the count is 3 + 2 - 2 * 2 = 1.
    return int(a.size() + b.size()) - 2 * prev[b.size()];
}

using V = std::vector<char>;
V chars(std::string_view s)
{
    return V(s.begin(), s.end());
}

} // namespace

TEST(Diff, SmallCasesGiveExactRuns)
{
    struct Case
    {
        const char* a;
        const char* b;
        std::vector<Diff> runs;
    };
    // Two equal empty inputs give no run at all, and a replacement is reported as the removal
    // first, then the addition.
    const Case cases[] = {
        {"", "", {}},
        {"abcd", "abcd", {{DiffOp::Keep, 4}}},
        {"", "xyz", {{DiffOp::Add, 3}}},
        {"xyz", "", {{DiffOp::Remove, 3}}},
        {"p", "q", {{DiffOp::Remove, 1}, {DiffOp::Add, 1}}},
        {"pqr", "pr", {{DiffOp::Keep, 1}, {DiffOp::Remove, 1}, {DiffOp::Keep, 1}}},
        {"pr", "pqr", {{DiffOp::Keep, 1}, {DiffOp::Add, 1}, {DiffOp::Keep, 1}}},
    };
    for (auto& c : cases)
        EXPECT_EQ(runs_of(chars(c.a), chars(c.b)), c.runs) << c.a << " -> " << c.b;
}

TEST(Diff, CommonPrefixAndSuffixAreNotSearched)
{
    // Both sides have 5001 elements and differ only at index 2500, with 2500 equal ones before and
    // after. Comparing every pair would take about 25 million calls.
    V a(5000, 'k'), b(5000, 'k');
    a.insert(a.begin() + 2500, 'x');
    b.insert(b.begin() + 2500, 'y');
    int calls = 0;
    std::vector<Diff> runs;
    for_each_diff(
        a.begin(), (int)a.size(), b.begin(), (int)b.size(),
        [&](DiffOp op, int len) {
            runs.push_back({op, len});
        },
        [&](char l, char r)
        {
            ++calls;
            return l == r;
        });
    const std::vector<Diff> expected{
        {DiffOp::Keep, 2500}, {DiffOp::Remove, 1}, {DiffOp::Add, 1}, {DiffOp::Keep, 2500}};
    EXPECT_EQ(runs, expected);
    // One comparison per common element plus the few around the edit.
    EXPECT_LT(calls, 5000 + 20);
}

TEST(Diff, RandomSequencesAreTransformedByShortestScripts)
{
    // A fixed seed makes the same sequences come up on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int iteration = 0; iteration < 4000; ++iteration)
    {
        // The alphabet has 1 or 2 letters in every third iteration and 1 to 8 in the others. Few
        // letters mean many equal elements and many competing ways to align the sequences.
        const int alphabet = 1 + rng() % (iteration % 3 == 0 ? 2 : 8);
        auto random_seq = [&](int max_len)
        {
            // The length runs from 0 to max_len inclusive, so empty sequences occur too.
            V v(rng() % (max_len + 1));
            for (auto& c : v) c = 'a' + rng() % alphabet;
            return v;
        };
        V a = random_seq(iteration < 2000 ? 12 : 80);
        V b;
        if (iteration % 2)
            b = random_seq(iteration < 2000 ? 12 : 80);
        else
        {
            // An edited copy: the case the editor meets most.
            b = a;
            for (int edits = rng() % 6; edits > 0; --edits)
            {
                // The position may be one past the last element. Nothing can be erased there, so
                // that case, and with it an empty `b`, falls through to the insertion.
                size_t pos = b.empty() ? 0 : rng() % (b.size() + 1);
                if (rng() % 2 and pos < b.size())
                    b.erase(b.begin() + pos);
                else
                    b.insert(b.begin() + pos, 'a' + rng() % alphabet);
            }
        }
        auto runs = runs_of(a, b);
        // The script is checked for correctness first, since a minimal count means nothing for a
        // script that does not produce `b`. ASSERT stops at the first bad pair.
        ASSERT_EQ(apply_runs(a, b, runs), b);
        ASSERT_EQ(edit_count(runs), reference_edit_count(a, b))
            << std::string(a.begin(), a.end()) << " -> " << std::string(b.begin(), b.end());
    }
}

TEST(Diff, SequencesBeyondTheCostLimitStillGiveACorrectScript)
{
    std::mt19937 rng(99);
    std::vector<int> a(3000), b(3000);
    for (auto& x : a) x = rng() % 1000;
    // Values in `a` lie in 0 to 999 and those in `b` in 1000 to 1999, so no element can be kept.
    // Every correct script then has 3000 removals and 3000 additions, which fixes the count at
    // 6000 even if the search is cut short.
    for (auto& x : b) x = 1000 + rng() % 1000;
    auto runs = runs_of(a, b);
    EXPECT_EQ(apply_runs(a, b, runs), b);
    EXPECT_EQ(edit_count(runs), 6000);

    // Interleaved similar and different parts, with a distance above the limit.
    std::vector<int> c, d;
    for (int i = 0; i < 20000; ++i)
    {
        c.push_back(rng() % 50);
        // About one element in three is drawn afresh and the others equal their counterpart in
        // `c`, so over 20000 elements several thousand positions differ.
        d.push_back(rng() % 3 == 0 ? int(rng() % 50) : c.back());
    }
    runs = runs_of(c, d);
    // Only correctness is required here; the length is not compared with the shortest one.
    EXPECT_EQ(apply_runs(c, d, runs), d);
}

namespace
{

std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each line ends in a newline, the last one included, so two files written this way never differ
// in a missing final newline.
void write_lines(const std::string& path, const std::vector<std::string>& lines)
{
    std::ofstream out(path);
    for (auto& line : lines) out << line << '\n';
}

// Number of added plus removed lines that `diff --minimal` reports.
int gnu_diff_edit_count(const std::string& a, const std::string& b)
{
    // Bounded: a diff of these small files ends at once.
    std::string command = "timeout -k 10 60 diff --minimal '" + a + "' '" + b + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (not pipe) return -1;
    int count = 0;
    // getline() allocates and grows this buffer itself, starting from the null pointer; one free()
    // after the loop releases it, also when nothing was read.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    // In diff's normal format, removed lines start with "< " and added ones with "> ". Headers
    // such as "3c3" and the "---" separator match neither. An edited line appears once on each
    // side and counts as two, as in edit_count().
    while ((len = getline(&line, &cap, pipe)) >= 0)
        if (len >= 2 and (line[0] == '<' or line[0] == '>') and line[1] == ' ') ++count;
    free(line);
    int status = pclose(pipe);
    // The timeout command exits with 124 when the time limit was reached, which is reported
    // separately from other failures.
    if (WIFEXITED(status) and WEXITSTATUS(status) == 124)
        ADD_FAILURE() << "no end within 60 s: " << command;
    // diff exits with 0 for equal files and 1 for differing ones, both valid results. Higher
    // values mean trouble, or that the command could not be run, and become -1.
    if (not WIFEXITED(status) or WEXITSTATUS(status) > 1) return -1;
    return count;
}

} // namespace

TEST(Diff, EditCountMatchesGnuDiffOnRealFiles)
{
    const char* sources[] = {
        "/usr/share/common-licenses/GPL-3",
        "/usr/share/common-licenses/GPL-2",
        "/usr/share/common-licenses/LGPL-2.1",
        "/usr/share/common-licenses/Apache-2.0",
        "/usr/include/stdlib.h",
        "/usr/include/unistd.h",
    };
    // mkdtemp() writes the chosen name over the X characters, so this has to be a modifiable array
    // and not a pointer to a literal.
    char dir_template[] = "/tmp/jex-diff-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;

    std::mt19937 rng(7);
    int compared = 0;
    for (auto source : sources)
    {
        auto a = read_lines(source);
        ASSERT_FALSE(a.empty()) << source << " is needed by this test";

        // Scattered edits: changed, deleted, inserted and moved lines, some
        // inserts copied from elsewhere so that lines repeat.
        for (int round = 0; round < 3; ++round)
        {
            auto b = a;
            // The three rounds make 5, 45 and 85 edits, from a nearly equal copy to a heavily
            // changed one.
            const int edits = 5 + round * 40;
            for (int e = 0; e < edits; ++e)
            {
                // The position can be one past the last line. Both kinds of insertion then append,
                // while changing and deleting do nothing.
                size_t pos = rng() % (b.size() + 1);
                switch (rng() % 4)
                {
                case 0:
                    if (pos < b.size()) b[pos] += " (changed)";
                    break;
                case 1:
                    // Deletes one to three lines, with the end clamped to the size: at the last
                    // line only that one goes, whatever number was drawn.
                    if (pos < b.size())
                        b.erase(b.begin() + pos,
                                b.begin() + std::min(b.size(), pos + 1 + rng() % 3));
                    break;
                case 2:
                    b.insert(b.begin() + pos, "inserted line " + std::to_string(e));
                    break;
                case 3:
                    b.insert(b.begin() + pos, a[rng() % a.size()]);
                    break;
                }
            }
            write_lines(dir + "/a", a);
            write_lines(dir + "/b", b);

            auto runs = runs_of(a, b);
            // The runs have to rebuild `b` before their count is compared. Two shortest scripts
            // may choose different lines, so only the number of edits is held against diff's.
            ASSERT_EQ(apply_runs(a, b, runs), b);
            const int expected = gnu_diff_edit_count(dir + "/a", dir + "/b");
            ASSERT_GE(expected, 0) << "diff must be installed";
            EXPECT_EQ(edit_count(runs), expected) << source << " round " << round;
            ++compared;
        }
    }
    // Six sources with three rounds each make 18 comparisons.
    EXPECT_EQ(compared, 18);
    unlink((dir + "/a").c_str());
    unlink((dir + "/b").c_str());
    // rmdir() removes only an empty directory, so both files have to be unlinked before it.
    rmdir(dir.c_str());
}

TEST(Diff, ElementsFoundNowhereElseAreSetAsideWithoutLengtheningTheScript)
{
    // Same as runs_of() but through the entry point that takes a hash. The cast through unsigned
    // char keeps the hash in 0 to 255, and different letters get different hashes.
    auto hashed_runs = [](const V& a, const V& b)
    {
        std::vector<Diff> runs;
        for_each_diff_of_hashed(
            a.begin(), (int)a.size(), b.begin(), (int)b.size(),
            [&](DiffOp op, int len) {
                runs.push_back({op, len});
            },
            [](char c) { return (size_t)(unsigned char)c; });
        return runs;
    };
    std::mt19937 rng(99);
    for (int iteration = 0; iteration < 3000; ++iteration)
    {
        // Common letters, and with some odds letters of each side's own.
        const bool own = iteration % 4 != 0;
        // Own letters come from eight starting at `first_own`: 'A' to 'H' for one side, 'N' to 'U'
        // for the other. The ranges do not overlap, so such a letter has no match opposite, while
        // 'a' to 'd' are shared.
        auto random_seq = [&](char first_own)
        {
            V v(rng() % 60);
            for (auto& c : v)
                c = own and rng() % 3 == 0 ? char(first_own + rng() % 8) : char('a' + rng() % 4);
            // Without letters of its own, each has every common letter.
            if (not own) v.insert(v.begin() + rng() % (v.size() + 1), {'a', 'b', 'c', 'd'});
            return v;
        };
        const V a = random_seq('A'), b = random_seq('N');
        const auto runs = hashed_runs(a, b);
        SCOPED_TRACE(std::string(a.begin(), a.end()) + " -> " + std::string(b.begin(), b.end()));
        EXPECT_EQ(apply_runs(a, b, runs), b);
        EXPECT_EQ(edit_count(runs), reference_edit_count(a, b));
        if (not own)
        {
            // With no element to set aside, the hashed search must report exactly the same runs as
            // the plain one, not merely equally many edits.
            EXPECT_EQ(runs, runs_of(a, b));
        }
    }

    // Every element changed: nothing is left to search, and the script is
    // one removal and one addition instead of interleaved runs.
    V a(3000), b(3000);
    // `a` cycles through 'a' to 'm' and `b` through 'A' to 'M'. The values repeat within each
    // side, but none occurs on both.
    for (size_t i = 0; i < a.size(); ++i) a[i] = char('a' + i % 13), b[i] = char('A' + i % 13);
    const std::vector<Diff> expected{{DiffOp::Remove, 3000}, {DiffOp::Add, 3000}};
    EXPECT_EQ(hashed_runs(a, b), expected);
}
