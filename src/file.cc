// Files, paths and descriptors over POSIX calls. Waiting writes run urgent
// passes of the event loop so that the session keeps working meanwhile.
#include "file.hh"

#include "event_manager.hh"
#include "format.hh"
#include "hash.hh"
#include "on_scope_end.hh"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

namespace Jexmire
{

// Resolves names to paths, and reads, writes and lists what they stand for. FileReader, the read
// functions and write throw file_access_error on failure, while create_file and open_temp_file
// hand back -1 with errno set and tests such as file_exists answer false. A non-blocking write
// that finds no room calls wait_writable, which runs an urgent pass of the event loop, so other
// code may run in the middle of write or create_file. The count write_interrupts links the two
// sides: interrupt_blocked_writes raises it during such a pass, and the waiting call then throws
// cancel.
file_access_error::file_access_error(StringView filename, StringView error_desc)
    : runtime_error(format("{}: {}", filename, error_desc))
{
}

file_access_error::file_access_error(int fd, StringView error_desc)
    : runtime_error(format("fd {}: {}", fd, error_desc))
{
}

namespace
{

// The working directory, however long. Returns false, with errno set, when it
// cannot be read.
bool read_working_directory(String& result)
{
    // Tries 1 KiB and doubles up to 16 MiB while getcwd reports ERANGE, meaning the buffer is too
    // small; another error ends the search.
    for (size_t size = 1024; size <= (size_t{1} << 24); size *= 2)
    {
        result.force_size((int)size);
        if (getcwd(result.data(), size))
        {
            result.resize((int)strlen(result.c_str()), 0);
            return true;
        }
        if (errno != ERANGE) return false;
    }
    errno = ENAMETOOLONG;
    return false;
}

String working_directory()
{
    String cwd;
    if (not read_working_directory(cwd))
        throw file_access_error("working directory", strerror(errno));
    return cwd;
}

} // namespace

// Expands "~" or "%" when it stands alone or before a slash, so "~name/x" stays as it is. With
// buf_dir "/src", "%/x" becomes "/src/x"; with an empty buf_dir it is left alone.
String parse_filename(StringView filename, StringView buf_dir)
{
    if (filename == "~" or filename.starts_with("~/"))
        return homedir() + filename.substr(ByteCount{1});
    if ((filename == "%" or filename.starts_with("%/")) and not buf_dir.empty())
        return buf_dir + filename.substr(ByteCount{1});
    return filename.str();
}

// The directory part keeps its slash: "/a/b" gives "/a/" and "b". Both are views into path.
std::pair<StringView, StringView> split_path(StringView path)
{
    auto it = std::find(path.rbegin(), path.rend(), '/');
    if (it == path.rend()) return {{}, path};
    const char* slash = it.base() - 1;
    return {{path.begin(), slash + 1}, {slash + 1, path.end()}};
}

// Resolves the longest prefix that exists and appends the rest unresolved. If /tmp exists but
// /tmp/new does not, "/tmp/new/x" is cut to "/tmp/new/", then to "/tmp/", which resolves, and
// "new/x" is put back behind it.
String real_path(StringView filename)
{
    if (filename.empty()) return {};

    char buffer[PATH_MAX];
    StringView existing = filename;
    StringView non_existing{};

    while (true)
    {
        if (char* res = realpath(existing.zstr(), buffer))
        {
            if (non_existing.empty()) return res;

            StringView dir = res;
            while (not dir.empty() and dir.back() == '/')
                dir = dir.substr(ByteCount{0}, dir.length() - 1);
            return format("{}/{}", dir, non_existing);
        }

        // The last character is skipped, as a trailing slash would give the same cut again and the
        // loop would not end.
        auto it = std::find(existing.rbegin() + 1, existing.rend(), '/');
        if (it == existing.rend()) break;

        existing = StringView{filename.begin(), it.base()};
        non_existing = StringView{it.base(), filename.end()};
    }

    // Nothing of a relative name exists: never resolve it against an empty
    // (unreadable) working directory, which would make it root-relative.
    return format("{}/{}", working_directory(), filename);
}

String compact_path(StringView filename)
{
    const String real_filename = real_path(filename);

    String cwd;
    if (not read_working_directory(cwd))
        throw runtime_error(
            format("unable to get the current working directory (errno: {})", strerror(errno)));

    // The added slash keeps a sibling such as /src2 from matching a working directory of /src.
    const String real_cwd = real_path(cwd) + "/";
    if (StringView{real_filename}.starts_with(real_cwd))
        return real_filename.substr(real_cwd.length()).str();

    StringView home = homedir();
    while (not home.empty() and home.back() == '/')
        home = home.substr(ByteCount{0}, home.length() - 1);
    if (not home.empty())
    {
        if (real_filename == home) return "~";
        if (StringView{real_filename}.starts_with(home) and
            real_filename.length() > home.length() and real_filename[home.length()] == '/')
            return "~" + real_filename.substr(home.length());
    }

    return filename.str();
}

StringView tmpdir()
{
    StringView tmpdir = getenv("TMPDIR");
    if (not tmpdir.empty())
        return tmpdir.back() == '/' ? tmpdir.substr(ByteCount{0}, tmpdir.length() - 1) : tmpdir;
    return "/tmp";
}

// The HOME variable comes first, then the password entry of the effective user; the result is
// empty when there is neither. The view points into storage that a later environment change or
// getpwuid call may overwrite.
StringView homedir()
{
    StringView home = getenv("HOME");
    if (home.empty())
    {
        const passwd* pw = getpwuid(geteuid());
        return pw ? StringView{pw->pw_dir} : StringView{};
    }
    return home;
}

namespace
{

// A zero-timeout readiness test. Descriptors beyond the reach of an fd_set are
// polled instead, with the same meaning, rather than overflowing the set.
bool fd_ready(int fd, bool write)
{
    // A closed (negative) descriptor is never ready, and FD_SET of one is undefined.
    if (fd < 0) return false;
    if (fd >= FD_SETSIZE)
    {
        pollfd pfd{fd, short(write ? POLLOUT : POLLIN), 0};
        // A hangup or an error counts as ready because the next read or write returns at once
        // instead of blocking.
        return poll(&pfd, 1, 0) == 1 and
               (pfd.revents & (POLLHUP | POLLERR | (write ? POLLOUT : POLLIN))) != 0;
    }

    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv{0, 0};
    return select(fd + 1, write ? nullptr : &fds, write ? &fds : nullptr, nullptr, &tv) == 1;
}

} // namespace

bool fd_readable(int fd)
{
    return fd_ready(fd, false);
}

bool fd_writable(int fd)
{
    return fd_ready(fd, true);
}

String read_fd(int fd, bool text)
{
    String content;
    constexpr size_t bufsize = 256;
    char buf[bufsize];
    while (true)
    {
        ssize_t size = read(fd, buf, bufsize);
        if (size == -1) throw file_access_error(fd, strerror(errno));
        if (size == 0) break;

        if (text)
        {
            ssize_t beg = 0;
            for (ssize_t pos = 0; pos < size; ++pos)
            {
                // Each carriage return is dropped, not just one before a newline, so a pair split
                // between two reads needs no special care.
                if (buf[pos] == '\r')
                {
                    content.append(buf + beg, (int)(pos - beg));
                    beg = pos + 1;
                }
            }
            content.append(buf + beg, (int)(size - beg));
        }
        else
            content.append(buf, (int)size);
    }
    return content;
}

String read_file(StringView filename, bool text)
{
    int fd = open(filename.zstr(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) throw file_access_error(filename, strerror(errno));
    auto close_fd = on_scope_end([fd] { close(fd); });
    return read_fd(fd, text);
}

// O_NONBLOCK keeps the open of a fifo without a writer from hanging. m_filename must be declared
// before m_fd, whose initialiser uses it.
FileReader::FileReader(StringView filename)
    : m_filename{filename}, m_fd{open(m_filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)}
{
    if (m_fd == -1) throw file_access_error(filename, strerror(errno));
    fstat(m_fd, &m_status);
    if (S_ISDIR(m_status.st_mode))
    {
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        close(m_fd);
        throw file_access_error(filename, "is a directory");
    }
}

FileReader::~FileReader()
{
    close(m_fd);
}

// Loops over short reads, so a count below size means the end of the file was reached. pread takes
// an explicit offset and leaves the descriptor's position alone.
size_t FileReader::read(off_t offset, char* buffer, size_t size)
{
    if (offset == 0 and MappedFile::opened_hook) MappedFile::opened_hook(m_fd);
    size_t done = 0;
    while (done < size)
    {
        const ssize_t res = ::pread(m_fd, buffer + done, size - done, offset + (off_t)done);
        if (res < 0 and errno == EINTR) continue;
        if (res < 0) throw file_access_error(m_filename, strerror(errno));
        if (res == 0) break;
        done += (size_t)res;
    }
    return done;
}

MappedFile::MappedFile(StringView filename)
{
    FileReader file{filename};
    st = file.status();

    // Too big to view: operator StringView says so, without reading it all.
    if (st.st_size <= 0 or st.st_size > std::numeric_limits<int>::max()) return;

    // Read, not mapped: a mapping faults (SIGBUS) on the pages of a file that
    // another program cuts while the text is made from it.
    char* buffer;
    // Below largest_read the bytes go into a string, otherwise into an anonymous mapping, which is
    // tied to no file.
    if (st.st_size < largest_read)
    {
        m_copy.resize(ByteCount{(int)st.st_size}, 0);
        buffer = m_copy.data();
    }
    else
    {
        // Kept apart from st_size, which shrinks below if the file was cut, while munmap needs the
        // full length.
        m_mapping_size = (size_t)st.st_size;
        void* mapping = mmap(nullptr, m_mapping_size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) throw file_access_error(filename, strerror(errno));
        buffer = static_cast<char*>(mapping);
        mapped = true;
    }

    size_t done = 0;
    try
    {
        done = file.read(0, buffer, (size_t)st.st_size);
    }
    catch (...)
    {
        if (mapped) munmap(buffer, m_mapping_size);
        throw;
    }
    // A file cut meanwhile is what there was to read.
    st.st_size = (off_t)done;
    // The mapping's start is kept even when nothing was read, to be unmapped.
    data = done != 0 or mapped ? buffer : nullptr;
}

MappedFile::~MappedFile()
{
    if (mapped) munmap(const_cast<char*>(data), m_mapping_size);
}

MappedFile::operator StringView() const
{
    if (st.st_size > std::numeric_limits<int>::max()) throw runtime_error("file is too big");
    return {data, (int)st.st_size};
}

bool file_exists(StringView filename)
{
    struct stat st;
    return stat(filename.zstr(), &st) == 0;
}

bool regular_file_exists(StringView filename)
{
    struct stat st;
    return stat(filename.zstr(), &st) == 0 and S_ISREG(st.st_mode);
}

namespace
{

// Counts the control-c's; a blocked write compares it before and after its
// urgent passes, in which the client reads the keys.
size_t write_interrupts = 0;

// A count needs no reset, and nested writes each compare it with their own starting value, so one
// interrupt reaches them all.
void throw_if_interrupted(size_t interrupts_before)
{
    if (write_interrupts != interrupts_before) throw cancel{};
}

// Waits, serving urgent events, until fd can take more bytes. A temporary
// urgent watcher puts fd in the wait set, so the pass sleeps instead of
// spinning until fd or another urgent registration is ready.
void wait_writable(int fd)
{
    if (fd < FD_SETSIZE)
    {
        // The callback is empty: the watcher is there to wake the pass, and the caller then tries
        // its write again.
        FDWatcher watcher{fd, FdEvents::Write, EventMode::Urgent,
                          [](FDWatcher&, FdEvents, EventMode) {}};
        EventManager::instance().handle_next_events(EventMode::Urgent);
        return;
    }
    // Beyond the reach of the wait sets: look for writability on our own, a
    // little at a time, serving urgent events in between.
    pollfd pfd{fd, POLLOUT, 0};
    poll(&pfd, 1, 1);
    EventManager::handle_urgent_events();
}

} // namespace

// Returns once all data is written, or throws. With force_blocking the descriptor's flags stay as
// they are and EAGAIN is an error; without it, a full pipe lets urgent events run until there is
// room.
template <bool force_blocking>
void write(int fd, StringView data)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    // Files this process opened are non-blocking already: no calls to spare.
    const bool set_non_blocking =
        not force_blocking and EventManager::has_instance() and not(flags & O_NONBLOCK);
    if (set_non_blocking) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // The flags belong to the open file description, which other processes may share, so they are
    // put back when write returns and when it throws.
    auto restore_flags = on_scope_end(
        [&]
        {
            if (set_non_blocking) fcntl(fd, F_SETFL, flags);
        });

    const size_t interrupts = write_interrupts;
    while (not data.empty())
    {
        const ssize_t res = ::write(fd, data.data(), (size_t)(int)data.length());
        if (res == -1)
        {
            if (not force_blocking and errno == EAGAIN and EventManager::has_instance())
            {
                // The check follows the wait because the interrupting key is read during that
                // pass.
                wait_writable(fd);
                throw_if_interrupted(interrupts);
                continue;
            }
            throw file_access_error(fd, strerror(errno));
        }
        data = data.substr(ByteCount{(int)res});
    }
}
template void write<true>(int fd, StringView data);
template void write<false>(int fd, StringView data);

// Returns a descriptor that the caller must close, or -1 with errno set. Throws cancel when
// interrupted while it waits for a fifo's reader.
int create_file(const char* filename, bool truncate)
{
    int flags = O_CREAT | O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    if (EventManager::has_instance()) flags |= O_NONBLOCK;

    int fd;
    using namespace std::chrono_literals;
    const size_t interrupts = write_interrupts;
    // A fifo opened without blocking fails until a reader shows up.
    while ((fd = open(filename, flags, 0644)) == -1 and errno == ENXIO and
           EventManager::has_instance())
    {
        // There is no descriptor yet to watch for the reader, so the open is retried after a pass
        // that waits at most 1 ms.
        EventManager::instance().handle_next_events(EventMode::Urgent, nullptr,
                                                    EventManager::Nanoseconds{1ms});
        throw_if_interrupted(interrupts);
    }

    return fd;
}

// This just counts; the blocked write throws cancel itself after its pass returns. With no write
// waiting it has no effect, as later writes start from the new count.
void interrupt_blocked_writes()
{
    ++write_interrupts;
}

void write_to_file(StringView filename, StringView data)
{
    int fd = create_file(filename.zstr());
    if (fd == -1) throw file_access_error(filename, strerror(errno));
    auto close_fd = on_scope_end([fd] { close(fd); });
    write(fd, data);
}

String hidden_temp_name(StringView name, StringView tag)
{
    // The longest name a directory entry takes on the usual file systems.
    constexpr ByteCount longest = 255;
    // The dot takes 1 byte and the X's 6, so a tag of 5 bytes leaves 243 for the name.
    const ByteCount room = longest - 1 - tag.length() - 6;
    if (name.length() > room)
    {
        // The loop below looks at the first byte left out: a continuation byte there means the cut
        // splits a character, so it moves back to the lead byte.
        ByteCount cut = std::max(room, ByteCount{0});
        // Never half a UTF-8 sequence: the name stays readable.
        while (cut > 0 and (name[cut] & 0xC0) == 0x80) --cut;
        name = name.substr(ByteCount{0}, cut);
    }
    return format(".{}{}XXXXXX", name, tag);
}

int open_temp_file(StringView filename, char (&buffer)[4096])
{
    // Links are resolved first, so the temporary file lands beside the file a link leads to, not
    // beside the link.
    String path = real_path(filename);
    auto [dir, file] = split_path(path);
    const String name = hidden_temp_name(file, ".jex.");

    if (dir.empty())
        format_to(buffer, "{}", name);
    else
        format_to(buffer, "{}/{}", dir, name);

    return mkostemp(buffer, O_CLOEXEC);
}

int open_temp_file(StringView filename)
{
    char buffer[4096];
    return open_temp_file(filename, buffer);
}

void make_directory(StringView dir, mode_t mode)
{
    auto make_if_needed = [&](StringView dirname)
    {
        struct stat st;
        if (stat(dirname.zstr(), &st) == 0)
        {
            if (not S_ISDIR(st.st_mode))
                throw runtime_error(
                    format("cannot make directory, '{}' exists but is not a directory", dirname));
            return;
        }

        // mkdir reduces its mode by the umask, so the umask is cleared to get exactly mode. It is
        // process-wide and is restored also when mkdir fails.
        auto old_mask = umask(0);
        auto restore_mask = on_scope_end([old_mask] { umask(old_mask); });
        if (mkdir(dirname.zstr(), mode) != 0)
            throw runtime_error(format("mkdir failed for directory '{}' errno {}", dirname, errno));
    };

    // Starts at the second character so that a leading slash does not yield an empty name. For
    // "/a/b" the loop makes /a, and the call after it makes /a/b.
    for (auto it = dir.begin() + 1, end = dir.end(); it < end; ++it)
    {
        if (*it == '/') make_if_needed(StringView{dir.begin(), it});
    }
    make_if_needed(dir);
}

String find_file(StringView filename, StringView buf_dir, ArrayView<const String> paths)
{
    if (filename.starts_with("/")) return regular_file_exists(filename) ? filename.str() : String{};
    if (filename.starts_with("~/"))
    {
        String candidate = parse_filename(filename);
        return regular_file_exists(candidate) ? candidate : String{};
    }

    for (auto& path : paths)
    {
        String candidate = parse_filename(path, buf_dir);
        // An empty search path gets no slash, so the name is looked up in the working directory
        // rather than the root.
        if (not candidate.empty() and candidate.back() != '/') candidate += "/";
        candidate += filename;
        if (regular_file_exists(candidate)) return candidate;
    }
    return {};
}

namespace
{

// Calls callback(entry, path) for each entry of dirname ("./" when empty)
// with a non-empty name, path being the entry's path formatted in buffer.
void for_each_entry(StringView dirname, char (&buffer)[4097],
                    FunctionRef<void(const dirent&, const char*)> callback)
{
    // The buffer holds the directory's name just until opendir; each entry's path then overwrites
    // it, so a callback may reuse the buffer too.
    StringView dirname_zstr = dirname.empty() ? StringView{"./"} : format_to(buffer, "{}", dirname);
    DIR* dir = opendir(dirname_zstr.data());
    if (not dir) return;
    auto close_dir = on_scope_end([dir] { closedir(dir); });

    auto fmt_str = (dirname.empty() or dirname.back() == '/') ? "{}{}" : "{}/{}";
    while (dirent* entry = readdir(dir))
    {
        StringView filename = entry->d_name;
        if (filename.empty()) continue;
        format_to(buffer, fmt_str, dirname, filename);
        callback(*entry, buffer);
    }
}

} // namespace

void list_files(StringView dirname, FunctionRef<void(StringView, const struct stat&)> callback)
{
    char buffer[4097];
    for_each_entry(dirname, buffer, [&](const dirent& entry, const char* path) {
        struct stat st;
        if (stat(path, &st) != 0) return;
        StringView filename = entry.d_name;
        if (S_ISDIR(st.st_mode)) filename = format_to(buffer, "{}/", filename);
        callback(filename, st);
    });
}

// Avoids list_files' stat of each entry: beyond one probe of the directory, stat is called just
// for entries whose type readdir does not settle.
void list_file_names(StringView dirname, FunctionRef<void(StringView)> callback)
{
    char buffer[4097];
    // Entries of a directory that cannot be searched cannot be stat'ed:
    // list_files gives none of them.
    bool searchable = false;
    bool probed = false;
    for_each_entry(dirname, buffer, [&](const dirent& entry, const char* path) {
        struct stat st;
        if (not probed)
        {
            probed = true;
            char probe[4097];
            auto fmt_str = (dirname.empty() or dirname.back() == '/') ? "{}{}" : "{}/{}";
            searchable = stat(format_to(probe, fmt_str, dirname, ".").data(), &st) == 0;
        }
        if (not searchable) return;

        bool is_dir = false;
#ifdef _DIRENT_HAVE_D_TYPE
        // A link's type says nothing about its target, so links are left to stat, which follows
        // them.
        const bool type_known = entry.d_type != DT_UNKNOWN and entry.d_type != DT_LNK;
        if (type_known) is_dir = entry.d_type == DT_DIR;
#else
        const bool type_known = false;
#endif
        if (not type_known)
        {
            if (stat(path, &st) != 0) return;
            is_dir = S_ISDIR(st.st_mode);
        }
        StringView filename = entry.d_name;
        if (is_dir) filename = format_to(buffer, "{}/", filename);
        callback(filename);
    });
}

timespec get_fs_timestamp(StringView filename)
{
    struct stat st;
    if (stat(filename.zstr(), &st) != 0) return InvalidTime;
    return st.st_mtim;
}

// Hashes in chunks, so the whole file is not held in memory: 100000 bytes take reads of 65536 and
// 34464. Time and size are those at opening, even if the file is cut while it is read.
FsStatus get_fs_status(StringView filename)
{
    FileReader file{filename};
    const struct stat& st = file.status();

    Murmur3Hasher hash;
    alignas(64) char buffer[65536];
    for (off_t offset = 0; offset < st.st_size;)
    {
        const size_t res =
            file.read(offset, buffer, (size_t)std::min<off_t>(st.st_size - offset, sizeof(buffer)));
        if (res == 0) break;
        hash.feed(buffer, res);
        offset += (off_t)res;
    }

    return {st.st_mtim, (size_t)st.st_size, hash.finish()};
}

String get_jex_binary_path()
{
    char buffer[2048];
    ssize_t res = readlink("/proc/self/exe", buffer, 2048);
    // readlink adds no terminating zero and truncates silently, so a result that fills the buffer
    // may be incomplete and is refused.
    if (res == -1 or res >= 2048) throw runtime_error("unable to get the executable path");
    return String{buffer, (int)res};
}

} // namespace Jexmire
