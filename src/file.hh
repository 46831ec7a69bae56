// The editor's layer over the file system and descriptors: path parsing and
// canonical forms, reading and writing files and descriptors (coping with
// fifos without readers and full pipes by running urgent event passes), files
// read whole or a piece at a time, directory listing and file status. Depends on the
// core types and the event loop.
#ifndef file_hh_INCLUDED
#define file_hh_INCLUDED

#include "array_view.hh"
#include "exception.hh"
#include "function.hh"
#include "string.hh"
#include "units.hh"

#include <cerrno>
#include <cstring>
#include <exception>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace Jexmire
{

// Failure of a file or descriptor operation: "{name}: {description}" or
// "fd {fd}: {description}". The description is the strerror text of errno or
// the fixed "is a directory".
struct file_access_error : runtime_error
{
public:
    file_access_error(StringView filename, StringView error_desc);
    file_access_error(int fd, StringView error_desc);
};

// Expands a leading "~" or "~/" to the home directory and a leading "%" or
// "%/" to buf_dir (when not empty); anything else is returned unchanged.
String parse_filename(StringView filename, StringView buf_dir = {});

// Splits at the last '/': the directory part keeps its final '/' and is empty
// when there is no '/'. Both results view the argument.
std::pair<StringView, StringView> split_path(StringView path);

// Absolute canonical form: the longest existing prefix is resolved, the
// missing rest appended as written. A relative name of which nothing exists is
// taken relative to the working directory; throws file_access_error when the
// working directory cannot be read. An empty name gives an empty result.
String real_path(StringView filename);

// Short display form: relative to the working directory when inside it, else
// "~"-based when under the home directory, else the argument unchanged. Throws
// runtime_error when the working directory cannot be read.
String compact_path(StringView filename);

// TMPDIR when set and non-empty, with one final '/' removed; else "/tmp".
// Views the environment.
StringView tmpdir();
// HOME when set and non-empty, else the password database entry of the
// effective user; empty when there is none. Views the environment or the
// password database's static storage.
StringView homedir();

// Whether select reports the descriptor readable (writable) without waiting.
bool fd_readable(int fd);
bool fd_writable(int fd);

// Reads until end of file; in text mode every '\r' is dropped. Throws
// file_access_error on a read failure.
String read_fd(int fd, bool text = false);
// read_fd of the named file; throws file_access_error when it cannot be opened.
String read_file(StringView filename, bool text = false);

// Writes all of data. write<false> makes the descriptor non-blocking while an
// event manager exists and, when it is full, runs urgent event passes until it
// becomes writable (so urgent callbacks may run inside it); write<true> never
// runs events. Descriptor flags are restored on every path. Throws
// file_access_error on failure.
template <bool force_blocking = false>
void write(int fd, StringView data);

// Creates or truncates the file and writes data. A fifo without a reader is
// retried every 1 ms of urgent event passes while an event manager exists.
// Throws file_access_error when it cannot be opened or written.
void write_to_file(StringView filename, StringView data);
// Opens for writing as write_to_file does (without truncating when `truncate`
// is false); the descriptor or -1.
int create_file(const char* filename, bool truncate = true);

// Control-c: a write<false> or create_file that waits for a fifo or pipe
// (no reader yet, or a full pipe) then gives up with `cancel`, as the shell
// commands being waited for are interrupted. Nothing else waits on a reader.
void interrupt_blocked_writes();

// The name pattern ".NAME{tag}XXXXXX" for mkstemp, of a hidden file that
// stands for the file NAME: NAME is cut (never inside a UTF-8 sequence) so
// that the whole name fits a directory entry of 255 bytes, however long NAME.
String hidden_temp_name(StringView name, StringView tag);

// Creates a unique hidden temporary file (".NAME.jex.XXXXXX", mode 0600)
// beside filename's real path; returns its descriptor (or -1, errno set) and
// leaves its name in buffer.
int open_temp_file(StringView filename, char (&buffer)[4096]);
int open_temp_file(StringView filename);

// A file open for reading its bytes a piece at a time, at any offset, so that
// a caller making something else of them needs no copy of the whole file.
// Reading never faults, whatever another program does to the file meanwhile:
// a file cut reads short. Throws file_access_error when the file cannot be
// opened or read, or is a directory. The descriptor is closed on destruction.
class FileReader
{
public:
    explicit FileReader(StringView filename);
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    // The file's status when opened.
    const struct stat& status() const { return m_status; }

    // Reads `size` bytes at `offset` into `buffer`; returns the count read,
    // less only at the file's end. A read from offset 0, the start of a pass
    // over the file, first calls MappedFile::opened_hook.
    size_t read(off_t offset, char* buffer, size_t size);

private:
    String m_filename;
    int m_fd;
    struct stat m_status
    {
    };
};

// The bytes of a whole file, read-only, released on destruction: read into
// memory, never mapped, so that another program truncating the file meanwhile
// cannot fault the reader; what it reads is what the file held then. Files
// under `largest_read` bytes go to a string, larger ones to an anonymous
// mapping. `data` is null for an empty file, and for one above the largest
// ByteCount, which is not read. Throws file_access_error as FileReader does.
struct MappedFile
{
    static constexpr off_t largest_read = 1024 * 1024;

    explicit MappedFile(StringView filename);
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // The file's bytes; throws runtime_error "file is too big" above the
    // largest ByteCount.
    operator StringView() const;

    // Called, when set, with the open descriptor at the start of each pass of
    // a FileReader over the file (before anything is read, and again before
    // a second pass): lets a test change the file at that moment.
    static inline void (*opened_hook)(int fd) = nullptr;

    const char* data = nullptr;
    // Whether `data` is an anonymous mapping.
    bool mapped = false;
    // The file's status when opened, but st_size is the count of bytes read.
    struct stat st
    {
    };

private:
    String m_copy;
    size_t m_mapping_size = 0;
};

bool file_exists(StringView filename);
bool regular_file_exists(StringView filename);

// Creates dir and its missing parents with mode (umask ignored). Throws
// runtime_error when mkdir fails or a prefix exists but is not a directory.
void make_directory(StringView dir, mode_t mode);

// The first regular file found: absolute and "~/" names as given, others in
// each of paths in order (entries expanded by parse_filename). Empty if none.
String find_file(StringView filename, StringView buf_dir, ArrayView<const String> paths);

// Calls callback(name, stat) for each entry of dirname ("./" when empty) that
// can be stat'ed, directories with a final '/'. Does nothing when the
// directory cannot be opened.
void list_files(StringView dirname, FunctionRef<void(StringView, const struct stat&)> callback);
// The names list_files gives for the same entries, in the same order, without
// their status: a type the directory entry reports is trusted, and stat is
// called only for links and entries of unknown type.
void list_file_names(StringView dirname, FunctionRef<void(StringView)> callback);

constexpr timespec InvalidTime = {-1, -1};

constexpr bool operator==(const timespec& lhs, const timespec& rhs)
{
    return lhs.tv_sec == rhs.tv_sec and lhs.tv_nsec == rhs.tv_nsec;
}

// The modification time, or InvalidTime when stat fails.
timespec get_fs_timestamp(StringView filename);

// What a buffer remembers of its file to tell a touched file from a changed
// one. The size is kept whole: files of 2 GiB and more compare correctly.
struct FsStatus
{
    timespec timestamp;
    size_t file_size;
    size_t hash;
};

// Modification time, size and murmur3 hash of the whole content. The content
// is read, not mapped, so a file truncated meanwhile cannot crash the reader.
// Throws file_access_error as FileReader does.
FsStatus get_fs_status(StringView filename);

// Text-file properties of a buffer and how it is written back, with their
// option value names.
enum class EolFormat
{
    Lf,  // "lf"
    Crlf // "crlf"
};

enum class ByteOrderMark
{
    None, // "none"
    Utf8  // "utf8"
};

enum class FinalEol
{
    Present,   // "present"
    Missing,   // "missing"
    IfNotEmpty // "ifnotempty"
};

enum class WriteMethod
{
    Overwrite, // "overwrite"
    Replace    // "replace"
};

// The path of the running executable; throws runtime_error when unknown.
String get_jex_binary_path();

// Collects writes into chunks of buffer_size bytes. On destruction the held
// bytes are written, unless an exception that began after construction is
// propagating (then they are dropped, so it never throws during unwinding).
template <bool atomic, int buffer_size>
class BufferedWriter
{
public:
    static constexpr int size = buffer_size;

    explicit BufferedWriter(int fd) : m_fd{fd}, m_exception_count{std::uncaught_exceptions()} {}
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    ~BufferedWriter() noexcept(false)
    {
        if (m_pos != 0 and m_exception_count == std::uncaught_exceptions())
            Jexmire::write<atomic>(m_fd, {m_buffer, m_pos});
    }

    void write(StringView data)
    {
        while (not data.empty())
        {
            const ByteCount length = std::min(size - m_pos, data.length());
            memcpy(m_buffer + (int)m_pos, data.data(), (size_t)(int)length);
            m_pos += length;
            if (m_pos == size) flush();
            data = data.substr(length);
        }
    }

    void flush()
    {
        Jexmire::write<atomic>(m_fd, {m_buffer, m_pos});
        m_pos = 0;
    }

private:
    int m_fd;
    int m_exception_count;
    ByteCount m_pos = 0;
    char m_buffer[buffer_size];
};

} // namespace Jexmire

#endif // file_hh_INCLUDED
