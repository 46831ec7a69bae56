// Sessions over a Unix-domain socket: message encoding and decoding, the
// non-blocking sender, session paths, the server with its accepters, the
// remote user interface and the remote client.
// Depends on the event loop, files, the display types and, for the server, the
// client, buffer and command managers.
#include "remote.hh"

#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "client_manager.hh"
#include "command_manager.hh"
#include "context.hh"
#include "debug.hh"
#include "file.hh"
#include "format.hh"
#include "on_scope_end.hh"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Jexmire
{

// ---- writing --------------------------------------------------------------

MsgWriter::MsgWriter(RemoteBuffer& buffer, MessageType type)
    : m_buffer(buffer), m_start((uint32_t)buffer.size())
{
    // The header is one byte of type and four bytes of total size. The size is written as zero for
    // now, because it is known only when the writer is destroyed.
    write_raw(&type, 1);
    const uint32_t zero = 0;
    write_raw(&zero, sizeof(zero));
}

MsgWriter::~MsgWriter()
{
    // The size counts the header too, so a message without fields has size 5. A message is
    // complete only after this runs: writers live in their own scope, which must close before the
    // buffer is sent. Nothing may be erased from the front of the buffer in between, or `m_start`
    // would point elsewhere.
    const uint32_t size = (uint32_t)(m_buffer.size() - m_start);
    memcpy(m_buffer.data() + m_start + 1, &size, sizeof(size));
}

// Appends `size` bytes for the caller to fill and returns their start. The pointer is good until
// the buffer grows again, so a caller fills it before writing anything else.
char* MsgWriter::grow(size_t size)
{
    const size_t old_size = m_buffer.size();
    m_buffer.resize(old_size + size);
    return m_buffer.data() + old_size;
}

void MsgWriter::write_raw(const void* data, size_t size)
{
    // An empty text may have no storage at all.
    if (size != 0) memcpy(grow(size), data, size);
}

void MsgWriter::write_field(bool value)
{
    const char byte = value ? 1 : 0;
    write_raw(&byte, 1);
}

void MsgWriter::write_field(int value)
{
    write_raw(&value, sizeof(value));
}

void MsgWriter::write_field(uint32_t value)
{
    write_raw(&value, sizeof(value));
}

void MsgWriter::write_field(StringView value)
{
    // The length goes first as an int, then the bytes with no terminator. Integers are copied in
    // the machine's own byte order, which suits a socket whose two ends are on one machine.
    write_field((int)value.length());
    write_raw(value.data(), (size_t)(int)value.length());
}

void MsgWriter::write_field(Key key)
{
    // `read<Key>` takes the two integers in this same order.
    write_field((uint32_t)key.modifiers);
    write_field((uint32_t)key.key);
}

void MsgWriter::write_field(Color color)
{
    // Alpha comes first. `put_color` and `get_color` use the same order, and all three must change
    // together.
    const unsigned char bytes[4] = {color.a, color.r, color.g, color.b};
    write_raw(bytes, 4);
}

namespace
{

// A face is four colours' worth of bytes: foreground, background, the
// attributes as a 32-bit integer, underline.
constexpr size_t face_size = 16;

void put_color(char* out, Color color)
{
    const unsigned char bytes[4] = {color.a, color.r, color.g, color.b};
    memcpy(out, bytes, 4);
}

void put_face(char* out, Face face)
{
    put_color(out, face.fg);
    put_color(out + 4, face.bg);
    const uint32_t attributes = (uint32_t)face.attributes;
    memcpy(out + 8, &attributes, 4);
    put_color(out + 12, face.underline);
}

// Goes through unsigned char because a plain char may be signed, which would turn components above
// 127 negative on the way.
Color get_color(const char* in)
{
    unsigned char bytes[4];
    memcpy(bytes, in, 4);
    Color color;
    color.a = bytes[0];
    color.r = bytes[1];
    color.g = bytes[2];
    color.b = bytes[3];
    return color;
}

} // namespace

void MsgWriter::write_field(Face face)
{
    put_face(grow(face_size), face);
}

void MsgWriter::write_field(DisplayCoord coord)
{
    write_field((int)coord.line);
    write_field((int)coord.column);
}

void MsgWriter::write_field(BufferCoord coord)
{
    write_field((int)coord.line);
    write_field((int)coord.column);
}

void MsgWriter::write_field(const Optional<BufferCoord>& coord)
{
    // The coordinate's bytes are present only when the flag is true, so the reader has to look at
    // the flag before it goes on.
    write_field((bool)coord);
    if (coord) write_field(*coord);
}

namespace
{

// Must match what `put_atom` writes, since the buffer is grown by this amount beforehand. A text
// of 3 bytes takes 4 + 3 + 16 = 23 bytes.
size_t atom_size(StringView content)
{
    return sizeof(int) + (size_t)(int)content.length() + face_size;
}

// The atom's bytes at `out`; returns the end of what was written.
char* put_atom(char* out, StringView content, Face face)
{
    const int length = (int)content.length();
    memcpy(out, &length, sizeof(length));
    if (length != 0) memcpy(out + sizeof(length), content.data(), (size_t)length);
    put_face(out + sizeof(length) + length, face);
    return out + atom_size(content);
}

} // namespace

void MsgWriter::write_field(const DisplayAtom& atom)
{
    const StringView content = atom.content();
    put_atom(grow(atom_size(content)), content, atom.face);
}

// Lines of atoms make most of a drawn window: one growth of the buffer each.
void MsgWriter::write_field(const DisplayLine& line)
{
    const uint32_t count = (uint32_t)line.atoms().size();
    // Measures everything first, then fills it in one go. Atoms of 3 and 5 bytes make 4 + 23 + 25
    // = 52 bytes. The pointer stays valid because nothing grows the buffer between `grow` and the
    // last atom.
    size_t size = sizeof(count);
    for (auto& atom : line.atoms()) size += atom_size(atom.content());
    char* out = grow(size);
    memcpy(out, &count, sizeof(count));
    out += sizeof(count);
    for (auto& atom : line.atoms()) out = put_atom(out, atom.content(), atom.face);
}

void MsgWriter::write_field(const DisplayBuffer& display_buffer)
{
    // Sent as a plain list of lines, which the reading end takes back as a DisplayLineList.
    write_field(ConstArrayView<DisplayLine>{display_buffer.lines()});
}

// ---- reading --------------------------------------------------------------

namespace
{

void close_descriptors(cmsghdr* cmsg, size_t first)
{
    // `cmsg_len` includes the control header, so that part is taken off before counting: a length
    // of CMSG_LEN(8) means two descriptors of four bytes.
    const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = first; i < count; ++i)
    {
        int fd;
        // Copied out with memcpy because the control data need not be aligned for an int.
        memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
        close(fd);
    }
}

} // namespace

MessageBuffer::~MessageBuffer()
{
    if (not m_data) return;
    // The accounting is told the capacity, not the size in use, to balance what `resize` reported
    // when it allocated.
    on_dealloc(MemoryDomain::Remote, m_capacity);
    free(m_data);
}

void MessageBuffer::resize(uint32_t size)
{
    if (size > m_capacity)
    {
        // When realloc fails, the old block is still valid and still owned, so throwing before any
        // member changes leaves the buffer as it was.
        char* grown = static_cast<char*>(realloc(m_data, size));
        if (not grown) throw std::bad_alloc{};
        if (m_data) on_dealloc(MemoryDomain::Remote, m_capacity);
        on_alloc(MemoryDomain::Remote, size);
        m_data = grown;
        m_capacity = size;
    }
    // Shrinking keeps the block, so later messages can reuse it. Bytes gained by growing are
    // uninitialised until a read fills them.
    m_size = size;
}

MsgReader::~MsgReader()
{
    // A descriptor that arrived but was not claimed with `take_ancillary_fd` still belongs to the
    // reader.
    if (m_ancillary_fd) close(*m_ancillary_fd);
}

// Does one receive, so callers loop until `ready()`. The header is read alone first, as the
// message's size is not known before it. Later reads stop at the message's end, which leaves the
// bytes of a following message in the socket. Throws `connection_closed` at the end of the stream
// and `disconnected` on other failures.
void MsgReader::read_available(int sock)
{
    if (m_write_pos < header_size)
        m_stream.resize(header_size);
    else if (m_write_pos == m_stream.size())
        grow_stream();
    // At most the missing header, then at most the rest of the message that
    // there is room for.
    const uint32_t want = (uint32_t)m_stream.size() - m_write_pos;

    iovec io{m_stream.data() + m_write_pos, want};
    // Room for several descriptors, so that extra ones are seen and closed.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t res;
    do
        res = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (res < 0 and errno == EINTR);
    // The end of the stream leaves errno as an earlier call set it.
    if (res == 0) throw connection_closed{};
    if (res < 0) throw disconnected(format("socket read failed: {}", strerror(errno)));

    // A receive may be short. The next call continues from this position, even in the middle of
    // the header.
    m_write_pos += (uint32_t)res;

    bool first = true;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg))
    {
        if (cmsg->cmsg_level != SOL_SOCKET or cmsg->cmsg_type != SCM_RIGHTS) continue;
        // Just one form is accepted: the first rights message, holding exactly one descriptor.
        // Descriptors in any other form are already open in this process and would leak if they
        // were not closed here.
        if (first and cmsg->cmsg_len == CMSG_LEN(sizeof(int)))
        {
            int fd;
            memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
            // A descriptor may come with any part of a message. A later one replaces the one held,
            // which has to be closed first.
            if (m_ancillary_fd) close(*m_ancillary_fd);
            m_ancillary_fd = fd;
        }
        else
            close_descriptors(cmsg, 0);
        first = false;
    }

    // Reads made before the header is complete cannot go past it, so the position lands exactly
    // here once per message. The size is checked before `grow_stream` relies on it: anything
    // smaller than the header would make its subtraction wrap.
    if (m_write_pos == header_size)
    {
        const uint32_t message_size = size();
        if (message_size < header_size or message_size > max_message_size)
            throw disconnected("invalid message received");
    }
}

void MsgReader::grow_stream()
{
    // Room for what arrives, not for what the header announces: a peer that
    // announces a large message and sends little must not take the address
    // space that real messages need. Doubling keeps the copies linear.
    constexpr uint32_t first_room = 64 * 1024;
    // Called with the stream full and the message unfinished, so `message_size - m_write_pos` is
    // positive. A message of 200 KiB gets room for about 64 KiB, then about 128 KiB, then all of
    // it.
    const uint32_t message_size = size();
    const uint32_t room = std::max(first_room, m_write_pos);
    const uint32_t grown = message_size - m_write_pos <= room ? message_size : m_write_pos + room;
    // Room that an earlier message left costs nothing.
    const uint32_t kept = std::min(m_stream.capacity(), message_size);
    try
    {
        m_stream.resize(std::max(grown, kept));
    }
    catch (const std::bad_alloc&)
    {
        throw disconnected(format("no memory for a message of {} bytes", message_size));
    }
}

MessageType MsgReader::type() const
{
    return m_write_pos >= 1 ? (MessageType)m_stream.data()[0] : MessageType::Unknown;
}

// Zero until the whole header is in, since the four size bytes may have arrived in part.
uint32_t MsgReader::size() const
{
    if (m_write_pos < header_size) return 0;
    uint32_t size;
    memcpy(&size, m_stream.data() + 1, sizeof(size));
    return size;
}

// The checked way to the message's bytes, and the readers below all go through it. The pointer
// leads into the stream and is good until the reader is reset or receives more, so callers copy at
// once.
const char* MsgReader::take(size_t size)
{
    if (size > remaining()) throw disconnected("tried to read after message end");
    const char* bytes = m_stream.data() + m_read_pos;
    m_read_pos += (uint32_t)size;
    return bytes;
}

void MsgReader::read(char* buffer, size_t size)
{
    const char* bytes = take(size);
    if (size != 0) memcpy(buffer, bytes, size);
}

Optional<int> MsgReader::take_ancillary_fd()
{
    // Ownership passes to the caller, who must close the descriptor. Emptying the member keeps
    // `reset` and the destructor from closing it as well.
    Optional<int> fd = m_ancillary_fd;
    m_ancillary_fd.reset();
    return fd;
}

// Makes the reader ready for the next message. Values already read are copies and stay valid. An
// unclaimed descriptor is closed so that it cannot be taken for part of a later message.
void MsgReader::reset()
{
    m_stream.clear();
    m_write_pos = 0;
    m_read_pos = header_size;
    if (m_ancillary_fd) close(*m_ancillary_fd);
    m_ancillary_fd.reset();
}

template <typename T>
T MsgReader::read_raw()
{
    T value;
    // Fields follow one another without padding, so a value may start at any address. Copying
    // avoids a misaligned access.
    memcpy(&value, take(sizeof(T)), sizeof(T));
    return value;
}

template <> bool MsgReader::read<bool>()
{
    return read_raw<char>() != 0;
}

template <> int MsgReader::read<int>()
{
    return read_raw<int>();
}

template <> uint32_t MsgReader::read<uint32_t>()
{
    return read_raw<uint32_t>();
}

template <> ColumnCount MsgReader::read<ColumnCount>()
{
    return read_raw<int>();
}

template <> String MsgReader::read<String>()
{
    const int length = read_raw<int>();
    // A negative length would turn into a huge size_t in the call below, so it reads as an empty
    // string, like zero.
    if (length <= 0) return {};
    return String{take((size_t)length), ByteCount{length}};
}

template <> Key MsgReader::read<Key>()
{
    const uint32_t modifiers = read_raw<uint32_t>();
    const uint32_t key = read_raw<uint32_t>();
    return Key{(Key::Modifiers)modifiers, key};
}

template <> Color MsgReader::read<Color>()
{
    return get_color(take(4));
}

template <> Face MsgReader::read<Face>()
{
    const char* in = take(face_size);
    Face face;
    face.fg = get_color(in);
    face.bg = get_color(in + 4);
    uint32_t attributes;
    memcpy(&attributes, in + 8, 4);
    face.attributes = (Attribute)attributes;
    face.underline = get_color(in + 12);
    return face;
}

template <> DisplayCoord MsgReader::read<DisplayCoord>()
{
    const int line = read_raw<int>();
    const int column = read_raw<int>();
    return {line, column};
}

template <> BufferCoord MsgReader::read<BufferCoord>()
{
    const int line = read_raw<int>();
    const int column = read_raw<int>();
    return {line, column};
}

template <> Optional<BufferCoord> MsgReader::read<Optional<BufferCoord>>()
{
    // Mirrors the writer: without the flag, no coordinate bytes follow.
    if (not read<bool>()) return {};
    return read<BufferCoord>();
}

template <> DisplayAtom MsgReader::read<DisplayAtom>()
{
    String text = read<String>();
    return {std::move(text), read<Face>()};
}

namespace
{

// A count that cannot fit in the rest of the message fails before anything
// is reserved for it.
uint32_t read_count(MsgReader& reader)
{
    const uint32_t count = reader.read<uint32_t>();
    // Each element takes at least one byte, so a count above the bytes left cannot be true. A
    // count of a million in a message with 40 bytes left fails here, before `reserve` asks for the
    // memory.
    if (count > reader.remaining()) throw disconnected("tried to read after message end");
    return count;
}

template <typename List>
List read_list(MsgReader& reader)
{
    const uint32_t count = read_count(reader);
    List list;
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        list.push_back(reader.read<typename List::value_type>());
    return list;
}

template <typename Map>
Map read_map(MsgReader& reader)
{
    const uint32_t count = read_count(reader);
    Map map;
    for (uint32_t i = 0; i < count; ++i)
    {
        String key = reader.read<String>();
        String value = reader.read<String>();
        // Of two entries with the same key, the later one wins.
        map[std::move(key)] = std::move(value);
    }
    return map;
}

} // namespace

template <> DisplayLine MsgReader::read<DisplayLine>()
{
    const uint32_t count = read_count(*this);
    AtomList atoms;
    atoms.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
    {
        // Text and face are read in separate statements because the order in which function
        // arguments are evaluated is not fixed, and the text comes first in the message.
        String text = read<String>();
        const Face face = read<Face>();
        atoms.emplace_back(std::move(text), face);
    }
    return DisplayLine{std::move(atoms)};
}

template <> DisplayLineList MsgReader::read<DisplayLineList>()
{
    return read_list<DisplayLineList>(*this);
}

template <> DisplayBuffer MsgReader::read<DisplayBuffer>()
{
    DisplayBuffer display_buffer;
    display_buffer.lines() = read<DisplayLineList>();
    return display_buffer;
}

template <> Options MsgReader::read<Options>()
{
    return read_map<Options>(*this);
}

template <> EnvVarMap MsgReader::read<EnvVarMap>()
{
    return read_map<EnvVarMap>(*this);
}

template <> MenuStyle MsgReader::read<MenuStyle>()
{
    return (MenuStyle)read_raw<int>();
}

template <> InfoStyle MsgReader::read<InfoStyle>()
{
    return (InfoStyle)read_raw<int>();
}

template <> StatusStyle MsgReader::read<StatusStyle>()
{
    return (StatusStyle)read_raw<int>();
}

// ---- sending --------------------------------------------------------------

bool send_data(int fd, RemoteBuffer& buffer, Optional<int> ancillary_fd)
{
    // Returns true once the buffer is empty, or false when the socket takes no more for now. In
    // that case the unsent bytes stay in the buffer, and the caller tries again when the socket is
    // writable.
    while (not buffer.empty())
    {
        iovec io{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;

        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (ancillary_fd)
        {
            // Clears the padding after the descriptor too, so that no stray stack bytes are handed
            // to the kernel.
            memset(control, 0, sizeof(control));
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(cmsg), &*ancillary_fd, sizeof(int));
        }

        // Never waits: a stopped peer must not freeze this process.
        const ssize_t res = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full socket is the normal way to stop early. MSG_NOSIGNAL makes a vanished peer show
        // up as an error below instead of a SIGPIPE, which by default ends the process.
        if (res < 0 and (errno == EAGAIN or errno == EWOULDBLOCK)) return false;
        if (res < 0 and errno == EINTR) continue;
        if (res <= 0) throw disconnected(format("socket write failed: {}", strerror(errno)));

        // The descriptor travels with the first bytes that are accepted. Dropping it here keeps
        // later rounds of the loop from sending it again.
        ancillary_fd.reset();
        // A send may be partial: of 100 bytes with 60 taken, the last 40 move to the front and are
        // tried next.
        buffer.erase(buffer.begin(), buffer.begin() + res);
    }
    return true;
}

// ---- session paths --------------------------------------------------------

String get_user_name()
{
    // Goes by the effective user, as the ownership checks on the session directory do. The
    // environment is consulted only when the user database has no entry.
    if (const passwd* pw = getpwuid(geteuid())) return pw->pw_name;
    const char* user = getenv("USER");
    return user ? user : "unknown";
}

const String& session_directory()
{
    // Worked out once per process: later changes to the environment do not move the directory, so
    // paths computed at different times agree.
    static const String directory = []
    {
        const char* xdg_runtime_dir = getenv("XDG_RUNTIME_DIR");
        if (xdg_runtime_dir and *xdg_runtime_dir)
        {
            struct stat st;
            // A runtime directory owned by someone else is passed over, as may happen when the
            // variable is inherited from another user's environment.
            if (stat(xdg_runtime_dir, &st) == 0 and st.st_uid == geteuid())
                return format("{}/jexmire", xdg_runtime_dir);
            write_to_debug_buffer(
                "XDG_RUNTIME_DIR does not exist or not owned by current user, using tmpdir");
        }
        // The temporary directory may be shared between users, so the user's name becomes part of
        // the directory's name. The runtime directory above belongs to one user and needs no such
        // suffix.
        return format("{}/jexmire-{}", tmpdir(), get_user_name());
    }();
    return directory;
}

void check_session_directory()
{
    const String& directory = session_directory();
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the directory test below even when it
    // leads to a proper directory. A missing directory is accepted, as it holds no sessions to
    // connect to.
    if (lstat(directory.c_str(), &st) != 0)
    {
        if (errno == ENOENT) return;
        throw runtime_error(
            format("unable to access session directory '{}': {}", directory, strerror(errno)));
    }
    // Anyone else able to place sockets there could impersonate sessions.
    if (not S_ISDIR(st.st_mode) or st.st_uid != geteuid() or (st.st_mode & 022))
        throw runtime_error(format("session directory '{}' is not a directory owned by the "
                                   "current user and writable by it only",
                                   directory));
}

String session_path(StringView session, bool assume_valid)
{
    if (not assume_valid)
    {
        // Slashes and dots are among the refused characters, so a name cannot lead out of the
        // session directory. An empty name passes this loop.
        for (char c : session)
            if (not((c >= 'a' and c <= 'z') or (c >= 'A' and c <= 'Z') or
                    (c >= '0' and c <= '9') or c == '_' or c == '-'))
                throw runtime_error(format("invalid session name: '{}'", session));
    }
    String path = format("{}/{}", session_directory(), session);
    // One byte of `sun_path` is kept for the terminating zero. On Linux the array has 108 bytes,
    // so the longest path is 107.
    if (not assume_valid and (size_t)(int)path.length() > sizeof(sockaddr_un::sun_path) - 1)
        throw runtime_error(format("socket path too long: '{}'", path));
    return path;
}

namespace
{

sockaddr_un session_address(StringView path)
{
    // Value-initialised, so the path ends in a zero whatever its length. Longer paths are cut to
    // fit, and `session_path` refuses those beforehand unless told to assume validity.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = std::min((size_t)(int)path.length(), sizeof(addr.sun_path) - 1);
    memcpy(addr.sun_path, path.data(), length);
    return addr;
}

// The session directory locked against other servers binding in it, or -1
// when it cannot be locked.
int lock_session_directory()
{
    // The lock belongs to this open descriptor, and closing it lets the lock go. Close-on-exec
    // keeps a program started meanwhile from holding the lock on.
    const int fd = open(session_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int locked;
    do locked = flock(fd, LOCK_EX);
    while (locked != 0 and errno == EINTR);
    if (locked != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Removes the socket at `path` when nobody listens on it any more (its
// server was killed); a live session, or anything but a socket, stays.
// Only under the lock of the session directory.
bool remove_dead_socket(const String& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 or not S_ISSOCK(st.st_mode)) return false;
    // Does not block, because a live server with a full queue would otherwise hold up the connect.
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) return false;
    const sockaddr_un addr = session_address(path);
    // Only a refusal means that nobody listens. A full queue fails with EAGAIN, and its socket is
    // kept. errno is examined in the same expression, before `close` can change it.
    const bool refused =
        connect(sock, (const sockaddr*)&addr, sizeof(addr)) != 0 and errno == ECONNREFUSED;
    close(sock);
    return refused and unlink(path.c_str()) == 0;
}

uid_t peer_uid(int sock)
{
    ucred cred{};
    socklen_t length = sizeof(cred);
    // On failure the result is -1, which is not a valid user id, so the callers' comparison with
    // the effective user fails and the connection is turned down.
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return (uid_t)-1;
    return cred.uid;
}

} // namespace

// Tests a session by connecting and leaving at once without sending anything, which the accepter
// at the server's end recognises and does not log. Throws on an invalid name, as `session_path`
// does.
bool check_session(StringView session)
{
    const sockaddr_un addr = session_address(session_path(session));
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    const bool connected = connect(sock, (const sockaddr*)&addr, sizeof(addr)) == 0;
    close(sock);
    return connected;
}

namespace
{

// A connected socket to the session, close-on-exec. With a deadline the
// socket does not block, and a full queue of pending connections is waited
// out until then (command_timeout); without one, connect blocks.
int open_connection(StringView session, Optional<TimePoint> deadline, StringView timeout_message)
{
    const String path = session_path(session);
    check_session_directory();
    const sockaddr_un addr = session_address(path);
    const int sock =
        socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0), 0);
    if (sock < 0) throw disconnected(format("connect to {} failed", path));
    while (connect(sock, (const sockaddr*)&addr, sizeof(addr)) != 0)
    {
        // On a non-blocking Unix socket EAGAIN means a full queue, not a connection in progress,
        // so the whole connect is repeated. Any other error fails at once, as waiting would not
        // cure it.
        if (deadline and errno == EAGAIN and Clock::now() < *deadline)
        {
            // The queue gives no sign when it has room again.
            poll(nullptr, 0, 10);
            continue;
        }
        // Saved first, since `close` may overwrite errno.
        const int error = errno;
        close(sock);
        if (deadline and error == EAGAIN) throw command_timeout(timeout_message.str());
        throw disconnected(format("connect to {} failed", path));
    }
    // Our environment and keys go to whoever listens: only to ourselves.
    if (peer_uid(sock) != geteuid())
    {
        close(sock);
        throw disconnected(format("connect to {} failed: the server runs as another user", path));
    }
    return sock;
}

} // namespace

int connect_to(StringView session)
{
    // Without a deadline the socket stays blocking and the timeout message goes unused.
    return open_connection(session, {}, {});
}

namespace
{

// How long a command sender waits for room in the server's queue of pending
// connections: silent peers that fill it are dropped within the server's
// silence limit.
constexpr std::chrono::seconds command_connect_wait{20};
// How long it then waits for the server to take the whole command. A server
// that has not read it all by then (stopped, or busy without serving its
// loop) still holds it and reads it later when it was all sent.
constexpr std::chrono::seconds command_read_wait{3};

[[noreturn]] void command_dropped(StringView session)
{
    // Reads errno, so it has to be called directly after the failing send or receive.
    throw disconnected(format("session {} dropped the command: {}", session, strerror(errno)));
}

String command_timeout_message(StringView session, std::chrono::seconds wait)
{
    return format("session {} did not take the command within {} seconds: not sent", session,
                  wait.count());
}

// The server closes the connection once it has read the whole message; one
// that cannot serve it (out of descriptors, or ending) drops it unread, which
// fails the write or resets the connection. Nothing here blocks past the
// deadline.
void send_and_wait_read(int sock, StringView session, const RemoteBuffer& buffer)
{
    const TimePoint deadline = Clock::now() + command_read_wait;
    // False once the deadline passed without `events`.
    auto wait_for = [&](short events)
    {
        while (true)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The time left is worked out anew in each round, so signals cannot stretch the wait:
            // interrupted after 1.2 of 3 seconds, the next poll waits 1.8. Less than a millisecond
            // left counts as none.
            if (left.count() <= 0) return false;
            pollfd pfd{sock, events, 0};
            const int ready = poll(&pfd, 1, (int)left.count());
            // Also true when poll reports an error or a hang-up. The send or receive that follows
            // then tells which it is.
            if (ready > 0) return true;
            if (ready < 0 and errno != EINTR) return false;
        }
    };

    // Keeps an offset into the const buffer instead of erasing from it. Partial sends move the
    // offset on, and the one deadline covers all of them together with the wait for the server's
    // close below.
    for (size_t sent = 0; sent < buffer.size();)
    {
        const ssize_t res =
            send(sock, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (res < 0 and errno == EINTR) continue;
        if (res < 0 and (errno == EAGAIN or errno == EWOULDBLOCK))
        {
            // Cut short, the message is discarded by the server.
            if (not wait_for(POLLOUT))
                throw command_timeout(command_timeout_message(session, command_read_wait));
            continue;
        }
        if (res < 0) command_dropped(session);
        sent += (size_t)res;
    }
    // Tells the server that nothing more follows, while the reading direction stays open to notice
    // its close.
    shutdown(sock, SHUT_WR);

    // When the deadline passes here the function returns normally: the command is sent in full,
    // the server can still read it later, and reporting an error could make the caller send it
    // twice.
    while (wait_for(POLLIN))
    {
        char byte;
        const ssize_t res = recv(sock, &byte, 1, MSG_DONTWAIT);
        // An orderly close means that the server has read the message, not that the command has
        // finished. Bytes received before it carry no meaning and are skipped.
        if (res == 0) return;
        if (res < 0 and (errno == EINTR or errno == EAGAIN)) continue;
        if (res < 0) command_dropped(session);
    }
}

} // namespace

void send_command(StringView session, StringView command)
{
    const int sock = open_connection(session, Clock::now() + command_connect_wait,
                                     command_timeout_message(session, command_connect_wait));
    RemoteBuffer buffer;
    {
        // The inner scope ends the writer, which fills in the message's size before anything is
        // sent.
        MsgWriter msg{buffer, MessageType::Command};
        msg.write(command);
    }
    try
    {
        send_and_wait_read(sock, session, buffer);
    }
    catch (...)
    {
        close(sock);
        throw;
    }
    close(sock);
}

// ---- remote user interface ------------------------------------------------

DisplayCoord RemoteUI::clamp_dimensions(DisplayCoord dimensions)
{
    // A resize key packs the line count into the bits above the low 16 and the column count into
    // the low 16. This limit keeps the two from overlapping and the lines clear of the sign bit. A
    // size of 0 by 100000 becomes 1 by 32767.
    constexpr int max = 0x7FFF;
    return {std::clamp((int)dimensions.line, 1, max), std::clamp((int)dimensions.column, 1, max)};
}

// Takes over the socket, which the destructor closes. Write events are watched from the start, and
// the first one with nothing to send turns them off in `handle_socket`.
RemoteUI::RemoteUI(int socket, DisplayCoord dimensions)
    : m_socket_watcher(socket, FdEvents::Read | FdEvents::Write, EventMode::Urgent,
                       [this](FDWatcher& watcher, FdEvents events, EventMode)
                       { handle_socket(watcher, events); }),
      m_dimensions(clamp_dimensions(dimensions))
{
    write_to_debug_buffer(format("remote client connected: {}", m_socket_watcher.fd()));
}

RemoteUI::~RemoteUI()
{
    // A last attempt to deliver queued messages, such as the exit status. It does not wait, so
    // what the socket cannot take at once is lost. The descriptor is -1 when the connection was
    // closed earlier. A lost peer is ignored, since an exception must not leave a destructor.
    if (m_socket_watcher.fd() != -1 and s_flush_on_destroy)
    {
        try
        {
            send_data(m_socket_watcher.fd(), m_send_buffer);
        }
        catch (disconnected&)
        {
        }
    }
    write_to_debug_buffer(format("remote client disconnected: {}", m_socket_watcher.fd()));
    m_socket_watcher.close_fd();
}

// Only queues the message: the bytes leave when the event loop finds the socket writable. The
// arguments are written in the order given, which has to match the order of the reads in
// `RemoteClient::handle_socket`.
template <typename... Args>
void RemoteUI::send_message(MessageType type, const Args&... args)
{
    {
        MsgWriter msg{m_send_buffer, type};
        msg.write(args...);
    }
    m_socket_watcher.events() |= FdEvents::Write;
}

void RemoteUI::menu_show(ConstArrayView<DisplayLine> items, DisplayCoord anchor, Face fg, Face bg,
                         MenuStyle style)
{
    send_message(MessageType::MenuShow, items, anchor, fg, bg, style);
}

void RemoteUI::menu_select(int selected)
{
    send_message(MessageType::MenuSelect, selected);
}

void RemoteUI::menu_hide()
{
    send_message(MessageType::MenuHide);
}

void RemoteUI::info_show(const DisplayLine& title, const DisplayLineList& content,
                         DisplayCoord anchor, Face face, InfoStyle style)
{
    send_message(MessageType::InfoShow, title, content, anchor, face, style);
}

void RemoteUI::info_hide()
{
    send_message(MessageType::InfoHide);
}

void RemoteUI::draw(const DisplayBuffer& display_buffer, DisplayCoord cursor_pos,
                    const Face& default_face, const Face& padding_face,
                    ColumnCount widget_columns)
{
    send_message(MessageType::Draw, display_buffer, cursor_pos, default_face, padding_face,
                 widget_columns);
}

void RemoteUI::draw_status(const DisplayLine& prompt, const DisplayLine& content,
                           ColumnCount cursor_pos, const DisplayLine& mode_line,
                           const Face& default_face, StatusStyle style)
{
    send_message(MessageType::DrawStatus, prompt, content, cursor_pos, mode_line, default_face,
                 style);
}

void RemoteUI::refresh(bool force)
{
    send_message(MessageType::Refresh, force);
}

void RemoteUI::set_ui_options(const Options& options)
{
    send_message(MessageType::SetOptions, options);
}

void RemoteUI::exit(int status)
{
    // Queued like any other message, so the status reaches the client through a later write event
    // or the destructor's last send.
    send_message(MessageType::Exit, status);
}

namespace
{

// Keys that no interface makes: a size mixed with other flags, which the
// client would take as it stands, and a press or release of a fourth mouse
// button, which has no name.
bool is_malformed(Key key)
{
    using Mod = Key::Modifiers;
    if ((key.modifiers & Mod::Resize) and key.modifiers != Mod::Resize) return true;
    const auto button = to_underlying(key.modifiers) & to_underlying(Mod::MouseButtonMask);
    return (key.modifiers & (Mod::MousePress | Mod::MouseRelease)) and
           button == to_underlying(Mod::MouseButtonMask);
}

} // namespace

void RemoteUI::handle_socket(FDWatcher& watcher, FdEvents events)
{
    const int sock = watcher.fd();
    try
    {
        // `events` tells what happened, `watcher.events()` what is waited for. Once the buffer is
        // empty, Write has to go: a socket is nearly always writable and would wake the loop on
        // every pass.
        if (events & FdEvents::Write and send_data(sock, m_send_buffer))
            watcher.events() &= ~FdEvents::Write;

        // Handles as many messages as have arrived. The readability test comes before each
        // receive, so a half-arrived message stays in the reader for the next event instead of
        // blocking here.
        while (events & FdEvents::Read and fd_readable(sock))
        {
            m_reader.read_available(sock);
            if (not m_reader.ready()) continue;

            switch (m_reader.type())
            {
            case MessageType::Key:
            {
                Key key = m_reader.read<Key>();
                // Reset before the callback: an exception from it would otherwise leave a finished
                // message in the reader. A malformed key is then dropped while the connection goes
                // on.
                m_reader.reset();
                if (is_malformed(key)) break;
                if (key.modifiers == Key::Modifiers::Resize)
                {
                    // The key is rebuilt from the clamped size, so the callback sees the same
                    // dimensions as this object. 24 lines by 80 columns become 0x00180050.
                    m_dimensions = clamp_dimensions(key.coord());
                    key.key = ((uint32_t)(int)m_dimensions.line << 16) |
                              (uint32_t)(int)m_dimensions.column;
                }
                if (m_on_key) m_on_key(key);
                break;
            }
            case MessageType::Paste:
            {
                String content = m_reader.read<String>();
                m_reader.reset();
                if (m_on_paste) m_on_paste(content);
                break;
            }
            // After its introduction a client sends keys and pasted text. Any other type ends the
            // connection.
            default:
                watcher.close_fd();
                return;
            }
        }
    }
    catch (const disconnected& error)
    {
        write_to_debug_buffer(format("Error while transfering remote messages: {}", error.what()));
        watcher.close_fd();
    }
}

// ---- remote client ---------------------------------------------------------

RemoteClient::RemoteClient(StringView session, StringView name, UniquePtr<UserInterface>&& ui,
                           int pid, const EnvVarMap& env_vars, StringView init_command,
                           Optional<BufferCoord> init_coord, Optional<int> stdin_fd)
    : m_ui(std::move(ui))
{
    // Until the watcher takes the socket over, closing it on failure is up to this constructor,
    // hence the catch below.
    const int sock = connect_to(session);
    try
    {
        {
            MsgWriter msg{m_send_buffer, MessageType::Connect};
            // `Server::Accepter::handle_message` reads these fields in the same order, so the two
            // must change together.
            msg.write(pid, name, init_command, init_coord, m_ui->dimensions(), env_vars);
        }
        // Whatever the socket does not take now stays in `m_send_buffer` and goes out at a later
        // write event.
        send_data(sock, m_send_buffer, stdin_fd);
    }
    catch (...)
    {
        close(sock);
        throw;
    }

    // Both callbacks use `m_socket_watcher`, which is created after them, so the interface must
    // not deliver input before the constructor is done. They only queue messages, and
    // `handle_socket` sends them.
    m_ui->set_on_key(
        [this](Key key)
        {
            {
                MsgWriter msg{m_send_buffer, MessageType::Key};
                msg.write(key);
            }
            m_socket_watcher->events() |= FdEvents::Write;
        });
    m_ui->set_on_paste(
        [this](StringView content)
        {
            {
                MsgWriter msg{m_send_buffer, MessageType::Paste};
                msg.write(content);
            }
            m_socket_watcher->events() |= FdEvents::Write;
        });

    // Watches Write at first so that any unsent rest of the introduction follows.
    m_socket_watcher.reset(new FDWatcher{sock, FdEvents::Read | FdEvents::Write, EventMode::Urgent,
                                         [this](FDWatcher& watcher, FdEvents events, EventMode)
                                         { handle_socket(watcher, events); }});
}

RemoteClient::~RemoteClient()
{
    // Input not yet sent is dropped. The watcher goes before the interface, because its handler
    // calls into `m_ui`.
    m_send_buffer.clear();
    if (m_socket_watcher) m_socket_watcher->close_fd();
    m_socket_watcher.reset();
    m_ui.reset();
}

// Does not catch `disconnected`, so the loss of the server reaches whoever runs the event loop.
void RemoteClient::handle_socket(FDWatcher& watcher, FdEvents events)
{
    const int sock = watcher.fd();
    if (events & FdEvents::Write and send_data(sock, m_send_buffer))
        watcher.events() &= ~FdEvents::Write;

    if (not(events & FdEvents::Read)) return;

    while (not m_reader.ready() and fd_readable(sock))
    {
        m_reader.read_available(sock);
        if (not m_reader.ready()) continue;

        auto& reader = m_reader;
        switch (reader.type())
        {
        case MessageType::MenuShow:
        {
            // Each field is read into its own variable, because reads placed directly in a call's
            // arguments could run in any order. The same holds for the larger messages below.
            auto choices = reader.read<DisplayLineList>();
            auto anchor = reader.read<DisplayCoord>();
            auto fg = reader.read<Face>();
            auto bg = reader.read<Face>();
            auto style = reader.read<MenuStyle>();
            m_ui->menu_show(choices, anchor, fg, bg, style);
            break;
        }
        case MessageType::MenuSelect:
            m_ui->menu_select(reader.read<int>());
            break;
        case MessageType::MenuHide:
            m_ui->menu_hide();
            break;
        case MessageType::InfoShow:
        {
            auto title = reader.read<DisplayLine>();
            auto content = reader.read<DisplayLineList>();
            auto anchor = reader.read<DisplayCoord>();
            auto face = reader.read<Face>();
            auto style = reader.read<InfoStyle>();
            m_ui->info_show(title, content, anchor, face, style);
            break;
        }
        case MessageType::InfoHide:
            m_ui->info_hide();
            break;
        case MessageType::Draw:
        {
            auto display_buffer = reader.read<DisplayBuffer>();
            auto cursor_pos = reader.read<DisplayCoord>();
            auto default_face = reader.read<Face>();
            auto padding_face = reader.read<Face>();
            auto widget_columns = reader.read<ColumnCount>();
            m_ui->draw(display_buffer, cursor_pos, default_face, padding_face, widget_columns);
            break;
        }
        case MessageType::DrawStatus:
        {
            auto prompt = reader.read<DisplayLine>();
            auto content = reader.read<DisplayLine>();
            auto cursor_pos = reader.read<ColumnCount>();
            auto mode_line = reader.read<DisplayLine>();
            auto default_face = reader.read<Face>();
            auto style = reader.read<StatusStyle>();
            m_ui->draw_status(prompt, content, cursor_pos, mode_line, default_face, style);
            break;
        }
        case MessageType::Refresh:
            m_ui->refresh(reader.read<bool>());
            break;
        case MessageType::SetOptions:
            m_ui->set_ui_options(reader.read<Options>());
            break;
        case MessageType::Exit:
            // Ends the handling at once: the descriptor is closed, so the loop must not test it
            // again. The status is kept in the member for later.
            m_exit_status = reader.read<int>();
            watcher.close_fd();
            reader.reset();
            return;
        // Unknown types are skipped whole, as the reader already holds the complete message.
        default:
            break;
        }
        // The loop runs only while no complete message is held, so this reset lets it go on to the
        // next one.
        reader.reset();
    }
}

// ---- server ---------------------------------------------------------------

Server::Server(String session_name, bool is_daemon)
    : m_session(std::move(session_name)), m_is_daemon(is_daemon),
      m_accept_retry(TimePoint::max(),
                     [this](Timer&)
                     {
                         if (m_listener) m_listener->events() = FdEvents::Read;
                     },
                     // The main loop's passes are normal ones: an urgent timer
                     // would wait for the next urgent pass.
                     EventMode::Normal)
{
    const int listen_sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_sock < 0)
        throw runtime_error(format("unable to create listen socket: {}", strerror(errno)));
    try
    {
        const String path = session_path(m_session);
        const sockaddr_un addr = session_address(path);
        // The directory may exist already, with another owner or other permissions, so it is
        // checked after being made and before anything is bound in it.
        make_directory(session_directory(), 0711);
        check_session_directory();

        // Held until the socket listens: a server starting at the same time
        // must not take it for one left by a dead session.
        const int lock = lock_session_directory();
        // Runs at the end of the try block, after `listen`, and also when something throws.
        // Without the lock the server still starts, but does not remove a socket left by a dead
        // session.
        auto unlock = on_scope_end([lock] { if (lock >= 0) close(lock); });

        // The socket file gets its permissions when it is bound, so the mask restricts it to its
        // owner from the start. The mask applies to the whole process and is put back before any
        // error is thrown.
        const mode_t old_mask = umask(077);
        int bound = bind(listen_sock, (const sockaddr*)&addr, sizeof(addr));
        // Kept aside because `remove_dead_socket` and later calls may change errno before the
        // message is built.
        int bind_errno = errno;
        // Tried again once, and only when the name is taken, the lock is held and the old socket
        // was found dead and removed. A live session makes the first error stand.
        if (bound != 0 and bind_errno == EADDRINUSE and lock >= 0 and remove_dead_socket(path))
        {
            bound = bind(listen_sock, (const sockaddr*)&addr, sizeof(addr));
            bind_errno = errno;
        }
        umask(old_mask);
        if (bound != 0)
            throw runtime_error(
                format("unable to bind listen socket '{}': {}", path, strerror(bind_errno)));
        if (listen(listen_sock, 4) != 0)
            throw runtime_error(
                format("unable to listen on socket '{}': {}", path, strerror(errno)));

        m_listener.reset(new FDWatcher{listen_sock, FdEvents::Read, EventMode::Urgent,
                                       [this](FDWatcher& watcher, FdEvents, EventMode)
                                       { accept_connection(watcher.fd()); }});
    }
    catch (...)
    {
        close(listen_sock);
        throw;
    }
}

Server::~Server()
{
    // A session closed earlier is not unlinked again, since another server may have bound the same
    // path by now.
    if (m_listener) close_session(true);
    m_accepters.clear();
}

void Server::accept_connection(int listen_sock)
{
    // Close-on-exec, so that programs started by commands do not inherit the connection and hold
    // it open after the server has closed it.
    const int sock = accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0)
    {
        // The call was interrupted, nothing is pending any more, or the peer has already gone.
        // None of these calls for a pause.
        if (errno == EINTR or errno == EAGAIN or errno == ECONNABORTED) return;
        // Most often out of descriptors: say it once and pause instead of
        // waking up for the same pending connection again and again.
        if (not m_accept_failing)
            write_to_debug_buffer(format("accept failed: {}", strerror(errno)));
        m_accept_failing = true;
        // The listener sleeps for 100 milliseconds, then `m_accept_retry` turns its Read events on
        // again. The flag is cleared by the next successful accept, so a new run of failures is
        // logged afresh.
        m_listener->events() = FdEvents::None;
        m_accept_retry.set_next_date(Clock::now() + std::chrono::milliseconds{100});
        return;
    }
    m_accept_failing = false;

    const uid_t uid = peer_uid(sock);
    // The directory and socket permissions already keep other users out. This check also holds
    // where they do not apply, as for the superuser.
    if (uid != geteuid())
    {
        write_to_debug_buffer(format("refused connection from user id {}", (int)uid));
        close(sock);
        return;
    }
    try
    {
        // From here the accepter owns the socket. If its constructor throws, its destructor does
        // not run, so the handler below closes the socket instead.
        m_accepters.emplace_back(new Accepter{sock});
    }
    catch (runtime_error& error)
    {
        // A descriptor the event loop cannot wait on.
        write_to_debug_buffer(format("accepting connection failed: {}", error.what()));
        close(sock);
    }
}

void Server::close_session(bool do_unlink)
{
    // The path is assumed valid, which spares the checks that could throw: this also runs from the
    // destructor.
    if (do_unlink) unlink(session_path(m_session, true).c_str());
    if (m_listener)
    {
        m_listener->close_fd();
        m_listener.reset();
    }
}

void Server::remove_accepter(Accepter* accepter)
{
    auto it = std::find_if(m_accepters.begin(), m_accepters.end(),
                           [accepter](auto& elem) { return elem.get() == accepter; });
    // Destroys the accepter. Its own methods call this on themselves, so they must not touch a
    // member afterwards.
    if (it != m_accepters.end()) m_accepters.erase(it);
}

// Only stores the command and sets the timer to fire now, so it can be called while a shell runs.
// The command itself runs later, from the timer or from `run_command`.
void Server::queue_command(String command)
{
    if (command.empty()) return;
    m_queued_commands.push_back(std::move(command));
    m_queued_commands_timer.set_next_date(Clock::now());
}

void Server::run_command(String command)
{
    // Goes through the queue instead of executing directly, so commands that arrived earlier run
    // first.
    queue_command(std::move(command));
    run_queued_commands();
}

void Server::run_queued_commands()
{
    // Commands may queue more while they run (their shells serve senders).
    while (not m_queued_commands.empty())
    {
        // Taken off the queue before it runs, because the command may add to the queue or run the
        // rest of it from within.
        const String command = std::move(m_queued_commands.front());
        m_queued_commands.erase(m_queued_commands.begin());
        try
        {
            // The command comes from no client, so it gets a fresh context of its own, and nothing
            // carries over from one command to the next.
            Context context{Context::EmptyContextFlag{}};
            CommandManager::instance().execute(command, context, ShellContext{});
        }
        catch (runtime_error& error)
        {
            write_to_debug_buffer(
                format("error running command '{}': {}", command, error.what()));
        }
    }
    m_queued_commands_timer.disable();
}

bool Server::rename_socket(StringView name)
{
    const String old_path = session_path(m_session, true);
    const String new_path = session_path(name);
    struct stat st;
    // rename would silently replace an existing file, which could be another session's socket, so
    // an occupied name is turned down beforehand.
    if (lstat(new_path.c_str(), &st) == 0) return false;
    return rename(old_path.c_str(), new_path.c_str()) == 0;
}

bool Server::rename_session(StringView name)
{
    // `session_path` lets an empty name through, and the resulting path would be the session
    // directory itself.
    if (name.empty()) throw runtime_error(format("invalid session name: '{}'", name));
    if (not rename_socket(name)) return false;
    // Changed only after the socket has moved, since `close_session` derives the path to unlink
    // from it.
    m_session = name.str();
    return true;
}

// The timer runs in normal passes only, so the introduction limit is not enforced while a shell
// keeps the loop to urgent events.
Server::Accepter::Accepter(int socket)
    : m_socket_watcher(socket, FdEvents::Read, EventMode::Urgent,
                       [this](FDWatcher&, FdEvents, EventMode mode)
                       { handle_available_input(mode); }),
      m_introduction_timer(Clock::now() + introduction_limit,
                           [this](Timer&) { close_if_incomplete(); }, EventMode::Normal)
{
}

Server::Accepter::~Accepter()
{
    m_socket_watcher.close_fd();
}

// Ends in one of two ways: the accepter stays because its message is incomplete or put off, or it
// is removed, which destroys this object. The removal is therefore the last thing done on each
// path.
void Server::Accepter::handle_available_input(EventMode mode)
{
    const int sock = m_socket_watcher.fd();
    try
    {
        while (not m_reader.ready() and fd_readable(sock)) m_reader.read_available(sock);
        // Nothing is lost by returning: the bytes stay in the reader, and the next event continues
        // from there.
        if (not m_reader.ready()) return;
        if (mode == EventMode::Normal)
            handle_message();
        else if (not take_urgently())
            return;
    }
    catch (const disconnected& error)
    {
        // A probe (the session listing) connects and leaves without a word.
        const bool probe = m_reader.empty() and dynamic_cast<const connection_closed*>(&error);
        if (not probe)
            write_to_debug_buffer(format("accepting connection failed: {}", error.what()));
        m_socket_watcher.close_fd();
    }
    catch (...)
    {
        // A kill from a command: the connection still goes first.
        m_socket_watcher.close_fd();
        Server::instance().remove_accepter(this);
        throw;
    }
    Server::instance().remove_accepter(this);
}

// While the loop serves urgent events only (a shell runs), a command is read
// and queued at once, so that its sender, perhaps that very shell, is not kept
// waiting; a client's introduction waits for the next normal pass.
bool Server::Accepter::take_urgently()
{
    if (m_reader.type() == MessageType::Command)
    {
        String command = m_reader.read<String>();
        // The sender waits for this close, so it comes as soon as the command is read, ahead of
        // running it.
        m_socket_watcher.close_fd();
        Server::instance().queue_command(std::move(command));
        return true;
    }
    // Paused, or bytes sent after the message would wake every urgent pass.
    m_socket_watcher.events() = FdEvents::None;
    // The introduction has arrived in full, so the time limit no longer applies. `m_normal_pass`
    // is set to fire now and picks the message up from the reader in the next normal pass.
    m_introduction_timer.disable();
    m_normal_pass.set_next_date(Clock::now());
    return false;
}

void Server::Accepter::close_if_incomplete()
{
    // Bytes waiting to be read mean that this process was busy, not that the
    // peer was slow: it gets the time again. Once read, a byte no longer
    // counts, so a peer that trickles its introduction gets no more time.
    if (fd_readable(m_socket_watcher.fd()))
    {
        m_introduction_timer.set_next_date(Clock::now() + introduction_limit);
        return;
    }
    write_to_debug_buffer(
        m_reader.empty()
            ? format("accepting connection failed: nothing received for {} seconds",
                     introduction_limit.count())
            : format("accepting connection failed: introduction not complete after {} seconds",
                     introduction_limit.count()));
    m_socket_watcher.close_fd();
    // Must stay last, as it destroys this object together with the timer whose callback is
    // running.
    Server::instance().remove_accepter(this);
}

void Server::Accepter::handle_message()
{
    switch (m_reader.type())
    {
    case MessageType::Connect:
    {
        // The order matches what the RemoteClient constructor writes. All fields are read before
        // anything is created, so a truncated message throws without leaving a half-made client.
        const int pid = m_reader.read<int>();
        String name = m_reader.read<String>();
        const String init_command = m_reader.read<String>();
        const Optional<BufferCoord> init_coord = m_reader.read<Optional<BufferCoord>>();
        const DisplayCoord dimensions = m_reader.read<DisplayCoord>();
        EnvVarMap env_vars = m_reader.read<EnvVarMap>();

        // The descriptor has left the reader, so it is closed here if no buffer can be made for
        // it. The client is created either way.
        if (Optional<int> stdin_fd = m_reader.take_ancillary_fd())
        {
            try
            {
                create_fifo_buffer(generate_buffer_name("*stdin-{}*"), *stdin_fd,
                                   Buffer::Flags::None, AutoScroll::NotInitially);
            }
            catch (runtime_error& error)
            {
                close(*stdin_fd);
                write_to_debug_buffer(format("unable to read passed input: {}", error.what()));
            }
        }

        // Two clients of one name could not be told apart.
        if (ClientManager::instance().client_name_exists(name)) name.clear();

        // The plain pointer is for the exit callback, while ownership goes to the client. The
        // callback must therefore not run after the client has destroyed its interface.
        auto* ui = new RemoteUI{m_socket_watcher.fd(), dimensions};
        // The RemoteUI now owns the descriptor. This watcher has to let go of it first, because
        // the accepter's destructor closes whatever its watcher still holds.
        m_socket_watcher.disable();
        UniquePtr<UserInterface> owned_ui{ui};
        ClientManager::instance().create_client(std::move(owned_ui), pid, std::move(name),
                                                std::move(env_vars), init_command, {},
                                                init_coord, [ui](int status) { ui->exit(status); });
        break;
    }
    case MessageType::Command:
    {
        String command = m_reader.read<String>();
        // Closed before the command runs: its sender is waiting for this, and a command that waits
        // for its sender in turn would otherwise hang until the sender gives up.
        m_socket_watcher.close_fd();
        Server::instance().run_command(std::move(command));
        break;
    }
    // A first message that is neither an introduction nor a command ends the connection, and the
    // caller then removes the accepter.
    default:
        write_to_debug_buffer("invalid introduction message received");
        m_socket_watcher.close_fd();
        break;
    }
}

} // namespace Jexmire
