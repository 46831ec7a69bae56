// The update manifest: its text turned into the ordered list of actions,
// with the installation's "precomplete" list and "rmrfdir" expansions.
// Depends on action, the action classes, file_ops and update_log.
#pragma once

#include <memory>

#include "action.hh"

// Doubly linked list of actions in manifest order; owns them.
class ActionList
{
public:
    // A list is one run's actions: it starts and ends the run's record of
    // changed paths (ChangedEarlierInRun).
    ActionList() { ForgetChangesOfRun(); }
    ActionList(const ActionList&) = delete;
    ActionList& operator=(const ActionList&) = delete;
    ~ActionList();

    void Append(Action* action);
    Action* First() const { return mFirst; }
    Action* Last() const { return mLast; }
    int Count() const { return mCount; }

private:
    Action* mFirst = nullptr;
    Action* mLast = nullptr;
    int mCount = 0;
};

// Parses the manifest text (cut in place; it must outlive the actions) into
// list. Returns 0 or the first error number; on error the list holds what
// was built so far and is to be discarded.
int BuildActionList(char* manifest, ActionList& list);

// Adds the actions of the installation's "precomplete" list. A list that
// cannot be read adds nothing; one that is there but is not a regular file
// fails with 6.
int AddPreCompleteActions(ActionList& list);

// Expands "rmrfdir": removals of every file and directory beneath the
// directory, children before their parents, the directory itself last.
int add_dir_entries(const char* dirpath, ActionList& list);

// Creates the action of a "patch" (conditional false) or "patch-if"
// (conditional true) line. This is the one place where patch actions are
// made.
std::unique_ptr<Action> CreatePatchAction(bool conditional);
