// Storage of the updater's process-wide state; see updater_state.hh.
#include "updater_state.hh"

// Holds one run's global state, with paths starting as empty strings, and picks the base directory
// from it.
char gPatchDirPath[kMaxPathLength];
char gInstallDirPath[kMaxPathLength];
char gWorkingDirPath[kMaxPathLength];

bool sStagedUpdate = false;
bool sReplaceRequest = false;
bool sUpdateSilently = false;
UpdaterInvocation gInvocation = UpdaterInvocation::First;

std::string gAcceptedChannels;

std::atomic<bool> gUpdateSucceeded{false};
std::atomic<float> gProgress{0.0f};
std::atomic<int> gDoneFlag{0};

const char* ActionBaseDir()
{
    // Points into the global buffer, so later writes to it show through.
    return sStagedUpdate ? gWorkingDirPath : gInstallDirPath;
}
