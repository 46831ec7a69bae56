// Built-in commands: the command table, registration, context wrapping,
// evaluate-commands and execute-keys, source/try/fail, opening and writing
// files, ending clients and the session, the buffer list, echo and info,
// prompt and on-key, modules, registers and selections, and the session,
// client and directory commands.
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
#include "hook_manager.hh"
#include "input_handler.hh"
#include "normal.hh"
#include "on_scope_end.hh"
#include "option_manager.hh"
#include "option_types.hh"
#include "register_manager.hh"
#include "remote.hh"
#include "scope.hh"
#include "shell_manager.hh"
#include "shell_script_completers.hh"
#include "string_utils.hh"
#include "window.hh"

#include <algorithm>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace Jexmire
{

// ---- Per-argument and name completers -------------------------------------------------

template <bool menu>
Completions filename_word_completer(const Context& context, StringView prefix,
                                    ByteCount cursor_pos)
{
    return {0, cursor_pos,
            complete_filename(prefix, context.options()["ignored_files"].get<Regex>(), cursor_pos,
                              FilenameFlags::Expand),
            menu ? Completions::Flags::Menu : Completions::Flags::None};
}
template Completions filename_word_completer<true>(const Context&, StringView, ByteCount);
template Completions filename_word_completer<false>(const Context&, StringView, ByteCount);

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

Completions client_arg_completer(const Context&, StringView prefix, ByteCount cursor_pos)
{
    return {0, cursor_pos, ClientManager::instance().complete_client_name(prefix, cursor_pos),
            Completions::Flags::Menu};
}

Completions complete_command_name(const Context& context, StringView prefix, ByteCount cursor_pos)
{
    const StringView query =
        cursor_pos >= 0 and cursor_pos < prefix.length() ? prefix.substr(0, cursor_pos) : prefix;
    return CommandManager::instance().complete_command_name(context, query);
}

template <bool ignore_current>
Completions complete_buffer_name(const Context& context, StringView prefix, ByteCount cursor_pos)
{
    const StringView query =
        cursor_pos >= 0 and cursor_pos < prefix.length() ? prefix.substr(0, cursor_pos) : prefix;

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
            if (RankedMatch match{split_path(bufname).second, query})
            {
                filename_matches.emplace_back(match, buffer.get());
                continue;
            }
        }
        if (RankedMatch match{bufname, query}) matches.emplace_back(match, buffer.get());
    }
    std::sort(filename_matches.begin(), filename_matches.end());
    std::sort(matches.begin(), matches.end());

    CandidateList candidates;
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
    auto names = [&](StringView word) { return prefix_match(word, scope); };
    if (names("global")) return &GlobalScope::instance();
    if (names("buffer")) return &context.buffer();
    if (names("window")) return &context.window();
    if (names("local")) return context.local_scope();
    if (prefix_match(scope, "buffer="))
        return &BufferManager::instance().get_buffer(scope.substr(ByteCount{7}));
    return nullptr;
}

Scope& get_scope(StringView scope, const Context& context)
{
    if (Scope* result = get_scope_ifp(scope, context)) return *result;
    throw runtime_error(format("no such scope: '{}'", scope));
}

Completions complete_scope(const Context&, StringView prefix, ByteCount cursor_pos)
{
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
    if (token_to_complete >= params.size()) return {};
    const StringView token = params[token_to_complete];
    return pos_in_token >= 0 and pos_in_token < token.length() ? token.substr(0, pos_in_token)
                                                               : token;
}

} // namespace

CommandCompleter make_command_completer(StringView type, StringView param,
                                        Completions::Flags completions_flags)
{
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
            const StringView token =
                token_to_complete < params.size() ? params[token_to_complete] : StringView{};
            Completions completions = complete_buffer_name<false>(context, token, pos_in_token);
            completions.flags |= completions_flags;
            return completions;
        };
    if (type == "shell-script" or type == "shell-script-candidates")
    {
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
            Completions completions = shell_complete(context, token, pos_in_token);
            completions.flags |= completions_flags;
            return completions;
        };
    throw runtime_error(format("invalid command completion type '{}'", type));
}

CommandCompleter parse_completion_switch(const ParametersParser& parser,
                                         Completions::Flags completions_flags)
{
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
    static constexpr Array<const char*, 7> types{
        "file", "client", "buffer", "shell-script", "shell-script-candidates", "command", "shell"};
    return {0, cursor_pos, complete(prefix, cursor_pos, types)};
}

namespace
{

using CommandParameters = ConstArrayView<String>;
using CommandFunction = void (*)(const ParametersParser&, Context&, const ShellContext&);

struct CommandDesc
{
    const char* name;
    const char* alias;
    const char* docstring;
    ParameterDesc params;
    CommandFlags flags;
    CommandHelper helper;
    CommandCompleter completer;
    CommandFunction func;
};

// A switch whose value is not completed yet: engaged but empty.
SwitchDesc arg_switch(String description)
{
    return {ArgCompleter{}, std::move(description)};
}

SwitchDesc flag_switch(String description)
{
    return {{}, std::move(description)};
}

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

const ParameterDesc write_params_except_force{
    {{"sync", flag_switch("force the synchronization of the file onto the filesystem")},
     {"method", arg_switch("explicit writemethod (replace|overwrite)")}},
    ParameterDesc::Flags::None, 0, 1};

const ParameterDesc single_param{{}, ParameterDesc::Flags::None, 1, 1};
const ParameterDesc single_optional_param{{}, ParameterDesc::Flags::None, 0, 1};
const ParameterDesc double_params{{}, ParameterDesc::Flags::None, 2, 2};

ParameterDesc with_positionals(ParameterDesc desc, size_t min, size_t max)
{
    desc.min_positionals = min;
    desc.max_positionals = max;
    return desc;
}

// ---- Opening files ------------------------------------------------------------

Buffer* open_fifo(StringView name, StringView filename, Buffer::Flags flags, bool scroll)
{
    const String path = parse_filename(filename);
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) throw runtime_error(format("unable to open '{}'", filename));
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return create_fifo_buffer(name.str(), fd, flags, scroll ? AutoScroll::Yes : AutoScroll::No);
}

// A 1-based position argument as a 0-based one, never below 0; the lowest int
// must not overflow on the way.
int zero_based(StringView text)
{
    const int value = str_to_int(text);
    return value > 0 ? value - 1 : 0;
}

template <bool force_reload>
void edit(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const bool scratch = (bool)parser.get_switch("scratch");
    if (not force_reload and parser.positional_count() == 0 and not scratch)
        throw wrong_argument_count();

    Buffer::Flags flags = Buffer::Flags::None;
    if (context.hooks_disabled()) flags |= Buffer::Flags::NoHooks;
    if (parser.get_switch("debug")) flags |= Buffer::Flags::Debug;

    auto& buffer_manager = BufferManager::instance();
    const String name = parser.positional_count() > 0 ? parser[0]
                        : scratch                     ? generate_buffer_name("*scratch-{}*")
                                                      : context.buffer().name();
    Buffer* buffer = buffer_manager.get_buffer_ifp(name);
    const auto fifo = parser.get_switch("fifo");
    const bool scroll = (bool)parser.get_switch("scroll");

    if (scratch)
    {
        if (parser.get_switch("readonly") or fifo or scroll)
            throw runtime_error("scratch is not compatible with readonly, fifo or scroll");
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
            buffer = parser.get_switch("existing") ? open_file_buffer(name, flags)
                                                   : open_or_create_file_buffer(name, flags);
            if (buffer->flags() & Buffer::Flags::New)
                context.print_status({format("new file '{}'", name),
                                      context.faces()["StatusLine"]});
        }
        buffer->flags() &= ~Buffer::Flags::NoHooks;
        if (parser.get_switch("readonly"))
        {
            buffer->flags() |= Buffer::Flags::ReadOnly;
            buffer->options().get_local_option("readonly").set(true);
        }
    }

    Buffer* current = context.has_buffer() ? &context.buffer() : nullptr;
    const size_t count = parser.positional_count();
    if (current and (buffer != current or count > 1)) context.push_jump(false);
    if (buffer != current) context.change_buffer(*buffer);

    if (fifo and not scroll)
        context.selections_write_only() = SelectionList{*buffer, Selection{{0, 0}}};
    else if (count > 1 and not parser[1].empty())
    {
        const int line = zero_based(parser[1]);
        const int column = count > 2 and not parser[2].empty() ? zero_based(parser[2]) : 0;
        const BufferCoord coord = context.buffer().clamp({line, column});
        context.selections_write_only() = SelectionList{context.buffer(), Selection{coord}};
        if (context.has_window()) context.window().center_line(coord.line);
    }
}

// ---- Writing buffers ------------------------------------------------------------

WriteMethod parse_write_method(StringView method)
{
    if (method == "overwrite") return WriteMethod::Overwrite;
    if (method == "replace") return WriteMethod::Replace;
    throw runtime_error(format("invalid writemethod '{}'", method));
}

Optional<WriteMethod> write_method_switch(const ParametersParser& parser)
{
    if (auto method = parser.get_switch("method")) return parse_write_method(*method);
    return {};
}

void do_write_buffer(Context& context, Optional<String> filename, WriteFlags flags,
                     Optional<WriteMethod> method)
{
    Buffer& buffer = context.buffer();
    const bool is_file = (bool)(buffer.flags() & Buffer::Flags::File);

    if (not filename and not is_file)
        throw runtime_error("cannot write a non file buffer without a filename");

    const String effective_filename = filename ? parse_filename(*filename) : buffer.name();
    if (is_file and (buffer.flags() & Buffer::Flags::ReadOnly) and
        (not filename or real_path(effective_filename) == buffer.name()))
        throw runtime_error("cannot overwrite the buffer when in readonly mode");

    if (filename and not(flags & WriteFlags::Force) and
        real_path(effective_filename) != buffer.name() and
        regular_file_exists(effective_filename))
        throw runtime_error("cannot overwrite existing file without -force");

    const WriteMethod effective_method =
        method ? *method : context.options()["writemethod"].get<WriteMethod>();

    context.hooks().run_hook(Hook::BufWritePre, effective_filename, context);
    {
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

void write_all_buffers(const Context& context, bool sync, Optional<WriteMethod> method)
{
    Vector<SafePtr<Buffer>> buffers;
    for (auto& buffer : BufferManager::instance())
        buffers.emplace_back(buffer.get());

    for (auto& buffer : buffers)
    {
        const auto buffer_flags = buffer->flags();
        if (not(buffer_flags & Buffer::Flags::File) or
            (not(buffer_flags & Buffer::Flags::New) and not buffer->is_modified()) or
            (buffer_flags & Buffer::Flags::ReadOnly))
            continue;

        const WriteMethod effective_method =
            method ? *method : context.options()["writemethod"].get<WriteMethod>();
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
    return parser.positional_count() > 0 ? str_to_int(parser[0]) : 0;
}

template <bool force>
void quit(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const int status = exit_status(parser);
    auto& client_manager = ClientManager::instance();
    if (not force and client_manager.count() == 1 and not Server::instance().is_daemon())
        ensure_all_buffers_are_saved(context);
    client_manager.remove_client(context.client(), true, status);
}

template <bool force>
void kill(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const int status = exit_status(parser);
    if (not force) ensure_all_buffers_are_saved(context);
    auto& client_manager = ClientManager::instance();
    while (not client_manager.empty())
        client_manager.remove_client(**client_manager.begin(), true, status);
    throw kill_session{status};
}

template <bool force>
void write_quit(const ParametersParser& parser, Context& context,
                const ShellContext& shell_context)
{
    const auto method = write_method_switch(parser);
    do_write_buffer(context, {}, parser.get_switch("sync") ? WriteFlags::Sync : WriteFlags::None,
                    method);
    quit<force>(parser, context, shell_context);
}

void write_all_quit(const ParametersParser& parser, Context& context,
                    const ShellContext& shell_context)
{
    write_all(parser, context, shell_context);
    quit<false>(parser, context, shell_context);
}

// ---- Context wrapping ------------------------------------------------------------

struct RegisterRestorer
{
    RegisterRestorer(char name, Context& context)
        : m_name(name), m_register(RegisterManager::instance()[name]), m_context(context),
          m_saved(m_register.save(context))
    {
        m_register.modified_hook_disabled().set();
    }

    RegisterRestorer(RegisterRestorer&& other) noexcept
        : m_name(other.m_name), m_register(other.m_register), m_context(other.m_context),
          m_saved(std::move(other.m_saved)), m_active(other.m_active)
    {
        other.m_active = false;
    }

    RegisterRestorer& operator=(RegisterRestorer&&) = delete;

    ~RegisterRestorer()
    {
        if (not m_active) return;
        try
        {
            m_register.restore(m_context, m_saved);
        }
        catch (runtime_error& error)
        {
            write_to_debug_buffer(
                format("failed to restore register '{}': {}", m_name, error.what()));
        }
        m_register.modified_hook_disabled().unset();
    }

private:
    char m_name;
    Register& m_register;
    Context& m_context;
    Register::RestoreInfo m_saved;
    bool m_active = true;
};

// The names of a switch value: split at commas, a backslash keeping the next
// character in the name.
Vector<String> split_names(StringView value)
{
    Vector<String> names;
    for (auto name : split_option_text(value, ',', '\\'))
        names.push_back(unescape<',', '\\'>(name));
    return names;
}

bool is_registered(const Buffer& buffer)
{
    for (auto& registered : BufferManager::instance())
        if (registered.get() == &buffer) return true;
    return false;
}

using WrappedBody = FunctionRef<void(const ParametersParser&, Context&)>;

void context_wrap_for_context(const ParametersParser& parser, Context& base_context,
                              WrappedBody func)
{
    const bool draft = (bool)parser.get_switch("draft");
    Optional<InputHandler> draft_handler;
    if (draft)
    {
        draft_handler.emplace(base_context.selections(), Context::Flags::Draft,
                              base_context.name());
        if (base_context.has_window())
            draft_handler->context().set_window(base_context.window());
        if (base_context.is_editing()) draft_handler->context().disable_undo_handling();
    }
    Context& c = draft ? draft_handler->context() : base_context;

    ScopedEdition edition{c};
    ScopedSelectionEdition selection_edition{c};

    if (parser.get_switch("itersel"))
    {
        SelectionList sels{base_context.selections()};
        SelectionList::Selections new_sels;
        size_t main = 0;
        size_t timestamp = c.buffer().timestamp();
        bool one_selection_succeeded = false;
        for (auto& sel : sels)
        {
            try
            {
                c.selections_write_only() =
                    SelectionList{sels.buffer(), sel, sels.timestamp()};
                c.selections().update();
                func(parser, c);
                one_selection_succeeded = true;

                if (&c.buffer() != &sels.buffer())
                    throw runtime_error("buffer has changed while iterating on selections");

                if (not draft)
                {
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
        if (not one_selection_succeeded)
        {
            c.selections_write_only() = std::move(sels);
            throw no_selections_remaining{};
        }
        if (not draft) c.selections_write_only().set(std::move(new_sels), main);
    }
    else
    {
        const bool collapse_jumps =
            not(c.flags() & Context::Flags::Draft) and c.has_buffer();
        if (not collapse_jumps)
            func(parser, c);
        else
        {
            auto& jump_list = c.jump_list();
            const size_t prev_index = jump_list.current_index();
            SelectionList jump = c.selections();
            func(parser, c);
            if (jump_list.current_index() > prev_index and
                is_registered(jump.buffer()))
                jump_list.push(std::move(jump), prev_index);
        }
    }
}

void context_wrap(const ParametersParser& parser, Context& context, StringView default_saved_regs,
                  WrappedBody func)
{
    const auto bufnames = parser.get_switch("buffer");
    const auto client_names = parser.get_switch("client");
    const auto try_client = parser.get_switch("try-client");
    if ((int)(bool)bufnames + (int)(bool)client_names + (int)(bool)try_client > 1)
        throw runtime_error("only one of -buffer, -client or -try-client can be specified");

    const auto saved_regs = parser.get_switch("save-regs");
    Vector<RegisterRestorer> saved_registers;
    for (char name : saved_regs.value_or(default_saved_regs))
        saved_registers.emplace_back(name, context);

    if (bufnames)
    {
        auto run_in_buffer = [&](Buffer& buffer)
        {
            InputHandler input_handler{SelectionList{buffer, Selection{{0, 0}}},
                                       Context::Flags::Draft};
            func(parser, input_handler.context());
        };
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
        Client* client = client_manager.get_client_ifp(*try_client);
        context_wrap_for_context(parser, client ? client->context() : context, func);
    }
    else
        context_wrap_for_context(parser, context, func);
}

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
                     const bool no_hooks = c.hooks_disabled() or parser.get_switch("no-hooks");
                     ScopedSetBool disable_hooks(c.hooks_disabled(), no_hooks);
                     LocalScope local_scope{c};
                     if (parser.get_switch("verbatim"))
                     {
                         Vector<String> words{parser.begin(), parser.end()};
                         CommandManager::instance().execute_single_command(words, c,
                                                                           shell_context);
                     }
                     else
                         CommandManager::instance().execute(join(parser, ' ', false), c,
                                                            shell_context);
                 });
}

void execute_keys(const ParametersParser& parser, Context& context, const ShellContext&)
{
    context_wrap(parser, context, "/\"|^@:",
                 [](const ParametersParser& parser, Context& c)
                 {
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
    const bool profile = (bool)(context.options()["debug"].get<DebugFlags>() & DebugFlags::Profile);
    auto on_exit = on_scope_end(
        [&]
        {
            if (not profile) return;
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            write_to_debug_buffer(
                format("sourcing '{}' took {} us", parser[0], (size_t)elapsed.count()));
        });

    const String path = real_path(parse_filename(parser[0]));
    MappedFile file_content{path};
    try
    {
        auto params = parser.positionals_from(1);
        ShellContext shell_context{params, {{"source", path}}};
        CommandManager::instance().execute(file_content, context, shell_context);
    }
    catch (runtime_error& error)
    {
        write_to_debug_buffer(format("{}:{}", parser[0], error.what()));
        throw;
    }
}

void try_catch(const ParametersParser& parser, Context& context,
               const ShellContext& shell_context)
{
    const size_t count = parser.positional_count();
    if (count % 2 == 0) throw wrong_argument_count();
    for (size_t i = 1; i < count; i += 2)
        if (parser[i] != "catch")
            throw runtime_error("usage: try <commands> [catch <on error commands>]...");

    Optional<ShellContext> shell_context_with_error;
    for (size_t i = 0; i < count; i += 2)
    {
        const ShellContext& current =
            shell_context_with_error ? *shell_context_with_error : shell_context;
        if (i == 0 or i < count - 1)
        {
            try
            {
                CommandManager::instance().execute(parser[i], context, current);
                return;
            }
            catch (runtime_error& error)
            {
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
    throw failure(join(parser, ' ', false));
}

void nop(const ParametersParser&, Context&, const ShellContext&)
{
}

// ---- Buffer list commands ------------------------------------------------------

// Switching keeps the old place in the jump list; the current buffer is no move.
void switch_to_buffer(Context& context, Buffer& target)
{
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

template <bool next>
void cycle_buffer(const ParametersParser&, Context& context, const ShellContext&)
{
    Buffer* current = &context.buffer();
    auto& buffers = BufferManager::instance();
    const auto begin = buffers.begin(), end = buffers.end();
    const auto here =
        std::find_if(begin, end, [&](const auto& buffer) { return buffer.get() == current; });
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
            if (it == begin) it = end;
            --it;
        }
        if (it == here) return;
        if (not((*it)->flags() & Buffer::Flags::Debug)) break;
    }
    switch_to_buffer(context, **it);
}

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
    if (Buffer* other = BufferManager::instance().get_buffer_ifp(name); other and other != &buffer)
        throw refuse();

    const Buffer::Flags old_flags = buffer.flags();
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
    BufferManager::instance().arrange_buffers(names, (bool)parser.get_switch("back"));
}

Completions complete_arranged_buffer(const Context& context, CommandParameters params, size_t,
                                     ByteCount pos_in_token)
{
    const String last = params.empty() ? String{} : params.back();
    Completions completions = complete_buffer_name<false>(context, last, pos_in_token);
    completions.flags |= Completions::Flags::Menu;
    return completions;
}

// ---- echo and info ---------------------------------------------------------------

void echo(const ParametersParser& parser, Context& context, const ShellContext& shell_context)
{
    String message;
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

    if (parser.get_switch("end-of-line")) message += "\n";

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
    if (not context.has_client()) return;

    const auto anchor_switch = parser.get_switch("anchor");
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
    explicit SavedShellContext(const ShellContext& shell_context)
        : params(shell_context.params.begin(), shell_context.params.end()),
          env_vars(shell_context.env_vars)
    {
    }

    ShellContext get() const { return {params, env_vars}; }

    Vector<String> params;
    HashMap<String, String, MemoryDomain::EnvVars> env_vars;
};

// The prompt's completer from its completion switches; none without one.
PromptCompleter prompt_completer(const ParametersParser& parser)
{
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
            const String& command = event == PromptEvent::Abort    ? state.on_abort
                                    : event == PromptEvent::Change ? state.on_change
                                                                   : state.command;
            if (event != PromptEvent::Validate and command.empty()) return;

            ShellContext shell_context = state.saved.get();
            shell_context.env_vars[String{"text"}] = String{text};
            try
            {
                // A copy: the command may replace this very prompt.
                const String to_run = command;
                CommandManager::instance().execute(to_run, context, shell_context);
            }
            catch (runtime_error& error)
            {
                context.print_status({error.what().str(), context.faces()["Error"]});
                context.hooks().run_hook(Hook::RuntimeError, error.what(), context);
            }
        });
}

void on_key(const ParametersParser& parser, Context& context, const ShellContext& shell_context)
{
    const String mode_name{parser.get_switch("mode-name").value_or(StringView{"on-key"})};
    InputHandler& input_handler = context.input_handler();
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
    if (ClientManager::instance().client_name_exists(name) and context.name() != name)
        throw runtime_error(format("client name '{}' is not unique", name));
    context.set_name(name);
}

void change_directory(const ParametersParser& parser, Context& context, const ShellContext&)
{
    const StringView target = parser.positional_count() > 0 ? StringView{parser[0]} : "~";
    const String path = real_path(parse_filename(target));
    if (chdir(path.c_str()) != 0)
        throw runtime_error(format("unable to change to directory: '{}'", target));
    for (auto& buffer : BufferManager::instance()) buffer->update_display_name();
    context.hooks().run_hook(Hook::EnterDirectory, path, context);
}

// ---- Register and selection commands -----------------------------------------------

void set_register(const ParametersParser& parser, Context& context, const ShellContext&)
{
    Register& reg = RegisterManager::instance()[parser[0]];
    reg.set(context, parser.positionals_from(1));
}

void select(const ParametersParser& parser, Context& context, const ShellContext&)
{
    Buffer& buffer = context.buffer();
    size_t timestamp = buffer.timestamp();
    if (auto text = parser.get_switch("timestamp"))
        if (auto value = str_to_int_ifp(*text)) timestamp = (size_t)*value;
    const ColumnType column_type = parser.get_switch("codepoint") ? ColumnType::Codepoint
                                   : parser.get_switch("display-column")
                                       ? ColumnType::DisplayColumn
                                       : ColumnType::Byte;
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
    command_manager.register_module(name, parser[1]);
}

void require_module(const ParametersParser& parser, Context& context, const ShellContext&)
{
    CommandManager::instance().load_module(parser[0], context);
}

Completions complete_module(const Context&, StringView prefix, ByteCount cursor_pos)
{
    const StringView query =
        cursor_pos >= 0 and cursor_pos < prefix.length() ? prefix.substr(0, cursor_pos) : prefix;
    return {0, cursor_pos, CommandManager::instance().complete_module_name(query),
            Completions::Flags::Menu};
}

Completions complete_register(const Context&, StringView prefix, ByteCount cursor_pos)
{
    return {0, cursor_pos, RegisterManager::instance().complete_register_name(prefix, cursor_pos)};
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

const CommandDesc write_all_cmd{
    "write-all", "wa",
    "write-all [<switches>]: write all changed buffers that are associated to a file",
    with_positionals(write_params_except_force, 0, 0), CommandFlags::None, {}, {}, write_all};

const CommandDesc write_all_quit_cmd{
    "write-all-quit", "waq",
    "write-all-quit [<switches>] [<exit status>]: write all buffers associated to a file and quit "
    "current client. An optional integer parameter can set the client exit status.",
    write_params_except_force, CommandFlags::None, {}, {}, write_all_quit};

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

const CommandDesc source_cmd{
    "source", nullptr,
    "source <filename> <params>...: execute commands contained in <filename>\n"
    "parameters are available in the sourced script as %arg{0}, %arg{1}, …",
    {{}, ParameterDesc::Flags::None, 1, ParameterDesc::none}, CommandFlags::None, {},
    filename_completer<true>, source};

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

const CommandDesc rename_client_cmd{
    "rename-client", nullptr, "rename-client <name>: set current client name to <name>",
    single_param, CommandFlags::None, {},
    make_single_word_completer([](const Context& context) { return context.name(); }),
    rename_client};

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
    &echo_cmd,
    &source_cmd,
    &execute_keys_cmd,
    &evaluate_commands_cmd,
    &prompt_cmd,
    &on_key_cmd,
    &info_cmd,
    &try_catch_cmd,
    &rename_client_cmd,
    &set_register_cmd,
    &select_cmd,
    &change_directory_cmd,
    &rename_session_cmd,
    &fail_cmd,
    &provide_module_cmd,
    &require_module_cmd,
};

} // namespace

void ensure_all_buffers_are_saved(Context& context)
{
    auto is_modified_file = [](const Buffer& buffer)
    { return (buffer.flags() & Buffer::Flags::File) and buffer.is_modified(); };

    Buffer* first = nullptr;
    Vector<String> names;
    for (auto& buffer : BufferManager::instance())
    {
        if (not is_modified_file(*buffer)) continue;
        if (not first) first = buffer.get();
        names.push_back(buffer->display_name());
    }
    if (not first) return;

    if (not context.buffer().is_modified())
    {
        context.push_jump(false);
        context.change_buffer(*first);
    }
    throw runtime_error(
        format("{} modified buffers remaining: [{}]", names.size(), join(names, ", ")));
}

void register_commands()
{
    auto& command_manager = CommandManager::instance();
    command_manager.register_command(
        "nop", nop, "do nothing", {{}, ParameterDesc::Flags::IgnoreUnknownSwitches});

    auto& aliases = GlobalScope::instance().aliases();
    for (const CommandDesc* row : command_table)
    {
        CommandCompleter completer = row->completer;
        CommandHelper helper = row->helper;
        command_manager.register_command(row->name, row->func, row->docstring, row->params,
                                         row->flags, std::move(helper), std::move(completer));
        if (row->alias) aliases.add_alias(row->alias, row->name);
    }
}

} // namespace Jexmire
