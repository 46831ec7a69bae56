// The updater's entry; see updater.hh.
#include "updater.hh"

#include <nss.h>
#include <prerror.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "error_numbers.hh"
#include "file_ops.hh"
#include "progress_window.hh"
#include "settings.hh"
#include "status_file.hh"
#include "update_log.hh"
#include "update_thread.hh"
#include "updater_state.hh"

namespace
{

// Turns the command line into the process-wide state, runs the update on a second thread and then
// replaces the process with the callback program, if one was given. UpdaterMain checks each path
// before the code that relies on it, and a refusal ends the run before the thread exists. The
// thread reads the global paths and the staged and replace flags, so these are settled before it
// starts; gProgress, gDoneFlag and gUpdateSucceeded carry results back. The log is opened only
// after the arguments are accepted, so earlier errors go to stderr.
void CopyPath(char* dest, const char* src)
{
    strncpy(dest, src, kMaxPathLength - 1);
    // strncpy adds no terminator when src fills the whole count, so the last byte is set here.
    dest[kMaxPathLength - 1] = '\0';
}

// Removes one trailing "/".
void StripTrailingSlash(char* path)
{
    size_t len = strlen(path);
    // The length check keeps the root directory "/" from becoming an empty path.
    if (len > 1 && path[len - 1] == '/') path[len - 1] = '\0';
}

void WriteFailedStatus(int error)
{
    char status[32];
    snprintf(status, sizeof(status), "failed: %d\n", error);
    WriteToFile(status);
}

// An early refusal: the status (when given), then the message with the
// offending argument.
int Refuse(int error, const char* format, const char* argument)
{
    // With error 0 no status is written. Any other error needs gPatchDirPath filled in first, and
    // format must hold exactly one %s for argument.
    if (error) WriteFailedStatus(error);
    fprintf(stderr, format, argument);
    return 1;
}

void* UpdateThreadEntry(void*)
{
    UpdateThreadFunc();
    return nullptr;
}

bool IsBackgroundTaskArg(const char* arg)
{
    if (arg[0] != '-') return false;
    const char* p = arg + 1;
    // One or two dashes are accepted, so "-backgroundtask" and "--backgroundtask" both match; the
    // comparison is case-sensitive and takes the whole argument.
    if (*p == '-') ++p;
    return strcmp(p, "backgroundtask") == 0;
}

int ExitStatus()
{
    return gUpdateSucceeded.load() ? 0 : 1;
}

// Both the textual paths and, where they exist, their resolved forms.
bool TextOverlap(const std::string& a, const std::string& b)
{
    auto inside = [](const std::string& inner, const std::string& outer)
    {
        // The root needs its own case: the test below would look for a "/" at index 1, which
        // "/opt" does not have.
        if (outer == "/") return true;
        // The character after the prefix must be a slash: "/opt/app/lib" lies inside "/opt/app",
        // while "/opt/application" has "l" at index 8 and does not.
        return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
               inner[outer.size()] == '/';
    };
    return a == b || inside(a, b) || inside(b, a);
}

std::string Resolved(const char* path)
{
    char buffer[PATH_MAX];
    // realpath fails for a path that does not exist, such as a working directory not yet created;
    // the text as given is then compared instead.
    return realpath(path, buffer) ? std::string(buffer) : std::string(path);
}

} // namespace

bool IsValidFullPath(const char* path)
{
    size_t len = strlen(path);
    // The longest accepted path is kMaxPathLength - 1 bytes, which still leaves room for the
    // terminator, so CopyPath never shortens a path that passed.
    if (len == 0 || len > kMaxPathLength - 1 || path[0] != '/') return false;
    if (strstr(path, "/../")) return false;
    // A trailing "/.." has no slash after it, so the search above misses it. Names that merely
    // contain dots, such as "/opt/a..b", are accepted.
    if (len >= 3 && strcmp(path + len - 3, "/..") == 0) return false;
    return true;
}

bool PathsOverlap(const char* a, const char* b)
{
    return TextOverlap(a, b) || TextOverlap(Resolved(a), Resolved(b));
}

// The staged copy skips the installation's "updated" entry, so that one
// directory may hold a staged update; any other place inside the installation
// would receive a copy of itself.
bool IsStagingDirOfInstall(const char* workingDir, const char* installDir)
{
    std::string staging = std::string(installDir) + "/updated";
    // Only the directory itself matches: for "/opt/app" that is "/opt/app/updated", not
    // "/opt/app/updated/x". Comparing resolved forms also accepts a path that reaches it through a
    // link.
    return staging == workingDir || Resolved(staging.c_str()) == Resolved(workingDir);
}

int UpdaterMain(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--channels-allowed") == 0)
    {
        // A list that is already set wins over the settings file, the same rule DoUpdate follows.
        if (gAcceptedChannels.empty())
        {
            std::string settings = std::string(gInstallDirPath) + "/update-settings.ini";
            std::unique_ptr<char[]> value[1];
            if (ReadStrings(settings.c_str(), "ACCEPTED_UPK_CHANNEL_IDS\0", 1, value, "Settings") !=
                UPDATE_OK)
            {
                printf("Error: %d\n", SETTINGS_READ_ERROR);
                return 1;
            }
            gAcceptedChannels = value[0].get();
        }
        printf("Channels Allowed: '%s'\n", gAcceptedChannels.c_str());
        return 0;
    }

    if (NSS_NoDB_Init(nullptr) != SECSuccess)
    {
        PRErrorCode error = PR_GetError();
        fprintf(stderr, "Could not initialize NSS: %s (%d)", PR_ErrorToName(error), int(error));
        fflush(stderr);
        _exit(1);
    }

    if (argc < 6)
    {
        fprintf(stderr, "Usage: updater arg-version patch-dir install-dir apply-to-dir "
                        "which-invocation [wait-pid [callback-working-dir callback-path "
                        "args...]]\n");
        return 1;
    }
    if (strcmp(argv[5], "first") == 0)
        gInvocation = UpdaterInvocation::First;
    else if (strcmp(argv[5], "second") == 0)
        gInvocation = UpdaterInvocation::Second;
    else
    {
        fprintf(stderr, "Error invocation of updater.exe\n");
        return 1;
    }

    CopyPath(gPatchDirPath, argv[2]);
    if (!IsValidFullPath(argv[2]))
        return Refuse(0, "The patch directory path is not valid for this application (%s)\n",
                      argv[2]);
    if (!IsValidFullPath(argv[3]))
        return Refuse(INVALID_INSTALL_DIR_ERROR,
                      "The install directory path is not valid for this application (%s)\n",
                      argv[3]);
    CopyPath(gInstallDirPath, argv[3]);
    StripTrailingSlash(gInstallDirPath);

    if (argc > 6)
    {
        long pid = strtol(argv[6], nullptr, 10);
        // The narrowing to 32 bits makes "-1" and, with a 64-bit long, "4294967295" both select a
        // staged update. This test comes first, so "-1/replace" is staged, while "0/replace" is a
        // replace request.
        if (int32_t(uint32_t(pid)) == -1)
            sStagedUpdate = true;
        else if (strstr(argv[6], "/replace"))
            sReplaceRequest = true;
    }

    if (!IsValidFullPath(argv[4]))
        return Refuse(INVALID_WORKING_DIR_ERROR,
                      "The working directory path is not valid for this application (%s)\n",
                      argv[4]);
    CopyPath(gWorkingDirPath, argv[4]);
    StripTrailingSlash(gWorkingDirPath);

    // A staged update deletes its working directory: it must be neither the
    // installation nor the patch directory, nor hold or lie inside them, except
    // for the installation's own staging directory.
    if (sStagedUpdate && ((PathsOverlap(gWorkingDirPath, gInstallDirPath) &&
                           !IsStagingDirOfInstall(gWorkingDirPath, gInstallDirPath)) ||
                          PathsOverlap(gWorkingDirPath, gPatchDirPath)))
        return Refuse(INVALID_WORKING_DIR_ERROR,
                      "The working directory path is not valid for this application (%s)\n",
                      argv[4]);

    if (argc > 8)
    {
        if (!IsValidFullPath(argv[8]))
            return Refuse(INVALID_CALLBACK_PATH_ERROR,
                          "The callback file path is not valid for this application (%s)\n",
                          argv[8]);
        // Equal prefixes prove that argv[8] has at least len characters, so index len is at worst
        // its terminator.
        size_t len = strlen(gInstallDirPath);
        // The installation directory must be a whole prefix: "/opt/app" does
        // not hold "/opt/application/run".
        if (strncmp(argv[8], gInstallDirPath, len) != 0 || argv[8][len] != '/')
            return Refuse(CALLBACK_OUTSIDE_INSTALL_ERROR,
                          "The callback file must be located in the installation directory (%s)\n",
                          argv[8]);
    }
    sUpdateSilently = false;
    // Arguments from index 9 on belong to the callback program; they are only inspected here and
    // still reach it through execv.
    for (int i = 9; i < argc; ++i)
        if (IsBackgroundTaskArg(argv[i])) sUpdateSilently = true;

    bool windowPossible = false;
    // argc and argv are passed by address, so the code below uses whatever values this call leaves
    // in them.
    if (!sUpdateSilently) windowPossible = InitProgressUI(&argc, &argv);

    UpdateLog& log = UpdateLog::GetPrimaryLog();
    std::string logPath =
        std::string(gPatchDirPath) + "/" +
        (gInvocation == UpdaterInvocation::First ? "update.log" : "update-elevated.log");
    log.Open(logPath.c_str());
    LOG("sElevationType == ElevationType::ElevatedByQSV=%s", "false");
    LOG("sUpdateSilently=%s", sUpdateSilently ? "true" : "false");
    LOG("isElevationTypeElevated(sElevationType)=%s", "false");
    LOG("gInvocation=%s", gInvocation == UpdaterInvocation::First ? "UpdaterInvocation::First"
                                                                  : "UpdaterInvocation::Second");

    if (!WriteToFile("applying"))
    {
        LOG("failed setting status to 'applying'");
        log.Finish();
        return 1;
    }
    if (sStagedUpdate)
        LOG("Performing a staged update");
    else if (sReplaceRequest)
        LOG("Performing a replace request");
    LOG("PATCH DIRECTORY %s", gPatchDirPath);
    LOG("INSTALLATION DIRECTORY %s", gInstallDirPath);
    LOG("WORKING DIRECTORY %s", gWorkingDirPath);

    if (sStagedUpdate) ensure_remove_recursive(gWorkingDirPath);
    // A staged update starts from an emptied directory, while an in-place one normally finds its
    // directory there, hence EEXIST is accepted. A replace request creates nothing:
    // DoReplaceRequest recognises an interrupted run by the missing installation directory, which
    // a mkdir on that same path would hide.
    if (!sReplaceRequest && mkdir(gWorkingDirPath, 0755) != 0 && errno != EEXIST)
    {
        log.Finish();
        return 1;
    }

    pthread_t thread;
    bool started = pthread_create(&thread, nullptr, UpdateThreadEntry, nullptr) == 0;
    if (started)
    {
        if (!sStagedUpdate && !sReplaceRequest && !sUpdateSilently && windowPossible)
        {
            usleep(500000);
            // After half a second the window appears only if work remains and progress is at most
            // 70. Draft runs from 20 to 85, so 70 means about 77% of its cost is done (50 / 65).
            if (gDoneFlag.load() == 0 && gProgress.load() <= 70.0f) ShowProgressUI();
        }
        // The thread writes the status and its last log lines before it ends, so the log must not
        // be finished earlier.
        pthread_join(thread, nullptr);
    }
    CleanupProgressUI();

    LOG("Running LaunchCallbackAndPostProcessApps");
    if (argc < 9)
    {
        LOG("No callback arg. Skipping LaunchWinPostProcess and LaunchCallbackApp");
        log.Finish();
        return ExitStatus();
    }
    // execv runs no static destructors, so the log is saved explicitly before the process image is
    // replaced.
    log.Finish();
    // putenv stores the pointer itself instead of a copy, so the string needs static storage.
    static char launched[] = "VTL_LAUNCHED_CHILD=1";
    putenv(launched);
    (void)!chdir(argv[7]);
    // The callback's path becomes its own argv[0], followed by its arguments, and it is started
    // even after a failed update. execv returns only on failure, so the exit status below is
    // reached only then.
    execv(argv[8], argv + 8);
    return ExitStatus();
}
