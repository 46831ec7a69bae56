// The session server: the session's name and whether it outlives its last
// client. Depends on strings and the singleton base.
#pragma once

#include <algorithm>

#include "exception.hh"
#include "format.hh"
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
    // Throws runtime_error "invalid session name: '<name>'" unless the name is
    // ASCII letters, digits, '-' and '_' only (and not empty: it names the
    // socket). False, keeping the name, when a session of that name exists.
    bool rename_session(StringView name)
    {
        const bool valid =
            not name.empty() and std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' and c <= 'z') or (c >= 'A' and c <= 'Z') or
                       (c >= '0' and c <= '9') or c == '-' or c == '_';
            });
        if (not valid) throw runtime_error(format("invalid session name: '{}'", name));
        if (name == m_session) return false;
        m_session = name.str();
        return true;
    }
    bool is_daemon() const { return m_is_daemon; }
    // Whether connections are still introducing themselves; none are
    // accepted yet.
    bool negotiating() const { return false; }

private:
    String m_session;
    bool m_is_daemon;
};

} // namespace Jexmire
