// Sessions over a Unix-domain socket: the binary message format with its writer,
// incremental reader and non-blocking sender; the session directory and socket
// paths; the session server with its accepters; the remote user interface that
// serves a client of another process; and that process's remote client.
// Depends on the event loop, the display types, the interface contract and,
// in the server, the client, buffer and command managers.
#pragma once

#include "coord.hh"
#include "display_buffer.hh"
#include "env_vars.hh"
#include "event_manager.hh"
#include "exception.hh"
#include "face.hh"
#include "hash_map.hh"
#include "keys.hh"
#include "optional.hh"
#include "singleton.hh"
#include "string.hh"
#include "unique_ptr.hh"
#include "user_interface.hh"
#include "vector.hh"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace Jexmire
{

// Every failure of a session connection: socket errors and malformed messages.
struct disconnected : runtime_error
{
    using runtime_error::runtime_error;
};

// The peer closed its end where a message was expected.
struct connection_closed : disconnected
{
    connection_closed() : disconnected("socket read failed: connection closed by peer") {}
};

// A command sender gave up waiting for the server.
struct command_timeout : disconnected
{
    using disconnected::disconnected;
};

enum class MessageType : uint8_t
{
    Unknown,
    Connect,
    Command,
    MenuShow,
    MenuSelect,
    MenuHide,
    InfoShow,
    InfoHide,
    Draw,
    DrawStatus,
    Refresh,
    SetOptions,
    Exit,
    Key,
    Paste,
};

// Whole outgoing messages, oldest first, not yet sent.
using RemoteBuffer = Vector<char, MemoryDomain::Remote>;

// Appends one message to a send buffer; the size field is patched when the
// writer goes out of scope (also when an exception unwinds it).
class MsgWriter
{
public:
    MsgWriter(RemoteBuffer& buffer, MessageType type);
    ~MsgWriter();
    MsgWriter(const MsgWriter&) = delete;
    MsgWriter& operator=(const MsgWriter&) = delete;

    template <typename... Args>
    void write(const Args&... args)
    {
        (write_field(args), ...);
    }

    void write_raw(const void* data, size_t size);

    void write_field(bool value);
    void write_field(int value);
    void write_field(uint32_t value);
    void write_field(ColumnCount value) { write_field((int)value); }
    void write_field(StringView value);
    void write_field(const String& value) { write_field(StringView{value}); }
    void write_field(const char* value) { write_field(StringView{value}); }
    void write_field(Key key);
    void write_field(Color color);
    void write_field(Face face);
    void write_field(DisplayCoord coord);
    void write_field(BufferCoord coord);
    void write_field(const Optional<BufferCoord>& coord);
    void write_field(const DisplayAtom& atom);
    void write_field(const DisplayLine& line);
    void write_field(const DisplayBuffer& display_buffer);
    void write_field(MenuStyle style) { write_field((int)style); }
    void write_field(InfoStyle style) { write_field((int)style); }
    void write_field(StatusStyle style) { write_field((int)style); }

    template <typename T>
    void write_field(ConstArrayView<T> list)
    {
        write_field((uint32_t)list.size());
        for (auto& elem : list) write_field(elem);
    }
    template <typename T, MemoryDomain domain>
    void write_field(const Vector<T, domain>& list)
    {
        write_field(ConstArrayView<T>{list});
    }
    template <MemoryDomain domain>
    void write_field(const HashMap<String, String, domain>& map)
    {
        write_field((uint32_t)map.size());
        for (auto& item : map)
        {
            write_field(item.key);
            write_field(item.value);
        }
    }

private:
    // Room for `size` more bytes at the end of the buffer, to be filled.
    char* grow(size_t size);

    RemoteBuffer& m_buffer;
    uint32_t m_start;
};

// The bytes of one incoming message, charged to the session domain. New
// bytes are left unwritten, and growing goes through realloc, which moves a
// large block by remapping its pages rather than copying them.
class MessageBuffer
{
public:
    MessageBuffer() = default;
    ~MessageBuffer();
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    uint32_t size() const { return m_size; }
    uint32_t capacity() const { return m_capacity; }
    // Keeps the room for the next message.
    void clear() { m_size = 0; }
    // Throws std::bad_alloc when there is no memory for the room.
    void resize(uint32_t size);

private:
    char* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
};

// Receives one message at a time from a stream socket. Never reads past the
// current message; its buffer grows with what arrives, up to the size the
// header announces.
class MsgReader
{
public:
    static constexpr uint32_t header_size = 5;
    // Larger announced sizes are refused as invalid.
    static constexpr uint32_t max_message_size = 256u * 1024 * 1024;

    MsgReader() = default;
    ~MsgReader();
    MsgReader(const MsgReader&) = delete;
    MsgReader& operator=(const MsgReader&) = delete;

    // One receive of at most the rest of the current message. Throws
    // connection_closed at the end of the stream, disconnected on a failed
    // socket, on a size field below the header size or above
    // max_message_size, and when there is no memory to grow the buffer.
    void read_available(int sock);
    // Nothing of a message has arrived yet.
    bool empty() const { return m_write_pos == 0; }
    bool ready() const { return m_write_pos >= header_size and m_write_pos == size(); }

    MessageType type() const;
    uint32_t size() const;

    // Throws disconnected "tried to read after message end" when fewer than
    // size bytes are left in the message.
    void read(char* buffer, size_t size);

    template <typename T>
    T read();

    // The descriptor that came with the message, owned by the reader until
    // taken.
    Optional<int> ancillary_fd() const { return m_ancillary_fd; }
    Optional<int> take_ancillary_fd();

    void reset();

    uint32_t remaining() const { return m_write_pos - m_read_pos; }

private:
    template <typename T>
    T read_raw();
    // Room for more of the message once the buffer is full: throws
    // disconnected when there is no memory for it.
    void grow_stream();
    // The next `size` bytes of the message, valid until the next receive or
    // reset; throws as read does.
    const char* take(size_t size);

    MessageBuffer m_stream;
    Optional<int> m_ancillary_fd;
    uint32_t m_write_pos = 0;
    uint32_t m_read_pos = header_size;
};

template <> bool MsgReader::read<bool>();
template <> int MsgReader::read<int>();
template <> uint32_t MsgReader::read<uint32_t>();
template <> String MsgReader::read<String>();
template <> Key MsgReader::read<Key>();
template <> Color MsgReader::read<Color>();
template <> Face MsgReader::read<Face>();
template <> DisplayCoord MsgReader::read<DisplayCoord>();
template <> BufferCoord MsgReader::read<BufferCoord>();
template <> Optional<BufferCoord> MsgReader::read<Optional<BufferCoord>>();
template <> DisplayAtom MsgReader::read<DisplayAtom>();
template <> DisplayLine MsgReader::read<DisplayLine>();
template <> DisplayLineList MsgReader::read<DisplayLineList>();
template <> DisplayBuffer MsgReader::read<DisplayBuffer>();
template <> Options MsgReader::read<Options>();
template <> EnvVarMap MsgReader::read<EnvVarMap>();
template <> MenuStyle MsgReader::read<MenuStyle>();
template <> InfoStyle MsgReader::read<InfoStyle>();
template <> StatusStyle MsgReader::read<StatusStyle>();
template <> ColumnCount MsgReader::read<ColumnCount>();

// Sends what the socket takes now, never waiting; the unsent tail stays in
// the buffer. True when the buffer is empty afterwards. The descriptor, when
// given, travels with the first bytes sent. Throws disconnected
// "socket write failed: {}".
bool send_data(int fd, RemoteBuffer& buffer, Optional<int> ancillary_fd = {});

// The effective user's login name, else USER.
String get_user_name();
// $XDG_RUNTIME_DIR/jexmire when that is set and ours, else
// <tmpdir>/jexmire-<user>; computed once per process.
const String& session_directory();
// Throws runtime_error unless the session directory is missing or is a real
// directory owned by the effective user and writable by it only.
void check_session_directory();
// "<directory>/<session>". Unless assume_valid, throws runtime_error for a
// name with other bytes than ASCII letters, digits, '_' and '-', and for a
// path longer than a socket address holds.
String session_path(StringView session, bool assume_valid = false);
// Whether a server accepts connections on the session's socket.
bool check_session(StringView session);

// A new connected socket to the session, close-on-exec. Throws disconnected
// "connect to {} failed" when nobody listens, and also when the listening
// process belongs to another user.
int connect_to(StringView session);
// One Command message with the text, then waits a moment for the server to
// read it and close the connection. Throws disconnected when the server drops
// the connection unread, command_timeout when the connection or the whole
// message could not be handed over in time (the server discards a partial
// message); a server still silent after the wait with the whole message sent
// keeps the command queued and runs it when it reads it.
void send_command(StringView session, StringView command);

// The server side of one connected client process.
class RemoteUI final : public UserInterface
{
public:
    RemoteUI(int socket, DisplayCoord dimensions);
    ~RemoteUI() override;

    bool is_ok() const override { return m_socket_watcher.fd() != -1; }
    void menu_show(ConstArrayView<DisplayLine> items, DisplayCoord anchor, Face fg, Face bg,
                   MenuStyle style) override;
    void menu_select(int selected) override;
    void menu_hide() override;
    void info_show(const DisplayLine& title, const DisplayLineList& content, DisplayCoord anchor,
                   Face face, InfoStyle style) override;
    void info_hide() override;
    void draw(const DisplayBuffer& display_buffer, DisplayCoord cursor_pos,
              const Face& default_face, const Face& padding_face,
              ColumnCount widget_columns) override;
    void draw_status(const DisplayLine& prompt, const DisplayLine& content,
                     ColumnCount cursor_pos, const DisplayLine& mode_line,
                     const Face& default_face, StatusStyle style) override;
    DisplayCoord dimensions() override { return m_dimensions; }
    void refresh(bool force) override;
    void set_on_key(OnKeyCallback callback) override { m_on_key = std::move(callback); }
    void set_on_paste(OnPasteCallback callback) override { m_on_paste = std::move(callback); }
    void set_ui_options(const Options& options) override;

    // Queues the Exit message with the client's status.
    void exit(int status);

    // Interfaces destroyed from now on in this process close their
    // connections without a last send (a process handing its clients over).
    static void drop_without_flush() { s_flush_on_destroy = false; }

    // Sizes from peers are brought into this range of lines and columns.
    static DisplayCoord clamp_dimensions(DisplayCoord dimensions);

private:
    template <typename... Args>
    void send_message(MessageType type, const Args&... args);
    void handle_socket(FDWatcher& watcher, FdEvents events);

    FDWatcher m_socket_watcher;
    MsgReader m_reader;
    DisplayCoord m_dimensions;
    OnKeyCallback m_on_key;
    OnPasteCallback m_on_paste;
    RemoteBuffer m_send_buffer;

    static inline bool s_flush_on_destroy = true;
};

// A client process's end of its connection: introduces itself, forwards keys
// and pastes, replays the server's interface messages on the real interface.
class RemoteClient
{
public:
    RemoteClient(StringView session, StringView name, UniquePtr<UserInterface>&& ui, int pid,
                 const EnvVarMap& env_vars, StringView init_command,
                 Optional<BufferCoord> init_coord, Optional<int> stdin_fd);
    ~RemoteClient();
    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;

    bool is_ui_ok() const { return m_ui->is_ok(); }
    const Optional<int>& exit_status() const { return m_exit_status; }

private:
    void handle_socket(FDWatcher& watcher, FdEvents events);

    UniquePtr<UserInterface> m_ui;
    UniquePtr<FDWatcher> m_socket_watcher;
    RemoteBuffer m_send_buffer;
    Optional<int> m_exit_status;
    MsgReader m_reader;
};

// The session's listening socket and its pending connections.
class Server : public Singleton<Server>
{
public:
    // Creates the session directory when missing, then listens on the
    // session's socket. Throws runtime_error.
    Server(String session_name, bool is_daemon);
    ~Server();

    const String& session() const { return m_session; }
    bool is_daemon() const { return m_is_daemon; }
    void daemonize() { m_is_daemon = true; }
    // Whether connections are still introducing themselves, or commands they
    // brought wait to run.
    bool negotiating() const { return not m_accepters.empty() or not m_queued_commands.empty(); }

    // False when the new name's socket exists or the socket cannot be
    // renamed; the name then stays. Throws for an invalid name.
    bool rename_session(StringView name);
    // Stops accepting connections; with do_unlink removes the socket file.
    void close_session(bool do_unlink = true);

    class Accepter;
    void remove_accepter(Accepter* accepter);

    // A command a sender brought: `run_command` runs it now, after those
    // queued before; `queue_command` keeps it for the next normal pass.
    void run_command(String command);
    void queue_command(String command);

private:
    // Moves the socket file to the new name's path; false when that path is
    // taken or the move fails.
    bool rename_socket(StringView name);
    void accept_connection(int listen_sock);

    String m_session;
    bool m_is_daemon;
    UniquePtr<FDWatcher> m_listener;
    Vector<UniquePtr<Accepter>, MemoryDomain::Remote> m_accepters;
    // Pauses accepting for a moment after a failed accept, so that a
    // persistent failure (no descriptor left) does not spin.
    Timer m_accept_retry;
    bool m_accept_failing = false;

    void run_queued_commands();
    Vector<String, MemoryDomain::Remote> m_queued_commands;
    Timer m_queued_commands_timer{TimePoint::max(), [this](Timer&) { run_queued_commands(); },
                                  EventMode::Normal};
};

class Server::Accepter
{
public:
    // A connection whose introduction is not complete this long after it
    // was accepted is closed: idle or trickling peers must not hold the
    // descriptors that others need.
    static constexpr std::chrono::seconds introduction_limit{10};

    explicit Accepter(int socket);
    ~Accepter();
    Accepter(const Accepter&) = delete;
    Accepter& operator=(const Accepter&) = delete;

    void handle_available_input(EventMode mode);

private:
    void handle_message();
    void close_if_incomplete();
    bool take_urgently();

    FDWatcher m_socket_watcher;
    MsgReader m_reader;
    Timer m_introduction_timer;
    // Hands a message read during an urgent pass to the next normal one.
    Timer m_normal_pass{TimePoint::max(),
                        [this](Timer&)
                        {
                            m_socket_watcher.events() = FdEvents::Read;
                            handle_available_input(EventMode::Normal);
                        },
                        EventMode::Normal};
};

} // namespace Jexmire
