// "update.status" and the telemetry file; see status_file.hh.
#include "status_file.hh"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_ops.hh"
#include "update_log.hh"
#include "updater_state.hh"

bool WriteToFile(const char* status)
{
    LOG("Writing status to file: %s", status);
    std::string path = std::string(gPatchDirPath) + "/update.status";
    if (ensure_parent_dir(path.c_str()))
    {
        LOG("WriteToFile failed to ensure parent directory's existence");
        return false;
    }
    AtomicFile file;
    if (!open_atomic(path.c_str(), file))
    {
        LOG("WriteToFile failed to open status file: %d", errno);
        return false;
    }
    size_t len = strlen(status);
    if (fwrite(status, 1, len, file.stream) != len)
    {
        LOG("WriteToFile failed to write to status file: %d", errno);
        discard_atomic(file);
        return false;
    }
    if (!close_atomic(file))
    {
        LOG("WriteToFile failed to write to status file: %d", errno);
        return false;
    }
    return true;
}

void WriteTelemetry()
{
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    char text[128];
    snprintf(text, sizeof(text), "{\"install_timestamp\":\"%lld\"}", ms);
    std::string path = std::string(gInstallDirPath) + "/update_telemetry.json";
    AtomicFile file;
    if (!open_atomic(path.c_str(), file)) return;
    size_t len = strlen(text);
    if (fwrite(text, 1, len, file.stream) != len)
    {
        discard_atomic(file);
        return;
    }
    close_atomic(file);
}
