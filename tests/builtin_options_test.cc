// The built-in options: the whole table in declaration order (name, type
// name, docstring, default text) and the bounds of their checks.
#include "builtin_options.hh"

#include "error_of.hh"
#include "option_manager.hh"
#include "scope.hh"
#include "shared_string.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using namespace Jexmire;

namespace
{

// Copies by pointer and length, so the view needs no terminating null.
std::string str(StringView s)
{
    return {s.data(), (size_t)(int)s.length()};
}

// gtest builds a new fixture for each test, so values set by one test are gone before another
// reads the defaults.
struct BuiltinOptions : testing::Test
{
    BuiltinOptions()
    {
        setlocale(LC_ALL, "C.UTF-8");
        // Members are constructed before the constructor body runs, so the registry and the global
        // scope already exist when the options are registered.
        register_options();
    }

    // Goes through the text form of a value, one string per list element, and turns a thrown error
    // into its message, so that a refused value is a result to compare and does not end the test.
    String set(StringView name, Vector<String> values)
    {
        return error_of([&] { global.options()[name].set_from_strings(values); });
    }

    // Declared before the scope, so it is constructed first and destroyed last and is there for as
    // long as the options are.
    StringData::Registry strings;
    GlobalScope global;
};

TEST_F(BuiltinOptions, TableInDeclarationOrder)
{
    struct Row
    {
        const char* name;
        // Null leaves the docstring out of the loop's comparison. ui_options uses this because its
        // long text is checked in pieces after the loop.
        const char* description;
        const char* value;
    };
    // Rows are matched by position, not by name, so a new option needs its row at the same place
    // in the order. A row missing in the middle makes the ones after it mismatch too.
    const Row rows[] = {
        {"tabstop", "[int] - size of a tab character", "8"},
        {"indentwidth", "[int] - indentation width", "4"},
        {"scrolloff",
         "[coord] - number of lines and columns to keep visible main cursor when scrolling",
         "0,0"},
        {"eolformat", "[enum(lf|crlf)] - end of line format", "lf"},
        {"finaleol", "[enum(present|missing|ifnotempty)] - write and end of line at end of file",
         "present"},
        {"BOM", "[enum(none|utf8)] - byte order mark to use when writing buffer", "none"},
        {"incsearch", "[bool] - incrementally apply search/select/split regex", "true"},
        {"autoinfo", "[flags(command|onkey|normal)] - automatically display contextual help",
         "command|onkey"},
        {"autocomplete", "[flags(insert|prompt)] - automatically display possible completions",
         "insert|prompt"},
        {"aligntab", "[bool] - use tab characters when possible for alignment", "false"},
        {"ignored_files", "[regex] - patterns to ignore when completing filenames",
         R"(^(\..*|.*\.(o|so|a))$)"},
        {"disabled_hooks", "[regex] - patterns to disable hooks whose group is matched", ""},
        {"filetype", "[str] - buffer filetype", ""},
        {"path", "[str-list] - path to consider when trying to find a file",
         "./ %/ /usr/include"},
        {"completers", "[completer-list] - insert mode completers to execute.",
         "filename word=all"},
        {"static_words",
         "[str-list] - list of words to always consider for insert word completion", ""},
        {"autoreload",
         "[enum(yes|no|ask|true|false)] - autoreload buffer when a filesystem modification is "
         "detected",
         "ask"},
        {"writemethod", "[enum(overwrite|replace)] - how to write buffer to files", "overwrite"},
        {"idle_timeout", "[int] - timeout, in milliseconds, before idle hooks are triggered", "50"},
        {"fs_check_timeout",
         "[int] - timeout, in milliseconds, between file system buffer modification checks",
         "500"},
        {"ui_options", nullptr, ""},
        {"modelinefmt", "[str] - format string used to generate the modeline",
         "%val{bufname} %val{cursor_line}:%val{cursor_char_column} {{context_info}} "
         "{{mode_info}} - %val{client}@[%val{session}]"},
        {"debug", "[flags(hooks|shell|profile|keys|commands)] - various debug flags", ""},
        {"readonly", "[bool] - prevent buffers from being modified", "false"},
        {"extra_word_chars",
         "[codepoint-list] - Additional characters to be considered as words for insert "
         "completion",
         "_"},
        {"matching_pairs",
         "[codepoint-list] - set of pair of characters to be considered as matching pairs",
         "( ) { } [ ] < >"},
        {"startup_info_version",
         "[int] - version up to which startup info changes should be hidden", "0"},
    };

    size_t index = 0;
    for (auto& option : global.options().flatten_options())
    {
        // Has to stop the test, not just record a failure, because the next line indexes rows:
        // with 27 rows, an option at index 27 would read past the end.
        ASSERT_LT(index, std::size(rows)) << "extra option " << str(option->name());
        const Row& row = rows[index++];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(str(option->name()), row.name);
        if (row.description)
        {
            EXPECT_EQ(str(option->docstring()), row.description);
        }
        // Raw output joins list elements with plain spaces and adds no quotes, so the three
        // entries of path read as "./ %/ /usr/include".
        EXPECT_EQ(str(option->get_as_string(Quoting::Raw)), row.value);
        EXPECT_EQ(option->flags(), OptionFlags::None);
    }
    // Catches options missing at the end of the table, which the loop cannot see because it just
    // ends early.
    EXPECT_EQ(index, std::size(rows));

    const String& ui_doc = global.options()["ui_options"].docstring();
    EXPECT_TRUE(str(ui_doc).starts_with("[str-to-str-map] - space separated list of "
                                        "<key>=<value> options"));
    // Heading and first entry are searched as one string, so their adjacency and column alignment
    // are checked as well.
    EXPECT_NE(str(ui_doc).find("\n    <key>:                        <value>:\n"
                               "    terminal_assistant             owl|cat|robot|none|off\n"),
              std::string::npos);
    EXPECT_TRUE(str(ui_doc).ends_with("    terminal_info_max_width        int\n"));
}

TEST_F(BuiltinOptions, ChecksRefuseOutOfBoundValuesAndKeepTheOldOne)
{
    struct Case
    {
        const char* name;
        Vector<String> values;
        const char* error;
    };
    const char* const no_error = "no error";
    // The cases share one scope and run in order, each starting from what the last accepted one
    // left: "1025" is refused while tabstop holds 1024, and 1024 must remain. Bounds are tried
    // from both sides, such as 49 and 50 for the timeouts. The three matching_pairs elements are
    // all punctuation, so only their odd count can be at fault; an empty list has an even count
    // and passes.
    const Case cases[] = {
        {"tabstop", {"0"}, "tabstop should be strictly positive"},
        {"tabstop", {"1"}, no_error},
        {"tabstop", {"1024"}, no_error},
        {"tabstop", {"1025"}, "tabstop should be at most 1024"},
        {"indentwidth", {"-1"}, "indentwidth should be positive or zero"},
        {"indentwidth", {"0"}, no_error},
        {"scrolloff", {"3,-1"}, "scroll offset must be positive or zero"},
        {"scrolloff", {"-1,0"}, "scroll offset must be positive or zero"},
        {"scrolloff", {"2,3"}, no_error},
        {"idle_timeout", {"49"}, "the minimum acceptable timeout is 50 milliseconds"},
        {"idle_timeout", {"50"}, no_error},
        {"fs_check_timeout", {"49"}, "the minimum acceptable timeout is 50 milliseconds"},
        {"fs_check_timeout", {"50"}, no_error},
        {"extra_word_chars", {"a", " "}, "blanks are not accepted for extra completion characters"},
        {"extra_word_chars", {"\t"}, "blanks are not accepted for extra completion characters"},
        {"extra_word_chars", {"\u00a0"}, "blanks are not accepted for extra completion characters"},
        {"extra_word_chars", {}, no_error},
        {"matching_pairs", {"(", ")", "["}, "matching pairs should have a pair number of element"},
        {"matching_pairs", {"a", "b"}, "matching pairs can only be punctuation"},
        {"matching_pairs", {"_", "-"}, "matching pairs can only be punctuation"},
        {"matching_pairs", {}, no_error},
        {"autoreload", {"true"}, no_error},
    };
    for (auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        const String before = global.options()[test.name].get_as_string(Quoting::Raw);
        const String error = set(test.name, test.values);
        EXPECT_EQ(str(error), test.error);
        // The left side is a std::string, so this compares text, not pointers.
        if (str(error) != no_error)
        {
            EXPECT_EQ(global.options()[test.name].get_as_string(Quoting::Raw), before);
        }
    }
    // Relies on the last case having set autoreload to "true". The enum has two names for each of
    // these values and prints the one declared first, so "true" reads back as "yes" and "false" as
    // "no".
    EXPECT_EQ(str(global.options()["autoreload"].get_as_string(Quoting::Raw)), "yes");
    set("autoreload", {"false"});
    EXPECT_EQ(str(global.options()["autoreload"].get_as_string(Quoting::Raw)), "no");
}

} // namespace
