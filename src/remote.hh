// The session server: the session's name and whether it outlives its last
// client. Depends on strings and the singleton base.
#pragma once

#include "singleton.hh"
#include "string.hh"

namespace Jexmire
{

class Server : public Singleton<Server>
{
public:
    Server(String session_name, bool is_daemon)
        : m_session(std::move(session_name)), m_is_daemon(is_daemon)
    {
    }

    const String& session() const { return m_session; }
    bool is_daemon() const { return m_is_daemon; }
    // Whether connections are still introducing themselves; none are
    // accepted yet.
    bool negotiating() const { return false; }

private:
    String m_session;
    bool m_is_daemon;
};

} // namespace Jexmire
