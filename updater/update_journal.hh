// The journal of an ordinary update: a small file in the installation,
// "updating.journal", that says which files the running update moved aside
// or added and whether every action has been executed. A run killed at any
// step leaves it behind, and the next run reads it to bring the installation
// back to one whole tree: the old one when the update had not executed all
// its actions (every backup it made is put back over the run's own file, every
// file it added is removed), else the new one (its backups are discarded and
// its directories removed). Staged updates and replace requests write none.
// Records reach the disk before the renames they guard. Depends on file_ops
// and update_log.
#pragma once

#include <string>

enum class JournalEntry
{
    Backup,     // the target was moved to its backup name
    Added,      // the target did not exist and the run is about to add it
    RemovedDir, // an "rmdir" directory, removed once the update is complete
};

// Starts this run's journal beneath base for the update identified by id,
// replacing an earlier one. False (logged) when it cannot be written.
bool JournalStart(const char* base, const std::string& id);
// Appends a record for a path relative to base; nothing when no journal is
// open (staged updates). False (logged) when it cannot be written.
bool JournalRecord(JournalEntry entry, const std::string& relPath);
// Makes every record so far durable; called before a new file is renamed into
// place, so that a power cut never leaves a committed file nobody knows of.
bool JournalSync();
// Marks every action as executed, after syncing the directories of the
// recorded paths (their renames) to the disk.
bool JournalCommit();
// Closes this run's journal and removes it (the run's outcome is written).
void JournalFinish();

// What the journal of a killed run said.
struct InterruptedUpdate
{
    bool found = false;
    bool committed = false; // the new tree was completed
    std::string id;         // the update it belonged to
};

// Reads the journal a killed run left beneath base and completes its work:
// rolls the installation back or forward as described above. A rolled-back
// journal is removed; a committed one stays unless removeCommitted, so that a
// run of the same update can tell it is already applied. 7 when a file
// cannot be put back (the journal then stays for the next run).
int RecoverInterruptedUpdate(const char* base, bool removeCommitted, InterruptedUpdate& found);
// Removes a journal left beneath base (after a run has reported its outcome).
void RemoveJournal(const char* base);
