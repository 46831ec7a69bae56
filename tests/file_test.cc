// Tests of files, paths and descriptors on a real temporary tree: symlinks, a
// file where a directory is expected, a very long working directory, a sparse
// file above 2 GiB, fifos whose reader starts late and full pipes.
#include "file.hh"

#include "event_manager.hh"
#include "format.hh"
#include "hash.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <pwd.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Jexmire;
using namespace std::chrono_literals;

namespace
{

void make_file(const std::string& path, const std::string& content = "")
{
    // O_TRUNC lets a test call this again on the same path to replace the content, as the loops
    // over sizes do.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed assertion returns from this function alone; the calling test goes on.
    ASSERT_GE(fd, 0) << path;
    // The leading :: picks the system call rather than the editor's own write template.
    ASSERT_EQ(::write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
}

// Owns both ends of a pipe and closes what is still open when it goes out of scope. An end set to
// -1 counts as closed.
struct Pipe
{
    // Index 0 is the read end and index 1 the write end, as pipe() fills them.
    int fds[2];
    Pipe()
    {
        // A constructor cannot use the ASSERT macros, which return a value, so a failure ends the
        // program.
        if (pipe(fds) != 0) abort();
    }
    ~Pipe()
    {
        close_end(0);
        close_end(1);
    }
    // May be called twice for the same end: the -1 stored afterwards keeps the destructor from
    // closing a number the system may have handed out again.
    void close_end(int end)
    {
        if (fds[end] != -1) close(fds[end]);
        fds[end] = -1;
    }
};

// Runs func and gives back the message of the editor's runtime_error, or "no error" if nothing was
// thrown. Exceptions of other kinds pass through and fail the test. Errors derived from
// runtime_error are caught too, so a test that cares about the exact type needs EXPECT_THROW as
// well.
template <typename Func>
std::string error_of(Func&& func)
{
    try
    {
        func();
    }
    catch (runtime_error& error)
    {
        return str(error.what());
    }
    return "no error";
}


} // namespace

TEST(File, ParseFilenameExpandsOnlyLeadingMarkers)
{
    ScopedEnv home{"HOME", "/home/al"};
    struct Case
    {
        const char* name;
        const char* buf_dir;
        const char* expected;
    };
    // A marker counts when it is the whole name or is followed by a slash: "~al/x" and "%f" stay
    // as they are. "%" also needs a buffer directory, so "%/f" is unchanged when that is empty.
    const Case cases[] = {
        {"~", "", "/home/al"}, {"~/x", "", "/home/al/x"}, {"~al/x", "", "~al/x"},
        {"a~b", "", "a~b"},    {"%/f", "", "%/f"},        {"%", "/d", "/d"},
        {"%/f", "/d", "/d/f"}, {"%f", "/d", "%f"},        {"plain/name", "/d", "plain/name"},
    };
    for (auto& c : cases) EXPECT_EQ(str(parse_filename(c.name, c.buf_dir)), c.expected) << c.name;

    ScopedEnv no_home{"HOME", ""};
    // An empty HOME is treated as missing and the password entry of the effective user is used; a
    // user without an entry gets an empty path.
    EXPECT_EQ(str(homedir()), getpwuid(geteuid()) ? getpwuid(geteuid())->pw_dir : "");
}

TEST(File, SplitPathKeepsTheFinalSlashOfTheDirectory)
{
    struct Case
    {
        const char* path;
        const char* dir;
        const char* name;
    };
    // The cut comes after the last slash, so joining the two parts gives the path back: "/a/b" is
    // "/a/" and "b". Without a slash the directory is empty.
    const Case cases[] = {{"file", "", "file"}, {"/", "/", ""},   {"/a/b", "/a/", "b"},
                          {"/b", "/", "b"},     {"a/", "a/", ""}, {"", "", ""}};
    for (auto& c : cases)
    {
        auto [dir, name] = split_path(c.path);
        EXPECT_EQ(str(dir), c.dir) << c.path;
        EXPECT_EQ(str(name), c.name) << c.path;
    }
}

TEST(File, RealPathResolvesTheExistingPrefixThroughSymlinks)
{
    TempDir tmp;
    mkdir((tmp / "real").c_str(), 0755);
    make_file(tmp / "real/file");
    make_file(tmp / "plain");
    // A relative link target is looked up from the directory holding the link, so "real" means the
    // one in the temporary tree.
    ASSERT_EQ(symlink("real", (tmp / "link").c_str()), 0);
    ASSERT_EQ(symlink("real/file", (tmp / "filelink").c_str()), 0);

    struct Case
    {
        std::string name;
        std::string expected;
    };
    // The longest existing part is resolved and the rest appended: "link/missing/deeper" becomes
    // "real/missing/deeper". In "link/../plain" the link is followed before "..", which then leads
    // from real back to the top. The expected paths start with tmp, so they hold only where the
    // temporary directory's own path contains no links.
    const Case cases[] = {
        {tmp / "link/file", tmp / "real/file"},
        {tmp / "filelink", tmp / "real/file"},
        {tmp / "link/", tmp / "real"},
        {tmp / "link/missing/deeper", tmp / "real/missing/deeper"},
        {tmp / "link/../plain", tmp / "plain"},
        // A file where a directory is expected: only the directory resolves.
        {tmp / "plain/sub", tmp / "plain/sub"},
        {tmp / "filelink/sub", tmp / "filelink/sub"},
        {"/nonexistent-jex-dir/f", "/nonexistent-jex-dir/f"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(str(real_path(c.name.c_str())), c.expected) << c.name;

    ScopedCwd cwd{tmp.path};
    EXPECT_EQ(str(real_path("link/file")), tmp / "real/file");
    // Nothing of a relative name exists here, so the working directory takes the place of the
    // resolved part.
    EXPECT_EQ(str(real_path("missing")), tmp / "missing");
    EXPECT_EQ(str(real_path("missing/x/y")), tmp / "missing/x/y");
}

TEST(File, LongWorkingDirectoryIsNeverTakenForEmpty)
{
    TempDir tmp;
    std::string dir = tmp.path;
    // Each turn adds 101 bytes, a slash and 100 letters, and creates that level, since mkdir makes
    // one directory at a time. From a temporary path of 20 bytes, twelve turns reach 1232.
    while (dir.size() < 1200)
    {
        dir += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    make_file(dir + "/present");
    ScopedCwd cwd{dir};

    // A relative name of which nothing exists goes under the working
    // directory, not under the root.
    EXPECT_EQ(str(real_path("missing")), dir + "/missing");
    EXPECT_EQ(str(real_path("missing/deeper")), dir + "/missing/deeper");
    EXPECT_EQ(str(real_path("present")), dir + "/present");
    EXPECT_EQ(str(compact_path("present")), "present");
    // The file need not exist for its path to be shortened.
    EXPECT_EQ(str(compact_path((dir + "/missing").c_str())), "missing");

    // A working directory that no longer exists cannot be read: an error, not
    // a path under the root.
    std::string gone = dir + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ScopedCwd inside{gone};
    // The process still stands in the directory just removed, so asking the system for its path
    // fails with "No such file or directory".
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_EQ(error_of([] { real_path("missing"); }),
              "working directory: No such file or directory");
    EXPECT_EQ(error_of([&] { compact_path((dir + "/present").c_str()); }),
              "unable to get the current working directory (errno: No such file or directory)");
    // The message alone does not show the type, which callers may catch separately from other
    // runtime errors.
    EXPECT_THROW(real_path("missing"), file_access_error);
}

TEST(File, CompactPathPrefersWorkingDirectoryThenHome)
{
    TempDir tmp;
    mkdir((tmp / "home").c_str(), 0755);
    mkdir((tmp / "home/sub").c_str(), 0755);
    mkdir((tmp / "homely").c_str(), 0755);
    mkdir((tmp / "work").c_str(), 0755);
    make_file(tmp / "home/x");
    make_file(tmp / "homely/x");
    make_file(tmp / "work/w");
    make_file(tmp / "other");
    ASSERT_EQ(symlink("other", (tmp / "otherlink").c_str()), 0);

    ScopedEnv home{"HOME", (tmp / "home/").c_str()}; // final slashes are ignored
    ScopedCwd cwd{tmp / "work"};

    struct Case
    {
        std::string name;
        std::string expected;
    };
    // Names are compared by their real paths, which is how "../home/sub" is found to lie under the
    // home directory and becomes "~/sub". The home directory itself becomes a bare "~".
    const Case cases[] = {
        {"w", "w"},
        {tmp / "work/w", "w"},
        {tmp / "home/x", "~/x"},
        {"../home/sub", "~/sub"},
        {tmp / "home", "~"},
        // Starts like the home directory but is not under it.
        {tmp / "homely/x", tmp / "homely/x"},
        // Outside both: the argument itself, not its real path.
        {tmp / "otherlink", tmp / "otherlink"},
        {"../otherlink", "../otherlink"},
    };
    for (auto& c : cases) EXPECT_EQ(str(compact_path(c.name.c_str())), c.expected) << c.name;

    // At the root nothing is shortened relative to it.
    ScopedCwd root{"/"};
    // Every absolute path lies under "/", so treating it like other working directories would turn
    // "/usr" into "usr".
    EXPECT_EQ(str(compact_path("/usr")), "/usr");
}

TEST(File, TmpdirDropsOneFinalSlash)
{
    // One slash is removed and no more: "/var/tmp//" keeps its first. An empty or unset variable
    // gives "/tmp".
    const std::pair<const char*, const char*> cases[] = {{"/var/tmp/", "/var/tmp"},
                                                         {"/var/tmp//", "/var/tmp/"},
                                                         {"/x", "/x"},
                                                         {"", "/tmp"},
                                                         {nullptr, "/tmp"}};
    for (auto [value, expected] : cases)
    {
        ScopedEnv env{"TMPDIR", value};
        EXPECT_EQ(str(tmpdir()), expected) << (value ? value : "(unset)");
    }
}

TEST(File, FindFileLooksForRegularFilesAlongThePaths)
{
    TempDir tmp;
    mkdir((tmp / "a").c_str(), 0755);
    mkdir((tmp / "b").c_str(), 0755);
    mkdir((tmp / "b/dir").c_str(), 0755);
    mkdir((tmp / "bufdir").c_str(), 0755);
    make_file(tmp / "b/target");
    // A regular file with the same name as the directory b/dir, which comes earlier in the search.
    make_file(tmp / "a/dir");
    make_file(tmp / "bufdir/inbuf");
    make_file(tmp / "home-file");
    ScopedEnv home{"HOME", tmp.path.c_str()};
    ScopedCwd cwd{tmp / "a"};

    // Order matters, as the first regular file wins. "%" stands for the buffer's directory, and
    // the final slash of "a/" is not doubled in the result.
    const String paths[] = {String{(tmp / "b").c_str()}, String{(tmp / "a/").c_str()}, "%", ""};
    const std::string buf_dir_name = tmp / "bufdir";
    const StringView buf_dir = buf_dir_name.c_str();
    auto find = [&](const std::string& name)
    { return str(find_file(name.c_str(), buf_dir, paths)); };
    // The file exists in b only, so the first path answers.
    EXPECT_EQ(find("target"), tmp / "b/target");
    // b/dir is a directory: the next path's regular file wins.
    EXPECT_EQ(find("dir"), tmp / "a/dir");
    EXPECT_EQ(find("inbuf"), tmp / "bufdir/inbuf");
    EXPECT_EQ(find("nothing"), "");
    EXPECT_EQ(find(tmp / "b/target"), tmp / "b/target");
    // Absolute names ignore the paths; directories are never found.
    EXPECT_EQ(find("/target"), "");
    // The directory exists, but a full path to it is refused just like one met during the search.
    EXPECT_EQ(find(tmp / "b/dir"), "");
    EXPECT_EQ(find("~/home-file"), tmp / "home-file");
    // With no paths nothing is found, although the working directory holds a regular file called
    // "dir": it is not searched unasked.
    EXPECT_EQ(str(find_file("dir", buf_dir, {})), "");
}

TEST(File, MakeDirectoryCreatesParentsAndRefusesFiles)
{
    TempDir tmp;
    // A strict mask would turn 0755 into 0700 if it applied, so the mode check below can tell the
    // difference.
    const mode_t old_mask = umask(077);
    make_directory((tmp / "x/y/z/").c_str(), 0755);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat((tmp / "x/y/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // the umask does not apply
    EXPECT_EQ(umask(old_mask), old_mask); // and was restored

    make_directory((tmp / "x/y").c_str(), 0700); // exists: nothing happens
    ASSERT_EQ(stat((tmp / "x/y").c_str(), &st), 0);
    // An existing directory keeps its mode: the 0700 asked for is ignored.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    make_file(tmp / "x/file");
    // The error names the part that is in the way, x/file, not the whole path asked for.
    EXPECT_EQ(error_of([&] { make_directory((tmp / "x/file/sub").c_str(), 0755); }),
              "cannot make directory, '" + (tmp / "x/file") + "' exists but is not a directory");
    // Without write permission on x, no entry can be added to it.
    chmod((tmp / "x").c_str(), 0500);
    if (geteuid() != 0) // root writes anywhere
    {
        EXPECT_EQ(error_of([&] { make_directory((tmp / "x/new").c_str(), 0755); }),
                  "mkdir failed for directory '" + (tmp / "x/new") + "' errno " +
                      std::to_string(EACCES));
    }
    // Gives back write permission, without which an ordinary user could not remove the entries of
    // x afterwards.
    chmod((tmp / "x").c_str(), 0700);
}

TEST(File, ListFilesMarksDirectories)
{
    TempDir tmp;
    mkdir((tmp / "sub").c_str(), 0755);
    make_file(tmp / "file");
    // A link to nothing has no status to report and is missing from the expected list.
    ASSERT_EQ(symlink("nowhere", (tmp / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("sub", (tmp / "sublink").c_str()), 0);

    auto listing = [](const std::string& dir)
    {
        std::vector<std::string> names;
        list_files(dir.c_str(),
                   [&](StringView name, const struct stat&) { names.push_back(str(name)); });
        // A directory is read in no particular order, so names are sorted before comparing. "../"
        // comes before "./" because '.' sorts just before '/'.
        std::sort(names.begin(), names.end());
        return names;
    };
    // Directories get a final slash, and so does a link leading to one.
    const std::vector<std::string> expected{"../", "./", "file", "sub/", "sublink/"};
    EXPECT_EQ(listing(tmp.path), expected);
    EXPECT_EQ(listing(tmp.path + "/"), expected);
    {
        ScopedCwd cwd{tmp.path};
        // An empty name lists the working directory.
        EXPECT_EQ(listing(""), expected);
        EXPECT_EQ(listing("sub"), (std::vector<std::string>{"../", "./"}));
    }
    // A missing directory, or a file in its place, gives an empty list rather than an error.
    EXPECT_TRUE(listing(tmp / "missing").empty());
    EXPECT_TRUE(listing(tmp / "file").empty());
}

TEST(File, ListFileNamesGivesTheNamesOfListFiles)
{
    TempDir tmp;
    mkdir((tmp / "sub").c_str(), 0755);
    make_file(tmp / "file");
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("nowhere", (tmp / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("sub", (tmp / "sublink").c_str()), 0);
    ASSERT_EQ(symlink("file", (tmp / "filelink").c_str()), 0);
    // A link to a link: the slash expected on it shows that the whole chain is followed.
    ASSERT_EQ(symlink("sublink", (tmp / "linklink").c_str()), 0);
    mkdir((tmp / "closed").c_str(), 0755);
    make_file(tmp / "closed/inside");
    mkdir((tmp / "closed/subdir").c_str(), 0755);
    // Readable but not searchable: no entry can be stat'ed (unless privileged).
    chmod((tmp / "closed").c_str(), 0644);

    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    auto with_status = [&](const std::string& dir) {
        std::vector<std::string> names;
        list_files(dir.c_str(),
                   [&](StringView name, const struct stat&) { names.push_back(str(name)); });
        return sorted(names);
    };
    auto without_status = [&](const std::string& dir) {
        std::vector<std::string> names;
        list_file_names(dir.c_str(), [&](StringView name) { names.push_back(str(name)); });
        return sorted(names);
    };
    // The dangling link is absent and a link to a file has no slash, just as when each entry's
    // status is handed over.
    const std::vector<std::string> expected{"../", "./", "closed/", "fifo", "file", "filelink",
                                            "linklink/", "sub/", "sublink/"};
    EXPECT_EQ(without_status(tmp.path), expected);
    // The two functions are compared with each other and not with a fixed list, because the
    // content seen in "closed" depends on the user: a privileged one can still read the status of
    // its entries.
    for (const std::string& dir : {tmp.path, tmp.path + "/", tmp / "sub", tmp / "sublink",
                                   tmp / "closed", tmp / "missing", tmp / "file"})
        EXPECT_EQ(without_status(dir), with_status(dir)) << dir;
    {
        ScopedCwd cwd{tmp.path};
        EXPECT_EQ(without_status(""), expected);
    }
    // Search permission must come back before the entries inside can be removed.
    chmod((tmp / "closed").c_str(), 0755);
}

TEST(File, ReadFdDropsCarriageReturnsInTextMode)
{
    for (bool text : {false, true})
    {
        Pipe p;
        ASSERT_EQ(::write(p.fds[1], "a\r\nb\rc", 6), 6);
        // read_fd reads up to the end of the stream, which comes once the last write end is
        // closed; left open, the read would wait forever.
        p.close_end(1);
        // Text mode drops every carriage return, not just those before a newline: "b\rc" becomes
        // "bc".
        EXPECT_EQ(str(read_fd(p.fds[0], text)), text ? "a\nbc" : "a\r\nb\rc");
    }

    TempDir tmp;
    make_file(tmp / "f", "x\r\ny");
    EXPECT_EQ(str(read_file((tmp / "f").c_str(), true)), "x\ny");
    EXPECT_EQ(error_of([&] { read_file((tmp / "missing").c_str()); }),
              tmp / "missing" + ": No such file or directory");
    // f is a regular file, so the system reports a wrong path component and not a missing file.
    EXPECT_EQ(error_of([&] { read_file((tmp / "f/sub").c_str()); }),
              tmp / "f/sub" + ": Not a directory");
    // A directory opens but cannot be read.
    EXPECT_NE(error_of([&] { read_file(tmp.path.c_str()); }), "no error");
}

TEST(File, ReadFdReadsAWholeStreamFromAWriterThread)
{
    Pipe p;
    std::string sent;
    // Numbers make lost or repeated pieces visible. Every seventh one ends in "\r\n", which must
    // survive because text mode is not asked for.
    for (int i = 0; sent.size() < 1'000'000; ++i)
        sent += std::to_string(i) + (i % 7 ? " " : "\r\n");
    std::thread writer(
        [&]
        {
            for (size_t pos = 0; pos < sent.size();)
            {
                ssize_t n =
                    ::write(p.fds[1], sent.data() + pos, std::min<size_t>(4000, sent.size() - pos));
                if (n <= 0) break;
                pos += n;
            }
            // Ends the stream for the reader; without it read_fd would not return.
            p.close_end(1);
        });
    // Has to run alongside the writer: a million bytes exceed what a pipe usually holds, so
    // writing it all first would block.
    String received = read_fd(p.fds[0]);
    writer.join();
    EXPECT_EQ(str(received), sent);
}

TEST(File, MappedFileOfEmptyDirectoryAndTooBigFiles)
{
    TempDir tmp;
    make_file(tmp / "empty");
    make_file(tmp / "some", "content");
    {
        // An empty file has no memory behind it, yet still converts to an empty view.
        MappedFile empty{(tmp / "empty").c_str()};
        EXPECT_EQ(empty.data, nullptr);
        EXPECT_TRUE(StringView{empty}.empty());
        MappedFile some{(tmp / "some").c_str()};
        EXPECT_EQ(str(some), "content");
    }
    EXPECT_EQ(error_of([&] { MappedFile dir{tmp.path.c_str()}; }), tmp.path + ": is a directory");
    EXPECT_EQ(error_of([&] { MappedFile missing{(tmp / "missing").c_str()}; }),
              tmp / "missing" + ": No such file or directory");
    EXPECT_EQ(error_of([&] { get_fs_status(tmp.path.c_str()); }), tmp.path + ": is a directory");

    // A sparse file above the largest ByteCount maps but has no view.
    int fd = open((tmp / "big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 2147483648 + 4096 bytes, past the 2147483647 that a signed 32-bit count can hold.
    const off_t big_size = (off_t{1} << 31) + 4096;
    // Extending the file this way leaves a hole, so no gigabytes are written to the disk.
    ASSERT_EQ(ftruncate(fd, big_size), 0);
    close(fd);
    MappedFile big{(tmp / "big").c_str()};
    EXPECT_EQ(big.st.st_size, big_size);
    // Opening succeeded above; it is the conversion to a view that throws.
    EXPECT_EQ(error_of([&] { [[maybe_unused]] StringView view = big; }), "file is too big");
}

// Files under the bound are read into a string, larger ones into anonymous
// memory: the same bytes either way, NULs and a missing final newline included.
TEST(File, MappedFileReadsSmallFilesIntoAStringAndLargeOnesIntoAnonymousMemory)
{
    TempDir tmp;
    // The last size read into a string and the first that goes to anonymous memory: the bound
    // itself belongs to the second kind.
    for (off_t size : {MappedFile::largest_read - 1, MappedFile::largest_read})
    {
        std::string bytes;
        // The pattern repeats every 251 bytes, which fits no power of two, so a block read to the
        // wrong place would not match. It includes NUL at 0 and newline at 10.
        for (off_t i = 0; i < size; ++i) bytes += (char)(i % 251);
        make_file(tmp / "f", bytes);
        MappedFile file{(tmp / "f").c_str()};
        EXPECT_EQ(file.mapped, size >= MappedFile::largest_read) << size;
        EXPECT_EQ(file.st.st_size, size);
        EXPECT_TRUE(str(file) == bytes) << size;
    }
}

// Another program cuts the file between its opening and its reading: the
// reader gets the bytes left, on both sides of the bound between copying into
// a string and into anonymous memory, and never a fault.
TEST(File, MappedFileOfAFileCutAfterOpening)
{
    TempDir tmp;
    // Static, so that the hook below can use it without a capture.
    static off_t cut_to;
    struct Case
    {
        off_t size;
        off_t cut_to;
    };
    // Each side of the bound gets one file that keeps some bytes and one that loses them all.
    for (auto [size, cut] : {Case{1000, 10}, Case{1000, 0}, Case{3 * MappedFile::largest_read, 5000},
                            Case{3 * MappedFile::largest_read, 0}})
    {
        std::string bytes;
        for (off_t i = 0; i < size; ++i) bytes += (char)('a' + i % 26);
        make_file(tmp / "f", bytes);
        cut_to = cut;
        // Called with the descriptor after the file is opened and before it is read, which is the
        // moment under test.
        MappedFile::opened_hook = [](int fd)
        {
            // The file is cut through another descriptor, as another program would.
            if (truncate(("/proc/self/fd/" + std::to_string(fd)).c_str(), cut_to) != 0) abort();
        };
        std::string seen;
        {
            MappedFile file{(tmp / "f").c_str()};
            // The hook is shared by all mapped files, so it is cleared as soon as this one is
            // built; left in place, it would cut files opened by later tests.
            MappedFile::opened_hook = nullptr;
            seen = str(file);
            // The recorded size is the one after the cut, in step with the bytes held.
            EXPECT_EQ(file.st.st_size, cut) << size;
        }
        EXPECT_TRUE(seen == bytes.substr(0, (size_t)cut)) << size << " cut to " << cut;
    }
}

TEST(File, FsStatusHashesTheWholeContent)
{
    TempDir tmp;
    // Lengths on both sides of 4, 8 and 65536 cover leftover bytes and block edges; 200003 is
    // three blocks of 65536 and 3395 more.
    for (size_t size : {0, 1, 2, 3, 4, 5, 7, 8, 65535, 65536, 65537, 200003})
    {
        std::string content(size, '\0');
        // Takes bits 13 to 20 of the product, so bytes vary irregularly and a block hashed twice
        // or out of order changes the result.
        for (size_t i = 0; i < size; ++i) content[i] = char(i * 2654435761u >> 13);
        make_file(tmp / "f", content);
        FsStatus status = get_fs_status((tmp / "f").c_str());
        // However the file is read, the hash must equal that of the whole content taken in one
        // piece.
        EXPECT_EQ(status.hash, murmur3(content.data(), content.size())) << size;
        EXPECT_EQ(status.file_size, size);
        EXPECT_TRUE(status.timestamp == get_fs_timestamp((tmp / "f").c_str()));
    }
    // The timestamp function reports a missing file by a special value, whereas the status
    // function below throws.
    EXPECT_TRUE(get_fs_timestamp((tmp / "missing").c_str()) == InvalidTime);
    EXPECT_EQ(error_of([&] { get_fs_status((tmp / "missing").c_str()); }),
              tmp / "missing" + ": No such file or directory");
}

TEST(File, FsStatusSurvivesAFileTruncatedWhileItIsRead)
{
    TempDir tmp;
    const std::string path = tmp / "shrinking";
    const std::string content(4 << 20, 'z');
    make_file(path, content);

    std::atomic<bool> stop{false};
    std::thread truncator(
        [&]
        {
            // The file is cut from 4 MiB to 4096 bytes for at least 200 microseconds, then grown
            // back for at least a millisecond, so that some reads meet the change halfway.
            while (not stop)
            {
                int fd = open(path.c_str(), O_WRONLY);
                [[maybe_unused]] auto res = ftruncate(fd, 4096);
                std::this_thread::sleep_for(200us);
                res = ftruncate(fd, content.size());
                close(fd);
                std::this_thread::sleep_for(1ms);
            }
        });
    for (int i = 0; i < 100; ++i)
    {
        FsStatus status = get_fs_status(path.c_str());
        // The size may be that of either state or lie between reads, so only an upper bound holds.
        // The main check is that the loop ends at all: touching mapped pages beyond a shortened
        // file's end raises SIGBUS.
        EXPECT_LE(status.file_size, content.size());
    }
    // Must come before the join, since the thread loops until it sees the flag.
    stop = true;
    truncator.join();
}

TEST(File, ExistenceTests)
{
    TempDir tmp;
    make_file(tmp / "f");
    EXPECT_TRUE(file_exists(tmp.path.c_str()));
    EXPECT_FALSE(regular_file_exists(tmp.path.c_str()));
    EXPECT_TRUE(regular_file_exists((tmp / "f").c_str()));
    // A path that goes through a regular file counts as missing and raises no error.
    EXPECT_FALSE(file_exists((tmp / "f/x").c_str()));
    EXPECT_FALSE(file_exists((tmp / "missing").c_str()));
    // Ties this test to the name of the program the tests are linked into.
    EXPECT_TRUE(StringView{get_jex_binary_path()}.ends_with("/jex_tests"));
}

TEST(File, ReadinessTestsOnPipes)
{
    Pipe p;
    // The pipe is empty and its writer still open, so there is neither data nor an end of stream
    // to read.
    EXPECT_FALSE(fd_readable(p.fds[0]));
    EXPECT_TRUE(fd_writable(p.fds[1]));
    ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
    EXPECT_TRUE(fd_readable(p.fds[0]));

    // Descriptors beyond FD_SETSIZE are tested without overflowing a set.
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit when the hard one allows it. Where FD_SETSIZE is 1024 the new limit is
    // 1035, enough for the descriptors 1029 and 1030 used below.
    if (limit.rlim_cur <= FD_SETSIZE + 10 and limit.rlim_max > FD_SETSIZE + 10)
    {
        limit.rlim_cur = FD_SETSIZE + 11;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ASSERT_EQ(dup2(p.fds[0], FD_SETSIZE + 5), FD_SETSIZE + 5);
    ASSERT_EQ(dup2(p.fds[1], FD_SETSIZE + 6), FD_SETSIZE + 6);
    EXPECT_TRUE(fd_readable(FD_SETSIZE + 5));
    EXPECT_TRUE(fd_writable(FD_SETSIZE + 6));
    char c;
    ASSERT_EQ(read(p.fds[0], &c, 1), 1);
    // The duplicate refers to the same pipe, so the byte read through the original end is gone
    // from it too.
    EXPECT_FALSE(fd_readable(FD_SETSIZE + 5));
    // Pipe knows its two original numbers only, so the duplicates are closed by hand.
    close(FD_SETSIZE + 5);
    close(FD_SETSIZE + 6);

    // An invalid descriptor is simply not ready, with no error.
    EXPECT_FALSE(fd_readable(-1));
    EXPECT_FALSE(fd_writable(-1));
}

TEST(File, WriteFailuresNameTheDescriptor)
{
    // By default, writing to a pipe without a reader kills the process; with the signal ignored,
    // the write fails and can be reported.
    signal(SIGPIPE, SIG_IGN);
    Pipe p;
    p.close_end(0);
    const int reader = p.fds[1]; // a write end without reader: a broken pipe
    EXPECT_EQ(error_of([&] { write<true>(reader, "data"); }),
              "fd " + std::to_string(reader) + ": Broken pipe");
    // Created for write<false>, which serves events while it waits; write<true> just ran without
    // one.
    EventManager manager;
    EXPECT_EQ(error_of([&] { write<false>(reader, "data"); }),
              "fd " + std::to_string(reader) + ": Broken pipe");
    // Flags are restored after the failure.
    EXPECT_EQ(fcntl(reader, F_GETFL) & O_NONBLOCK, 0);
}

TEST(File, WriteToAFifoWhoseReaderStartsLate)
{
    TempDir tmp;
    const std::string fifo = tmp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    EventManager manager;
    int urgent_runs = 0, normal_runs = 0;
    Timer urgent{Clock::now(),
                 [&](Timer& t)
                 {
                     ++urgent_runs;
                     // Sets itself again every 5 ms, so the count shows whether events are served
                     // throughout the wait and not just once.
                     t.set_next_date(Clock::now() + 5ms);
                 },
                 EventMode::Urgent};
    // Due from the start, so a count of zero means it was held back, not that its time had not
    // come.
    Timer normal{Clock::now(), [&](Timer&) { ++normal_runs; }};

    // More than a pipe holds, so the write also meets a full fifo.
    std::string data;
    for (int i = 0; data.size() < 300'000; ++i) data += std::to_string(i) + '\n';

    std::string received;
    std::thread reader(
        [&]
        {
            // Keeps the fifo without a reader when the write begins.
            std::this_thread::sleep_for(100ms);
            int fd = open(fifo.c_str(), O_RDONLY);
            char buf[4096];
            ssize_t n;
            // Ends when the writer closes its side and the fifo is drained.
            while ((n = read(fd, buf, sizeof(buf))) > 0)
            {
                received.append(buf, n);
                // Slows the reader down so that the fifo fills up and the writer has to wait
                // again.
                std::this_thread::sleep_for(1ms);
            }
            close(fd);
        });
    try
    {
        write_to_file(fifo.c_str(), data.c_str());
    }
    catch (...)
    {
        // The reader may still wait in open() for a writer: a writer that
        // opens without blocking and leaves lets it see the end at once.
        const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
        // A thread destroyed while joinable ends the program, so it is joined before the exception
        // goes on to the test framework.
        reader.join();
        throw;
    }
    // Also makes it sound to look at received, which the other thread filled.
    reader.join();

    EXPECT_EQ(received, data);
    // Urgent events were served while waiting, normal ones were not.
    EXPECT_GT(urgent_runs, 1);
    EXPECT_EQ(normal_runs, 0);
}

TEST(File, WriteToAFullPipeWaitsInsteadOfSpinning)
{
    EventManager manager;
    Pipe p, side;
    std::string side_received;
    // Reads the second pipe, which takes no part in the big write; it can get its data only if
    // that write serves urgent events.
    FDWatcher side_watcher{side.fds[0], FdEvents::Read, EventMode::Urgent,
                           [&](FDWatcher& w, FdEvents, EventMode)
                           {
                               char buf[16];
                               ssize_t n = read(w.fd(), buf, sizeof(buf));
                               if (n > 0) side_received.append(buf, n);
                           }};
    // 1 MiB, more than a pipe holds by default, so the write cannot finish until the reader
    // starts.
    const std::string data(1 << 20, 'p');
    std::string received;
    std::thread reader(
        [&]
        {
            // Two pauses of 200 ms with the "ping" between them: the side pipe becomes readable
            // while the write is stuck.
            std::this_thread::sleep_for(200ms);
            [[maybe_unused]] auto res = ::write(side.fds[1], "ping", 4);
            std::this_thread::sleep_for(200ms);
            char buf[65536];
            // Counts bytes rather than waiting for the end of the stream, because the write end
            // stays open until the test is over.
            while (received.size() < data.size())
            {
                ssize_t n = read(p.fds[0], buf, sizeof(buf));
                if (n <= 0) break;
                received.append(buf, n);
            }
        });

    const int flags = fcntl(p.fds[1], F_GETFL);
    // Processor time of this thread alone, so the reader's copying is not counted and time spent
    // asleep costs nothing.
    const double cpu_before = thread_cpu_seconds();
    write<false>(p.fds[1], data.c_str());
    const double cpu_used = thread_cpu_seconds() - cpu_before;
    reader.join();

    EXPECT_EQ(received.size(), data.size());
    EXPECT_EQ(side_received, "ping"); // an urgent watcher ran inside the write
    // Covers the whole set of status flags after a write that succeeds, as the broken pipe test
    // does for O_NONBLOCK after a failure.
    EXPECT_EQ(fcntl(p.fds[1], F_GETFL), flags);
    // The write was blocked for 400 ms; spinning would have burnt about that.
    EXPECT_LT(cpu_used, 0.1);
}

TEST(File, WriteToFileCreatesAndTruncates)
{
    TempDir tmp;
    write_to_file((tmp / "f").c_str(), "first content");
    // Shorter than the first text on purpose: without truncation the file would read
    // "secondcontent".
    write_to_file((tmp / "f").c_str(), "second");
    EXPECT_EQ(str(read_file((tmp / "f").c_str())), "second");
    struct stat st;
    ASSERT_EQ(stat((tmp / "f").c_str(), &st), 0);
    EXPECT_EQ(error_of([&] { write_to_file((tmp / "no/f").c_str(), "x"); }),
              tmp / "no/f" + ": No such file or directory");
    // create_file reports the missing directory by -1, where write_to_file throws.
    EXPECT_EQ(create_file((tmp / "no/f").c_str()), -1);
}

TEST(File, OpenTempFileSitsBesideTheRealFile)
{
    TempDir tmp;
    mkdir((tmp / "real").c_str(), 0755);
    ASSERT_EQ(symlink("real", (tmp / "link").c_str()), 0);
    char buffer[4096];
    int fd = open_temp_file((tmp / "link/name.txt").c_str(), buffer);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string created = buffer;
    // The last six characters differ from run to run and are cut off. The file is in the directory
    // the link leads to, and the doubled slash comes from a directory part that keeps its own.
    EXPECT_EQ(created.substr(0, created.size() - 6), tmp / "real/" + "/.name.txt.jex.");
    EXPECT_TRUE(regular_file_exists(buffer));

    ScopedCwd cwd{tmp / "real"};
    // Called without a buffer, it does not tell the name it chose, so the file is looked for by
    // its prefix in the working directory.
    fd = open_temp_file("other");
    ASSERT_GE(fd, 0);
    close(fd);
    int found = 0;
    list_files("", [&](StringView name, const struct stat&)
               { found += StringView{name}.starts_with(".other.jex."); });
    EXPECT_EQ(found, 1);
}

TEST(File, BufferedWriterWritesWholeChunks)
{
    Pipe p;
    // With a blocking read end, asking an empty pipe for pending bytes would hang; now the read
    // fails at once and gives an empty string.
    fcntl(p.fds[0], F_SETFL, O_NONBLOCK);
    auto pending = [&]
    {
        char buf[64];
        ssize_t n = read(p.fds[0], buf, sizeof(buf));
        return n > 0 ? std::string(buf, n) : std::string{};
    };
    {
        // A chunk is 8 bytes here, small enough to follow by hand.
        BufferedWriter<true, 8> writer{p.fds[1]};
        writer.write("abc");
        EXPECT_EQ(pending(), "");
        writer.write("defghijklmnopqrst");
        // 3 bytes held and 17 new ones make 20: two chunks of 8 go out and the last 4 stay behind
        // until the flush.
        EXPECT_EQ(pending(), "abcdefghijklmnop");
        writer.flush();
        EXPECT_EQ(pending(), "qrst");
        writer.write("uv");
    }
    // Leaving the scope normally writes what is still held.
    EXPECT_EQ(pending(), "uv");

    // Destroyed by an exception raised after its construction: drops its bytes.
    try
    {
        BufferedWriter<false, 8> writer{p.fds[1]};
        writer.write("lost");
        throw runtime_error("abandon");
    }
    catch (runtime_error&)
    {
    }
    EXPECT_EQ(pending(), "");
}
