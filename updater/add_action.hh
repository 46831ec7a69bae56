// The "add", "add-if" and "add-if-not" manifest actions: a file from the
// archive is decoded into a draft beside its target and moved into place in
// Execute, the old file kept as a backup until Finish. In a staged update
// the target is written directly. Depends on action, archive_reader,
// file_ops and update_log.
#pragma once

#include <string>

#include "action.hh"

class AddFile : public Action
{
public:
    int Parse(char* line) override;
    int Prepare() override;
    int Draft() override;
    int Execute() override;
    void Finish(int status) override;

protected:
    std::string mFile;    // full path
    std::string mRelPath; // as in the manifest; also the archive item name
    bool mAdded = false;

private:
    int ExtractTo(const char* path);
};

// Adds the file only when the test file exists.
using AddIfFile = IfTestFile<AddFile, TestFileRule::RunIfPresent>;

// Adds the file only when the test file does not exist.
using AddIfNotFile = IfTestFile<AddFile, TestFileRule::RunIfMissing>;
