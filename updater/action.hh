// One manifest action. Every action of an update runs through Prepare, Draft,
// Execute and Finish in step with the others; results are error numbers
// (error_numbers.hh), 0 for success. The conditional form of an action (its
// test file) lives here too; it depends on file_ops and updater_state.
#pragma once

#include <string>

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

// One update may name a path in several actions (a complete update removes
// a file through its "precomplete" list and adds it again). Only the first
// action that changes the path moves the user's file aside; a later one finds
// this run's own file there and replaces or removes it without a backup, so
// that the first backup stays the one every rollback puts back. Paths are
// compared with "." components and doubled slashes left out; the record is
// kept by the action list of the run.
bool ChangedEarlierInRun(const std::string& fullPath);
void RecordChangeInRun(const std::string& fullPath);
void ForgetChangesOfRun();

// Moves the draft of fullPath into place over whatever is there ("draft
// commit"). 3 when the draft name is too long.
int CommitDraft(const std::string& fullPath);

// Reads a path argument from the manifest text at line, which is left after
// it (null at the end): relPath gets the path as written, fullPath the path
// within the installation. 5 when the path is missing, invalid or not beneath
// the installation.
int ParsePathArgument(char*& line, bool isdir, std::string& relPath, std::string& fullPath);

// When a conditional action runs: its test file exists, or it does not.
enum class TestFileRule
{
    RunIfPresent,
    RunIfMissing,
};

// Reads a conditional action's leading "test file path" argument into
// testFile (full path) and leaves line at the wrapped action's arguments (null
// when none follow). 5 when the path is missing, invalid or outside the
// installation, or when nothing follows it.
int ParseTestFileArgument(char*& line, std::string& testFile);
// Whether the test file exists now (any kind of file).
bool TestFileExists(const std::string& testFile);

// The action Base, run only when its test file's presence matches Rule at
// Prepare. Otherwise every later step does nothing and succeeds, and Finish
// leaves the installation alone. Arguments: "test file path", then Base's.
template <class Base, TestFileRule Rule = TestFileRule::RunIfPresent>
class IfTestFile : public Base
{
public:
    int Parse(char* line) override
    {
        int rv = ParseTestFileArgument(line, mTestFile);
        return rv ? rv : Base::Parse(line);
    }
    int Prepare() override
    {
        if (TestFileExists(mTestFile) != (Rule == TestFileRule::RunIfPresent))
        {
            mTestFile.clear();
            return 0;
        }
        return Base::Prepare();
    }
    int Draft() override { return mTestFile.empty() ? 0 : Base::Draft(); }
    int Execute() override { return mTestFile.empty() ? 0 : Base::Execute(); }
    void Finish(int status) override
    {
        if (!mTestFile.empty()) Base::Finish(status);
    }

protected:
    std::string mTestFile; // full path; empty once Prepare chose to skip
};
