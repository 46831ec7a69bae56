// "update.status" and the telemetry file; see status_file.hh.
#include "status_file.hh"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "file_ops.hh"
#include "update_log.hh"
#include "updater_state.hh"

// Writes two small files through a temporary that then replaces the target, and clears away
// abandoned temporaries of the second one. Both writers call open_atomic, fwrite and then
// close_atomic, or discard_atomic after a short write; the status writer logs and returns
// failures, while the telemetry writer drops them. TelemetryText and TelemetryPrefix share one
// start string, so the cleanup recognises by content what the writer produces. The directories
// come from globals that have to be set before these calls.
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
    // fwrite may only have filled the stream's buffer, so a full disk can first show up here.
    if (!close_atomic(file))
    {
        LOG("WriteToFile failed to write to status file: %d", errno);
        return false;
    }
    return true;
}

namespace
{

constexpr char kTelemetryStart[] = "{\"install_timestamp\":\"";
// The start takes 22 characters, the number at most 20 and the end 2, together 44, so snprintf
// does not truncate.
constexpr size_t kTelemetryMax = 127;

std::string TelemetryText()
{
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    char text[kTelemetryMax + 1];
    snprintf(text, sizeof(text), "%s%lld\"}", kTelemetryStart, ms);
    return text;
}

// True when text is the start of a telemetry text (the whole text included).
bool TelemetryPrefix(std::string_view text)
{
    std::string_view start = kTelemetryStart;
    // An empty text counts as a prefix, and so does a cut-off start such as {"inst.
    if (text.size() <= start.size()) return start.substr(0, text.size()) == text;
    if (text.substr(0, start.size()) != start) return false;
    size_t i = start.size();
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // What follows the digits has to begin the closing "}. After 123 a lone " passes, while "}x
    // fails, because substr yields two characters against three.
    return std::string_view("\"}").substr(0, text.size() - i) == text.substr(i);
}

// "temp." and the six characters mkstemp puts in place of its "XXXXXX".
bool TemporaryName(const char* name)
{
    if (strncmp(name, "temp.", 5) != 0 || strlen(name) != 11) return false;
    for (const char* p = name + 5; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p))) return false;
    return true;
}

bool LeftoverTelemetry(int dirfd, const char* name)
{
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps a pipe from blocking the open,
    // before fstat can tell the type.
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    char text[kTelemetryMax + 1];
    ssize_t length = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
        st.st_nlink == 1 && st.st_size <= off_t(kTelemetryMax))
        length = read(fd, text, sizeof text);
    close(fd);
    // length stays -1 when a test or the read fails, which keeps unset data from being used. The
    // buffer holds one byte more than the limit, so a file that grew since fstat gives a different
    // length.
    return length >= 0 && length == st.st_size && TelemetryPrefix({text, size_t(length)});
}

} // namespace

void WriteTelemetry()
{
    std::string text = TelemetryText();
    std::string path = std::string(gInstallDirPath) + "/update_telemetry.json";
    AtomicFile file;
    if (!open_atomic(path.c_str(), file)) return;
    if (fwrite(text.data(), 1, text.size(), file.stream) != text.size())
    {
        discard_atomic(file);
        return;
    }
    close_atomic(file);
}

void RemoveLeftoverTelemetryTemporaries()
{
    int dirfd = open(gInstallDirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success dir owns dirfd and closedir closes it; a separate close is needed only when
    // fdopendir failed.
    DIR* dir = dirfd >= 0 ? fdopendir(dirfd) : nullptr;
    if (!dir)
    {
        if (dirfd >= 0) close(dirfd);
        return;
    }
    // Names are collected first, so that nothing is unlinked while readdir walks the directory.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir))
        if (TemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
    for (const std::string& name : names)
    {
        if (!LeftoverTelemetry(dirfd, name.c_str())) continue;
        LOG("removing a temporary file left by an interrupted update: %s", name.c_str());
        if (unlinkat(dirfd, name.c_str(), 0) != 0)
            LOG("unable to remove: %s, err: %d", name.c_str(), errno);
    }
    closedir(dir);
}
