// The client manager: creating, finding and removing clients, their input and
// redraw passes, and the window pool.
#include "client_manager.hh"

#include "buffer_manager.hh"
#include "command_manager.hh"
#include "commands.hh"
#include "context.hh"
#include "face_registry.hh"
#include "hook_manager.hh"
#include "on_scope_end.hh"
#include "window.hh"

#include <algorithm>

namespace Jexmire
{

ClientManager::ClientManager() = default;

ClientManager::~ClientManager()
{
    clear(true);
}

void ClientManager::clear(bool disconnect_clients)
{
    if (disconnect_clients)
        while (not m_clients.empty())
        {
            // remove_client takes the client out of m_clients before its hook can throw, so a kill
            // caught below still leaves the list shorter and the loop goes on with the next front
            // client.
            try
            {
                remove_client(*m_clients.front(), true, 0);
            }
            catch (kill_session&)
            {
                // The session is ending already (this runs as the manager
                // goes), and the kill gave each client it removed its status.
            }
        }
    else
        m_clients.clear();
    m_client_trash.clear();

    // The WinClose hooks run while the pooled windows still exist; the clear() below destroys them
    // afterwards.
    for (auto& [window, selections] : m_free_windows)
        window->run_hook_in_own_context(Hook::WinClose, window->buffer().name());
    m_free_windows.clear();
    m_window_trash.clear();
}

Client* ClientManager::create_client(UniquePtr<UserInterface>&& ui, int pid, String name,
                                     EnvVarMap env_vars, StringView init_cmds,
                                     StringView init_buffer, Optional<BufferCoord> init_coord,
                                     OnExitCallback on_exit)
{
    auto& buffer_manager = BufferManager::instance();
    // An empty name and a name that matches no buffer end the same way: the first buffer is used
    // and no error is raised.
    Buffer* buffer = init_buffer.empty() ? nullptr : buffer_manager.get_buffer_ifp(init_buffer);
    if (not buffer) buffer = &buffer_manager.get_first_buffer();

    Client* client = nullptr;
    {
        // The flag covers the building of window and client. on_scope_end clears it when the block
        // is left, by an exception too, so the hook and commands further down run with it off.
        buffer->flags() |= Buffer::Flags::Locked;
        auto unlock = on_scope_end([&] { buffer->flags() &= ~Buffer::Flags::Locked; });

        auto [window, selections] = get_free_window(*buffer);
        client = new Client{std::move(ui),
                            std::move(window),
                            std::move(selections),
                            pid,
                            std::move(env_vars),
                            name.empty() ? generate_name() : std::move(name),
                            std::move(on_exit)};
        // From here m_clients owns the client. The raw pointer serves the rest of this function
        // and is checked against the list before it is returned.
        m_clients.emplace_back(client);

        if (buffer->name() == "*scratch*")
            client->context().print_status(
                {"This *scratch* buffer won't be automatically saved",
                 client->context().faces()["Information"]});

        if (init_coord)
        {
            // A remote client's coordinate may be anything: no lower than
            // (0, 0), as the command line makes it, then inside the buffer.
            const BufferCoord wanted = std::max(*init_coord, BufferCoord{});
            auto& selections = client->context().selections_write_only();
            // A pooled window brings along the selections it was given up with; a requested
            // coordinate replaces them with a single selection.
            selections = SelectionList{*buffer, Selection{buffer->clamp(wanted)}};
            client->window().center_line(wanted.line);
        }
    }

    // Hook and commands share one try block: when ClientCreate raises a runtime_error, init_cmds
    // are not executed. The error by itself does not remove the client.
    try
    {
        Context& context = client->context();
        context.hooks().run_hook(Hook::ClientCreate, context.name(), context);
        CommandManager::instance().execute(init_cmds, context);
    }
    catch (runtime_error& error)
    {
        // The hook or the commands may have removed the client before the error came; it then
        // waits in m_client_trash, so its context can still be used here.
        Context& context = client->context();
        context.print_status({error.what().str(), context.faces()["Error"]});
        context.hooks().run_hook(Hook::RuntimeError, error.what(), context);
    }

    // This check comes last because the RuntimeError hook can remove the client as well. Addresses
    // are compared, so a removed client is not touched.
    for (auto& live : m_clients)
        if (live.get() == client) return client;
    return nullptr;
}

Vector<Client*, MemoryDomain::Client> ClientManager::snapshot() const
{
    Vector<Client*, MemoryDomain::Client> clients;
    clients.reserve(m_clients.size());
    for (auto& client : m_clients) clients.push_back(client.get());
    return clients;
}

bool ClientManager::is_live(const Client* client) const
{
    return std::any_of(m_clients.begin(), m_clients.end(),
                       [client](auto& live) { return live.get() == client; });
}

// Clients leave the buffer first and the pool is searched second, so a window on this buffer that
// reaches add_free_window meanwhile is found too. The WinClose hooks come last, when
// m_free_windows is no longer being walked and they may change it.
void ClientManager::ensure_no_client_uses_buffer(Buffer& buffer)
{
    // Moving to another buffer runs hooks, which may remove clients.
    for (Client* client : snapshot())
        if (is_live(client)) client->context().forget_buffer(buffer);

    Vector<UniquePtr<Window>, MemoryDomain::Client> removed;
    // remove_if keeps the remaining entries in their order, so the newest window stays last, as
    // get_free_window expects.
    auto it = std::remove_if(m_free_windows.begin(), m_free_windows.end(),
                             [&](WindowAndSelections& entry)
                             {
                                 if (&entry.window->buffer() != &buffer) return false;
                                 removed.push_back(std::move(entry.window));
                                 return true;
                             });
    m_free_windows.erase(it, m_free_windows.end());

    for (auto& window : removed)
    {
        window->run_hook_in_own_context(Hook::WinClose, buffer.name());
        m_window_trash.push_back(std::move(window));
    }
}

WindowAndSelections ClientManager::get_free_window(Buffer& buffer)
{
    // The walk goes from the back, where the newest windows are. Stepping back before the first
    // read keeps end() from being dereferenced, and an empty pool skips the loop.
    for (auto it = m_free_windows.end(); it != m_free_windows.begin();)
    {
        --it;
        if (&it->window->buffer() != &buffer) continue;
        WindowAndSelections result = std::move(*it);
        m_free_windows.erase(it);
        result.selections.update();
        return result;
    }
    return {UniquePtr<Window>{new Window{buffer}}, SelectionList{buffer, Selection{{0, 0}}}};
}

void ClientManager::add_free_window(UniquePtr<Window>&& window, SelectionList selections)
{
    // The buffer is looked up by address among the registered ones: a window pooled for a buffer
    // that is gone would keep a reference to it.
    Buffer& buffer = window->buffer();
    for (auto& registered : BufferManager::instance())
    {
        if (registered.get() != &buffer) continue;
        window->clear_display_buffer();
        m_free_windows.push_back({std::move(window), std::move(selections)});
        return;
    }
    m_window_trash.push_back(std::move(window));
}

void ClientManager::redraw_clients() const
{
    // A draw may run commands (sent by a highlighter's or the mode line's
    // shell) that remove clients: the others are still drawn, the removed
    // ones are not.
    for (Client* client : snapshot())
        if (is_live(client)) client->redraw_ifn();
}

// Whole passes repeat as long as one client handled input, so keys that arrive during a pass are
// taken in the next one. The result is true when at least one pass had input; removing a failed
// client does not count as input.
bool ClientManager::process_pending_inputs()
{
    bool processed = false;
    while (true)
    {
        bool had_input = false;
        // A key may remove any client (its own with quit, others through
        // hooks or -client): each client live when the pass started and
        // still live when its turn comes is called once.
        for (Client* client : snapshot())
        {
            if (not is_live(client)) continue;
            if (not client->is_ui_ok())
            {
                // Not graceful: if this was the last live client, remove_client has the modified
                // buffers backed up.
                remove_client(*client, false, -1);
                continue;
            }
            if (client->process_pending_inputs()) had_input = true;
        }
        if (not had_input) break;
        processed = true;
    }
    return processed;
}

bool ClientManager::has_pending_inputs() const
{
    return std::any_of(m_clients.begin(), m_clients.end(),
                       [](auto& client) { return client->has_pending_inputs(); });
}

bool ClientManager::has_pending_redraws() const
{
    return std::any_of(m_clients.begin(), m_clients.end(),
                       [](auto& client) { return client->has_pending_redraw(); });
}

Client* ClientManager::get_client_ifp(StringView name)
{
    for (auto& client : m_clients)
        if (client->context().name() == name) return client.get();
    return nullptr;
}

Client& ClientManager::get_client(StringView name)
{
    if (Client* client = get_client_ifp(name)) return *client;
    throw runtime_error(format("no such client: '{}'", name));
}

bool ClientManager::client_name_exists(StringView name) const
{
    for (auto& client : m_clients)
        if (client->context().name() == name) return true;
    return false;
}

void ClientManager::remove_client(Client& client, bool graceful, int status)
{
    auto it = std::find_if(m_clients.begin(), m_clients.end(),
                           [&](const UniquePtr<Client>& entry) { return entry.get() == &client; });
    if (it == m_clients.end()) return;

    // The move into the trash comes before the hook and the exit callback: the client reference
    // stays valid for both, while is_live already answers false. A hook that removes the same
    // client again finds no entry above and returns without a second callback.
    m_client_trash.push_back(std::move(*it));
    m_clients.erase(it);

    auto leave = [&](int exit_status)
    {
        if (client.m_on_exit) client.m_on_exit(exit_status);
        // The list no longer holds this client, so empty means that nobody is left. Graceful
        // removals, such as those made by clear(), skip the backup.
        if (not graceful and m_clients.empty()) BufferManager::instance().backup_modified_buffers();
    };
    try
    {
        client.context().hooks().run_hook(Hook::ClientClose, client.context().name(),
                                          client.context());
    }
    catch (kill_session& kill)
    {
        // A kill in the hook ends the session: this client leaves with the
        // kill's status, as the clients that the kill removes do.
        leave(kill.exit_status);
        throw;
    }
    leave(status);
}

CandidateList ClientManager::complete_client_name(StringView prefix, ByteCount cursor_pos) const
{
    Vector<StringView> names;
    for (auto& client : m_clients) names.push_back(client->context().name());
    return complete(prefix, cursor_pos, names);
}

void ClientManager::clear_window_trash()
{
    m_window_trash.clear();
}

void ClientManager::clear_client_trash()
{
    m_client_trash.clear();
}

String ClientManager::generate_name() const
{
    // The lowest free number wins, so numbers are used again: with client0 and client2 live the
    // result is client1. Clients in the trash do not block a name, as client_name_exists looks at
    // m_clients alone.
    for (int i = 0;; ++i)
    {
        String name = format("client{}", i);
        if (not client_name_exists(name)) return name;
    }
}

} // namespace Jexmire
