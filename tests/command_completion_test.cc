// Command-line completion against a test command table: the spans and flags
// of each kind of word, requoting that reads back as the candidate, nested
// command lines, and no shell run while a line with a shell expansion is
// completed.
#include "command_manager.hh"

#include "alias_registry.hh"
#include "builtin_options.hh"
#include "context.hh"
#include "error_of.hh"
#include "option_manager.hh"
#include "regex.hh"
#include "register_manager.hh"
#include "scope.hh"
#include "shell_manager.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <unistd.h>

using namespace Jexmire;

namespace
{

// Both names begin with "tw", so a partial name can match two candidates and a longer one, "twi",
// just one.
const EnvVarDesc test_env_vars[] = {
    {"two", false, [](StringView, const Context&) -> Vector<String, MemoryDomain::Undefined>
     { return {"a"}; }},
    {"twice", false, [](StringView, const Context&) -> Vector<String, MemoryDomain::Undefined>
     { return {"b"}; }},
};

// Stands in as the body of each test command; completion needs the registrations, not anything a
// command does.
void nop(const ParametersParser&, Context&, const ShellContext&) {}

using Flags = Completions::Flags;

struct CommandCompletion : testing::Test
{
    // Sets up the option names, the alias and the command table once the members exist. The
    // ignored_files option that a later case completes comes from register_options.
    CommandCompletion()
    {
        register_options();
        global.aliases().add_alias("e", "edit");

        SwitchMap switches;
        // This switch takes an argument and completes it itself, so the word after -fifo is not
        // counted as a positional word. The scratch switch takes none.
        switches.insert({"fifo", {ArgCompleter{[](const Context&, StringView, ByteCount pos) {
                                      return Completions{0, pos, {"dir one/"}};
                                  }},
                                  "fifo"}});
        switches.insert({"scratch", {{}, "scratch"}});
        commands.register_command(
            "edit", nop, "edit a file", ParameterDesc{std::move(switches)}, CommandFlags::None, {},
            [this](const Context&, ConstArrayView<String> params, size_t index, ByteCount pos) {
                // Logs the number of words, the index of the completed one and the cursor inside
                // it, which lets a test check what reached the completer.
                calls.push_back(format("{}:{}:{}", params.size(), index, pos));
                // A word starting with x keeps that letter and is completed from offset 1, which
                // exercises a span that begins in the middle of a word.
                if (params[index].length() > 0 and params[index][ByteCount{0}] == 'x')
                    return Completions{1, pos, candidates};
                return Completions{0, pos, candidates};
            });
        commands.register_command("nop", nop);
        commands.register_command("hidden", nop, "", {}, CommandFlags::Hidden);
        commands.register_command("evaluate-commands", nop, "", {}, CommandFlags::None, {},
                                  CommandManager::NestedCompleter{});
    }

    // A negative cursor stands for the end of the line. The completer is a member, so what it
    // caches carries over from one call to the next within a test.
    Completions complete(StringView line, ByteCount cursor = -1)
    {
        return completer(context, line, cursor < 0 ? line.length() : cursor);
    }

    GlobalScope global;
    CommandManager commands;
    RegisterManager registers;
    ShellManager shells{test_env_vars};
    Context context{Context::EmptyContextFlag{}};
    CommandManager::Completer completer;
    // Read through this when edit's completer runs, so a test can change the list after the
    // command was registered.
    CandidateList candidates{"plain"};
    Vector<String> calls;
};

std::string describe(const Completions& completions)
{
    String result = format("{}..{}", completions.start, completions.end);
    if (completions.flags & Flags::Quoted) result += " quoted";
    if (completions.flags & Flags::Menu) result += " menu";
    if (completions.flags & Flags::NoEmpty) result += " noempty";
    for (auto& candidate : completions.candidates) result += format(" <{}>", candidate);
    return result.c_str();
}

// Expected spans are byte offsets in the whole line, even when the completer answers relative to
// its word.
TEST_F(CommandCompletion, SpansAndFlagsOfEachKindOfWord)
{
    // All but the last hold something the command language may treat specially: a space, a percent
    // sign, a hash, a quote, a backslash or a semicolon.
    candidates = {"file one", "%pct", "#notes#", "Bob's notes.txt", "\\x", "a;b", "plain"};
    // In "edit xy" the word starts at 5 and its completer answers from 1, hence 6..7; the x
    // already typed rules out wrapping the candidate in quotes, so spaces and semicolons get a
    // backslash. In "edit 'Bob" the quote is at 5, the span starts behind it at 6, and only quotes
    // inside a candidate are doubled. After -scratch that switch is no longer offered. In a
    // double-quoted word %% is a literal percent sign, so no expansion is completed there.
    struct Case
    {
        const char* line;
        // Text behind the cursor does not take part: "edxx" at 2 completes just "ed".
        int cursor;
        const char* result;
    } cases[] = {
        {"", -1, "0..0 menu noempty <e> <edit> <evaluate-commands> <nop>"},
        {"ed", -1, "0..2 menu noempty <edit> <evaluate-commands>"},
        {"nop;  ed", -1, "6..8 menu noempty <edit> <evaluate-commands>"},
        {"nop;", -1, "4..4 menu noempty <e> <edit> <evaluate-commands> <nop>"},
        {"nop\ned", -1, "4..6 menu noempty <edit> <evaluate-commands>"},
        {"'ed", -1, "1..3 quoted menu noempty <edit> <evaluate-commands>"},
        {"edxx", 2, "0..2 menu noempty <edit> <evaluate-commands>"},
        {"edit 'a'", -1, "0..0"},
        {"unknown a", -1, "0..0"},
        {"edit ",  -1, "5..5 <'file one'> <'%pct'> <'#notes#'> <'Bob''s notes.txt'> <'\\x'> "
                       "<'a;b'> <plain>"},
        {"edit 'Bob", -1, "6..9 quoted <file one> <%pct> <#notes#> <Bob''s notes.txt> <\\x> "
                          "<a;b> <plain>"},
        {"edit \"Bob", -1, "0..0"},
        {"edit xy", -1, "6..7 <file\\ one> <%pct> <#notes#> <Bob's\\ notes.txt> <\\x> <a\\;b> "
                        "<plain>"},
        {"edit -", -1, "6..6 menu <fifo> <scratch> <->"},
        {"edit -scratch -", -1, "15..15 menu <fifo> <->"},
        {"edit -q", -1, "0..0"},
        {"edit -fifo d", -1, "11..12 <'dir one/'>"},
        {"edit -fifo d", -1, "11..12 <'dir one/'>"},
        {"edit %sh", -1, "8..8"},
        {"nop %val{tw", -1, "9..11 <twice> <two>"},
        {"nop %val{two}", -1, "0..0"},
        {"nop \"a %val{tw", -1, "12..14 <twice> <two>"},
        {"nop \"a %%val{tw", -1, "0..0"},
        {"nop \"%val{two} %val{twi", -1, "20..23 <twice>"},
        {"nop \"%{tw", -1, "0..0"},
        {"nop %opt{ignored_f", -1, "9..18 <ignored_files>"},
        {"nop %arg{1", -1, "0..0"},
        {"evaluate-commands n", -1, "18..19 menu noempty <nop> <evaluate-commands>"},
        {"evaluate-commands unknown x", -1, "26..26"},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(describe(complete(c.line, c.cursor)), c.result);
    }
    // Inside double quotes an expansion of a kind with no completion throws, whereas the same %arg
    // outside quotes gives an empty result. Callers of complete have to expect both.
    EXPECT_EQ(error_of([&] { complete("nop \"%arg{1"); }), "unknown expansion");
    EXPECT_EQ(error_of([&] { complete("nop \"%exp{a"); }), "unknown expansion");
}

TEST_F(CommandCompletion, CommandCompleterReceivesThePositionalWords)
{
    complete("edit ");
    complete("edit -scratch a b");
    // The cursor at 16 lies between b and c. The switch and its argument x are removed, leaving
    // two words, with the cursor one byte into the second: 2:1:1.
    complete("edit -fifo x a bc", 16);
    EXPECT_EQ(calls, (Vector<String>{"1:0:0", "2:1:1", "2:1:1"}));
}

TEST_F(CommandCompletion, CompleterIsCachedPerCommandWord)
{
    // Completes once with the original completer, so that the completer object has a copy before
    // the command is redefined.
    EXPECT_EQ(describe(complete("edit a")), "5..6 <plain>");
    // Redefined under the same name: the copy taken before stays in use
    // until another command word is completed.
    commands.register_command("edit", nop, "", {}, CommandFlags::None, {},
                              [](const Context&, ConstArrayView<String>, size_t, ByteCount) {
                                  return Completions{0, 0, {"new"}};
                              });
    EXPECT_EQ(describe(complete("edit a")), "5..6 <plain>");
    // The alias is a different command word, although it names the same command, so the lookup is
    // done afresh and finds the new definition. Its 0..0 is shifted to the start of the word,
    // 2..2.
    EXPECT_EQ(describe(complete("e a")), "2..2 <new>");
}

// Random candidates are completed, spliced into the line and parsed again. The parsed word must
// equal the candidate, which holds only if quoting and parsing agree on each special character.
TEST_F(CommandCompletion, RequotedCandidatesReadBackAsThemselves)
{
    const char chars[] = {'a', ' ', '\t', '\n', ';', '%', '#', '\'', '"', '\\', '{', 'b'};
    // The fixed seed makes each run produce the same candidates, so a failure can be repeated.
    std::mt19937 rng{110};
    for (int iteration = 0; iteration < 2000; ++iteration)
    {
        String candidate;
        for (int i = 0, n = 1 + (int)(rng() % 6); i < n; ++i) candidate += chars[rng() % std::size(chars)];
        candidates = {candidate};

        // One form for each way to quote: a bare word, which may be wrapped whole, the rest of a
        // word already begun with x, and text inside an open quote that still needs its closing
        // one.
        struct Form
        {
            const char* line;
            const char* closing;
            const char* expected_prefix;
        } forms[] = {{"edit ", "", ""}, {"edit x", "", "x"}, {"edit '", "'", ""}};
        for (auto& form : forms)
        {
            const StringView line = form.line;
            const Completions completions = complete(line);
            ASSERT_EQ(completions.candidates.size(), 1u);
            // Replaces the reported span with the candidate, as accepting a completion would, so a
            // wrong span fails the check just like wrong quoting.
            const String typed = line.substr(0, completions.start) + completions.candidates[0] +
                                 line.substr(completions.end) + form.closing;
            CommandParser parser{typed};
            // Skips the command word; the token read after it is the argument under test.
            parser.read_token(true);
            Optional<Token> token = parser.read_token(true);
            ASSERT_TRUE(token) << typed.c_str();
            EXPECT_EQ(token->content, form.expected_prefix + candidate) << typed.c_str();
            // A space or semicolon left unquoted would split the candidate and leave a further
            // token here.
            EXPECT_FALSE(parser.read_token(true)) << typed.c_str();
        }
    }
}

TEST_F(CommandCompletion, CompletingAShellExpansionRunsNoShell)
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/jex-completion-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    char old_dir[4096];
    ASSERT_TRUE(getcwd(old_dir, sizeof old_dir));
    // The command in the line names a relative path, so running it would create P in this new,
    // empty directory, where it can be looked for.
    ASSERT_EQ(chdir(dir), 0);
    const StringView line = "nop %sh{touch P}";
    // Tries each prefix including the empty and the full line, because the shell text could be
    // reached from any cursor position. The help lookup parses the same prefix and has to hold
    // back as well.
    for (int cursor = 0; cursor <= (int)line.length(); ++cursor)
    {
        complete(line, cursor);
        commands.command_info(context, line.substr(ByteCount{0}, ByteCount{cursor}));
    }
    EXPECT_NE(access("P", F_OK), 0) << "completion ran the shell command";
    // The working directory belongs to the process, so it is restored for the tests that follow
    // and before the directory is removed.
    ASSERT_EQ(chdir(old_dir), 0);
    rmdir(dir);
}

} // namespace
