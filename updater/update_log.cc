// The update log; see update_log.hh. Lines are collected in an anonymous
// temporary file so that a crash mid-update never leaves a half-written log.
#include "update_log.hh"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "file_ops.hh"

// Buffers log lines in a temporary stream and publishes them as one finished file. Open sets mPath
// and the stream, Printf appends to it, and Finish copies it in blocks through an AtomicFile. A
// null mStream means closed, so Printf and Finish then return at once and Open may start a new
// log.
UpdateLog& UpdateLog::GetPrimaryLog()
{
    static UpdateLog log;
    return log;
}

UpdateLog::~UpdateLog()
{
    Finish();
}

void UpdateLog::Open(const char* path)
{
    size_t len = strlen(path);
    if (mStream || len == 0 || len >= kMaxPathLength - 1) return;
    memcpy(mPath, path, len + 1);
    mStream = tmpfile();
}

void UpdateLog::Printf(const char* format, ...)
{
    if (!mStream) return;
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
    {
        char stamp[25];
        // strftime returns 0 when the text and its terminator do not fit. "2025-01-31
        // 12:00:00+0100" is 24 characters and fills stamp exactly, so a five-digit year falls back
        // to seconds since the epoch.
        if (strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S%z", &local) == 0)
        {
            time_t t = mktime(&local);
            if (t == time_t(-1))
                stamp[0] = '\0';
            else
                snprintf(stamp, sizeof(stamp), "%d", int(t));
        }
        fprintf(mStream, "%s: ", stamp);
    }
    va_list args;
    va_start(args, format);
    vfprintf(mStream, format, args);
    va_end(args);
    fputc('\n', mStream);
    fflush(mStream);
}

void UpdateLog::Finish()
{
    if (!mStream) return;
    fflush(mStream);
    rewind(mStream);
    AtomicFile out;
    if (!open_atomic(mPath, out)) return;
    char buffer[1024];
    while (true)
    {
        size_t read = fread(buffer, 1, sizeof(buffer), mStream);
        if (read == 0)
        {
            // A zero read means end of file or an error; only a real end may reach close_atomic.
            if (ferror(mStream))
            {
                discard_atomic(out);
                fclose(mStream);
                mStream = nullptr;
                return;
            }
            break;
        }
        if (fwrite(buffer, 1, read, out.stream) != read)
        {
            discard_atomic(out);
            fclose(mStream);
            mStream = nullptr;
            return;
        }
    }
    fclose(mStream);
    mStream = nullptr;
    close_atomic(out);
}
