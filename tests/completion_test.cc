// Ranked completion of names against the text before the cursor.

#include "completion.hh"

#include <gtest/gtest.h>

using namespace Jexmire;

namespace
{

// The second argument is the cursor, a byte position in the text. With "wrz" and 2 just "wr" is
// matched, and -1 takes the whole text.
TEST(Completion, RanksWhatMatchesTheTextBeforeTheCursor)
{
    const char* names[] = {"write", "wq", "buffer", "write-all", "w"};
    EXPECT_EQ(complete("wrz", 2, names), (CandidateList{"write", "write-all"}));
    EXPECT_EQ(complete("w", -1, names).front(), "w");
    // A cursor past the end counts as the end. Four of the five names hold a "w"; "buffer" drops
    // out.
    EXPECT_EQ(complete("w", 7, names).size(), 4u);
    EXPECT_EQ(complete("", 0, names).size(), 5u);
    EXPECT_EQ(complete("x", 1, Vector<String>{}), CandidateList{});
    // Equal candidates are both kept, so a caller that wants each name once must remove duplicates
    // itself.
    EXPECT_EQ(complete("a", 1, Vector<StringView>{"a", "a"}), (CandidateList{"a", "a"}));
}

} // namespace

// ---- File names, executables and shell words --------------------------------

#include "builtin_options.hh"
#include "context.hh"
#include "option_manager.hh"
#include "regex.hh"
#include "scope.hh"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct FileCompletion : testing::Test
{
    FileCompletion()
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array.
        char templ[] = "/tmp/jex-files-XXXXXX";
        root = mkdtemp(templ);
        // mkdir makes one level at a time, so "/home" must come before the directories inside it.
        for (auto dir : {"/home", "/home/sub", "/home/subdir2", "/home/empty", "/bin1", "/bin2"})
            mkdir((root + dir).c_str(), 0755);
        for (auto file : {"/home/a.txt", "/home/.hidden", "/home/ab.o", "/home/empty/.x"})
            touch(root + file, 0644);
        for (auto file : {"/bin1/tool", "/bin2/tool", "/bin2/toolbox"}) touch(root + file, 0755);
        touch(root + "/bin1/tool.txt", 0644);
        // The values are copied into strings because setenv may invalidate the pointers from
        // getenv. An unset variable is kept as an empty string.
        old_home = getenv("HOME") ? getenv("HOME") : "";
        old_path = getenv("PATH") ? getenv("PATH") : "";
        // Given a null buffer, getcwd allocates the result; the destructor frees it.
        old_cwd = getcwd(nullptr, 0);
        setenv("HOME", (root + "/home").c_str(), 1);
        register_options();
    }
    ~FileCompletion()
    {
        setenv("HOME", old_home.c_str(), 1);
        setenv("PATH", old_path.c_str(), 1);
        // ShellWords moves the process into the tree, so the old directory is restored before the
        // tree is deleted.
        EXPECT_EQ(chdir(old_cwd), 0);
        free(old_cwd);
        std::string command = "rm -rf " + root;
        EXPECT_EQ(system(command.c_str()), 0);
    }

    static void touch(const std::string& path, mode_t mode)
    {
        // The umask can clear bits of the mode given to open, so chmod sets the exact mode
        // afterwards.
        close(open(path.c_str(), O_CREAT | O_WRONLY, mode));
        chmod(path.c_str(), mode);
    }

    CandidateList names(StringView prefix, FilenameFlags flags = FilenameFlags::None)
    {
        return complete_filename(prefix, ignored, -1, flags);
    }

    std::string root;
    std::string old_home, old_path;
    char* old_cwd;
    Regex ignored{R"(^(\..*|.*\.(o|so|a))$)"};
    GlobalScope global;
    Context context{Context::EmptyContextFlag{}};
};

String text(const CandidateList& list)
{
    String result;
    for (auto& candidate : list) result += format("<{}>", candidate);
    return result;
}

TEST_F(FileCompletion, FileNames)
{
    const String home = (root + "/home/").c_str();
    EXPECT_EQ(text(names(home + "a")), format("<{}a.txt>", home));
    EXPECT_EQ(text(names("~/a")), "<~/a.txt>");
    EXPECT_EQ(text(names("~/a", FilenameFlags::Expand)), format("<{}a.txt>", home));
    // Typing a hidden name shows what the regex hides.
    EXPECT_EQ(text(names("~/.h")), "<~/.hidden>");
    // "ab.o" matches the ignore regex, so a plain prefix hides it. The next prefix matches the
    // regex itself, which lifts the filter.
    EXPECT_EQ(text(names("~/ab")), "");
    EXPECT_EQ(text(names("~/ab.o")), "<~/ab.o>");
    // The text after the cursor plays no part.
    EXPECT_EQ(text(complete_filename("~/a.zzz", ignored, 3)), "<~/a.txt>");
    EXPECT_EQ(text(names("~/sub", FilenameFlags::OnlyDirectories)), "<~/sub/><~/subdir2/>");
    EXPECT_EQ(text(names("~/sub/", FilenameFlags::OnlyDirectories)), "");
    // The typed directory heads its own list here, while "~/sub/" above, which holds no
    // directories, gives nothing.
    EXPECT_EQ(text(names("~/", FilenameFlags::OnlyDirectories)),
              "<~/><~/empty/><~/sub/><~/subdir2/>");
    EXPECT_EQ(text(names("~/missing/")), "");
}

TEST_F(FileCompletion, LinksCompleteAsWhatTheyPointTo)
{
    const std::string home = root + "/home";
    ASSERT_EQ(symlink("sub", (home + "/link").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", (home + "/linkfile").c_str()), 0);
    // The targets are relative to the links' directory. This one does not exist, and the dangling
    // link is left out of both lists below.
    ASSERT_EQ(symlink("nowhere", (home + "/linkdead").c_str()), 0);
    EXPECT_EQ(text(names("~/link")), "<~/link/><~/linkfile>");
    EXPECT_EQ(text(names("~/link", FilenameFlags::OnlyDirectories)), "<~/link/>");
}

TEST_F(FileCompletion, CommandsFromPath)
{
    const std::string bin1 = root + "/bin1", bin2 = root + "/bin2";
    // Five entries: bin1 twice, the second time with a slash, an empty one, bin2 and a missing
    // directory. "tool" is still listed once, and "tool.txt" is left out for lack of an execute
    // bit.
    setenv("PATH", (bin1 + ":" + bin1 + "/::" + bin2 + ":" + root + "/none").c_str(), 1);
    EXPECT_EQ(text(complete_command("too")), "<tool><toolbox>");

    // A new executable shows once its directory's time has changed.
    touch(bin1 + "/toolkit", 0755);
    // The access time stays as it is. The modification time is set explicitly, so the change shows
    // even if the file was made within the clock's resolution.
    const timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    utimensat(AT_FDCWD, bin1.c_str(), times, 0);
    EXPECT_EQ(text(complete_command("too")), "<tool><toolbox><toolkit>");

    // A word with a slash is completed as a path. "tb" matches "toolbox" by letters in order,
    // which "tool" cannot satisfy.
    EXPECT_EQ(text(complete_command(String{bin2.c_str()} + "/tb")),
              format("<{}/toolbox>", StringView{bin2.c_str()}));
    unsetenv("PATH");
    EXPECT_EQ(text(complete_command("too")), "");
}

TEST_F(FileCompletion, ShellWords)
{
    setenv("PATH", (root + "/bin2").c_str(), 1);
    // The relative file names in the cases below are looked up in this directory.
    ASSERT_EQ(chdir((root + "/home").c_str()), 0);
    // The result gives the byte range to replace, then the candidates. In "ls |to" the bar sticks
    // to the word, so 3..6 covers "|to" and no command matches. In "cat   a.txt" the cursor stands
    // among blanks and the next word, 6..11, is taken.
    struct Case
    {
        const char* line;
        int cursor;
        const char* result;
    } cases[] = {
        {"cat a.", 6, "4..6 <a.txt>"},
        {"ls | to", 7, "5..7 <tool><toolbox>"},
        {"ls| to", 6, "4..6 <tool><toolbox>"},
        {"ls |to", 6, "3..6 "},
        {"make && tool", 12, "8..12 <tool><toolbox>"},
        {"x; tb", 5, "3..5 <toolbox>"},
        {"", 0, "0..0 <tool><toolbox>"},
        {"cat   a.txt", 4, "6..11 <a.txt>"},
        {"cat ", 4, "4..4 <a.txt><empty/><sub/><subdir2/>"},
    };
    for (auto& c : cases)
    {
        const Completions completions = shell_complete(context, c.line, c.cursor);
        EXPECT_EQ(format("{}..{} {}", completions.start, completions.end, text(completions.candidates)),
                  c.result)
            << c.line;
    }
}

} // namespace
