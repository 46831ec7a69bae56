// The update log: time-stamped lines collected in an anonymous temporary
// file while the update runs and copied into "update.log" (or
// "update-elevated.log") by Finish. One process-wide instance, finished at
// exit. No lock: the two threads never write it at the same time.
// Depends on file_ops (atomic file creation).
#pragma once

#include <cstdio>

#include "updater_state.hh"

class UpdateLog
{
public:
    static UpdateLog& GetPrimaryLog();

    // Starts collecting lines for the log file at path (1 to 4094 bytes);
    // does nothing when already open or the path does not fit.
    void Open(const char* path);
    // Appends one line "<time>: <message>\n"; nothing when not open.
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Saves the collected lines into the log file and closes the log. When
    // the file cannot be created the lines stay collected.
    void Finish();

    ~UpdateLog();

private:
    UpdateLog() = default;
    FILE* mStream = nullptr;
    char mPath[kMaxPathLength] = {};
};

#define LOG(...) UpdateLog::GetPrimaryLog().Printf(__VA_ARGS__)
