// The "patch" and "patch-if" manifest actions: a binary patch from the archive
// turns the installed file into its new version. The patch is extracted in
// Prepare; Draft checks that the installed file is exactly the one the patch
// was made for and builds the new file beside it, Execute swaps it in with a
// backup. Depends on action, the patch handlers, archive_reader, file_ops and
// update_log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "action.hh"
#include "patch_handler.hh"

class PatchFile : public Action
{
public:
    PatchFile() = default;
    // Closes a patch stream that is still open (logged when that fails).
    ~PatchFile() override;

    // Arguments: "patch item name" "file path". 5 when either is missing or
    // the path is not a valid relative path. Keeps a view of the item name
    // into the manifest text.
    int Parse(char* line) override;
    // Extracts the patch item into "<working dir>/updating/<n>.patch", n taken
    // from a process-wide counter. 7 when that file cannot be made, 6 when the
    // item is missing, else the extraction's number.
    int Prepare() override;
    // Builds the draft from the installed file (LoadSourceFile); nothing in a
    // staged update.
    int Draft() override;
    // Moves the installed file to its backup and the draft in its place; a
    // staged update patches the file in place here instead.
    int Execute() override;
    // Removes the draft; puts the backup back on failure, else removes it.
    void Finish(int status) override;

    // Number the next patch file will get. Only for tests.
    static int NextPatchIndex();

protected:
    // Picks the handler that reads the patch (QZDIFF10 first, then Trellis),
    // checks the installed file's size (2) and CRC (4) against the patch,
    // and writes the patched file to the draft name (toDraft) or over the
    // installed file. Consumes the patch stream and the handler whatever the
    // outcome of the apply. On failure the target holds undefined contents.
    int LoadSourceFile(bool toDraft);

    const char* mPatchItem = nullptr; // view into the manifest text
    std::string mFile;                // full path
    std::string mRelPath;             // as written in the manifest
    int mPatchIndex = -1;
    std::string mPatchFile;
    FILE* mPatchStream = nullptr; // owned
    std::unique_ptr<PatchHandler> mHandler;
    std::unique_ptr<uint8_t[]> mSourceBuffer;
    size_t mSourceSize = 0;
};

// Patches the file only when the test file exists at Prepare. Arguments:
// "test file path" "patch item name" "file path".
using PatchIfFile = IfTestFile<PatchFile, TestFileRule::RunIfPresent>;
