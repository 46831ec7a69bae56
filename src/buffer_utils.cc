// Column arithmetic, word boundaries, multi-range replace and history text.
#include "buffer_utils.hh"

#include "buffer_manager.hh"

#include "changes.hh"
#include "exception.hh"
#include "event_manager.hh"
#include "file.hh"
#include "format.hh"
#include "hash.hh"
#include "on_scope_end.hh"
#include "value.hh"
#include "unicode.hh"
#include "utf8.hh"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Jexmire
{

namespace
{

// Columns stop one short of the largest int rather than wrap round: on a line
// too wide to count, the positions past it share that column, and a column
// plus one still fits.
constexpr long long max_column = 2147483646;

ColumnCount advance_column(ColumnCount column, Codepoint cp, ColumnCount tabstop)
{
    const long long from = (int)column;
    const long long next =
        cp == '\t' ? (from / (int)tabstop + 1) * (int)tabstop : from + (int)codepoint_width(cp);
    return (int)std::min(next, max_column);
}

} // namespace

ColumnCount get_column(const Buffer& buffer, ColumnCount tabstop, BufferCoord coord)
{
    const StringView line = buffer[coord.line];
    const char* const end = line.end();
    const char* const stop = line.begin() + (int)std::min(coord.column, line.length());
    ColumnCount column = 0;
    for (const char* it = line.begin(); it < stop;)
        column = advance_column(column, utf8::read_codepoint(it, end), tabstop);
    return column;
}

ColumnCount column_length(const Buffer& buffer, ColumnCount tabstop, LineCount line)
{
    return get_column(buffer, tabstop, {line, 2147483647});
}

ByteCount get_byte_to_column(const Buffer& buffer, ColumnCount tabstop, DisplayCoord coord)
{
    const StringView line = buffer[coord.line];
    if (line.empty()) return 0;
    const char* it = line.begin();
    ColumnCount column = 0;
    while (it != line.end() and column < coord.column)
    {
        const char* const start = it;
        const ColumnCount next =
            advance_column(column, utf8::read_codepoint(it, line.end()), tabstop);
        if (next > coord.column) return (int)(start - line.begin());
        column = next;
    }
    return (int)(it - line.begin());
}

CharCount char_length(const Buffer& buffer, const Selection& sel)
{
    // Line by line: commands editing each selection in turn count here, and an
    // iterator would need the whole line array for each of them.
    const BufferCoord end = buffer.char_next(sel.max());
    CharCount count = 0;
    for (BufferCoord pos = sel.min(); pos < end; pos = {pos.line + 1, 0})
    {
        const StringView line = buffer[pos.line];
        const ByteCount stop = pos.line == end.line ? end.column : line.length();
        for (ByteCount column = pos.column; column < stop; ++column)
            if (utf8::is_character_start(line[column])) ++count;
    }
    return count;
}

bool is_bow(const Buffer& buffer, BufferCoord coord)
{
    const BufferIterator it = buffer.iterator_at(coord);
    if (coord != BufferCoord{0, 0} and is_word_char(utf8::prev_codepoint(it, buffer.begin())))
        return false;
    return is_word_char(utf8::codepoint(it, buffer.end()));
}

bool is_eow(const Buffer& buffer, BufferCoord coord)
{
    if (coord == BufferCoord{0, 0} or buffer.is_end(coord)) return false;
    const BufferIterator it = buffer.iterator_at(coord);
    return is_word_char(utf8::prev_codepoint(it, buffer.begin())) and
           not is_word_char(utf8::codepoint(it, buffer.end()));
}

void replace(Buffer& buffer, ArrayView<BufferRange> ranges, ConstArrayView<String> strings)
{
    size_t timestamp = buffer.timestamp();
    ForwardChangesTracker tracker;
    for (size_t i = 0; i < ranges.size(); ++i)
    {
        BufferRange& range = ranges[i];
        const StringView text =
            strings.empty() ? StringView{} : StringView{strings[std::min(i, strings.size() - 1)]};
        range = buffer.replace(tracker.get_new_coord_tolerant(range.begin),
                               tracker.get_new_coord_tolerant(range.end), text);
        tracker.update(buffer, timestamp);
    }
    buffer.check_invariant();
}

String to_string(Buffer::HistoryId id)
{
    if (id == Buffer::HistoryId::Invalid) return "-";
    return String{to_string((size_t)id)};
}

Vector<String> undo_group_as_strings(const Buffer::UndoGroup& undo_group)
{
    Vector<String> res;
    for (const Buffer::Modification& modification : undo_group)
        res.push_back(format("{}{}.{}|{}",
                             modification.type == Buffer::Modification::Insert ? "+" : "-",
                             (int)modification.coord.line, (int)modification.coord.column,
                             modification.content->strview()));
    return res;
}

Vector<String> history_as_strings(ConstArrayView<Buffer::HistoryNode> history)
{
    Vector<String> res;
    for (const Buffer::HistoryNode& node : history)
    {
        const auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(node.committed.time_since_epoch());
        res.push_back(to_string(node.parent));
        res.push_back(String{to_string((long long)(nanoseconds.count() / 1000000000))});
        res.push_back(to_string(node.redo_child));
        for (String& modification : undo_group_as_strings(node.undo_group))
            res.push_back(std::move(modification));
    }
    return res;
}

namespace
{

// Makes the lines of a text given in consecutive pieces: the lines that end
// in a piece are made from it, and its unfinished last line is left for the
// caller to pass again at the front of the next piece, or to finish().
// In Crlf mode the carriage return before each line end is dropped; should
// a line end come without one (the file changed after its line ends were
// counted), the mode becomes Lf and the carriage returns dropped so far are
// put back, so that the lines always hold the text given.
class LineMaker
{
public:
    // With `packer`, the lines are packed by it.
    LineMaker(EolFormat eolformat, size_t expected_line_count, StringData::Packer* packer)
        : m_eolformat{eolformat}, m_packer{packer}
    {
        m_lines.reserve(expected_line_count);
    }

    // Makes the lines ending in [pos, end); returns the start of the rest.
    const char* add(const char* pos, const char* end)
    {
        for (const char* eol; (eol = std::find(pos, end, '\n')) != end; pos = eol + 1)
        {
            if (m_eolformat == EolFormat::Crlf and (eol == pos or eol[-1] != '\r'))
                keep_carriage_returns();
            add_line(pos, m_eolformat == EolFormat::Crlf ? eol - 1 : eol);
        }
        return pos;
    }

    // The lines, with [pos, end) as the last one when it is not empty.
    BufferLines finish(const char* pos, const char* end) &&
    {
        if (pos != end) add_line(pos, end);
        if (m_lines.empty()) m_lines.push_back(StringData::create("\n"));
        return std::move(m_lines);
    }

    EolFormat eolformat() const { return m_eolformat; }

private:
    void add_line(const char* pos, const char* content_end)
    {
        if (m_lines.size() >= 2147483647) throw runtime_error("too many lines");
        if (content_end - pos > 2147483646) throw runtime_error("line is too long");
        const StringView content{pos, content_end};
        m_lines.push_back(m_packer ? m_packer->create(content, "\n")
                                   : StringData::create(content, "\n"));
    }

    void keep_carriage_returns()
    {
        m_eolformat = EolFormat::Lf;
        for (StringDataPtr& line : m_lines)
        {
            const StringView text = line->strview();
            line = StringData::create(text.substr(0, text.length() - 1), "\r\n");
        }
    }

    EolFormat m_eolformat;
    StringData::Packer* m_packer;
    BufferLines m_lines;
};

// The lines of a text in Lf mode (carriage returns kept).
BufferLines parse_lines(StringView text)
{
    LineMaker maker{EolFormat::Lf, 0, nullptr};
    const char* const rest = maker.add(text.begin(), text.end());
    return std::move(maker).finish(rest, text.end());
}

// Files are read a piece at a time into one buffer, never whole: the fresh
// pages of a whole copy cost more to get than to fill, and a mapping faults
// on the pages of a file that another program cuts. A first pass counts the
// line ends and finds their format, a second makes the lines; a file of one
// piece is read once. The first pass reads no further than the size at
// opening, the second no further than the first got, so that a file changed
// meanwhile gives what the second pass read.
constexpr size_t piece_size = MappedFile::largest_read;

bool starts_with_bom(const char* pos, size_t size)
{
    return size >= 3 and StringView{pos, pos + 3} == "\xEF\xBB\xBF";
}

// With `pack`, the lines are packed into shared slabs: for a buffer made from
// the file, not for a reload, which keeps only the changed lines.
template <typename Consumer>
decltype(auto) parse_file(StringView filename, bool pack, Consumer&& consumer)
{
    FileReader file{parse_filename(filename)};
    const off_t file_size = std::max<off_t>(file.status().st_size, 0);
    if (file_size > std::numeric_limits<int>::max()) throw runtime_error("file is too big");

    size_t capacity = (size_t)std::min<off_t>(file_size, piece_size);
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);

    // A "\n" counts as CR LF when "\r" comes before it in the text proper
    // (after the byte-order mark).
    off_t total = 0;
    size_t line_ends = 0;
    bool all_crlf = true;
    for (char previous = '\n'; total < file_size;)
    {
        const size_t size = file.read(total, buffer.get(),
                                      (size_t)std::min<off_t>(capacity, file_size - total));
        if (size == 0) break;
        const char* const begin =
            buffer.get() + (total == 0 and starts_with_bom(buffer.get(), size) ? 3 : 0);
        const char* const end = buffer.get() + size;
        for (const char* it = begin; (it = std::find(it, end, '\n')) != end; ++it)
        {
            ++line_ends;
            if ((it == begin ? previous : it[-1]) != '\r') all_crlf = false;
        }
        if (begin != end) previous = end[-1];
        total += (off_t)size;
    }
    const bool read_once = total <= (off_t)capacity;

    Optional<StringData::Packer> packer;
    if (pack) packer.emplace((size_t)total + 1, line_ends + 1);
    LineMaker maker{line_ends > 0 and all_crlf ? EolFormat::Crlf : EolFormat::Lf, line_ends + 1,
                    packer ? &*packer : nullptr};

    Murmur3Hasher hasher;
    ByteOrderMark bom = ByteOrderMark::None;
    off_t done = 0;
    // The start of an unfinished line, moved to the front of the buffer.
    size_t kept = 0;
    char last = '\n';
    while (done < total)
    {
        if (kept == capacity) // a line longer than the buffer
        {
            capacity = (size_t)std::min<off_t>((off_t)capacity * 2, total);
            auto larger = std::make_unique_for_overwrite<char[]>(capacity);
            memcpy(larger.get(), buffer.get(), kept);
            buffer = std::move(larger);
        }
        const size_t size =
            done == 0 and read_once
                ? (size_t)total
                : file.read(done, buffer.get() + kept,
                            (size_t)std::min<off_t>(capacity - kept, total - done));
        if (size == 0) break;
        hasher.feed(buffer.get() + kept, size);
        const char* pos = buffer.get();
        const char* const end = pos + kept + size;
        if (done == 0 and starts_with_bom(pos, size))
        {
            bom = ByteOrderMark::Utf8;
            pos += 3;
        }
        done += (off_t)size;
        last = end[-1];
        const char* const rest = maker.add(pos, end);
        kept = (size_t)(end - rest);
        memmove(buffer.get(), rest, kept);
    }

    const EolFormat eolformat = maker.eolformat();
    const FinalEol finaleol = done == (bom == ByteOrderMark::Utf8 ? 3 : 0) ? FinalEol::IfNotEmpty
                              : last == '\n'                            ? FinalEol::Present
                                                                        : FinalEol::Missing;
    const FsStatus status{file.status().st_mtim, (size_t)done, hasher.finish()};
    BufferLines lines = std::move(maker).finish(buffer.get(), buffer.get() + kept);
    return consumer(std::move(lines), bom, eolformat, finaleol, status);
}

} // namespace

Buffer* create_buffer_from_string(String name, Buffer::Flags flags, StringView data)
{
    return BufferManager::instance().create_buffer(
        std::move(name), flags, parse_lines(data),
        ByteOrderMark::None, EolFormat::Lf, FinalEol::Present, {InvalidTime, 0, 0});
}

Buffer* open_file_buffer(StringView filename, Buffer::Flags flags)
{
    return parse_file(filename, true,
                      [&](BufferLines&& lines, ByteOrderMark bom, EolFormat eolformat,
                          FinalEol finaleol, FsStatus status)
                      {
                          return BufferManager::instance().create_buffer(
                              filename.str(), flags | Buffer::Flags::File, std::move(lines), bom,
                              eolformat, finaleol, status);
                      });
}

Buffer* open_or_create_file_buffer(StringView filename, Buffer::Flags flags)
{
    if (file_exists(parse_filename(filename))) return open_file_buffer(filename, flags);
    return create_buffer_from_string(filename.str(),
                                     flags | Buffer::Flags::File | Buffer::Flags::New, {});
}

void reload_file_buffer(Buffer& buffer)
{
    parse_file(buffer.name(), false,
               [&](BufferLines&& lines, ByteOrderMark bom, EolFormat eolformat, FinalEol finaleol,
                   FsStatus status)
               { buffer.reload(std::move(lines), bom, eolformat, finaleol, status); });
    buffer.flags() &= ~Buffer::Flags::New;
}

void write_buffer_to_fd(Buffer& buffer, int fd, Optional<FinalEol> finaleol)
{
    const OptionManager& options = buffer.options();
    const FinalEol final_eol = finaleol ? *finaleol : options["finaleol"].get<FinalEol>();
    const StringView eol = options["eolformat"].get<EolFormat>() == EolFormat::Crlf ? "\r\n" : "\n";
    const auto [first_head, first_tail] = buffer.line_pieces(0);
    const bool only_eol =
        buffer.line_count() == 1 and first_head.length() + first_tail.length() == 1;
    const bool last_eol = final_eol == FinalEol::Present or
                          (final_eol == FinalEol::IfNotEmpty and not only_eol);

    // Lines are read where they are held: a write allocates nothing, so that
    // it cannot run out of memory half-way through a file it has cut.
    BufferedWriter<false, 4096> writer{fd};
    if (options["BOM"].get<ByteOrderMark>() == ByteOrderMark::Utf8) writer.write("\xEF\xBB\xBF");
    for (LineCount line = 0; line < buffer.line_count(); ++line)
    {
        auto [head, tail] = buffer.line_pieces(line);
        // Without its '\n', the last byte of the line.
        if (tail.empty())
            head = head.substr(ByteCount{0}, head.length() - 1);
        else
            tail = tail.substr(ByteCount{0}, tail.length() - 1);
        writer.write(head);
        writer.write(tail);
        if (line + 1 < buffer.line_count() or last_eol) writer.write(eol);
    }
}

namespace
{

// A new hidden file beside `filename` in the directory the name gives: the
// directory is resolved, the last component is not, so a rename onto the name
// stays on one file system even when the name is a link to another one.
int open_replacement_file(StringView filename, String& temp_name)
{
    auto [dir, file] = split_path(filename);
    const String directory = real_path(dir.empty() ? StringView{"."} : dir);
    temp_name = format("{}/{}", directory, hidden_temp_name(file, ".jex."));
    return mkostemp(temp_name.data(), O_CLOEXEC);
}

[[noreturn]] void throw_errno(StringView format_text)
{
    throw runtime_error(format(format_text, strerror(errno)));
}

// Copies all the bytes of `from` to the start of `to`; false, errno set, on
// failure.
bool copy_file_bytes(int from, int to)
{
    loff_t in = 0, out = 0;
    while (true)
    {
        const ssize_t copied = copy_file_range(from, &in, to, &out, 1 << 30, 0);
        if (copied == 0) return true;
        if (copied > 0 or errno == EINTR) continue;
        if (errno != EXDEV and errno != ENOSYS and errno != EINVAL and errno != EOPNOTSUPP)
            return false;
        break;
    }
    // No copy inside the kernel between these two: through memory.
    char block[65536];
    while (true)
    {
        const ssize_t got = pread(from, block, sizeof block, in);
        if (got == 0) return true;
        if (got < 0)
        {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < got;)
        {
            const ssize_t put = pwrite(to, block + done, (size_t)(got - done), out);
            if (put < 0 and errno != EINTR) return false;
            if (put > 0) done += put, out += put;
        }
        in += got;
    }
}

constexpr const char* access_acl = "system.posix_acl_access";

// Gives the new file `fd` what decides who may read the file `like` (its
// status; read through `like_fd`, or by `like_name` when that is -1): its
// owner and group as far as this process may set them, its permission bits
// among `bits`, and its access ACL. A new file is never readable by someone
// the original keeps out: when the group stays another one, its bits go (with
// an ACL, that masks every entry but the owner's and the others'); when the
// ACL cannot be carried, only the owner keeps any bit; an ACL the new file
// got from its directory's default goes. False, errno set, when the bits
// cannot be set.
bool take_access(int fd, const struct stat& like, mode_t bits, int like_fd, const char* like_name)
{
    mode_t mode = like.st_mode & bits;
    if (fchown(fd, like.st_uid, like.st_gid) < 0 and fchown(fd, (uid_t)-1, like.st_gid) < 0)
    {
        struct stat st;
        if (fstat(fd, &st) < 0 or st.st_gid != like.st_gid) mode &= ~(mode_t)070;
    }

    auto read_acl = [&](void* value, size_t size)
    {
        return like_fd >= 0 ? fgetxattr(like_fd, access_acl, value, size)
                            : getxattr(like_name, access_acl, value, size);
    };
    bool acl_carried = false;
    const ssize_t size = read_acl(nullptr, 0);
    if (size < 0)
        // No ACL, or a file system without them: the bits say it all.
        acl_carried =
            (errno == ENODATA or errno == EOPNOTSUPP) and
            (fremovexattr(fd, access_acl) == 0 or errno == ENODATA or errno == EOPNOTSUPP);
    else if (size <= 65536)
    {
        char acl[65536];
        const ssize_t got = read_acl(acl, sizeof acl);
        acl_carried = got >= 0 and fsetxattr(fd, access_acl, acl, (size_t)got, 0) == 0;
    }
    if (not acl_carried) mode &= ~(mode_t)077;
    // After the ACL, whose mask the group bits then set.
    return fchmod(fd, mode) == 0;
}

// The text a regular file had before it is overwritten in place, kept in a
// hidden file beside it until the new text is all written, so that no failure
// and no kill leaves the file with neither text.
struct OldText
{
    String name;
    int fd = -1;
    off_t size = 0;

    void drop()
    {
        if (fd < 0) return;
        unlink(name.c_str());
        close(fd);
        fd = -1;
    }
};

// Copies the text of `filename` (described by `st`) aside. Throws, leaving the
// file untouched and no copy, when it cannot. The page cache outlives a killed
// process; a write asked to survive a system crash syncs the copy before the
// file is touched, which costs more than the copy itself.
OldText keep_old_text(StringView filename, const struct stat& st, bool sync)
{
    const String real = real_path(filename);
    auto [dir, file] = split_path(real);
    OldText old{format("{}{}", dir, hidden_temp_name(file, ".jex-old.")), -1, st.st_size};
    auto fail = [&](int error)
    {
        old.drop();
        String reason = strerror(error);
        // A full disk: say what the user can do about it.
        if (error == ENOSPC or error == EDQUOT)
            reason = format("{}: make room for a copy of the file ({} bytes), or write it with "
                            "'write -method replace', which needs room for the new text only",
                            reason, (size_t)st.st_size);
        throw file_access_error(
            filename,
            format("cannot keep a copy of its text before the write, so it is left unchanged: {}",
                   reason));
    };

    try
    {
        const int source = open(real.c_str(), O_RDONLY | O_CLOEXEC);
        if (source < 0) fail(errno);
        auto close_source = on_scope_end([&] { close(source); });
        struct stat source_st;
        if (fstat(source, &source_st) < 0) fail(errno);
        // Another file took the name meanwhile.
        if (source_st.st_dev != st.st_dev or source_st.st_ino != st.st_ino) fail(EBUSY);

        int fd = mkostemp(old.name.data(), O_CLOEXEC);
        if (fd >= 0)
        {
            old.fd = fd;
            take_access(old.fd, st, 0777, source, nullptr);
        }
        else if (errno == EACCES or errno == EPERM or errno == EROFS or errno == ENAMETOOLONG)
        {
            // A writable file in a directory this process may not add to (or
            // whose path is too long for one more name): the copy goes to
            // the temporary directory instead, readable by its owner only
            // (mkostemp's 0600), as it leaves the file's directory.
            old.name = format("{}/{}", tmpdir(), hidden_temp_name(file, ".jex-old."));
            fd = mkostemp(old.name.data(), O_CLOEXEC);
            if (fd < 0) fail(errno);
            old.fd = fd;
        }
        else
            fail(errno);
        if (not copy_file_bytes(source, old.fd) or (sync and fsync(old.fd) < 0)) fail(errno);
    }
    catch (...)
    {
        old.drop();
        throw;
    }
    return old;
}

// Puts the old text back into the file itself, so that it keeps its inode,
// owner, mode and links; `fd` is the file open for writing, or -1.
bool restore_old_text(OldText& old, StringView filename, int fd)
{
    const int target = fd >= 0 ? fd : open(filename.zstr(), O_WRONLY | O_CLOEXEC);
    if (target < 0) return false;
    const bool restored = copy_file_bytes(old.fd, target) and ftruncate(target, old.size) == 0;
    if (target != fd) close(target);
    return restored;
}

// The message of a write error, naming the file rather than its descriptor.
String write_error_text(const runtime_error& error, int fd)
{
    StringView text = error.what();
    const String descriptor = format("fd {}: ", fd);
    if (text.substr(0, descriptor.length()) == descriptor) text = text.substr(descriptor.length());
    return text.str();
}

} // namespace

void write_buffer_to_file(Buffer& buffer, StringView filename, WriteMethod method, WriteFlags flags,
                          Optional<FinalEol> finaleol)
{
    const bool force = (bool)(flags & WriteFlags::Force);
    const bool replace = method == WriteMethod::Replace;
    const String path = filename.str();

    struct stat st;
    bool permissions_changed = false;
    bool replacing = false;
    String temp_name;
    int fd = -1;
    if ((force or replace) and stat(path.c_str(), &st) == 0 and S_ISREG(st.st_mode))
    {
        if (force)
        {
            if (chmod(path.c_str(), st.st_mode | S_IWUSR) < 0)
                throw_errno("unable to change file permissions: {}");
            permissions_changed = true;
        }
        if (replace)
        {
            try
            {
                fd = open_replacement_file(filename, temp_name);
            }
            catch (...)
            {
                if (permissions_changed) chmod(path.c_str(), st.st_mode);
                throw;
            }
            replacing = true;
        }
    }
    // In place, the file is truncated only once its text is safe.
    if (not replacing) fd = create_file(path.c_str(), false);

    OldText old;
    bool fd_open = fd >= 0;
    bool truncated = false;
    bool undone = false;
    // Every failure, whatever it is, puts back the file's text and mode and
    // drops the temporary file and the descriptors. False when the old text
    // could not be put back: it stays in its copy.
    auto undo = [&]
    {
        undone = true;
        const int saved_errno = errno;
        bool restored = true;
        if (replacing and fd >= 0) unlink(temp_name.c_str());
        if (truncated)
        {
            restored = restore_old_text(old, filename, fd_open ? fd : -1);
            if (restored) old.drop();
            // What the write itself left is no change from outside.
            if (buffer.flags() & Buffer::Flags::File)
            {
                try
                {
                    const String real_filename = real_path(filename);
                    if (real_path(buffer.name()) == real_filename)
                    {
                        const FsStatus left = get_fs_status(real_filename);
                        const FsStatus& known = buffer.fs_status();
                        if (old.fd >= 0 or
                            (left.file_size == known.file_size and left.hash == known.hash))
                            buffer.set_fs_status(left);
                    }
                }
                catch (...)
                {
                }
            }
        }
        else
            old.drop();
        if (fd_open) close(fd);
        fd_open = false;
        if (old.fd >= 0) close(old.fd);
        old.fd = -1;
        if (permissions_changed) chmod(path.c_str(), st.st_mode);
        errno = saved_errno;
        return restored;
    };
    auto fail = [&](auto&& error) -> void
    {
        if (not undo())
            error.set_what(format("{}; its previous text is kept in '{}'", error.what(), old.name));
        throw error;
    };
    auto close_fd = [&]
    {
        fd_open = false;
        if (close(fd) < 0) fail(file_access_error(filename, strerror(errno)));
    };

    try
    {
        if (fd < 0) fail(file_access_error(filename, strerror(errno)));

        if (not replacing)
        {
            struct stat target;
            if (fstat(fd, &target) < 0) fail(file_access_error(filename, strerror(errno)));
            if (S_ISREG(target.st_mode) and target.st_size > 0)
            {
                try
                {
                    old = keep_old_text(filename, target, (bool)(flags & WriteFlags::Sync));
                }
                catch (runtime_error& error)
                {
                    fail(error);
                }
                truncated = true;
                if (ftruncate(fd, 0) < 0) fail(file_access_error(filename, strerror(errno)));
            }
        }

        try
        {
            write_buffer_to_fd(buffer, fd, finaleol);
        }
        catch (cancel& interrupted)
        {
            // A wait for a pipe given up: the text still goes back.
            fail(interrupted);
        }
        catch (runtime_error& error)
        {
            fail(file_access_error(filename, write_error_text(error, fd)));
        }

        // A descriptor that cannot be synced (a pipe, a device) is no failure.
        if ((flags & WriteFlags::Sync) and fsync(fd) < 0 and errno != EINVAL and errno != EROFS)
            fail(file_access_error(filename, strerror(errno)));

        if (replacing)
        {
            // Whoever the file let read it, and no one else, reads its
            // replacement.
            if (geteuid() == 0 and fchown(fd, st.st_uid, st.st_gid) < 0)
                fail(runtime_error(
                    format("unable to set replacement file ownership: {}", strerror(errno))));
            if (not take_access(fd, st, 07777, -1, path.c_str()))
                fail(runtime_error(
                    format("unable to set replacement file permissions: {}", strerror(errno))));
            close_fd();
            if (rename(temp_name.c_str(), path.c_str()) < 0)
                fail(runtime_error("replacing file failed"));
        }
        else
        {
            close_fd();
            old.drop();
            truncated = false;
        }
    }
    catch (...)
    {
        if (not undone) undo();
        throw;
    }

    if (not replacing and permissions_changed and chmod(path.c_str(), st.st_mode) < 0)
        throw_errno("unable to restore file permissions: {}");

    if (buffer.flags() & Buffer::Flags::File)
    {
        const String real_filename = real_path(filename);
        if (real_path(buffer.name()) == real_filename)
            buffer.notify_saved(get_fs_status(real_filename));
    }
}

void write_file_aside(StringView filename, StringView like_name, const struct stat& like,
                      FunctionRef<void(int fd)> write_text)
{
    String temp_name;
    const int fd = open_replacement_file(filename, temp_name);
    if (fd < 0) throw file_access_error(filename, strerror(errno));
    bool fd_open = true;
    try
    {
        take_access(fd, like, 0777, -1, String{like_name}.c_str());
        try
        {
            write_text(fd);
        }
        catch (runtime_error& error)
        {
            throw file_access_error(filename, write_error_text(error, fd));
        }
        fd_open = false;
        if (close(fd) < 0) throw file_access_error(filename, strerror(errno));
        // A link at the name is replaced, never written through.
        if (rename(temp_name.c_str(), filename.zstr()) < 0)
            throw file_access_error(filename, strerror(errno));
    }
    catch (...)
    {
        if (fd_open) close(fd);
        unlink(temp_name.c_str());
        throw;
    }
}

String write_buffer_to_backup_file(Buffer& buffer)
{
    // Emergency path, often taken when memory ran out: the lines are written
    // from where they are held through a fixed buffer. A backup is whole or
    // removed; an error of any kind gives the next place, and the next
    // buffer, their chance.
    auto attempt = [&](String& name, String& error)
    {
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
        {
            error = format("none can be made ({})", strerror(errno));
            return false;
        }
        try
        {
            write_buffer_to_fd(buffer, fd, {});
        }
        catch (runtime_error& failure)
        {
            error = write_error_text(failure, fd);
        }
        catch (...)
        {
            error = "out of memory";
        }
        if (close(fd) < 0 and error.empty()) error = strerror(errno);
        if (error.empty()) return true;
        unlink(name.c_str());
        error = format("one could not be written whole ({}) and was removed", error);
        return false;
    };

    const String real = real_path(buffer.name());
    auto [dir, file] = split_path(real);
    const String hidden = hidden_temp_name(file, ".jex.");
    String beside = format("{}{}", dir, hidden), beside_error;
    if (attempt(beside, beside_error)) return {};
    String fallback = format("{}/{}", tmpdir(), hidden), fallback_error;
    if (attempt(fallback, fallback_error))
        return format("{}: unsaved text backed up to '{}'; beside the file, {}", buffer.name(),
                      fallback, beside_error);
    return format("{}: unsaved text not backed up: beside the file, {}; in '{}', {}",
                  buffer.name(), beside_error, tmpdir(), fallback_error);
}

namespace
{

ValueId fifo_watcher_id()
{
    static const ValueId id = get_free_value_id();
    return id;
}

// Feeds a fifo buffer from its descriptor; owned by the buffer's values, and
// closes the descriptor when it goes.
class FifoWatcher : public FDWatcher
{
public:
    static constexpr int buffer_size = 2048;
    static constexpr int max_loop = 1024;
    // Lines shorter than this are cheap to copy at every wake-up.
    static constexpr ByteCount min_held_line = 64 * 1024;
    // How long held text waits for more of its line once the stream pauses.
    static constexpr std::chrono::milliseconds held_text_wait{20};

    FifoWatcher(int fd, Buffer& buffer, AutoScroll scroll)
        : FDWatcher(fd, FdEvents::Read, EventMode::Normal,
                    [](FDWatcher& watcher, FdEvents, EventMode mode)
                    {
                        if (mode == EventMode::Normal)
                            static_cast<FifoWatcher&>(watcher).read_fifo();
                    }),
          m_buffer(buffer), m_scroll(scroll),
          m_held_timer(TimePoint::max(), [this](Timer&) { insert_held(); }, EventMode::Normal)
    {
    }

    ~FifoWatcher()
    {
        close_fd();
        m_buffer.run_hook_in_own_context(Hook::BufCloseFifo, "");
        if (not m_buffer.values().contains(fifo_watcher_id()))
            m_buffer.flags() &= ~(Buffer::Flags::Fifo | Buffer::Flags::NoUndo);
    }

    void read_fifo();

private:
    BufferCoord insert_position() const;
    bool hold_text(bool read_newline) const;
    void insert_held();

    Buffer& m_buffer;
    AutoScroll m_scroll;
    bool m_had_trailing_newline = false;
    // The first portion replaces the buffer's placeholder line; a buffer
    // that holds a single empty line later on holds a line of the stream.
    bool m_first_portion = true;
    // Bytes read but not yet in the buffer: the tail of a long line that is
    // still coming (see hold_text).
    String m_held;
    Timer m_held_timer;
};

BufferCoord FifoWatcher::insert_position() const
{
    const BufferCoord last = m_buffer.back_coord();
    if (last == BufferCoord{0, 0})
        return m_scroll == AutoScroll::Yes ? BufferCoord{0, 0} : m_buffer.end_coord();
    return m_scroll == AutoScroll::No and m_had_trailing_newline ? m_buffer.end_coord() : last;
}

// Inserting into a line copies the whole line, so a long line fed a portion
// at a time would cost the square of its length. While the stream keeps
// coming, a portion without a line end waits until it is at least as long as
// the line it joins: each byte is then copied a bounded number of times.
bool FifoWatcher::hold_text(bool read_newline) const
{
    if (read_newline or m_held.empty()) return false;
    const BufferCoord pos = insert_position();
    if (m_buffer.is_end(pos)) return false;
    const ByteCount line_length = m_buffer[pos.line].length();
    return line_length >= min_held_line and m_held.length() < line_length;
}

void FifoWatcher::read_fifo()
{
    bool closed = false;
    bool read_newline = false;
    char data[buffer_size];
    for (int loop = 0; loop < max_loop; ++loop)
    {
        ssize_t count;
        do count = ::read(fd(), data, buffer_size);
        while (count < 0 and errno == EINTR);
        // Nothing there yet: the stream goes on, this wake-up ends.
        if (count < 0 and (errno == EAGAIN or errno == EWOULDBLOCK)) break;
        if (count <= 0)
        {
            closed = true;
            break;
        }
        m_held.append(data, (int)count);
        read_newline = read_newline or memchr(data, '\n', (size_t)count);
        if (not fd_readable(fd())) break;
    }

    if (not closed and hold_text(read_newline))
        // A stream that pauses shows what it sent soon after.
        m_held_timer.set_next_date(Clock::now() + held_text_wait);
    else
        insert_held();

    if (closed)
    {
        // Out of the map first, so the watcher knows its stream ended; `this`
        // goes with it.
        Value watcher = std::move(m_buffer.values()[fifo_watcher_id()]);
        m_buffer.values().remove(fifo_watcher_id());
    }
}

void FifoWatcher::insert_held()
{
    m_held_timer.disable();
    if (m_held.empty()) return;
    const String text = std::move(m_held);
    m_held = String{};

    Buffer& buffer = m_buffer;
    const Buffer::Flags flags = buffer.flags();
    buffer.flags() &= ~Buffer::Flags::ReadOnly;
    auto restore_flags = on_scope_end([&] { buffer.flags() = flags; });

    const bool first_state = std::exchange(m_first_portion, false);
    const BufferRange inserted = buffer.insert(insert_position(), text);
    BufferCoord start = inserted.begin;
    const bool have_trailing_newline = text.back() == '\n';

    if (m_scroll != AutoScroll::Yes)
    {
        if (first_state)
        {
            buffer.erase({0, 0}, buffer[0] == "\n" ? BufferCoord{1, 0} : BufferCoord{0, 1});
            if (m_scroll == AutoScroll::NotInitially and have_trailing_newline)
                buffer.insert(buffer.end_coord(), "\n");
            start.line = std::max(start.line - 1, LineCount{0});
        }
        else if (m_scroll == AutoScroll::No and not m_had_trailing_newline and
                 have_trailing_newline)
            buffer.erase(buffer.prev(inserted.end), inserted.end);
    }
    m_had_trailing_newline = have_trailing_newline;
    restore_flags.trigger();

    BufferCoord end;
    const LineCount last_line = buffer.line_count() - 1;
    if (m_scroll == AutoScroll::No and m_had_trailing_newline)
        end = buffer.back_coord();
    else if (buffer[last_line] == "\n" and last_line > 0)
        end = {last_line - 1, buffer[last_line - 1].length() - 1};
    else
        end = buffer.char_prev(buffer.back_coord());
    buffer.run_hook_in_own_context(
        Hook::BufReadFifo,
        selection_to_string(ColumnType::Byte, buffer, Selection{start, end}, 8));
}

} // namespace

Buffer* create_fifo_buffer(String name, int fd, Buffer::Flags flags, AutoScroll scroll)
{
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    BufferManager& manager = BufferManager::instance();
    Buffer* buffer = manager.get_buffer_ifp(name);
    if (buffer)
    {
        // Its unsaved text would go with no way back.
        if ((buffer->flags() & Buffer::Flags::File) and buffer->is_modified())
            throw runtime_error(format("buffer '{}' is modified", buffer->name()));
        buffer->flags() |= flags | Buffer::Flags::NoUndo;
        buffer->values().clear();
        BufferLines lines;
        lines.push_back(StringData::create("\n"));
        buffer->reload(std::move(lines), ByteOrderMark::None, EolFormat::Lf, FinalEol::Present,
                       {InvalidTime, 0, 0});
        manager.make_latest(*buffer);
    }
    else
    {
        BufferLines lines;
        lines.push_back(StringData::create("\n"));
        buffer = manager.create_buffer(
            std::move(name), flags | Buffer::Flags::Fifo | Buffer::Flags::NoUndo, std::move(lines),
            ByteOrderMark::None, EolFormat::Lf, FinalEol::Present, {InvalidTime, 0, 0});
    }

    buffer->values()[fifo_watcher_id()] = Value{TypeTag<FifoWatcher>{}, fd, *buffer, scroll};
    buffer->flags() = flags | Buffer::Flags::Fifo | Buffer::Flags::NoUndo;
    buffer->run_hook_in_own_context(Hook::BufOpenFifo, buffer->name());
    return buffer;
}

String generate_buffer_name(StringView pattern)
{
    BufferManager& manager = BufferManager::instance();
    for (int i = 0;; ++i)
    {
        String name = format(pattern, i);
        if (not manager.get_buffer_ifp(name)) return name;
    }
}

} // namespace Jexmire
