// Program entry and the editor's roles: the command line, the server's
// start-up and main loop, the client process, filter mode, fatal signals,
// suspension and backgrounding, the start-up notice, the runtime directory,
// the interface choice and the default key mappings.
#include "jex_main.hh"

#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "builtin_env_vars.hh"
#include "builtin_options.hh"
#include "client.hh"
#include "client_manager.hh"
#include "command_manager.hh"
#include "commands.hh"
#include "context.hh"
#include "debug.hh"
#include "dummy_ui.hh"
#include "env_vars.hh"
#include "event_manager.hh"
#include "face_registry.hh"
#include "file.hh"
#include "hash_map.hh"
#include "highlighter_group.hh"
#include "highlighters.hh"
#include "hook_manager.hh"
#include "input_handler.hh"
#include "json_ui.hh"
#include "keymap_manager.hh"
#include "on_scope_end.hh"
#include "option_manager.hh"
#include "parameters_parser.hh"
#include "selection.hh"
#include "ranges.hh"
#include "register_manager.hh"
#include "remote.hh"
#include "scope.hh"
#include "shared_string.hh"
#include "shell_manager.hh"
#include "string_utils.hh"
#include "terminal_ui.hh"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <typeinfo>
#include <unistd.h>

namespace Jexmire
{

const char* const version = "2026.12.16-0-g0000000";

namespace
{

volatile sig_atomic_t terminate_requested = false;
// The write end of the pipe of the live TerminationAlarm, -1 when there is none.
volatile sig_atomic_t termination_fd = -1;

// SIGTERM, SIGINT, the SIGHUP of a server without a terminal: the main loop
// ends the session normally, keeping the unsaved work first.
void request_termination(int)
{
    terminate_requested = true;
    const int saved_errno = errno;
    if (termination_fd != -1)
    {
        [[maybe_unused]] const ssize_t written = ::write(termination_fd, "", 1);
    }
    errno = saved_errno;
}

// While it lives, a request to end makes every event pass raise
// termination_request. A flag tested before the wait could be set just after
// the test and sleep through; a pipe stays readable, so the wait ends at once
// however late the signal comes, and so does every wait that serves urgent
// events (a shell, a fifo without a reader) and long work at its checks for
// urgent events (a search), as the pipe is never emptied.
class TerminationAlarm
{
public:
    TerminationAlarm()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw runtime_error(format("unable to create a pipe: {}", strerror(errno)));
        m_read = fds[0];
        m_write = fds[1];
        m_watcher.reset_fd(m_read.descriptor);
        termination_fd = m_write.descriptor;
        // A request that came before the pipe was there.
        if (terminate_requested) request_termination(0);
    }
    ~TerminationAlarm() { termination_fd = -1; }

    TerminationAlarm(const TerminationAlarm&) = delete;
    TerminationAlarm& operator=(const TerminationAlarm&) = delete;

private:
    UniqueFd m_read;
    UniqueFd m_write;
    FDWatcher m_watcher{-1, FdEvents::Read, EventMode::Urgent,
                        [](FDWatcher&, FdEvents, EventMode) { throw termination_request{}; }};
};

// The local client while it lives in the client manager.
Client* local_client = nullptr;
// Set by the local client's suspend handler when other clients remain.
volatile sig_atomic_t convert_to_client_pending = false;

// Thrown out of the server run by the foreground process that handed its
// session to a background copy and goes on as a plain client of it.
struct convert_to_client_mode
{
    String session;
    String client_name;
    String buffer_name;
    String selections;
};

void write_stdout(StringView text)
{
    try
    {
        write(1, text);
    }
    catch (runtime_error&)
    {
    }
}

void write_stderr(StringView text)
{
    try
    {
        write(2, text);
    }
    catch (runtime_error&)
    {
    }
}

UIType parse_ui_type(StringView text)
{
    if (text == "terminal") return UIType::Terminal;
    if (text == "json") return UIType::Json;
    if (text == "dummy") return UIType::Dummy;
    throw parameter_error(format("error: unknown ui type: '{}'", text));
}

void run_global_hook(Hook hook, StringView param)
{
    Context empty_context{Context::EmptyContextFlag{}};
    empty_context.hooks().run_hook(hook, param, empty_context);
}

void execute_in_empty_context(StringView commands)
{
    Context empty_context{Context::EmptyContextFlag{}};
    CommandManager::instance().execute(commands, empty_context, ShellContext{});
}

bool owns_client(const ClientManager& client_manager, const Client* client)
{
    for (auto& live : client_manager)
        if (live.get() == client) return true;
    return false;
}

// The start-up script, the start hooks, the -E commands and the command-line
// files, in that order. Their errors go to the debug buffer and make
// `startup_error` true; a kill propagates.
void start_session(StringView session, StringView server_init, ServerFlags flags,
                   ConstArrayView<StringView> files, bool& startup_error)
{
    if (not(flags & ServerFlags::IgnoreJexrc))
    {
        // Quoted, so that the directory's name is never read as commands.
        const String jexrc = runtime_directory() + "/jexrc";
        try
        {
            execute_in_empty_context(format("source '{}'", escape(jexrc, "'", '\'')));
        }
        catch (runtime_error& error)
        {
            startup_error = true;
            write_to_debug_buffer(format("error while parsing jexrc:\n    {}", error.what()));
        }
    }

    run_global_hook(Hook::EnterDirectory, real_path("."));
    run_global_hook(Hook::JexBegin, session);

    if (not server_init.empty())
    {
        try
        {
            execute_in_empty_context(server_init);
        }
        catch (runtime_error& error)
        {
            startup_error = true;
            write_to_debug_buffer(
                format("error while running server init commands:\n    {}", error.what()));
        }
    }

    try
    {
        for (auto& file : files)
        {
            try
            {
                Buffer* buffer = open_or_create_file_buffer(file, Buffer::Flags::None);
                if (flags & ServerFlags::ReadOnly)
                {
                    buffer->flags() |= Buffer::Flags::ReadOnly;
                    buffer->options().get_local_option("readonly").set(true);
                }
            }
            catch (runtime_error& error)
            {
                startup_error = true;
                write_to_debug_buffer(
                    format("error while opening file '{}':\n    {}", file, error.what()));
            }
        }
    }
    catch (runtime_error& error)
    {
        write_to_debug_buffer(format("error while opening command line files: {}", error.what()));
    }
}

// Keys come from the terminal while the piped input fills "*stdin*". A
// headless session started without a terminal (from a script, a service
// manager) types no keys: it leaves standard input alone and makes no
// "*stdin*".
void read_piped_stdin(bool headless)
{
    const int tty = open("/dev/tty", O_RDONLY);
    if (tty < 0 and headless) return;
    if (tty < 0) throw runtime_error(format("unable to open '/dev/tty': {}", strerror(errno)));
    const int fd = dup(0);
    dup2(tty, 0);
    close(tty);
    create_fifo_buffer("*stdin*", fd, Buffer::Flags::None, AutoScroll::NotInitially);
}

// A standard descriptor left closed by whoever started the process would be
// the next one opened: the session socket or a client's connection, which
// would then receive what is meant for the terminal or the error output, the
// crash report included.
void open_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
    {
        if (fcntl(fd, F_GETFD) >= 0 or errno != EBADF) continue;
        // The lowest free descriptor, which is this one.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 and null != fd)
        {
            dup2(null, fd);
            close(null);
        }
    }
}

} // namespace

pid_t (*fork_process)() = fork;

pid_t fork_server_to_background()
{
    const pid_t pid = fork_process();
    if (pid < 0)
    {
        write_to_debug_buffer(format("unable to fork the server to the background: {}",
                                     strerror(errno)));
        return 0;
    }
    if (pid > 0)
    {
        // The intermediate child exits at once; reap it.
        waitpid(pid, nullptr, 0);
        return pid;
    }

    setsid();
    const pid_t grandchild = fork();
    if (grandchild > 0) _exit(0);
    // A failed second fork leaves this child as the background server.
    write_stderr(format("Jexmire forked server to background ({}), for session '{}'\n", getpid(),
                        Server::instance().session()));
    return 0;
}

namespace
{

// The foreground half of a suspend beside other clients: the local client
// goes, a background copy serves on, and this process becomes a client of it.
void convert_to_client(ClientManager& client_manager)
{
    convert_to_client_pending = false;
    if (not local_client) return;

    const Context& context = local_client->context();
    const Buffer& buffer = context.buffer();
    convert_to_client_mode conversion{
        Server::instance().session(), context.name(),
        buffer.name(),
        selection_list_to_string(ColumnType::Byte, context.selections(), 8)};

    client_manager.remove_client(*local_client, true, 0);
    client_manager.clear_client_trash();
    local_client = nullptr;

    if (fork_server_to_background() == 0) return;

    // The clients belong to the background copy now: never write to them here.
    RemoteUI::drop_without_flush();
    client_manager.clear(false);
    Server::instance().close_session(false);
    throw conversion;
}

// How long events that keep coming may hold back the clients' redraws.
constexpr std::chrono::milliseconds max_busy_wait{100};

void main_loop(EventManager& event_manager, const Server& server, ClientManager& client_manager,
               BufferManager& buffer_manager, GlobalScope& global_scope, const int& exit_status)
{
    while (not terminate_requested and
           (not client_manager.empty() or server.negotiating() or server.is_daemon()))
    {
        client_manager.redraw_clients();

        Optional<EventManager::Nanoseconds> timeout;
        if (client_manager.has_pending_inputs() or client_manager.has_pending_redraws())
            timeout = EventManager::Nanoseconds{0};
        try
        {
            // A descriptor that is always ready (a fifo buffer reading a device
            // or a big file) would keep this loop going for ever: past a bound
            // the clients are drawn and the trash emptied anyway.
            Optional<TimePoint> busy_since;
            while (event_manager.handle_next_events(EventMode::Normal, nullptr, timeout))
            {
                if (client_manager.process_pending_inputs()) break;
                const TimePoint now = Clock::now();
                if (not busy_since) busy_since = now;
                else if (now - *busy_since >= max_busy_wait) break;
                timeout = EventManager::Nanoseconds{0};
            }
        }
        catch (cancel&)
        {
        }

        client_manager.process_pending_inputs();

        client_manager.clear_client_trash();
        client_manager.clear_window_trash();
        buffer_manager.clear_buffer_trash();
        global_scope.option_registry().clear_option_trash();

        if (local_client and not owns_client(client_manager, local_client))
        {
            local_client = nullptr;
            if ((not client_manager.empty() or server.is_daemon()) and
                fork_server_to_background() != 0)
                exit(exit_status);
            // No terminal of its own now: a hang-up can only be a request to end.
            if (server.is_daemon()) set_signal_handler(SIGHUP, request_termination);
        }

        if (convert_to_client_pending) convert_to_client(client_manager);
    }
}

// Leaves a crashing or killed process in order: terminal restored, report,
// session socket removed, modified buffers backed up (last, as the riskiest).
void signal_handler(int signal)
{
    // A second fault while reporting ends the process plainly.
    for (int fatal : {SIGSEGV, SIGFPE, SIGQUIT, SIGTERM}) ::signal(fatal, SIG_DFL);

    TerminalUI::restore_terminal();

    const char* name = signal == SIGSEGV   ? "SIGSEGV"
                       : signal == SIGFPE  ? "SIGFPE"
                       : signal == SIGQUIT ? "SIGQUIT"
                       : signal == SIGTERM ? "SIGTERM"
                                           : "";
    static char report[8192];
    const String callstack = Backtrace{}.desc();
    const StringView text = format_to(report, "Received {}, exiting.\nPid: {}\nCallstack:\n{}",
                                      name, getpid(), callstack);
    write_stderr(text);
    // A request to end is no crash to debug: nobody is asked, and the process
    // ends without waiting for a key.
    if (signal != SIGTERM)
    {
        try
        {
            notify_fatal_error(text);
        }
        catch (...)
        {
        }
    }

    if (Server::has_instance()) Server::instance().close_session(true);
    if (BufferManager::has_instance()) BufferManager::instance().backup_modified_buffers();

    if (signal == SIGSEGV)
    {
        ::signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        return;
    }
    abort();
}

SignalHandler old_tstp_handler = SIG_DFL;

// Suspending the local client: alone it suspends the process as usual, beside
// other clients it asks the main loop to hand the session over.
void on_local_suspend(int signal)
{
    if (ClientManager::has_instance() and ClientManager::instance().count() == 1 and
        local_client and ClientManager::instance().begin()->get() == local_client and
        Server::has_instance() and not Server::instance().is_daemon())
    {
        if (old_tstp_handler == SIG_DFL)
            // What the default action would have done; the stop signal cannot
            // be blocked, so this handler needs no change while it runs.
            raise(SIGSTOP);
        else if (old_tstp_handler != SIG_IGN and old_tstp_handler != SIG_ERR)
            old_tstp_handler(signal);
        return;
    }
    convert_to_client_pending = true;
    ::signal(SIGTSTP, old_tstp_handler);
}

UniquePtr<UserInterface> create_local_ui(UIType ui_type)
{
    auto ui = make_ui(ui_type);
    static bool installed = false;
    if (not installed)
    {
        installed = true;
        old_tstp_handler = set_signal_handler(SIGTSTP, on_local_suspend);
    }
    return ui;
}

int run_client(StringView session, StringView name, StringView client_init,
               Optional<BufferCoord> init_coord, UIType ui_type, bool suspend)
{
    try
    {
        Optional<int> stdin_fd;
        if (ui_type == UIType::Terminal and not isatty(0))
        {
            // Keys come from the terminal; without one there is no way to type.
            const int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC);
            if (tty < 0)
                throw runtime_error(format("unable to open '/dev/tty': {}", strerror(errno)));
            stdin_fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
            dup2(tty, 0);
            close(tty);
        }

        EventManager event_manager;
        RemoteClient client{session,      name,      make_ui(ui_type), getpid(), get_env_vars(),
                            client_init, init_coord, stdin_fd};
        if (stdin_fd) close(*stdin_fd);
        if (suspend)
        {
            struct sigaction current{};
            sigaction(SIGTSTP, nullptr, &current);
            // Without an interface handler, stop as the default action would,
            // with SIGSTOP: in a process group with no parent in its session
            // the kernel drops a default SIGTSTP and the process ran on.
            raise(current.sa_handler == SIG_DFL ? SIGSTOP : SIGTSTP);
        }

        while (not client.exit_status() and client.is_ui_ok())
            event_manager.handle_next_events(EventMode::Normal);
        return client.exit_status().value_or(-1);
    }
    catch (disconnected& error)
    {
        write_stderr(format("{}\ndisconnecting\n", error.what()));
        return -1;
    }
}

// Exit statuses of a command sender that gave up or was interrupted.
constexpr int pipe_timeout_status = 124;
constexpr int pipe_interrupt_status = 130;

int run_pipe(StringView session)
{
    // Control-c ends a sender at once, wherever it waits: written before it
    // is needed, as the handler may only write and leave.
    static String interrupted;
    interrupted = format("sending to session {} interrupted\n", session);
    set_signal_handler(SIGINT,
                       [](int)
                       {
                           [[maybe_unused]] const ssize_t written =
                               ::write(2, interrupted.data(), (size_t)(int)interrupted.length());
                           _exit(pipe_interrupt_status);
                       });

    const String command = read_fd(0);
    try
    {
        send_command(session, command);
    }
    catch (disconnected& error)
    {
        write_stderr(format("{}\ndisconnecting\n", error.what()));
        return dynamic_cast<command_timeout*>(&error) ? pipe_timeout_status : -1;
    }
    return 0;
}

void list_sessions(bool list, bool clear)
{
    check_session_directory();
    list_files(session_directory(),
               [&](StringView name, const struct stat&)
               {
                   if (name.empty() or *name.begin() == '.') return;
                   // list_files marks directories with a final '/'.
                   if (name.back() == '/') return;
                   bool valid = false;
                   try
                   {
                       valid = check_session(name);
                   }
                   catch (runtime_error&)
                   {
                       return;
                   }
                   if (list)
                   {
                       try
                       {
                           write(1, format("{}{}\n", name, valid ? "" : " (dead)"));
                       }
                       catch (runtime_error&)
                       {
                       }
                   }
                   if (clear and not valid) unlink(session_path(name).c_str());
               });
}

// Whether something other than a regular file is at that name (a missing
// name is not). Filter mode rewrites files in place: a fifo without a reader
// would block the write for ever, and a device or directory has no text to
// give back.
bool names_other_than_regular_file(StringView name)
{
    struct stat st;
    return stat(parse_filename(name).c_str(), &st) == 0 and not S_ISREG(st.st_mode);
}

// Filter mode's SIGINT, SIGTERM and SIGHUP. Keys are applied to a buffer in
// memory, so the run may end at once, with the file still as it was; a file
// being written is first written whole, never left cut short.
volatile sig_atomic_t filter_writing = false;
volatile sig_atomic_t filter_signal = 0;

// Ends as the signal's default action does, as the editor's other interrupted
// processes end, so that a calling shell or service manager sees the signal.
// Control-c was typed by the user; the other signals come from elsewhere (a
// time limit, a closed terminal), so a line tells why the run stopped.
[[noreturn]] void end_by_signal(int signal)
{
    if (signal != SIGINT)
    {
        const char* message =
            signal == SIGTERM ? "error: ended by SIGTERM\n" : "error: ended by SIGHUP\n";
        [[maybe_unused]] const ssize_t written = ::write(2, message, strlen(message));
    }
    ::signal(signal, SIG_DFL);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, signal);
    // Inside the handler, the signal is blocked until it returns.
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    raise(signal);
    _exit(128 + signal);
}

} // namespace

void on_filter_interrupt(int signal)
{
    if (not filter_writing) end_by_signal(signal);
    if (filter_signal == 0) filter_signal = signal;
}

void write_uninterrupted(FunctionRef<void()> write)
{
    filter_writing = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    auto done = on_scope_end(
        []
        {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            filter_writing = false;
            if (filter_signal != 0) end_by_signal(filter_signal);
        });
    write();
}

namespace
{

// Applies keys to each file, then to piped standard input, with no server.
// False when some file or the standard input could not be edited.
bool run_filter(StringView keystr, ConstArrayView<StringView> files, bool quiet,
                StringView suffix_backup)
{
    StringData::Registry string_registry;
    GlobalScope global_scope;
    EventManager event_manager;
    ShellManager shell_manager{builtin_env_vars};
    RegisterManager register_manager;
    BufferManager buffer_manager;
    // Holds no command: a key that runs commands (the ':' prompt) fails on
    // that buffer instead of reaching a manager this mode lacks.
    CommandManager command_manager;

    register_options();
    register_registers();
    for (int ending : {SIGINT, SIGTERM, SIGHUP}) set_signal_handler(ending, on_filter_interrupt);

    auto apply_to_buffer = [&](Buffer& buffer, ConstArrayView<Key> keys)
    {
        try
        {
            const BufferCoord last{buffer.line_count() - 1,
                                   std::max(ByteCount{0}, buffer[buffer.line_count() - 1].length() - 1)};
            InputHandler input_handler{SelectionList{buffer, Selection{{0, 0}, last}},
                                       Context::Flags::Draft};
            for (Key key : keys) input_handler.handle_key(key, true);
        }
        catch (runtime_error& error)
        {
            if (not quiet)
                write_stderr(format("error while applying keys to buffer '{}': {}\n",
                                    buffer.display_name(), error.what()));
        }
    };

    // The first backup this run wrote of each file (device and inode). A file
    // named again, through a link or a second hard link, is edited again; its
    // backup must still hold the text from before the run, which only that
    // first backup has. A backup is complete or not made, replaces the entry
    // at its name (a link there is never written through) and is readable by
    // no one the file keeps out.
    HashMap<std::pair<dev_t, ino_t>, String> backups;
    auto back_up = [&](Buffer& buffer)
    {
        const String backup = buffer.name() + suffix_backup;
        struct stat entry;
        if (lstat(backup.c_str(), &entry) == 0 and not S_ISREG(entry.st_mode) and
            not S_ISLNK(entry.st_mode))
            throw file_access_error(backup, "not a regular file");
        struct stat st{};
        if (stat(buffer.name().c_str(), &st) < 0)
            throw file_access_error(buffer.name(), strerror(errno));
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (auto first = backups.find(id); first != backups.end())
        {
            if (first->value != backup)
            {
                const String text = read_file(first->value);
                write_file_aside(backup, buffer.name(), st, [&](int fd) { write(fd, text); });
            }
            return;
        }
        write_file_aside(backup, buffer.name(), st,
                         [&](int fd) { write_buffer_to_fd(buffer, fd); });
        backups.insert({id, backup});
    };

    bool succeeded = true;
    try
    {
        const KeyList keys = parse_keys(keystr);
        for (auto& file : files)
        {
            if (names_other_than_regular_file(file))
            {
                write_stderr(format("error: {}: not a regular file\n", file));
                succeeded = false;
                continue;
            }
            Buffer* buffer = open_file_buffer(file, Buffer::Flags::NoHooks);
            if (not suffix_backup.empty()) write_uninterrupted([&] { back_up(*buffer); });
            apply_to_buffer(*buffer, keys);
            write_uninterrupted(
                [&]
                {
                    write_buffer_to_file(*buffer, buffer->name(), WriteMethod::Overwrite,
                                         WriteFlags::None);
                });
            buffer_manager.delete_buffer(*buffer);
            // Freed file by file, so memory stays that of the largest file.
            buffer_manager.clear_buffer_trash();
        }
        if (not isatty(0))
        {
            Buffer* buffer =
                create_buffer_from_string("*stdin*", Buffer::Flags::NoHooks, read_fd(0));
            apply_to_buffer(*buffer, keys);
            write_buffer_to_fd(*buffer, 1);
            buffer_manager.delete_buffer(*buffer);
        }
    }
    catch (runtime_error& error)
    {
        write_stderr(format("error: {}\n", error.what()));
        succeeded = false;
    }
    buffer_manager.clear_buffer_trash();
    return succeeded;
}

} // namespace

namespace
{

struct VersionNote
{
    unsigned int version;
    StringView notes;
};

// Newest first; version 0 holds the notes of the development version.
constexpr VersionNote version_notes[] = {
    {0, "» command-line expansions see a {+b}local{} scope of their own\n"},
    {20260521,
     "» a regex escape matching {+u}any character but a line feed{}\n"
     "» user modes receive the {+b}count{} and {+b}register{} of the key that entered them\n"
     "» {+b}arrange-buffers{} can move the named buffers to the back\n"},
    {20260412,
     "» {+u}finaleol{} option: whether written files end with a line feed\n"
     "» the buffer file name expansion is empty for {+b}scratch{} buffers\n"
     "» {+u}FocusIn{} and {+u}FocusOut{} hooks run on suspend and resume\n"
     "» {+b}-full-relative{} switch of the line number highlighter\n"
     "» {+b}<a-I>{} and {+b}<a-A>{} select nested text objects\n"
     "» {+b}-C{} connects to a session, creating it when it does not exist\n"},
    {20250603,
     "» {+b}jex_{} variables named in shell arguments reach the environment\n"
     "» {+U}double underline{} attribute\n"
     "» a version control script stages changes straight from the buffer\n"
     "» the {+b}-client{} switch of the evaluation commands takes '*' and lists\n"},
};

} // namespace

void show_startup_info(Client& local_client, int last_version)
{
    const FaceRegistry& faces = GlobalScope::instance().faces();
    DisplayLineList content;
    for (auto& [version, notes] : version_notes)
    {
        if (version - 1u < (unsigned int)last_version) continue;
        const Face bold{Color::Default, Color::Default, Attribute::Bold};
        content.push_back(version == 0 ? DisplayLine{"• Development version", bold}
                                       : DisplayLine{format("• Jexmire v{}.{:02}.{:02}",
                                                            version / 10000, (version / 100) % 100,
                                                            version % 100),
                                                     bold});
        for (auto line : notes | split<StringView>('\n'))
            content.push_back(parse_display_line(line, faces));
    }
    if (content.empty()) return;

    DisplayLine title{AtomList{
        DisplayAtom{format("Jexmire {}", version), Face{{}, {}, Attribute::Bold}},
        DisplayAtom{", more info at ", Face{}},
        DisplayAtom{":doc changelog", Face{{}, {}, Attribute::Underline}}}};
    local_client.info_show(std::move(title), std::move(content), BufferCoord{0, 0},
                           InfoStyle::Prompt);
}

String runtime_directory()
{
    if (const char* runtime = getenv("JEXMIRE_RUNTIME")) return runtime;

    char buffer[4097];
    const String binary = get_jex_binary_path();
    const StringView path = format_to(buffer, "{}../share/jex", split_path(binary).first);
    struct stat st;
    if (stat(String{path}.c_str(), &st) == 0 and S_ISDIR(st.st_mode)) return real_path(path);
    return "/usr/share/jex";
}

UniquePtr<UserInterface> make_ui(UIType ui_type)
{
    switch (ui_type)
    {
    case UIType::Dummy:
        set_signal_handler(SIGINT, SIG_DFL);
        return UniquePtr<UserInterface>{new DummyUI{}};
    case UIType::Terminal:
        return UniquePtr<UserInterface>{new TerminalUI{}};
    case UIType::Json:
        return UniquePtr<UserInterface>{new JsonUI{}};
    }
    throw logic_error{};
}

void register_keymaps()
{
    static const char* const mappings[][2] = {
        {"<left>", "h"},        {"<right>", "l"},        {"<down>", "j"},
        {"<up>", "k"},          {"<s-left>", "H"},       {"<s-right>", "L"},
        {"<s-down>", "J"},      {"<s-up>", "K"},         {"<end>", "<a-l>"},
        {"<home>", "<a-h>"},    {"<s-end>", "<a-L>"},    {"<s-home>", "<a-H>"},
    };
    auto& keymaps = GlobalScope::instance().keymaps();
    for (auto& [key, mapped] : mappings)
        keymaps.map_key(parse_keys(key)[0], KeymapMode::Normal, parse_keys(mapped), {}, false);
}

int run_server(StringView session, StringView server_init, StringView client_init,
               StringView init_buffer, Optional<BufferCoord> init_coord, ServerFlags flags,
               UIType ui_type, DebugFlags debug_flags, ConstArrayView<StringView> files)
{
    // Set by the local client's exit callback and by a kill; declared before
    // the managers, whose destruction still reports to the callback.
    int exit_status = 0;

    set_signal_handler(SIGTERM, request_termination);
    set_signal_handler(SIGINT, request_termination);
    // A daemon, or a server whose local interface is no terminal, has no
    // terminal to lose: a hang-up is a request to end, which by its default
    // action would lose the unsaved work and leave the socket.
    if ((flags & ServerFlags::Daemon) or ui_type != UIType::Terminal)
        set_signal_handler(SIGHUP, request_termination);

    if ((flags & ServerFlags::Daemon) and session.empty())
    {
        write_stderr("-d needs a session name to be specified with -s\n");
        return -1;
    }

    EventManager event_manager;
    Server server{session.empty() ? to_string(getpid()) : session.str(),
                  (bool)(flags & ServerFlags::Daemon)};
    StringData::Registry string_registry;
    GlobalScope global_scope;
    ShellManager shell_manager{builtin_env_vars};
    CommandManager command_manager;
    RegisterManager register_manager;
    HighlighterRegistry highlighter_registry;
    SharedHighlighters defined_highlighters;
    ClientManager client_manager;
    BufferManager buffer_manager;

    register_options();
    register_registers();
    register_keymaps();
    register_commands();
    register_highlighters();

    global_scope.options()["debug"].set(debug_flags);
    write_to_debug_buffer("*** This is the debug buffer, where debug info will be written ***");

    Optional<TerminationAlarm> termination_alarm;
    termination_alarm.emplace();

    // A kill in JexEnd still decides the status. JexEnd runs as in any end,
    // its shells not cut short by the request to end.
    auto shut_down = [&]
    {
        termination_alarm.reset();
        try
        {
            run_global_hook(Hook::JexEnd, {});
        }
        catch (kill_session& kill)
        {
            exit_status = kill.exit_status;
        }
        return exit_status;
    };

    bool startup_error = false;
    try
    {
        start_session(session, server_init, flags, files, startup_error);
    }
    catch (kill_session& kill)
    {
        exit_status = kill.exit_status;
        return shut_down();
    }

    try
    {
        if (ui_type == UIType::Terminal and not isatty(0)) read_piped_stdin(server.is_daemon());

        if (not server.is_daemon())
        {
            local_client = client_manager.create_client(
                create_local_ui(ui_type), getpid(), {}, get_env_vars(), client_init, init_buffer,
                init_coord, [&exit_status](int status) { exit_status = status; });
            if (startup_error and local_client)
                local_client->print_status(
                    {}, {"error during startup, see `:buffer *debug*` for details",
                         local_client->context().faces()["Error"]},
                    -1, StatusStyle::Status);
            if ((flags & ServerFlags::StartupInfo) and local_client)
                show_startup_info(*local_client,
                                  global_scope.options()["startup_info_version"].get<int>());
        }

        main_loop(event_manager, server, client_manager, buffer_manager, global_scope, exit_status);
    }
    catch (kill_session& kill)
    {
        exit_status = kill.exit_status;
    }
    catch (termination_request&)
    {
        // Cut the start of a session asked to end: it ends as below.
    }
    catch (convert_to_client_mode&)
    {
        throw;
    }
    catch (...)
    {
        // The session ends on an error nothing caught: keep the unsaved work
        // as a fatal signal would.
        termination_alarm.reset();
        buffer_manager.backup_modified_buffers();
        throw;
    }
    local_client = nullptr;
    termination_alarm.reset();
    // Ended by a signal: the session still ends normally, but nothing tells
    // the user's unsaved text is not wanted, so it is kept as a fatal signal
    // would keep it. Here, not in the handler, where writing is not safe.
    if (terminate_requested) buffer_manager.backup_modified_buffers();
    return shut_down();
}

int jex_main(int argc, char* argv[])
{
    open_closed_standard_descriptors();
    setlocale(LC_ALL, "");

    for (int fatal : {SIGSEGV, SIGFPE, SIGQUIT, SIGTERM}) set_signal_handler(fatal, signal_handler);
    set_signal_handler(SIGPIPE, [](int) {});
    // Past a file size limit a write fails with an error the user sees,
    // instead of the signal ending the editor part-way through a file.
    set_signal_handler(SIGXFSZ, [](int) {});
    set_signal_handler(SIGINT, [](int) {});
    set_signal_handler(SIGCHLD, [](int) {});
    signal(SIGTTOU, SIG_IGN);

    auto arg = [](const char* description) { return SwitchDesc{ArgCompleter{}, description}; };
    auto flag = [](const char* description) { return SwitchDesc{{}, description}; };
    const ParameterDesc param_desc{
        {{"c", arg("connect to given session")},
         {"C", arg("connect to given session, create if it does not exist")},
         {"e", arg("execute argument on client initialisation")},
         {"E", arg("execute argument on server initialisation")},
         {"n", flag("do not source jexrc files on startup")},
         {"s", arg("set session name")},
         {"d", flag("run as a headless session (requires -s)")},
         {"p", arg("just send stdin as commands to the given session")},
         {"f", arg("filter: for each file, select the entire buffer and execute the given keys")},
         {"i", arg("backup the files on which a filter is applied using the given suffix")},
         {"q", flag("in filter mode, be quiet about errors applying keys")},
         {"ui", arg("set the type of user interface to use (terminal, dummy, or json)")},
         {"l", flag("list existing sessions")},
         {"clear", flag("clear dead sessions")},
         {"debug", arg("initial debug option value")},
         {"version", flag("display jexmire version and exit")},
         {"ro", flag("readonly mode")},
         {"help", flag("display a help message and quit")}},
        ParameterDesc::Flags::None, 0, ParameterDesc::none};

    Vector<String> params;
    for (int i = 1; i < argc; ++i) params.push_back(argv[i]);

    auto show_usage = [&]
    {
        write_stdout(format(
            "Usage: {} [options] [file]... [+<line>[:<col>]|+:]\n\nOptions:\n{}\n"
            "Prefixing a positional argument with a plus (`+`) sign will place the\n"
            "cursor at a given set of coordinates, or the end of the buffer if the plus\n"
            "sign is followed only by a colon (`:`)\n",
            argv[0], generate_switches_doc(param_desc.switches)));
    };

    for (auto& param : params)
        if (param == "--help")
        {
            show_usage();
            return 0;
        }

    try
    {
        ParametersParser parser(params, param_desc);

        if (parser.get_switch("help"))
        {
            show_usage();
            return 0;
        }
        if (parser.get_switch("version"))
        {
            write_stdout(format("Jexmire {}\n", version));
            return 0;
        }
        if (parser.get_switch("l") or parser.get_switch("clear"))
        {
            list_sessions((bool)parser.get_switch("l"), (bool)parser.get_switch("clear"));
            return 0;
        }
        if (parser.get_switch("p"))
        {
            for (auto name : {"c", "n", "s", "d", "e", "E", "ro"})
                if (parser.get_switch(name))
                {
                    write_stderr(format("error: -{} is incompatible with -p\n", name));
                    return -1;
                }
            return run_pipe(*parser.get_switch("p"));
        }

        String client_init = parser.get_switch("e").value_or(StringView{}).str();
        const StringView server_init = parser.get_switch("E").value_or(StringView{});
        const UIType ui_type =
            parser.get_switch("ui") ? parse_ui_type(*parser.get_switch("ui")) : UIType::Terminal;

        if (parser.get_switch("f"))
        {
            if (parser.get_switch("ro"))
            {
                write_stderr("error: -ro is incompatible with -f\n");
                return -1;
            }
            Vector<StringView> filter_files;
            for (auto& name : parser) filter_files.push_back(name);
            // 1 after a file, the keys or the standard input failed, so that
            // a script sees what the messages say.
            return run_filter(*parser.get_switch("f"), filter_files, (bool)parser.get_switch("q"),
                              parser.get_switch("i").value_or(StringView{}))
                       ? 0
                       : 1;
        }

        Vector<StringView> files;
        Optional<BufferCoord> init_coord;
        for (auto& name : parser)
        {
            if (name.empty() or *name.begin() != '+')
            {
                files.push_back(name);
                continue;
            }
            if (name == "+" or name == "+:")
            {
                client_init += "; exec gj";
                continue;
            }
            const StringView coord = name.substr(ByteCount{1});
            const char* colon = std::find(coord.begin(), coord.end(), ':');
            auto line = str_to_int_ifp({coord.begin(), colon});
            if (not line)
            {
                files.push_back(name);
                continue;
            }
            auto column = colon != coord.end() ? str_to_int_ifp({colon + 1, coord.end()})
                                               : Optional<int>{};
            // 1-based in, 0-based out, computed wide so the lowest int cannot
            // overflow; the larger of (0, 0) and the position, line first.
            const long long line0 = (long long)*line - 1;
            const long long column0 = column ? (long long)*column - 1 : 0;
            if (line0 < 0 or (line0 == 0 and column0 < 0))
                init_coord = BufferCoord{0, 0};
            else
                init_coord = BufferCoord{(int)line0, (int)column0};
        }

        const int connect_switches = (int)(bool)parser.get_switch("s") +
                                     (int)(bool)parser.get_switch("c") +
                                     (int)(bool)parser.get_switch("C");
        if (connect_switches > 1)
        {
            write_stderr("error: -s, -c and -C are mutually exclusive\n");
            return -1;
        }

        if (parser.get_switch("c") or
            (parser.get_switch("C") and check_session(*parser.get_switch("C"))))
        {
            for (auto name : {"n", "d", "E", "ro"})
                if (parser.get_switch(name))
                {
                    write_stderr(format(
                        "error: -{} incompatible with connecting to an existing session\n", name));
                    return -1;
                }
            const StringView session = parser.get_switch("c") ? *parser.get_switch("c")
                                                              : *parser.get_switch("C");
            String new_files;
            for (auto& file : files)
            {
                new_files += format("edit '{}'", escape(real_path(file), "'", '\''));
                if (init_coord)
                {
                    new_files += format(" {} {}", init_coord->line + 1, init_coord->column + 1);
                    init_coord.reset();
                }
                new_files += ";";
            }
            return run_client(session, {}, new_files + client_init, init_coord, ui_type, false);
        }

        const StringView session = parser.get_switch("s")
                                       ? *parser.get_switch("s")
                                       : parser.get_switch("C").value_or(StringView{});
        ServerFlags flags = ServerFlags::None;
        if (parser.get_switch("n")) flags |= ServerFlags::IgnoreJexrc;
        if (parser.get_switch("ro")) flags |= ServerFlags::ReadOnly;
        if (parser.get_switch("d")) flags |= ServerFlags::Daemon;
        if (isatty(0) and (params.empty() or (params.size() == 1 and params[0] == "-n")))
            flags |= ServerFlags::StartupInfo;

        const DebugFlags debug_flags =
            parser.get_switch("debug")
                ? option_from_string(Meta::Type<DebugFlags>{}, *parser.get_switch("debug"))
                : DebugFlags::None;

        try
        {
            return run_server(session, server_init, client_init,
                              files.empty() ? StringView{} : files[0], init_coord, flags, ui_type,
                              debug_flags, files);
        }
        catch (convert_to_client_mode& convert)
        {
            // The command language has no backslash escapes: quote the names
            // by doubling, and double the ^ that would end the try block.
            auto quote = [](StringView text)
            {
                String quoted = "'" + escape(text, "'", '\'') + "'";
                return escape(quoted, "^", '^');
            };
            const String init = format("try %^buffer {}; select {}^; echo converted to client only mode",
                                       quote(convert.buffer_name), quote(convert.selections));
            return run_client(convert.session, convert.client_name, init, {}, ui_type, true);
        }
    }
    catch (parameter_error& error)
    {
        write_stderr(format("Error while parsing parameters: {}\nValid switches:\n{}",
                            error.what(), generate_switches_doc(param_desc.switches)));
    }
    catch (exception& error)
    {
        write_stderr(format("Fatal error: {}\n", error.what()));
    }
    catch (std::exception& error)
    {
        StringView type = typeid(error).name();
        if (not type.empty() and *type.begin() == '*') type = type.substr(ByteCount{1});
        write_stderr(format("uncaught exception ({}):\n{}\n", type, error.what()));
    }
    catch (...)
    {
        write_stderr("uncaught exception");
    }
    return -1;
}

} // namespace Jexmire
