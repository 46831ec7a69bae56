// Fuzz entry for expansion: any text, expanded as one string and as command
// words against a fixed value table, options, registers and positional
// parameters, gives a result or a runtime_error (parse errors included), never
// a crash. Shell and file expansions are never reached: texts in which "sh" or
// "file" could be formed are skipped, so no shell is started and no file read.
#include "command_manager.hh"

#include "builtin_options.hh"
#include "context.hh"
#include "event_manager.hh"
#include "option_manager.hh"
#include "option_types.hh"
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

const EnvVarDesc values[] = {
    {"one", false, [](StringView, const Context&) -> Values { return {"a 'b' %{c}"}; }},
    {"list", false, [](StringView, const Context&) -> Values { return {"x", "", "y z"}; }},
    {"broken", false,
     [](StringView, const Context&) -> Values { throw runtime_error("no buffer in context"); }},
    {"pre_", true, [](StringView name, const Context&) -> Values { return {name.str()}; }},
};

// Unescaping only removes characters, so every text the expansion reads is a
// subsequence of the input: a name absent as a subsequence is never formed.
bool has_subsequence(StringView text, StringView wanted)
{
    auto it = wanted.begin();
    for (char c : text)
        if (it != wanted.end() and c == *it) ++it;
    return it == wanted.end();
}

struct World
{
    World()
    {
        setlocale(LC_ALL, "C.UTF-8");
        register_options();
        global.option_registry().declare_option<Vector<String, MemoryDomain::Options>>(
            "o", "", Vector<String, MemoryDomain::Options>{"a b", "%{c}"});
        register_registers();
        registers['a'].set(context, Vector<String>{"r1", "r2 %arg{1}"});
        commands.register_command("nop", [](const ParametersParser&, Context&, const ShellContext&) {});
    }

    EventManager events;
    GlobalScope global;
    CommandManager commands;
    RegisterManager registers;
    ShellManager shells{values};
    Context context{Context::EmptyContextFlag{}};
    Vector<String> params{"p 1", "", "%{p3}"};
    ShellContext shell_context{params, {}};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;

    const String text{reinterpret_cast<const char*>(data), (int)size};
    if (has_subsequence(text, "sh") or has_subsequence(text, "file")) return 0;
    try
    {
        expand(text, world.context, world.shell_context);
    }
    catch (runtime_error&)
    {
    }
    try
    {
        // Word expansion runs through a command that ignores its words.
        world.commands.execute(String{"nop "} + text, world.context, world.shell_context);
    }
    catch (runtime_error&)
    {
    }
    return 0;
}
