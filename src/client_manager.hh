// The client manager: the session's clients in creation order, their key
// processing and redraw driven from the main loop, the pool of windows that
// clients left (newest last) and the trash lists emptied at the end of each
// main-loop pass. Depends on clients, windows and buffers.
#pragma once

#include "client.hh"
#include "completion.hh"
#include "singleton.hh"
#include "unique_ptr.hh"
#include "vector.hh"

namespace Jexmire
{

struct WindowAndSelections
{
    UniquePtr<Window> window;
    SelectionList selections;
};

// Invariant: a client is in the live list or in the trash, never both; pooled
// windows have no client.
class ClientManager : public Singleton<ClientManager>
{
public:
    using ClientList = Vector<UniquePtr<Client>, MemoryDomain::Client>;

    ClientManager();
    // clear(true), then the lists.
    ~ClientManager();

    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // Builds a client on `init_buffer` (else the first buffer), runs
    // ClientCreate and `init_cmds` in its context; their errors go to its
    // status line and RuntimeError. Null when those removed the client.
    Client* create_client(UniquePtr<UserInterface>&& ui, int pid, String name, EnvVarMap env_vars,
                          StringView init_cmds, StringView init_buffer,
                          Optional<BufferCoord> init_coord, OnExitCallback on_exit);

    bool empty() const { return m_clients.empty(); }
    size_t count() const { return m_clients.size(); }
    ClientList::const_iterator begin() const { return m_clients.begin(); }
    ClientList::const_iterator end() const { return m_clients.end(); }

    // With `disconnect_clients` every client is removed gracefully with
    // status 0 first (a kill in their ClientClose hooks gives them its status
    // and goes no further); then clients, the trash and pooled windows go.
    void clear(bool disconnect_clients);

    void ensure_no_client_uses_buffer(Buffer& buffer);

    // The newest pooled window on `buffer` with its selections brought up to
    // date, else a new window with one selection at the start.
    WindowAndSelections get_free_window(Buffer& buffer);
    // Pooled while its buffer is registered, else trashed.
    void add_free_window(UniquePtr<Window>&& window, SelectionList selections);

    void redraw_clients() const;
    // Passes over the clients until a pass has no input; a client whose
    // interface failed is removed with status -1.
    bool process_pending_inputs();
    bool has_pending_inputs() const;
    bool has_pending_redraws() const;

    Client* get_client_ifp(StringView name);
    // runtime_error "no such client: '<name>'".
    Client& get_client(StringView name);
    bool client_name_exists(StringView name) const;

    // Moves the client to the trash, runs ClientClose and its exit callback;
    // an unknown client is ignored. A kill in the hook gives the client the
    // kill's status, then propagates.
    void remove_client(Client& client, bool graceful, int status);

    CandidateList complete_client_name(StringView prefix, ByteCount cursor_pos) const;

    void clear_window_trash();
    void clear_client_trash();

    // The first "client<n>" that no client bears.
    String generate_name() const;

    // Whether the client is live (not removed); never dereferences it.
    bool is_live(const Client* client) const;
    // The live clients, for a pass whose calls may remove some: a removed
    // client waits in the trash until the main loop's iteration ends, so the
    // pointers stay valid for the pass; check is_live before each call.
    Vector<Client*, MemoryDomain::Client> snapshot() const;

private:
    ClientList m_clients;
    ClientList m_client_trash;
    Vector<WindowAndSelections, MemoryDomain::Client> m_free_windows;
    Vector<UniquePtr<Window>, MemoryDomain::Client> m_window_trash;
};

} // namespace Jexmire
