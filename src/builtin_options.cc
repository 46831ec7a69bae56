// The built-in option table: names, types, defaults, docstrings and checks.
#include "builtin_options.hh"

#include "file.hh"
#include "insert_completer.hh"
#include "option_manager.hh"
#include "option_types.hh"
#include "option_validators.hh"
#include "regex.hh"
#include "scope.hh"

namespace Jexmire
{

namespace
{

// Help text only. The option is declared below as a StringMap without a validator, so nothing here
// ties the accepted keys to this list, and a key added to the interface has to be added here by
// hand. Adjacent literals join into one string, so each line needs its own \n.
constexpr const char ui_options_doc[] =
    "space separated list of <key>=<value> options that are passed to and interpreted by the user "
    "interface\n"
    "\n"
    "The terminal ui supports the following options:\n"
    "    <key>:                        <value>:\n"
    "    terminal_assistant             owl|cat|robot|none|off\n"
    "    terminal_status_on_top         bool\n"
    "    terminal_set_title             bool\n"
    "    terminal_title                 str\n"
    "    terminal_enable_mouse          bool\n"
    "    terminal_synchronized          bool\n"
    "    terminal_wheel_scroll_amount   int\n"
    "    terminal_shift_function_key    int\n"
    "    terminal_padding_char          codepoint\n"
    "    terminal_padding_fill          bool\n"
    "    terminal_cursor_native         bool\n"
    "    terminal_info_max_width        int\n";

} // namespace

// The type given to each declaration is the type readers must ask for: tabstop is declared as int
// and read with `get<int>`. Where a validator is passed, the type is spelled out because it comes
// first among the template arguments; elsewhere it is deduced from the default, which is why text
// defaults are wrapped in `String{}`.
void register_options()
{
    using StrList = Vector<String, MemoryDomain::Options>;
    using CodepointList = Vector<Codepoint, MemoryDomain::Options>;
    using CompleterList = Vector<InsertCompleterDesc, MemoryDomain::Options>;

    OptionsRegistry& reg = GlobalScope::instance().option_registry();

    // Column computations advance to multiples of this value, so a tabstop of zero must not reach
    // them.
    reg.declare_option<int, check_tabstop>("tabstop", "size of a tab character", 8);
    reg.declare_option<int, check_indentwidth>("indentwidth", "indentation width", 4);
    // A DisplayCoord holds the line first, then the column, so one option covers both margins.
    reg.declare_option<DisplayCoord, check_scrolloff>(
        "scrolloff", "number of lines and columns to keep visible main cursor when scrolling",
        {0, 0});
    // This option and the next two are looked up by these exact names when a buffer is written, to
    // rebuild the file's line ends, final line end and byte-order mark.
    reg.declare_option("eolformat", "end of line format", EolFormat::Lf);
    reg.declare_option("finaleol", "write and end of line at end of file", FinalEol::Present);
    reg.declare_option("BOM", "byte order mark to use when writing buffer", ByteOrderMark::None);
    reg.declare_option("incsearch", "incrementally apply search/select/split regex", true);
    // A set of flags joined with |, so both kinds of help are on by default and can be switched
    // separately.
    reg.declare_option("autoinfo", "automatically display contextual help",
                       AutoInfo::Command | AutoInfo::OnKey);
    reg.declare_option("autocomplete", "automatically display possible completions",
                       AutoComplete::Insert | AutoComplete::Prompt);
    reg.declare_option("aligntab", "use tab characters when possible for alignment", false);
    // The pattern is anchored at both ends: it takes names starting with a dot, or ending in .o,
    // .so or .a. So ".git" and "main.o" match, while "main.cc" and "lib.so.1" don't.
    reg.declare_option("ignored_files", "patterns to ignore when completing filenames",
                       Regex{R"(^(\..*|.*\.(o|so|a))$)"});
    reg.declare_option("disabled_hooks", "patterns to disable hooks whose group is matched",
                       Regex{});
    reg.declare_option("filetype", "buffer filetype", String{});
    reg.declare_option("path", "path to consider when trying to find a file",
                       StrList{"./", "%/", "/usr/include"});
    // The filename completer has no parameter, hence the empty braces; the word completer is given
    // "all".
    reg.declare_option("completers", "insert mode completers to execute.",
                       CompleterList{{InsertCompleterDesc::Mode::Filename, {}},
                                     {InsertCompleterDesc::Mode::Word, String{"all"}}});
    reg.declare_option("static_words",
                       "list of words to always consider for insert word completion", StrList{});
    reg.declare_option("autoreload",
                       "autoreload buffer when a filesystem modification is detected",
                       Autoreload::Ask);
    // Overwrite keeps the file's inode, owner, mode and links; Replace puts a new file over the
    // name.
    reg.declare_option("writemethod", "how to write buffer to files", WriteMethod::Overwrite);
    reg.declare_option<int, check_timeout>(
        "idle_timeout", "timeout, in milliseconds, before idle hooks are triggered", 50);
    reg.declare_option<int, check_timeout>(
        "fs_check_timeout",
        "timeout, in milliseconds, between file system buffer modification checks", 500);
    // Starts empty: none of the documented keys is preset here.
    reg.declare_option("ui_options", ui_options_doc, StringMap{});
    // The %val names must match rows of the built-in value table, so renaming a row there means
    // changing this default too. Both cursor values count from one, so the start of a buffer shows
    // as 1:1.
    reg.declare_option("modelinefmt", "format string used to generate the modeline",
                       String{"%val{bufname} %val{cursor_line}:%val{cursor_char_column} "
                              "{{context_info}} {{mode_info}} - %val{client}@[%val{session}]"});
    reg.declare_option("debug", "various debug flags", DebugFlags::None);
    reg.declare_option("readonly", "prevent buffers from being modified", false);
    reg.declare_option<CodepointList, check_extra_word_chars>(
        "extra_word_chars",
        "Additional characters to be considered as words for insert completion", {'_'});
    // A flat list in which each opening character is directly followed by its closing one: eight
    // code points make four pairs. A single character added in the middle would shift every pair
    // after it.
    reg.declare_option<CodepointList, check_matching_pairs>(
        "matching_pairs", "set of pair of characters to be considered as matching pairs",
        {'(', ')', '{', '}', '[', ']', '<', '>'});
    reg.declare_option("startup_info_version",
                       "version up to which startup info changes should be hidden", 0);
}

} // namespace Jexmire
