// Collects the engine's log messages during a test instead of printing them.
// Depends on the engine's logging.
#pragma once

#include "trellis/base/logging.hh"

#include <string>
#include <vector>

struct TrellisLogCapture
{
    struct Line
    {
        int severity;
        std::string text;   // without the "[trellis:...] " prefix
        std::string whole;  // with it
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
            if (line.severity == logging::LOGGING_ERROR)
                result.push_back(line.text);
        return result;
    }

    static bool Handle(int severity, const char*, int, size_t message_start,
                       const std::string& text)
    {
        lines().push_back({severity, text.substr(message_start), text});
        return true;
    }
};
