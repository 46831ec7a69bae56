// The register table: lookups by character and long name, the stored,
// history, dynamic and null kinds, save and restore, and name completion.
#include "register_manager.hh"

#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "command_manager.hh"
#include "context.hh"
#include "error_of.hh"
#include "input_handler.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Strings = Vector<String>;

// Copies a register's values into owned strings for comparison; the result of get sits in a named
// local because both iterators must point into one live object.
Strings read(Register& reg, const Context& context)
{
    auto values = reg.get(context);
    return {values.begin(), values.end()};
}

struct RegisterTest : testing::Test
{
    RegisterTest()
    {
        // Takes no argument and finds the table by itself, so it has to run after the member
        // registers is constructed, as it does in the body.
        register_registers();
        // The hook runs this test command, which records its parameter.
        commands.register_command(
            "modified",
            [this](const ParametersParser&, Context&, const ShellContext& shell)
            {
                // The result of find is dereferenced directly, so this command has to run from a
                // hook that sets hook_param.
                auto it = shell.env_vars.find(StringView{"hook_param"});
                hooks_run.push_back(format("modified {}", it->value));
            });
    }
    // The global scope is not a member of the fixture, so a hook left in it would outlast the
    // commands and context it works with. Hooks are added under the group "test" to be found again
    // here.
    ~RegisterTest() { GlobalScope::instance().hooks().remove_hooks(Regex{"test"}); }

    StringData::Registry registry;
    CommandManager commands;
    BufferManager buffers;
    RegisterManager registers;
    // Member order matters: the buffer comes from buffers, and the handler below is built on the
    // buffer.
    Buffer& buffer =
        *buffers.create_buffer("regs", Buffer::Flags::None, lines_of("abc\ndef\nghi\n"));
    // Both ends of a selection are included, so the three cover "ab", "def" and "h". The tests
    // below count on exactly three.
    InputHandler handler{
        {buffer, SelectionList::Selections{Selection{{0, 0}, {0, 1}}, Selection{{1, 0}, {1, 2}},
                                           Selection{{2, 1}, {2, 1}}}}};
    Context& context = handler.context();
    Strings hooks_run;
};

TEST_F(RegisterTest, LookupsFoldCaseAndMapLongNames)
{
    // Comparing addresses shows that both spellings reach one register object, not two with equal
    // contents.
    EXPECT_EQ(&registers['A'], &registers['a']);
    EXPECT_EQ(&registers["A"], &registers['a']);
    EXPECT_EQ(&registers["colon"], &registers[':']);
    EXPECT_EQ(&registers["%"], &registers['%']);
    EXPECT_EQ(error_of([&] { registers['!']; }), "no such register: '!'");
    EXPECT_EQ(error_of([&] { registers["backslash"]; }), "no such register: 'backslash'");
    EXPECT_EQ(error_of([&] { registers[""]; }), "no such register: ''");

    registers["A"].set(context, Strings{"x", "y"});
    EXPECT_EQ(read(registers['a'], context), (Strings{"x", "y"}));
    // Index 5 is past the two values, so the last one, "y", stands in.
    EXPECT_EQ(registers['a'].get_main(context, 5), "y");

    // Iteration follows a fixed order: letters, then the punctuation registers, digits and the
    // null register, 47 keys in all.
    String order;
    for (auto& item : registers) order += String{item.key, CharCount{1}};
    EXPECT_EQ(order, "abcdefghijklmnopqrstuvwxyz\"^@/|:\\%.#0123456789_");

    EXPECT_EQ(registers.complete_register_name("sl", 2), (CandidateList{"slash"}));
    EXPECT_TRUE(registers.complete_register_name("a", 1).size() >= 1);
    // With nothing typed, one-character names are left out and just the long ones are offered.
    for (const String& name : registers.complete_register_name("", 0)) EXPECT_GT(name.length(), 1);
}

TEST_F(RegisterTest, StaticRegistersAndTheirHook)
{
    GlobalScope::instance().hooks().add_hook(Hook::RegisterModified, "test", HookFlags::None,
                                             Regex{".*"}, "modified", context);
    Register& reg = registers['b'];
    // Setting no values still leaves one empty string to read, and counts as a modification that
    // runs the hook once.
    reg.set(context, {});
    EXPECT_EQ(read(reg, context), (Strings{""}));
    EXPECT_EQ(reg.get_main(context, 3), "");
    EXPECT_EQ(hooks_run, (Strings{"modified b"}));

    // The flag silences the hook, not the assignment. Set and unset come in pairs, and the count
    // below stays at 1.
    reg.modified_hook_disabled().set();
    reg.set(context, Strings{"quiet"});
    reg.modified_hook_disabled().unset();
    EXPECT_EQ(hooks_run.size(), 1u);
}

TEST_F(RegisterTest, HistoryRegisters)
{
    Register& reg = registers['/'];
    reg.set(context, Strings{"b"});
    reg.set(context, Strings{"x"});
    reg.set(context, Strings{"a"});
    reg.set(context, Strings{"x"});
    // Newest first, without duplicates: after b, x and a the list is a, x, b; setting x again
    // moves it to the front.
    EXPECT_EQ(read(reg, context), (Strings{"x", "a", "b"}));
    reg.set(context, Strings{"p", "q"});
    EXPECT_EQ(read(reg, context), (Strings{"p", "q", "x", "a", "b"}));
    // A history register ignores the main index: entry 3 is "a", yet the newest entry, "p", is
    // returned.
    EXPECT_EQ(reg.get_main(context, 3), "p");

    auto saved = reg.save(context);
    // Unlike set, restore replaces the whole list. It drops the empty entry but keeps the repeated
    // "k", so the given order and duplicates survive.
    reg.restore(context, Register::RestoreInfo{"k", "", "k"});
    EXPECT_EQ(read(reg, context), (Strings{"k", "k"}));
    reg.restore(context, saved);
    EXPECT_EQ(read(reg, context), (Strings{"p", "q", "x", "a", "b"}));

    // Five entries plus 1001 new ones make 1006, and the history is capped at 1000. The oldest six
    // go: the five from before and "0".
    for (int i = 0; i < 1001; ++i) reg.set(context, Strings{format("{}", i)});
    auto values = reg.get(context);
    EXPECT_EQ(values.size(), 1000u);
    EXPECT_EQ(values[0], "1000");
    EXPECT_EQ(values[999], "1");
}

TEST_F(RegisterTest, DynamicAndNullRegisters)
{
    EXPECT_EQ(read(registers['%'], context), (Strings{"regs"}));
    EXPECT_EQ(read(registers['.'], context), (Strings{"ab", "def", "h"}));
    EXPECT_EQ(read(registers['#'], context), (Strings{"1", "2", "3"}));
    EXPECT_EQ(error_of([&] { registers['%'].set(context, Strings{"x"}); }),
              "this register is not assignable");

    // Writes capture group 1 of each selection. Group 0 did not exist yet, so it is filled in as
    // an empty string.
    registers['1'].set(context, Strings{"v"});
    for (const Selection& sel : context.selections())
        EXPECT_EQ(sel.captures(), (CaptureList{"", "v"}));
    EXPECT_EQ(read(registers['1'], context), (Strings{"v", "v", "v"}));
    // A group past the end of the captures reads as empty, one value per selection, instead of
    // failing.
    EXPECT_EQ(read(registers['2'], context), (Strings{"", "", ""}));
    registers['0'].set(context, Strings{"p", "q"});
    // Two values for three selections: the last is repeated.
    EXPECT_EQ(read(registers['0'], context), (Strings{"p", "q", "q"}));
    EXPECT_EQ(registers['0'].get_main(context, 0), "p");

    registers['_'].set(context, Strings{"gone"});
    EXPECT_EQ(read(registers['_'], context), (Strings{""}));
    EXPECT_EQ(registers['_'].get_main(context, 2), "");

    // The name register needs a buffer to read from, so a context without one raises an error, not
    // an empty value.
    Context empty{Context::EmptyContextFlag{}};
    EXPECT_EQ(error_of([&] { registers['%'].get(empty); }), "no buffer in context");
}

TEST_F(RegisterTest, ContextsReadTheValueOfTheirMainSelection)
{
    registers['a'].set(context, Strings{"x", "y", "z"});
    Context empty{Context::EmptyContextFlag{}};
    // Each row picks a main selection and the value it should see. "dquote" and "/" were not set,
    // so they cover reading an untouched register.
    const struct
    {
        size_t main;
        const char* reg;
        const char* expected;
    } cases[] = {
        {0, "a", "x"},    {1, "a", "y"}, {2, "A", "z"}, {1, "#", "2"},
        {2, "dquote", ""}, {1, "_", ""},  {2, "/", ""},
    };
    for (auto& c : cases)
    {
        context.selections().set_main_index(c.main);
        EXPECT_EQ(context.main_sel_register_value(c.reg), c.expected)
            << "register " << c.reg << ", main selection " << c.main;
    }
    // Without any selections the first value is used.
    EXPECT_EQ(empty.main_sel_register_value("a"), "x");
    EXPECT_EQ(error_of([&] { context.main_sel_register_value("!"); }), "no such register: '!'");
}

TEST_F(RegisterTest, ExpansionsReadTheMainSelectionsValueOrEveryValue)
{
    Vector<Strings> recorded;
    commands.register_command("record",
                              [&](const ParametersParser& parser, Context&, const ShellContext&)
                              { recorded.push_back(Strings{parser.begin(), parser.end()}); });
    const ShellContext shell;
    registers['a'].set(context, Strings{"x", "y z"});

    // One value per selection, the last standing in for any further ones.
    const std::pair<size_t, const char*> mains[] = {{0, "<x>"}, {1, "<y z>"}, {2, "<y z>"}};
    // Register a holds two values for three selections, so index 2 falls back to "y z". The space
    // stays, as the expansion is spliced into one string.
    for (auto [main, expected] : mains)
    {
        context.selections().set_main_index(main);
        EXPECT_EQ(expand("<%reg{a}>", context, shell), expected) << "main selection " << main;
    }
    Context empty{Context::EmptyContextFlag{}};
    EXPECT_EQ(expand("%reg{a}|%reg{_}|", empty, shell), "x||");
    EXPECT_EQ(error_of([&] { expand("%reg{backslash}", context, shell); }),
              "no such register: 'backslash'");

    // As words: every value, the null register one empty word.
    commands.execute("record %reg{A} %reg{_} %reg{%} \"%reg{a}\"", context, shell);
    // %reg{A} gives two words, the null register one and the buffer name one. The quoted form
    // gives just the main selection's value, "y z", since the loop above left the main index at 2.
    EXPECT_EQ(recorded, (Vector<Strings>{{"x", "y z", "", "regs", "y z"}}));
}

} // namespace
