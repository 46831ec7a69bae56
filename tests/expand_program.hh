// The text as expand(1) shows it with tab stops every `tabstop` columns: the
// outside program that tab expansion is checked against.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

namespace Jexmire::test
{

inline std::string expand_with(int tabstop, const std::string& text)
{
    char path[] = "/tmp/jex-expand-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0) << "mkstemp";
    close(fd);
    std::ofstream{path} << text;
    const std::string command = "timeout 10 expand -t " + std::to_string(tabstop) + " " + path;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << command << " gave " << out;
    unlink(path);
    return out;
}

} // namespace Jexmire::test
