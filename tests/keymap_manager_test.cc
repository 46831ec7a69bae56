// Key mappings through chained managers, and user modes.

#include "error_of.hh"
#include "format.hh"
#include "keymap_manager.hh"

#include <gtest/gtest.h>

using namespace Jexmire;

namespace
{

TEST(KeyMappings, NearestLevelWins)
{
    // Each manager takes its parent, so a lookup in window goes on to buffer and then global.
    // Window holds no mapping here, and buffer's hides global's.
    KeymapManager global, buffer{global}, window{buffer};
    global.map_key(Key{'a'}, KeymapMode::Normal, KeyList{Key{'b'}}, "global", false);
    buffer.map_key(Key{'a'}, KeymapMode::Normal, KeyList{Key{'c'}, Key{'d'}}, "buffer", true);
    EXPECT_EQ(window.get_mapping(Key{'a'}, KeymapMode::Normal)->docstring, "buffer");
    EXPECT_TRUE(window.get_mapping(Key{'a'}, KeymapMode::Normal)->atomic);
    // Mappings count for their own mode only; a search that runs out of levels gives null.
    EXPECT_EQ(window.get_mapping(Key{'a'}, KeymapMode::Insert), nullptr);

    // Unmapping touches just the manager it is called on: window has nothing to remove, so
    // buffer's mapping still answers.
    window.unmap_key(Key{'a'}, KeymapMode::Normal);
    EXPECT_EQ(window.get_mapping(Key{'a'}, KeymapMode::Normal)->docstring, "buffer");
    buffer.unmap_key(Key{'a'}, KeymapMode::Normal);
    EXPECT_EQ(window.get_mapping(Key{'a'}, KeymapMode::Normal)->keys, KeyList{Key{'b'}});
}

TEST(KeyMappings, MappedKeysKeepTheirOutermostPlace)
{
    KeymapManager global, window{global};
    global.map_key(Key{'x'}, KeymapMode::Normal, {}, "", false);
    global.map_key(Key{'y'}, KeymapMode::Normal, {}, "", false);
    global.map_key(Key{'z'}, KeymapMode::Goto, {}, "", false);
    window.map_key(Key{'w'}, KeymapMode::Normal, {}, "", false);
    window.map_key(Key{'x'}, KeymapMode::Normal, {}, "", false);
    global.map_key(Key{'x'}, KeymapMode::Normal, {}, "again", false);
    // Parent keys come first, in the order they were first mapped, then those window adds. x is
    // mapped at both levels yet listed once, at global's place, and mapping it again does not move
    // it.
    EXPECT_EQ(window.get_mapped_keys(KeymapMode::Normal), (KeyList{Key{'x'}, Key{'y'}, Key{'w'}}));

    // With global's normal mappings gone, window's own order shows: w before x.
    global.unmap_keys(KeymapMode::Normal);
    EXPECT_EQ(window.get_mapped_keys(KeymapMode::Normal), (KeyList{Key{'w'}, Key{'x'}}));
    EXPECT_EQ(global.get_mapped_keys(KeymapMode::Goto), KeyList{Key{'z'}});
}

TEST(KeyMappings, UserModes)
{
    KeymapManager global, window{global};
    EXPECT_EQ(error_of([&] { window.add_user_mode("lsp-mode_2"); }), "no error");
    EXPECT_EQ(error_of([&] { global.add_user_mode(""); }), "no error");
    EXPECT_EQ(global.user_modes(), (KeymapManager::UserModeList{"lsp-mode_2", ""}));
    // User modes live in one list at the outermost manager, so a name added through window is a
    // duplicate in global too.
    EXPECT_EQ(&window.user_modes(), &global.user_modes());
    EXPECT_EQ(error_of([&] { window.add_user_mode("goto"); }), "'goto' is already a regular mode");
    EXPECT_EQ(error_of([&] { global.add_user_mode("lsp-mode_2"); }),
              "user mode 'lsp-mode_2' already defined");
    for (auto bad : {"a.b", "é"})
        EXPECT_EQ(error_of([&] { global.add_user_mode(bad); }),
                  format("invalid mode name: '{}'", bad));
    EXPECT_EQ((int)KeymapMode::FirstUserMode, 10);
}

} // namespace
