// libFuzzer entry for the INI reader (settings.hh), read as its two callers
// read it: the progress window's "Title" and "Info" of [Strings], and the
// accepted channels of [Settings]. The input is the whole file. Checks: the
// result is 0, PARSE_ERROR or READ_ERROR (only for an empty file); a value
// found is a whole line's rest after "key=" (no line break, nothing past the
// file); 0 for one key means its value was found (a key given twice counts
// twice, so 0 for two keys means one of them at least). Seeds:
// corpus/settings_fuzz.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "error_numbers.hh"
#include "settings.hh"
#include "../../fuzz/fuzz_setup.hh"

namespace
{

int g_fd = -1;
std::string g_path;

// The value must stand in the text right after "key=", up to a line break or
// a NUL byte (where the reader's line ends) or the file's end.
void check_value(const std::string& text, const char* key, const char* value)
{
    if (!value) return;
    const size_t length = strlen(value);
    if (memchr(value, '\r', length) || memchr(value, '\n', length)) abort();
    const std::string needle = std::string(key) + "=" + value;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    {
        const size_t after = at + needle.size();
        if (after == text.size() || text[after] == '\r' || text[after] == '\n' ||
            text[after] == '\0')
            return;
    }
    abort();
}

} // namespace

// The reader opens only regular files and follows no final link, so the
// input goes to a real file in a directory of the run's own, removed when the
// run ends (the next run removes what a crash left).
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_path = fuzz_setup::make_scratch_directory("settings_fuzz") + "/settings.ini";
    g_fd = open(g_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_fd < 0) return 0;
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != ssize_t(size)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::unique_ptr<char[]> strings[2];
    const int result = ReadStrings(g_path.c_str(), "Title\0Info\0", 2, strings);
    if (result != UPDATE_OK && result != PARSE_ERROR && result != READ_ERROR) abort();
    if ((result == READ_ERROR) != (size == 0)) abort();
    if (result == UPDATE_OK && !strings[0] && !strings[1]) abort();
    check_value(text, "Title", strings[0].get());
    check_value(text, "Info", strings[1].get());

    std::unique_ptr<char[]> channels[1];
    const int settings = ReadStrings(g_path.c_str(), "ACCEPTED_UPK_CHANNEL_IDS\0", 1, channels,
                                     "Settings");
    if (settings != UPDATE_OK && settings != PARSE_ERROR && settings != READ_ERROR) abort();
    if (settings == UPDATE_OK && !channels[0]) abort();
    check_value(text, "ACCEPTED_UPK_CHANNEL_IDS", channels[0].get());
    return 0;
}
