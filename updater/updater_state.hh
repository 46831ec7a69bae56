// Process-wide state of one updater run: the three directories, the kind of
// update, and what the update thread shares with the main thread. The driver
// sets the directories and flags before the update thread starts; after that
// only the fields marked as shared change. Depends on nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

constexpr size_t kMaxPathLength = 4096;

enum class UpdaterInvocation
{
    First,
    Second,
};

// NUL-terminated directory buffers (copies are cut to 4095 bytes).
extern char gPatchDirPath[kMaxPathLength];
extern char gInstallDirPath[kMaxPathLength];
extern char gWorkingDirPath[kMaxPathLength];

extern bool sStagedUpdate;   // wait-pid read as -1: the working directory is a copy
extern bool sReplaceRequest; // wait-pid contains "/replace"
extern bool sUpdateSilently; // no progress window
extern UpdaterInvocation gInvocation;

// Accepted update channels, read from "update-settings.ini" when first needed.
extern std::string gAcceptedChannels;

// Shared between the update thread (writer) and the main thread (reader).
extern std::atomic<bool> gUpdateSucceeded;
extern std::atomic<float> gProgress; // 0 to 100
extern std::atomic<int> gDoneFlag;   // set to 1 as the update thread's last step

// The directory that manifest paths are relative to: the working directory
// for a staged update, else the installation directory.
const char* ActionBaseDir();
