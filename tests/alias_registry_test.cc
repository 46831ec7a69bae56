// Aliases through chained registries: hiding, revealing, reverse lookup and
// flattening.

#include "alias_registry.hh"

#include <gtest/gtest.h>

using namespace Jexmire;

namespace
{

// Builds chains of registries, each made on top of its parent, and checks what a lookup, a reverse
// lookup and a flattened list give at different levels. The flattened lists are compared as
// "name=value" strings, so both content and order count.
Vector<String> flattened(const AliasRegistry& registry)
{
    Vector<String> items;
    for (auto& item : registry.flatten_aliases()) items.push_back(item.key + "=" + item.value);
    return items;
}

TEST(Aliases, NearestDefinitionWins)
{
    AliasRegistry global, buffer{global}, window{buffer};
    global.add_alias("e", "edit");
    global.add_alias("q", "quit");
    window.add_alias("e", "echo");
    EXPECT_EQ(window["e"], "echo");
    EXPECT_EQ(buffer["e"], "edit");
    EXPECT_EQ(window["nope"], "");

    // The buffer level has no "e" of its own, so this removal leaves the global entry alone, and
    // it shows again once the window drops its own.
    buffer.remove_alias("e");
    EXPECT_EQ(window["e"], "echo");
    window.remove_alias("e");
    EXPECT_EQ(window["e"], "edit");

    global.add_alias("w", "write");
    global.add_alias("e", "evaluate");
    EXPECT_EQ(flattened(global), (Vector<String>{"e=evaluate", "q=quit", "w=write"}));
}

TEST(Aliases, ReverseLookupListsOuterLevelsFirst)
{
    AliasRegistry global, buffer{global}, window{buffer};
    buffer.add_alias("b", "edit");
    global.add_alias("g", "edit");
    global.add_alias("x", "exec");
    window.add_alias("g", "other");
    buffer.add_alias("g", "edit");
    // Hidden names are kept: the global "g", then "b" and "g" of the buffer level, although the
    // window maps "g" to "other".
    EXPECT_EQ(window.aliases_for("edit"), (Vector<StringView>{"g", "b", "g"}));
}

TEST(Aliases, FlattenListsEachNameOnce)
{
    AliasRegistry global, buffer{global}, window{buffer}, local{window};
    global.add_alias("a", "1");
    global.add_alias("s", "2");
    buffer.add_alias("a", "3");
    window.add_alias("a", "4");
    window.add_alias("w", "5");
    EXPECT_EQ(flattened(window), (Vector<String>{"s=2", "a=4", "w=5"}));
    EXPECT_EQ(flattened(local), (Vector<String>{"a=4", "w=5"}));
}

} // namespace
