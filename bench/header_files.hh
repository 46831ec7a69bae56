// The C headers under /usr/include in a stable order: the real text that the
// editor benchmarks load, search and edit.
#pragma once

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

inline std::vector<std::filesystem::path> header_files()
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) and it->path().extension() == ".h") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}
