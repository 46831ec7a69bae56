// The manifest parser, the precomplete list and the "rmrfdir" expansion on
// real trees, and the product version comparison.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "error_numbers.hh"
#include "file_ops.hh"
#include "manifest.hh"
#include "temp_directory.hh"
#include "update_log.hh"
#include "update_thread.hh"
#include "updater_state.hh"

namespace
{

// Feeds manifest text to BuildActionList over a real installation directory and judges the result
// by the action list and the update log. SetUp points the global install and working paths at a
// fresh tree and opens the log. Parse then builds the list, prepares each action in list order,
// closes the log to read its lines back and opens it again for the next call. The log therefore
// doubles as a record of the order of the actions. The version comparison is a plain table without
// a fixture.
class Manifest : public testing::Test
{
protected:
    void SetUp() override
    {
        // TempDirectory makes only the outer directory; the installation below it has to exist
        // before the tests write files or the parser looks for them.
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        // These paths and the staged flag are globals shared by the whole process, so each test
        // sets them anew.
        strcpy(gInstallDirPath, root.c_str());
        strcpy(gWorkingDirPath, root.c_str());
        sStagedUpdate = false;
        UpdateLog::GetPrimaryLog().Open(logPath.c_str());
    }
    void TearDown() override { UpdateLog::GetPrimaryLog().Finish(); }
    void Write(const std::string& rel, const std::string& text)
    {
        std::string path = root + "/" + rel;
        ASSERT_EQ(ensure_parent_dir(path.c_str()), 0);
        std::ofstream(path) << text;
    }
    // Parses the manifest; returns the result and the log lines without
    // their time stamps, including those of every action's Prepare (which
    // names each action in list order).
    int Parse(const std::string& manifest, ActionList& list, std::vector<std::string>& lines)
    {
        // The parser needs a writable buffer. Held by the fixture, it also stays alive for the
        // Prepare calls below, until the next Parse replaces it.
        text = manifest;
        int rv = BuildActionList(text.data(), list);
        // Actions are prepared only after a successful parse. Their results are ignored because
        // just the log lines matter here.
        if (rv == 0)
            for (Action* a = list.First(); a; a = a->mNext) a->Prepare();
        // The log is closed before it is read, so that all of its lines are in the file.
        UpdateLog::GetPrimaryLog().Finish();
        std::ifstream in(logPath);
        std::string line;
        lines.clear();
        while (std::getline(in, line))
        {
            // Only the first separator ends the time stamp; later ones belong to the message, as
            // in "DoUpdate: unknown token: type".
            size_t sep = line.find(": ");
            lines.push_back(line.substr(sep + 2));
        }
        UpdateLog::GetPrimaryLog().Open(logPath.c_str());
        return rv;
    }

    TempDirectory tmp{"updater-manifest"};
    const std::string root = tmp.path + "/install";
    // Beside the installation, so that the log never shows in its listings.
    const std::string logPath = tmp.path + "/update.log";
    std::string text;
};

} // namespace

TEST_F(Manifest, ErrorsAndTheirLogLines)
{
    struct Case
    {
        const char* manifest;
        int result;
        const char* line; // expected among the log lines
    };
    // The type line is accepted only at the start, a # preceded by blanks is an unknown token, and
    // a line of nothing but blanks is an error. Rows with a null line check the result alone.
    const Case cases[] = {
        {"add \"a\"\ntype \"complete\"\n", PARSE_ERROR, "DoUpdate: unknown token: type"},
        {"   # not a comment\n", PARSE_ERROR, "DoUpdate: unknown token: #"},
        {"add \"a\"\n \t \nadd \"b\"\n", PARSE_ERROR, "DoUpdate: token not found in manifest"},
        {"bogus \"a\"\n", PARSE_ERROR, "DoUpdate: unknown token: bogus"},
        {"add\n", PARSE_ERROR, "get_valid_path: unable to determine path: "},
        {"add \"/etc/passwd\"\n", PARSE_ERROR,
         "get_valid_path: path must be relative: /etc/passwd"},
        {"rmdir \"nodir\"\n", PARSE_ERROR,
         "get_valid_path: directory paths must have a trailing forward slash: nodir"},
        {"add-if \"t\"\n", PARSE_ERROR, nullptr},
        {"add-if \"t\"\"\"\n", PARSE_ERROR, nullptr},
        {"rmrfdir \"noslash\"\n", PARSE_ERROR, nullptr},
        {"rmrfdir \"../up/\"\n", PARSE_ERROR, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.manifest);
        ActionList list;
        std::vector<std::string> lines;
        EXPECT_EQ(Parse(c.manifest, list, lines), c.result);
        if (c.line)
        {
            // The whole line has to match, not just a part of it.
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
        }
    }
}

TEST_F(Manifest, TypeLineAndPrecompleteList)
{
    // Of these four lines two become actions: the comment is skipped and remove-cc is passed over
    // without an error.
    Write("precomplete", "# comment\nremove \"p1\"\nremove-cc \"ignored\"\nrmdir \"pd/\"\n");
    Write("p1", "x");
    // Writing a file inside pd is what creates the directory.
    Write("pd/.keep", "");
    ActionList list;
    std::vector<std::string> lines;
    ASSERT_EQ(Parse("# first\ntype \"complete\"\nadd \"a\"\n", list, lines), 0);
    // Two actions from the precomplete list and one add make three. The precomplete ones come
    // first, so old files go before new ones arrive.
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(lines, (std::vector<std::string>{"UPDATE TYPE complete", "PREPARE REMOVEFILE p1",
                                               "PREPARE REMOVEDIR pd/", "PREPARE ADD a"}));

    // The precomplete file is still there, and the count of 0 shows that a partial update does not
    // read it.
    ActionList partial;
    ASSERT_EQ(Parse("type \"partial\"\n# only comments\n", partial, lines), 0);
    EXPECT_EQ(partial.Count(), 0);

    // An unknown token in the precomplete file fails the whole parse, just as one in the manifest
    // does.
    Write("precomplete", "bogus \"x\"\n");
    ActionList bad;
    EXPECT_EQ(Parse("type \"complete\"\n", bad, lines), PARSE_ERROR);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "AddPreCompleteActions: unknown token: bogus"),
              lines.end());

    // A missing precomplete file is only logged. The parse succeeds with the manifest's own single
    // action.
    unlink((root + "/precomplete").c_str());
    ActionList none;
    EXPECT_EQ(Parse("type \"complete\"\nadd \"a\"\n", none, lines), 0);
    EXPECT_EQ(none.Count(), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "AddPreCompleteActions: error getting contents of precomplete manifest"),
              lines.end());
}

TEST_F(Manifest, RmrfdirRemovesChildrenBeforeParents)
{
    Write("a/b/c.txt", "c");
    Write("a/d.txt", "d");
    // A link whose target is missing must still be listed, and as a file.
    ASSERT_EQ(symlink("/nonexistent", (root + "/a/b/dangling").c_str()), 0);
    ActionList list;
    std::vector<std::string> lines;
    ASSERT_EQ(Parse("rmrfdir \"a/\"\nrmrfdir \"missing/\"\n", list, lines), 0);
    // The five are c.txt, dangling, a/b/, d.txt and a/. The missing directory adds nothing and is
    // no error.
    EXPECT_EQ(list.Count(), 5);
    std::vector<std::string> prepared;
    for (const std::string& l : lines)
        if (l.rfind("PREPARE", 0) == 0) prepared.push_back(l);
    // Directory listing order within one directory is free; parents come
    // after all of their entries and a/ comes last.
    ASSERT_EQ(prepared.size(), 5u);
    EXPECT_EQ(prepared.back(), "PREPARE REMOVEDIR a/");
    // An entry that is not found gets the index 5, the size of the list, so a missing file fails
    // the comparisons below.
    auto pos = [&](const std::string& l)
    { return std::find(prepared.begin(), prepared.end(), l) - prepared.begin(); };
    EXPECT_LT(pos("PREPARE REMOVEFILE a/b/c.txt"), pos("PREPARE REMOVEDIR a/b/"));
    EXPECT_LT(pos("PREPARE REMOVEFILE a/b/dangling"), pos("PREPARE REMOVEDIR a/b/"));
    // With a/ at index 4, the file has to stand somewhere before it.
    EXPECT_LT(pos("PREPARE REMOVEFILE a/d.txt"), 4);
}

TEST(CompareVersions, Table)
{
    struct Case
    {
        const char* a;
        const char* b;
        int result;
    };
    // Missing parts count as zero, so 159 equals 159.0.0. Numbers compare by value, which puts b2
    // before b10, and a suffix such as a1 or b2 makes a version older than the plain one. A star
    // is above any number, 1.0+ equals 1.1pre, and a number too large for 32 bits counts as 0.
    const Case cases[] = {
        {"159.0", "159", 0},         {"159.0", "159.0.0", 0},     {"159.0a1", "159.0", -1},
        {"159.*", "159.99", 1},      {"159.0", "158.0.1", 1},     {"159.0", "159.0.1", -1},
        {"159.0", "159.0b2", 1},     {"159.0b2", "159.0b10", -1}, {"1.0pre1", "1.0pre2", -1},
        {"1.1pre", "1.0+", 0},       {"1.0+", "1.0", 1},          {"1.0a", "1.0b", -1},
        {"99999999999.0", "0.0", 0}, {"1.0", "1.0.0.0.0", 0},     {"2", "10", -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(CompareVersions(c.a, c.b), c.result);
        // Swapping the two sides must flip the sign, so each row also covers the opposite order.
        EXPECT_EQ(CompareVersions(c.b, c.a), -c.result);
    }
}
