// Fuzz entry for the configuration commands: each line of the input runs
// through the real command table in a client over a small buffer and window;
// every line runs or raises runtime_error, and the debug listings of options,
// faces and mappings still work afterwards. Commands that open, write, source
// or end anything are stubbed to fail; texts in which "sh" or "file" could be
// formed, or holding a key that runs a shell, are skipped, and the shell
// would be /bin/false anyway. Each input runs from deep inside the command
// and key nesting caps, so that self-multiplying definitions, hooks and
// mappings stay within a small budget. The session's socket goes in a
// runtime directory of the run's own.
#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "builtin_options.hh"
#include "client_manager.hh"
#include "command_manager.hh"
#include "commands.hh"
#include "context.hh"
#include "dummy_ui.hh"
#include "event_manager.hh"
#include "highlighter_group.hh"
#include "highlighters.hh"
#include "input_handler.hh"
#include "keys.hh"
#include "register_manager.hh"
#include "remote.hh"
#include "scope.hh"
#include "shared_string.hh"
#include "shell_manager.hh"
#include "fuzz_setup.hh"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

using namespace Jexmire;

namespace
{

bool has_subsequence(StringView text, StringView wanted)
{
    auto it = wanted.begin();
    for (char c : text)
        if (it != wanted.end() and c == *it) ++it;
    return it == wanted.end();
}

// '!', '|' and '$' run shell commands in normal mode, also as Alt keys
// (code points 127 to 255 read with their low 7 bits).
bool has_shell_key(StringView text)
{
    for (char c : text)
    {
        const char low = (char)((unsigned char)c & 0x7F);
        if (low == '!' or low == '|' or low == '$') return true;
    }
    return false;
}

constexpr const char* stubbed[] = {
    "edit", "edit!", "write", "write!", "write-all", "write-all-quit", "write-quit",
    "write-quit!", "kill", "kill!", "quit", "quit!", "source", "daemonize-session",
    "change-directory", "rename-session", "echo", "delete-buffer", "delete-buffer!"};

// Levels of command and key nesting left to the fuzzed text.
constexpr int headroom = 4;
constexpr int nest_to = 100 - headroom;
constexpr size_t max_lines = 32;
constexpr size_t max_line_length = 160;

struct World
{
    World()
    {
        register_options();
        register_registers();
        register_commands();
        register_highlighters();
        for (const char* name : stubbed)
            commands.register_command(
                name, [](const ParametersParser&, Context&, const ShellContext&)
                { throw runtime_error("not while fuzzing"); },
                {}, ParameterDesc{{}, ParameterDesc::Flags::IgnoreUnknownSwitches});
        commands.register_command("fuzz-nest",
                                  [this](const ParametersParser&, Context& context,
                                         const ShellContext&) { nest(context); });
        create_buffer_from_string("fuzz", Buffer::Flags::None, "ab cd\nef\tgh\n");
        client = client_manager.create_client(UniquePtr<UserInterface>{new DummyUI}, 0, "fuzz",
                                              {}, {}, "fuzz", {}, {});
    }

    // Reaches `nest_to` levels of both command and key nesting, one of each
    // per level: a key waited for runs this command again. The command runs
    // as a single command, without the local scope of a command line: a
    // chain of 96 scopes made every option and hook lookup of the input's
    // lines walk them all, and typing the command at a prompt on every
    // level cost most of a second per input.
    void descend(Context& context)
    {
        context.input_handler().on_next_key(
            "fuzz-nest", KeymapMode::None,
            [this](Key, Context& context)
            { commands.execute_single_command(Vector<String>{"fuzz-nest"}, context, {}); },
            {});
        context.input_handler().handle_key(Key{Key::F12}, true);
    }

    void nest(Context& context)
    {
        if (++level < nest_to) return descend(context);
        for (StringView line : lines)
        {
            try
            {
                commands.execute(line, context);
            }
            catch (runtime_error&)
            {
            }
        }
    }

    EventManager event_manager;
    Server server{"fuzz", false};
    StringData::Registry string_registry;
    GlobalScope global_scope;
    ShellManager shell_manager{{}};
    CommandManager commands;
    RegisterManager register_manager;
    HighlighterRegistry highlighter_registry;
    SharedHighlighters defined_highlighters;
    ClientManager client_manager;
    BufferManager buffer_manager;
    Client* client = nullptr;

    int level = 0;
    Vector<StringView> lines;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool environment = []
    {
        setlocale(LC_ALL, "C.UTF-8");
        setenv("JEXMIRE_POSIX_SHELL", "/bin/false", 1);
        // Each input's session listens on a socket: a directory of this
        // run's own keeps parallel runs apart, and the next run removes what
        // a crash left.
        setenv("XDG_RUNTIME_DIR",
               fuzz_setup::make_scratch_directory("config_commands_fuzz").c_str(), 1);
        return true;
    }();
    (void)environment;

    const StringView text{reinterpret_cast<const char*>(data), (int)size};
    if (has_subsequence(text, "sh") or has_subsequence(text, "file") or
        has_subsequence(text, "profile") or has_shell_key(text))
        return 0;

    // A fresh session per input: nothing accumulates from one to the next.
    World world;
    for (const char *it = text.begin(), *end = text.end(); it != end;)
    {
        const char* eol = std::find(it, end, '\n');
        if ((size_t)(eol - it) > max_line_length) return 0;
        world.lines.push_back({it, eol});
        it = eol == end ? end : eol + 1;
    }
    if (world.lines.size() > max_lines) return 0;

    Context& context = world.client->context();
    try
    {
        InputHandler::ScopedForceNormal normal{context.input_handler(), {}};
        world.descend(context);
    }
    catch (runtime_error&)
    {
    }
    context.input_handler().reset_normal_mode();

    for (const char* word : {"options", "faces", "mappings"})
        world.commands.execute(format("debug {}", word), context);
    return 0;
}
