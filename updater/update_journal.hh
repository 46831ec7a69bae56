// The journal of an ordinary update: a small file in the installation,
// "updating.journal", that says which files the running update changes and
// whether every action has been executed. A run killed at any step leaves it
// behind, and the next run reads it to bring the installation back to one
// whole tree: the old one when the update had not executed all its actions
// (every backup it made is put back over the run's own file, every file it
// added is removed), else the new one (its backups are discarded and its
// directories removed). Staged updates and replace requests write none.
// Records reach the disk before the renames they guard. Depends on file_ops
// and update_log.
#pragma once

#include <string>

// Starts this run's journal beneath base for the update identified by id,
// removing an earlier one; the file is made with the first record.
void JournalStart(const char* base, const std::string& id);
// Records, once its draft is built, a file that an action is about to
// replace, add or remove (relative to base): the file's identity now (none
// when it does not exist) and that of its draft (withDraft), so that a
// successor tells the run's own backup and new file from anything else of
// those names. Nothing when no journal was started (staged updates). False
// (logged) when it cannot be written.
bool JournalFile(const std::string& relPath, bool withDraft);
// Records a directory an action removes once the update is complete.
bool JournalDir(const std::string& relPath);
// Before the first installed file moves: flushes every recorded draft and
// the journal to the disk, so that a power cut never leaves a file renamed
// into place empty, nor a move that the journal does not know of.
bool JournalReady();
// Marks every action as executed, after flushing the directories of the
// recorded files (their renames) to the disk.
bool JournalCommit();

// What the journal of a killed run said.
struct InterruptedUpdate
{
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
