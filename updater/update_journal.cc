// The journal of an ordinary update; see update_journal.hh.
#include "update_journal.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

struct JournalLine
{
    JournalEntry entry;
    std::string relPath;
};

const char* EntryWord(JournalEntry entry)
{
    switch (entry)
    {
    case JournalEntry::Backup:
        return "backup ";
    case JournalEntry::Added:
        return "added ";
    case JournalEntry::RemovedDir:
        return "rmdir ";
    }
    return "";
}

// This run's journal.
int sJournalFd = -1;
std::string sJournalBase;
std::vector<JournalLine> sJournalLines;
bool sJournalUnsynced = false;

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

bool AppendLine(const std::string& line)
{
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
        if (view == kCommittedLine)
        {
            found.committed = true;
            continue;
        }
        if (view.substr(0, sizeof kUpdateLine - 1) == kUpdateLine)
        {
            found.id = line + sizeof kUpdateLine - 1;
            continue;
        }
        for (JournalEntry entry :
             {JournalEntry::Backup, JournalEntry::Added, JournalEntry::RemovedDir})
        {
            std::string_view word = EntryWord(entry);
            if (view.substr(0, word.size()) == word)
                records.push_back({entry, std::string(view.substr(word.size()))});
        }
    }
    return records;
}

// Puts the old tree back: every backup over the run's own file, every added
// file away. Newest first, so that a path changed twice ends as it started.
int RollBack(const char* base, const std::vector<JournalLine>& records)
{
    LOG("rolling back an interrupted update");
    int rv = UPDATE_OK;
    for (auto it = records.rbegin(); it != records.rend(); ++it)
    {
        const std::string& rel = it->relPath;
        if (!UsableJournalPath(base, rel)) continue;
        std::string path = std::string(base) + "/" + rel;
        std::string backup = backup_name(path.c_str());
        struct stat st;
        if (it->entry == JournalEntry::Backup && lstat(backup.c_str(), &st) == 0)
        {
            LOG("restoring a backup left by an interrupted update: %s", rel.c_str());
            if (rename_file(backup.c_str(), path.c_str(), false) != UPDATE_OK)
            {
                LOG("unable to restore a backup left by an interrupted update: %s, err: %d",
                    rel.c_str(), errno);
                rv = WRITE_ERROR;
            }
        }
        else if (it->entry == JournalEntry::Added && lstat(path.c_str(), &st) == 0 &&
                 !S_ISDIR(st.st_mode))
        {
            LOG("removing a file added by an interrupted update: %s", rel.c_str());
            if (ensure_remove(path.c_str())) rv = WRITE_ERROR;
        }
        if (it->entry != JournalEntry::RemovedDir) (void)draft_discard(path.c_str(), rel.c_str());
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
        if (record.entry == JournalEntry::RemovedDir)
        {
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rmdir(path.c_str()) != 0)
                LOG("non-fatal error removing directory: %s/, rv: %d, err: %d", rel.c_str(), -1,
                    errno);
            continue;
        }
        std::string backup = backup_name(path.c_str());
        if (record.entry == JournalEntry::Backup && lstat(backup.c_str(), &st) == 0 &&
            ensure_remove(backup.c_str()))
            LOG("backup_discard: unable to remove: %s", backup_name(rel.c_str()).c_str());
        (void)draft_discard(path.c_str(), rel.c_str());
    }
}

} // namespace

bool JournalStart(const char* base, const std::string& id)
{
    RemoveJournal(base);
    sJournalBase = base;
    sJournalLines.clear();
    std::string path = JournalPath(base);
    sJournalFd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (sJournalFd < 0)
    {
        LOG("unable to write the update journal: %s, err: %d", path.c_str(), errno);
        return false;
    }
    return AppendLine(kUpdateLine + id) && SyncJournal() && sync_directory(base);
}

bool JournalRecord(JournalEntry entry, const std::string& relPath)
{
    if (sJournalFd < 0) return true;
    sJournalLines.push_back({entry, relPath});
    sJournalUnsynced = true;
    return AppendLine(EntryWord(entry) + relPath);
}

bool JournalSync()
{
    if (sJournalFd < 0 || !sJournalUnsynced) return true;
    sJournalUnsynced = false;
    return SyncJournal();
}

bool JournalCommit()
{
    if (sJournalFd < 0) return true;
    // The directories the new files went into, and those the update made
    // for them, up to the base.
    std::set<std::string> dirs;
    for (const JournalLine& record : sJournalLines)
    {
        if (record.entry == JournalEntry::RemovedDir) continue;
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
    sJournalLines.clear();
    sJournalUnsynced = false;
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
    found.found = true;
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
