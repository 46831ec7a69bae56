// Buffer files on disk: every byte-order mark, line-end and final-line-end
// case read and written back byte for byte (checked with cmp), the write
// methods and flags, and writes that must fail without marking anything
// saved: a full device, a file size limit, a link to another file system.
#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "buffer_utils.hh"
#include "error_of.hh"
#include "file.hh"
#include "file_contents.hh"
#include "word_db.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

void put(const std::string& path, const std::string& bytes)
{
    std::ofstream{path, std::ios::binary | std::ios::trunc} << bytes;
}

std::string run(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char chunk[256];
        while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        pclose(pipe);
    }
    return output;
}

struct BufferFileTest : testing::Test
{
    BufferFileTest()
    {
        // Inside the build tree, so that /dev/shm is another file system.
        char cwd[4096];
        dir = std::string{getcwd(cwd, sizeof cwd) ? cwd : "."} + "/buffer_file_test." +
              testing::UnitTest::GetInstance()->current_test_info()->name();
        EXPECT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
    }
    ~BufferFileTest() { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    std::string path(const char* name) const { return dir + "/" + name; }

    StringData::Registry registry;
    BufferManager manager;
    std::string dir;
};

TEST_F(BufferFileTest, FilesComeBackByteForByte)
{
    struct Case
    {
        const char* bytes;
        EolFormat eol;
        ByteOrderMark bom;
        FinalEol final;
        int lines;
    };
    const Case cases[] = {
        {"", EolFormat::Lf, ByteOrderMark::None, FinalEol::IfNotEmpty, 1},
        {"\xEF\xBB\xBF", EolFormat::Lf, ByteOrderMark::Utf8, FinalEol::IfNotEmpty, 1},
        {"a\nb", EolFormat::Lf, ByteOrderMark::None, FinalEol::Missing, 2},
        {"a\r\nb\r\n", EolFormat::Crlf, ByteOrderMark::None, FinalEol::Present, 2},
        {"a\r\nb\n", EolFormat::Lf, ByteOrderMark::None, FinalEol::Present, 2},
        {"\nx\r\n", EolFormat::Lf, ByteOrderMark::None, FinalEol::Present, 2},
        {"a\r\nb\r", EolFormat::Crlf, ByteOrderMark::None, FinalEol::Missing, 2},
        {"\xEF\xBB\xBFz\xE2\x82", EolFormat::Lf, ByteOrderMark::Utf8, FinalEol::Missing, 1},
        {"\n", EolFormat::Lf, ByteOrderMark::None, FinalEol::Present, 1},
        {"\r\n\r\n", EolFormat::Crlf, ByteOrderMark::None, FinalEol::Present, 2},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string in = path("in") + std::to_string(index);
        const std::string out = path("out") + std::to_string(index++);
        put(in, c.bytes);
        Buffer* buffer = open_file_buffer(in.c_str(), Buffer::Flags::None);
        SCOPED_TRACE(testing::PrintToString(std::string{c.bytes}));
        EXPECT_EQ(buffer->options()["eolformat"].get<EolFormat>(), c.eol);
        EXPECT_EQ(buffer->options()["BOM"].get<ByteOrderMark>(), c.bom);
        EXPECT_EQ(buffer->options()["finaleol"].get<FinalEol>(), c.final);
        EXPECT_EQ((int)buffer->line_count(), c.lines);
        EXPECT_EQ(buffer->fs_status().file_size, strlen(c.bytes));

        write_buffer_to_file(*buffer, out.c_str(), WriteMethod::Overwrite, WriteFlags::None);
        EXPECT_EQ(system(("cmp -s '" + in + "' '" + out + "'").c_str()), 0);
        write_buffer_to_file(*buffer, in.c_str(), WriteMethod::Replace, WriteFlags::Sync);
        EXPECT_EQ(system(("cmp -s '" + in + "' '" + out + "'").c_str()), 0);
    }
    EXPECT_EQ(text_of(manager.get_buffer(path("in6").c_str())), "a\nb\r\n");
}

// Large enough that the file's pages are let go several times while its
// lines are made, with lines across each point where that happens.
TEST_F(BufferFileTest, LargeFilesComeBackWhole)
{
    std::string bytes = "\xEF\xBB\xBF";
    for (int i = 0; bytes.size() < 13 * 1024 * 1024; ++i)
        bytes += std::to_string(i) + std::string(i % 997, 'x') + "\r\n";
    const std::string in = path("large");
    const std::string out = path("large.out");
    put(in, bytes);
    Buffer* buffer = open_file_buffer(in.c_str(), Buffer::Flags::None);
    EXPECT_EQ(buffer->options()["eolformat"].get<EolFormat>(), EolFormat::Crlf);
    EXPECT_EQ(buffer->options()["BOM"].get<ByteOrderMark>(), ByteOrderMark::Utf8);
    EXPECT_EQ(buffer->string({0, 0}, {1, 0}), "0\n");
    EXPECT_EQ(buffer->fs_status().hash, murmur3(bytes.data(), bytes.size()));
    write_buffer_to_file(*buffer, out.c_str(), WriteMethod::Overwrite, WriteFlags::None);
    EXPECT_EQ(system(("cmp -s '" + in + "' '" + out + "'").c_str()), 0)
        << "the " << bytes.size() << " bytes written back differ";
}

// A file that another program cuts once it is open, as a log being
// truncated: the buffer holds the bytes left, cut mid-line, and nothing faults.
TEST_F(BufferFileTest, FileCutWhileOpenedGivesTheBytesLeft)
{
    std::string bytes;
    for (int i = 0; bytes.size() < 3 * 1024 * 1024; ++i) bytes += "line " + std::to_string(i) + "\n";
    const std::string in = path("cut");
    put(in, bytes);
    static const off_t cut = 2 * 1024 * 1024 + 3;
    MappedFile::opened_hook = [](int fd)
    {
        if (truncate(("/proc/self/fd/" + std::to_string(fd)).c_str(), cut) != 0) abort();
    };
    Buffer* buffer = open_file_buffer(in.c_str(), Buffer::Flags::None);
    MappedFile::opened_hook = nullptr;
    const std::string left = bytes.substr(0, (size_t)cut);
    EXPECT_EQ(buffer->fs_status().file_size, (size_t)cut);
    EXPECT_EQ(buffer->options()["finaleol"].get<FinalEol>(), FinalEol::Missing);
    EXPECT_TRUE(text_of(*buffer) == left + "\n") << "the text differs from the bytes left";
}

// A large file is read a MiB at a time: lines that cross a piece boundary,
// one longer than two pieces, a CR LF split by a boundary and a bare line end
// just after one all come back byte for byte with the right format.
TEST_F(BufferFileTest, LargeFilesJoinTheirPiecesAtEveryBoundary)
{
    constexpr size_t piece = 1024 * 1024;
    auto lines_to = [](std::string bytes, size_t size, const char* eol)
    {
        for (int i = 0; bytes.size() < size; ++i) bytes += "line " + std::to_string(i) + eol;
        return bytes;
    };
    // A CR LF file whose "\r" ends the first piece; then the same with the
    // "\n" after the boundary standing alone.
    std::string split_crlf = lines_to("\xEF\xBB\xBF", piece - 1, "\r\n");
    split_crlf.resize(piece - 1);
    split_crlf = lines_to(split_crlf + "\r\n", 3 * piece, "\r\n");
    ASSERT_EQ(split_crlf.substr(piece - 1, 2), "\r\n");
    std::string bare_after_boundary = split_crlf;
    bare_after_boundary[piece - 1] = 'x';
    struct Case
    {
        const char* name;
        std::string bytes;
        EolFormat eol;
        FinalEol final;
    };
    const Case cases[] = {
        {"long line", lines_to("", piece / 2, "\n") + std::string(5 * piece / 2, 'x') + "\n" +
                          lines_to("", piece, "\n") + "end",
         EolFormat::Lf, FinalEol::Missing},
        {"split CR LF", split_crlf, EolFormat::Crlf, FinalEol::Present},
        {"bare LF after a boundary", bare_after_boundary, EolFormat::Lf, FinalEol::Present},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string in = path("in");
        put(in, c.bytes);
        Buffer* buffer = open_file_buffer(in.c_str(), Buffer::Flags::None);
        EXPECT_EQ(buffer->options()["eolformat"].get<EolFormat>(), c.eol);
        EXPECT_EQ(buffer->options()["finaleol"].get<FinalEol>(), c.final);
        EXPECT_EQ((int)buffer->line_count(),
                  std::count(c.bytes.begin(), c.bytes.end(), '\n') + (c.bytes.back() != '\n'));
        EXPECT_EQ(buffer->fs_status().hash, murmur3(c.bytes.data(), c.bytes.size()));
        write_buffer_to_file(*buffer, path("out").c_str(), WriteMethod::Overwrite,
                             WriteFlags::None);
        EXPECT_EQ(system(("cmp -s '" + in + "' '" + path("out") + "'").c_str()), 0)
            << "the bytes written back differ";
        manager.delete_buffer(*buffer);
    }
}

// A large file is read twice, first for its line ends, then for its lines.
// Changed between the two by another program, the buffer holds what the
// second read got, up to the size the first one found, with its status.
TEST_F(BufferFileTest, FileChangedBetweenItsTwoReadsGivesTheSecondOnes)
{
    std::string crlf;
    for (int i = 0; crlf.size() < 3 * 1024 * 1024; ++i) crlf += "line " + std::to_string(i) + "\r\n";
    std::string lf;
    for (int i = 0; lf.size() < 3 * 1024 * 1024; ++i) lf += "line " + std::to_string(i) + "\n";
    const size_t middle = crlf.find("\r\n", 2 * 1024 * 1024);
    std::string bare_lf = crlf;
    bare_lf[middle] = 'x';
    const size_t cut = 2 * 1024 * 1024 + 3;
    struct Case
    {
        const char* name;
        std::string before, after; // the file at each read
        std::string text;          // the buffer's text
        EolFormat eol;
    };
    const Case cases[] = {
        // The lines made before the bare line end keep their "\r".
        {"a bare line end in a CR LF file", crlf, bare_lf, bare_lf, EolFormat::Lf},
        {"cut", lf, lf.substr(0, cut), lf.substr(0, cut) + "\n", EolFormat::Lf},
        {"grown", lf, lf + "more\n", lf, EolFormat::Lf},
    };
    static const std::string* change;
    static std::string file;
    static int reads;
    file = path("changed");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        put(file, c.before);
        change = &c.after;
        reads = 0;
        MappedFile::opened_hook = [](int)
        {
            if (++reads == 2) put(file, *change);
        };
        Buffer* buffer = open_file_buffer(file.c_str(), Buffer::Flags::None);
        MappedFile::opened_hook = nullptr;
        EXPECT_EQ(reads, 2);
        const std::string read = c.after.substr(0, std::min(c.after.size(), c.before.size()));
        EXPECT_TRUE(text_of(*buffer) == c.text) << "the text differs";
        EXPECT_EQ(buffer->options()["eolformat"].get<EolFormat>(), c.eol);
        EXPECT_EQ(buffer->fs_status().file_size, read.size());
        EXPECT_EQ(buffer->fs_status().hash, murmur3(read.data(), read.size()));
        manager.delete_buffer(*buffer);
    }
}

// A (sparse) file above the largest length is refused before it is read.
TEST_F(BufferFileTest, FileAboveTheLargestLengthIsTooBig)
{
    const std::string big = path("big");
    put(big, "");
    ASSERT_EQ(truncate(big.c_str(), (off_t{1} << 31) + 4096), 0);
    static int reads;
    reads = 0;
    MappedFile::opened_hook = [](int) { ++reads; };
    EXPECT_EQ(error_of([&] { open_file_buffer(big.c_str(), Buffer::Flags::None); }),
              "file is too big");
    MappedFile::opened_hook = nullptr;
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(manager.get_buffer_ifp(big.c_str()), nullptr);
}

TEST_F(BufferFileTest, WriteMethodsFlagsAndReload)
{
    const std::string file = path("f");
    put(file, "one\ntwo\n");
    Buffer* buffer = open_or_create_file_buffer(file.c_str(), Buffer::Flags::None);
    buffer->insert({0, 0}, "zero\n");
    EXPECT_TRUE(buffer->is_modified());

    // Another file: the buffer's own state stays.
    write_buffer_to_file(*buffer, path("other").c_str(), WriteMethod::Overwrite, WriteFlags::None,
                         FinalEol::Missing);
    EXPECT_EQ(file_contents(path("other")), "zero\none\ntwo");
    EXPECT_TRUE(buffer->is_modified());

    chmod(file.c_str(), 0444);
    if (geteuid() != 0)
    {
        EXPECT_NE(error_of(
                      [&] {
                          write_buffer_to_file(*buffer, file.c_str(), WriteMethod::Overwrite,
                                               WriteFlags::None);
                      }),
                  "no error");
        EXPECT_TRUE(buffer->is_modified());
    }
    write_buffer_to_file(*buffer, file.c_str(), WriteMethod::Overwrite, WriteFlags::Force);
    EXPECT_EQ(file_contents(file), "zero\none\ntwo\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_FALSE(buffer->is_modified());

    buffer->insert({0, 0}, "minus\n");
    write_buffer_to_file(*buffer, file.c_str(), WriteMethod::Replace,
                         WriteFlags::Force | WriteFlags::Sync);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(file_contents(file), "minus\nzero\none\ntwo\n");
    EXPECT_EQ(run("ls -A '" + dir + "'"), "f\nother\n");

    chmod(file.c_str(), 0644);
    put(file, "\xEF\xBB\xBFminus\r\nzero\r\n");
    reload_file_buffer(*buffer);
    EXPECT_EQ(text_of(*buffer), "minus\nzero\n");
    EXPECT_EQ(buffer->options()["eolformat"].get<EolFormat>(), EolFormat::Crlf);
    EXPECT_EQ(buffer->options()["BOM"].get<ByteOrderMark>(), ByteOrderMark::Utf8);
    EXPECT_FALSE(buffer->is_modified());

    Buffer* fresh = open_or_create_file_buffer(path("new").c_str(), Buffer::Flags::None);
    EXPECT_TRUE(fresh->flags() & Buffer::Flags::New);
    write_buffer_to_file(*fresh, path("new").c_str(), WriteMethod::Replace, WriteFlags::None);
    EXPECT_FALSE(fresh->flags() & Buffer::Flags::New);
    EXPECT_EQ(file_contents(path("new")), "\n");
    EXPECT_EQ(error_of([&] { open_file_buffer(dir.c_str(), Buffer::Flags::None); }),
              format("{}: is a directory", dir.c_str()));
}

TEST_F(BufferFileTest, FullDeviceFailsAndNothingIsSaved)
{
    const std::string file = path("full");
    put(file, "x\n");
    Buffer* buffer = open_file_buffer(file.c_str(), Buffer::Flags::None);
    buffer->insert({0, 0}, std::string(10000, 'y').c_str());
    EXPECT_NE(error_of(
                  [&] {
                      write_buffer_to_file(*buffer, "/dev/full", WriteMethod::Overwrite,
                                           WriteFlags::Sync);
                  }),
              "no error");
    EXPECT_TRUE(buffer->is_modified());
    // A device that cannot be synced is no failure.
    write_buffer_to_file(*buffer, "/dev/null", WriteMethod::Overwrite, WriteFlags::Sync);
    EXPECT_TRUE(buffer->is_modified());
}

TEST_F(BufferFileTest, ReplaceThroughALinkToAnotherFileSystem)
{
    char shm[] = "/dev/shm/jex-buffer-file-XXXXXX";
    const int fd = mkstemp(shm);
    if (fd < 0) GTEST_SKIP() << "no /dev/shm here";
    close(fd);
    put(shm, "old\n");
    const std::string link = path("link");
    ASSERT_EQ(symlink(shm, link.c_str()), 0);

    Buffer* buffer = open_file_buffer(link.c_str(), Buffer::Flags::None);
    buffer->insert({0, 0}, "new\n");
    write_buffer_to_file(*buffer, link.c_str(), WriteMethod::Replace, WriteFlags::None);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(file_contents(link), "new\nold\n");
    EXPECT_EQ(file_contents(shm), "old\n");
    unlink(shm);
}

// In a child with a small file size limit: SIGXFSZ ignored, so writes fail,
// or left to kill the child part-way through the write. -1 when killed.
int in_limited_child(const std::function<bool()>& body, rlim_t size = 1000,
                     bool killed_at_limit = false)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        signal(SIGXFSZ, killed_at_limit ? SIG_DFL : SIG_IGN);
        rlimit limit{size, size};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    for (int i = 0; i < 1000 and waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(BufferFileTest, SizeLimitFailsAForcedReplaceAndOneBackup)
{
    const std::string file = path("ro");
    put(file, "keep\n");
    chmod(file.c_str(), 0444);
    Buffer* buffer = open_file_buffer(file.c_str(), Buffer::Flags::None);
    buffer->insert({0, 0}, std::string(5000, 'z').c_str());
    EXPECT_EQ(in_limited_child(
                  [&]
                  {
                      try
                      {
                          write_buffer_to_file(*buffer, file.c_str(), WriteMethod::Replace,
                                               WriteFlags::Force);
                      }
                      catch (runtime_error&)
                      {
                          return buffer->is_modified();
                      }
                      return false;
                  }),
              0)
        << "the write should have failed";
    EXPECT_EQ(file_contents(file), "keep\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(run("ls -A '" + dir + "'"), "ro\n");

    chmod(file.c_str(), 0644);
    put(path("small"), "s\n");
    Buffer* small = open_file_buffer(path("small").c_str(), Buffer::Flags::None);
    small->insert({0, 0}, "t");
    EXPECT_EQ(in_limited_child(
                  [&]
                  {
                      manager.backup_modified_buffers();
                      return true;
                  }),
              0);
    EXPECT_EQ(run("cat '" + dir + "'/.small.jex.*"), "ts\n");
}

// Overwriting in place under a size limit: the file is never left with
// neither its old nor its new text, and keeps its inode and mode.
TEST_F(BufferFileTest, OverwriteFailingPartWayKeepsTheOldText)
{
    struct Case
    {
        const char* name;
        size_t old_size;
        bool killed;
        const char* error; // after "FILE: "
    };
    const Case cases[] = {
        {"fails", 3000, false, "File too large"},
        {"no room for the copy", 6000, false,
         "cannot keep a copy of its text before the write, so it is left unchanged: "
         "File too large"},
        {"killed", 3000, true, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = path(c.name);
        const std::string old_text(c.old_size, 'o');
        put(file, old_text);
        chmod(file.c_str(), 0640);
        struct stat before;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        Buffer* buffer = open_file_buffer(file.c_str(), Buffer::Flags::None);
        buffer->insert({0, 0}, std::string(5000, 'n').c_str());
        const int status = in_limited_child(
            [&]
            {
                const String error = error_of(
                    [&] {
                        write_buffer_to_file(*buffer, file.c_str(), WriteMethod::Overwrite,
                                             WriteFlags::None);
                    });
                return buffer->is_modified() and c.error and
                       error == format("{}: {}", file.c_str(), c.error);
            },
            4096, c.killed);
        struct stat after;
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 0777, 0640u);
        if (not c.killed)
        {
            EXPECT_EQ(status, 0) << "the write should fail with: " << c.error;
            EXPECT_EQ(file_contents(file), old_text);
            EXPECT_EQ(run("ls -A '" + dir + "'"), std::string{c.name} + "\n");
        }
        else
        {
            EXPECT_EQ(status, -1) << "the child should die at the limit";
            // The old text waits beside the file, readable as the file is.
            const std::string copies = run("cd '" + dir + "' && ls -A .killed.jex-old.*");
            ASSERT_EQ(std::count(copies.begin(), copies.end(), '\n'), 1) << copies;
            const std::string copy = dir + "/" + copies.substr(0, copies.size() - 1);
            EXPECT_EQ(file_contents(copy), old_text);
            struct stat st;
            ASSERT_EQ(stat(copy.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
            unlink(copy.c_str());
        }
        unlink(file.c_str());
    }
}

// The copy of the old text that a killed write leaves has the file's access
// ACL: no one the file keeps out reads it.
TEST_F(BufferFileTest, KilledWritesCopyCarriesTheAccessAcl)
{
    const std::string file = path("secret");
    const std::string old_text(3000, 'o');
    put(file, old_text);
    chmod(file.c_str(), 0640);
    // The group (and a member of it) kept out, one other user let in.
    if (system(("setfacl -m u:1000:r,g::-,m::r '" + file + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no ACLs here (setfacl missing, or the file system refuses them)";
    const bool root = geteuid() == 0;
    const std::string nobody_reads = "setpriv --reuid=65534 --regid=65534 --clear-groups cat '";
    if (root)
    {
        ASSERT_EQ(chown(file.c_str(), 0, 65534), 0);
        ASSERT_NE(system((nobody_reads + file + "' >/dev/null 2>&1").c_str()), 0);
    }

    Buffer* buffer = open_file_buffer(file.c_str(), Buffer::Flags::None);
    buffer->insert({0, 0}, std::string(5000, 'n').c_str());
    EXPECT_EQ(in_limited_child(
                  [&]
                  {
                      write_buffer_to_file(*buffer, file.c_str(), WriteMethod::Overwrite,
                                           WriteFlags::None);
                      return true;
                  },
                  4096, true),
              -1)
        << "the child should die at the limit";
    const std::string copies = run("cd '" + dir + "' && ls -A .secret.jex-old.*");
    ASSERT_EQ(std::count(copies.begin(), copies.end(), '\n'), 1) << copies;
    const std::string copy = dir + "/" + copies.substr(0, copies.size() - 1);
    EXPECT_EQ(file_contents(copy), old_text);
    EXPECT_EQ(run("getfacl -c '" + copy + "'"), run("getfacl -c '" + file + "'"));
    if (root)
    {
        EXPECT_NE(system((nobody_reads + copy + "' >/dev/null 2>&1").c_str()), 0);
    }
}

} // namespace

// The lines of an opened file share a few large blocks; each line lives as
// long as its last holder: the word database's copy of a line the buffer
// dropped, the undo history across a reload, a line held past its buffer.
// At the end every byte charged for them is given back.
TEST_F(BufferFileTest, OpenedLinesLiveAsLongAsTheirHolders)
{
    std::string bytes;
    // Interned up front, so that the registry does not grow for the word database.
    std::vector<StringDataPtr> words{intern("w")};
    for (int i = 0; bytes.size() < 1024 * 1024; ++i)
    {
        bytes += "word" + std::to_string(i) + std::string((size_t)(i % 89), ' ') + "w\n";
        words.push_back(intern(format("word{}", i)));
    }
    const std::string file = path("lines");
    put(file, bytes);
    const MemoryStats before = memory_stats[(int)MemoryDomain::SharedString];

    Buffer* buffer = open_file_buffer(file.c_str(), Buffer::Flags::None);
    std::string expected = bytes;
    {
        WordDB words{*buffer};
        words.find_matching("word");
        EXPECT_EQ(words.get_word_occurences("word7"), 1);
        buffer->erase({7, 0}, {8, 0});
        expected.erase(0, expected.find("word8"));
        expected.insert(0, bytes.substr(0, bytes.find("word7")));
        words.find_matching("word"); // reads the dropped line to forget its words
        EXPECT_EQ(words.get_word_occurences("word7"), 0);
        EXPECT_EQ(words.get_word_occurences("word8"), 1);
    }
    buffer->commit_undo_group();
    ASSERT_EQ(text_of(*buffer), expected);

    std::string changed = bytes;
    for (char& c : changed)
        if (c == 'w') c = 'W';
    put(file, changed);
    reload_file_buffer(*buffer);
    buffer->commit_undo_group();
    EXPECT_EQ(text_of(*buffer), changed);
    ASSERT_TRUE(buffer->undo());
    EXPECT_EQ(text_of(*buffer), expected);

    StringDataPtr held = buffer->line_storage(1000);
    const std::string held_text{held->data(), (size_t)held->length};
    manager.delete_buffer(*buffer);
    manager.clear_buffer_trash();
    EXPECT_EQ(std::string(held->data(), (size_t)held->length), held_text);
    held = nullptr;

    EXPECT_EQ(memory_stats[(int)MemoryDomain::SharedString].allocated_bytes,
              before.allocated_bytes);
    EXPECT_EQ(memory_stats[(int)MemoryDomain::SharedString].allocation_count,
              before.allocation_count);
}
