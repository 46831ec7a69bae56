// Built-in commands: the command table, registration, scopes by name, context
// wrapping, evaluate-commands and execute-keys, source/try/fail, opening and
// writing files, ending clients and the session, the buffer list, echo and
// info, prompt and on-key, modules, registers and selections, the session,
// client and directory commands, and the configuration commands (definitions,
// aliases, hooks, highlighters, options, faces, debug, mappings and user modes).
#include "commands.hh"
#include "regex.hh"

#include "alias_registry.hh"
#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "client.hh"
#include "client_manager.hh"
#include "context.hh"
#include "debug.hh"
#include "file.hh"
#include "highlighter_group.hh"
#include "highlighters.hh"
#include "hook_manager.hh"
#include "input_handler.hh"
#include "insert_completer.hh"
#include "jex_main.hh"
#include "keymap_manager.hh"
#include "memory.hh"
#include "normal.hh"
#include "on_scope_end.hh"
#include "option_manager.hh"
#include "option_types.hh"
#include "ranked_match.hh"
#include "regex_program.hh"
#include "register_manager.hh"
#include "remote.hh"
#include "scope.hh"
#include "shell_manager.hh"
#include "shell_script_completers.hh"
#include "shared_string.hh"
#include "string_utils.hh"
#include "window.hh"

#include <algorithm>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace Jexmire
{

// ---- Per-argument and name completers -------------------------------------------------

template <bool menu>
Completions filename_word_completer(const Context& context, StringView prefix,
                                    ByteCount cursor_pos)
{
    // The candidates replace the word from byte 0 up to the cursor, so text after the cursor
    // stays. The `ignored_files` regex is read from the options at each call, so a changed option
    // takes effect at the next completion and a buffer or window can have its own value.
    return {0, cursor_pos,
            complete_filename(prefix, context.options()["ignored_files"].get<Regex>(), cursor_pos,
                              FilenameFlags::Expand),
            menu ? Completions::Flags::Menu : Completions::Flags::None};
}
// The template bodies live in this source file, so both values of `menu` are instantiated here;
// without these lines a use from another file would fail at link time.
template Completions filename_word_completer<true>(const Context&, StringView, ByteCount);
template Completions filename_word_completer<false>(const Context&, StringView, ByteCount);

// Works as filename_word_completer does except for the flag: OnlyDirectories restricts the
// candidates to directories, and Expand is not asked for.
template <bool menu>
Completions filename_arg_completer(const Context& context, StringView prefix,
                                   ByteCount cursor_pos)
{
    return {0, cursor_pos,
            complete_filename(prefix, context.options()["ignored_files"].get<Regex>(), cursor_pos,
                              FilenameFlags::OnlyDirectories),
            menu ? Completions::Flags::Menu : Completions::Flags::None};
}
template Completions filename_arg_completer<true>(const Context&, StringView, ByteCount);
template Completions filename_arg_completer<false>(const Context&, StringView, ByteCount);

// The Menu flag is set unconditionally, so the listed clients count as the valid inputs. No
// context is needed because the client list belongs to the whole session.
Completions client_arg_completer(const Context&, StringView prefix, ByteCount cursor_pos)
{
    return {0, cursor_pos, ClientManager::instance().complete_client_name(prefix, cursor_pos),
            Completions::Flags::Menu};
}

// Matches against the text left of the cursor: with "write-all" and the cursor at 5 the query is
// "write". A negative position, or one at or past the end, takes the whole prefix instead of
// cutting out of range.
Completions complete_command_name(const Context& context, StringView prefix, ByteCount cursor_pos)
{
    const StringView query =
        cursor_pos >= 0 and cursor_pos < prefix.length() ? prefix.substr(0, cursor_pos) : prefix;
    return CommandManager::instance().complete_command_name(context, query);
}

// Ranks the buffers in two groups, those whose filename part matches the query and those matched
// by their full display name, and lists the first group before the second. With `ignore_current`
// set the context's buffer is left out, which suits a command that switches to another buffer.
template <bool ignore_current>
Completions complete_buffer_name(const Context& context, StringView prefix, ByteCount cursor_pos)
{
    const StringView query =
        cursor_pos >= 0 and cursor_pos < prefix.length() ? prefix.substr(0, cursor_pos) : prefix;

    // Carries the buffer along with its rank. std::sort orders these objects through the
    // comparison of the RankedMatch base, so the added pointer has no influence on the order.
    struct RankedMatchAndBuffer : RankedMatch
    {
        RankedMatchAndBuffer(RankedMatch match, const Buffer* buffer)
            : RankedMatch{std::move(match)}, buffer{buffer}
        {
        }
        const Buffer* buffer;
    };
    Vector<RankedMatchAndBuffer, MemoryDomain::Completion> filename_matches;
    Vector<RankedMatchAndBuffer, MemoryDomain::Completion> matches;
    for (const auto& buffer : BufferManager::instance())
    {
        if (ignore_current and buffer.get() == &context.buffer()) continue;
        const StringView bufname = buffer->display_name();
        if (buffer->flags() & Buffer::Flags::File)
        {
            // A file buffer is first tried by its last path component: "src/main.cc" is matched as
            // "main.cc", so "main" finds it here, while "src/ma" falls through to the full name
            // below. The `continue` keeps a buffer from being listed twice.
            if (RankedMatch match{split_path(bufname).second, query})
            {
                filename_matches.emplace_back(match, buffer.get());
                continue;
            }
        }
        if (RankedMatch match{bufname, query}) matches.emplace_back(match, buffer.get());
    }
    // The groups are sorted apart and joined afterwards, so even the weakest filename match comes
    // before the strongest match on a full name. Sorting them together would lose that preference.
    std::sort(filename_matches.begin(), filename_matches.end());
    std::sort(matches.begin(), matches.end());

    CandidateList candidates;
    // The candidate is the buffer's display name and not the matched text, since for this group
    // the matched text was just the filename part and would not identify the buffer.
    for (auto& match : filename_matches) candidates.push_back(match.buffer->display_name());
    for (auto& match : matches) candidates.push_back(match.buffer->display_name());
    return {0, cursor_pos, std::move(candidates)};
}
template Completions complete_buffer_name<true>(const Context&, StringView, ByteCount);
template Completions complete_buffer_name<false>(const Context&, StringView, ByteCount);

// ---- end of per-argument and name completers -------------------------------------------

// ---- Scopes by name ----------------------------------------------------------------

Scope* get_scope_ifp(StringView scope, const Context& context)
{
    // The test is reversed on purpose: it asks whether the full word starts with what was typed,
    // so "g", "glob" and "global" all name the global scope. The four words have different first
    // letters, so a non-empty abbreviation has one meaning. An empty text is a prefix of each word
    // and therefore gives the global scope.
    auto names = [&](StringView word) { return prefix_match(word, scope); };
    if (names("global")) return &GlobalScope::instance();
    if (names("buffer")) return &context.buffer();
    if (names("window")) return &context.window();
    // This can be null when the context has no local scope at the moment, which get_scope then
    // reports in the same way as an unknown word.
    if (names("local")) return context.local_scope();
    // Seven is the length of "buffer=", so "buffer=notes" looks up "notes". The word "buffer"
    // tested earlier cannot catch this form, because it does not start with the longer text.
    if (prefix_match(scope, "buffer="))
        return &BufferManager::instance().get_buffer(scope.substr(ByteCount{7}));
    return nullptr;
}

// The throwing form for commands, which cannot go on without a scope. Completers call
// get_scope_ifp directly where an unknown word should merely give no candidates.
Scope& get_scope(StringView scope, const Context& context)
{
    if (Scope* result = get_scope_ifp(scope, context)) return *result;
    throw runtime_error(format("no such scope: '{}'", scope));
}

Completions complete_scope(const Context&, StringView prefix, ByteCount cursor_pos)
{
    // These are the fixed words; the "buffer=" form that get_scope_ifp also accepts is not offered
    // among them.
    static constexpr Array<const char*, 4> words{"global", "buffer", "window", "local"};
    return {0, cursor_pos, complete(prefix, cursor_pos, words)};
}

// ---- Command completers ---------------------------------------------------------------

namespace
{

// The token being completed up to the cursor, the empty text past the last.
StringView token_before_cursor(ConstArrayView<String> params, size_t token_to_complete,
                               ByteCount pos_in_token)
{
    // An index past the last parameter arises when the cursor stands in a word that has not been
    // started, and is treated as empty text instead of reading beyond the array.
    if (token_to_complete >= params.size()) return {};
    const StringView token = params[token_to_complete];
    // With "buffer" and position 3 the result is "buf". A negative position or one at the token's
    // end or beyond gives the whole token, so the substring is taken within bounds.
    return pos_in_token >= 0 and pos_in_token < token.length() ? token.substr(0, pos_in_token)
                                                               : token;
}

} // namespace

// Turns a completion type word into a completer callable, shared by the completion switches of
// define-command and prompt and by complete-command. `param` matters for the two shell script
// types alone. An unknown type throws while the completer is being built, not later during typing.
CommandCompleter make_command_completer(StringView type, StringView param,
                                        Completions::Flags completions_flags)
{
    // The closure captures the completion flags by value, as it is kept and called long after this
    // function has returned. The replaced range ends at the length of the cut token, which is the
    // cursor position within it.
    if (type == "file")
        return [=](const Context& context, ConstArrayView<String> params,
                   size_t token_to_complete, ByteCount pos_in_token) -> Completions {
            const StringView prefix = token_before_cursor(params, token_to_complete, pos_in_token);
            return {0, prefix.length(),
                    complete_filename(prefix, context.options()["ignored_files"].get<Regex>(),
                                      prefix.length(), FilenameFlags::Expand),
                    completions_flags};
        };
    if (type == "client")
        return [=](const Context&, ConstArrayView<String> params, size_t token_to_complete,
                   ByteCount pos_in_token) -> Completions {
            const StringView prefix = token_before_cursor(params, token_to_complete, pos_in_token);
            return {0, prefix.length(),
                    ClientManager::instance().complete_client_name(prefix, prefix.length()),
                    completions_flags};
        };
    if (type == "buffer")
        return [=](const Context& context, ConstArrayView<String> params,
                   size_t token_to_complete, ByteCount pos_in_token) {
            // The whole token is passed on here and complete_buffer_name cuts it at the cursor
            // itself. Its flags are then extended instead of overwritten, so anything set by the
            // inner completer survives.
            const StringView token =
                token_to_complete < params.size() ? params[token_to_complete] : StringView{};
            Completions completions = complete_buffer_name<false>(context, token, pos_in_token);
            completions.flags |= completions_flags;
            return completions;
        };
    if (type == "shell-script" or type == "shell-script-candidates")
    {
        // An empty script is refused when the completer is defined, so the mistake shows up in the
        // defining command. The script text is copied with str(), since the completer outlives the
        // view it was given.
        if (param.empty())
            throw runtime_error(format("{} requires a shell script parameter", type));
        if (type == "shell-script") return ShellScriptCompleter{param.str(), completions_flags};
        return ShellCandidatesCompleter{param.str(), completions_flags};
    }
    if (type == "command") return CommandManager::NestedCompleter{};
    if (type == "shell")
        return [=](const Context& context, ConstArrayView<String> params,
                   size_t token_to_complete, ByteCount pos_in_token) {
            const StringView token =
                token_to_complete < params.size() ? params[token_to_complete] : StringView{};
            // Same pattern as for buffers: the flags asked for by the caller are added to those
            // that shell_complete chose.
            Completions completions = shell_complete(context, token, pos_in_token);
            completions.flags |= completions_flags;
            return completions;
        };
    throw runtime_error(format("invalid command completion type '{}'", type));
}

// Gives the completer for the first switch in the table that is present, so when several
// completion switches are used together the table order decides and the others are ignored. With
// none of them the result is an empty completer, which callers can test as false.
CommandCompleter parse_completion_switch(const ParametersParser& parser,
                                         Completions::Flags completions_flags)
{
    // Pairs a switch name with the type word that make_command_completer understands. The name of
    // "shell-script-candidates" is the same on both sides, while the other switches carry a
    // "-completion" suffix. A new type has to be added here, in make_command_completer and in the
    // word list of complete_completer_type.
    static constexpr std::pair<const char*, const char*> switches[] = {
        {"file-completion", "file"},
        {"client-completion", "client"},
        {"buffer-completion", "buffer"},
        {"shell-script-completion", "shell-script"},
        {"shell-script-candidates", "shell-script-candidates"},
        {"command-completion", "command"},
        {"shell-completion", "shell"},
    };
    for (auto& [name, type] : switches)
        if (auto param = parser.get_switch(name))
            return make_command_completer(type, *param, completions_flags);
    return {};
}

Completions complete_completer_type(const Context&, StringView prefix, ByteCount cursor_pos)
{
    // Must agree with the words make_command_completer accepts, as nothing ties the two lists
    // together.
    static constexpr Array<const char*, 7> types{
        "file", "client", "buffer", "shell-script", "shell-script-candidates", "command", "shell"};
    return {0, cursor_pos, complete(prefix, cursor_pos, types)};
}

namespace
{

using CommandParameters = ConstArrayView<String>;
using CommandFunction = void (*)(const ParametersParser&, Context&, const ShellContext&);

// One row of the built-in command table: what register_commands hands to the command manager, held
// by value so that a row can be written as a constant. `helper` and `completer` may be empty.
struct CommandDesc
{
    const char* name;
    // A second, shorter name that register_commands adds to the global scope's aliases, or null
    // for a command without one.
    const char* alias;
    const char* docstring;
    ParameterDesc params;
    CommandFlags flags;
    CommandHelper helper;
    CommandCompleter completer;
    // A plain function pointer: template instances such as edit and quit fit, and so do lambdas
    // without captures, as in the daemonize-session row. Anything a command needs must come
    // through its arguments or the singletons.
    CommandFunction func;
};

// A switch whose value is not completed yet: engaged but empty.
SwitchDesc arg_switch(String description)
{
    return {ArgCompleter{}, std::move(description)};
}

// The empty first member marks a switch that takes no value, in contrast to arg_switch, where an
// engaged but empty completer says that a value follows.
SwitchDesc flag_switch(String description)
{
    return {{}, std::move(description)};
}

// Shared by edit and edit!. The parameter descriptions are defined ahead of the rows that copy
// them, since objects at namespace scope in one source file are initialised from top to bottom; a
// row placed above its description would copy an object not yet constructed.
const ParameterDesc edit_params{
    {{"existing", flag_switch("fail if the file does not exist, do not open a new file")},
     {"scratch", flag_switch("create a scratch buffer, not linked to a file")},
     {"debug", flag_switch("create buffer as debug output")},
     {"fifo", {ArgCompleter{filename_arg_completer<true>},
               "create a buffer reading its content from a named fifo"}},
     {"readonly", flag_switch("create a buffer in readonly mode")},
     {"scroll",
      flag_switch("place the initial cursor so that the fifo will scroll to show new data")}},
    ParameterDesc::Flags::None, 0, 3};

const ParameterDesc write_params{
    {{"sync", flag_switch("force the synchronization of the file onto the filesystem")},
     {"method", {arg_completer(Array{"replace", "overwrite"}),
                 "explicit writemethod (replace|overwrite)"}},
     {"force", flag_switch("Allow overwriting existing file with explicit filename")}},
    ParameterDesc::Flags::None, 0, 1};

// For the commands where a -force switch is not offered: write! already forces, and the
// write-and-quit and write-all commands write buffers to their own files, where the check on other
// existing files does not apply.
const ParameterDesc write_params_except_force{
    {{"sync", flag_switch("force the synchronization of the file onto the filesystem")},
     {"method", arg_switch("explicit writemethod (replace|overwrite)")}},
    ParameterDesc::Flags::None, 0, 1};

// Exactly one positional argument, no switches; the parser can then be indexed at 0 without a
// check.
const ParameterDesc single_param{{}, ParameterDesc::Flags::None, 1, 1};
// For the rows of the buffer commands.
[[maybe_unused]] const ParameterDesc single_optional_param{{}, ParameterDesc::Flags::None, 0, 1};
const ParameterDesc double_params{{}, ParameterDesc::Flags::None, 2, 2};

// Takes the description by value, so the shared constant it is called with stays unchanged and
// just the returned copy has the new limits.
ParameterDesc with_positionals(ParameterDesc desc, size_t min, size_t max)
{
    desc.min_positionals = min;
    desc.max_positionals = max;
    return desc;
}

// ---- Opening files ------------------------------------------------------------

Buffer* open_fifo(StringView name, StringView filename, Buffer::Flags flags, bool scroll)
{
    // Opens the named fifo and hands the descriptor to create_fifo_buffer, which makes the buffer
    // that reads from it. The name of the buffer and the path of the fifo are independent of each
    // other.
    const String path = parse_filename(filename);
    // O_NONBLOCK lets a read-only open of a fifo return at once even when no process has it open
    // for writing; a blocking open would hang the whole editor until a writer appeared.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) throw runtime_error(format("unable to open '{}'", filename));
    // Keeps shell commands started later from inheriting the descriptor across exec.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return create_fifo_buffer(name.str(), fd, flags, scroll ? AutoScroll::Yes : AutoScroll::No);
}

// A 1-based position argument as a 0-based one, never below 0; the lowest int
// must not overflow on the way.
int zero_based(StringView text)
{
    // "5" gives 4 and "1" gives 0; "0" and negative numbers give 0 as well. The test comes before
    // the subtraction, so the subtraction happens on positive values alone.
    const int value = str_to_int(text);
    return value > 0 ? value - 1 : 0;
}

// Finds or creates the target buffer, then moves the context to it, then places the selection.
// `force_reload` is the edit! form: it recreates a scratch buffer and rereads a file buffer, and
// it permits leaving the filename out.
template <bool force_reload>
void edit(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const bool scratch = (bool)parser.get_switch("scratch");
    // A missing name is refused here because the parser accepts zero arguments for both forms. It
    // makes sense for edit!, which then means the current buffer, and with -scratch, which
    // generates a name.
    if (not force_reload and parser.positional_count() == 0 and not scratch)
        throw wrong_argument_count();

    // These flags apply at creation; a buffer that already exists under the name does not receive
    // them.
    Buffer::Flags flags = Buffer::Flags::None;
    if (context.hooks_disabled()) flags |= Buffer::Flags::NoHooks;
    if (parser.get_switch("debug")) flags |= Buffer::Flags::Debug;

    auto& buffer_manager = BufferManager::instance();
    // An explicit name wins over a generated one, so "-scratch notes" opens "notes". The last case
    // is reached by edit! without arguments and names the current buffer, which the reload further
    // down then picks up.
    const String name = parser.positional_count() > 0 ? parser[0]
                        : scratch                     ? generate_buffer_name("*scratch-{}*")
                                                      : context.buffer().name();
    Buffer* buffer = buffer_manager.get_buffer_ifp(name);
    const auto fifo = parser.get_switch("fifo");
    const bool scroll = (bool)parser.get_switch("scroll");

    if (scratch)
    {
        // A scratch buffer has no file behind it that could be read-only or stream data in, so the
        // combination is refused before anything is created or deleted.
        if (parser.get_switch("readonly") or fifo or scroll)
            throw runtime_error("scratch is not compatible with readonly, fifo or scroll");
        // With edit! an existing buffer of that name is deleted and made anew, whatever kind it
        // was. With plain edit a file buffer under that name is an error, while an existing
        // scratch buffer is reused with its content.
        if (buffer and force_reload)
        {
            buffer_manager.delete_buffer(*buffer);
            buffer = nullptr;
        }
        else if (buffer and (buffer->flags() & Buffer::Flags::File))
            throw runtime_error(format("buffer '{}' exists but is not a scratch buffer", name));
        if (not buffer) buffer = create_buffer_from_string(name, flags, {});
    }
    else if (force_reload and buffer and (buffer->flags() & Buffer::Flags::File))
        reload_file_buffer(*buffer);
    else
    {
        if (fifo)
            buffer = open_fifo(name, *fifo, flags, scroll);
        else if (not buffer)
        {
            // With -existing a missing file is an error from open_file_buffer; otherwise a buffer
            // is made for it and carries the New flag, which leads to the status line message
            // below.
            buffer = parser.get_switch("existing") ? open_file_buffer(name, flags)
                                                   : open_or_create_file_buffer(name, flags);
            if (buffer->flags() & Buffer::Flags::New)
                context.print_status({format("new file '{}'", name),
                                      context.faces()["StatusLine"]});
        }
        // NoHooks was set so that a context with disabled hooks could open the buffer quietly. It
        // is cleared once the buffer is there, so that later events on it run hooks normally.
        buffer->flags() &= ~Buffer::Flags::NoHooks;
        if (parser.get_switch("readonly"))
        {
            // Both the flag, which the write commands test, and the buffer's own `readonly` option
            // are set, so that they do not disagree about the state.
            buffer->flags() |= Buffer::Flags::ReadOnly;
            buffer->options().get_local_option("readonly").set(true);
        }
    }

    Buffer* current = context.has_buffer() ? &context.buffer() : nullptr;
    const size_t count = parser.positional_count();
    // The old place goes into the jump list when the buffer changes, and also when a position was
    // given within the same buffer, since the cursor is moved then too. This must happen before
    // change_buffer, while the context still has the old selections.
    if (current and (buffer != current or count > 1)) context.push_jump(false);
    if (buffer != current) context.change_buffer(*buffer);

    if (fifo and not scroll)
        context.selections_write_only() = SelectionList{*buffer, Selection{{0, 0}}};
    else if (count > 1 and not parser[1].empty())
    {
        const int line = zero_based(parser[1]);
        const int column = count > 2 and not parser[2].empty() ? zero_based(parser[2]) : 0;
        // The clamp brings a position past the end of the buffer or of its line back to an
        // existing one, which the selection list needs.
        const BufferCoord coord = context.buffer().clamp({line, column});
        context.selections_write_only() = SelectionList{context.buffer(), Selection{coord}};
        if (context.has_window()) context.window().center_line(coord.line);
    }
}

// ---- Writing buffers ------------------------------------------------------------

WriteMethod parse_write_method(StringView method)
{
    // The accepted words are matched in full. They are also listed in the -method completer of
    // write_params, so a new method needs both places changed.
    if (method == "overwrite") return WriteMethod::Overwrite;
    if (method == "replace") return WriteMethod::Replace;
    throw runtime_error(format("invalid writemethod '{}'", method));
}

// Separates "not given" from a given method, so the callers can fall back on the `writemethod`
// option just in the first case. An invalid word throws before anything has been written.
Optional<WriteMethod> write_method_switch(const ParametersParser& parser)
{
    if (auto method = parser.get_switch("method")) return parse_write_method(*method);
    return {};
}

// Writes the context's buffer to `filename`, or to its own file when that is not engaged. The
// refusals come first, then the BufWritePre hook, the write and the BufWritePost hook; a refused
// write therefore runs no hook.
void do_write_buffer(Context& context, Optional<String> filename, WriteFlags flags,
                     Optional<WriteMethod> method)
{
    Buffer& buffer = context.buffer();
    const bool is_file = (bool)(buffer.flags() & Buffer::Flags::File);

    if (not filename and not is_file)
        throw runtime_error("cannot write a non file buffer without a filename");

    const String effective_filename = filename ? parse_filename(*filename) : buffer.name();
    // A read-only file buffer may still be saved elsewhere. Comparing the real path with the
    // buffer's name catches the case where the given filename, for instance a symbolic link, leads
    // back to the buffer's own file.
    if (is_file and (buffer.flags() & Buffer::Flags::ReadOnly) and
        (not filename or real_path(effective_filename) == buffer.name()))
        throw runtime_error("cannot overwrite the buffer when in readonly mode");

    // Protects an existing regular file which is not the buffer's own. Naming the buffer's own
    // file explicitly is no overwrite of something foreign, so it passes without -force.
    if (filename and not(flags & WriteFlags::Force) and
        real_path(effective_filename) != buffer.name() and
        regular_file_exists(effective_filename))
        throw runtime_error("cannot overwrite existing file without -force");

    const WriteMethod effective_method =
        method ? *method : context.options()["writemethod"].get<WriteMethod>();

    context.hooks().run_hook(Hook::BufWritePre, effective_filename, context);
    {
        // Lives for the block, so its waiting message can appear for the write as well as for the
        // BufWritePost hook.
        BusyIndicator busy_indicator{
            context, [&](std::chrono::seconds elapsed)
            {
                return DisplayLine{
                    format("waiting while writing buffer '{}' ({}s)", buffer.name(), elapsed.count()),
                    context.faces()["Information"]};
            }};
        write_buffer_to_file(buffer, effective_filename, effective_method, flags,
                             context.options()["finaleol"].get<FinalEol>());
        context.hooks().run_hook(Hook::BufWritePost, effective_filename, context);
    }
}

// Shared by write and write!. The template value and the -force switch set the same flag, so
// "write -force" and "write!" act alike.
template <bool force>
void write_buffer(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const auto method = write_method_switch(parser);
    WriteFlags flags = WriteFlags::None;
    if (parser.get_switch("sync")) flags |= WriteFlags::Sync;
    if (force or parser.get_switch("force")) flags |= WriteFlags::Force;
    do_write_buffer(context,
                    parser.positional_count() > 0 ? Optional<String>{parser[0]} : Optional<String>{},
                    flags, method);
}

// Saves the file buffers that need it, each to its own file. It goes around do_write_buffer,
// because no filename is involved and the hooks have to run in a context for each buffer and not
// in the caller's.
void write_all_buffers(const Context& context, bool sync, Optional<WriteMethod> method)
{
    // The list is copied before any hook runs, since hooks may create, delete or reorder buffers,
    // which would invalidate an iteration over the manager itself.
    Vector<SafePtr<Buffer>> buffers;
    for (auto& buffer : BufferManager::instance())
        buffers.emplace_back(buffer.get());

    for (auto& buffer : buffers)
    {
        const auto buffer_flags = buffer->flags();
        // Skips buffers without a file, read-only ones, and those without changes. A New buffer is
        // written even when unmodified, because its file does not exist on disk yet.
        if (not(buffer_flags & Buffer::Flags::File) or
            (not(buffer_flags & Buffer::Flags::New) and not buffer->is_modified()) or
            (buffer_flags & Buffer::Flags::ReadOnly))
            continue;

        const WriteMethod effective_method =
            method ? *method : context.options()["writemethod"].get<WriteMethod>();
        // The context's name is passed along, so that hooks running in the buffer's own context
        // can still tell which client asked for the write.
        buffer->run_hook_in_own_context(Hook::BufWritePre, buffer->name(), context.name());
        BusyIndicator busy_indicator{
            context, [&](std::chrono::seconds elapsed)
            {
                return DisplayLine{format("waiting while writing buffer ({}s)", elapsed.count()),
                                   context.faces()["Information"]};
            }};
        write_buffer_to_file(*buffer, buffer->name(), effective_method,
                             sync ? WriteFlags::Sync : WriteFlags::None);
        buffer->run_hook_in_own_context(Hook::BufWritePost, buffer->name(), context.name());
    }
}

void write_all(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const auto method = write_method_switch(parser);
    write_all_buffers(context, (bool)parser.get_switch("sync"), method);
}

// ---- Ending clients and the session -----------------------------------------------

int exit_status(const ParametersParser& parser)
{
    // No argument means status 0. Text that is not a number is left to str_to_int to report.
    return parser.positional_count() > 0 ? str_to_int(parser[0]) : 0;
}

// Removes the calling client. The session ends with its last client unless it runs as a daemon, so
// unsaved buffers matter in that one situation: with two clients connected, or in daemon mode, the
// buffers live on and no check is made.
template <bool force>
void quit(const ParametersParser& parser, Context& context, const ShellContext&)
{
    // Parsed before the checks and the removal, so a bad argument does not leave the client half
    // closed.
    const int status = exit_status(parser);
    auto& client_manager = ClientManager::instance();
    if (not force and client_manager.count() == 1 and not Server::instance().is_daemon())
        ensure_all_buffers_are_saved(context);
    client_manager.remove_client(context.client(), true, status);
}

// Ends the session for everybody. Unlike quit, the check for unsaved buffers does not depend on
// the number of clients or on daemon mode, as the buffers are lost in each case.
template <bool force>
void kill(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const int status = exit_status(parser);
    if (not force) ensure_all_buffers_are_saved(context);
    auto& client_manager = ClientManager::instance();
    // Takes the first client again in each round instead of iterating, since removing a client
    // changes the list being walked.
    while (not client_manager.empty())
        client_manager.remove_client(**client_manager.begin(), true, status);
    // The session ends by an exception that carries the status out through whatever commands are
    // running, so code after a kill in the same script is not reached.
    throw kill_session{status};
}

// Writes the buffer first and quits second: a failed write throws, and the client stays open.
// `force` affects the quit alone, by skipping the check on the other buffers. The positional
// argument is the exit status, so it is not passed on as a filename.
template <bool force>
void write_quit(const ParametersParser& parser, Context& context,
                const ShellContext& shell_context)
{
    const auto method = write_method_switch(parser);
    do_write_buffer(context, {}, parser.get_switch("sync") ? WriteFlags::Sync : WriteFlags::None,
                    method);
    quit<force>(parser, context, shell_context);
}

// Quits through the checking form even though everything was just written: write_all skips
// read-only buffers, so a modified one of those still stops the last client from closing.
void write_all_quit(const ParametersParser& parser, Context& context,
                    const ShellContext& shell_context)
{
    write_all(parser, context, shell_context);
    quit<false>(parser, context, shell_context);
}

// ---- Context wrapping ------------------------------------------------------------

struct RegisterRestorer
{
    // Saves a register on construction and puts it back on destruction, also when the wrapped
    // commands throw. In between, the register's modified hook is held off, so temporary changes
    // made by a script go unnoticed.
    RegisterRestorer(char name, Context& context)
        : m_name(name), m_register(RegisterManager::instance()[name]), m_context(context),
          m_saved(m_register.save(context))
    {
        m_register.modified_hook_disabled().set();
    }

    // Needed because the restorers sit in a Vector that moves its elements when it grows. The
    // moved-from object is made inactive; otherwise its destructor would restore the register too
    // early and release the hook guard twice.
    RegisterRestorer(RegisterRestorer&& other) noexcept
        : m_name(other.m_name), m_register(other.m_register), m_context(other.m_context),
          m_saved(std::move(other.m_saved)), m_active(other.m_active)
    {
        other.m_active = false;
    }

    // Deleted because an assignment would drop the save already held by the target; the reference
    // members could not be reseated either.
    RegisterRestorer& operator=(RegisterRestorer&&) = delete;

    ~RegisterRestorer()
    {
        if (not m_active) return;
        // The destructor may run while another exception is in flight, and an exception escaping
        // from it would terminate the program. A failed restore is therefore reported in the debug
        // buffer.
        try
        {
            m_register.restore(m_context, m_saved);
        }
        catch (runtime_error& error)
        {
            write_to_debug_buffer(
                format("failed to restore register '{}': {}", m_name, error.what()));
        }
        // Comes after the restore, so that putting the old value back does not trigger the hook
        // either. It balances the set() in the constructor and runs even when the restore failed.
        m_register.modified_hook_disabled().unset();
    }

private:
    char m_name;
    Register& m_register;
    Context& m_context;
    Register::RestoreInfo m_saved;
    // False once the state has been moved to another object, which then has the duty to restore.
    bool m_active = true;
};

// The names of a switch value: split at commas, a backslash keeping the next
// character in the name.
Vector<String> split_names(StringView value)
{
    // Splits at unescaped commas and then removes the escapes: the value "a,b\,c" gives the two
    // names "a" and "b,c".
    Vector<String> names;
    for (auto name : split_option_text(value, ',', '\\'))
        names.push_back(unescape<',', '\\'>(name));
    return names;
}

// Compares addresses with the manager's list and does not look inside the buffer, so it can be
// asked about one that a command has just deleted.
bool is_registered(const Buffer& buffer)
{
    for (auto& registered : BufferManager::instance())
        if (registered.get() == &buffer) return true;
    return false;
}

using WrappedBody = FunctionRef<void(const ParametersParser&, Context&)>;

// Runs `func` in `base_context`, or with -draft in a temporary copy of it, once as a whole or with
// -itersel once for each selection. Edits and selection changes made during the whole call are
// grouped by the two scoped objects below.
void context_wrap_for_context(const ParametersParser& parser, Context& base_context,
                              WrappedBody func)
{
    const bool draft = (bool)parser.get_switch("draft");
    Optional<InputHandler> draft_handler;
    if (draft)
    {
        // The draft starts with the base selections and dies at the end of this function, so
        // selection changes made in it do not reach the client. Edits do, as both contexts work on
        // the same buffer.
        draft_handler.emplace(base_context.selections(), Context::Flags::Draft,
                              base_context.name());
        // Passing the window on keeps window-scoped options, aliases and the like visible to
        // commands running in the draft.
        if (base_context.has_window())
            draft_handler->context().set_window(base_context.window());
        // When the base context is in the middle of an edit, its own undo group will cover these
        // changes; the draft must not close a group of its own inside it.
        if (base_context.is_editing()) draft_handler->context().disable_undo_handling();
    }
    Context& c = draft ? draft_handler->context() : base_context;

    // These open before the first call of `func` and close after the last, so with -itersel the
    // edits for all selections belong to one group.
    ScopedEdition edition{c};
    ScopedSelectionEdition selection_edition{c};

    if (parser.get_switch("itersel"))
    {
        // A copy, because the loop overwrites the context's selections. It also serves to restore
        // them if no selection succeeds.
        SelectionList sels{base_context.selections()};
        SelectionList::Selections new_sels;
        size_t main = 0;
        // The buffer state to which `new_sels` refers. It has to advance together with each update
        // of that list, or changes would be applied to the coordinates twice.
        size_t timestamp = c.buffer().timestamp();
        bool one_selection_succeeded = false;
        for (auto& sel : sels)
        {
            try
            {
                // The selection is installed with the timestamp of the original list and then
                // updated, so that edits made for earlier selections shift it to where its text is
                // now. Without the update, inserting a line for the first selection would put the
                // second one a line off.
                c.selections_write_only() =
                    SelectionList{sels.buffer(), sel, sels.timestamp()};
                c.selections().update();
                func(parser, c);
                // Set right after the call and before the buffer check, so that it records whether
                // the commands ran through for at least one selection.
                one_selection_succeeded = true;

                // The remaining selections are coordinates in the original buffer and mean nothing
                // in another one, so the iteration cannot go on after a switch.
                if (&c.buffer() != &sels.buffer())
                    throw runtime_error("buffer has changed while iterating on selections");

                if (not draft)
                {
                    // The results gathered so far are first brought up to date with the edits just
                    // made; then the new ones are appended and merged. Both halves are sorted,
                    // which std::inplace_merge requires, and the result is sorted again for the
                    // next round.
                    update_selections(new_sels, main, c.buffer(), timestamp);
                    timestamp = c.buffer().timestamp();
                    if (&sel == &sels.main())
                        main = new_sels.size() + c.selections().main_index();
                    const size_t middle = new_sels.size();
                    for (auto& new_sel : c.selections()) new_sels.push_back(new_sel);
                    std::inplace_merge(new_sels.begin(), new_sels.begin() + middle,
                                       new_sels.end(), compare_selections);
                }
            }
            catch (no_selections_remaining&)
            {
            }
        }
        // If each selection was dropped there is nothing to install, and a selection list must not
        // be empty. The original selections go back and the caller gets the error once.
        if (not one_selection_succeeded)
        {
            c.selections_write_only() = std::move(sels);
            throw no_selections_remaining{};
        }
        if (not draft) c.selections_write_only().set(std::move(new_sels), main);
    }
    else
    {
        // Draft contexts are left out, as their jump list disappears with them, and a context
        // without a buffer has no selections to save as a jump.
        const bool collapse_jumps =
            not(c.flags() & Context::Flags::Draft) and c.has_buffer();
        if (not collapse_jumps)
            func(parser, c);
        else
        {
            auto& jump_list = c.jump_list();
            // The position and the jump list index are noted before the commands run. If the index
            // has grown afterwards, the jumps they added are replaced by this single one, pushed
            // at the old index, so one jump back returns to where the user was before the script.
            const size_t prev_index = jump_list.current_index();
            SelectionList jump = c.selections();
            func(parser, c);
            if (jump_list.current_index() > prev_index and
                is_registered(jump.buffer()))
                jump_list.push(std::move(jump), prev_index);
        }
    }
}

// Decides where `func` runs: in a disposable context for each named buffer, in the named clients'
// contexts, or in the caller's. Registers are saved around the whole, so with several buffers or
// clients they are restored once, at the end.
void context_wrap(const ParametersParser& parser, Context& context, StringView default_saved_regs,
                  WrappedBody func)
{
    const auto bufnames = parser.get_switch("buffer");
    const auto client_names = parser.get_switch("client");
    const auto try_client = parser.get_switch("try-client");
    // The three switches choose the target in conflicting ways. The check precedes the register
    // saving, so a refused call has no effects.
    if ((int)(bool)bufnames + (int)(bool)client_names + (int)(bool)try_client > 1)
        throw runtime_error("only one of -buffer, -client or -try-client can be specified");

    // An explicit -save-regs replaces the default list instead of adding to it; an empty value
    // therefore saves nothing. Each character is one register name.
    const auto saved_regs = parser.get_switch("save-regs");
    Vector<RegisterRestorer> saved_registers;
    for (char name : saved_regs.value_or(default_saved_regs))
        saved_registers.emplace_back(name, context);

    if (bufnames)
    {
        auto run_in_buffer = [&](Buffer& buffer)
        {
            // Starts with one selection at the first character and runs `func` directly. The
            // -draft and -itersel switches are handled in context_wrap_for_context and so play no
            // part here; the context is a draft in any case.
            InputHandler input_handler{SelectionList{buffer, Selection{{0, 0}}},
                                       Context::Flags::Draft};
            func(parser, input_handler.context());
        };
        // The star covers the buffers without the Debug flag. They are collected before the first
        // run, because the commands may change the buffer list.
        if (*bufnames == "*")
        {
            Vector<SafePtr<Buffer>> buffers;
            for (auto& buffer : BufferManager::instance())
                if (not(buffer->flags() & Buffer::Flags::Debug)) buffers.emplace_back(buffer.get());
            for (auto& buffer : buffers) run_in_buffer(*buffer);
        }
        else
            for (auto& name : split_names(*bufnames))
                run_in_buffer(BufferManager::instance().get_buffer(name));
        return;
    }

    auto& client_manager = ClientManager::instance();
    if (client_names)
    {
        if (*client_names == "*")
        {
            // Collected first for the same reason as the buffers: a command run in one client may
            // open or close others.
            Vector<SafePtr<Client>> clients;
            for (auto& client : client_manager) clients.emplace_back(client.get());
            for (auto& client : clients)
                context_wrap_for_context(parser, client->context(), func);
        }
        else
            for (auto& name : split_names(*client_names))
                context_wrap_for_context(parser, client_manager.get_client(name).context(), func);
    }
    else if (try_client)
    {
        // An unknown client is no error with -try-client; the commands then run in the caller's
        // context. With -client an unknown name is left to get_client to report.
        Client* client = client_manager.get_client_ifp(*try_client);
        context_wrap_for_context(parser, client ? client->context() : context, func);
    }
    else
        context_wrap_for_context(parser, context, func);
}

// The switches common to evaluate-commands and execute-keys, plus those of the particular command.
// Switches are recognised at the start only, so that a dash inside the commands or keys that
// follow is not taken for a switch of the wrapper.
ParameterDesc make_context_wrap_params(std::initializer_list<std::pair<const char*, SwitchDesc>> additional)
{
    ParameterDesc desc{
        {{"client", {ArgCompleter{client_arg_completer},
                     "run in the client context for each client in the given comma "
                     "separated list"}},
         {"try-client",
          {ArgCompleter{client_arg_completer},
           "run in given client context if it exists, or else in the current one"}},
         {"buffer", {ArgCompleter{complete_buffer_name<false>},
                     "run in a disposable context for each given buffer in the comma "
                     "separated list argument"}},
         {"draft", flag_switch("run in a disposable context")},
         {"itersel", flag_switch("run once for each selection with that selection as the only "
                                 "one")}},
        ParameterDesc::Flags::SwitchesOnlyAtStart, 1, ParameterDesc::none};
    for (auto& [name, switch_desc] : additional) desc.switches.insert({name, switch_desc});
    return desc;
}

void evaluate_commands(const ParametersParser& parser, Context& context,
                       const ShellContext& shell_context)
{
    context_wrap(parser, context, {},
                 [&](const ParametersParser& parser, Context& c)
                 {
                     // Disabled hooks stay disabled in nested calls; the -no-hooks switch can turn
                     // them off but nothing here turns them on again.
                     const bool no_hooks = c.hooks_disabled() or parser.get_switch("no-hooks");
                     ScopedSetBool disable_hooks(c.hooks_disabled(), no_hooks);
                     // Created inside the body, so each run, such as each selection with -itersel,
                     // begins with a fresh local scope that ends with that run.
                     LocalScope local_scope{c};
                     if (parser.get_switch("verbatim"))
                     {
                         // The words are passed as they stand, without joining and parsing them
                         // again. For the words "echo" and "a b", this form gives echo one
                         // parameter, while the joined text "echo a b" below is parsed into two.
                         Vector<String> words{parser.begin(), parser.end()};
                         CommandManager::instance().execute_single_command(words, c,
                                                                           shell_context);
                     }
                     else
                         CommandManager::instance().execute(join(parser, ' ', false), c,
                                                            shell_context);
                 });
}

// Feeds the parsed keys to the input handler of the chosen context. The registers in the default
// list are ones the keys may well overwrite, which the user does not expect from a script, so they
// are saved unless -save-regs says otherwise.
void execute_keys(const ParametersParser& parser, Context& context, const ShellContext&)
{
    context_wrap(parser, context, "/\"|^@:",
                 [](const ParametersParser& parser, Context& c)
                 {
                     // Keys in scripts should mean the same for each user, so mappings, and
                     // likewise hooks, are off unless asked for. Both guards last until the last
                     // key was handled.
                     ScopedSetBool disable_keymaps(c.keymaps_disabled(),
                                                   not parser.get_switch("with-maps"));
                     ScopedSetBool disable_hooks(c.hooks_disabled(),
                                                 not parser.get_switch("with-hooks"));
                     for (auto& keys : parser)
                         for (auto& key : parse_keys(keys))
                             c.input_handler().handle_key(key, true);
                 });
}

// ---- source, try and fail ----------------------------------------------------------

void source(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const auto start = std::chrono::steady_clock::now();
    // Read before the script runs, because the script itself may change the `debug` option.
    const bool profile = (bool)(context.options()["debug"].get<DebugFlags>() & DebugFlags::Profile);
    // Runs on each way out of the function, so a script that stops with an error has its time
    // reported too.
    auto on_exit = on_scope_end(
        [&]
        {
            if (not profile) return;
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            write_to_debug_buffer(
                format("sourcing '{}' took {} us", parser[0], (size_t)elapsed.count()));
        });

    // The resolved path is what the script sees as its `source` value, while messages show the
    // name as the user typed it.
    const String path = real_path(parse_filename(parser[0]));
    // The commands are executed straight from the mapped file, which therefore has to stay open
    // until execute returns.
    MappedFile file_content{path};
    try
    {
        auto params = parser.positionals_from(1);
        ShellContext shell_context{params, {{"source", path}}};
        CommandManager::instance().execute(file_content, context, shell_context);
    }
    catch (runtime_error& error)
    {
        // Notes which file the error came from and passes the same error on. In nested sourcing
        // each level adds its own line, from the innermost file outwards.
        write_to_debug_buffer(format("{}:{}", parser[0], error.what()));
        throw;
    }
}

// Runs the first block and, while blocks fail, the handlers after it one by one. The first block
// that finishes without error ends the command.
void try_catch(const ParametersParser& parser, Context& context,
               const ShellContext& shell_context)
{
    const size_t count = parser.positional_count();
    // Blocks and the word "catch" alternate, so a valid call has an odd number of arguments: 1 for
    // a lone block, 3 with one handler, 5 with two. The blocks are at the even indices and each
    // odd index must hold "catch". All of it is checked before the first block runs.
    if (count % 2 == 0) throw wrong_argument_count();
    for (size_t i = 1; i < count; i += 2)
        if (parser[i] != "catch")
            throw runtime_error("usage: try <commands> [catch <on error commands>]...");

    Optional<ShellContext> shell_context_with_error;
    for (size_t i = 0; i < count; i += 2)
    {
        const ShellContext& current =
            shell_context_with_error ? *shell_context_with_error : shell_context;
        // The last handler is run unguarded, so that its error reaches the caller. With 5
        // arguments the blocks at 0 and 2 are guarded and the one at 4 is not. Index 0 is guarded
        // in any case, so a lone "try" block swallows its error.
        if (i == 0 or i < count - 1)
        {
            try
            {
                CommandManager::instance().execute(parser[i], context, current);
                return;
            }
            catch (runtime_error& error)
            {
                // Rebuilt from the original context each time, so a handler sees in `error` the
                // message of the block that failed just before it, and nothing left over from
                // earlier ones.
                shell_context_with_error.emplace(shell_context);
                shell_context_with_error->env_vars[String{"error"}] = error.what().str();
            }
        }
        else
            CommandManager::instance().execute(parser[i], context, current);
    }
}

void fail(const ParametersParser& parser, Context&, const ShellContext&)
{
    // Throws with the arguments joined by spaces; without arguments the message is empty. The type
    // `failure` sets a deliberate fail apart from other errors.
    throw failure(join(parser, ' ', false));
}

void nop(const ParametersParser&, Context&, const ShellContext&)
{
}

// ---- Buffer list commands ------------------------------------------------------

// Switching keeps the old place in the jump list; the current buffer is no move.
void switch_to_buffer(Context& context, Buffer& target)
{
    // Returning early keeps the jump list free of entries that lead nowhere. The push has to
    // precede the change, since it records the current selections.
    if (&target == &context.buffer()) return;
    context.push_jump(false);
    context.change_buffer(target);
}

void buffer(const ParametersParser& parser, Context& context, const ShellContext&)
{
    auto& buffer_manager = BufferManager::instance();
    Buffer* target = nullptr;
    if (parser.get_switch("matching"))
    {
        const Regex regex{parser[0], RegexCompileFlags::None};
        // The regex has to match the buffer's whole name, as regex_match does not search for a
        // part. If nothing matches, the error comes from get_buffer_matching.
        target = &buffer_manager.get_buffer_matching(
            [&](Buffer& buffer)
            {
                const StringView name = buffer.name();
                return regex_match(name.begin(), name.end(), regex);
            });
    }
    else
        target = &buffer_manager.get_buffer(parser[0]);
    switch_to_buffer(context, *target);
}

// Steps through the buffer list in one direction, wrapping around at the ends and passing over
// debug buffers. Nothing happens when there is no other buffer to go to.
template <bool next>
void cycle_buffer(const ParametersParser&, Context& context, const ShellContext&)
{
    Buffer* current = &context.buffer();
    auto& buffers = BufferManager::instance();
    const auto begin = buffers.begin(), end = buffers.end();
    const auto here =
        std::find_if(begin, end, [&](const auto& buffer) { return buffer.get() == current; });
    // The context may hold a buffer that is not in the manager's list; there is then no position
    // to step from.
    if (here == end) return;
    auto it = here;
    while (true)
    {
        if constexpr (next)
        {
            if (++it == end) it = begin;
        }
        else
        {
            // The wrap comes before the decrement, because begin() must not be decremented;
            // stepping back from end() gives the last buffer.
            if (it == begin) it = end;
            --it;
        }
        // Back at the start after a full round: the other buffers, if there are any, are debug
        // buffers. Without this test the loop would not end.
        if (it == here) return;
        if (not((*it)->flags() & Buffer::Flags::Debug)) break;
    }
    switch_to_buffer(context, **it);
}

// Deletes the named buffer or the current one. Unless forced, a modified file buffer is refused;
// scratch buffers are deleted without a question, since there is no file they would be saved to.
template <bool force>
void delete_buffer(const ParametersParser& parser, Context& context, const ShellContext&)
{
    auto& buffer_manager = BufferManager::instance();
    Buffer& target =
        parser.positional_count() == 0 ? context.buffer() : buffer_manager.get_buffer(parser[0]);
    if (not force and (target.flags() & Buffer::Flags::File) and target.is_modified())
        throw runtime_error(format("buffer '{}' is modified", target.display_name()));
    // Only a context that has buffers can have kept traces of this one.
    const bool forget = context.has_buffer();
    buffer_manager.delete_buffer(target);
    if (forget) context.forget_buffer(target);
}

void rename_buffer(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const bool scratch = (bool)parser.get_switch("scratch");
    const bool file = (bool)parser.get_switch("file");
    if (scratch and file) throw runtime_error("scratch and file are incompatible switches");

    Buffer& buffer = context.buffer();
    Buffer::Flags flags = buffer.flags();
    // Turning a buffer into a scratch buffer also drops New, which speaks of a file not yet
    // written. The new flags are worked out in a copy first, because whether the name is treated
    // as a path depends on them.
    if (scratch) flags &= ~(Buffer::Flags::File | Buffer::Flags::New);
    if (file) flags |= Buffer::Flags::File;
    const String name =
        (flags & Buffer::Flags::File) ? parse_filename(parser[0]) : String{parser[0]};

    // Checked before the flags change: a refused rename leaves the buffer as
    // it was, modified file buffers included.
    auto refuse = [&]
    {
        return runtime_error(format(
            "unable to change buffer name to '{}': a buffer with this name already exists",
            parser[0]));
    };
    // Renaming a buffer to the name it already has is allowed, so that the switches can change its
    // kind alone.
    if (Buffer* other = BufferManager::instance().get_buffer_ifp(name); other and other != &buffer)
        throw refuse();

    const Buffer::Flags old_flags = buffer.flags();
    // The flags are in place before set_name runs, so that it sees the buffer as the kind it is
    // becoming. If it refuses the name, the old flags are put back.
    buffer.flags() = flags;
    if (not buffer.set_name(name))
    {
        buffer.flags() = old_flags;
        throw refuse();
    }
}

void arrange_buffers(const ParametersParser& parser, Context&, const ShellContext&)
{
    Vector<String> names{parser.begin(), parser.end()};
    // The names are copied into a Vector since the manager wants an array of strings. What is not
    // named keeps its order.
    BufferManager::instance().arrange_buffers(names, (bool)parser.get_switch("back"));
}

Completions complete_arranged_buffer(const Context& context, CommandParameters params, size_t,
                                     ByteCount pos_in_token)
{
    // The text completed is that of the last parameter, whichever index was asked for. Without
    // parameters the empty text is used, which avoids calling back() on an empty array.
    const String last = params.empty() ? String{} : params.back();
    Completions completions = complete_buffer_name<false>(context, last, pos_in_token);
    completions.flags |= Completions::Flags::Menu;
    return completions;
}

// ---- echo and info ---------------------------------------------------------------

void echo(const ParametersParser& parser, Context& context, const ShellContext& shell_context)
{
    String message;
    // With -quoting each argument is quoted on its own and then joined, so the bounds between the
    // arguments can still be seen in the result; without it they are joined as they are.
    if (auto quoting = parser.get_switch("quoting"))
    {
        String (*quoter)(StringView) = nullptr;
        if (*quoting == "raw") quoter = [](StringView s) { return String{s}; };
        else if (*quoting == "jexmire") quoter = quote;
        else if (*quoting == "shell") quoter = shell_quote;
        else throw runtime_error(format("invalid enum value '{}'", *quoting));
        Vector<String> quoted;
        for (auto& param : parser) quoted.push_back(quoter(param));
        message = join(quoted, ' ', false);
    }
    else
        message = join(parser, ' ', false);

    // Added after joining and quoting, so the newline itself is not quoted.
    if (parser.get_switch("end-of-line")) message += "\n";

    // The targets exclude each other in the order of this chain: a file wins over a shell script,
    // that over the debug buffer, and the status line is what remains.
    if (auto filename = parser.get_switch("to-file"))
    {
        const String name{*filename};
        BusyIndicator busy_indicator{
            context, [&](std::chrono::seconds elapsed)
            {
                return DisplayLine{
                    format("waiting while writing to '{}' ({}s)", name, elapsed.count()),
                    context.faces()["Information"]};
            }};
        write_to_file(name, message);
    }
    else if (auto script = parser.get_switch("to-shell-script"))
        ShellManager::instance().eval(*script, context, message, ShellManager::Flags::None,
                                      shell_context);
    else if (parser.get_switch("debug"))
        write_to_debug_buffer(message);
    else if (parser.get_switch("markup"))
        context.print_status(parse_display_line(message, context.faces()));
    else
        context.print_status(DisplayLine{message, context.faces()["StatusLine"]});
}

void info(const ParametersParser& parser, Context& context, const ShellContext&)
{
    // Commands also run in contexts without a client, such as those of evaluate-commands -buffer.
    // There is no place to show a box then, which is not treated as an error.
    if (not context.has_client()) return;

    const auto anchor_switch = parser.get_switch("anchor");
    // An anchor makes the box inline by default and its absence puts it at the prompt; an explicit
    // -style overrides either choice.
    InfoStyle style = anchor_switch ? InfoStyle::Inline : InfoStyle::Prompt;
    if (auto style_word = parser.get_switch("style"))
    {
        if (*style_word == "above") style = InfoStyle::InlineAbove;
        else if (*style_word == "below") style = InfoStyle::InlineBelow;
        else if (*style_word == "menu") style = InfoStyle::MenuDoc;
        else if (*style_word == "modal") style = InfoStyle::Modal;
        else throw runtime_error(format("invalid style: '{}'", *style_word));
    }

    Client& client = context.client();
    // Any earlier box is hidden first, before the text is looked at. This makes "info" without an
    // argument the way to close a box.
    client.info_hide(style == InfoStyle::Modal);
    if (parser.positional_count() == 0) return;

    BufferCoord anchor{};
    if (anchor_switch)
    {
        const StringView text = *anchor_switch;
        const char* dot = std::find(text.begin(), text.end(), '.');
        if (dot == text.end()) throw runtime_error("expected <line>.<column> for anchor");
        // Lowered in a wider type: the lowest int must not overflow.
        auto lowered = [](StringView number)
        { return (int)std::max<long long>((long long)str_to_int(number) - 1, INT_MIN); };
        anchor = {lowered({text.begin(), dot}), lowered({dot + 1, text.end()})};
    }

    const StringView title = parser.get_switch("title").value_or(StringView{});
    if (parser.get_switch("markup"))
    {
        const FaceRegistry& faces = context.faces();
        client.info_show(parse_display_line(title, faces), parse_display_line_list(parser[0], faces),
                         anchor, style);
    }
    else
        client.info_show(title, parser[0], anchor, style);
}

// ---- prompt and on-key -------------------------------------------------------------

// A shell context kept past the command that received it: the parameters it
// views belong to that command, so they are copied.
struct SavedShellContext
{
    // Copies the parameters as well as the variables, as this object lives inside a callback that
    // runs after the command has finished.
    explicit SavedShellContext(const ShellContext& shell_context)
        : params(shell_context.params.begin(), shell_context.params.end()),
          env_vars(shell_context.env_vars)
    {
    }

    // The returned context refers to this object's `params`, so this object has to exist for as
    // long as that context is used.
    ShellContext get() const { return {params, env_vars}; }

    Vector<String> params;
    HashMap<String, String, MemoryDomain::EnvVars> env_vars;
};

// The prompt's completer from its completion switches; none without one.
PromptCompleter prompt_completer(const ParametersParser& parser)
{
    // The completer made for commands is reused for the prompt by way of the adapter. An empty one
    // must not be wrapped, since the wrapper would look like a completer and then call nothing.
    CommandCompleter completer = parse_completion_switch(
        parser, parser.get_switch("menu") ? Completions::Flags::Menu : Completions::Flags::None);
    if (not completer) return {};
    return PromptCompleterAdapter<CommandCompleter>{std::move(completer)};
}

void prompt(const ParametersParser& parser, Context& context, const ShellContext& shell_context)
{
    const String initial{parser.get_switch("init").value_or(StringView{})};
    PromptCompleter completer = prompt_completer(parser);
    const PromptFlags flags =
        parser.get_switch("password") ? PromptFlags::Password : PromptFlags::None;
    InputHandler& input_handler = context.input_handler();

    // What the callback needs in the time after this function: three command texts and the shell
    // context. It is moved into the lambda, which makes the prompt independent of the parser's
    // arguments.
    struct PromptState
    {
        String command;
        String on_change;
        String on_abort;
        SavedShellContext saved;
    };
    PromptState state{parser[1], String{parser.get_switch("on-change").value_or(StringView{})},
                      String{parser.get_switch("on-abort").value_or(StringView{})},
                      SavedShellContext{shell_context}};

    input_handler.prompt(
        parser[0], initial, {}, context.faces()["Prompt"], flags, '_', std::move(completer),
        [state = std::move(state)](StringView text, PromptEvent event, Context& context) mutable
        {
            // Each event selects its command. Change and abort events without a command end here,
            // while validation goes on even with an empty one.
            const String& command = event == PromptEvent::Abort    ? state.on_abort
                                    : event == PromptEvent::Change ? state.on_change
                                                                   : state.command;
            if (event != PromptEvent::Validate and command.empty()) return;

            ShellContext shell_context = state.saved.get();
            // Set anew for each event, so the command sees the text as it is at that moment.
            shell_context.env_vars[String{"text"}] = String{text};
            try
            {
                // A copy: the command may replace this very prompt.
                const String to_run = command;
                CommandManager::instance().execute(to_run, context, shell_context);
            }
            catch (runtime_error& error)
            {
                // The callback is run by the input handling and not by the command that opened the
                // prompt, so an error is shown in the status line and announced through the
                // RuntimeError hook instead of being thrown further.
                context.print_status({error.what().str(), context.faces()["Error"]});
                context.hooks().run_hook(Hook::RuntimeError, error.what(), context);
            }
        });
}

void on_key(const ParametersParser& parser, Context& context, const ShellContext& shell_context)
{
    const String mode_name{parser.get_switch("mode-name").value_or(StringView{"on-key"})};
    InputHandler& input_handler = context.input_handler();
    // Returns at once; the command runs when the next key arrives, with that key in textual form
    // as the `key` value. The command text and the shell context are therefore captured as copies.
    input_handler.on_next_key(
        mode_name, KeymapMode::None,
        [command = String{parser[0]}, saved = SavedShellContext{shell_context}](
            Key key, Context& context)
        {
            ShellContext with_key = saved.get();
            with_key.env_vars[String{"key"}] = to_string(key);
            const String to_run = command;
            CommandManager::instance().execute(to_run, context, with_key);
        },
        {});
}

// ---- Session, client and directory commands ----------------------------------------

void rename_session(const ParametersParser& parser, Context& context, const ShellContext&)
{
    Server& server = Server::instance();
    // Kept before the change, because the SessionRenamed hook gets both names, in the form
    // "old:new".
    const String old_name = server.session();
    if (not server.rename_session(parser[0]))
        throw runtime_error(format(
            "unable to rename current session: '{}' may be already in use", parser[0]));
    context.hooks().run_hook(Hook::SessionRenamed, format("{}:{}", old_name, server.session()),
                             context);
}

void rename_client(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const String& name = parser[0];
    if (not all_of(name, is_identifier))
        throw runtime_error(format("invalid client name: '{}'", name));
    // The second condition lets a client be renamed to its own present name, which naturally
    // exists already.
    if (ClientManager::instance().client_name_exists(name) and context.name() != name)
        throw runtime_error(format("client name '{}' is not unique", name));
    context.set_name(name);
}

void change_directory(const ParametersParser& parser, Context& context, const ShellContext&)
{
    // Without an argument the target is "~", which goes through the same parsing as a typed path
    // and stands for the home directory.
    const StringView target = parser.positional_count() > 0 ? StringView{parser[0]} : "~";
    const String path = real_path(parse_filename(target));
    if (chdir(path.c_str()) != 0)
        throw runtime_error(format("unable to change to directory: '{}'", target));
    // Display names depend on the working directory, so they are refreshed for each buffer once
    // chdir has succeeded and before the hook runs.
    for (auto& buffer : BufferManager::instance()) buffer->update_display_name();
    context.hooks().run_hook(Hook::EnterDirectory, path, context);
}

// ---- Register and selection commands -----------------------------------------------

void set_register(const ParametersParser& parser, Context& context, const ShellContext&)
{
    Register& reg = RegisterManager::instance()[parser[0]];
    // The values after the name are stored as a list, one entry for each argument; a name without
    // values stores an empty list.
    reg.set(context, parser.positionals_from(1));
}

void select(const ParametersParser& parser, Context& context, const ShellContext&)
{
    Buffer& buffer = context.buffer();
    // The coordinates are taken to refer to the present buffer state unless -timestamp names an
    // earlier one. A timestamp that is not a number is ignored and leaves the present one in use.
    size_t timestamp = buffer.timestamp();
    if (auto text = parser.get_switch("timestamp"))
        if (auto value = str_to_int_ifp(*text)) timestamp = (size_t)*value;
    // Bytes are the default column unit. If both switches are given, -codepoint wins, being tested
    // first.
    const ColumnType column_type = parser.get_switch("codepoint") ? ColumnType::Codepoint
                                   : parser.get_switch("display-column")
                                       ? ColumnType::DisplayColumn
                                       : ColumnType::Byte;
    // Display columns depend on how wide a tab is, so the `tabstop` option goes into the
    // conversion.
    const ColumnCount tabstop = context.options()["tabstop"].get<int>();
    ScopedSelectionEdition selection_edition{context};
    context.selections_write_only() = selection_list_from_strings(
        buffer, column_type, parser.positionals_from(0), timestamp, 0, tabstop);
}

// ---- Modules ---------------------------------------------------------------------

void provide_module(const ParametersParser& parser, Context&, const ShellContext&)
{
    const String& name = parser[0];
    if (not all_of(name, is_identifier))
        throw runtime_error(format("invalid module name: '{}'", name));
    auto& command_manager = CommandManager::instance();
    if (command_manager.module_defined(name) and not parser.get_switch("override"))
        throw runtime_error(format("module '{}' already defined", name));
    // Only stores the commands. They run when load_module is asked for the module, which is what
    // require-module does.
    command_manager.register_module(name, parser[1]);
}

void require_module(const ParametersParser& parser, Context& context, const ShellContext&)
{
    CommandManager::instance().load_module(parser[0], context);
}

Completions complete_module(const Context&, StringView prefix, ByteCount cursor_pos)
{
    // Negative and too large cursor positions use the whole prefix, as in the completers for
    // commands and buffers.
    const StringView query =
        cursor_pos >= 0 and cursor_pos < prefix.length() ? prefix.substr(0, cursor_pos) : prefix;
    return {0, cursor_pos, CommandManager::instance().complete_module_name(query),
            Completions::Flags::Menu};
}

Completions complete_register(const Context&, StringView prefix, ByteCount cursor_pos)
{
    return {0, cursor_pos, RegisterManager::instance().complete_register_name(prefix, cursor_pos)};
}

// ---- Command definition --------------------------------------------------------------

Vector<String> params_to_shell(const ParametersParser& parser)
{
    return {parser.begin(), parser.end()};
}

// "<min>..<max>" with either number optional, or one number for both bounds.
std::pair<size_t, size_t> parse_params_range(StringView text)
{
    static const Regex range{"(\\d*)\\.\\.(\\d*)"};
    MatchResults<const char*> match;
    if (regex_match(text.begin(), text.end(), match, range))
    {
        auto bound = [](const auto& sub, size_t otherwise)
        { return sub.first == sub.second ? otherwise : (size_t)str_to_int({sub.first, sub.second}); };
        // An omitted number becomes 0 on the left and "no limit" on the right: "1.." gives 1 and
        // no limit, "..3" gives 0 and 3, ".." accepts any number. Text without the two dots, like
        // "2", goes to the lines below and gives 2 and 2.
        return {bound(match[1], 0), bound(match[2], ParameterDesc::none)};
    }
    const int count = str_to_int(text);
    return {(size_t)count, (size_t)count};
}

// Checks the name and the switches, wraps the body text in a function and registers it. The body
// is not looked at here; it is parsed and executed at each call.
void define_command(const ParametersParser& parser, Context&, const ShellContext&)
{
    const String& name = parser[0];
    if (not all_of(name, [](char c) { return is_identifier((unsigned char)c); }))
        throw runtime_error(format("invalid command name: '{}'", name));

    auto& command_manager = CommandManager::instance();
    // Replacing a command has to be asked for with -override, so that two scripts do not silently
    // take each other's names.
    if (command_manager.command_defined(name) and not parser.get_switch("override"))
        throw runtime_error(format("command '{}' already defined", name));

    const CommandFlags flags = parser.get_switch("hidden") ? CommandFlags::Hidden
                                                           : CommandFlags::None;
    const bool menu = (bool)parser.get_switch("menu");
    const String body = parser[1];

    // Without -params the limits stay 0 and 0, so a call with arguments is refused.
    // SwitchesAsPositional hands words with a leading dash to the body as ordinary parameters,
    // since the new command has no switches of its own.
    ParameterDesc desc{{}, ParameterDesc::Flags::SwitchesAsPositional, 0, 0};
    CommandFunc func;
    if (auto params = parser.get_switch("params"))
    {
        std::tie(desc.min_positionals, desc.max_positionals) = parse_params_range(*params);
        // The body is captured by value, as the command outlives this call. The `parser` in the
        // lambda's parameters is that of the later call and hides the one used for the definition.
        func = [body](const ParametersParser& parser, Context& context,
                      const ShellContext& shell_context)
        {
            LocalScope local_scope{context};
            // A named local, because the ShellContext refers to the parameters while the body
            // runs. The caller's variables are passed on, so a value such as `error` from try
            // stays visible in the body.
            const Vector<String> params = params_to_shell(parser);
            CommandManager::instance().execute(body, context,
                                               ShellContext{params, shell_context.env_vars});
        };
    }
    else
        func = [body](const ParametersParser&, Context& context, const ShellContext& shell_context)
        {
            LocalScope local_scope{context};
            // The parameters are empty on purpose: the body sees none of the caller's parameters,
            // but still gets its variables.
            CommandManager::instance().execute(body, context,
                                               ShellContext{{}, shell_context.env_vars});
        };

    CommandCompleter completer = parse_completion_switch(
        parser, menu ? Completions::Flags::Menu : Completions::Flags::None);
    // The menu flag says that the candidates are the only valid inputs, which has no meaning where
    // nothing supplies candidates.
    if (menu and not completer) throw runtime_error("menu switch requires a completion switch");
    String docstring = trim_indent(parser.get_switch("docstring").value_or(StringView{}));

    command_manager.register_command(name, std::move(func), std::move(docstring), std::move(desc),
                                     flags, CommandHelper{}, std::move(completer));
}

// Sets the completer of a command that is already defined, using the same type words as the
// switches of define-command. The third argument is the script for the shell script types and is
// empty when left out, which those types refuse.
void complete_command(const ParametersParser& parser, Context&, const ShellContext&)
{
    const auto flags =
        parser.get_switch("menu") ? Completions::Flags::Menu : Completions::Flags::None;
    const StringView param = parser.positional_count() == 3 ? StringView{parser[2]} : StringView{};
    CommandCompleter completer = make_command_completer(parser[1], param, flags);
    CommandManager::instance().set_command_completer(parser[0], std::move(completer));
}

// ---- Aliases ----------------------------------------------------------------------------

Completions complete_alias_name(const Context& context, StringView prefix, ByteCount cursor_pos)
{
    Vector<StringView> names;
    for (auto& item : context.aliases().flatten_aliases()) names.push_back(item.key);
    return {0, cursor_pos, complete(prefix, cursor_pos, names)};
}

// The target has to be a known command now, so a misspelt one is reported here and not when the
// alias is first used.
void define_alias(const ParametersParser& parser, Context& context, const ShellContext&)
{
    if (not CommandManager::instance().command_defined(parser[2]))
        throw runtime_error(format("no such command: '{}'", parser[2]));
    get_scope(parser[0], context).aliases().add_alias(parser[1], parser[2]);
}

void remove_alias(const ParametersParser& parser, Context& context, const ShellContext&)
{
    AliasRegistry& aliases = get_scope(parser[0], context).aliases();
    // With an expected value, an alias that points to something else is left alone without an
    // error, so a script can remove its own alias without destroying one set by the user.
    if (parser.positional_count() == 3 and aliases[parser[1]] != parser[2]) return;
    aliases.remove_alias(parser[1]);
}

// ---- Hooks ------------------------------------------------------------------------------

Completions complete_hooks(const Context&, StringView prefix, ByteCount cursor_pos)
{
    Vector<StringView> names;
    // Read from the enum's description table, so a new Hook value appears among the candidates
    // without a change here.
    for (auto& desc : enum_desc(Meta::Type<Hook>{})) names.push_back(desc.name);
    return {0, cursor_pos, complete(prefix, cursor_pos, names)};
}

// Accepts an empty name, meaning no group, or letters, digits and dashes starting with a letter or
// digit. So "my-group" passes while "-x" and "my_group" do not.
bool is_group_name(StringView group)
{
    auto alnum = [](char c) { return is_basic_alpha(c) or is_basic_digit(c); };
    if (group.empty()) return true;
    if (not alnum(group[0])) return false;
    return all_of(group, [&](char c) { return alnum(c) or c == '-'; });
}

void add_hook(const ParametersParser& parser, Context& context, const ShellContext&)
{
    auto descs = enum_desc(Meta::Type<Hook>{});
    // The name must match in full; abbreviations, which are accepted for scopes, are not accepted
    // for hooks.
    auto it = std::find_if(descs.begin(), descs.end(),
                           [&](const auto& desc) { return desc.name == parser[1]; });
    if (it == descs.end()) throw runtime_error(format("no such hook: '{}'", parser[1]));

    // Compiled once here and stored with the hook, since it is matched each time the hook fires.
    Regex filter{parser[2], RegexCompileFlags::Optimize};
    const String commands = parser[3];
    const String group = parser.get_switch("group").value_or(StringView{}).str();
    if (not is_group_name(group)) throw runtime_error(format("invalid group name '{}'", group));

    HookFlags flags = HookFlags::None;
    if (parser.get_switch("always")) flags |= HookFlags::Always;
    if (parser.get_switch("once")) flags |= HookFlags::Once;

    // The scope is resolved last, after the name, the filter and the group were accepted, so a
    // refused hook leaves no trace.
    get_scope(parser[0], context)
        .hooks()
        .add_hook(it->value, group, flags, std::move(filter), commands, context);
}

void remove_hooks(const ParametersParser& parser, Context& context, const ShellContext&)
{
    HookManager& hooks = get_scope(parser[0], context).hooks();
    // The argument is a regex on group names, so one call can remove the hooks of several groups.
    hooks.remove_hooks(Regex{parser[1]});
}

Completions complete_remove_hooks(const Context& context, ConstArrayView<String> params,
                                  size_t token_to_complete, ByteCount pos_in_token)
{
    if (token_to_complete >= params.size()) return {};
    if (token_to_complete == 0)
    {
        Completions completions = complete_scope(context, params[0], pos_in_token);
        completions.flags = Completions::Flags::Menu;
        return completions;
    }
    // The groups offered depend on the scope typed before. While that word does not name a scope
    // there are no candidates and no error.
    if (token_to_complete == 1)
    {
        Scope* scope = get_scope_ifp(params[0], context);
        if (not scope) return {};
        return {0, params[1].length(),
                scope->hooks().complete_hook_group(params[1], pos_in_token),
                Completions::Flags::Menu};
    }
    return {};
}

void trigger_user_hook(const ParametersParser& parser, Context& context, const ShellContext&)
{
    // The parameter is the text that the filters of the User hooks are matched against.
    context.hooks().run_hook(Hook::User, parser[0], context);
}

// ---- Highlighters ----------------------------------------------------------------------------

// The root group and the highlighter a path designates; see add-highlighter.
std::pair<HighlighterGroup&, Highlighter&> get_highlighter(const Context& context, StringView path)
{
    // A trailing slash is dropped, so "window/" and "window" both mean the root group of the
    // window.
    if (not path.empty() and path.back() == '/') path = path.substr(0, path.length() - 1);

    auto find_slash = [&](const char* from)
    { return std::find(from, path.end(), '/'); };
    const char* sep = find_slash(path.begin());
    // A buffer's name may itself contain slashes, so the end of the scope part is sought by
    // lengthening the name up to the next slash until a buffer exists. For "buffer=/tmp/a.c/x" the
    // names tried are "", "/tmp" and "/tmp/a.c". If none fits, the whole path is taken as the
    // scope.
    if (path.length() >= 7 and prefix_match(path, "buffer="))
    {
        while (sep != path.end())
        {
            if (BufferManager::instance().get_buffer_ifp({path.begin() + 7, sep})) break;
            sep = find_slash(sep + 1);
        }
    }

    const StringView scope{path.begin(), sep};
    // Shared highlighters belong to no scope, so the word is handled before get_scope; it has to
    // be written out in full, unlike the scope words.
    HighlighterGroup& root = scope == "shared"
                                 ? (HighlighterGroup&)SharedHighlighters::instance()
                                 : get_scope(scope, context).highlighters().group();
    if (sep == path.end()) return {root, root};
    return {root, root.get_child({sep + 1, path.end()})};
}

// Redraws just the clients which show something from `root`. Shared and global highlighters can
// affect each client; those of a buffer or window concern the clients displaying it. The groups
// are compared by address.
void redraw_relevant_clients(Context&, HighlighterGroup& root)
{
    for (auto& client : ClientManager::instance())
    {
        if (&root == &SharedHighlighters::instance() or
            &root == &GlobalScope::instance().highlighters().group() or
            &root == &client->context().buffer().highlighters().group() or
            &root == &client->window().highlighters().group())
            client->force_redraw(false);
    }
}

// Searches from the end and gives the position of the slash itself, or null without one. The
// pointer goes into the given text, so it is usable for as long as that text is.
const char* last_slash(StringView path)
{
    for (const char* it = path.end(); it != path.begin(); --it)
        if (*(it - 1) == '/') return it - 1;
    return nullptr;
}

void add_highlighter(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const StringView path = parser[0];
    const String& type = parser[1];
    auto params = parser.positionals_from(2);

    auto& registry = HighlighterRegistry::instance();
    auto it = registry.find(type);
    if (it == registry.end()) throw runtime_error(format("no such highlighter type: '{}'", type));

    // The last slash separates the parent's path from the new name: "window/a/b" adds "b" to the
    // child "a" of the window's root. Text without a slash names no parent and is refused.
    const char* slash = last_slash(path);
    if (not slash) throw runtime_error("no parent in path");
    const StringView parent_path{path.begin(), slash};
    String id{slash + 1, path.end()};

    auto [root, parent] = get_highlighter(context, parent_path);
    const bool override = (bool)parser.get_switch("override");
    // Built before it is attached, so a factory that rejects its parameters leaves the parent as
    // it was. The parent is passed in because a highlighter may need to know where it will be
    // placed.
    UniquePtr<Highlighter> highlighter = it->value.factory(params, &parent);
    // A path ending in a slash asks for a generated name, joined from the type and its parameters
    // with underscores. Slashes inside the parameters are replaced, because a slash in the name
    // would later be read as a path separator.
    if (id.empty())
    {
        Vector<String> words{type};
        for (auto& param : params) words.push_back(replace(param, "/", "<slash>"));
        id = join(words, '_', false);
    }
    parent.add_child(std::move(id), std::move(highlighter), override);
    redraw_relevant_clients(context, root);
}

// Removes the last component of the path from its parent. An empty path, or one without a parent
// such as "window", is ignored without an error; a root group cannot be removed.
void remove_highlighter(const ParametersParser& parser, Context& context, const ShellContext&)
{
    StringView path = parser[0];
    if (path.empty()) return;
    if (path.back() == '/') path = path.substr(0, path.length() - 1);
    const char* slash = last_slash(path);
    if (not slash) return;
    auto [root, parent] = get_highlighter(context, {path.begin(), slash});
    parent.remove_child({slash + 1, path.end()});
    redraw_relevant_clients(context, root);
}

// Completes the path for both highlighter commands and, with `add` set, the type as the second
// word. `add` is also passed to complete_child, since adding and removing look for different
// things at the end of a path.
template <bool add>
Completions highlighter_cmd_completer(const Context& context, ConstArrayView<String> params,
                                      size_t token_to_complete, ByteCount pos_in_token)
{
    if (token_to_complete >= params.size()) return {};
    if (token_to_complete == 0)
    {
        const StringView path = params[0];
        auto sep = find(path, '/');
        // Before the first slash the roots are offered with their slash, so accepting one leads
        // straight on to its children.
        if (sep == path.end())
        {
            static constexpr Array<const char*, 4> roots{"global/", "buffer/", "window/",
                                                         "shared/"};
            return {0, pos_in_token, complete(path, pos_in_token, roots), Completions::Flags::Menu};
        }
        const StringView scope{path.begin(), sep};
        const HighlighterGroup* root = nullptr;
        if (scope == "shared")
            root = &SharedHighlighters::instance();
        else if (Scope* s = get_scope_ifp(scope, context))
            root = &s->highlighters().group();
        if (not root) return {};
        // The children are completed relative to the text behind the scope and its slash, and the
        // result is shifted back. In "window/re" the offset is 7, so a cursor at 9 is position 2
        // for the group.
        const ByteCount offset = scope.length() + 1;
        return offset_pos(root->complete_child({sep + 1, path.end()}, pos_in_token - offset, add),
                          offset);
    }
    if (add and token_to_complete == 1)
    {
        Vector<StringView> names;
        for (auto& item : HighlighterRegistry::instance()) names.push_back(item.key);
        return {0, params[1].length(), complete(params[1], pos_in_token, names),
                Completions::Flags::Menu};
    }
    return {};
}

// Describes the highlighter type that stands as the second word. As it runs while the user is
// typing, a missing or unknown type gives an empty text and not an error.
String highlighter_help(const Context&, ConstArrayView<String> params)
{
    if (params.size() < 2) return {};
    auto& registry = HighlighterRegistry::instance();
    auto it = registry.find(params[1]);
    if (it == registry.end()) return {};
    const HighlighterDesc& desc = *it->value.description;
    const String switches = generate_switches_doc(desc.params.switches);
    String body = switches.empty()
                      ? indent(desc.docstring, "    ")
                      : indent(format("{}\nSwitches:\n{}", desc.docstring, indent(switches, "    ")),
                               "    ");
    return format("{}:\n{}", params[1], body);
}

// ---- Options ----------------------------------------------------------------------------

// The manager a scope word names; "current" is the nearest one holding `name`.
OptionManager& get_options(StringView scope, const Context& context, StringView name)
{
    // "current" has to be written in full and is resolved by asking which manager holds the option
    // as seen from the context. Other words go to get_scope, with its abbreviations.
    if (scope == "current") return context.options()[name].manager();
    return get_scope(scope, context).options();
}

// Finds the option's name among the words typed so far: normally the second, after the scope, but
// the third when -add or -remove comes first. Nothing is shown until that word is there, nor for
// an option without a docstring.
String option_doc_helper(const Context&, ConstArrayView<String> params)
{
    if (params.size() < 2) return {};
    const bool add_or_remove = params[0] == "-add" or params[0] == "-remove";
    if (add_or_remove and params.size() == 2) return {};
    const StringView name = params[add_or_remove ? 2 : 1];
    const OptionDesc* desc = GlobalScope::instance().option_registry().option_desc(name);
    if (not desc or desc->docstring().empty()) return {};
    return format("{}:\n{}", desc->name(), indent(desc->docstring(), "    "));
}

void set_option(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const bool add = (bool)parser.get_switch("add");
    const bool remove = (bool)parser.get_switch("remove");
    if (add and remove) throw runtime_error("cannot add and remove at the same time");

    // The option is taken from the manager of the chosen scope, so the change applies there and
    // not in the parents. With -add or -remove the given values modify the present ones instead of
    // replacing them.
    Option& option = get_options(parser[0], context, parser[1]).get_local_option(parser[1]);
    auto values = parser.positionals_from(2);
    if (add)
        option.add_from_strings(values);
    else if (remove)
        option.remove_from_strings(values);
    else
        option.set_from_strings(values);
}

void unset_option(const ParametersParser& parser, Context& context, const ShellContext&)
{
    OptionManager& options = get_options(parser[0], context, parser[1]);
    // Unsetting means falling back on the parent scope's value, and the global scope has no
    // parent. The managers are compared rather than the scope word, so "current" is caught as well
    // when it resolves to the global one.
    if (&options == &GlobalScope::instance().options())
        throw runtime_error("cannot unset options in global scope");
    options.unset_option(parser[1]);
}

void update_option(const ParametersParser& parser, Context& context, const ShellContext&)
{
    get_options(parser[0], context, parser[1]).get_local_option(parser[1]).update(context);
}

// Fixes the C++ type of an option while keeping a signature common to all types, so the instances
// fit in the table below. The initial value is the default-constructed one: 0, false or empty.
template <typename T>
Option& declare(StringView name, StringView docstring, OptionFlags flags)
{
    return GlobalScope::instance().option_registry().declare_option<T>(name, docstring, T{},
                                                                        flags);
}

using DeclareFunc = Option& (*)(StringView, StringView, OptionFlags);
// The type words of declare-option, each with its instance of declare. complete_option_type reads
// the same table, so a new row is offered in completion at once; just the docstring of the command
// lists the types separately.
constexpr std::pair<const char*, DeclareFunc> option_types[] = {
    {"int", declare<int>},
    {"bool", declare<bool>},
    {"str", declare<String>},
    {"regex", declare<Regex>},
    {"int-list", declare<Vector<int, MemoryDomain::Options>>},
    {"str-list", declare<Vector<String, MemoryDomain::Options>>},
    {"completions", declare<CompletionList>},
    {"line-specs", declare<LineAndSpecList>},
    {"range-specs", declare<RangeAndStringList>},
    {"str-to-str-map", declare<StringMap>},
};

void declare_option(const ParametersParser& parser, Context&, const ShellContext&)
{
    const OptionFlags flags = parser.get_switch("hidden") ? OptionFlags::Hidden : OptionFlags::None;
    const String docstring = trim_indent(parser.get_switch("docstring").value_or(StringView{}));
    auto it = std::find_if(std::begin(option_types), std::end(option_types),
                           [&](auto& type) { return parser[0] == type.first; });
    // The type is checked before anything is declared, so an unknown word does not leave an option
    // behind.
    if (it == std::end(option_types))
        throw runtime_error(format("no such option type: '{}'", parser[0]));
    Option& option = it->second(parser[1], docstring, flags);
    if (parser.positional_count() > 2) option.set_from_strings(parser.positionals_from(2));
}

Completions complete_set_option(const Context& context, ConstArrayView<String> params,
                                size_t token_to_complete, ByteCount pos_in_token)
{
    if (token_to_complete >= params.size()) return {};
    static constexpr Array<const char*, 5> scopes{"global", "buffer", "window", "local",
                                                  "current"};
    auto& registry = GlobalScope::instance().option_registry();
    if (token_to_complete == 0)
        return {0, pos_in_token, complete(params[0], pos_in_token, scopes),
                Completions::Flags::Menu};
    if (token_to_complete == 1)
        return {0, params[1].length(), registry.complete_option_name(params[1], pos_in_token),
                Completions::Flags::Menu};
    // Offers the present value for editing, but only while the value word is still empty, so that
    // typed text is not replaced. The Quoted flag tells that the text is quoted already and must
    // not be quoted once more.
    if (token_to_complete == 2 and params[2].empty() and registry.option_exists(params[1]))
    {
        const OptionManager& options = params[0] == "current"
                                           ? context.options()
                                           : get_scope(params[0], context).options();
        return {0, 0, {options[params[1]].get_as_string(Quoting::Jexmire)},
                Completions::Flags::Quoted};
    }
    return {};
}

Completions complete_option(const Context&, ConstArrayView<String> params,
                            size_t token_to_complete, ByteCount pos_in_token)
{
    if (token_to_complete >= params.size()) return {};
    // "global" is missing here because this completer also serves unset-option, which refuses the
    // global scope.
    static constexpr Array<const char*, 4> scopes{"buffer", "window", "local", "current"};
    if (token_to_complete == 0)
        return {0, pos_in_token, complete(params[0], pos_in_token, scopes),
                Completions::Flags::Menu};
    if (token_to_complete == 1)
        return {0, params[1].length(),
                GlobalScope::instance().option_registry().complete_option_name(params[1],
                                                                               pos_in_token),
                Completions::Flags::Menu};
    return {};
}

Completions complete_option_type(const Context&, StringView prefix, ByteCount cursor_pos)
{
    Vector<StringView> names;
    for (auto& type : option_types) names.push_back(type.first);
    return {0, cursor_pos, complete(prefix, cursor_pos, names), Completions::Flags::Menu};
}

// ---- Faces ------------------------------------------------------------------------------

String face_doc_helper(const Context& context, ConstArrayView<String> params)
{
    if (params.size() < 2) return {};
    try
    {
        // The lookup throws for a name that is no known face. Half-typed names are normal while
        // typing, so the error turns into an empty help text.
        const Face face = context.faces(true)[params[1]];
        return format("{}:\n{}", params[1], indent(to_string(face), "    "));
    }
    catch (runtime_error&)
    {
        return {};
    }
}

Completions complete_face(const Context& context, StringView prefix, ByteCount cursor_pos)
{
    const StringView query =
        cursor_pos >= 0 and cursor_pos <= prefix.length() ? prefix.substr(0, cursor_pos) : prefix;
    Vector<RankedMatch, MemoryDomain::Completion> matches;
    // The faces visible from the context are ranked by how well their names match the text before
    // the cursor, best first after sorting.
    for (auto& item : context.faces(true).flatten_faces())
        if (RankedMatch match{item.key, query}) matches.push_back(match);
    std::sort(matches.begin(), matches.end());
    CandidateList candidates;
    for (auto& match : matches) candidates.push_back(match.candidate().str());
    return {0, cursor_pos, std::move(candidates)};
}

void set_face(const ParametersParser& parser, Context& context, const ShellContext&)
{
    get_scope(parser[0], context).faces().add_face(parser[1], parser[2], true);
    // A face can be used anywhere on the screen, and no record says where, so each client is
    // redrawn whichever scope was changed.
    for (auto& client : ClientManager::instance()) client->force_redraw(false);
}

void unset_face(const ParametersParser& parser, Context& context, const ShellContext&)
{
    get_scope(parser[0], context).faces().remove_face(parser[1]);
}

// ---- Key mappings and user modes ------------------------------------------------------------

constexpr Array<const char*, 9> regular_modes{"normal", "insert", "menu",   "prompt", "goto",
                                              "view",   "user",   "object", "combine"};
// Runs parallel to regular_modes: the name at an index belongs to the value at the same index, so
// both arrays must keep the same order and length.
constexpr KeymapMode regular_mode_values[] = {
    KeymapMode::Normal, KeymapMode::Insert, KeymapMode::Menu,   KeymapMode::Prompt,
    KeymapMode::Goto,   KeymapMode::View,   KeymapMode::User,   KeymapMode::Object,
    KeymapMode::Combine};

} // namespace

// Turns a mode name into its value. An empty name means normal mode. The built-in modes are tried
// first and may be abbreviated, "ins" giving insert; their first letters all differ. Names of user
// modes have to be written in full.
KeymapMode parse_keymap_mode(StringView name, const KeymapManager::UserModeList& user_modes)
{
    if (name.empty()) return KeymapMode::Normal;
    for (size_t i = 0; i < regular_modes.size(); ++i)
        if (prefix_match(regular_modes[i], name)) return regular_mode_values[i];
    auto it = std::find(user_modes.begin(), user_modes.end(), name);
    if (it == user_modes.end()) throw runtime_error(format("no such keymap mode: '{}'", name));
    // User modes have no enum values of their own; they are numbered from FirstUserMode by their
    // place in the list, so the third one is FirstUserMode + 2. The list passed in must therefore
    // be the one belonging to the keymaps in which the value is used.
    return (KeymapMode)((int)KeymapMode::FirstUserMode + (it - user_modes.begin()));
}

// Waits for one key and runs what the mode maps it to. With `lock` it calls itself again after
// each key, until Escape is pressed. The help box is shown from a timer callback, so it does not
// appear at the moment of entering.
void enter_user_mode(Context& context, NormalParams params, String name, KeymapMode mode,
                     bool lock)
{
    String info = build_autoinfo_for_mapping(context, mode, {});
    String title = lock ? format("{} (lock)", name) : name;
    context.input_handler().on_next_key(
        format("user.{}", name), KeymapMode::None,
        [params, name, mode, lock](Key key, Context& context) mutable
        {
            // The box is removed before anything else, so it is gone for Escape and for unmapped
            // keys too.
            hide_auto_info_ifn(context, should_show_info(AutoInfo::OnKey, context));
            // Leaves before the locked mode is entered again, which makes Escape the way out. A
            // mapping on Escape in a user mode is therefore not reached.
            if (key == Key::Escape) return;
            if (const auto* mapping = context.keymaps().get_mapping(key, mode))
            {
                // Keymaps are switched off for the mapped keys, so they keep their built-in
                // meaning and a mapping cannot call itself. The forced normal mode receives the
                // count and register that were given on entry.
                ScopedSetBool disable_keymaps{context.keymaps_disabled()};
                InputHandler::ScopedForceNormal force_normal{context.input_handler(), params};
                ScopedEdition edition{context};
                // A copy, since the keys being executed may change or remove this mapping while
                // the loop is running over it.
                const KeyList keys = mapping->keys;
                for (Key k : keys) context.input_handler().handle_key(k, true);
            }
            // Outside the test for a mapping, so in a locked mode an unmapped key is ignored and
            // the mode goes on.
            if (lock) enter_user_mode(context, params, std::move(name), mode, lock);
        },
        [&context, title = std::move(title), info = std::move(info)](Timer&)
        { show_auto_info_ifn(title, info, AutoInfo::OnKey, context); });
}

namespace
{

void map_key(const ParametersParser& parser, Context& context, const ShellContext&)
{
    KeymapManager& keymaps = get_scope(parser[0], context).keymaps();
    const KeymapMode mode = parse_keymap_mode(parser[1], keymaps.user_modes());
    KeyList key = parse_keys(parser[2]);
    // The text is parsed first and counted afterwards, so a named key written with several
    // characters counts as one, while a sequence is refused.
    if (key.size() != 1) throw runtime_error("only a single key can be mapped");
    KeyList mapping = parse_keys(parser[3]);
    String docstring = trim_indent(parser.get_switch("docstring").value_or(StringView{}));
    keymaps.map_key(key[0], mode, std::move(mapping), std::move(docstring),
                    (bool)parser.get_switch("atomic"));
}

void unmap_key(const ParametersParser& parser, Context& context, const ShellContext&)
{
    KeymapManager& keymaps = get_scope(parser[0], context).keymaps();
    const KeymapMode mode = parse_keymap_mode(parser[1], keymaps.user_modes());
    // With just a scope and a mode, all mappings of that mode in this scope are removed.
    if (parser.positional_count() == 2) return keymaps.unmap_keys(mode);
    KeyList key = parse_keys(parser[2]);
    if (key.size() != 1) throw runtime_error("only a single key can be unmapped");
    const auto* mapping = keymaps.get_mapping(key[0], mode);
    // A key that is not mapped, or whose mapping differs from the expected keys, is left alone
    // without an error. The comparison is made on parsed keys, so different spellings of the same
    // key are equal.
    if (not mapping) return;
    if (parser.positional_count() == 4 and mapping->keys != parse_keys(parser[3])) return;
    keymaps.unmap_key(key[0], mode);
}

// Completes the scope and the mode for both commands. The key itself is completed for unmap alone,
// from the keys mapped at present, since for map any key is possible.
template <bool unmap>
Completions map_key_completer(const Context& context, ConstArrayView<String> params,
                              size_t token_to_complete, ByteCount pos_in_token)
{
    if (token_to_complete >= params.size()) return {};
    if (token_to_complete == 0)
    {
        static constexpr Array<const char*, 4> scopes{"global", "buffer", "window", "local"};
        return {0, pos_in_token, complete(params[0], pos_in_token, scopes),
                Completions::Flags::Menu};
    }
    if (token_to_complete == 1)
    {
        const KeymapManager& keymaps = get_scope(params[0], context).keymaps();
        // The modes offered are the built-in ones followed by the user modes known to the keymaps
        // of the scope typed before.
        Vector<StringView> modes{regular_modes.begin(), regular_modes.end()};
        for (auto& mode : keymaps.user_modes()) modes.push_back(mode);
        return {0, pos_in_token, complete(params[1], pos_in_token, modes),
                Completions::Flags::Menu};
    }
    if (unmap and token_to_complete == 2)
    {
        const KeymapManager& keymaps = get_scope(params[0], context).keymaps();
        const KeymapMode mode = parse_keymap_mode(params[1], keymaps.user_modes());
        Vector<String> keys;
        for (Key key : keymaps.get_mapped_keys(mode)) keys.push_back(to_string(key));
        return {0, pos_in_token, complete(params[2], pos_in_token, keys),
                Completions::Flags::Menu};
    }
    return {};
}

void declare_user_mode(const ParametersParser& parser, Context& context, const ShellContext&)
{
    context.keymaps().add_user_mode(parser[0]);
}

void enter_user_mode_command(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const bool lock = (bool)parser.get_switch("lock");
    const KeymapMode mode = parse_keymap_mode(parser[0], context.keymaps().user_modes());
    // A missing count and one that is not a number both become 0.
    const int count = str_to_int_ifp(parser.get_switch("count").value_or(StringView{})).value_or(0);
    // Zero stands for no register given, which is also what an empty switch value leads to.
    char reg = 0;
    if (auto name = parser.get_switch("register"); name and not name->empty())
    {
        // Registers are named by ASCII characters; a longer character would
        // be cut to a byte naming another register.
        if ((unsigned char)(*name)[0] >= 0x80)
            throw runtime_error(
                format("no such register: '{}'", name->substr(0, CharCount{1})));
        reg = (*name)[0];
    }
    enter_user_mode(context, NormalParams{count, reg}, parser[0], mode, lock);
}

Completions complete_user_mode(const Context& context, StringView prefix, ByteCount cursor_pos)
{
    return {0, cursor_pos, complete(prefix, cursor_pos, context.keymaps().user_modes()),
            Completions::Flags::Menu};
}

// ---- debug ------------------------------------------------------------------------------

constexpr Array<const char*, 10> debug_words{
    "info", "buffers", "options", "memory", "shared-strings", "profile-hash-maps",
    "faces", "mappings", "regex", "registers"};

// Prints a table with one row for each memory domain and then two totals: the sum over the
// domains, and what the C library's allocator reports as in use. The second also covers memory
// allocated without a domain, so the two need not be equal.
void write_debug_memory()
{
    write_to_debug_buffer("Memory usage:");
    write_to_debug_buffer(format("{:17} │{:17} │{:17} │{:17} ", "domain", "bytes",
                                 "active allocs", "total allocs"));
    // Each column is 17 characters wide plus the space before its bar, so the rule is 18 long and
    // its crossings line up with the bars.
    const String rule{U'─', CharCount{18}};
    write_to_debug_buffer(format("{0}┼{0}┼{0}┼{0}", rule));
    size_t total = 0;
    for (int domain = 0; domain < (int)MemoryDomain::Count; ++domain)
    {
        const auto& stats = memory_stats[domain];
        total += stats.allocated_bytes;
        write_to_debug_buffer(format("{:17} │{:17} │{:17} │{:17} ",
                                     domain_name((MemoryDomain)domain),
                                     grouped(stats.allocated_bytes),
                                     grouped(stats.allocation_count),
                                     grouped(stats.total_allocation_count)));
    }
    write_to_debug_buffer("");
    write_to_debug_buffer(format("  Total: {}", grouped(total)));
    // `uordblks` of mallinfo2 is the number of bytes in allocations that are in use, as counted by
    // glibc.
    write_to_debug_buffer(format("  Malloced: {}", grouped(mallinfo2().uordblks)));
}

void debug(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const StringView word = parser[0];
    // Checked against the list that completion offers. A new word has to be added there as well as
    // in the chain below, or it is refused here.
    if (not contains(debug_words, word))
        throw runtime_error(format("no such debug command: '{}'", word));

    if (word == "info")
    {
        write_to_debug_buffer(format("version: {}", version ? version : ""));
        write_to_debug_buffer(format("pid: {}", getpid()));
        write_to_debug_buffer(format("session: {}", Server::instance().session()));
        write_to_debug_buffer("build: release");
    }
    else if (word == "buffers")
    {
        write_to_debug_buffer("Buffers:");
        for (auto& buffer : BufferManager::instance())
            write_to_debug_buffer(buffer->debug_description());
    }
    else if (word == "options")
    {
        write_to_debug_buffer("Options:");
        for (auto& option : context.options().flatten_options())
            write_to_debug_buffer(format(" * {} \"{}\"{}: {}", option->name(),
                                         option->docstring(),
                                         option->flags() & OptionFlags::Hidden ? " (hidden)" : "",
                                         option->get_as_string(Quoting::Jexmire)));
    }
    else if (word == "memory")
        write_debug_memory();
    else if (word == "shared-strings")
        StringData::Registry::instance().debug_stats();
    else if (word == "profile-hash-maps")
        profile_hash_maps();
    else if (word == "faces")
    {
        write_to_debug_buffer("Faces:");
        for (auto& item : context.faces(true).flatten_faces())
            write_to_debug_buffer(format(" * {}: {}", item.key, to_string(item.value.face)));
    }
    else if (word == "mappings")
    {
        write_to_debug_buffer("Mappings:");
        // The modes are listed by name, built-in ones first, and each name is turned back into its
        // value with parse_keymap_mode. The same copy of the user mode list is used for both
        // steps, so the numbering agrees.
        const KeymapManager& keymaps = context.keymaps();
        const auto user_modes = keymaps.user_modes();
        Vector<String> modes{regular_modes.begin(), regular_modes.end()};
        for (auto& mode : user_modes) modes.push_back(mode);
        for (auto& name : modes)
        {
            const KeymapMode mode = parse_keymap_mode(name, user_modes);
            for (Key key : keymaps.get_mapped_keys(mode))
            {
                const auto* mapping = keymaps.get_mapping(key, mode);
                String keys;
                for (Key k : mapping->keys) keys += to_string(k);
                write_to_debug_buffer(format(" * {} {}: '{}' {} {}", name, to_string(key), keys,
                                             mapping->atomic ? "(atomic)" : "",
                                             mapping->docstring));
            }
        }
    }
    else if (word == "regex")
    {
        // The command accepts any number of arguments, since the words differ in what they need;
        // this one needs exactly one more, the regex.
        if (parser.positional_count() != 2) throw runtime_error("expected a regex");
        write_to_debug_buffer(format(" * {}:\n{}", parser[1],
                                     dump_regex(compile_regex(parser[1],
                                                              RegexCompileFlags::Optimize))));
    }
    else if (word == "registers")
    {
        write_to_debug_buffer("Register info:");
        for (auto& item : RegisterManager::instance())
        {
            auto content = item.value->get(context);
            // A register whose only value is an empty string is treated as unset and left out.
            if (content.size() == 1 and content[0].empty()) continue;
            Vector<String> quoted;
            for (auto& value : content) quoted.push_back(quote(value));
            // Several values are put one below the other, each on its own line after an equals
            // sign. Quoting shows where a value starts and ends.
            write_to_debug_buffer(
                format(" * {} = {}\n", to_string((char32_t)item.key), join(quoted, "\n     = "_sv)));
        }
    }
}

Completions complete_debug_word(const Context&, StringView prefix, ByteCount cursor_pos)
{
    return {0, cursor_pos, complete(prefix, cursor_pos, debug_words), Completions::Flags::Menu};
}

// ---- The table ----------------------------------------------------------------------

const CommandDesc edit_cmd{
    "edit", "e",
    "edit [<switches>] <filename> [<line> [<column>]]: open the given filename in a buffer",
    edit_params, CommandFlags::None, {}, filename_completer<false>, edit<false>};

const CommandDesc force_edit_cmd{
    "edit!", "e!",
    "edit! [<switches>] <filename> [<line> [<column>]]: open the given filename in a buffer, "
    "force reload if needed",
    edit_params, CommandFlags::None, {}, filename_completer<false>, edit<true>};

const CommandDesc write_cmd{
    "write", "w",
    "write [<switches>] [<filename>]: write the current buffer to its file or to <filename> if "
    "specified",
    write_params, CommandFlags::None, {}, filename_completer<false>, write_buffer<false>};

const CommandDesc force_write_cmd{
    "write!", "w!",
    "write! [<switches>] [<filename>]: write the current buffer to its file or to <filename> if "
    "specified, even when the file is write protected",
    write_params_except_force, CommandFlags::None, {}, filename_completer<false>,
    write_buffer<true>};

// Accepts no positional argument, so a filename given by mistake is reported instead of ignored.
const CommandDesc write_all_cmd{
    "write-all", "wa",
    "write-all [<switches>]: write all changed buffers that are associated to a file",
    with_positionals(write_params_except_force, 0, 0), CommandFlags::None, {}, {}, write_all};

// Here the optional positional argument is the exit status and not a filename, which is why no
// filename completer is set. The same holds for write-quit and write-quit!.
const CommandDesc write_all_quit_cmd{
    "write-all-quit", "waq",
    "write-all-quit [<switches>] [<exit status>]: write all buffers associated to a file and quit "
    "current client. An optional integer parameter can set the client exit status.",
    write_params_except_force, CommandFlags::None, {}, {}, write_all_quit};

// Words with a leading dash count as positional, so a negative status is not mistaken for a
// switch.
const CommandDesc kill_cmd{
    "kill", nullptr,
    "kill [<exit status>]: terminate the current session, the server and all clients connected. "
    "An optional integer parameter can set the server and client processes exit status",
    {{}, ParameterDesc::Flags::SwitchesAsPositional, 0, 1}, CommandFlags::None, {}, {},
    kill<false>};

const CommandDesc force_kill_cmd{
    "kill!", nullptr,
    "kill! [<exit status>]: force the termination of the current session, the server and all "
    "clients connected. An optional integer parameter can set the server and client processes "
    "exit status",
    {{}, ParameterDesc::Flags::SwitchesAsPositional, 0, 1}, CommandFlags::None, {}, {},
    kill<true>};

// Clears no state and needs no context: it tells the server to stay alive, which quit later finds
// out through is_daemon() and then skips its check for unsaved buffers.
const CommandDesc daemonize_session_cmd{
    "daemonize-session", nullptr,
    "daemonize-session: set the session server not to quit on last client exit",
    {{}, ParameterDesc::Flags::None, 0, ParameterDesc::none}, CommandFlags::None, {}, {},
    [](const ParametersParser&, Context&, const ShellContext&) { Server::instance().daemonize(); }};

const CommandDesc quit_cmd{
    "quit", "q",
    "quit [<exit status>]: quit current client, and the jexmire session if the client is the last "
    "(if not running in daemon mode). An optional integer parameter can set the client exit "
    "status",
    {{}, ParameterDesc::Flags::SwitchesAsPositional, 0, 1}, CommandFlags::None, {}, {},
    quit<false>};

const CommandDesc force_quit_cmd{
    "quit!", "q!",
    "quit! [<exit status>]: quit current client, and the jexmire session if the client is the "
    "last (if not running in daemon mode). Force quit even if the client is the last and some "
    "buffers are not saved. An optional integer parameter can set the client exit status",
    {{}, ParameterDesc::Flags::SwitchesAsPositional, 0, 1}, CommandFlags::None, {}, {},
    quit<true>};

const CommandDesc write_quit_cmd{
    "write-quit", "wq",
    "write-quit [<switches>] [<exit status>]: write current buffer and quit current client. An "
    "optional integer parameter can set the client exit status",
    write_params_except_force, CommandFlags::None, {}, {}, write_quit<false>};

const CommandDesc force_write_quit_cmd{
    "write-quit!", "wq!",
    "write-quit! [<switches>] [<exit status>] write: current buffer and quit current client, even "
    "if other buffers are not saved. An optional integer parameter can set the client exit status",
    write_params_except_force, CommandFlags::None, {}, {}, write_quit<true>};

// The completer leaves out the current buffer, as switching to it would do nothing. The delete
// commands use the other form, because there the current buffer is a sensible choice.
const CommandDesc buffer_cmd{
    "buffer", "b", "buffer <name>: set buffer to edit in current client",
    {{{"matching", flag_switch("treat the argument as a regex")}}, ParameterDesc::Flags::None, 1,
     1},
    CommandFlags::None, {},
    make_completer(add_flags(complete_buffer_name<true>, Completions::Flags::Menu)), buffer};

const CommandDesc buffer_next_cmd{
    "buffer-next", "bn", "buffer-next: move to the next buffer in the list",
    {{}, ParameterDesc::Flags::None, 0, 0}, CommandFlags::None, {}, {}, cycle_buffer<true>};

const CommandDesc buffer_previous_cmd{
    "buffer-previous", "bp", "buffer-previous: move to the previous buffer in the list",
    {{}, ParameterDesc::Flags::None, 0, 0}, CommandFlags::None, {}, {}, cycle_buffer<false>};

const CommandDesc delete_buffer_cmd{
    "delete-buffer", "db",
    "delete-buffer [name]: delete current buffer or the buffer named <name> if given",
    single_optional_param, CommandFlags::None, {},
    make_completer(add_flags(complete_buffer_name<false>, Completions::Flags::Menu)),
    delete_buffer<false>};

const CommandDesc force_delete_buffer_cmd{
    "delete-buffer!", "db!",
    "delete-buffer! [name]: delete current buffer or the buffer named <name> if given, even if "
    "the buffer is unsaved",
    single_optional_param, CommandFlags::None, {},
    make_completer(add_flags(complete_buffer_name<false>, Completions::Flags::Menu)),
    delete_buffer<true>};

const CommandDesc rename_buffer_cmd{
    "rename-buffer", nullptr, "rename-buffer <name>: change current buffer name",
    {{{"scratch", flag_switch("convert a file buffer to a scratch buffer")},
      {"file", flag_switch("convert a scratch buffer to a file buffer")}},
     ParameterDesc::Flags::None, 1, 1},
    CommandFlags::None, {}, filename_completer<false>, rename_buffer};

const CommandDesc arrange_buffers_cmd{
    "arrange-buffers", nullptr,
    "arrange-buffers <buffer>...: reorder the buffers in the buffers list\n"
    "    the named buffers will be moved to the front of the buffer list, in the order given\n"
    "    buffers that do not appear in the parameters will remain at the end of the list, keeping "
    "their current order",
    {{{"back", flag_switch("place the named buffers at the back, rather than the front, of the "
                           "buffer list")}},
     ParameterDesc::Flags::None, 1, ParameterDesc::none},
    CommandFlags::None, {}, complete_arranged_buffer, arrange_buffers};

const CommandDesc echo_cmd{
    "echo", nullptr, "echo <params>...: display given parameters in the status line",
    {{{"markup", flag_switch("parse markup")},
      {"quoting", {arg_completer(Array{"raw", "jexmire", "shell"}),
                   "quote each argument separately using the given style (raw|jexmire|shell)"}},
      {"end-of-line", flag_switch("add trailing end-of-line")},
      {"to-file", {ArgCompleter{filename_arg_completer<false>}, "echo contents to given filename"}},
      {"to-shell-script", arg_switch("pipe contents to given shell script")},
      {"debug", flag_switch("write to debug buffer instead of status line")}},
     ParameterDesc::Flags::SwitchesOnlyAtStart, 0, ParameterDesc::none},
    CommandFlags::None, {}, {}, echo};

const CommandDesc add_highlighter_cmd{
    "add-highlighter", "addhl",
    "add-highlighter [-override] <path>/<name> <type> <type params>...: add a highlighter to the "
    "group identified by <path>\n"
    "    <path> is a '/' delimited path or the parent highlighter, starting with either\n"
    "   'global', 'buffer', 'window' or 'shared', if <name> is empty, it will be autogenerated",
    {{{"override", flag_switch("replace existing highlighter with same path if it exists")}},
     ParameterDesc::Flags::SwitchesOnlyAtStart, 2, ParameterDesc::none},
    CommandFlags::None, highlighter_help, highlighter_cmd_completer<true>, add_highlighter};

const CommandDesc remove_highlighter_cmd{
    "remove-highlighter", "rmhl",
    "remove-highlighter <path>: remove highlighter identified by <path>",
    single_param, CommandFlags::None, {}, highlighter_cmd_completer<false>, remove_highlighter};

// Each of the four words has its own completer: scope and hook name from their lists, nothing for
// the filter regex, and command completion for the last. The lambda creates the command completer
// anew at each call.
const CommandDesc add_hook_cmd{
    "hook", nullptr,
    "hook [<switches>] <scope> <hook_name> <filter> <command>: add <command> in <scope> to be "
    "executed on hook <hook_name> when its parameter matches the <filter> regex\n"
    "<scope> can be:\n"
    "  * global: hook is executed for any buffer or window\n"
    "  * buffer: hook is executed only for the current buffer\n"
    "            (and any window for that buffer)\n"
    "  * window: hook is executed only for the current window\n",
    {{{"group", arg_switch("set hook group, see remove-hooks")},
      {"always", flag_switch("run hook even if hooks are disabled")},
      {"once", flag_switch("run the hook only once")}},
     ParameterDesc::Flags::None, 4, 4},
    CommandFlags::None, {},
    make_completer(add_flags(complete_scope, Completions::Flags::Menu),
                   add_flags(complete_hooks, Completions::Flags::Menu), complete_nothing,
                   [](const Context& context, StringView prefix, ByteCount cursor_pos)
                   { return CommandManager::Completer{}(context, prefix, cursor_pos); }),
    add_hook};

const CommandDesc remove_hook_cmd{
    "remove-hooks", "rmhooks",
    "remove-hooks <scope> <group>: remove all hooks whose group matches the regex <group>",
    double_params, CommandFlags::None, {}, complete_remove_hooks, remove_hooks};

const CommandDesc trigger_user_hook_cmd{
    "trigger-user-hook", nullptr,
    "trigger-user-hook <param>: run 'User' hook with <param> as filter string",
    {{}, ParameterDesc::Flags::None, 1, 1}, CommandFlags::None, {}, {}, trigger_user_hook};

// The switch names ending in "completion", and shell-script-candidates, must be the ones
// parse_completion_switch looks up. The two script switches take a value, the others are plain
// flags.
const CommandDesc define_command_cmd{
    "define-command", "def",
    "define-command [<switches>] <name> <cmds>: define a command <name> executing <cmds>",
    {{{"params", arg_switch("take parameters, accessible to each shell escape as $0..$N\n"
                            "parameter should take the form <count> or <min>..<max> (both "
                            "omittable)")},
      {"override", flag_switch("allow overriding an existing command")},
      {"hidden", flag_switch("do not display the command in completion candidates")},
      {"docstring", arg_switch("define the documentation string for command")},
      {"menu", flag_switch("treat completions as the only valid inputs")},
      {"file-completion", flag_switch("complete parameters using filename completion")},
      {"client-completion", flag_switch("complete parameters using client name completion")},
      {"buffer-completion", flag_switch("complete parameters using buffer name completion")},
      {"command-completion",
       flag_switch("complete parameters using jexmire command completion")},
      {"shell-completion", flag_switch("complete parameters using shell command completion")},
      {"shell-script-completion",
       arg_switch("complete parameters using the given shell-script")},
      {"shell-script-candidates",
       arg_switch("get the parameter candidates using the given shell-script")}},
     ParameterDesc::Flags::None, 2, 2},
    CommandFlags::None, {}, {}, define_command};

const CommandDesc complete_command_cmd{
    "complete-command", "compl",
    "complete-command [<switches>] <name> <type> [<param>]\ndefine command completion",
    {{{"menu", flag_switch("treat completions as the only valid inputs")}},
     ParameterDesc::Flags::None, 2, 3},
    CommandFlags::None, {}, make_completer(complete_command_name, complete_completer_type),
    complete_command};

const CommandDesc alias_cmd{
    "alias", nullptr, "alias <scope> <alias> <command>: alias <alias> to <command> in <scope>",
    {{}, ParameterDesc::Flags::None, 3, 3}, CommandFlags::None, {},
    make_completer(add_flags(complete_scope, Completions::Flags::Menu), complete_alias_name,
                   complete_command_name),
    define_alias};

const CommandDesc unalias_cmd{
    "unalias", nullptr,
    "unalias <scope> <alias> [<expected>]: remove <alias> from <scope>\n"
    "If <expected> is specified, remove <alias> only if its value is <expected>",
    {{}, ParameterDesc::Flags::None, 2, 3}, CommandFlags::None, {},
    make_completer(add_flags(complete_scope, Completions::Flags::Menu), complete_alias_name,
                   complete_command_name),
    remove_alias};

const CommandDesc debug_cmd{
    "debug", nullptr, "debug <command>: write some debug information to the *debug* buffer",
    {{}, ParameterDesc::Flags::SwitchesOnlyAtStart, 1, ParameterDesc::none}, CommandFlags::None,
    {}, make_completer(complete_debug_word), debug};

const CommandDesc source_cmd{
    "source", nullptr,
    "source <filename> <params>...: execute commands contained in <filename>\n"
    "parameters are available in the sourced script as %arg{0}, %arg{1}, …",
    {{}, ParameterDesc::Flags::None, 1, ParameterDesc::none}, CommandFlags::None, {},
    filename_completer<true>, source};

// Switches are recognised at the start only, so that values such as a negative number are not read
// as switches once the scope has been given.
const CommandDesc set_option_cmd{
    "set-option", "set",
    "set-option [<switches>] <scope> <name> <value>: set option <name> in <scope> to <value>\n"
    "<scope> can be global, buffer, window, or current which refers to the narrowest scope the "
    "option is set in",
    {{{"add", flag_switch("add to option rather than replacing it")},
      {"remove", flag_switch("remove from option rather than replacing it")}},
     ParameterDesc::Flags::SwitchesOnlyAtStart, 2, ParameterDesc::none},
    CommandFlags::None, option_doc_helper, complete_set_option, set_option};

const CommandDesc unset_option_cmd{
    "unset-option", "unset",
    "unset-option <scope> <name>: remove <name> option from scope, falling back on parent scope "
    "value\n"
    "<scope> can be buffer, window, or current which refers to the narrowest scope the option is "
    "set in",
    double_params, CommandFlags::None, option_doc_helper, complete_option, unset_option};

const CommandDesc update_option_cmd{
    "update-option", nullptr,
    "update-option <scope> <name>: update <name> option from scope\n"
    "some option types, such as line-specs or range-specs can be updated to latest buffer "
    "timestamp\n"
    "<scope> can be buffer, window, or current which refers to the narrowest scope the option is "
    "set in",
    double_params, CommandFlags::None, option_doc_helper, complete_option, update_option};

const CommandDesc declare_option_cmd{
    "declare-option", "decl",
    "declare-option [<switches>] <type> <name> [value]: declare option <name> of type <type>.\n"
    "set its initial value to <value> if given and the option did not exist\n"
    "Available types:\n"
    "    int: integer\n"
    "    bool: boolean (true/false or yes/no)\n"
    "    str: character string\n"
    "    regex: regular expression\n"
    "    int-list: list of integers\n"
    "    str-list: list of character strings\n"
    "    completions: list of completion candidates\n"
    "    line-specs: list of line specs\n"
    "    range-specs: list of range specs\n"
    "    str-to-str-map: map from strings to strings\n",
    {{{"hidden", flag_switch("do not display option name when completing")},
      {"docstring", arg_switch("specify option description")}},
     ParameterDesc::Flags::SwitchesOnlyAtStart, 2, ParameterDesc::none},
    CommandFlags::None, {}, make_completer(complete_option_type), declare_option};

const CommandDesc map_key_cmd{
    "map", nullptr,
    "map [<switches>] <scope> <mode> <key> <keys>: map <key> to <keys> in given <mode> in <scope>",
    {{{"atomic", flag_switch("repeat whole mapping if count given")},
      {"docstring", arg_switch("specify mapping description")}},
     ParameterDesc::Flags::None, 4, 4},
    CommandFlags::None, {}, map_key_completer<false>, map_key};

const CommandDesc unmap_key_cmd{
    "unmap", nullptr,
    "unmap <scope> <mode> [<key> [<expected-keys>]]: unmap <key> from given <mode> in <scope>.\n"
    "If <expected-keys> is specified, remove the mapping only if its value is <expected-keys>.\n"
    "If only <scope> and <mode> are specified remove all mappings",
    {{}, ParameterDesc::Flags::None, 2, 4}, CommandFlags::None, {}, map_key_completer<true>,
    unmap_key};

// The register list in the switch's description is text for the user; the list that takes effect
// is the one execute_keys passes to context_wrap, so the two have to be changed together.
const CommandDesc execute_keys_cmd{
    "execute-keys", "exec",
    "execute-keys [<switches>] <keys>: execute given keys as if entered by user",
    make_context_wrap_params(
        {{"save-regs",
          arg_switch("restore all given registers after execution (default: '/\"|^@:')")},
         {"with-maps", flag_switch("use user defined key mapping when executing keys")},
         {"with-hooks", flag_switch("trigger hooks while executing keys")}}),
    CommandFlags::None, {}, {}, execute_keys};

const CommandDesc evaluate_commands_cmd{
    "evaluate-commands", "eval",
    "evaluate-commands [<switches>] <commands>...: execute commands as if entered by user",
    make_context_wrap_params(
        {{"save-regs", arg_switch("restore all given registers after execution (default: '')")},
         {"no-hooks", flag_switch("disable hooks while executing commands")},
         {"verbatim", flag_switch("do not reparse argument")}}),
    CommandFlags::None, {}, {}, evaluate_commands};

const CommandDesc prompt_cmd{
    "prompt", nullptr,
    "prompt [<switches>] <prompt> <command>: prompt the user to enter a text string and then "
    "executes <command>, entered text is available in the 'text' value",
    {{{"init", arg_switch("set initial prompt content")},
      {"password", flag_switch("Do not display entered text and clear reg after command")},
      {"menu", flag_switch("treat completions as the only valid inputs")},
      {"file-completion", flag_switch("use file completion for prompt")},
      {"client-completion", flag_switch("use client completion for prompt")},
      {"buffer-completion", flag_switch("use buffer completion for prompt")},
      {"command-completion", flag_switch("use command completion for prompt")},
      {"shell-completion", flag_switch("use shell command completion for prompt")},
      {"shell-script-completion", arg_switch("use shell command completion for prompt")},
      {"shell-script-candidates", arg_switch("use shell command completion for prompt")},
      {"on-change", arg_switch("command to execute whenever the prompt changes")},
      {"on-abort", arg_switch("command to execute whenever the prompt is canceled")}},
     ParameterDesc::Flags::None, 2, 2},
    CommandFlags::None, {}, {}, prompt};

const CommandDesc on_key_cmd{
    "on-key", nullptr,
    "on-key [<switches>] <command>: wait for next user key and then execute <command>, with key "
    "available in the `key` value",
    {{{"mode-name", arg_switch("set mode name to use")}}, ParameterDesc::Flags::None, 1, 1},
    CommandFlags::None, {}, {}, on_key};

const CommandDesc info_cmd{
    "info", nullptr, "info [<switches>] <text>: display an info box containing <text>",
    {{{"anchor", arg_switch("set info anchoring <line>.<column>")},
      {"style", {arg_completer(Array{"above", "below", "menu", "modal"}),
                 "set info style (above, below, menu, modal)"}},
      {"markup", flag_switch("parse markup")},
      {"title", arg_switch("set info title")}},
     ParameterDesc::Flags::None, 0, 1},
    CommandFlags::None, {}, {}, info};

const CommandDesc try_catch_cmd{
    "try", nullptr,
    "try <cmds> [catch <error_cmds>]...: execute <cmds> in current context.\n"
    "if an error is raised and <error_cmds> is specified, execute it and do\n"
    "not propagate that error. If <error_cmds> raises an error and another\n"
    "<error_cmds> is provided, execute this one and so-on\n",
    {{}, ParameterDesc::Flags::None, 1, ParameterDesc::none}, CommandFlags::None, {}, {},
    try_catch};

// Offers the present name as the single candidate, which makes it easy to edit. The rename-session
// row does the same with the session's name.
const CommandDesc rename_client_cmd{
    "rename-client", nullptr, "rename-client <name>: set current client name to <name>",
    single_param, CommandFlags::None, {},
    make_single_word_completer([](const Context& context) { return context.name(); }),
    rename_client};

// Words with a leading dash are taken as values, so they can be stored in a register without
// escaping.
const CommandDesc set_register_cmd{
    "set-register", "reg", "set-register <name> <values>...: set register <name> to <values>",
    {{}, ParameterDesc::Flags::SwitchesAsPositional, 1, ParameterDesc::none}, CommandFlags::None,
    {}, make_completer(complete_register), set_register};

const CommandDesc select_cmd{
    "select", nullptr,
    "select <selection_desc>...: select given selections\n\n"
    "selection_desc format is <anchor_line>.<anchor_column>,<cursor_line>.<cursor_column>",
    {{{"timestamp",
       arg_switch("specify buffer timestamp at which those selections are valid")},
      {"codepoint", flag_switch("columns are specified in codepoints, not bytes")},
      {"display-column", flag_switch("columns are specified in display columns, not bytes")}},
     ParameterDesc::Flags::SwitchesOnlyAtStart, 1, ParameterDesc::none},
    CommandFlags::None, {}, {}, select};

const CommandDesc change_directory_cmd{
    "change-directory", "cd",
    "change-directory [<directory>]: change the server's working directory to <directory>, or the "
    "home directory if unspecified",
    single_optional_param, CommandFlags::None, {}, make_completer(filename_arg_completer<true>),
    change_directory};

const CommandDesc rename_session_cmd{
    "rename-session", nullptr, "rename-session <name>: change remote session name", single_param,
    CommandFlags::None, {},
    make_single_word_completer([](const Context&) { return Server::instance().session(); }),
    rename_session};

const CommandDesc set_face_cmd{
    "set-face", "face",
    "set-face <scope> <name> <facespec>: set face <name> to <facespec> in <scope>\n"
    "\n"
    "facespec format is:\n"
    "    <fg color>[,<bg color>[,<underline color>]][+<attributes>][@<base>]\n"
    "colors are either a color name, rgb:######, or rgba:######## values.\n"
    "attributes is a combination of:\n"
    "    u: underline, c: curly underline, U: double underline,\n"
    "    i: italic,            b: bold,            r: reverse,\n"
    "    s: strikethrough,     B: blink,           d: dim,\n"
    "    f: final foreground,              g: final background,\n"
    "    a: final attributes,              F: same as +fga\n"
    "facespec can as well just be the name of another face.\n"
    "if a base face is specified, colors and attributes are applied on top of it",
    {{}, ParameterDesc::Flags::None, 3, 3}, CommandFlags::None, face_doc_helper,
    make_completer(add_flags(complete_scope, Completions::Flags::Menu), complete_face,
                   complete_face),
    set_face};

const CommandDesc unset_face_cmd{
    "unset-face", nullptr, "unset-face <scope> <name>: remove <face> from <scope>",
    double_params, CommandFlags::None, face_doc_helper,
    make_completer(add_flags(complete_scope, Completions::Flags::Menu),
                   add_flags(complete_face, Completions::Flags::Menu)),
    unset_face};

const CommandDesc fail_cmd{
    "fail", nullptr, "fail [<message>]: raise an error with the given message",
    {{}, ParameterDesc::Flags::None, 0, ParameterDesc::none}, CommandFlags::None, {}, {}, fail};

const CommandDesc provide_module_cmd{
    "provide-module", nullptr,
    "provide-module [<switches>] <name> <cmds>: declares a module <name> provided by <cmds>",
    {{{"override", flag_switch("allow overriding an existing module")}},
     ParameterDesc::Flags::None, 2, 2},
    CommandFlags::None, {}, {}, provide_module};

const CommandDesc require_module_cmd{
    "require-module", nullptr, "require-module <name>: ensures that <name> module has been loaded",
    single_param, CommandFlags::None, {}, make_completer(complete_module), require_module};

const CommandDesc declare_user_mode_cmd{
    "declare-user-mode", nullptr, "declare-user-mode <name>: add a new user keymap mode",
    {{}, ParameterDesc::Flags::None, 1, 1}, CommandFlags::None, {}, {}, declare_user_mode};

const CommandDesc enter_user_mode_cmd{
    "enter-user-mode", nullptr,
    "enter-user-mode [<switches>] <name> [<count>] [<register>]: enable <name> keymap mode for "
    "next key",
    {{{"lock", flag_switch("stay in mode until <esc> is pressed")},
      {"count", arg_switch("count to forward to normal mode parameters")},
      {"register", arg_switch("register to forward to normal mode parameters")}},
     ParameterDesc::Flags::None, 1, 1},
    CommandFlags::None, {}, make_completer(complete_user_mode), enter_user_mode_command};

// In table order; rows of commands built later take their places between.
const CommandDesc* const command_table[] = {
    &edit_cmd,
    &force_edit_cmd,
    &write_cmd,
    &force_write_cmd,
    &write_all_cmd,
    &write_all_quit_cmd,
    &kill_cmd,
    &force_kill_cmd,
    &daemonize_session_cmd,
    &quit_cmd,
    &force_quit_cmd,
    &write_quit_cmd,
    &force_write_quit_cmd,
    &buffer_cmd,
    &buffer_next_cmd,
    &buffer_previous_cmd,
    &delete_buffer_cmd,
    &force_delete_buffer_cmd,
    &rename_buffer_cmd,
    &arrange_buffers_cmd,
    &add_highlighter_cmd,
    &remove_highlighter_cmd,
    &add_hook_cmd,
    &remove_hook_cmd,
    &trigger_user_hook_cmd,
    &define_command_cmd,
    &complete_command_cmd,
    &alias_cmd,
    &unalias_cmd,
    &echo_cmd,
    &debug_cmd,
    &source_cmd,
    &set_option_cmd,
    &unset_option_cmd,
    &update_option_cmd,
    &declare_option_cmd,
    &map_key_cmd,
    &unmap_key_cmd,
    &execute_keys_cmd,
    &evaluate_commands_cmd,
    &prompt_cmd,
    &on_key_cmd,
    &info_cmd,
    &try_catch_cmd,
    &set_face_cmd,
    &unset_face_cmd,
    &rename_client_cmd,
    &set_register_cmd,
    &select_cmd,
    &change_directory_cmd,
    &rename_session_cmd,
    &fail_cmd,
    &declare_user_mode_cmd,
    &enter_user_mode_cmd,
    &provide_module_cmd,
    &require_module_cmd,
};

} // namespace

// Throws if a file buffer has unsaved changes and returns quietly otherwise. It is the gate before
// quit and kill, which go on to remove clients only when it returns.
void ensure_all_buffers_are_saved(Context& context)
{
    auto is_modified_file = [](const Buffer& buffer)
    { return (buffer.flags() & Buffer::Flags::File) and buffer.is_modified(); };

    Buffer* first = nullptr;
    Vector<String> names;
    for (auto& buffer : BufferManager::instance())
    {
        if (not is_modified_file(*buffer)) continue;
        // The first one found in list order is where the user is taken; the names of all of them
        // go into the message.
        if (not first) first = buffer.get();
        names.push_back(buffer->display_name());
    }
    if (not first) return;

    // Brings the user to a buffer that needs attention, unless the current one is itself modified.
    // The old place goes into the jump list first, so one can jump back.
    if (not context.buffer().is_modified())
    {
        context.push_jump(false);
        context.change_buffer(*first);
    }
    throw runtime_error(
        format("{} modified buffers remaining: [{}]", names.size(), join(names, ", ")));
}

// Fills the command manager from the table and adds the short names to the global scope, from
// where the narrower scopes inherit them. It has to run before any command is executed, scripts
// included.
void register_commands()
{
    auto& command_manager = CommandManager::instance();
    // Registered apart from the table, because it is the one command that ignores unknown
    // switches: "nop -anything" must do nothing instead of failing, whatever its arguments.
    command_manager.register_command(
        "nop", nop, "do nothing", {{}, ParameterDesc::Flags::IgnoreUnknownSwitches});

    auto& aliases = GlobalScope::instance().aliases();
    for (const CommandDesc* row : command_table)
    {
        // The rows are constants, so the completer and the helper are copied first and the copies
        // are moved into the manager.
        CommandCompleter completer = row->completer;
        CommandHelper helper = row->helper;
        command_manager.register_command(row->name, row->func, row->docstring, row->params,
                                         row->flags, std::move(helper), std::move(completer));
        // Rows without a short name hold a null pointer here, which must not be turned into a
        // string.
        if (row->alias) aliases.add_alias(row->alias, row->name);
    }
}

} // namespace Jexmire
