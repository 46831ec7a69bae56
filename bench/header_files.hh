// The C headers under /usr/include, the real code several benchmarks read as
// text, listed in a stable order so that every run reads the same bytes.
// Depends on the standard library only.
#pragma once

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace header_files
{

// Every regular "*.h" file below /usr/include, sorted by path; what cannot be
// read is left out.
inline std::vector<std::filesystem::path> sorted()
{
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/include", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) and it->path().extension() == ".h") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace header_files
