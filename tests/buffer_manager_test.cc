// Buffers as scopes with their creation, option and closing hooks, and the
// buffer manager: creation, lookup by name and path, recency, arrangement,
// deletion through the trash and free names. Hook commands are recorded by
// the command manager's runner.
#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "buffer_utils.hh"
#include "command_manager.hh"
#include "context.hh"
#include "error_of.hh"
#include "exception.hh"
#include "file.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Drives a buffer manager through creation, renaming, reordering and deletion, and checks both the
// resulting state and the hook commands that ran on the way. A hook added through the fixture
// names one of its commands; when the hook fires, that command appends its name and the hook
// parameter to a list, then runs an action the test may have stored under the same name. Tests
// compare that list and clear it between phases. The global scope outlives a fixture, so hooks put
// on it share one group name and are removed by that name when the fixture ends.
GlobalScope& global()
{
    return GlobalScope::instance();
}

struct BufferManagerTest : testing::Test
{
    // The registered commands hold `this` and look into `actions` when they run, so a test may set
    // an action after adding its hook, as long as both happen before the hook fires.
    BufferManagerTest()
    {
        // Hook texts are single words naming these test commands, which
        // record their name and hook parameter, then run the test's action.
        for (const char* name : {"create", "setopt", "close", "delete", "open", "new"})
            commands.register_command(
                name,
                [this, name = String{name}](const ParametersParser&, Context& context,
                                            const ShellContext& shell)
                {
                    String line = name;
                    if (auto it = shell.env_vars.find(StringView{"hook_param"});
                        it != shell.env_vars.end())
                        line = format("{} {}", line, it->value);
                    // Recording comes before the action, so an action that deletes the buffer or
                    // throws still leaves its trace.
                    executed.push_back(line);
                    if (auto it = actions.find(name.c_str()); it != actions.end())
                        it->second(context);
                });
    }

    // This body runs before the members are destroyed, so the hooks are gone by the time the
    // manager releases any buffers a test left in it.
    ~BufferManagerTest() { global().hooks().remove_hooks(Regex{"test"}); }

    // The filter is matched against the hook parameter, such as `readonly=true` for an option; the
    // default lets any parameter through.
    void add(HookManager& hooks, Hook hook, const char* commands_text, const char* filter = ".*")
    {
        hooks.add_hook(hook, "test", HookFlags::None, Regex{filter}, commands_text, context);
    }

    Buffer* create(const char* name, Buffer::Flags flags = Buffer::Flags::None)
    {
        return manager.create_buffer(name, flags, lines_of("x\n"));
    }

    StringData::Registry registry;
    CommandManager commands;
    Context context{Context::EmptyContextFlag{}};
    Vector<String> executed;
    std::map<std::string, std::function<void(Context&)>> actions;
    BufferManager manager;
};

Vector<String> names(const BufferManager& manager)
{
    Vector<String> result;
    for (auto& buffer : manager) result.push_back(buffer->name());
    return result;
}

TEST_F(BufferManagerTest, CreationHooksRunBeforeTheOptionReplay)
{
    add(global().hooks(), Hook::BufCreate, "create");
    // The filter keeps other options that are local to the buffer out of the exact comparison
    // below.
    add(global().hooks(), Hook::BufSetOption, "setopt", "readonly=.*");
    actions["create"] = [](Context& context)
    { context.buffer().options()["readonly"].set<bool>(true); };

    Buffer* buffer = create("scratch");
    // The hook's own setting ran no option hook; the replay shows its result.
    EXPECT_EQ(executed, (Vector<String>{"create scratch", "setopt readonly=true"}));
    EXPECT_TRUE(buffer->flags() & Buffer::Flags::ReadOnly);

    executed.clear();
    buffer->options()["readonly"].set<bool>(false);
    EXPECT_FALSE(buffer->flags() & Buffer::Flags::ReadOnly);
    EXPECT_EQ(executed, (Vector<String>{"setopt readonly=false"}));

    executed.clear();
    add(global().hooks(), Hook::BufClose, "close");
    manager.delete_buffer(*buffer);
    EXPECT_EQ(executed, (Vector<String>{"close scratch"}));
    EXPECT_EQ(manager.count(), 0u);
    // Still alive until the trash is emptied.
    EXPECT_EQ(buffer->name(), "scratch");
    manager.clear_buffer_trash();
}

TEST_F(BufferManagerTest, ReadOnlyFlagSetsTheLocalOptionAndFileOptionsAreLocal)
{
    Buffer* buffer = manager.create_buffer("ro", Buffer::Flags::ReadOnly, lines_of("x\n"),
                                           ByteOrderMark::Utf8, EolFormat::Crlf, FinalEol::Missing);
    EXPECT_TRUE(buffer->options()["readonly"].get<bool>());
    EXPECT_EQ(buffer->options()["eolformat"].get<EolFormat>(), EolFormat::Crlf);
    EXPECT_EQ(buffer->options()["finaleol"].get<FinalEol>(), FinalEol::Missing);
    EXPECT_EQ(buffer->options()["BOM"].get<ByteOrderMark>(), ByteOrderMark::Utf8);
    EXPECT_EQ(global().options()["eolformat"].get<EolFormat>(), EolFormat::Lf);

    // Reloading succeeds on this read-only buffer and overwrites the three local options with the
    // format of the new content.
    buffer->reload(lines_of("y\n"), ByteOrderMark::None, EolFormat::Lf, FinalEol::IfNotEmpty);
    EXPECT_EQ(buffer->options()["eolformat"].get<EolFormat>(), EolFormat::Lf);
    EXPECT_EQ(buffer->options()["finaleol"].get<FinalEol>(), FinalEol::IfNotEmpty);
    EXPECT_EQ(buffer->options()["BOM"].get<ByteOrderMark>(), ByteOrderMark::None);
}

TEST_F(BufferManagerTest, NoHooksAndDebugBuffers)
{
    add(global().hooks(), Hook::BufCreate, "create");
    add(global().hooks(), Hook::BufSetOption, "setopt");
    // NoHooks silences the commands but still lets the readonly option drive the flag, while a
    // Debug buffer is also silent and keeps its flag unchanged when the option is set.
    Buffer* quiet = create("quiet", Buffer::Flags::NoHooks);
    Buffer* debug = create("*debug*", Buffer::Flags::Debug);
    EXPECT_TRUE(executed.empty());

    quiet->options()["readonly"].set<bool>(true);
    EXPECT_TRUE(quiet->flags() & Buffer::Flags::ReadOnly);
    debug->options()["readonly"].set<bool>(true);
    EXPECT_FALSE(debug->flags() & Buffer::Flags::ReadOnly);
    EXPECT_TRUE(executed.empty());
}

TEST_F(BufferManagerTest, HookDeletingTheNewBufferFailsItsCreation)
{
    add(global().hooks(), Hook::BufCreate, "delete");
    // The action gets the context of the running hook, whose buffer is the one under creation, so
    // the manager has to report an error instead of handing back a dead pointer.
    actions["delete"] = [this](Context& context) { manager.delete_buffer(context.buffer()); };
    EXPECT_EQ(error_of([&] { create("doomed"); }), "buffer got removed during its creation");
    EXPECT_EQ(manager.count(), 0u);
}

TEST_F(BufferManagerTest, FileBuffersByPathAndNewFiles)
{
    const TempDir temp;
    const std::string dir = temp.path;
    ASSERT_EQ(system(("echo x > '" + dir + "/a'").c_str()), 0);
    add(global().hooks(), Hook::BufOpenFile, "open");
    add(global().hooks(), Hook::BufNewFile, "new");

    const String path = real_path((dir + "/a").c_str());
    // The detour through `/./` must end in the same canonical name as `path`; otherwise one file
    // could be held by two buffers.
    Buffer* file =
        manager.create_buffer((dir + "/./a").c_str(), Buffer::Flags::File, lines_of("x\n"));
    EXPECT_EQ(file->name(), path);
    EXPECT_EQ(executed.back(), format("open {}", path));
    EXPECT_EQ(manager.get_buffer_ifp((dir + "/a").c_str()), file);
    EXPECT_EQ(error_of([&] { manager.create_buffer(path, Buffer::Flags::File, lines_of("y\n")); }),
              "buffer name is already in use");

    Buffer* fresh = manager.create_buffer((dir + "/b").c_str(),
                                          Buffer::Flags::File | Buffer::Flags::New, lines_of("\n"));
    EXPECT_EQ(executed.back(), format("new {}", fresh->name()));

    // Renaming to a taken name returns false, where creation throws. Renaming to a path with no
    // file behind it succeeds, but marks the buffer New and modified, since nothing on disk holds
    // its text.
    EXPECT_FALSE(fresh->set_name(path));
    EXPECT_TRUE(file->set_name((dir + "/missing").c_str()));
    EXPECT_TRUE(file->flags() & Buffer::Flags::New);
    EXPECT_TRUE(file->is_modified());
    EXPECT_EQ(file->name(), real_path((dir + "/missing").c_str()));
}

TEST_F(BufferManagerTest, LookupsRecencyAndArrangement)
{
    for (const char* name : {"a", "b", "c", "d"}) create(name);
    EXPECT_EQ(error_of([&] { create("b"); }), "buffer name is already in use");
    EXPECT_EQ(error_of([&] { manager.get_buffer("zz"); }), "no such buffer 'zz'");
    // A predicate that accepts anything shows the search order: it starts from the latest buffer,
    // here `d`.
    EXPECT_EQ(manager.get_buffer_matching([](Buffer&) { return true; }).name(), "d");
    EXPECT_EQ(error_of([&] { manager.get_buffer_matching([](Buffer&) { return false; }); }),
              "no buffer found");

    manager.arrange_buffers(Vector<String>{"c", "a"});
    EXPECT_EQ(names(manager), (Vector<String>{"c", "a", "b", "d"}));
    // With `true` the named buffers go to the end instead: from c, a, b, d, taking out c and a
    // leaves b, d, and the pair follows.
    manager.arrange_buffers(Vector<String>{"c", "a"}, true);
    EXPECT_EQ(names(manager), (Vector<String>{"b", "d", "c", "a"}));
    EXPECT_EQ(error_of(
                  [&] {
                      // `a` exists and comes first, so moving buffers before the whole list is
                      // checked would disturb the order compared after both failures.
                      manager.arrange_buffers(Vector<String>{"a", "x"});
                  }),
              "no such buffer 'x'");
    EXPECT_EQ(error_of(
                  [&] {
                      manager.arrange_buffers(Vector<String>{"a", "b", "a"});
                  }),
              "buffer 'a' appears more than once");
    EXPECT_EQ(names(manager), (Vector<String>{"b", "d", "c", "a"}));

    manager.make_latest(manager.get_buffer("d"));
    EXPECT_EQ(names(manager), (Vector<String>{"b", "c", "a", "d"}));
    manager.make_latest(manager.get_buffer("d"));
    EXPECT_EQ(names(manager), (Vector<String>{"b", "c", "a", "d"}));
}

TEST_F(BufferManagerTest, DeletionLockingAndTheFirstBuffer)
{
    Buffer* debug = create("*debug*", Buffer::Flags::Debug);
    // With a debug buffer alone, the first call creates `*scratch*` and the second finds it again.
    // Once both exist, the debug buffer is returned if it is the latest.
    EXPECT_EQ(manager.get_first_buffer().name(), "*scratch*");
    EXPECT_EQ(manager.get_first_buffer().name(), "*scratch*");
    manager.make_latest(*debug);
    EXPECT_EQ(&manager.get_first_buffer(), debug);

    Buffer* locked = create("locked");
    locked->flags() |= Buffer::Flags::Locked;
    EXPECT_EQ(error_of([&] { manager.delete_buffer(*locked); }),
              "Trying to delete a locked buffer");
    EXPECT_EQ(manager.get_buffer_ifp("locked"), locked);
    locked->flags() &= ~Buffer::Flags::Locked;
    manager.delete_buffer(*locked);
    // Deleting a buffer that is already in the trash is accepted without effect; the reference is
    // still valid only because the trash has not been cleared yet.
    manager.delete_buffer(*locked);
    EXPECT_EQ(manager.get_buffer_ifp("locked"), nullptr);
    manager.clear_buffer_trash();
}

TEST_F(BufferManagerTest, FreeNamesAndDescriptions)
{
    create("*scratch-0*");
    create("*scratch-2*");
    EXPECT_EQ(generate_buffer_name("*scratch-{}*"), "*scratch-1*");

    Buffer* plain = create("plain");
    // Fourteen bytes reach the end of the flags line: 6 for the name and its newline, 8 for the
    // line without flags.
    EXPECT_EQ(std::string{plain->debug_description().c_str()}.substr(0, 14), "plain\nFlags: \n");
    Buffer* ro = create("ro", Buffer::Flags::NoUndo | Buffer::Flags::ReadOnly);
    const std::string desc = ro->debug_description().c_str();
    EXPECT_EQ(desc.substr(0, 47), "ro\nFlags: NoUndo ReadOnly \nUsed mem: content=2 ");
}

} // namespace
