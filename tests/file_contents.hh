// A whole file as bytes, for tests that compare what a program wrote; a
// missing or unreadable file reads as empty.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string file_contents(const std::string& path)
{
    std::ifstream in{path, std::ios::binary};
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}
