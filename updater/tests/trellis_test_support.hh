// Helpers of the engine's tests: the engine's log messages collected instead
// of printed, and whole-file reads; temporary directories come with it.
// Depends on the engine's logging and temp_directory.
#pragma once

#include "temp_directory.hh"
#include "trellis/base/logging.hh"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

struct TrellisLogCapture
{
    struct Line
    {
        int severity;
        std::string text;  // without the "[trellis:...] " prefix
        std::string whole; // with it
    };

    TrellisLogCapture()
    {
        lines().clear();
        logging::SetLogMessageHandler(&Handle);
    }
    ~TrellisLogCapture() { logging::SetLogMessageHandler(nullptr); }

    static std::vector<Line>& lines()
    {
        static std::vector<Line> captured;
        return captured;
    }

    // Texts of the ERROR lines, in order.
    static std::vector<std::string> errors()
    {
        std::vector<std::string> result;
        for (const Line& line : lines())
            if (line.severity == logging::LOGGING_ERROR) result.push_back(line.text);
        return result;
    }

    static bool Handle(int severity, const char*, int, size_t message_start,
                       const std::string& text)
    {
        lines().push_back({severity, text.substr(message_start), text});
        return true;
    }
};

inline std::vector<uint8_t> TrellisReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}
