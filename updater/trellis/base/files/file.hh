// An owned file descriptor and the engine's file wrapper with portable error
// codes, plus file deletion. Depends on the engine's logging only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace base
{

// Owns one descriptor (-1 when none) and closes it on destruction. Closing a
// descriptor that is not open is a program error and stops the process.
class ScopedGeneric
{
public:
    ScopedGeneric() = default;
    explicit ScopedGeneric(int fd) : m_fd(fd) {}
    ScopedGeneric(ScopedGeneric&& other) noexcept : m_fd(other.release()) {}
    ScopedGeneric& operator=(ScopedGeneric&& other) noexcept;
    ScopedGeneric(const ScopedGeneric&) = delete;
    ScopedGeneric& operator=(const ScopedGeneric&) = delete;
    virtual ~ScopedGeneric();

    int get() const { return m_fd; }
    bool is_valid() const { return m_fd >= 0; }
    // Closes the current descriptor (if any) and takes fd.
    void reset(int fd = -1);
    int release();

private:
    int m_fd = -1;
};

using ScopedFD = ScopedGeneric;

class File
{
public:
    enum Error
    {
        FILE_OK = 0,
        FILE_ERROR_FAILED = -1,
        FILE_ERROR_IN_USE = -2,
        FILE_ERROR_EXISTS = -3,
        FILE_ERROR_NOT_FOUND = -4,
        FILE_ERROR_ACCESS_DENIED = -5,
        FILE_ERROR_TOO_MANY_OPENED = -6,
        FILE_ERROR_NO_MEMORY = -7,
        FILE_ERROR_NO_SPACE = -8,
        FILE_ERROR_NOT_A_DIRECTORY = -9,
        FILE_ERROR_IO = -16,
    };

    File() = default;
    // Duplicates the stream's descriptor; the stream stays the caller's. A null
    // stream or a failed dup gives an invalid file with its error code.
    explicit File(FILE* stream);
    // Takes ownership of fd.
    File(ScopedFD fd, std::string path = {});
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    bool IsValid() const { return m_fd.is_valid(); }
    int GetPlatformFile() const { return m_fd.get(); }
    Error error_details() const { return m_error; }
    const std::string& path() const { return m_path; }

    void Close();
    bool SetLength(int64_t length);
    // fstat of the descriptor; 0 on success, else -1 with errno set.
    int Fstat(struct stat* info) const;
    static int Lstat(const char* path, struct stat* info);

    // Maps errno values 1 to 30; anything else is FILE_ERROR_FAILED.
    static Error OSErrorToFileError(int saved_errno);

private:
    ScopedFD m_fd;
    std::string m_path;
    Error m_error = FILE_ERROR_FAILED;
};

// Removes a file (or an empty directory); a path that does not exist counts as
// removed.
bool DoDeleteFile(const std::string& path);

} // namespace base
