// One manifest action. Every action of an update runs through Prepare, Draft,
// Execute and Finish in step with the others; results are error numbers
// (error_numbers.hh), 0 for success. Depends on nothing.
#pragma once

class Action
{
public:
    Action() = default;
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;
    virtual ~Action() = default;

    // Reads the action's arguments from the manifest text after its token.
    // The text is cut in place and must outlive the action; may be null.
    virtual int Parse(char* line) = 0;
    // Inspects only: must change nothing in the installation.
    virtual int Prepare() = 0;
    // Builds new files beside their targets (drafts).
    virtual int Draft() = 0;
    // Moves old files aside (backups) and new files into place.
    virtual int Execute() = 0;
    // Discards (status 0) or restores (any other status) what this action
    // changed. Never fails; problems are only logged.
    virtual void Finish(int status) = 0;

    // Weight of the action in the Draft and Execute progress; Prepare sets it
    // to 0 when there is nothing to do.
    int mProgressCost = 1;
    // Set only when this action moved its own target to the backup name, so
    // that only its own backups are ever restored.
    bool mBackupMade = false;

    // Links of the action list, which owns its actions.
    Action* mNext = nullptr;
    Action* mPrev = nullptr;
};
