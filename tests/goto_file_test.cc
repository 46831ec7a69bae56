// The goto menu's file entry on names taken from the text: names that are
// refused, names that no directory resolves (missing, a directory, a fifo),
// the home and buffer-directory forms, several selections, and the buffers
// opened before a failing name. Each refusal leaves the context as it was.
#include "key_driver.hh"

#include "option_manager.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Runs the gf keys on names selected in a loaded buffer and checks the error, the buffer shown and
// the buffers left open. Each test gets its own temporary directory, which the constructor makes
// the working directory, fills with files and points HOME into. Every relative name used later, in
// the fixture as in the tests, therefore depends on that chdir having come first. A test loads
// text with selections, types keys, then reads the result back from the driver. The destructor
// restores HOME and the working directory before it deletes the tree.
struct GotoFileTest : testing::Test
{
    GotoFileTest()
    {
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char templ[] = "/tmp/jex-gf-XXXXXX";
        dir = mkdtemp(templ);
        // With a null buffer getcwd allocates the result itself, so the destructor has to release
        // it with free.
        old_cwd = getcwd(nullptr, 0);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        const char* home = getenv("HOME");
        old_home = home ? home : "";
        setenv("HOME", (dir + "/home").c_str(), 1);
        mkdir("home", 0700);
        mkdir("sub", 0700);
        mkdir("adir", 0700);
        mkfifo("fifo", 0600);
        write_file("one", "first\n");
        write_file("two", "second\n");
        write_file("home/h", "at home\n");
        write_file("sub/beside", "beside\n");
    }
    ~GotoFileTest()
    {
        setenv("HOME", old_home.c_str(), 1);
        // Leaves the directory before it is removed; otherwise the next fixture would start in a
        // deleted working directory and its getcwd would fail.
        EXPECT_EQ(chdir(old_cwd), 0);
        free(old_cwd);
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }

    static void write_file(const char* name, const char* text)
    {
        // The temporary stream is destroyed at the end of the statement, so the text is flushed
        // and the file closed before the caller goes on.
        std::ofstream{name} << text;
    }

    bool has_buffer(const std::string& name)
    {
        // Accepts a buffer registered under either the absolute path or the name as written, so
        // callers don't depend on which form gf used.
        return driver.buffers.get_buffer_ifp(StringView{(dir + "/" + name).c_str()}) != nullptr or
               driver.buffers.get_buffer_ifp(StringView{name.c_str()}) != nullptr;
    }

    std::string current() { return driver.context().buffer().name().c_str(); }

    // Constructed before the constructor body runs and destroyed after the destructor body, so it
    // outlives the temporary directory.
    KeyDriver driver;
    std::string dir;
    std::string old_home;
    char* old_cwd;
};

TEST_F(GotoFileTest, RefusedAndUnresolvedNamesChangeNothing)
{
    // Selections are one-based and include both ends: 1.1,1.3 covers the three characters of a'b.
    // In the case for "one", 1.1,1.4 also takes the newline, which becomes part of the name and
    // makes an existing file unfindable.
    struct Case
    {
        const char* text;
        const char* selections;
        const char* error;
    } cases[] = {
        {"a'b\n", "1.1,1.3", "filename contains invalid characters: 'a'b'"},
        {"a\\b\n", "1.1,1.3", "filename contains invalid characters: 'a\\b'"},
        {"nosuch\n", "1.1,1.6", "unable to find file 'nosuch'"},
        {"adir\n", "1.1,1.4", "unable to find file 'adir'"},
        {"fifo\n", "1.1,1.4", "unable to find file 'fifo'"},
        {"one\n", "1.1,1.4", "unable to find file 'one\n'"},
        {"~/nosuch\n", "1.1,1.8", "unable to find file '~/nosuch'"},
        {"/nonexistent/x\n", "1.1,1.14", "unable to find file '/nonexistent/x'"},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        driver.last_error = "no error";
        driver.load(c.text, c.selections);
        // Taken after load, so the comparisons below measure only what the keys did.
        const std::string name = current();
        const size_t buffer_count = driver.buffers.count();
        driver.type("gf");
        EXPECT_EQ(driver.last_error, c.error);
        EXPECT_EQ(current(), name);
        EXPECT_EQ(driver.selections(), c.selections);
        EXPECT_EQ(driver.buffers.count(), buffer_count);
        EXPECT_EQ(driver.mode(), "normal");
    }

    // A NUL byte in the name.
    driver.load(std::string{"a\0b\n", 4}, "1.1,1.3");
    driver.type("gf");
    // Both this string and the loaded one are built with an explicit length, since construction
    // from a plain literal would stop at the NUL and leave just "a".
    const std::string expected =
        "filename contains invalid characters: '" + std::string("a\0b", 3) + "'";
    EXPECT_EQ(driver.last_error, expected);
}

TEST_F(GotoFileTest, UnreadableFile)
{
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write_file("secret", "x\n");
    // The file still exists, so the lookup can find it and the failure comes from reading it.
    // Removing it later needs rights on the directory, not on the file.
    chmod("secret", 0);
    driver.load("secret\n", "1.1,1.6");
    const size_t buffer_count = driver.buffers.count();
    driver.type("gf");
    EXPECT_NE(driver.last_error, "no error");
    EXPECT_EQ(driver.buffers.count(), buffer_count);
    EXPECT_EQ(driver.selections(), "1.1,1.6");
}

TEST_F(GotoFileTest, OpensEveryNamedFileAndShowsTheMainOne)
{
    driver.load("one two\n", "1.1,1.3 1.5,1.7");
    driver.type("gf");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_TRUE(has_buffer("one"));
    EXPECT_EQ(current(), dir + "/two");
    // The text read here is still that of the loaded buffer, although the context now shows "two",
    // whose content is "second".
    EXPECT_EQ(driver.text(), "one two\n");

    // Back where it was, with the jump it pushed.
    driver.type("<c-o>");
    EXPECT_EQ(driver.last_error, "no error");
    // The star marks the main selection, the one whose file was shown.
    EXPECT_EQ(driver.selections(), "1.1,1.3 *1.5,1.7");
}

TEST_F(GotoFileTest, BuffersOpenedBeforeAnErrorStay)
{
    driver.load("one nosuch\n", "1.1,1.3 1.5,1.10");
    driver.type("gf");
    EXPECT_EQ(driver.last_error, "unable to find file 'nosuch'");
    EXPECT_TRUE(has_buffer("one"));
    // The loaded buffer is still shown: the failing second name prevents the switch, but does not
    // close what the first one opened.
    EXPECT_EQ(current().substr(0, 3), "buf");
}

TEST_F(GotoFileTest, HomeAndBufferDirectory)
{
    driver.load("~/h\n", "1.1,1.3");
    driver.type("gf");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(current(), dir + "/home/h");

    // "%/" in "path" stands for the directory of the buffer's file.
    auto& path = GlobalScope::instance().options()["path"];
    // A copy, not a reference, because the option lives in the global scope and is overwritten
    // next; it is put back right after the keys, before any check.
    const auto saved = path.get<Vector<String, MemoryDomain::Options>>();
    path.set(Vector<String, MemoryDomain::Options>{"%/"});
    // No such file exists on disk; only the directory part of the buffer's name matters. The file
    // "beside" exists only in sub, so finding it proves that "%/" was expanded.
    Buffer* in_sub = driver.buffers.create_buffer(String{(dir + "/sub/file").c_str()},
                                                  Buffer::Flags::None, lines_of("beside\n"));
    driver.context().change_buffer(*in_sub);
    driver.type("<a-l>gf");
    path.set(saved);
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(current(), dir + "/sub/beside");

    // A name naming the buffer shown: no switch, no jump.
    driver.load("one\n", "1.1,1.3");
    driver.type("gf");
    Buffer& one = driver.context().buffer();
    driver.context().selections_write_only() = SelectionList{one, Selection{{0, 0}, {0, 2}}};
    const size_t buffers = driver.buffers.count();
    driver.type("gf");
    EXPECT_EQ(&driver.context().buffer(), &one);
    EXPECT_EQ(driver.buffers.count(), buffers);
}

} // namespace
