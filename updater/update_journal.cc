// The journal of an ordinary update; see update_journal.hh.
#include "update_journal.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "error_numbers.hh"
#include "file_ops.hh"
#include "update_log.hh"

namespace
{

constexpr char kJournalName[] = "updating.journal";
constexpr char kUpdateLine[] = "update ";
constexpr char kCommittedLine[] = "committed";
constexpr char kFileWord[] = "file ";
constexpr char kDirWord[] = "rmdir ";

// One record: a file (with the inode numbers of the file and of its draft
// when the record was made, 0 for none) or a directory to remove.
struct JournalLine
{
    bool dir = false;
    unsigned long long fileIno = 0;
    unsigned long long draftIno = 0;
    std::string relPath;
};

// This run's journal: started (a base and an id) or not; the file is made
// with the first record, so that an update that changes nothing leaves none.
bool sJournalStarted = false;
int sJournalFd = -1;
std::string sJournalBase;
std::string sJournalId;
std::vector<JournalLine> sJournalLines;

std::string JournalPath(const char* base)
{
    return std::string(base) + "/" + kJournalName;
}

bool WriteWhole(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool OpenJournal()
{
    std::string path = JournalPath(sJournalBase.c_str());
    sJournalFd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (sJournalFd >= 0 && WriteWhole(sJournalFd, kUpdateLine + sJournalId + "\n")) return true;
    LOG("unable to write the update journal: %s, err: %d", path.c_str(), errno);
    return false;
}

bool AppendLine(const std::string& line)
{
    if (sJournalFd < 0 && !OpenJournal()) return false;
    if (WriteWhole(sJournalFd, line + "\n")) return true;
    LOG("unable to write the update journal: %s, err: %d",
        JournalPath(sJournalBase.c_str()).c_str(), errno);
    return false;
}

bool SyncJournal()
{
    if (fdatasync(sJournalFd) == 0) return true;
    LOG("unable to write the update journal: %s, err: %d",
        JournalPath(sJournalBase.c_str()).c_str(), errno);
    return false;
}

// The inode number of path (never through a final link), 0 when missing.
unsigned long long InodeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

std::string DraftOf(const std::string& path)
{
    std::string draft;
    return draft_name(path.c_str(), draft) ? draft : std::string();
}

// A recorded path must name something beneath base, as the action's own
// path did: the journal is a file in the installation like any other.
bool UsableJournalPath(const char* base, const std::string& relPath)
{
    return !relPath.empty() && relPath[0] != '/' && relPath.find("..") == std::string::npos &&
           path_beneath(base, relPath.c_str());
}

std::vector<JournalLine> ParseJournal(char* text, InterruptedUpdate& found)
{
    std::vector<JournalLine> records;
    // Only whole lines count: a record cut by a power failure guards a rename
    // that never happened.
    for (char* line = text; char* end = strchr(line, '\n'); line = end + 1)
    {
        *end = '\0';
        std::string_view view(line);
        JournalLine record;
        int used = 0;
        if (view == kCommittedLine)
            found.committed = true;
        else if (view.substr(0, sizeof kUpdateLine - 1) == kUpdateLine)
            found.id = line + sizeof kUpdateLine - 1;
        else if (view.substr(0, sizeof kDirWord - 1) == kDirWord)
        {
            record.dir = true;
            record.relPath = line + sizeof kDirWord - 1;
            records.push_back(record);
        }
        else if (sscanf(line, "file %llu %llu %n", &record.fileIno, &record.draftIno, &used) == 2 &&
                 used > 0)
        {
            record.relPath = line + used;
            records.push_back(record);
        }
    }
    return records;
}

// Puts the old tree back: the run's own backup of each file over whatever is
// at its name, each file the run added (its draft, renamed) away. Newest
// first, so that a path changed twice ends as it started. A backup or file
// of those names that is not the run's own is left alone.
int RollBack(const char* base, const std::vector<JournalLine>& records)
{
    LOG("rolling back an interrupted update");
    int rv = UPDATE_OK;
    for (auto it = records.rbegin(); it != records.rend(); ++it)
    {
        const std::string& rel = it->relPath;
        if (it->dir || !UsableJournalPath(base, rel)) continue;
        std::string path = std::string(base) + "/" + rel;
        std::string backup = backup_name(path.c_str());
        if (it->fileIno && InodeOf(backup) == it->fileIno)
        {
            LOG("restoring a backup left by an interrupted update: %s", rel.c_str());
            if (rename_file(backup.c_str(), path.c_str(), false) != UPDATE_OK)
            {
                LOG("unable to restore a backup left by an interrupted update: %s, err: %d",
                    rel.c_str(), errno);
                rv = WRITE_ERROR;
            }
        }
        else if (!it->fileIno && it->draftIno && InodeOf(path) == it->draftIno)
        {
            LOG("removing a file added by an interrupted update: %s", rel.c_str());
            if (ensure_remove(path.c_str())) rv = WRITE_ERROR;
        }
        (void)draft_discard(path.c_str(), rel.c_str());
    }
    return rv;
}

// Completes what the update's last step left undone: its backups and drafts
// go, its directories are removed.
void RollForward(const char* base, const std::vector<JournalLine>& records)
{
    LOG("completing an interrupted update");
    for (const JournalLine& record : records)
    {
        const std::string& rel = record.relPath;
        if (!UsableJournalPath(base, rel)) continue;
        std::string path = std::string(base) + "/" + rel;
        struct stat st;
        if (record.dir)
        {
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rmdir(path.c_str()) != 0)
                LOG("non-fatal error removing directory: %s/, rv: %d, err: %d", rel.c_str(), -1,
                    errno);
            continue;
        }
        std::string backup = backup_name(path.c_str());
        if (record.fileIno && InodeOf(backup) == record.fileIno && ensure_remove(backup.c_str()))
            LOG("backup_discard: unable to remove: %s", backup_name(rel.c_str()).c_str());
        (void)draft_discard(path.c_str(), rel.c_str());
    }
}

} // namespace

void JournalStart(const char* base, const std::string& id)
{
    RemoveJournal(base);
    sJournalStarted = true;
    sJournalBase = base;
    sJournalId = id;
}

bool JournalFile(const std::string& relPath, bool withDraft)
{
    if (!sJournalStarted) return true;
    JournalLine record;
    record.relPath = relPath;
    std::string path = sJournalBase + "/" + relPath;
    record.fileIno = InodeOf(path);
    if (withDraft) record.draftIno = InodeOf(DraftOf(path));
    sJournalLines.push_back(record);
    return AppendLine(kFileWord + std::to_string(record.fileIno) + " " +
                      std::to_string(record.draftIno) + " " + relPath);
}

bool JournalDir(const std::string& relPath)
{
    if (!sJournalStarted) return true;
    return AppendLine(kDirWord + relPath);
}

bool JournalReady()
{
    if (sJournalFd < 0) return true;
    // One after the other, once all are written: the first flush takes the
    // file system's pending changes with it, and the others find little left.
    for (const JournalLine& record : sJournalLines)
    {
        if (!record.draftIno) continue;
        std::string draft = DraftOf(sJournalBase + "/" + record.relPath);
        int fd = open(draft.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        bool ok = fd >= 0 && fsync(fd) == 0;
        if (!ok) LOG("unable to flush the new file: %s, err: %d", draft.c_str(), errno);
        if (fd >= 0) close(fd);
        if (!ok) return false;
    }
    return SyncJournal() && sync_directory(sJournalBase.c_str());
}

bool JournalCommit()
{
    if (sJournalFd < 0) return true;
    // The directories the new files went into, and those the update made
    // for them, up to the base.
    std::set<std::string> dirs;
    for (const JournalLine& record : sJournalLines)
    {
        std::string path = sJournalBase + "/" + record.relPath;
        for (size_t slash = path.rfind('/');
             slash != std::string::npos && slash >= sJournalBase.size();
             slash = path.rfind('/', slash - 1))
        {
            path.resize(slash);
            if (!dirs.insert(path).second || slash == 0) break;
        }
    }
    for (const std::string& dir : dirs)
        if (!sync_directory(dir.c_str())) return false;
    return AppendLine(kCommittedLine) && SyncJournal();
}

void RemoveJournal(const char* base)
{
    if (sJournalFd >= 0) close(sJournalFd);
    sJournalFd = -1;
    sJournalStarted = false;
    sJournalLines.clear();
    std::string path = JournalPath(base);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        LOG("unable to remove the update journal: %s, err: %d", path.c_str(), errno);
}

int RecoverInterruptedUpdate(const char* base, bool removeCommitted, InterruptedUpdate& found)
{
    found = InterruptedUpdate();
    std::string path = JournalPath(base);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return UPDATE_OK;
    std::unique_ptr<char[]> text = GetManifestContents(path.c_str());
    if (!text) return UPDATE_OK;
    std::vector<JournalLine> records = ParseJournal(text.get(), found);
    if (!found.committed)
    {
        int rv = RollBack(base, records);
        if (rv) return rv;
        RemoveJournal(base);
        return UPDATE_OK;
    }
    RollForward(base, records);
    if (removeCommitted) RemoveJournal(base);
    return UPDATE_OK;
}
