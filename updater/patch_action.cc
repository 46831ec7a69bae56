// "patch" and "patch-if"; see patch_action.hh. The installed file is read
// whole into memory before the target is opened, so patching in place (staged
// updates) reads the old contents from memory.
#include "patch_action.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "archive_reader.hh"
#include "error_numbers.hh"
#include "file_ops.hh"
#include "qzdiff_patch_handler.hh"
#include "trellis_patch_handler.hh"
#include "update_journal.hh"
#include "update_log.hh"
#include "updater_state.hh"

namespace
{

// Patches one installed file, in steps that must run in order. Parse splits the line, Prepare
// extracts the patch into a numbered file, Draft builds the new file under a draft name, Execute
// sets the installed file aside and commits the draft, and Finish discards any draft and settles
// the backup. In a staged update Draft and Finish only log, and Execute patches the target
// directly. LoadSourceFile does the patching either way and uses up the patch stream. This counter
// is shared by all patch actions, so that their patch files get different names.
int sPatchIndex = 0;

} // namespace

// The number the next Prepare will take, which is also how many Prepare calls there have been.
int PatchFile::NextPatchIndex()
{
    return sPatchIndex;
}

PatchFile::~PatchFile()
{
    // Still open only when the patch was prepared but LoadSourceFile did not get as far as closing
    // it.
    if (mPatchStream) close_logged(mPatchStream);
}

int PatchFile::Parse(char* line)
{
    if (!line) return PARSE_ERROR;
    while (*line == '"') ++line;
    char* close = strchr(line, '"');
    if (!close) return PARSE_ERROR;
    *close = '\0';
    // Points into the manifest text, which must therefore outlive this action.
    mPatchItem = line;

    char* rest = close + 1;
    while (*rest == '"') ++rest;
    if (!*rest) return PARSE_ERROR;
    // For "a.patch" "dir/f" the rest is a blank and the quoted path; the text passed on starts
    // behind the opening quote, as dir/f and its closing quote. Without a quote it is null.
    char* pathText = strchr(rest, '"');
    if (pathText) ++pathText;
    return ParsePathArgument(pathText, false, mRelPath, mFile);
}

int PatchFile::Prepare()
{
    LOG("PREPARE PATCH %s", mRelPath.c_str());
    // The number is taken before anything can fail, so a failed Prepare uses it up.
    mPatchIndex = sPatchIndex++;
    char patchFile[kMaxPathLength];
    // A cut name would put the patch somewhere else in the working directory.
    if (snprintf(patchFile, sizeof patchFile, "%s/updating/%d.patch", gWorkingDirPath,
                 mPatchIndex) >= int(sizeof patchFile))
    {
        LOG("patch file path too long for: %s", mRelPath.c_str());
        return WRITE_ERROR;
    }
    mPatchFile = patchFile;

    if (remove(patchFile) != 0 && errno != ENOENT)
    {
        LOG("failure removing pre-existing patch file: %s, err: %d", patchFile, errno);
        return WRITE_ERROR;
    }
    if (mPatchStream)
    {
        close_logged(mPatchStream);
        mPatchStream = nullptr;
    }
    // Opened for reading too, because LoadSourceFile reads the patch back through this same
    // stream.
    mPatchStream = ensure_open(patchFile, "wb+", 0600);
    if (!mPatchStream) return WRITE_ERROR;

    const UpkItem* item = upk_find_item(upk_current(), mPatchItem);
    if (!item) return READ_ERROR;
    int rv = upk_extract_item(item, mPatchStream);
    // The tail of the patch may still sit in the stream's buffer; reading
    // it back would flush it and lose a failure.
    if (rv == UPDATE_OK && !flush_written(mPatchStream))
    {
        LOG("unable to write the patch file: %s, err: %d", patchFile, errno);
        rv = EXTRACT_WRITE_ERROR;
    }
    return rv;
}

// Checks the installed file against the patch header by size and then CRC, and only then opens the
// target and applies the patch. A mismatch therefore leaves the target untouched, which matters
// when it is the installed file itself.
int PatchFile::LoadSourceFile(bool toDraft)
{
    std::string target = mFile;
    if (toDraft && !draft_name(mFile.c_str(), target))
    {
        LOG("draft path too long for: %s", mRelPath.c_str());
        return DRAFT_PATH_TOO_LONG_ERROR;
    }
    if (!mPatchStream) return READ_ERROR;

    // QZDIFF10 first; whatever it refuses is tried as Trellis.
    rewind(mPatchStream);
    std::unique_ptr<PatchHandler> handler = std::make_unique<BsdiffPatchHandler>();
    if (handler->ReadHeader(mPatchStream) != UPDATE_OK)
    {
        handler = std::make_unique<TrellisPatchHandler>();
        rewind(mPatchStream);
        int rv = handler->ReadHeader(mPatchStream);
        if (rv) return rv;
    }
    mHandler = std::move(handler);

    FILE* source = ensure_open(mFile.c_str(), "rb", 0);
    if (!source)
    {
        LOG("unable to open destination file: %s, err: %d", mRelPath.c_str(), errno);
        return READ_ERROR;
    }
    // For the exits while source is open; once it is closed below, errors return directly.
    auto fail = [&](int rv)
    {
        close_logged(source);
        LOG("LoadSourceFile failed");
        return rv;
    };
    struct stat st;
    if (fstat(fileno(source), &st) != 0)
    {
        LOG("LoadSourceFile: unable to stat destination file: %s, err: %d", mRelPath.c_str(),
            errno);
        return fail(READ_ERROR);
    }
    if (uint64_t(st.st_size) != mHandler->GetSourceSize())
    {
        LOG("LoadSourceFile: destination file size %jd does not match expected size %jd",
            intmax_t(st.st_size), intmax_t(mHandler->GetSourceSize()));
        return fail(PATCH_SOURCE_SIZE_ERROR);
    }
    mSourceSize = 0;
    // The extra byte keeps the allocation from being empty: a file of 0 bytes gets a buffer of 1.
    mSourceBuffer.reset(new (std::nothrow) uint8_t[size_t(st.st_size) + 1]());
    if (!mSourceBuffer) return fail(SOURCE_MEM_ERROR);
    mSourceSize = size_t(st.st_size);
    if (fread(mSourceBuffer.get(), 1, mSourceSize, source) != mSourceSize)
    {
        LOG("LoadSourceFile: error reading destination file: %s", mRelPath.c_str());
        return fail(READ_ERROR);
    }
    uint32_t crc = 0;
    int rv = mHandler->ComputeCrc(mSourceBuffer.get(), mSourceSize, &crc);
    if (rv)
    {
        LOG("LoadSourceFile: crc computation failed, err: %d", rv);
        return fail(rv);
    }
    if (crc != mHandler->GetSourceCrc())
    {
        LOG("LoadSourceFile: destination file crc %u does not match expected crc %u", crc,
            mHandler->GetSourceCrc());
        return fail(CRC_ERROR);
    }
    close_logged(source);

    // The new file is opened with the mode of the installed one.
    if (stat(mFile.c_str(), &st) != 0)
    {
        LOG("failed to read file status info: %s, err: %d", mRelPath.c_str(), errno);
        return READ_ERROR;
    }
    FILE* out = ensure_open(target.c_str(), "wb+", st.st_mode);
    if (!out)
    {
        LOG("unable to create new file: %s, err: %d", mRelPath.c_str(), errno);
        return PATCH_CREATE_ERROR;
    }
    // posix_fallocate refuses a length of zero, so an empty result skips it. It returns its error
    // instead of setting errno, and a failure is only logged because the patch may still fit.
    if (const uint32_t destSize = mHandler->GetDestSize())
    {
        int reserved = posix_fallocate(fileno(out), 0, destSize);
        if (reserved != 0)
            LOG("failed to preallocate space for new file: %s, err: %d", mRelPath.c_str(),
                reserved);
    }

    rv = mHandler->Apply(mSourceBuffer.get(), mSourceSize, out);
    if (rv == UPDATE_OK) rv = mHandler->Release();

    // Dropped whether or not the patch applied, so a second call without a new Prepare ends in
    // READ_ERROR.
    mHandler.reset();
    close_logged(mPatchStream);
    mPatchStream = nullptr;
    mPatchFile.clear();
    mSourceBuffer.reset();
    mSourceSize = 0;

    // A patched file is whole or the step fails.
    if (!close_written(out) && rv == UPDATE_OK)
    {
        // The close runs even after a failed Apply, but the earlier error number is kept.
        LOG("unable to write new file: %s, err: %d", mRelPath.c_str(), errno);
        rv = PATCH_WRITE_ERROR;
    }
    return rv;
}

int PatchFile::Draft()
{
    LOG("DRAFT PATCH %s", mRelPath.c_str());
    if (sStagedUpdate) return UPDATE_OK;
    if (!path_beneath(ActionBaseDir(), mRelPath.c_str())) return PARSE_ERROR;
    // Clears a draft that may be left under this name before a new one is built.
    int rv = draft_discard(mFile.c_str(), mRelPath.c_str());
    if (rv) return rv;
    rv = LoadSourceFile(true);
    // The draft is journalled only once it is complete.
    if (rv == UPDATE_OK && !JournalFile(mRelPath, true)) rv = WRITE_ERROR;
    return rv;
}

int PatchFile::Execute()
{
    LOG("EXECUTE PATCH %s", mRelPath.c_str());
    if (!path_beneath(ActionBaseDir(), mRelPath.c_str())) return PARSE_ERROR;
    if (sStagedUpdate) return LoadSourceFile(false);

    // A file an earlier action of this run put there is replaced without a
    // backup: the first backup holds the user's file.
    if (!ChangedEarlierInRun(mFile))
    {
        int rv = rename_file(mFile.c_str(), backup_name(mFile.c_str()).c_str(), false);
        if (rv) return rv;
        // Tells Finish that the backup is this action's own; it stays unset when an earlier action
        // of the run had already changed the file.
        mBackupMade = true;
        // Recorded before the commit, so the path counts as changed even if the commit fails.
        RecordChangeInRun(mFile);
    }
    int rv = CommitDraft(mFile);
    if (rv == UPDATE_OK) RecordChangeInRun(mFile);
    return rv;
}

void PatchFile::Finish(int status)
{
    LOG("FINISH PATCH %s", mRelPath.c_str());
    if (sStagedUpdate) return;
    (void)draft_discard(mFile.c_str(), mRelPath.c_str());
    backup_restore(mFile.c_str(), mRelPath.c_str(), status, mBackupMade);
}
