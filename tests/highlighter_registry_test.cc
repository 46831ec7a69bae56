// The registry of highlighter types: names in order, help texts and switch
// tables as help shows them, the group type's passes, and replacement of an
// entry registered twice.

#include "error_of.hh"
#include "highlighter_group.hh"
#include "highlighters.hh"
#include "render.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

struct Registry : testing::Test
{
    Registry() { register_highlighters(); }
    HighlighterRegistry registry;
};

TEST_F(Registry, TypesInNameOrderWithTheirHelp)
{
    const std::pair<const char*, const char*> types[] = {
        {"column", "Parameters: [-ruler <character>] <column> <face>\n"
                   "Highlight the column <column> with <face>"},
        {"fill", "Fill the whole highlighted range with the given face"},
        {"group", "Parameters: [-passes <passes>]\n"
                  "Creates a group that can contain other highlighters"},
        {"line", "Parameters: <value string> <face>\n"
                 "Highlight the line given by evaluating <value string> with <face>"},
        {"ranges", "Parameters: <option name>\n"
                   "Use the range-specs option given as parameter to highlight buffer\n"
                   "each spec is interpreted as a face to apply to the range"},
        {"replace-ranges",
         "Parameters: <option name>\n"
         "Use the range-specs option given as parameter to highlight buffer\n"
         "each spec is interpreted as a display line to display in place of the range"},
        {"show-matching", "Apply the MatchingChar face to the char matching the one under the "
                          "cursor"},
        {"show-whitespaces", "Parameters: [-tab <separator>] [-tabpad <separator>] "
                             "[-lf <separator>] [-spc <separator>] [-nbsp <separator>] "
                             "[-indent <separator>]\nDisplay whitespaces using symbols"},
    };
    ASSERT_EQ(registry.size(), std::size(types));
    size_t i = 0;
    for (const auto& [name, entry] : registry)
    {
        EXPECT_EQ(name, types[i].first);
        EXPECT_STREQ(entry.description->docstring, types[i].second);
        ++i;
    }
}

TEST_F(Registry, SwitchTables)
{
    const std::pair<const char*, std::vector<std::pair<const char*, const char*>>> cases[] = {
        {"column",
         {{"ruler", "replace empty or whitespace cells with the given character. When provided, "
                    "<face> is not applied to non-empty cells"}}},
        {"group",
         {{"passes", "flags(colorize|move|wrap|replace) kind of highlighters can be put in the "
                     "group (default colorize)"}}},
        {"show-whitespaces",
         {{"tab", "replace tabulations with the given character"},
          {"tabpad", "append as many of the given character as is necessary to honor `tabstop`"},
          {"spc", "replace spaces with the given character"},
          {"lf", "replace line feeds with the given character"},
          {"nbsp", "replace non-breakable spaces with the given character"},
          {"indent", "replace first space of every indent with the given character according "
                     "to `indentwidth`"},
          {"only-trailing", "only highlighting trailing whitespaces"}}},
        {"show-matching", {{"previous", ""}}},
        {"fill", {}},
        {"ranges", {}},
    };
    for (const auto& [type, switches] : cases)
    {
        const auto& params = registry.find(StringView{type})->value.description->params;
        ASSERT_EQ(params.switches.size(), switches.size()) << type;
        size_t i = 0;
        for (const auto& [name, desc] : params.switches)
        {
            EXPECT_EQ(name, switches[i].first);
            EXPECT_EQ(desc.description, switches[i].second);
            EXPECT_EQ((bool)desc.arg_completer, name != "only-trailing" and name != "previous")
                << switches[i].first;
            ++i;
        }
    }
}

TEST_F(Registry, GroupPasses)
{
    auto create = registry.find(StringView{"group"})->value.factory;
    EXPECT_EQ(create({}, nullptr)->passes(), HighlightPass::Colorize);
    EXPECT_EQ(create({"-passes", "colorize|move"}, nullptr)->passes(),
              HighlightPass::Colorize | HighlightPass::Move);
    EXPECT_TRUE(create({}, nullptr)->has_children());
    EXPECT_EQ(error_of(
                  [&] {
                      create({"-passes", "colorize|"}, nullptr);
                  }),
              "invalid highlight pass: ");
    EXPECT_EQ(error_of([&] { create({"x"}, nullptr); }), "wrong argument count");
}

TEST_F(Registry, FactoriesMakeTheirTypes)
{
    display_options(4);
    auto make = [&](const char* type, std::vector<String> params)
    { return registry.find(StringView{type})->value.factory(params, nullptr)->passes(); };
    EXPECT_EQ(make("fill", {"red"}), HighlightPass::Colorize);
    EXPECT_EQ(make("line", {"1", "red"}), HighlightPass::Colorize);
    EXPECT_EQ(make("column", {"1", "red"}), HighlightPass::Colorize);
    EXPECT_EQ(make("show-whitespaces", {}), HighlightPass::Replace);
    EXPECT_EQ(make("show-matching", {"-previous"}), HighlightPass::Colorize);
    EXPECT_EQ(error_of([&] { make("show-matching", {"x"}); }), "wrong argument count");
}

TEST_F(Registry, RegisteringAgainReplacesTheEntry)
{
    register_highlighters();
    registry.insert({"fill", {create_line_highlighter, nullptr}});
    EXPECT_EQ(registry.size(), 8u);
    EXPECT_EQ(registry.find(StringView{"fill"})->value.factory, &create_line_highlighter);
    EXPECT_EQ(registry.begin()[1].key, "fill");
}

} // namespace
