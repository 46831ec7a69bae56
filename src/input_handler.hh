// The input handler: owner of a client's or a draft command's context. So far
// it only holds that context in normal mode, the bottom mode it returns to.
#pragma once

#include "context.hh"
#include "safe_ptr.hh"

namespace Jexmire
{

class InputHandler : public SafeCountable
{
public:
    // A context on the buffer of `selections`, with those selections.
    InputHandler(SelectionList selections, Context::Flags flags = Context::Flags::None,
                 String name = {})
        : m_context{*this, std::move(selections), flags, std::move(name)}
    {
    }

    InputHandler(const InputHandler&) = delete;
    InputHandler& operator=(const InputHandler&) = delete;

    Context& context() { return m_context; }
    const Context& context() const { return m_context; }

    // Normal mode is the only mode so far: nothing to pop.
    void reset_normal_mode() {}

private:
    Context m_context;
};

} // namespace Jexmire
