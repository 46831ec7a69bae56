// Emission of engine log messages: the installed handler first, else one write
// to standard error (ERROR, FATAL) or standard output (the rest).
// Depends only on the C and C++ standard libraries.
#include "trellis/base/logging.hh"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace logging
{

namespace
{

// Builds each log line in a LogMessage stream and emits it when the object is destroyed, so text
// can be added until then. The handler stored here is shared by the whole process and atomic, so
// it can be swapped while other threads log. ErrnoLogMessage and CheckError rest on the same
// destructor, which also stops the process for FATAL.
std::atomic<LogMessageHandlerFunction> g_log_message_handler{nullptr};

// strerror_r comes in two flavours; both end up as a NUL-terminated text here.
[[maybe_unused]] const char* ErrorTextResult(int result, const char* buffer)
{
    return result == 0 ? buffer : "Unknown error";
}
// Overload resolution on strerror_r's return type picks the variant. This one takes the GNU form,
// whose text may lie outside the buffer.
[[maybe_unused]] const char* ErrorTextResult(const char* result, const char*)
{
    return result;
}

} // namespace

void SetLogMessageHandler(LogMessageHandlerFunction handler)
{
    // A null handler restores the default output.
    g_log_message_handler.store(handler);
}

LogMessageHandlerFunction GetLogMessageHandler()
{
    return g_log_message_handler.load();
}

std::string SeverityName(LogSeverity severity)
{
    static const char* const names[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    // Negative severities are verbose levels: -2 becomes "VERBOSE2". Widening before negation
    // keeps the lowest int from overflowing.
    if (severity < 0) return "VERBOSE" + std::to_string(-static_cast<long long>(severity));
    if (severity < 4) return names[severity];
    return "UNKNOWN";
}

std::string SystemErrorText(int error)
{
    char buffer[256] = {};
    std::string text = ErrorTextResult(strerror_r(error, buffer, sizeof(buffer)), buffer);
    if (text.size() > 255) text.resize(255);
    return text;
}

const char* SourceRelativePath(const char* file)
{
    const char* marker = "updater/trellis/";
    const char* found = std::strstr(file, marker);
    // For example, "/src/updater/trellis/base/logging.cc" becomes "base/logging.cc"; a path
    // without the marker is returned whole.
    return found ? found + std::strlen(marker) : file;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : m_severity(severity), m_file(file), m_line(line), m_saved_errno(errno)
{
    errno = 0;
    m_stream << "[trellis:" << SeverityName(severity) << ":" << file << ":" << line << "] ";
    // Marks where the caller's text begins, letting a handler skip the prefix:
    // "[trellis:INFO:a.cc:7] " gives 22.
    m_message_start = static_cast<size_t>(m_stream.tellp());
}

LogMessage::~LogMessage()
{
    std::string text = m_stream.str();
    LogMessageHandlerFunction handler = g_log_message_handler.load();
    // A handler that returns false declines the message, which then goes to the default output.
    if (!handler || !handler(m_severity, m_file, m_line, m_message_start, text))
    {
        text += '\n';
        FILE* out = m_severity >= LOGGING_ERROR ? stderr : stdout;
        fwrite(text.data(), 1, text.size(), out);
        fflush(out);
    }
    // Runs even when a handler took the message, so FATAL never returns to the caller.
    if (m_severity == LOGGING_FATAL) __builtin_trap();
    // Logging leaves the caller's errno as it was before the message was constructed.
    errno = m_saved_errno;
}

ErrnoLogMessage::~ErrnoLogMessage()
{
    // Derived destructors run before the base one, so this suffix joins the text before it is
    // emitted.
    stream() << ": " << SystemErrorText(saved_errno()) << " (" << saved_errno() << ")";
}

CheckError::CheckError(const char* file, int line)
    : m_message(std::make_unique<LogMessage>(SourceRelativePath(file), line, LOGGING_FATAL))
{
}

CheckError CheckError::Check(const char* file, int line, const char* condition)
{
    CheckError error(file, line);
    error.stream() << "Check failed: " << condition << ". ";
    // The pending message travels with the returned object, so the caller can stream more detail
    // before its destruction emits the line and traps.
    return error;
}

CheckError::~CheckError() = default;

} // namespace logging
