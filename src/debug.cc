// Debug buffer writer: messages go to the "*debug*" buffer, created on first
// use and kept read-only for users; while no buffer manager exists (early in
// start-up, late in shut-down) they go to standard error.
#include "debug.hh"

#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "file.hh"
#include "on_scope_end.hh"

namespace Jexmire
{

void write_to_debug_buffer(StringView message)
{
    if (not BufferManager::has_instance())
    {
        write<false>(2, message);
        write<false>(2, "\n");
        return;
    }

    const bool eol_back = not message.empty() and message.back() == '\n';
    Buffer* buffer = BufferManager::instance().get_buffer_ifp("*debug*");
    if (not buffer)
    {
        create_buffer_from_string(
            "*debug*", Buffer::Flags::NoUndo | Buffer::Flags::Debug | Buffer::Flags::ReadOnly,
            format("{}{}", message, eol_back ? "\n" : "\n\n"));
        return;
    }

    // Every message goes in front of the final empty line.
    buffer->flags() &= ~Buffer::Flags::ReadOnly;
    auto restore = on_scope_end([buffer] { buffer->flags() |= Buffer::Flags::ReadOnly; });
    const LineCount last = buffer->line_count() - 1;
    buffer->insert({last, (*buffer)[last].length() - 1},
                   eol_back ? String{message} : format("{}\n", message));
}

} // namespace Jexmire
