// The built-in value table: one retriever per row, each recomputing its value
// from the context and the singletons at every request.
#include "builtin_env_vars.hh"

#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "client.hh"
#include "client_manager.hh"
#include "context.hh"
#include "file.hh"
#include "input_handler.hh"
#include "jex_main.hh"
#include "keymap_manager.hh"
#include "option_manager.hh"
#include "register_manager.hh"
#include "remote.hh"
#include "scope.hh"
#include "string_utils.hh"
#include "utf8.hh"
#include "window.hh"

#include <algorithm>
#include <cstdlib>

namespace Jexmire
{

namespace
{

using Values = Vector<String, MemoryDomain::Undefined>;

// Yields exactly one element even for an empty string, so a row with nothing to tell, such as
// recording_register while idle, still gives a value. The argument is forwarded, which lets
// temporaries move into the list.
template <typename T>
Values one(T&& value)
{
    Values values;
    values.emplace_back(std::forward<T>(value));
    return values;
}

// Unlike `one`, an empty range gives an empty list. Items are built as strings from const
// references, so the source range is left untouched.
template <typename Range>
Values all(const Range& range)
{
    Values values;
    for (auto& item : range) values.emplace_back(item);
    return values;
}

// Takes long long so that line counts, columns, timestamps and sizes all go through one function;
// callers cast the strong count types first.
Values number(long long value)
{
    return one(String{to_string(value)});
}

// Returns a reference into the context's selection list, so use it before anything changes the
// selections.
const Selection& main_selection(const Context& context)
{
    return context.selections().main();
}

BufferCoord main_cursor(const Context& context)
{
    return main_selection(context).cursor();
}

// Callers hand this to `get_column`, which needs a positive value; the option is declared with the
// `check_tabstop` validator.
ColumnCount tabstop(const Context& context)
{
    return context.options()["tabstop"].get<int>();
}

// The text of a selection: its first position through the whole character at
// its last one.
String selection_text(const Buffer& buffer, const Selection& sel)
{
    // The selection's last position is inclusive and `string` stops before its end argument, hence
    // `char_next`. A two-byte character starting at column 4 moves the end to column 6, so it
    // isn't cut in half.
    return buffer.string(sel.min(), buffer.char_next(sel.max()));
}

// The main selection comes first and the others follow in list order, wrapping round at the end.
// The tabstop option is read only for display columns; the other column types pass a fixed 8.
Values selection_descs(const Context& context, ColumnType type)
{
    const SelectionList& sels = context.selections();
    const Buffer& buffer = sels.buffer();
    const ColumnCount tab = type == ColumnType::DisplayColumn ? tabstop(context) : 8;
    Values values;
    const size_t count = sels.size(), main = sels.main_index();
    // With 3 selections and main index 1, the indices visited are 1, 2, 0.
    for (size_t i = 0; i < count; ++i)
        values.push_back(selection_to_string(type, buffer, sels[(main + i) % count], tab));
    return values;
}

// Code points counted by their leading bytes.
long long count_codepoints(StringView text)
{
    // A UTF-8 continuation byte has the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and the
    // byte is skipped. The two bytes C3 A9 mask to C0 and 80 and count as one code point.
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return ((unsigned char)c & 0xC0) != 0x80; });
}

// JEXMIRE_CONFIG_DIR wins and is used as it stands; the other two choices have a subdirectory
// appended. A variable that is set but empty is treated like an unset one, so the search moves on
// to the next choice.
String config_directory()
{
    if (const char* dir = getenv("JEXMIRE_CONFIG_DIR"); dir and *dir) return dir;
    if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg and *xdg) return format("{}/jex", xdg);
    return format("{}/.config/jex", homedir());
}

// Gives the nodes after the given id, in the same text form as the `history` row. An id at or past
// the last node gives an empty list rather than an error.
Values history_since(StringView name, const Context& context)
{
    // 14 is the length of "history_since_" and must follow any renaming of the row. The id is
    // widened before one is added to it, so the largest int doesn't overflow.
    const int id = str_to_int(name.substr(ByteCount{14}));
    const auto& history = context.buffer().history();
    // Ids below -1 wrap to positions past the end, as unsigned numbers do.
    const long long next = (long long)id + 1;
    // With 8 nodes, id 4 gives 5 and so nodes 5 to 7, id -1 gives 0 and so the whole history, and
    // ids -2 and 20 both give 8, an empty view. Clamping to the size keeps the pointer and length
    // below within the array.
    const size_t first = next < 0 ? history.size() : std::min((size_t)next, history.size());
    return all(history_as_strings({history.data() + first, history.size() - first}));
}

// The flag marks a prefix row, whose retriever gets the full requested name and cuts the prefix
// off itself: the count given to `substr` must equal the prefix length, such as 9 for "main_reg_".
// Lines and columns are counted from zero internally, so the cursor_line and cursor column rows
// add one. The retrievers capture nothing and keep no state between requests.
const EnvVarDesc table[] = {
    {"bufname", false,
     [](StringView, const Context& c) { return one(c.buffer().display_name()); }},
    {"buffile", false, [](StringView, const Context& c) { return one(c.buffer().filename()); }},
    {"buflist", false,
     [](StringView, const Context&)
     {
         // One name per buffer, in the buffer manager's own order.
         Values names;
         for (auto& buffer : BufferManager::instance()) names.push_back(buffer->display_name());
         return names;
     }},
    {"buf_line_count", false,
     [](StringView, const Context& c) { return number((int)c.buffer().line_count()); }},
    {"timestamp", false,
     [](StringView, const Context& c) { return number((long long)c.buffer().timestamp()); }},
    {"history_id", false,
     [](StringView, const Context& c)
     { return number((long long)(size_t)c.buffer().current_history_id()); }},
    {"selection", false,
     [](StringView, const Context& c)
     { return one(selection_text(c.buffer(), main_selection(c))); }},
    {"selections", false,
     [](StringView, const Context& c)
     { return all(const_cast<Context&>(c).selections_content()); }},
    {"runtime", false, [](StringView, const Context&) { return one(runtime_directory()); }},
    {"config", false, [](StringView, const Context&) { return one(config_directory()); }},
    {"version", false,
     [](StringView, const Context&) { return one(String{version ? version : ""}); }},
    {"opt_", true,
     [](StringView name, const Context& c)
     { return all(c.options()[name.substr(ByteCount{4})].get_as_strings()); }},
    {"main_reg_", true,
     [](StringView name, const Context& c)
     { return one(c.main_sel_register_value(name.substr(ByteCount{9}))); }},
    {"reg_", true,
     [](StringView name, const Context& c)
     { return all(RegisterManager::instance()[name.substr(ByteCount{4})].get(c)); }},
    {"client_env_", true,
     [](StringView name, const Context& c)
     { return one(c.client().get_env_var(name.substr(ByteCount{11}))); }},
    {"session", false,
     [](StringView, const Context&)
     { return one(Server::has_instance() ? Server::instance().session() : String{}); }},
    {"client", false, [](StringView, const Context& c) { return one(c.name()); }},
    {"client_pid", false,
     [](StringView, const Context& c) { return number(c.client().pid()); }},
    {"client_list", false,
     [](StringView, const Context&)
     {
         // Without a client manager the list stays empty, so this row also works in a process that
         // has none.
         Values names;
         if (ClientManager::has_instance())
             for (auto& client : ClientManager::instance())
                 names.push_back(client->context().name());
         return names;
     }},
    {"modified", false,
     [](StringView, const Context& c)
     { return one(String{c.buffer().is_modified() ? "true" : "false"}); }},
    {"cursor_line", false,
     [](StringView, const Context& c) { return number((int)main_cursor(c).line + 1); }},
    {"cursor_column", false,
     [](StringView, const Context& c) { return number((int)main_cursor(c).column + 1); }},
    {"cursor_char_value", false,
     [](StringView, const Context& c)
     {
         // A cursor at or past the buffer's end has no character to decode, so the row answers
         // 4294967295 instead of reading beyond the text. The cast to uint32_t keeps the printed
         // value from being negative.
         const Buffer& buffer = c.buffer();
         const BufferCoord cursor = main_cursor(c);
         if (not(cursor < buffer.end_coord())) return number(0xFFFFFFFFll);
         const StringView line = buffer[cursor.line];
         return number((long long)(uint32_t)utf8::codepoint(line.begin() + (int)cursor.column,
                                                            line.end()));
     }},
    {"cursor_char_column", false,
     [](StringView, const Context& c)
     {
         // Counts the code points in the bytes before the cursor, then adds one. If a line starts
         // with a two-byte character and an ASCII letter and the cursor is at byte column 3, two
         // code points precede it and the result is 3, where cursor_column gives 4.
         const BufferCoord cursor = main_cursor(c);
         return number(count_codepoints(c.buffer()[cursor.line].substr(0, cursor.column)) + 1);
     }},
    {"cursor_display_column", false,
     [](StringView, const Context& c)
     { return number((int)get_column(c.buffer(), tabstop(c), main_cursor(c)) + 1); }},
    {"cursor_byte_offset", false,
     [](StringView, const Context& c)
     {
         const Buffer& buffer = c.buffer();
         const BufferCoord cursor = main_cursor(c);
         long long offset = (int)cursor.column;
         for (LineCount line = 0; line < cursor.line; ++line)
             offset += (int)buffer[line].length();
         return number(offset);
     }},
    {"recording_register", false,
     [](StringView, const Context& c)
     {
         // A zero register means nothing is being recorded. The pointer pair builds a string of
         // exactly one byte, as `reg` has no terminator after it.
         const char reg = c.client().input_handler().recording_reg();
         return one(reg ? String{&reg, &reg + 1} : String{});
     }},
    {"selection_desc", false,
     [](StringView, const Context& c)
     { return one(selection_to_string(ColumnType::Byte, c.buffer(), main_selection(c), 8)); }},
    {"selections_desc", false,
     [](StringView, const Context& c) { return selection_descs(c, ColumnType::Byte); }},
    {"selections_char_desc", false,
     [](StringView, const Context& c) { return selection_descs(c, ColumnType::Codepoint); }},
    {"selections_display_column_desc", false,
     [](StringView, const Context& c) { return selection_descs(c, ColumnType::DisplayColumn); }},
    {"selection_length", false,
     [](StringView, const Context& c)
     { return number(count_codepoints(selection_text(c.buffer(), main_selection(c)))); }},
    {"selections_length", false,
     [](StringView, const Context& c)
     {
         // Follows the list order and doesn't start from the main selection as the description
         // rows do, so the two lists can't be paired by index unless the main selection is first.
         Values lengths;
         const Buffer& buffer = c.buffer();
         for (const Selection& sel : c.selections())
             lengths.push_back(to_string(count_codepoints(selection_text(buffer, sel))));
         return lengths;
     }},
    {"selection_count", false,
     [](StringView, const Context& c) { return number((long long)c.selections().size()); }},
    {"window_width", false,
     [](StringView, const Context& c) { return number((int)c.window().dimensions().column); }},
    {"window_height", false,
     [](StringView, const Context& c) { return number((int)c.window().dimensions().line); }},
    {"user_modes", false,
     [](StringView, const Context& c) { return all(c.keymaps().user_modes()); }},
    {"window_range", false,
     [](StringView, const Context& c)
     {
         // Reports the last display setup and computes no new one. The four values keep a fixed
         // order: first line, first column, line count, then the columns left beside the widgets,
         // so a width of 80 with 5 widget columns gives 75. Line and column are passed on as
         // stored, with no one added.
         const Window& window = c.window();
         const DisplaySetup& setup = window.last_display_setup();
         Values values;
         values.push_back(to_string((int)setup.first_line));
         values.push_back(to_string((int)setup.first_column));
         values.push_back(to_string((int)setup.line_count));
         values.push_back(
             to_string((int)(window.dimensions().column - setup.widget_columns)));
         return values;
     }},
    {"history", false,
     [](StringView, const Context& c) { return all(history_as_strings(c.buffer().history())); }},
    {"history_since_", true, history_since},
    {"uncommitted_modifications", false,
     [](StringView, const Context& c)
     { return all(undo_group_as_strings(c.buffer().current_undo_group())); }},
};

// Adding or removing a row must change this number, and the count stated in the header along with
// it.
static_assert(std::size(table) == 41);

} // namespace

// A view, not a copy: it points into `table`, which has static storage and so outlives every user.
// The extern declaration in the header is what gives this const object external linkage.
const ConstArrayView<EnvVarDesc> builtin_env_vars{table};

} // namespace Jexmire
