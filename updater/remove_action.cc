// "remove" and "rmdir"; see remove_action.hh.
#include "remove_action.hh"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error_numbers.hh"
#include "file_ops.hh"
#include "update_journal.hh"
#include "update_log.hh"
#include "updater_state.hh"

// Carries out two removals that follow the same steps, with mSkip taking the finding that the
// target is already gone into the later ones, which then do nothing. A file is moved to a backup
// in Execute, and Finish settles that backup by the status. A directory is only looked at in
// Execute and removed in Finish. Both enter their path in the journal during Draft, before their
// Execute touches the disk.
int RemoveFile::Parse(char* line)
{
    return ParsePathArgument(line, false, mRelPath, mFile);
}

int RemoveFile::Prepare()
{
    struct stat st;
    // lstat examines a link itself, so a dangling symbolic link still counts as present. Errors
    // other than ENOENT fall through to the second lstat, which reports them.
    if (lstat(mFile.c_str(), &st) != 0 && errno == ENOENT)
    {
        mSkip = true;
        mProgressCost = 0;
        return UPDATE_OK;
    }
    LOG("PREPARE REMOVEFILE %s", mRelPath.c_str());
    if (lstat(mFile.c_str(), &st) != 0)
    {
        LOG("failed to read file status info: %s, err: %d", mFile.c_str(), errno);
        return READ_ERROR;
    }
    // A symbolic link is removed as the link itself, whatever it points to.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    {
        LOG("path present, but not a file: %s", mFile.c_str());
        return NOT_A_FILE_ERROR;
    }
    // Removing or renaming an entry needs write permission on the directory that holds it, not on
    // the file. For "a/b.txt" the parent is "a"; a path without a slash gives ".".
    size_t slash = mFile.rfind('/');
    std::string parent = slash == std::string::npos ? "." : mFile.substr(0, slash);
    if (access(parent.c_str(), W_OK) != 0)
    {
        LOG("access failed: %d", errno);
        return REMOVE_ACCESS_ERROR;
    }
    return UPDATE_OK;
}

int RemoveFile::Draft()
{
    // Nothing to build; the file only goes into the update's journal.
    if (mSkip) return UPDATE_OK;
    return JournalFile(mRelPath, false) ? UPDATE_OK : WRITE_ERROR;
}

int RemoveFile::Execute()
{
    if (mSkip) return UPDATE_OK;
    LOG("EXECUTE REMOVEFILE %s", mRelPath.c_str());
    struct stat st;
    if (lstat(mFile.c_str(), &st) != 0)
    {
        LOG("file cannot be removed because it does not exist; skipping");
        mSkip = true;
        return UPDATE_OK;
    }
    // In a staged copy, or where an earlier action of this run put the file,
    // there is nothing of the user's to keep.
    if (sStagedUpdate || ChangedEarlierInRun(mFile))
        return ensure_remove(mFile.c_str()) ? REMOVE_ERROR : UPDATE_OK;
    int rv = backup_create(mFile.c_str());
    if (rv) return rv;
    // Stays false on the direct removal above, so Finish tells backup_restore that this action
    // made no backup.
    mBackupMade = true;
    RecordChangeInRun(mFile);
    return UPDATE_OK;
}

void RemoveFile::Finish(int status)
{
    if (mSkip) return;
    LOG("FINISH REMOVEFILE %s", mRelPath.c_str());
    if (!sStagedUpdate) backup_restore(mFile.c_str(), mRelPath.c_str(), status, mBackupMade);
}

int RemoveDir::Parse(char* line)
{
    return ParsePathArgument(line, true, mRelPath, mDir);
}

int RemoveDir::Prepare()
{
    if (access(mDir.c_str(), F_OK) != 0)
    {
        mSkip = true;
        mProgressCost = 0;
        return UPDATE_OK;
    }
    LOG("PREPARE REMOVEDIR %s/", mRelPath.c_str());
    struct stat st;
    if (stat(mDir.c_str(), &st) != 0)
    {
        LOG("failed to read directory status info: %s, err: %d", mRelPath.c_str(), errno);
        return READ_ERROR;
    }
    if (!S_ISDIR(st.st_mode))
    {
        LOG("path present, but not a directory: %s", mRelPath.c_str());
        return NOT_A_DIRECTORY_ERROR;
    }
    int rv = access(mDir.c_str(), W_OK);
    if (rv != 0)
    {
        LOG("access failed: %d, %d", rv, errno);
        return RMDIR_ACCESS_ERROR;
    }
    return UPDATE_OK;
}

int RemoveDir::Draft()
{
    if (mSkip) return UPDATE_OK;
    return JournalDir(mRelPath) ? UPDATE_OK : WRITE_ERROR;
}

// Changes nothing on disk: a directory removed here would have no backup to come back from if a
// later action failed.
int RemoveDir::Execute()
{
    if (mSkip) return UPDATE_OK;
    LOG("EXECUTE REMOVEDIR %s/", mRelPath.c_str());
    if (access(mDir.c_str(), F_OK) != 0)
    {
        LOG("directory no longer exists; skipping");
        mSkip = true;
    }
    return UPDATE_OK;
}

void RemoveDir::Finish(int status)
{
    if (mSkip || status != UPDATE_OK) return;
    LOG("FINISH REMOVEDIR %s/", mRelPath.c_str());
    if (access(mDir.c_str(), F_OK) != 0)
    {
        LOG("directory no longer exists; skipping");
        return;
    }
    // rmdir takes only an empty directory, so one that still holds entries stays. That is merely
    // logged, as Finish has no result to return.
    int rv = rmdir(mDir.c_str());
    if (rv)
        LOG("non-fatal error removing directory: %s/, rv: %d, err: %d", mRelPath.c_str(), rv,
            errno);
}
