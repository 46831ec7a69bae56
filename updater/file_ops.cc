// The updater's file-system primitives; see file_ops.hh. Uses POSIX calls
// directly and reports through the update log.
#include "file_ops.hh"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "error_numbers.hh"
#include "update_log.hh"
#include "updater_state.hh"

namespace
{

// Opens path as a regular file: never through a final link, and without
// waiting on a pipe or device, which is then refused (-1, errno set). The
// descriptor is returned in blocking mode.
int open_regular(const char* path, int flags, mode_t mode)
{
    // O_NONBLOCK lets the open of a pipe return at once instead of waiting for its other end, and
    // O_NOFOLLOW makes a link in the last component fail with ELOOP. Links in earlier components
    // are still followed.
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    // The kind is taken from the descriptor, so it describes what was really opened even if the
    // path has changed since.
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else
    {
        // The status flags are read first and only O_NONBLOCK is taken out, so that others, such
        // as O_APPEND, survive.
        int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err == 0) return fd;
    // close() may overwrite errno, so the saved reason is put back after it for the callers' log
    // lines.
    close(fd);
    errno = err;
    return -1;
}

// A descriptor of a directory entry that is not a symbolic link, or -1.
int open_dir_nofollow(const char* path)
{
    // The recursive removal and copy open directories this way after their lstat. If the directory
    // has been swapped for a link meanwhile, the open fails and the walk does not wander into the
    // link's target.
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

// Accepts null. A failed close is only logged, which suits streams that were read; code that must
// know whether its data was written uses close_written instead.
void close_logged(FILE* f)
{
    if (f && fclose(f) != 0) LOG("File close did not execute successfully");
}

// Cuts one quoted argument out of the line in place and returns a pointer into that same buffer,
// so the result lives as long as the line does. With isdir, the text "a/b/" followed by more gives
// a/b, and *line is left just after the closing quote. Only quotes are passed over at the start,
// not blanks. *line is null once the text is used up.
char* get_valid_path(char** line, bool isdir)
{
    char* path = *line;
    if (!path || !*path)
    {
        *line = nullptr;
        LOG("get_valid_path: unable to determine path: %s", "");
        return nullptr;
    }
    while (*path == '"') ++path;
    if (!*path)
    {
        *line = nullptr;
        LOG("get_valid_path: unable to determine path: %s", path);
        return nullptr;
    }
    // Without a closing quote the rest of the text is the path and nothing is left to parse. *line
    // has moved on by now, so the refusals below leave it past the refused argument.
    char* quote = strchr(path, '"');
    if (quote)
    {
        *quote = '\0';
        *line = quote + 1;
    }
    else
        *line = nullptr;

    if (path[0] == '/')
    {
        LOG("get_valid_path: path must be relative: %s", path);
        return nullptr;
    }
    if (isdir)
    {
        size_t len = strlen(path);
        if (len == 0 || path[len - 1] != '/')
        {
            LOG("get_valid_path: directory paths must have a trailing forward slash: %s", path);
            return nullptr;
        }
        // The slash is required in the manifest but taken off here, since callers get directory
        // names without it.
        path[len - 1] = '\0';
    }
    // This looks for the two dots anywhere, not for a whole component, so a name like a..b is
    // refused along with a/../b.
    if (strstr(path, ".."))
    {
        LOG("get_valid_path: paths must not contain '..': %s", path);
        return nullptr;
    }
    return path;
}

// Adds only the owner's write bit and keeps the other permission bits, so 0444 becomes 0644. A
// missing path or a link is left alone. Failure is not reported here; it shows in the operation
// that follows.
void ensure_write_permissions(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return;
    if (!(st.st_mode & S_IWUSR))
        // AT_SYMLINK_NOFOLLOW: should the path have become a link since the
        // lstat, it is left alone rather than its target changed.
        (void)fchmodat(AT_FDCWD, path, (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
}

// remove() unlinks a file or link and acts as rmdir on a directory, so an empty directory goes too
// while one with entries fails. A missing path is also a failure, so callers that tolerate it
// check with lstat first.
int ensure_remove(const char* path)
{
    ensure_write_permissions(path);
    int rv = remove(path);
    if (rv) LOG("ensure_remove: failed to remove file: %s, rv: %d, err: %d", path, rv, errno);
    return rv;
}

// For a/b/c.txt this makes a and then a/b; the last component is not created. EEXIST counts as
// success whatever the entry is. If it is a plain file, the next mkdir or the caller's own
// operation fails on it.
int ensure_parent_dir(const char* path)
{
    std::string p(path);
    // Each prefix ending before a "/" is a directory to have, from the root
    // down.
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
    {
        // An absolute path has its first slash at 0, where the prefix would be an empty name that
        // mkdir rejects.
        if (slash == 0) continue;
        std::string dir = p.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        {
            LOG("ensure_parent_dir: failed to create directory: %s, err: %d", dir.c_str(), errno);
            return WRITE_ERROR;
        }
    }
    return UPDATE_OK;
}

// Makes the destination's parents, checks the source, clears the destination, then renames. The
// source is examined before anything at dpath is removed, so a missing source leaves the old
// destination in place.
int rename_file(const char* spath, const char* dpath, bool strict)
{
    int rv = ensure_parent_dir(dpath);
    if (rv) return rv;

    // The source is moved as what it is: a link is never looked through, so
    // one whose target is gone moves like any other.
    struct stat st;
    if (lstat(spath, &st) != 0)
    {
        LOG("rename_file: failed to read file status info: %s, err: %d", spath, errno);
        return READ_ERROR;
    }
    if (!S_ISREG(st.st_mode))
    {
        // A whole-directory move may name the directory through a link; the
        // link itself is what moves.
        struct stat target;
        bool fileOrDir =
            S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && stat(spath, &target) == 0 &&
                                    (S_ISREG(target.st_mode) || S_ISDIR(target.st_mode)));
        if (strict && !fileOrDir)
        {
            LOG("rename_file: path present, but not a file: %s, err: %d", spath, errno);
            return RENAME_KIND_ERROR;
        }
        LOG("rename_file: proceeding to rename the directory");
    }

    struct stat dst;
    // lstat also sees a link whose target is gone, which has to be cleared like any other entry. A
    // directory that still has entries cannot be removed by ensure_remove and ends the move with
    // REMOVE_ERROR.
    if (lstat(dpath, &dst) == 0)
    {
        if (ensure_remove(dpath))
        {
            LOG("rename_file: destination file exists and could not be removed: %s", dpath);
            return REMOVE_ERROR;
        }
    }
    if (rename(spath, dpath) != 0)
    {
        LOG("rename_file: failed to rename file - src: %s, dst:%s, err: %d", spath, dpath, errno);
        return WRITE_ERROR;
    }
    return UPDATE_OK;
}

// Works depth first, because rmdir accepts only an empty directory. A link is removed itself and
// not descended into. A missing path returns lstat's nonzero result without a log line.
// continueThroughFailure holds for the entries of this directory only; the levels below stop at
// their first failure.
int ensure_remove_recursive(const char* path, bool continueThroughFailure)
{
    struct stat st;
    int rv = lstat(path, &st);
    if (rv) return rv;

    if (S_ISDIR(st.st_mode))
    {
        int fd = open_dir_nofollow(path);
        DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!dir)
        {
            LOG("ensure_remove_recursive: unable to open directory: %s, rv: %d, err: %d", path, 0,
                errno);
            // fdopendir takes over the descriptor only when it succeeds; after a failure it still
            // has to be closed here.
            if (fd >= 0) close(fd);
            return 0;
        }
        while (struct dirent* entry = readdir(dir))
        {
            if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
            std::string child = std::string(path) + "/" + entry->d_name;
            rv = ensure_remove_recursive(child.c_str(), false);
            // When continuing, rv holds just the latest entry's result. An earlier entry that
            // could not be removed still makes the rmdir below fail, as the directory is not
            // empty.
            if (rv && !continueThroughFailure) break;
        }
        closedir(dir);
        if (rv) return rv;

        ensure_write_permissions(path);
        rv = rmdir(path);
        if (rv)
            LOG("ensure_remove_recursive: unable to remove directory: %s, rv: %d, err: %d", path,
                rv, errno);
        return rv;
    }
    return ensure_remove(path);
}

// Copies the link's text unchanged, so a relative target is resolved from the new location.
// symlink does not replace an existing entry, so dest must be free.
int ensure_copy_symlink(const char* path, const char* dest)
{
    // readlink adds no terminator; the extra byte leaves room for the one written below.
    char target[kMaxPathLength + 1];
    ssize_t len = readlink(path, target, kMaxPathLength);
    if (len < 0)
    {
        LOG("ensure_copy_symlink: failed to read the link: %s, err: %d", path, errno);
        return READ_ERROR;
    }
    target[len] = '\0';
    if (symlink(target, dest) != 0)
    {
        LOG("ensure_copy_symlink: failed to create the new link: %s, target: %s err: %d", dest,
            target, errno);
        return READ_ERROR;
    }
    return UPDATE_OK;
}

namespace
{

bool ends_with_draft_suffix(const char* name)
{
    static const char kSuffix[] = ".vtl-draft";
    size_t len = strlen(name);
    // sizeof counts the terminator, so it is 11 for the 10-character suffix and the length test
    // demands at least one character before it. A name that is nothing but the suffix does not
    // match, while a.vtl-draft is compared from offset 1. Case is ignored.
    return len >= sizeof(kSuffix) && strcasecmp(name + len - (sizeof(kSuffix) - 1), kSuffix) == 0;
}

// Copies a single file block by block and gives dest the source's permission bits. A failure part
// way leaves the incomplete dest behind for the caller to deal with.
int ensure_copy_file(const char* path, const char* dest)
{
    struct stat st;
    if (lstat(path, &st) != 0)
    {
        LOG("ensure_copy: failed to read file status info: %s, err: %d", path, errno);
        return READ_ERROR;
    }
    if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(path, dest);

    FILE* in = ensure_open(path, "rb", st.st_mode);
    if (!in)
    {
        LOG("ensure_copy: failed to open the file for reading: %s, err: %d", path, errno);
        return READ_ERROR;
    }
    // The whole st_mode is passed, so ensure_open also compares the file type and not just the
    // permission bits.
    FILE* out = ensure_open(dest, "wb", st.st_mode);
    if (!out)
    {
        LOG("ensure_copy: failed to open the file for writing: %s, err: %d", dest, errno);
        close_logged(in);
        return WRITE_ERROR;
    }

    constexpr size_t kBlockSize = 32 * 1024;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlockSize]);
    int rv = UPDATE_OK;
    if (!buffer) rv = SOURCE_MEM_ERROR;
    // The end shows only when a read comes up short. A file of 65536 bytes therefore takes three
    // rounds, 32768, 32768 and 0 bytes, and the last writes nothing.
    while (rv == UPDATE_OK && !feof(in))
    {
        size_t read = fread(buffer.get(), 1, kBlockSize, in);
        if (ferror(in))
        {
            LOG("ensure_copy: failed to read the file: %s, err: %d", path, errno);
            rv = READ_ERROR;
            break;
        }
        size_t done = 0;
        while (done < read)
        {
            size_t written = fwrite(buffer.get() + done, 1, read - done, out);
            if (written == 0)
            {
                LOG("ensure_copy: failed to write the file: %s, err: %d", dest, errno);
                rv = COPY_WRITE_ERROR;
                // This leaves the inner loop only; the changed rv is what stops the outer one.
                break;
            }
            done += written;
        }
    }
    close_logged(in);
    // Buffered data may reach the file only now, so a full disk can first show here. close_written
    // stands first in the condition so that the stream is closed after an earlier error too, whose
    // number is then kept.
    if (!close_written(out) && rv == UPDATE_OK)
    {
        LOG("ensure_copy: failed to write the file: %s, err: %d", dest, errno);
        rv = COPY_WRITE_ERROR;
    }
    if (rv != UPDATE_OK) return rv;
    // Writing to a file can clear its set-user-ID and set-group-ID bits, so the mode is set again
    // once all data is out.
    return chmod(dest, st.st_mode & 07777) == 0 ? UPDATE_OK : COPY_CHMOD_ERROR;
}

} // namespace

// Copies a tree, recreating links as links. Draft files are left out, as are entries whose full
// source path equals one in skiplist, ignoring case. Both the list and its two entries may be
// null. The starting path itself is not compared. The first failure ends the copy and what was
// copied so far stays.
int ensure_copy(const char* path, const char* dest, const char* const skiplist[2])
{
    struct stat st;
    int rv = lstat(path, &st);
    if (rv != 0)
    {
        LOG("ensure_copy_recursive: path doesn't exist: %s, rv: %d, err: %d", path, rv, errno);
        return READ_ERROR;
    }
    if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(path, dest);
    if (!S_ISDIR(st.st_mode)) return ensure_copy_file(path, dest);

    rv = mkdir(dest, st.st_mode & 07777);
    // An existing destination is accepted, so the copy merges into a directory already there.
    if (rv != 0 && errno != EEXIST)
    {
        LOG("ensure_copy_recursive: could not create destination directory: %s, rv: %d, err: %d",
            path, rv, errno);
        return WRITE_ERROR;
    }
    int fd = open_dir_nofollow(path);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir)
    {
        LOG("ensure_copy_recursive: path is not a directory: %s, rv: %d, err: %d", path, rv, errno);
        if (fd >= 0) close(fd);
        return READ_ERROR;
    }
    rv = UPDATE_OK;
    while (struct dirent* entry = readdir(dir))
    {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        // The child path begins with path exactly as the caller spelled it, so skiplist entries
        // must use the same spelling to match.
        std::string child = std::string(path) + "/" + entry->d_name;
        bool skip = ends_with_draft_suffix(entry->d_name);
        for (int i = 0; i < 2 && !skip; ++i)
            skip = skiplist && skiplist[i] && strcasecmp(child.c_str(), skiplist[i]) == 0;
        if (skip) continue;
        std::string childDest = std::string(dest) + "/" + entry->d_name;
        rv = ensure_copy(child.c_str(), childDest.c_str(), skiplist);
        if (rv) break;
    }
    closedir(dir);
    return rv;
}

// The suffix must stay equal to kBackupSuffix below, or restore_leftover_backups would no longer
// find these backups.
std::string backup_name(const char* path)
{
    return std::string(path) + ".vtl-backup";
}

// out is filled in even when the result is false. The strict comparison keeps one byte free for
// the terminator.
bool draft_name(const char* path, std::string& out)
{
    out = std::string(path) + ".vtl-draft";
    return out.size() < kMaxPathLength;
}

// The file is moved, not copied, so path is vacant afterwards. An older backup of the same name is
// removed by rename_file first.
int backup_create(const char* path)
{
    int rv = rename_file(path, backup_name(path).c_str(), false);
    if (rv) LOG("backup_create failed: %d", rv);
    return rv;
}

// Ends an action according to its status. After a failure the backup is moved back over whatever
// the action left at path, but only if this action made it; after success it is deleted. Problems
// are logged and do not alter the status. relPath serves the log alone.
void backup_restore(const char* path, const char* relPath, int status, bool backupMade)
{
    std::string backup = backup_name(path);
    std::string relBackup = backup_name(relPath);
    struct stat st;
    bool exists = lstat(backup.c_str(), &st) == 0;
    if (status != UPDATE_OK)
    {
        if (!exists)
            LOG("backup_restore: backup file doesn't exist: %s", relBackup.c_str());
        else if (backupMade)
            (void)rename_file(backup.c_str(), path, false);
        else
            LOG("backup_restore: not restoring a backup that this action did not create: %s",
                relBackup.c_str());
        return;
    }
    if (exists && ensure_remove(backup.c_str()))
        LOG("backup_discard: unable to remove: %s", relBackup.c_str());
}

// No draft at all counts as success, so this can be called before a draft has ever been made.
int draft_discard(const char* path, const char* relPath)
{
    std::string draft, relDraft;
    if (!draft_name(path, draft) || !draft_name(relPath, relDraft))
    {
        LOG("draft_discard: draft path too long for: %s", relPath);
        return DRAFT_PATH_TOO_LONG_ERROR;
    }
    struct stat st;
    if (lstat(draft.c_str(), &st) != 0) return UPDATE_OK;
    LOG("draft_discard: discarding draft file: %s", relDraft.c_str());
    if (ensure_remove(draft.c_str()))
    {
        LOG("draft_discard: unable to remove: %s", relDraft.c_str());
        return REMOVE_ERROR;
    }
    return UPDATE_OK;
}

namespace
{

constexpr char kBackupSuffix[] = ".vtl-backup";
constexpr size_t kBackupSuffixLength = sizeof(kBackupSuffix) - 1;

// Renames within one directory, never over an existing entry.
int rename_no_replace(int dirfd, const char* from, const char* to)
{
    if (renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL means the file system lacks the flag and ENOSYS that the kernel lacks the call. Other
    // errors, EEXIST among them, are final.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: the target was seen missing just before.
    struct stat st;
    if (fstatat(dirfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
    {
        errno = EEXIST;
        return -1;
    }
    return renameat(dirfd, from, dirfd, to);
}

// relDir is dir's path below the base ("" for the base itself), for the log.
int restore_backups_in(int fd, const std::string& relDir)
{
    // On success dir owns fd, yet fd remains the base for the calls below, so closedir has to come
    // after both passes. A directory that cannot be listed counts as having nothing to restore.
    DIR* dir = fdopendir(fd);
    if (!dir)
    {
        close(fd);
        return UPDATE_OK;
    }
    // Read the whole listing first: restoring renames entries of it.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (struct dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
            entries.emplace_back(entry->d_name, entry->d_type);

    int rv = UPDATE_OK;
    for (auto& [name, type] : entries)
    {
        // The name must be longer than the 11-character suffix, so an entry consisting of the
        // suffix alone is not turned into an empty name. lib.so.vtl-backup has 17 characters and
        // yields the 6 of lib.so.
        if (name.size() <= kBackupSuffixLength ||
            name.compare(name.size() - kBackupSuffixLength, kBackupSuffixLength,
                         kBackupSuffix) != 0)
            continue;
        std::string target = name.substr(0, name.size() - kBackupSuffixLength);
        struct stat st;
        // Only a definite ENOENT allows the restore. If the original exists, or cannot be
        // examined, the backup stays where it is.
        if (fstatat(fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            continue;
        std::string relTarget = relDir + target;
        LOG("restoring a backup left by an interrupted update: %s", relTarget.c_str());
        if (rename_no_replace(fd, name.c_str(), target.c_str()) != 0)
        {
            LOG("unable to restore a backup left by an interrupted update: %s, err: %d",
                relTarget.c_str(), errno);
            // One failure does not stop the others from being restored; it is remembered for the
            // result.
            rv = WRITE_ERROR;
            continue;
        }
        // The second pass opens entries by name, so a restored directory must be listed under its
        // new name to be searched as well.
        name = target;
    }
    for (const auto& [name, type] : entries)
    {
        // Some file systems do not report entry types. Such entries are tried too, and O_DIRECTORY
        // sorts out those that are not directories.
        if (type != DT_DIR && type != DT_UNKNOWN) continue;
        int child = openat(fd, name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue; // not a directory, or a link to one
        // The call takes over child and closes it on each path. Its log prefix grows by one level,
        // from a/ to a/b/.
        int childRv = restore_backups_in(child, relDir + name + "/");
        if (childRv) rv = childRv;
    }
    closedir(dir);
    return rv;
}

} // namespace

int restore_leftover_backups(const char* base)
{
    // The base itself may be a link, unlike the directories below it. A base that cannot be opened
    // is treated as having no backups.
    int fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? UPDATE_OK : restore_backups_in(fd, "");
}

// Opens a regular file as a stream, in the modes of fopen. When writing, the file ends up with
// exactly the permissions in options or the open fails; when reading, options is ignored. Null
// means failure, and a file newly created before a late failure remains.
FILE* ensure_open(const char* path, const char* flags, unsigned int options)
{
    // Anything but a regular file is refused before it is opened (opening a
    // device can act on it) and left as it is; open_regular checks again on
    // the descriptor, should the path change in between.
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
    {
        errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    // Reading changes nothing, not even the file's mode.
    bool readOnly = flags[0] == 'r' && !strchr(flags, '+');
    // The mode string rb takes this branch, while r+ goes on below and still requires the file to
    // exist, as it gets no O_CREAT.
    if (readOnly)
    {
        int fd = open_regular(path, O_RDONLY, 0);
        FILE* f = fd >= 0 ? fdopen(fd, flags) : nullptr;
        if (!f && fd >= 0) close(fd);
        return f;
    }

    int oflags = 0;
    bool truncate = false;
    if (flags[0] == 'r')
        oflags |= O_RDWR;
    else if (flags[0] == 'w')
    {
        oflags |= O_CREAT | (strchr(flags, '+') ? O_RDWR : O_WRONLY);
        truncate = true;
    }
    else if (flags[0] == 'a')
        oflags |= O_CREAT | O_APPEND | (strchr(flags, '+') ? O_RDWR : O_WRONLY);
    else
        return nullptr;
    // An existing file without the owner's write bit could not be opened for writing by an
    // ordinary user. The mode is set to the requested one after the open.
    ensure_write_permissions(path);
    // Truncated only once it is known to be a regular file.
    int fd = open_regular(path, oflags, options & 07777);
    if (fd < 0) return nullptr;
    FILE* f = truncate && ftruncate(fd, 0) != 0 ? nullptr : fdopen(fd, flags);
    if (!f)
    {
        close(fd);
        return nullptr;
    }
    // The mode given to open applies only to a new file and is cut by the umask. fchmod covers
    // both cases, and the fstat checks that the file system really took it.
    bool ok = fchmod(fd, options & 07777) == 0 && fstat(fd, &st) == 0;
    // Callers pass a file's whole st_mode; plain permission bits are
    // compared as permission bits.
    if (ok)
        ok = (options & S_IFMT) ? st.st_mode == options : (st.st_mode & 07777) == (options & 07777);
    if (!ok)
    {
        fclose(f);
        return nullptr;
    }
    return f;
}

// fflush hands the buffer to the kernel, and ferror reports a write that failed earlier, which a
// later successful flush would hide. Nothing here forces data onto the disk.
bool flush_written(FILE* stream)
{
    return fflush(stream) == 0 && !ferror(stream);
}

bool close_written(FILE* stream)
{
    bool ok = flush_written(stream);
    if (fclose(stream) != 0)
    {
        LOG("File close did not execute successfully");
        ok = false;
    }
    return ok;
}

// Flushes the directory's entries, such as a completed rename, which an fsync of the file alone
// does not cover.
bool sync_directory(const char* path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (!ok) LOG("unable to flush the directory: %s, err: %d", path, errno);
    if (fd >= 0) close(fd);
    return ok;
}

// Starts a replacement of path by writing to a temporary file beside it. Being in the same
// directory keeps the later rename within one file system, where it replaces the old file in one
// step. The path needs a slash, and out is changed only on success.
bool open_atomic(const char* path, AtomicFile& out)
{
    const char* slash = strrchr(path, '/');
    // The template adds 12 characters, so a directory part of 4082 gives 4094, or 4095 bytes with
    // the terminator.
    if (!slash || slash - path > 4082) return false;
    std::string temp = std::string(path, slash - path) + "/temp.XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "w+");
    if (!f)
    {
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    out.stream = f;
    out.tempPath = std::move(temp);
    out.path = path;
    return true;
}

// Flushes and syncs before the rename, so the final name does not come to stand for data still
// unwritten. On failure the temporary file is removed and whatever was at the path stays. The
// rename itself is made durable by syncing the directory, which is not done here.
bool close_atomic(AtomicFile& file)
{
    if (!file.stream) return false;
    bool ok = flush_written(file.stream) && fsync(fileno(file.stream)) == 0;
    if (fclose(file.stream) != 0)
    {
        LOG("File close did not execute successfully");
        ok = false;
    }
    file.stream = nullptr;
    if (ok) ok = rename(file.tempPath.c_str(), file.path.c_str()) == 0;
    if (!ok) unlink(file.tempPath.c_str());
    return ok;
}

// Gives up the replacement without touching the file at the final path. Flush errors no longer
// matter, so the close result is ignored.
void discard_atomic(AtomicFile& file)
{
    if (file.stream) fclose(file.stream);
    file.stream = nullptr;
    if (!file.tempPath.empty()) unlink(file.tempPath.c_str());
}

// Returns the file's text with a terminator added, or null on failure. An empty file gives an
// empty string, not null.
std::unique_ptr<char[]> GetManifestContents(const char* path)
{
    FILE* f = ensure_open(path, "rb", 0);
    if (!f)
    {
        LOG("GetManifestContents: error opening manifest file: %s", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
    {
        LOG("GetManifestContents: error stating manifest file: %s", path);
        close_logged(f);
        return nullptr;
    }
    std::unique_ptr<char[]> text(new (std::nothrow) char[size_t(st.st_size) + 1]);
    if (!text)
    {
        close_logged(f);
        return nullptr;
    }
    // The size was taken from the open stream; if the file has become shorter since, the read
    // falls short and the load fails.
    if (fread(text.get(), 1, size_t(st.st_size), f) != size_t(st.st_size))
    {
        LOG("GetManifestContents: error reading manifest file: %s", path);
        close_logged(f);
        return nullptr;
    }
    text[st.st_size] = '\0';
    close_logged(f);
    return text;
}

// Tells whether relPath can be followed below base without passing through a link. It steps down
// one descriptor at a time: for a/b/c it opens a, then b relative to a, and leaves c unexamined.
// It relies on relPath holding no parent references, which get_valid_path refuses.
bool path_beneath(const char* base, const char* relPath)
{
    int dirfd = open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return true; // nothing beneath a missing base can be reached
    std::string rel(relPath);
    bool ok = true;
    size_t start = 0;
    // Every component but the last must be a real directory or not exist
    // yet; the last one is never followed by the actions themselves.
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         start = slash + 1, slash = rel.find('/', start))
    {
        std::string component = rel.substr(start, slash - start);
        // Doubled slashes and single dots stay in the same directory, so there is nothing to open.
        if (component.empty() || component == ".") continue;
        int next = openat(dirfd, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0)
        {
            close(dirfd);
            dirfd = next;
            continue;
        }
        struct stat st;
        // The failed open does not by itself tell a link from a missing entry or a plain file, so
        // the entry is examined separately; only a link makes the path unacceptable.
        if (fstatat(dirfd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            ok = false;
        break; // missing or not a directory: the action itself will fail or create it
    }
    close(dirfd);
    if (!ok) LOG("path_beneath: path leads through a symbolic link: %s", relPath);
    return ok;
}

// Plain joining without checks; relPath is expected to have passed get_valid_path already.
std::string full_action_path(const char* relPath)
{
    return std::string(ActionBaseDir()) + "/" + relPath;
}
