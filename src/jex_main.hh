// The editor's program entry: the command line and its roles, the server run
// with its start-up and main loop, the runtime directory, the choice of user
// interface and the default key mappings. Depends on every subsystem of the
// editor; `main` only calls `jex_main`.
#pragma once

#include "array_view.hh"
#include "coord.hh"
#include "function.hh"
#include "option_types.hh"
#include "optional.hh"
#include "string.hh"
#include "unique_ptr.hh"

#include <sys/types.h>

namespace Jexmire
{

class UserInterface;

// The program's version text, fixed at build time.
extern const char* const version;

enum class UIType
{
    Terminal,
    Json,
    Dummy
};

enum class ServerFlags
{
    None = 0,
    IgnoreJexrc = 1 << 0,
    Daemon = 1 << 1,
    ReadOnly = 1 << 2,
    StartupInfo = 1 << 3,
};
constexpr bool with_bit_ops(Meta::Type<ServerFlags>)
{
    return true;
}

// JEXMIRE_RUNTIME when set (even empty), else the executable's
// "../share/jex" when it is a directory, else "/usr/share/jex".
String runtime_directory();

// A new interface of that type; the dummy one also gives SIGINT its default
// action back. Throws runtime_error for an interface not available.
UniquePtr<UserInterface> make_ui(UIType ui_type);

// The arrow, shifted arrow, home and end keys of normal mode, as ordinary
// mappings of the global scope.
void register_keymaps();

// Makes the copy of this process that goes on as the background server:
// `fork` unless a test puts a failing stand-in here.
extern pid_t (*fork_process)();

// 0 in the process that goes on as the background server, the child's id in
// the caller. A failed fork leaves a *debug* note and returns 0: the caller
// goes on serving in the foreground.
pid_t fork_server_to_background();

// The server role: start-up, the main loop until the session ends, shutdown.
// Returns the exit status; errors of the managers' construction propagate.
int run_server(StringView session, StringView server_init, StringView client_init,
               StringView init_buffer, Optional<BufferCoord> init_coord, ServerFlags flags,
               UIType ui_type, DebugFlags debug_flags, ConstArrayView<StringView> files);

// Filter mode's handler of SIGINT, SIGTERM and SIGHUP: ends the process as
// the signal's default action does, at once, or after the write that
// write_uninterrupted is running. SIGTERM and SIGHUP also write
// "error: ended by SIGTERM" (or SIGHUP) to standard error.
void on_filter_interrupt(int signal);
// Runs `write`, a write of a whole file, to its end even when one of those
// signals comes meanwhile (with on_filter_interrupt as its handler): the
// process then ends once it is done or has failed.
void write_uninterrupted(FunctionRef<void()> write);

class Client;
// The notes of the versions newer than last_version (the development
// version's always), in an info box of the client.
void show_startup_info(Client& local_client, int last_version);

// The whole program: arguments in, exit status out (-1 for errors).
int jex_main(int argc, char* argv[]);

} // namespace Jexmire
