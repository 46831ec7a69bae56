// The registry of highlighter types: names in order, help texts and switch
// tables as help shows them, the group type's passes, and replacement of an
// entry registered twice.

#include "error_of.hh"
#include "highlighter_group.hh"
#include "highlighters.hh"
#include "option_manager.hh"
#include "render.hh"
#include "scope.hh"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

struct Registry : testing::Test
{
    // No registry is passed in, yet the member below gets filled: members are constructed before
    // this body runs, so it already exists when the types register. The test framework builds a
    // new fixture for each test, so changes made by one do not reach the next.
    Registry() { register_highlighters(); }
    HighlighterRegistry registry;
};

TEST_F(Registry, TypesInNameOrderWithTheirHelp)
{
    // Listed in the order in which iterating the registry must yield them, which is by name. The
    // texts are compared in full, line breaks included, so a change to a type's help has to be
    // repeated here.
    const std::pair<const char*, const char*> types[] = {
        {"column", "Parameters: [-ruler <character>] <column> <face>\n"
                   "Highlight the column <column> with <face>"},
        {"default-region", "Parameters: <delegate_type> <delegate_params>...\n"
                           "Define the default region of a regions highlighter"},
        {"dynregex", "Parameters: <expr> <capture num>:<face> <capture num>:<face>...\n"
                     "Evaluate expression at every redraw to gather a regex"},
        {"fill", "Fill the whole highlighted range with the given face"},
        {"flag-lines", "Parameters: <face> <option name>\n"
                       "Display flags specified in the line-spec option <option name> with "
                       "<face>"},
        {"group", "Parameters: [-passes <passes>]\n"
                  "Creates a group that can contain other highlighters"},
        {"line", "Parameters: <value string> <face>\n"
                 "Highlight the line given by evaluating <value string> with <face>"},
        {"number-lines", "Parameters: [-relative] [-hlcursor] [-separators "
                         "<separator|separator:cursor|cursor:up:down>] [-min-digits <cols>]\n"
                         "Display line numbers"},
        {"ranges", "Parameters: <option name>\n"
                   "Use the range-specs option given as parameter to highlight buffer\n"
                   "each spec is interpreted as a face to apply to the range"},
        {"ref", "Parameters: [-passes <passes>] <path>\n"
                "Reference the highlighter at <path> in shared highlighters"},
        {"regex", "Parameters: <regex> <capture num>:<face> <capture num>:<face>...\n"
                  "Highlights the matches for captures from the regex with the given faces"},
        {"region", "Parameters:  [-match-capture] [-recurse <recurse>] <opening> <closing> "
                   "<type> <params>...\n"
                   "Define a region for a regions highlighter, and apply the given delegate\n"
                   "highlighter as defined by <type> and eventual <params>...\n"
                   "The region starts at <begin> match and ends at the first <end>"},
        {"regions",
         "Holds child region highlighters and segments the buffer in ranges based on those "
         "regions\n"
         "definitions. The regions highlighter finds the next region to start by finding which\n"
         "of its child region has the leftmost starting point from current position. In "
         "between\n"
         "regions, the default-region child highlighter is applied (if such a child exists)"},
        {"replace-ranges",
         "Parameters: <option name>\n"
         "Use the range-specs option given as parameter to highlight buffer\n"
         "each spec is interpreted as a display line to display in place of the range"},
        {"show-matching", "Apply the MatchingChar face to the char matching the one under the "
                          "cursor"},
        {"show-whitespaces", "Parameters: [-tab <separator>] [-tabpad <separator>] "
                             "[-lf <separator>] [-spc <separator>] [-nbsp <separator>] "
                             "[-indent <separator>]\nDisplay whitespaces using symbols"},
        {"wrap", "Parameters: [-word] [-indent] [-width <max_width>] [-marker <marker_text>]\n"
                 "Wrap lines to window width"},
    };
    // An assertion that ends the test, because the loop indexes the table by position and would
    // run past its end if the registry held more types.
    ASSERT_EQ(registry.size(), std::size(types));
    size_t i = 0;
    for (const auto& [name, entry] : registry)
    {
        EXPECT_EQ(name, types[i].first);
        // Compares the characters of the two C strings; plain equality could compare their
        // addresses.
        EXPECT_STREQ(entry.description->docstring, types[i].second);
        ++i;
    }
}

TEST_F(Registry, SwitchTables)
{
    // Switches are expected in the order of their declaration, not by name: show-whitespaces has
    // "spc" before "lf", and number-lines has "relative" before "full-relative". A type with an
    // empty list must have no switches at all.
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
        {"wrap",
         {{"word", "wrap at word boundaries instead of codepoint boundaries"},
          {"indent", "preserve line indentation of the wrapped line"},
          {"width", "wrap at the given column instead of the window's width"},
          {"marker", "insert the given text at the beginning of the wrapped line"}}},
        {"number-lines",
         {{"relative", "show line numbers relative to the main cursor line"},
          {"full-relative",
           "show line numbers relative to the main cursor line and the main cursor line as 0"},
          {"separator", "string to separate the line numbers column from the rest of the buffer "
                        "(default '|')"},
          {"cursor-separator", "identical to -separator but applies only to the line of the "
                               "cursor (default is the same value passed to -separator)"},
          {"min-digits", "use at least the given number of columns to display line numbers "
                         "(default 2)"},
          {"hlcursor", "highlight the cursor line with a separate face"}}},
        {"ref",
         {{"passes", "flags(colorize|move|wrap|replace) kind of highlighters that can be "
                     "referenced (default colorize)"}}},
        {"region",
         {{"match-capture", "only consider region ending/recurse delimiters whose first capture "
                            "group match the region beginning delimiter"},
          {"recurse", "make the region end on the first ending delimiter that does not close "
                      "the given parameter"}}},
        {"flag-lines", {}},
        {"regex", {}},
        {"dynregex", {}},
        {"regions", {}},
        {"default-region", {}},
    };
    // Switches that stand alone on the command line. The others take a value and are expected to
    // have a completer for it. The set holds bare names, so a name used by two types with
    // different meanings needs the exception made in the check below.
    const std::set<std::string> without_argument = {
        "only-trailing", "previous", "word", "indent", "relative", "full-relative", "hlcursor",
        "match-capture"};
    for (const auto& [type, switches] : cases)
    {
        const auto& params = registry.find(StringView{type})->value.description->params;
        // Equal sizes are required before going on, since the position in the parameters is used
        // as an index into the expected list.
        ASSERT_EQ(params.switches.size(), switches.size()) << type;
        size_t i = 0;
        for (const auto& [name, desc] : params.switches)
        {
            EXPECT_EQ(name, switches[i].first);
            EXPECT_EQ(desc.description, switches[i].second);
            // A completer must be present exactly when the switch takes a value. "indent" is in
            // the set because for wrap it is a plain flag, but for show-whitespaces it takes a
            // character: there the second operand makes the expected result true, while for wrap
            // both operands are false.
            EXPECT_EQ((bool)desc.arg_completer,
                      not without_argument.count(std::string{name.begin(), name.end()}) or
                          (std::string{type} == "show-whitespaces" and name == "indent"))
                << switches[i].first;
            ++i;
        }
    }
}

TEST_F(Registry, GroupPasses)
{
    // The factory is called as for a top-level highlighter, with a null parent, which a group
    // accepts.
    auto create = registry.find(StringView{"group"})->value.factory;
    // Without the switch a group takes Colorize, as its help text says.
    EXPECT_EQ(create({}, nullptr)->passes(), HighlightPass::Colorize);
    EXPECT_EQ(create({"-passes", "colorize|move"}, nullptr)->passes(),
              HighlightPass::Colorize | HighlightPass::Move);
    EXPECT_TRUE(create({}, nullptr)->has_children());
    EXPECT_EQ(error_of(
                  [&] {
                      // The error for the empty name after "|" comes from parsing the passes and
                      // must leave the factory unchanged.
                      create({"-passes", "colorize|"}, nullptr);
                  }),
              "invalid highlight pass: ");
    // A group has no positional parameters, so a single stray word is refused.
    EXPECT_EQ(error_of([&] { create({"x"}, nullptr); }), "wrong argument count");
}

TEST_F(Registry, FactoriesMakeTheirTypes)
{
    display_options(4);
    // Returns the passes alone; the highlighter itself is a temporary that is gone when the call
    // ends. The passes tell the kinds apart, for instance Replace for whitespace symbols, Wrap for
    // line wrapping and Move for the line number column.
    auto make = [&](const char* type, std::vector<String> params)
    { return registry.find(StringView{type})->value.factory(params, nullptr)->passes(); };
    EXPECT_EQ(make("fill", {"red"}), HighlightPass::Colorize);
    EXPECT_EQ(make("line", {"1", "red"}), HighlightPass::Colorize);
    EXPECT_EQ(make("column", {"1", "red"}), HighlightPass::Colorize);
    EXPECT_EQ(make("show-whitespaces", {}), HighlightPass::Replace);
    // The type takes a switch but no positional word, so "-previous" is accepted and the "x" of
    // the next check is not.
    EXPECT_EQ(make("show-matching", {"-previous"}), HighlightPass::Colorize);
    EXPECT_EQ(error_of([&] { make("show-matching", {"x"}); }), "wrong argument count");
    EXPECT_EQ(make("wrap", {"-word", "-width", "10"}), HighlightPass::Wrap);
    EXPECT_EQ(make("number-lines", {"-relative"}), HighlightPass::Move);
    // No highlighter is set up at this path, so creating a reference must not depend on its target
    // being there.
    EXPECT_EQ(make("ref", {"a/b"}), HighlightPass::Colorize);
    // A reference takes its passes from its switch, in any order of the names, and not from what
    // it refers to.
    EXPECT_EQ(make("ref", {"-passes", "replace|colorize", "a"}),
              HighlightPass::Replace | HighlightPass::Colorize);
    EXPECT_EQ(make("regex", {"a", "0:red"}), HighlightPass::Colorize);
    EXPECT_EQ(make("dynregex", {"a", "0:red"}), HighlightPass::Colorize);
    // Made without parameters, as its regions are added afterwards as children.
    EXPECT_EQ(make("regions", {}), HighlightPass::Colorize);
}

TEST_F(Registry, CreationErrors)
{
    // Has to come before the global scope's instance is asked for on the next line. The cases
    // below also rely on "tabstop" being declared, as an option of a type other than line-specs.
    auto& options = display_options(4);
    auto& option_registry = GlobalScope::instance().option_registry();
    // Declared only when absent, so the test can also run in a process whose option registry
    // already holds it.
    if (not option_registry.option_exists("flags"))
        option_registry.declare_option<LineAndSpecList>("flags", "", LineAndSpecList{});
    (void)options;
    // Drops the created highlighter, since the error is all that matters here. The null parent is
    // what makes both region types fail even though their parameters are complete.
    auto make = [&](const char* type, std::vector<String> params)
    { registry.find(StringView{type})->value.factory(params, nullptr); };
    // Switches are recognised only ahead of the first positional word: in {"red", "flags",
    // "-after"} the last word counts as a third parameter, and {"a", "-passes", "move"} counts as
    // three where one is taken. The length of the separator is limited in bytes, so eleven digits
    // fail, but the two separators are compared in columns: "ab" takes two where the default takes
    // one, and so does "漢" beside "a". An option named in a dynregex expression must exist at
    // creation already, before any redraw.
    const std::tuple<const char*, std::vector<String>, const char*> cases[] = {
        {"wrap", {"x"}, "wrong argument count"},
        {"wrap", {"-width", "ab"}, "ab is not a number"},
        {"wrap", {"-width"}, "missing value for option 'width'"},
        {"number-lines", {"-separator", "12345678901"}, "separator length is limited to 10 bytes"},
        {"number-lines", {"-cursor-separator", "ab"},
         "separator for active line should have the same length as 'separator'"},
        {"number-lines", {"-separator", "a", "-cursor-separator", "漢"},
         "separator for active line should have the same length as 'separator'"},
        {"number-lines", {"-min-digits", "11"}, "min digits is limited to 10"},
        {"number-lines", {"-min-digits", "-1"}, "min digits must be positive"},
        {"number-lines", {"-min-digits", "x"}, "x is not a number"},
        {"number-lines", {"1"}, "wrong argument count"},
        {"flag-lines", {"red"}, "wrong argument count"},
        {"flag-lines", {"red", "nosuch"}, "option not found: 'nosuch'. Use declare-option first"},
        {"flag-lines", {"red", "tabstop"}, "option 'tabstop' is not of type 'line-specs'"},
        {"flag-lines", {"red", "flags", "-after"}, "wrong argument count"},
        {"ref", {}, "wrong argument count"},
        {"ref", {"a", "b"}, "wrong argument count"},
        {"ref", {"a", "-passes", "move"}, "wrong argument count"},
        {"ref", {"-passes", "bad", "a"}, "invalid highlight pass: bad"},
        {"dynregex", {"a"}, "wrong parameter count"},
        {"dynregex", {"a", "1red"}, "wrong face spec: '1red' expected <capture>:<facespec>"},
        {"dynregex", {"%opt{nosuch}", "0:red"},
         "option not found: 'nosuch'. Use declare-option first"},
        {"regex", {"a"}, "wrong parameter count"},
        {"regions", {"a"}, "unexpected parameters"},
        {"region", {"a", "b", "fill", "red"}, "region highlighter can only be added to a "
                                              "regions parent"},
        {"default-region", {"fill", "red"}, "default-region highlighter can only be added to a "
                                            "regions parent"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { make(std::get<0>(c), std::get<1>(c)); }), std::get<2>(c))
            << std::get<0>(c);
    // Ten bytes of separator, and a cursor separator of the same width
    // whatever its bytes, are accepted.
    EXPECT_EQ(error_of([&] { make("number-lines", {"-separator", "1234567890"}); }), "no error");
    // "漢" is three bytes in UTF-8 and "ab" is two, yet both take two columns, so a comparison of
    // byte lengths would refuse this pair.
    EXPECT_EQ(error_of([&] { make("number-lines", {"-separator", "ab", "-cursor-separator",
                                                   "漢"}); }),
              "no error");
    // The same three words as in the refused case, with the switch moved to the front.
    EXPECT_EQ(error_of([&] { make("flag-lines", {"-after", "red", "flags"}); }), "no error");
}

TEST_F(Registry, RegisteringAgainReplacesTheEntry)
{
    // The fixture has registered the types once already, so this second run meets every name again
    // and must not add to the count.
    register_highlighters();
    // The new entry carries another factory and a null description, so nothing after this may read
    // the description of "fill".
    registry.insert({"fill", {create_line_highlighter, nullptr}});
    EXPECT_EQ(registry.size(), 17u);
    // The factory is compared by address, which shows that the later entry won.
    EXPECT_EQ(registry.find(StringView{"fill"})->value.factory, &create_line_highlighter);
    // The replaced entry keeps its place by name: column, default-region and dynregex come before
    // it at 0, 1 and 2.
    EXPECT_EQ(registry.begin()[3].key, "fill");
}

} // namespace
