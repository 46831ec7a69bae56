// The updater's file primitives on real temporary trees: path checks,
// renames, removals of write-protected trees, staged copies, backups and
// drafts, permission-checked and atomic opens, and the check that manifest
// paths stay beneath their base directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "error_numbers.hh"
#include "file_ops.hh"
#include "temp_directory.hh"

namespace
{

// Runs each file primitive against real files in a temporary directory that belongs to one test
// alone, then reads the tree back to judge the result. The helpers take names relative to root;
// they inspect with plain system calls and streams, so a primitive is not checked by its own code,
// except that Write relies on ensure_parent_dir. The usual path is to lay out files, links and
// modes, call the primitive, and compare its return code, the contents, the modes and the names
// left over. Get-valid-path parsing works on text alone and needs no fixture.
class FileOps : public testing::Test
{
protected:
    std::string P(const std::string& rel) const { return root + "/" + rel; }
    // The mode is set last, so the umask has no say in it and a read-only file can still receive
    // its text. The ASSERT leaves only this helper, not the calling test.
    void Write(const std::string& rel, const std::string& text, mode_t mode = 0644)
    {
        std::string path = P(rel);
        ASSERT_EQ(ensure_parent_dir(path.c_str()), 0);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before chmod runs.
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
    // A file that cannot be opened reads as an empty string, so a check for non-empty text also
    // proves that the file is there.
    std::string Read(const std::string& rel) const
    {
        std::ifstream in(P(rel));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // lstat looks at the name itself, so a dangling link counts as existing.
    bool Exists(const std::string& rel) const
    {
        struct stat st;
        return lstat(P(rel).c_str(), &st) == 0;
    }
    // The path must exist. The mask drops the file type and keeps the permission, set-id and
    // sticky bits; for a link these are the link's own bits, not the target's.
    mode_t Mode(const std::string& rel) const
    {
        struct stat st;
        lstat(P(rel).c_str(), &st);
        return st.st_mode & 07777;
    }
    // A directory that cannot be opened gives the same empty set as an empty one. The set also
    // makes the comparison independent of readdir's order.
    std::set<std::string> List(const std::string& rel) const
    {
        std::set<std::string> names;
        DIR* d = opendir(P(rel).c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
        if (d) closedir(d);
        return names;
    }

    TempDirectory tmp{"updater-fileops"};
    // Members are initialised in declaration order, so root has to stay below tmp.
    const std::string root = tmp.path;
};

} // namespace

// The function takes one path from the text and moves the cursor behind its closing quote, so that
// the next call can go on from there. From "a/./b" "next" it returns a/./b and leaves the cursor
// on the space before the second quote.
TEST(GetValidPath, AcceptsRelativePathsOnly)
{
    struct Case
    {
        const char* text;
        bool isdir;
        const char* path; // null: refused
        const char* rest; // null: no text after the closing quote
    };
    // A run of opening quotes is skipped, as in the row that yields quoted. A directory must end
    // in a slash, which is cut off: dir/ comes back as dir. Two dots are refused even inside a
    // name, as in a..b, while a single dot component passes.
    const Case cases[] = {
        {"\"a/b.txt\"", false, "a/b.txt", ""},
        {"\"a/./b\" \"next\"", false, "a/./b", " \"next\""},
        {"\"\"\"quoted\"", false, "quoted", ""},
        {"unquoted", false, "unquoted", nullptr},
        {"\"dir/\"", true, "dir", ""},
        {"\"dir\"", true, nullptr, ""},
        {"\"/abs\"", false, nullptr, ""},
        {"\"a/../b\"", false, nullptr, ""},
        {"\"a..b\"", false, nullptr, ""},
        {"\"\"", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The function needs a writable char pointer, which a string literal cannot give, so each
        // row works on its own copy.
        std::string text = c.text;
        char* cursor = text.data();
        char* path = get_valid_path(&cursor, c.isdir);
        if (c.path)
        {
            ASSERT_NE(path, nullptr);
            EXPECT_STREQ(path, c.path);
        }
        else
        {
            EXPECT_EQ(path, nullptr);
        }
        // Rows that refuse the path but give a rest, such as /abs, leave the cursor unchecked;
        // only a null rest demands a null cursor.
        if (c.path && c.rest)
        {
            ASSERT_NE(cursor, nullptr);
            EXPECT_STREQ(cursor, c.rest);
        }
        if (!c.rest)
        {
            EXPECT_EQ(cursor, nullptr);
        }
    }
    // A null cursor is what an earlier call leaves when the text has run out, so passing it on
    // must give null again.
    char* none = nullptr;
    EXPECT_EQ(get_valid_path(&none), nullptr);
}

TEST_F(FileOps, RenameReplacesReadOnlyFilesButNotDirectories)
{
    Write("src", "new");
    // The target is write-protected, and the rename still has to replace it.
    Write("dst", "old", 0444);
    EXPECT_EQ(rename_file(P("src").c_str(), P("dst").c_str()), 0);
    EXPECT_EQ(Read("dst"), "new");
    EXPECT_FALSE(Exists("src"));

    Write("src2", "x");
    Write("full/inner", "y");
    // A non-empty directory in the way stops the rename with REMOVE_ERROR, and its contents stay
    // as they were.
    EXPECT_EQ(rename_file(P("src2").c_str(), P("full").c_str()), REMOVE_ERROR);
    EXPECT_EQ(Read("full/inner"), "y");

    EXPECT_EQ(rename_file(P("missing").c_str(), P("d").c_str()), READ_ERROR);
    Write("moved", "m");
    // The missing directories new and new/parents are created on the way.
    EXPECT_EQ(rename_file(P("moved").c_str(), P("new/parents/m").c_str()), 0);
    EXPECT_EQ(Read("new/parents/m"), "m");

    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
    // With true as the last argument a pipe is refused; with false the same pipe is moved. The
    // refused call has to come first because the second one takes the pipe away.
    EXPECT_EQ(rename_file(P("fifo").c_str(), P("f2").c_str(), true), RENAME_KIND_ERROR);
    EXPECT_EQ(rename_file(P("fifo").c_str(), P("f2").c_str(), false), 0);
}

TEST_F(FileOps, RecursiveRemovalOfWriteProtectedTrees)
{
    EXPECT_NE(ensure_remove_recursive(P("missing").c_str()), 0);
    Write("t/a/b.txt", "b", 0400);
    Write("t/c.txt", "c", 0444);
    Write("outside/keep.txt", "k", 0444);
    // Both links lead out of the tree, one to a directory and one to a read-only file. Removal
    // must delete the links and leave what they point to.
    ASSERT_EQ(symlink(P("outside").c_str(), P("t/a/link").c_str()), 0);
    ASSERT_EQ(symlink(P("outside/keep.txt").c_str(), P("t/flink").c_str()), 0);
    // Write permission goes away only after the links are made, since creating an entry needs it.
    // Deleting an entry needs it as well, so the removal has to give it back to t and t/a first.
    chmod(P("t/a").c_str(), 0555);
    chmod(P("t").c_str(), 0555);
    EXPECT_EQ(ensure_remove_recursive(P("t").c_str()), 0);
    EXPECT_FALSE(Exists("t"));
    EXPECT_EQ(Read("outside/keep.txt"), "k");
    // The target of a removed link keeps its permissions.
    EXPECT_EQ(Mode("outside/keep.txt"), 0444u);
    EXPECT_EQ(Mode("outside"), 0755u);
}

TEST_F(FileOps, WritePermissionsNeverFollowLinks)
{
    Write("ro.txt", "r", 0444);
    ASSERT_EQ(symlink(P("ro.txt").c_str(), P("link").c_str()), 0);
    // The call on the link comes first and must leave the target at 0444. The direct call then
    // adds the owner's write bit: 0444 with 0200 is 0644.
    ensure_write_permissions(P("link").c_str());
    EXPECT_EQ(Mode("ro.txt"), 0444u);
    ensure_write_permissions(P("ro.txt").c_str());
    EXPECT_EQ(Mode("ro.txt"), 0644u);
}

TEST_F(FileOps, CopyKeepsLinksAndLeavesOutDraftsAndSkips)
{
    Write("src/a.txt", "a", 0640);
    Write("src/sub/b.bin", std::string(100000, 'b'), 0755);
    // A name that ends in the draft suffix is left out of the copy, but a name that is nothing but
    // the suffix is copied.
    Write("src/x.vtl-draft", "draft");
    Write("src/.vtl-draft", "short name, copied");
    // The skip path below is spelled in lower case, so this directory is left out only if the
    // comparison ignores case.
    Write("src/UPDATED/u", "skipped");
    Write("src/updates/0/z", "skipped");
    Write("src/updates/1/z", "kept");
    ASSERT_EQ(symlink("a.txt", P("src/alink").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", P("src/dangling").c_str()), 0);
    // A skip entry names one path, not a prefix or a parent: updates/0 is left out while updates/1
    // is copied. The array holds bare pointers, so these two strings must outlive the call.
    std::string skip0 = P("src/updated"), skip1 = P("src/updates/0");
    const char* skip[2] = {skip0.c_str(), skip1.c_str()};
    EXPECT_EQ(ensure_copy(P("src").c_str(), P("dst").c_str(), skip), 0);
    EXPECT_EQ(List("dst"), (std::set<std::string>{"a.txt", "sub", ".vtl-draft", "updates", "alink",
                                                  "dangling"}));
    EXPECT_EQ(List("dst/updates"), std::set<std::string>{"1"});
    EXPECT_EQ(Read("dst/sub/b.bin"), std::string(100000, 'b'));
    EXPECT_EQ(Mode("dst/a.txt"), 0640u);
    EXPECT_EQ(Mode("dst/sub/b.bin"), 0755u);
    char target[64] = {};
    // readlink adds no terminator. The zeroed array and the byte held back from the size make the
    // result a valid string.
    ASSERT_GT(readlink(P("dst/dangling").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "/nonexistent/target");
    EXPECT_EQ(ensure_copy(P("nothing").c_str(), P("dst2").c_str(), skip), READ_ERROR);
}

TEST_F(FileOps, BackupsAndDrafts)
{
    Write("f", "old");
    // The file itself is moved to the backup name, so the later Write of f creates a new file
    // beside the backup.
    ASSERT_EQ(backup_create(P("f").c_str()), 0);
    EXPECT_EQ(Read("f.vtl-backup"), "old");
    Write("f", "new");
    // Only a backup made by the action itself is put back.
    backup_restore(P("f").c_str(), "f", READ_ERROR, false);
    EXPECT_EQ(Read("f"), "new");
    // A non-zero status together with true puts the old contents back over the new file and uses
    // up the backup.
    backup_restore(P("f").c_str(), "f", READ_ERROR, true);
    EXPECT_EQ(Read("f"), "old");
    EXPECT_FALSE(Exists("f.vtl-backup"));
    ASSERT_EQ(backup_create(P("f").c_str()), 0);
    // Status 0 means the update succeeded, so the backup is deleted.
    backup_restore(P("f").c_str(), "f", 0, true);
    EXPECT_FALSE(Exists("f.vtl-backup"));

    Write("g.vtl-draft", "d", 0444);
    EXPECT_EQ(draft_discard(P("g").c_str(), "g"), 0);
    EXPECT_FALSE(Exists("g.vtl-draft"));
    // Having no draft to discard counts as success, so a clean-up may run twice.
    EXPECT_EQ(draft_discard(P("g").c_str(), "g"), 0);
    // The 4090 bytes and the ten of the draft suffix already make 4100, above Linux's PATH_MAX of
    // 4096 before root is even added.
    std::string longPath = P(std::string(4090, 'x'));
    EXPECT_EQ(draft_discard(longPath.c_str(), "x"), DRAFT_PATH_TOO_LONG_ERROR);
    std::string draft;
    EXPECT_FALSE(draft_name(longPath.c_str(), draft));
}

TEST_F(FileOps, LeftoverBackupsGoBackOnlyWhereTheirFileIsMissing)
{
    Write("missing.vtl-backup", "old");
    Write("deep/er/missing.vtl-backup", "old deep");
    Write("present", "new");
    Write("present.vtl-backup", "old");
    // A directory and a file inside it both carry the suffix, so the walk has to restore the
    // directory and still find the file under its new path.
    Write("dir.vtl-backup/inner/x.vtl-backup", "old x");
    // A second temporary directory lies outside root, so the link to it made below really leaves
    // the tree that is searched.
    TempDirectory outside{"updater-fileops-outside"};
    std::ofstream(outside.path + "/hidden.vtl-backup") << "outside";
    Write(".vtl-backup", "a name that is only the suffix");
    ASSERT_EQ(symlink("nowhere", P("link").c_str()), 0);
    Write("link.vtl-backup", "old link");
    ASSERT_EQ(symlink(outside.path.c_str(), P("linked").c_str()), 0);

    EXPECT_EQ(restore_leftover_backups(root.c_str()), 0);
    EXPECT_EQ(Read("missing"), "old");
    EXPECT_EQ(Read("deep/er/missing"), "old deep");
    EXPECT_FALSE(Exists("missing.vtl-backup"));
    // A file that is there, even a dangling link, is never replaced.
    EXPECT_EQ(Read("present"), "new");
    EXPECT_EQ(Read("present.vtl-backup"), "old");
    EXPECT_EQ(Read("link.vtl-backup"), "old link");
    // A directory moved aside comes back whole, and its contents too.
    EXPECT_EQ(Read("dir/inner/x"), "old x");
    // Nothing is reached through a link.
    EXPECT_EQ(Read("linked/hidden.vtl-backup"), "outside");
    // lstat follows links in the leading part of a path, so this looks into the outside directory
    // for a restored file.
    EXPECT_FALSE(Exists("linked/hidden"));
    EXPECT_TRUE(Exists(".vtl-backup"));
    // A directory that does not exist holds no backups, which counts as success.
    EXPECT_EQ(restore_leftover_backups(P("no-such-directory").c_str()), 0);
}

TEST_F(FileOps, OpenWithPermissionsRefusesLinks)
{
    FILE* f = ensure_open(P("new.txt").c_str(), "wb", 0600);
    ASSERT_NE(f, nullptr);
    fputs("text", f);
    fclose(f);
    EXPECT_EQ(Mode("new.txt"), 0600u);
    struct stat st;
    ASSERT_EQ(stat(P("new.txt").c_str(), &st), 0);
    // st_mode also holds the file type bits, and ensure_open has to accept such a value as its
    // mode.
    f = ensure_open(P("new.txt").c_str(), "wb+", st.st_mode);
    ASSERT_NE(f, nullptr);
    fclose(f);
    Write("target", "t");
    ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
    // The refusal has to come before any truncation, which the unchanged text of the target shows.
    EXPECT_EQ(ensure_open(P("link").c_str(), "wb", 0644), nullptr);
    EXPECT_EQ(Read("target"), "t");
    f = ensure_open(P("target").c_str(), "rb", 0);
    ASSERT_NE(f, nullptr);
    fclose(f);
}

TEST_F(FileOps, DanglingLinksMoveAsLinks)
{
    ASSERT_EQ(symlink("no-such-target", P("dangling").c_str()), 0);
    EXPECT_EQ(rename_file(P("dangling").c_str(), P("moved").c_str()), 0);
    char target[64] = {};
    ASSERT_GT(readlink(P("moved").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "no-such-target");
    EXPECT_FALSE(Exists("dangling"));

    // Backed up and put back as the link itself.
    EXPECT_EQ(backup_create(P("moved").c_str()), 0);
    // The backup is a move, not a copy: nothing remains under the old name.
    EXPECT_FALSE(Exists("moved"));
    backup_restore(P("moved").c_str(), "moved", READ_ERROR, true);
    EXPECT_FALSE(Exists("moved.vtl-backup"));
    ASSERT_GT(readlink(P("moved").c_str(), target, sizeof target - 1), 0);
    // The link's relative target would lie here in root; moving and restoring the link must not
    // create it.
    EXPECT_FALSE(Exists("no-such-target"));

    // A whole-directory move takes a link to a directory, never a dangling one.
    Write("dir/f", "f");
    ASSERT_EQ(symlink(P("dir").c_str(), P("dirlink").c_str()), 0);
    EXPECT_EQ(rename_file(P("dirlink").c_str(), P("dirlink2").c_str(), true), 0);
    EXPECT_EQ(rename_file(P("moved").c_str(), P("x").c_str(), true), RENAME_KIND_ERROR);
}

TEST_F(FileOps, OpenRefusesPipesAndDirectoriesWithoutWaiting)
{
    // Each open returns at once: a pipe without a writer (or reader) would
    // otherwise block for good.
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0644), 0);
    Write("dir/f", "f");
    for (const char* mode : {"rb", "r", "wb", "wb+", "ab", "r+"})
    {
        SCOPED_TRACE(mode);
        // Clearing errno first makes sure that the non-zero value seen afterwards comes from this
        // open.
        errno = 0;
        EXPECT_EQ(ensure_open(P("pipe").c_str(), mode, 0644), nullptr);
        EXPECT_NE(errno, 0);
        EXPECT_EQ(ensure_open(P("dir").c_str(), mode, 0755), nullptr);
    }
    EXPECT_EQ(Mode("pipe"), 0644u);
    EXPECT_EQ(Mode("dir"), 0755u);
    EXPECT_EQ(GetManifestContents(P("pipe").c_str()), nullptr);

    Write("target", "t");
    // Links are refused for reading too, not only for writing, and GetManifestContents keeps to
    // the same rule.
    ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
    EXPECT_EQ(ensure_open(P("link").c_str(), "rb", 0), nullptr);
    EXPECT_EQ(GetManifestContents(P("link").c_str()), nullptr);
}

TEST_F(FileOps, OpeningForReadingKeepsTheMode)
{
    Write("ro", "read only", 0444);
    // The mode argument counts only for writing. If the 0 were applied here, the file would lose
    // its 0444.
    FILE* f = ensure_open(P("ro").c_str(), "rb", 0);
    ASSERT_NE(f, nullptr);
    char text[16] = {};
    EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 9u);
    EXPECT_STREQ(text, "read only");
    fclose(f);
    EXPECT_EQ(Mode("ro"), 0444u);
    EXPECT_STREQ(GetManifestContents(P("ro").c_str()).get(), "read only");
    EXPECT_EQ(Mode("ro"), 0444u);

    // The staged copy reads its sources the same way.
    Write("tree/ro", "r", 0400);
    Write("tree/x", "x", 0555);
    // Null entries in the skip list match nothing, so the whole tree is copied.
    const char* const skip[2] = {nullptr, nullptr};
    ASSERT_EQ(ensure_copy(P("tree").c_str(), P("copy").c_str(), skip), 0);
    EXPECT_EQ(Mode("tree/ro"), 0400u);
    EXPECT_EQ(Mode("tree/x"), 0555u);
    EXPECT_EQ(Mode("copy/ro"), 0400u);
    EXPECT_EQ(Read("copy/x"), "x");
}

TEST_F(FileOps, WrittenStreamsReportLostWrites)
{
    // /dev/full takes the bytes into the buffer and refuses them on flush.
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    fputs("lost", full);
    EXPECT_FALSE(flush_written(full));
    // Closing must report the loss again, even though the failed flush came first. It also closes
    // the stream, so no fclose follows.
    EXPECT_FALSE(close_written(full));

    FILE* f = ensure_open(P("ok").c_str(), "wb", 0644);
    ASSERT_NE(f, nullptr);
    fputs("kept", f);
    EXPECT_TRUE(close_written(f));
    EXPECT_EQ(Read("ok"), "kept");
}

TEST_F(FileOps, AtomicFilesAppearWholeOrNotAtAll)
{
    AtomicFile file;
    // A bare file name without a directory part is refused. The same AtomicFile can then be used
    // for the opens that follow.
    EXPECT_FALSE(open_atomic("update.status", file));
    Write("status", "old", 0444);
    ASSERT_TRUE(open_atomic(P("status").c_str(), file));
    fputs("new", file.stream);
    EXPECT_EQ(Read("status"), "old"); // nothing changes before the rename
    EXPECT_TRUE(close_atomic(file));
    EXPECT_EQ(Read("status"), "new");

    ASSERT_TRUE(open_atomic(P("status").c_str(), file));
    fputs("discarded", file.stream);
    discard_atomic(file);
    EXPECT_EQ(Read("status"), "new");
    // The whole listing is compared, so a temporary file left in root by either the finished or
    // the discarded write would show up.
    EXPECT_EQ(List(""), std::set<std::string>{"status"});

    // A rename that fails (the target is a non-empty directory) leaves no
    // temporary file behind.
    Write("dir/inner", "i");
    ASSERT_TRUE(open_atomic(P("dir").c_str(), file));
    EXPECT_FALSE(close_atomic(file));
    EXPECT_EQ(List(""), (std::set<std::string>{"status", "dir"}));
}

TEST_F(FileOps, PathsStayBeneathTheirBase)
{
    Write("real/f.txt", "f");
    Write("outside/g.txt", "g");
    ASSERT_EQ(symlink(P("outside").c_str(), P("real/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(P("outside/g.txt").c_str(), P("real/filelink").c_str()), 0);
    std::string base = P("real");
    struct Case
    {
        const char* rel;
        bool ok;
    };
    // Only the components before the last are checked for links, and missing ones pass. So dirlink
    // is accepted as the thing being named, but dirlink/g.txt is refused because it goes through
    // the link. A regular file in the middle, as in f.txt/below, is no link and passes.
    const Case cases[] = {
        {"f.txt", true},
        {"new/dir/file", true},
        {"filelink", true},
        {"dirlink", true},
        {"dirlink/g.txt", false},
        {"dirlink/x/y", false},
        {"./dirlink/g.txt", false},
        {"a//dirlink", true},
        {"f.txt/below", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(path_beneath(base.c_str(), c.rel), c.ok);
    }
}

TEST_F(FileOps, ManifestContents)
{
    Write("m", "line one\nline two");
    auto text = GetManifestContents(P("m").c_str());
    ASSERT_NE(text, nullptr);
    // The comparison relies on the contents being terminated, although the file has no newline at
    // its end.
    EXPECT_STREQ(text.get(), "line one\nline two");
    EXPECT_EQ(GetManifestContents(P("missing").c_str()), nullptr);
}
