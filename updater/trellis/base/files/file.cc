// Descriptor ownership and the file wrapper. EINTR is retried everywhere;
// Depends on the engine's logging only.
#include "trellis/base/files/file.hh"

#include "trellis/base/logging.hh"

#include <cerrno>
#include <unistd.h>

namespace base
{

namespace
{

// Owns descriptors through ScopedGeneric and builds File on top of it, turning errno values into
// portable error codes. Ownership moves by release(), which leaves -1 behind, and reset(), which
// closes the old descriptor through FreeDescriptor. Both destructors end in that same path, so a
// descriptor is closed once by whichever object holds it last. Deletion works on paths alone and
// needs no File.
template <typename Call>
auto RetryOnEintr(Call call)
{
    decltype(call()) result;
    do result = call();
    while (result == -1 && errno == EINTR);
    return result;
}

// A close failing with EBADF means the descriptor was not ours: a program error.
void FreeDescriptor(int fd)
{
    // Called once, outside RetryOnEintr: on Linux the descriptor is gone even when close reports
    // EINTR, so a second call could close a number another thread has just reused.
    int ret = close(fd);
    if (ret != 0 && errno == EBADF)
    {
        ::logging::ErrnoLogMessage(::logging::SourceRelativePath(__FILE__), __LINE__,
                                   ::logging::LOGGING_FATAL)
                .stream()
            << "Check failed: 0 == ret. ";
    }
}

} // namespace

ScopedGeneric& ScopedGeneric::operator=(ScopedGeneric&& other) noexcept
{
    // Self-assignment must be skipped, or release() would empty this object and its descriptor
    // would be lost.
    if (this != &other) reset(other.release());
    return *this;
}

ScopedGeneric::~ScopedGeneric()
{
    reset();
}

void ScopedGeneric::reset(int fd)
{
    // Resetting to the descriptor already held keeps it open; closing it here would leave m_fd
    // naming a closed one.
    if (m_fd >= 0 && m_fd != fd) FreeDescriptor(m_fd);
    m_fd = fd;
}

int ScopedGeneric::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

File::File(FILE* stream)
{
    // m_error keeps its initial FILE_ERROR_FAILED here.
    if (!stream) return;
    int fd = RetryOnEintr([&] { return dup(fileno(stream)); });
    if (fd < 0)
    {
        m_error = OSErrorToFileError(errno);
        return;
    }
    m_fd.reset(fd);
    m_error = FILE_OK;
}

File::File(ScopedFD fd, std::string path)
    : m_fd(std::move(fd)), m_path(std::move(path)),
      m_error(m_fd.is_valid() ? FILE_OK : FILE_ERROR_FAILED)
{
}

// The source becomes invalid because its descriptor is released, yet it keeps its path and error
// code.
File::File(File&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_path(other.m_path), m_error(other.m_error)
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other)
    {
        Close();
        m_fd = std::move(other.m_fd);
        m_path = other.m_path;
        m_error = other.m_error;
    }
    return *this;
}

File::~File()
{
    Close();
}

void File::Close()
{
    m_fd.reset();
}

bool File::SetLength(int64_t length)
{
    return RetryOnEintr([&] { return ftruncate(m_fd.get(), static_cast<off_t>(length)); }) == 0;
}

int File::Fstat(struct stat* info) const
{
    return fstat(m_fd.get(), info);
}

int File::Lstat(const char* path, struct stat* info)
{
    return lstat(path, info);
}

File::Error File::OSErrorToFileError(int saved_errno)
{
    // Several errno values share a code, so EISDIR and EROFS both read as access denied.
    switch (saved_errno)
    {
    case EBUSY:
    case ETXTBSY:
        return FILE_ERROR_IN_USE;
    case EEXIST:
        return FILE_ERROR_EXISTS;
    case ENOENT:
        return FILE_ERROR_NOT_FOUND;
    case EPERM:
    case EACCES:
    case EISDIR:
    case EROFS:
        return FILE_ERROR_ACCESS_DENIED;
    case ENFILE:
    case EMFILE:
        return FILE_ERROR_TOO_MANY_OPENED;
    case ENOMEM:
        return FILE_ERROR_NO_MEMORY;
    case ENOSPC:
        return FILE_ERROR_NO_SPACE;
    case ENOTDIR:
        return FILE_ERROR_NOT_A_DIRECTORY;
    case EIO:
        return FILE_ERROR_IO;
    default:
        return FILE_ERROR_FAILED;
    }
}

bool DoDeleteFile(const std::string& path)
{
    struct stat info;
    // lstat does not follow links, so a symbolic link to a directory is unlinked itself and its
    // target stays.
    if (File::Lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    int result = S_ISDIR(info.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
    // ENOENT here means something else removed the path after the lstat. A directory with entries
    // makes rmdir fail and gives false.
    return result == 0 || errno == ENOENT;
}

} // namespace base
