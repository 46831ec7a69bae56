// Expansions and command execution with test commands: word and string
// expansion against a fixed ShellContext, error positions, the nesting limit,
// error types, aliases, debug traces, command help, and a command that
// registers itself again while it runs.
#include "command_manager.hh"

#include "alias_registry.hh"
#include "builtin_options.hh"
#include "context.hh"
#include "error_of.hh"
#include "event_manager.hh"
#include "option_manager.hh"
#include "scope.hh"
#include "shell_manager.hh"
#include "stderr_capture.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

using namespace Jexmire;

namespace
{

// Initialised for the call's effect, which installs the signal handlers; the value itself is not
// read.
[[maybe_unused]] const bool handlers_installed = install_start_up_signal_handlers();

using Words = Vector<String>;
using StrList = Vector<String, MemoryDomain::Options>;

// Each variable gives more than one word, and "two" has a space inside a word, so the tests can
// tell separate words from joined text.
const EnvVarDesc test_env_vars[] = {
    {"v", false, [](StringView, const Context&) -> Vector<String, MemoryDomain::Undefined>
     { return {"built", "in"}; }},
    {"two", false, [](StringView, const Context&) -> Vector<String, MemoryDomain::Undefined>
     { return {"a b", "c"}; }},
};

// Runs command lines against small commands that record their words or throw a chosen error type,
// with fixed arguments "x y" and "z".
struct CommandExecution : testing::Test
{
    CommandExecution()
    {
        register_options();
        global.option_registry().declare_option<StrList>("o", "", StrList{"a b", "c"});
        commands.register_command("nop", [](const ParametersParser&, Context&, const ShellContext&) {});
        // Switches count as positional here, so a word starting with a dash is recorded like any
        // other.
        commands.register_command("record",
                                  [this](const ParametersParser& parser, Context&, const ShellContext&)
                                  {
                                      Words words;
                                      for (auto& word : parser) words.push_back(word);
                                      // The words are copied, one list for each call, so they can
                                      // be compared after the line has finished.
                                      records.push_back(words);
                                  },
                                  "", ParameterDesc{{}, ParameterDesc::Flags::SwitchesAsPositional});
        // Takes exactly one parameter and throws it as a failure, the error type whose message is
        // passed on without a position.
        commands.register_command("fail",
                                  [](const ParametersParser& parser, Context&, const ShellContext&)
                                  { throw failure(parser[0]); },
                                  "", ParameterDesc{{}, {}, 1, 1});
        commands.register_command("oops", [](const ParametersParser&, Context&, const ShellContext&)
                                  { throw runtime_error("bad"); });
        commands.register_command("stop", [](const ParametersParser&, Context&, const ShellContext&)
                                  { throw cancel{}; });
        commands.register_command(
            "echo",
            [](const ParametersParser& parser, Context&, const ShellContext&)
            {
                // The switch value is dereferenced without a check, so the command has to be
                // called with -to-file.
                std::ofstream file{parser.get_switch("to-file")->str().c_str()};
                file << join(parser, ' ', false).c_str();
            },
            "", ParameterDesc{{{"to-file",
                                             {ArgCompleter{[](const Context&, StringView, ByteCount)
                                                           { return Completions{}; }},
                                              "write to the given file"}}}});
    }

    // The words each command of the line received.
    Vector<Words> run(StringView line)
    {
        // Cleared at the start and not at the end: when a line throws, the records of the commands
        // that ran before the error can still be inspected.
        records.clear();
        commands.execute(line, context, shell_context);
        return records;
    }

    EventManager events;
    GlobalScope global;
    CommandManager commands;
    ShellManager shells{test_env_vars};
    Context context{Context::EmptyContextFlag{}};
    Vector<String> params{"x y", "z"};
    // Built from params, which therefore has to be declared before it.
    ShellContext shell_context{params, {}};
    Vector<Words> records;
};

TEST_F(CommandExecution, WordExpansion)
{
    // A value in the shell context takes precedence over the built-in variable of the same name,
    // so "v" gives this text. Its semicolon and percent sign are not parsed again: it stays one
    // word.
    shell_context.env_vars.insert({"v", "a;b %x"});
    struct Case
    {
        const char* line;
        Vector<Words> words;
    };
    // Outside quotes a list expands to one word per element, so %opt{o} gives "a b" and "c";
    // inside double quotes the elements are joined by spaces into one word. An argument index past
    // the end gives an empty word. Shell output loses a single trailing newline, so "a\n\n"
    // becomes "a\n". The empty command between two semicolons is skipped.
    const Case cases[] = {
        {"record a 'b c' %{d} \"e%arg{1}\"", {{"a", "b c", "d", "ex y"}}},
        {"record %arg{@} %arg{2} %arg{9}", {{"x y", "z", "z", ""}}},
        {"record %val{v} %val{two}", {{"a;b %x", "a b", "c"}}},
        {"record %opt{o} \"%opt{o}\"", {{"a b", "c", "a b c"}}},
        {"record %sh{printf 'a\\n\\n'} %sh{printf a} %sh{true}", {{"a\n", "a", ""}}},
        {"record \"x%exp{%opt{o}}y\" \"a%%b\" \"%{100% sure}\"", {{"xa b cy", "a%b", "100% sure"}}},
        {"record a; record b;; record", {{"a"}, {"b"}, {}}},
        {"%arg{@}", {{"record"}}},
    };
    for (auto& [line, words] : cases)
    {
        // This line takes even its command name from the arguments, so it needs contexts of its
        // own. With one argument the command "record" runs without parameters; with none the line
        // expands to nothing and runs nothing, without an error. The words in its table row are
        // not compared.
        if (StringView{line} == "%arg{@}")
        {
            const Vector<String> only{"record"};
            ShellContext record_only{only, {}};
            records.clear();
            commands.execute(line, context, record_only);
            EXPECT_EQ(records, (Vector<Words>{{}})) << line;
            const ShellContext empty;
            records.clear();
            commands.execute(line, context, empty);
            EXPECT_TRUE(records.empty()) << line;
            continue;
        }
        EXPECT_EQ(run(line), words) << line;
    }
}

TEST_F(CommandExecution, StringExpansionErrors)
{
    EXPECT_EQ(expand("plain", context, shell_context), "plain");
    EXPECT_EQ(expand("a%%b%arg{2}", context, shell_context), "a%bz");
    EXPECT_EQ(expand("%val{two}|%arg{@}", context, shell_context), "a b c|x y z");
    // Only the first twelve bytes, the length of "parse error:", are compared, leaving the
    // position and detail open.
    EXPECT_EQ(error_of([&] { expand("100% sure", context, shell_context); }).substr(ByteCount{0}, ByteCount{12}),
              "parse error:");
    // The position is one past the percent sign: "end%" has four characters and columns count from
    // 1.
    EXPECT_EQ(error_of([&] { expand("end%", context, shell_context); }),
              "parse error: 1:5: expected a string delimiter after '%'");
    // Arguments are numbered from 1, so 0 is refused, while an index past the end would simply be
    // empty.
    EXPECT_EQ(error_of([&] { expand("%arg{0}", context, shell_context); }), "invalid argument index");
    EXPECT_EQ(error_of([&] { expand("%arg{-1}", context, shell_context); }), "invalid argument index");
    EXPECT_EQ(error_of([&] { expand("%arg{x}", context, shell_context); }), "x is not a number");
    EXPECT_EQ(error_of([&] { expand("%val{nosuch}", context, shell_context); }),
              "no such variable: nosuch");
    // The callback gets the joined value of the expansion as one string; the literal text around
    // it is left alone, so the brackets appear inside the angle signs.
    EXPECT_EQ(expand("<%opt{o}>", context, shell_context,
                     [](String s) -> String { return format("[{}]", s); }),
              "<[a b c]>");

    // Deep nesting fails cleanly instead of exhausting the stack.
    std::string deep;
    // A hundred thousand levels are far beyond any sensible input. The depth check must stop the
    // recursion with an ordinary error, while the three levels below still expand.
    for (int i = 0; i < 100000; ++i) deep += "%exp{";
    deep += "x";
    deep += std::string(100000, '}');
    EXPECT_EQ(error_of([&] { expand(StringView{deep.c_str()}, context, shell_context); }),
              "expansions nested too deeply");
    EXPECT_EQ(expand("%exp{%exp{%exp{x}}}", context, shell_context), "x");
}

// Checks the line:column prefix that execution puts in front of an error, and which error types go
// without it or keep their type when they get it.
TEST_F(CommandExecution, ErrorsCarryThePositionOfTheirCommand)
{
    EXPECT_EQ(error_of([&] { run("nop; foo"); }), "1:6: 'foo': no such command");
    EXPECT_EQ(error_of([&] { run("nop\n  oops"); }), "2:3: 'oops': bad");
    // For a quoted command name the position is that of its first character, column 7, not of the
    // quote at 6.
    EXPECT_EQ(error_of([&] { run("nop; 'oops'"); }), "1:7: 'oops': bad");
    EXPECT_EQ(error_of([&] { run("record a; nop x y"); }), "no error");
    // A failure carries its message unchanged. Calling the same command without its parameter is a
    // different error, raised before the body runs, and does get a position.
    EXPECT_EQ(error_of([&] { run("fail 'as is'"); }), "as is");
    EXPECT_EQ(error_of([&] { run("fail"); }), "1:1: 'fail': wrong argument count");
    EXPECT_EQ(error_of([&] { run("record 'unterminated"); }).substr(ByteCount{0}, ByteCount{12}), "parse error:");

    // A command before the failing one has run; cancel keeps its type.
    EXPECT_EQ(error_of([&] { run("record 1; oops; record 2"); }), "1:11: 'oops': bad");
    EXPECT_EQ(records, (Vector<Words>{{"1"}}));
    // Callers tell cancellation from other errors by its type, so adding the position must not
    // turn it into a plain runtime error.
    try
    {
        run("nop; stop");
        ADD_FAILURE() << "stop did not throw";
    }
    catch (cancel& error)
    {
        EXPECT_EQ(error.what(), StringView{"1:6: 'stop': cancellation requested"});
    }

    // Each enclosing line adds its prefix, the innermost last.
    commands.register_command("inner", [&](const ParametersParser&, Context& ctx, const ShellContext&)
                              { commands.execute("nop; foo", ctx); });
    // Two executions are nested here, and each adds the position within its own line, so the
    // message reads from the outer command to the inner one.
    EXPECT_EQ(error_of([&] { run("inner"); }), "1:1: 'inner': 1:6: 'foo': no such command");
}

TEST_F(CommandExecution, NestingLimit)
{
    int depth = 0, deepest = 0;
    commands.register_command("recurse", [&](const ParametersParser&, Context& ctx, const ShellContext&)
                              {
                                  // The counter is never lowered, since the chain ends only by an
                                  // exception; it therefore equals the number of bodies entered.
                                  deepest = std::max(deepest, ++depth);
                                  commands.execute("recurse", ctx);
                              });
    const String error = error_of([&] { run("recurse"); });
    // The body runs 101 times. The next call is refused, but its command still adds a prefix,
    // which makes 102 of them in front of the final message.
    EXPECT_EQ(deepest, 101);
    size_t prefixes = 0;
    for (size_t pos = 0; (pos = str(error).find("1:1: 'recurse': ", pos)) != std::string::npos; ++pos)
        ++prefixes;
    EXPECT_EQ(prefixes, 102u);
    EXPECT_TRUE(str(error).ends_with("maximum nested command depth hit")) << str(error);
}

TEST_F(CommandExecution, AliasesResolveOneLevel)
{
    global.aliases().add_alias("b", "record");
    // The alias a leads to b, itself an alias and not a command. It is not followed further, so
    // the error names the word that was typed.
    global.aliases().add_alias("a", "b");
    EXPECT_EQ(run("b 1"), (Vector<Words>{{"1"}}));
    EXPECT_EQ(error_of([&] { run("a 1"); }), "1:1: 'a': no such command");
    EXPECT_EQ(commands.resolve_alias(context, "b"), "record");
    EXPECT_EQ(commands.resolve_alias(context, "zz"), "zz");
}

TEST_F(CommandExecution, DebugTraces)
{
    global.options()["debug"].set_from_strings(Vector<String>{"commands|profile"});
    // The failing command ends the line, so its error is swallowed here to leave only the captured
    // trace for the checks.
    const std::string output = capture_stderr([&] { error_of([&] { run("record a\\ b; oops"); }); });
    // The durations differ from run to run, so the comparison stops at the first "took". The
    // escaped space shows that the trace quotes words so they could be typed again.
    EXPECT_EQ(output.substr(0, output.find("took")), "command record a\\ b\ncommand record ");
    // The command that throws has its time reported too, so profiling must also cover the way out
    // through an exception.
    EXPECT_NE(output.find(" us\ncommand oops\ncommand oops took "), std::string::npos) << output;
}

TEST_F(CommandExecution, CommandInfo)
{
    // The helper joins the words it is given, which makes visible which ones command_info passes
    // to it.
    commands.register_command("doc", [](const ParametersParser&, Context&, const ShellContext&) {},
                              "documented", ParameterDesc{{{"sw", {{}, "a switch"}}}}, CommandFlags::None,
                              [](const Context&, ConstArrayView<String> words)
                              { return join(words, ',', false); });
    global.aliases().add_alias("d", "doc");
    // Help is for the last command of the line, and the alias d is resolved to doc. The shell
    // expansion is dropped from the words instead of being run, so the helper sees a, b and c.
    auto info = commands.command_info(context, "nop x; d a %{b} \"c\" %sh{x}");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "doc");
    EXPECT_EQ(str(info->info), "documented\na,b,c\nAliases: d\nSwitches:\n    -sw  a switch\n");
    // A command word that is itself an expansion cannot be known without running it, so there is
    // no help to give.
    EXPECT_FALSE(commands.command_info(context, "%sh{x}"));
    EXPECT_FALSE(commands.command_info(context, "unknown"));
    EXPECT_EQ(commands.command_info(context, "nop")->info, "");
}

TEST_F(CommandExecution, ReRegisteringWhileRunning)
{
    int old_runs = 0, new_runs = 0;
    commands.register_command(
        "self",
        [&](const ParametersParser&, Context&, const ShellContext&)
        {
            ++old_runs;
            // Replaces the table entry of the command that is executing. The body still uses its
            // captures afterwards, so execution must hold on to the old definition until it
            // returns.
            commands.register_command("self", [&](const ParametersParser&, Context&, const ShellContext&)
                                      { ++new_runs; });
            // Still running the old definition, whose captures must be alive.
            ++old_runs;
        });
    // The second command is looked up after the first has finished, so it gets the new definition:
    // two increments from the old body, one from the new.
    run("self; self");
    EXPECT_EQ(old_runs, 2);
    EXPECT_EQ(new_runs, 1);
    EXPECT_TRUE(commands.command_defined("self"));
    EXPECT_EQ(error_of([&] { commands.set_command_completer("none", {}); }), "no such command 'none'");
}

TEST_F(CommandExecution, EchoToFile)
{
    // The process id keeps test processes running at the same time from writing to the same file.
    const std::string path = "/tmp/jex-echo-" + std::to_string(getpid());
    run(format("echo -to-file {} hello world", path.c_str()));
    // The stream in the echo command is destroyed when its body returns, so the text is already
    // written out by now.
    std::ifstream file{path};
    std::string text;
    std::getline(file, text);
    EXPECT_EQ(text, "hello world");
    std::remove(path.c_str());
}

} // namespace

namespace
{

// Adds modules to the fixture. Loading and registering are commands too, so the lines inside a
// module can load or declare others while it is being loaded.
struct Modules : CommandExecution
{
    Modules()
    {
        commands.register_command("require",
                                  [this](const ParametersParser& parser, Context& ctx, const ShellContext&)
                                  { commands.load_module(parser[0], ctx); },
                                  "", ParameterDesc{{}, {}, 1, 1});
        commands.register_command("provide",
                                  [this](const ParametersParser& parser, Context&, const ShellContext&)
                                  { commands.register_module(parser[0], parser[1]); },
                                  "", ParameterDesc{{}, {}, 2, 2});
        commands.register_command("where", [this](const ParametersParser&, Context& ctx, const ShellContext&)
                                  { contexts.push_back(&ctx); });
        // Records the name of each loaded module in the same list as the module's own commands, so
        // one comparison shows both the loads and their order.
        add_hook("record loaded %val{hook_param}");
    }

    void add_hook(StringView text)
    {
        global.hooks().add_hook(Hook::ModuleLoaded, "", HookFlags::None, Regex{".*"}, text.str(),
                                context);
    }

    // These addresses are only compared, never followed, as a context used for loading need not
    // outlive the load.
    Vector<const Context*> contexts;
};

TEST_F(Modules, LoadOnceInAnEmptyContext)
{
    EXPECT_FALSE(commands.module_defined("m"));
    commands.register_module("m", "record first");
    // Registering a module again before it is loaded replaces its text, so "first" is never
    // recorded.
    commands.register_module("m", "record m; where");
    EXPECT_TRUE(commands.module_defined("m"));
    EXPECT_TRUE(commands.loaded_modules().empty());
    // The module's body runs first and the hook after it. The second require adds nothing, because
    // the module is already loaded.
    EXPECT_EQ(run("require m; require m"), (Vector<Words>{{"m"}, {"loaded", "m"}}));
    ASSERT_EQ(contexts.size(), 1u);
    // The module is evaluated in a context other than the caller's, so its commands do not act on
    // whatever the caller has selected.
    EXPECT_NE(contexts[0], &context);
    EXPECT_TRUE(commands.module_defined("m"));
    EXPECT_EQ(commands.loaded_modules().size(), 1u);
    EXPECT_EQ(error_of([&] { commands.register_module("m", "x"); }), "module already loaded: 'm'");
    EXPECT_EQ(error_of([&] { commands.load_module("n", context); }), "no such module: 'n'");
}

TEST_F(Modules, FailedOrRecursiveLoadsCanBeRetried)
{
    // The module asks for itself while it is loading. That is reported as an error instead of
    // recursing, and the failed load leaves the module open to being registered again.
    commands.register_module("self", "require self");
    EXPECT_EQ(error_of([&] { commands.load_module("self", context); }),
              "1:1: 'require': module 'self' loaded recursively");
    commands.register_module("self", "record fixed");
    EXPECT_EQ(run("require self"), (Vector<Words>{{"fixed"}, {"loaded", "self"}}));

    // Modules declared while one loads, and a failing module.
    commands.register_module("outer", "provide inner 'record inner'; require inner; fail stop");
    // The final command throws a failure, so the message arrives without positions. By then the
    // inner module has completed its own load and stays loaded, while outer does not count as
    // loaded and accepts a new definition.
    EXPECT_EQ(error_of([&] { run("require outer"); }), "stop");
    EXPECT_TRUE(commands.loaded_modules().contains(StringView{"inner"}));
    EXPECT_FALSE(commands.loaded_modules().contains(StringView{"outer"}));
    commands.register_module("outer", "nop");
    EXPECT_EQ(run("require outer"), (Vector<Words>{{"loaded", "outer"}}));
}

} // namespace
