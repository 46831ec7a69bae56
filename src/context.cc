// The editing context: scope resolution, renaming and the status line.

#include "context.hh"

#include "format.hh"
#include "scope.hh"

namespace Jexmire
{

Context::Context(EmptyContextFlag) {}

Context::~Context() = default;

void Context::set_name(String name)
{
    String old_name = std::exchange(m_name, std::move(name));
    hooks().run_hook(Hook::ClientRenamed, format("{}:{}", old_name, m_name), *this);
}

Scope& Context::scope(bool allow_local) const
{
    if (allow_local and not m_local_scopes.empty()) return *m_local_scopes.back();
    return GlobalScope::instance();
}

OptionManager& Context::options() const
{
    return scope(true).options();
}

HookManager& Context::hooks() const
{
    return scope(true).hooks();
}

KeymapManager& Context::keymaps() const
{
    return scope(true).keymaps();
}

AliasRegistry& Context::aliases() const
{
    return scope(true).aliases();
}

FaceRegistry& Context::faces(bool allow_local) const
{
    return scope(allow_local).faces();
}

void Context::print_status(DisplayLine, DisplayLine, ColumnCount, StatusStyle) {}

void Context::print_status(DisplayLine status)
{
    print_status({}, std::move(status), -1, StatusStyle::Status);
}

} // namespace Jexmire
