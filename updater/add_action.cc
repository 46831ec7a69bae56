// "add", "add-if" and "add-if-not"; see add_action.hh.
#include "add_action.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive_reader.hh"
#include "error_numbers.hh"
#include "file_ops.hh"
#include "update_journal.hh"
#include "update_log.hh"
#include "updater_state.hh"

// Carries one archive item through the steps of an action: Draft decodes it beside the target,
// Execute swaps it in, and Finish undoes or settles the result. The steps share two flags, one for
// a backup this action made and one for a file it put in place, and Finish relies on both. A
// staged update skips the draft and the backup, so Execute decodes straight onto the target and
// Finish returns early.
int AddFile::Parse(char* line)
{
    return ParsePathArgument(line, false, mRelPath, mFile);
}

int AddFile::Prepare()
{
    LOG("PREPARE ADD %s", mRelPath.c_str());
    return UPDATE_OK;
}

// Decodes the archive item named by the relative path into a new file at
// path. The file is created afresh (never through a link), with the item's
// permission bits.
int AddFile::ExtractTo(const char* path)
{
    const UpkItem* item = upk_find_item(upk_current(), mRelPath.c_str());
    if (!item) return READ_ERROR;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, item->flags & 07777);
    FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!out)
    {
        // When fdopen fails the descriptor is still owned here; once it succeeds, closing the
        // stream closes it too.
        if (fd >= 0) close(fd);
        return WRITE_ERROR;
    }
    int rv = upk_extract_item(item, out);
    // Buffered bytes may fail to reach the file until it is closed, so a failed close turns
    // success into an error, but an earlier error is kept.
    if (!close_written(out) && rv == UPDATE_OK) rv = EXTRACT_WRITE_ERROR;
    return rv;
}

int AddFile::Draft()
{
    LOG("DRAFT ADD %s", mRelPath.c_str());
    if (sStagedUpdate) return UPDATE_OK;
    std::string draft;
    if (!draft_name(mFile.c_str(), draft))
    {
        LOG("draft path too long for: %s", mRelPath.c_str());
        return DRAFT_PATH_TOO_LONG_ERROR;
    }
    if (!path_beneath(ActionBaseDir(), mRelPath.c_str())) return PARSE_ERROR;
    int rv = ensure_parent_dir(mFile.c_str());
    if (rv) return rv;
    // A draft left from before would make the exclusive create in ExtractTo fail, so it goes
    // first.
    rv = draft_discard(mFile.c_str(), mRelPath.c_str());
    if (rv) return rv;
    rv = ExtractTo(draft.c_str());
    if (rv == UPDATE_OK && !JournalFile(mRelPath, true)) rv = WRITE_ERROR;
    return rv;
}

int AddFile::Execute()
{
    LOG("EXECUTE ADD %s", mRelPath.c_str());
    if (!path_beneath(ActionBaseDir(), mRelPath.c_str())) return PARSE_ERROR;
    struct stat st;
    // lstat looks at the name itself, so a link is moved aside or removed as a link, even when its
    // target is missing.
    if (lstat(mFile.c_str(), &st) == 0)
    {
        if (sStagedUpdate)
        {
            if (ensure_remove(mFile.c_str())) return REMOVE_ERROR;
        }
        else if (!ChangedEarlierInRun(mFile))
        {
            int rv = rename_file(mFile.c_str(), backup_name(mFile.c_str()).c_str(), false);
            if (rv) return rv;
            mBackupMade = true;
            RecordChangeInRun(mFile);
        }
        // Otherwise the file is this run's own: the commit replaces it.
    }
    else
    {
        int rv = ensure_parent_dir(mFile.c_str());
        if (rv) return rv;
    }

    if (sStagedUpdate)
    {
        int rv = ExtractTo(mFile.c_str());
        if (rv) return rv;
    }
    else
    {
        int rv = CommitDraft(mFile);
        if (rv) return rv;
        RecordChangeInRun(mFile);
    }
    // Set after the new file is in place, so that a failure before this point does not make Finish
    // delete a file this action never put there.
    mAdded = true;
    return UPDATE_OK;
}

void AddFile::Finish(int status)
{
    LOG("FINISH ADD %s", mRelPath.c_str());
    if (sStagedUpdate) return;
    (void)draft_discard(mFile.c_str(), mRelPath.c_str());
    if (status != UPDATE_OK && mAdded)
    {
        ensure_write_permissions(mFile.c_str());
        // The added file must go before the backup is restored to the same name. One that is
        // already gone is no problem.
        if (remove(mFile.c_str()) != 0 && errno != ENOENT)
            LOG("non-fatal error after update failure removing added file: %s, err: %d",
                mFile.c_str(), errno);
    }
    backup_restore(mFile.c_str(), mRelPath.c_str(), status, mBackupMade);
}
