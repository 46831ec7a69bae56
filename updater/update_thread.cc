// The update thread; see update_thread.hh.
#include "update_thread.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive_reader.hh"
#include "error_numbers.hh"
#include "file_ops.hh"
#include "manifest.hh"
#include "settings.hh"
#include "signature.hh"
#include "status_file.hh"
#include "trellis_patch_handler.hh"
#include "update_journal.hh"
#include "update_log.hh"
#include "updater.hh"
#include "updater_state.hh"

const char kRunningProductVersion[] = "159.0";

namespace
{

// The update being applied: the digest of its archive's signed bytes.
std::string sUpdateId;

struct VersionPart
{
    int numA = 0;
    const char* strB = nullptr;
    int strBlen = 0;
    int numC = 0;
    char* extraD = nullptr;
};

int ns_strtol(const char* part, char** after)
{
    errno = 0;
    long r = strtol(part, after, 10);
    if (errno == ERANGE || r > INT_MAX || r < INT_MIN) r = 0;
    return int(r);
}

// Parses one dot-separated part of str (cut in place); returns the rest.
char* ParseVP(char* part, VersionPart& result)
{
    result = VersionPart();
    if (!part) return nullptr;
    char* dot = strchr(part, '.');
    char* rest = nullptr;
    if (dot)
    {
        *dot = '\0';
        rest = dot[1] ? dot + 1 : nullptr;
    }
    if (part[0] == '*' && part[1] == '\0')
    {
        result.numA = INT_MAX;
        return rest;
    }
    char* after;
    result.numA = ns_strtol(part, &after);
    if (*after == '+')
    {
        ++result.numA;
        result.strB = "pre";
        result.strBlen = 3;
    }
    else if (*after)
    {
        result.strB = after;
        size_t numPos = strcspn(after, "0123456789+-");
        if (after[numPos])
        {
            result.strBlen = int(numPos);
            char* extra;
            result.numC = ns_strtol(after + numPos, &extra);
            result.extraD = *extra ? extra : nullptr;
        }
        else
            result.strBlen = int(strlen(after));
    }
    return rest;
}

int ns_cmp(int a, int b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// A missing string is greater than any present one.
int ns_strcmp(const char* a, const char* b)
{
    if (!a) return b ? 1 : 0;
    if (!b) return -1;
    return strcmp(a, b);
}

int ns_strnncmp(const char* a, int alen, const char* b, int blen)
{
    if (!a) return b ? 1 : 0;
    if (!b) return -1;
    for (; alen && blen; --alen, --blen, ++a, ++b)
    {
        signed char ca = static_cast<signed char>(*a);
        signed char cb = static_cast<signed char>(*b);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return ns_cmp(alen, blen);
}

int CompareVP(const VersionPart& a, const VersionPart& b)
{
    int r = ns_cmp(a.numA, b.numA);
    if (r) return r;
    r = ns_strnncmp(a.strB, a.strBlen, b.strB, b.strBlen);
    if (r) return r;
    r = ns_cmp(a.numC, b.numC);
    if (r) return r;
    return ns_strcmp(a.extraD, b.extraD);
}

// Recorded by a run for the end of the thread, after its status is written:
// until then what it leaves is what tells a successor that the update or the
// request was already carried out.
bool sRemoveJournalAtEnd = false;
std::string sRemoveTreeAtEnd;

bool IsRealDirectory(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Brings the installation back to one whole tree after a killed run: the
// journal of a killed update first (so that files a complete update removed
// stay removed), then backups whose file is missing, then the telemetry's
// temporary files. With keepCommitted the journal of a complete update
// stays, for the same update to be recognised as applied.
int RecoverInstallation(bool keepCommitted, InterruptedUpdate& found)
{
    int rv = RecoverInterruptedUpdate(gInstallDirPath, !keepCommitted, found);
    if (rv) return rv;
    rv = restore_leftover_backups(gInstallDirPath);
    if (rv) return rv;
    RemoveLeftoverTelemetryTemporaries();
    return UPDATE_OK;
}

int DoReplaceRequest()
{
    std::string install = gInstallDirPath;
    std::string tmpDir = install + ".bak";
    std::string newDir = install + ".bak/updated";

    // tmpDir is only ever a directory this request made: anything else there
    // (a link above all) is neither followed nor moved.
    bool tmpDirIsOurs = IsRealDirectory(tmpDir);
    // A request cut off between its two moves (killed, or a power cut) leaves
    // no installation directory and the old tree, with the new one inside it,
    // as tmpDir: the only copy of either. It is put back first and the
    // request starts over. One cut off after its second move has the new tree
    // in place, nothing new to apply, and the old tree (without the new one)
    // as tmpDir: it is complete. tmpDir is removed only beside a whole
    // installation.
    bool replaced = false;
    if (Exists(install))
    {
        replaced = tmpDirIsOurs && !Exists(install + "/updated") && !Exists(newDir);
        if (replaced)
            LOG("the installation was already replaced, finishing the request");
        else
            ensure_remove_recursive(tmpDir.c_str());
    }
    else if (errno == ENOENT && tmpDirIsOurs)
    {
        LOG("destDir is missing, moving tmpDir (%s) back to destDir (%s)", tmpDir.c_str(),
            install.c_str());
        int rv = rename_file(tmpDir.c_str(), install.c_str(), true);
        if (rv)
        {
            LOG("Moving tmpDir back to destDir failed, err: %d", rv);
            return rv;
        }
    }
    else if (errno == ENOENT && Exists(tmpDir))
        LOG("not moving tmpDir back, it is not a directory: %s", tmpDir.c_str());

    // Files a killed update left moved aside go back into the tree that
    // stays should the request fail.
    InterruptedUpdate interrupted;
    int rv = RecoverInstallation(false, interrupted);
    if (rv) return rv;

    if (!replaced)
    {
        LOG("Begin moving destDir (%s) to tmpDir (%s)", install.c_str(), tmpDir.c_str());
        rv = rename_file(install.c_str(), tmpDir.c_str(), true);
        if (rv)
        {
            LOG("Moving destDir to tmpDir failed, err: %d", rv);
            return rv;
        }
        LOG("Begin moving newDir (%s) to destDir (%s)", newDir.c_str(), install.c_str());
        rv = rename_file(newDir.c_str(), install.c_str(), true);
        if (rv)
        {
            LOG("Moving newDir to destDir failed, err: %d", rv);
            LOG("Now, try to move tmpDir back to destDir");
            ensure_remove_recursive(install.c_str());
            int rv2 = rename_file(tmpDir.c_str(), install.c_str(), true);
            if (rv2) LOG("Moving tmpDir back to destDir failed, err: %d", rv2);
            return rv;
        }
    }

    // The old log is carried over, but never through an "updates" link in
    // either tree (path_beneath logs the refusal; the move is optional).
    std::string oldLog = tmpDir + "/updates/last-update.log";
    struct stat st;
    if (lstat(oldLog.c_str(), &st) == 0 &&
        path_beneath(tmpDir.c_str(), "updates/last-update.log") &&
        path_beneath(install.c_str(), "updates/last-update.log"))
    {
        std::string newLog = install + "/updates/last-update.log";
        if (remove(newLog.c_str()) != 0 && errno != ENOENT)
            LOG("non-fatal error removing log file: %s, err: %d", newLog.c_str(), errno);
        (void)rename_file(oldLog.c_str(), newLog.c_str(), false);
    }

    // The old tree goes once the status says "succeeded": a request killed
    // before that finds it and finishes as above.
    sRemoveTreeAtEnd = tmpDir;
    gUpdateSucceeded = true;
    return UPDATE_OK;
}

// progress = start + done / total * span; a phase with no cost at all is
// complete, so it reports its end value.
float PhaseProgress(float done, float total, float span, float start)
{
    if (total == 0.0f) return start + span;
    return done / total * span + start;
}

// Runs one phase over every action; progress grows with the actions' costs
// (read when the phase starts, after Prepare may have set some to 0).
int RunCostedPhase(ActionList& list, int (Action::*phase)(), float span, float start,
                   const char* failure)
{
    float total = 0;
    for (Action* a = list.First(); a; a = a->mNext) total += float(a->mProgressCost);
    float done = 0;
    for (Action* a = list.First(); a; a = a->mNext)
    {
        int rv = (a->*phase)();
        if (rv)
        {
            LOG("%s", failure);
            return rv;
        }
        done += float(a->mProgressCost);
        gProgress = PhaseProgress(done, total, span, start);
    }
    return UPDATE_OK;
}

int RunPhases(ActionList& list)
{
    const float n = float(list.Count());
    int i = 0;
    for (Action* a = list.First(); a; a = a->mNext)
    {
        int rv = a->Prepare();
        if (rv) return rv;
        gProgress = float(++i) / n * 20.0f;
    }

    // Every file the update changes is journalled as its draft is built, so
    // that a killed run's successor can complete the update or take it back.
    if (!sStagedUpdate)
    {
        sRemoveJournalAtEnd = true;
        JournalStart(ActionBaseDir(), sUpdateId);
    }
    int status = RunCostedPhase(list, &Action::Draft, 65.0f, 20.0f, "### draft failed");
    if (status == UPDATE_OK && !JournalReady()) status = WRITE_ERROR;
    if (status == UPDATE_OK)
        status = RunCostedPhase(list, &Action::Execute, 10.0f, 85.0f, "### execution failed");
    if (status == UPDATE_OK && !JournalCommit()) status = WRITE_ERROR;

    i = 0;
    if (status == UPDATE_OK)
    {
        for (Action* a = list.First(); a; a = a->mNext)
        {
            a->Finish(status);
            gProgress = float(++i) / n * 5.0f + 95.0f;
        }
        gUpdateSucceeded = true;
    }
    else
    {
        for (Action* a = list.Last(); a; a = a->mPrev)
        {
            a->Finish(status);
            gProgress = float(++i) / n * 5.0f + 95.0f;
        }
    }
    return status;
}

bool ChannelAccepted(const std::string& channel)
{
    std::string list = gAcceptedChannels.substr(0, 511);
    size_t pos = 0;
    while (pos < list.size())
    {
        size_t start = list.find_first_not_of(" ,\t", pos);
        if (start == std::string::npos) break;
        size_t end = list.find_first_of(" ,\t", start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, channel) == 0 && channel.size() == end - start)
            return true;
        pos = end;
    }
    return false;
}

// The new files may still be only in the page cache: they reach the disk
// before a status claims them, so a durable success implies durable files.
// The status cannot be taken back at this point, so a failure is only logged.
void SyncWrittenFiles()
{
    int fd = open(ActionBaseDir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0)
        LOG("unable to flush the written files: %s, err: %d", ActionBaseDir(), errno);
    if (fd >= 0) close(fd);
}

// Releases the progress window: the update thread's very last step, so that
// every file and the status are written once the main thread sees the flag.
void QuitProgressUI()
{
    gDoneFlag.exchange(1);
}

// Runs the manifest of the open archive; everything from the manifest's
// extraction on is cleaned up here whatever the outcome.
int ApplyManifest()
{
    std::string updating = std::string(gWorkingDirPath) + "/updating";
    std::string manifestPath = updating + "/update.manifest";
    // "updating" may be a link planted in the installation (or copied into
    // the staging directory): the manifest is never written through it.
    int rv = path_beneath(gWorkingDirPath, "updating/update.manifest")
                 ? ensure_parent_dir(manifestPath.c_str())
                 : WRITE_ERROR;
    std::unique_ptr<char[]> text;
    if (rv == UPDATE_OK)
    {
        const UpkItem* item = upk_find_item(upk_current(), "updatev3.manifest");
        if (!item)
            rv = READ_ERROR;
        else
        {
            // A fresh file, never one reached through a link.
            unlink(manifestPath.c_str());
            FILE* out = ensure_open(manifestPath.c_str(), "wb", item->flags & 07777);
            if (!out)
                rv = WRITE_ERROR;
            else
            {
                rv = upk_extract_item(item, out);
                if (!close_written(out) && rv == UPDATE_OK) rv = EXTRACT_WRITE_ERROR;
            }
        }
    }
    if (rv)
        LOG("DoUpdate: error extracting manifest file");
    else
    {
        text = GetManifestContents(manifestPath.c_str());
        if (!text)
        {
            LOG("DoUpdate: error opening manifest file: %s", manifestPath.c_str());
            rv = READ_ERROR;
        }
    }

    if (rv == UPDATE_OK)
    {
        // From here on the patch engine's messages go to the update log.
        InstallTrellisLogHooks();
        ActionList list;
        rv = BuildActionList(text.get(), list);
        if (rv == UPDATE_OK && list.Count() == 0)
        {
            LOG("empty action list");
            rv = NO_ACTIONS_ERROR;
        }
        if (rv == UPDATE_OK) rv = RunPhases(list);
    }
    text.reset();
    upk_close();
    ensure_remove_recursive(updating.c_str());
    return rv;
}

} // namespace

int CompareVersions(const char* a, const char* b)
{
    if (!a || !b) return 0;
    std::string ca = a, cb = b;
    char* pa = ca.data();
    char* pb = cb.data();
    int result = 0;
    do
    {
        VersionPart va, vb;
        pa = ParseVP(pa, va);
        pb = ParseVP(pb, vb);
        result = CompareVP(va, vb);
        if (result) break;
    } while (pa || pb);
    return result;
}

int DoUpdate()
{
    // A run killed in its Execute or Finish steps can leave a file moved
    // aside, or a mix of old and new files. The installation is made whole
    // before anything else, so that no run, whatever its outcome, leaves it
    // mixed; a staged update then copies the whole installation.
    InterruptedUpdate interrupted;
    int rv = RecoverInstallation(!sStagedUpdate, interrupted);
    if (rv) return rv;

    std::string archivePath = std::string(gPatchDirPath) + "/update.upk";
    upk_close();
    rv = upk_open(archivePath.c_str());
    if (rv) return rv;

    UpkArchive* archive = upk_current();
    if (!archive) return ARCHIVE_NOT_OPEN_ERROR;
    if (upk_verify_signatures(archive, kSigningCertificates[0].data,
                              kSigningCertificates[0].length) != 0 &&
        upk_verify_signatures(archive, kSigningCertificates[1].data,
                              kSigningCertificates[1].length) != 0)
        return CERT_VERIFY_ERROR;
    static const char kHex[] = "0123456789abcdef";
    sUpdateId.clear();
    for (unsigned char byte : archive->signedDigest)
    {
        sUpdateId += kHex[byte >> 4];
        sUpdateId += kHex[byte & 15];
    }

    if (gAcceptedChannels.empty())
    {
        std::string settings = std::string(gInstallDirPath) + "/update-settings.ini";
        std::unique_ptr<char[]> value[1];
        if (ReadStrings(settings.c_str(), "ACCEPTED_UPK_CHANNEL_IDS\0", 1, value, "Settings") !=
            UPDATE_OK)
            return SETTINGS_READ_ERROR;
        gAcceptedChannels = value[0].get();
    }

    std::string channel, version;
    if (!upk_read_product_info(archive, channel, version)) return PRODUCT_INFO_ERROR;
    if (!gAcceptedChannels.empty() && !ChannelAccepted(channel)) return CHANNEL_MISMATCH_ERROR;
    if (CompareVersions(kRunningProductVersion, version.c_str()) == 1)
        return VERSION_DOWNGRADE_ERROR;

    if (sStagedUpdate)
    {
        std::string skipUpdated = std::string(gInstallDirPath) + "/updated";
        std::string skipUpdates = std::string(gInstallDirPath) + "/updates/0";
        const char* skip[2] = {skipUpdated.c_str(), skipUpdates.c_str()};
        rv = ensure_copy(gInstallDirPath, gWorkingDirPath, skip);
        if (rv) return rv;
    }
    else if (interrupted.committed && interrupted.id == sUpdateId)
    {
        // A run of this very update was killed after completing it: the
        // installation holds the new tree, which must not be changed again.
        LOG("the update was already applied by an interrupted run");
        upk_close();
        std::string updating = std::string(gWorkingDirPath) + "/updating";
        ensure_remove_recursive(updating.c_str());
        sRemoveJournalAtEnd = true;
        gUpdateSucceeded = true;
        return UPDATE_OK;
    }
    return ApplyManifest();
}

void UpdateThreadFunc()
{
    int rv = sReplaceRequest ? DoReplaceRequest() : DoUpdate();
    if (rv)
    {
        char status[32];
        snprintf(status, sizeof(status), "failed: %d\n", rv);
        if (sReplaceRequest || sStagedUpdate)
        {
            // Never the installation or the patch directory, whatever the
            // arguments said, nor the old tree a replace request set aside:
            // it may be the only copy left.
            bool stagingDir =
                sStagedUpdate && IsStagingDirOfInstall(gWorkingDirPath, gInstallDirPath);
            std::string replaceTmpDir = std::string(gInstallDirPath) + ".bak";
            if ((PathsOverlap(gWorkingDirPath, gInstallDirPath) && !stagingDir) ||
                PathsOverlap(gWorkingDirPath, gPatchDirPath) ||
                (sReplaceRequest && PathsOverlap(gWorkingDirPath, replaceTmpDir.c_str())))
                LOG("not removing working directory: %s", gWorkingDirPath);
            else
                ensure_remove_recursive(gWorkingDirPath);
            WriteToFile(sReplaceRequest ? "pending" : status);
            LOG("failed: %d", rv);
        }
        else
        {
            LOG("failed: %d", rv);
            WriteToFile(status);
        }
    }
    else
    {
        if (!sStagedUpdate) WriteTelemetry();
        SyncWrittenFiles();
        LOG("succeeded");
        WriteToFile(sStagedUpdate ? "applied\n" : "succeeded\n");
    }
    // What told a successor where this run stood goes only now that the
    // status, flushed to the disk first, says it.
    if (sRemoveJournalAtEnd || !sRemoveTreeAtEnd.empty()) (void)sync_directory(gPatchDirPath);
    if (sRemoveJournalAtEnd) RemoveJournal(ActionBaseDir());
    if (!sRemoveTreeAtEnd.empty())
    {
        LOG("Now, remove the tmpDir");
        int removed = ensure_remove_recursive(sRemoveTreeAtEnd.c_str(), true);
        if (removed) LOG("Removing tmpDir failed, err: %d", removed);
    }
    LOG("calling QuitProgressUI");
    QuitProgressUI();
}
