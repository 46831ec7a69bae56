// Log messages and fatal checks of the patch engine. Messages go to one
// process-wide handler that the embedding program may install, else to the
// standard streams. Depends only on the C and C++ standard libraries.
#pragma once

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

namespace logging
{

using LogSeverity = int;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;
constexpr LogSeverity LOGGING_FATAL = 3;

// Returns true when it handled the message; the default output is then skipped.
// message_start is the length of the "[trellis:...] " prefix inside str.
using LogMessageHandlerFunction = bool (*)(int severity, const char* file, int line,
                                           size_t message_start, const std::string& str);

// Installed once by the embedding program before the engine runs; null restores
// the standard streams.
void SetLogMessageHandler(LogMessageHandlerFunction handler);
LogMessageHandlerFunction GetLogMessageHandler();

// "INFO", "WARNING", "ERROR", "FATAL", "VERBOSE<n>" for -n, else "UNKNOWN".
std::string SeverityName(LogSeverity severity);

// One message: the statement that creates it appends the text to stream(); the
// destructor emits it. errno is saved and cleared by the constructor and
// restored after emission. A FATAL message stops the process with a trap.
class LogMessage
{
public:
    LogMessage(const char* file, int line, LogSeverity severity);
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
    virtual ~LogMessage();

    std::ostream& stream() { return m_stream; }
    LogSeverity severity() const { return m_severity; }
    int saved_errno() const { return m_saved_errno; }

private:
    LogSeverity m_severity;
    std::ostringstream m_stream;
    size_t m_message_start;
    const char* m_file;
    int m_line;
    int m_saved_errno;
};

// A message that ends with ": <system text> (<errno>)" for the saved errno.
class ErrnoLogMessage : public LogMessage
{
public:
    using LogMessage::LogMessage;
    ~ErrnoLogMessage() override;
};

// The system's text for an error number, at most 255 bytes.
std::string SystemErrorText(int error);

// Drops a path's leading build directory, keeping what follows "trellis/".
const char* SourceRelativePath(const char* file);

// Emits "Check failed: <condition>. " or "Check failed: <condition> (a vs. b)".
class CheckError
{
public:
    static CheckError Check(const char* file, int line, const char* condition);
    template <typename A, typename B>
    static CheckError CheckOp(const char* file, int line, const char* condition, const A& a,
                              const B& b)
    {
        CheckError error(file, line);
        error.stream() << "Check failed: " << condition << " (" << Printable(a) << " vs. "
                       << Printable(b) << ")";
        return error;
    }
    CheckError(CheckError&& other) = default;
    ~CheckError();
    std::ostream& stream() { return m_message->stream(); }

private:
    // Byte pointers print as addresses, never as text.
    template <typename T>
    static auto Printable(const T& value)
    {
        if constexpr (std::is_pointer_v<T>)
            return static_cast<const void*>(value);
        else
            return value;
    }

    CheckError(const char* file, int line);
    std::unique_ptr<LogMessage> m_message;
};

// Makes a whole logging statement a void expression for the ternary below.
struct LogMessageVoidify
{
    void operator&(std::ostream&) {}
};

} // namespace logging

#define TRELLIS_LOG(severity)                                                                      \
    ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream()
#define TRELLIS_PLOG(severity)                                                                     \
    ::logging::ErrnoLogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream()
#define TRELLIS_VLOG(level) ::logging::LogMessage(__FILE__, __LINE__, -(level)).stream()

// Fatal checks: only for invariants that earlier checks of outside input
// already guarantee; never for conditions that bad input can reach.
#define TRELLIS_CHECK(condition)                                                                   \
    (condition) ? (void)0                                                                          \
                : ::logging::LogMessageVoidify() &                                                 \
                      ::logging::CheckError::Check(__FILE__, __LINE__, #condition).stream()

#define TRELLIS_CHECK_OP(op, a, b)                                                                 \
    ((a)op(b))                                                                                     \
        ? (void)0                                                                                  \
        : ::logging::LogMessageVoidify() &                                                         \
              ::logging::CheckError::CheckOp(__FILE__, __LINE__, #a " " #op " " #b, (a), (b))      \
                  .stream()

#define TRELLIS_CHECK_EQ(a, b) TRELLIS_CHECK_OP(==, a, b)
#define TRELLIS_CHECK_LE(a, b) TRELLIS_CHECK_OP(<=, a, b)
#define TRELLIS_CHECK_LT(a, b) TRELLIS_CHECK_OP(<, a, b)
#define TRELLIS_CHECK_GE(a, b) TRELLIS_CHECK_OP(>=, a, b)
