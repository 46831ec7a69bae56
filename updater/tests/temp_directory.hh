// Test helper: a fresh directory under /tmp, removed with everything in it
// (write-protected parts included) when the helper goes. Depends only on the
// C and C++ libraries and a shell for the removal.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

struct TempDirectory
{
    // The directory is "/tmp/<prefix>-XXXXXX"; throws when it cannot be made.
    explicit TempDirectory(const std::string& prefix = "updater-test")
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
        path = pattern;
    }
    ~TempDirectory()
    {
        const std::string quoted = "'" + path + "'";
        (void)!std::system(("chmod -R u+rwx " + quoted + " 2>/dev/null; rm -rf " + quoted).c_str());
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    std::string path;
};
