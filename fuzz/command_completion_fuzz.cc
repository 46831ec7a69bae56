// Fuzz entry for command-line completion: any line and cursor (the first two
// bytes) against a small command table gives candidates whose span lies in
// the text before the cursor, or the error "unknown expansion"; never another
// error or a crash. PATH is emptied so that no executable is listed.
#include "command_manager.hh"

#include "alias_registry.hh"
#include "builtin_options.hh"
#include "context.hh"
#include "option_manager.hh"
#include "regex.hh"
#include "register_manager.hh"
#include "scope.hh"
#include "shell_manager.hh"

#include <clocale>
#include <cstdint>
#include <cstdlib>

using namespace Jexmire;

namespace
{

using Values = Vector<String, MemoryDomain::Undefined>;

// Gives value expansions a single known name, "one"; World hands this table to its ShellManager.
const EnvVarDesc values[] = {
    {"one", false, [](StringView, const Context&) -> Values { return {"a"}; }},
};

void nop(const ParametersParser&, Context&, const ShellContext&) {}

// Built once and shared by every input, so whatever the completer or registries hold carries over
// from one input to the next. Members are constructed in declaration order before the constructor
// body fills them.
struct World
{
    World()
    {
        setlocale(LC_ALL, "C.UTF-8");
        unsetenv("PATH");
        register_options();
        // Lets a line starting with "e" reach the completers of "edit" through alias lookup.
        global.aliases().add_alias("e", "edit");
        SwitchMap switches;
        // The span is relative to the word being completed, not to the line. One candidate holds a
        // space and the other echoes the typed word, so fuzzed bytes also come back as candidates.
        switches.insert({"fifo", {ArgCompleter{[](const Context&, StringView word, ByteCount pos) {
                                      return Completions{0, pos, {"x y", word.str()}};
                                  }},
                                  ""}});
        switches.insert({"flag", {{}, ""}});
        commands.register_command(
            "edit", nop, "", ParameterDesc{std::move(switches)}, CommandFlags::None, {},
            [](const Context&, ConstArrayView<String> params, size_t index, ByteCount pos) {
                // Candidates with a percent sign and a quote exercise characters that are special
                // on a command line.
                return Completions{0, pos, {"%a", "b'c", params[index]}};
            });
        commands.register_command("evaluate-commands", nop, "", {}, CommandFlags::None, {},
                                  CommandManager::NestedCompleter{});
    }

    GlobalScope global;
    CommandManager commands;
    RegisterManager registers;
    ShellManager shells{values};
    Context context{Context::EmptyContextFlag{}};
    CommandManager::Completer completer;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size < 2) return 0;
    // Low byte first, then shifted down by 8, giving -8 to 65527: bytes 5, 0 give -3 and bytes 10,
    // 0 give 2.
    const int cursor = (int)(data[0] | (data[1] << 8)) - 8;
    const StringView line{(const char*)data + 2, (int)(size - 2)};
    // A cursor outside the line counts as its end: with 5 bytes of text, -3 and 9 both give 5,
    // while 2 stays 2.
    const ByteCount end = cursor >= 0 and cursor < (int)line.length() ? ByteCount{cursor}
                                                                       : line.length();
    try
    {
        const Completions completions = world.completer(world.context, line, cursor);
        // An empty span, start equal to end, is accepted.
        if (completions.start < 0 or completions.start > completions.end or
            completions.end > end)
            abort();
    }
    catch (runtime_error& error)
    {
        if (error.what() != "unknown expansion") abort();
    }
    return 0;
}
