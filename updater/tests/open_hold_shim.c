/* Preloaded into the updater by the window test: opening the archive
 * ("update.upk") waits while the file named by UPDATER_HOLD_FILE exists
 * (at most 200 seconds), so the update stays in progress for as long as the
 * test needs to look at its window. Everything else opens at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char kArchive[] = "/update.upk";

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
    {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    const char* hold = getenv("UPDATER_HOLD_FILE");
    const size_t length = strlen(path);
    const size_t suffix = sizeof kArchive - 1;
    if (hold && length >= suffix && strcmp(path + length - suffix, kArchive) == 0)
    {
        const struct timespec step = {0, 10 * 1000 * 1000};
        for (int i = 0; i < 20000 && access(hold, F_OK) == 0; ++i) nanosleep(&step, NULL);
    }
    int (*real_open)(const char*, int, ...) =
        (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    return real_open(path, flags, mode);
}
