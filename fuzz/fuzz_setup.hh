// Process set-up shared by the fuzz targets of both programs: a scratch
// directory of the process's own for the files a target needs, and a quiet
// standard error for targets whose every bad input is reported there. Only
// the C++ library and POSIX; links nothing of either program.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fuzz_setup
{

// Makes and returns TMPDIR/PREFIX-PID (TMPDIR defaults to /tmp), removed when
// the process exits normally. libFuzzer leaves through _Exit on a crash, a
// timeout or control-c, so exit handlers do not always run: directories of
// the same prefix left by processes that no longer exist are removed here
// first. A directory of a live process, another run in parallel, is left
// alone. Aborts when the directory cannot be made.
inline std::string make_scratch_directory(const std::string& prefix)
{
    namespace fs = std::filesystem;
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    const std::string lead = prefix + "-";
    std::error_code error;
    for (fs::directory_iterator it{base, error}, end; !error && it != end; it.increment(error))
    {
        const std::string name = it->path().filename().string();
        if (name.compare(0, lead.size(), lead) != 0) continue;
        const std::string digits = name.substr(lead.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
            digits.size() > 9)
            continue;
        const pid_t pid = pid_t(std::stol(digits));
        if (pid == getpid() || (kill(pid, 0) == -1 && errno == ESRCH))
        {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
    static std::vector<std::string> made;
    const std::string path = (base / (lead + std::to_string(getpid()))).string();
    if (mkdir(path.c_str(), 0700) != 0) std::abort();
    if (made.empty())
        std::atexit(
            []
            {
                for (const std::string& dir : made)
                {
                    std::error_code ignored;
                    std::filesystem::remove_all(dir, ignored);
                }
            });
    made.push_back(path);
    return path;
}

// Asks libFuzzer to close the target's standard error unless the command
// line says what to close; its own output and the sanitizers' reports go to
// a copy it keeps. For LLVMFuzzerInitialize.
inline void close_standard_error_unless_asked(int* argc, char*** argv)
{
    static std::vector<char*> args(*argv, *argv + *argc);
    static char quiet[] = "-close_fd_mask=2";
    for (char* arg : args)
        if (arg && std::strncmp(arg, "-close_fd_mask=", 15) == 0) return;
    args.push_back(quiet);
    args.push_back(nullptr);
    *argc = int(args.size()) - 1;
    *argv = args.data();
}

} // namespace fuzz_setup
