// Buffer manager: creation, lookup, recency, arrangement, deletion through
// the trash, and tear-down in a fixed order.
#include "buffer_manager.hh"

#include "client_manager.hh"

#include "assert.hh"
#include "buffer_utils.hh"
#include "exception.hh"
#include "file.hh"
#include "format.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

// Keeps the session's buffers in one ordered list, with a second list as trash; a deleted buffer
// passes from the first to the second and is destroyed only when the trash is cleared. Lookups by
// name and arrange_buffers share one matching rule, so a name that finds a buffer also blocks
// creating another under it. Creation and deletion change the list before they call into the
// buffer or the clients, so code run from those calls sees the list already updated.
bool matches(const Buffer& buffer, StringView name)
{
    // Equal names settle it first, which spares parsing and resolving a path for each file buffer.
    if (buffer.name() == name) return true;
    return (buffer.flags() & Buffer::Flags::File) and
           buffer.name() == real_path(parse_filename(name));
}

} // namespace

BufferManager::~BufferManager()
{
    // Clients and pooled windows refer to buffers: they go first.
    if (ClientManager::has_instance()) ClientManager::instance().clear(true);
    // The list is emptied before on_unregistered runs, so lookups made meanwhile find nothing and
    // delete_buffer returns early. All buffers are unregistered before the first is destroyed.
    BufferList buffers = std::move(m_buffers);
    m_buffers.clear();
    for (auto& buffer : buffers) buffer->on_unregistered();
    buffers.clear();
    m_buffer_trash.clear();
}

Buffer* BufferManager::create_buffer(String name, Buffer::Flags flags, BufferLines lines,
                                     ByteOrderMark bom, EolFormat eolformat, FinalEol finaleol,
                                     FsStatus fs_status)
{
    if (get_buffer_ifp(name)) throw runtime_error("buffer name is already in use");

    m_buffers.emplace_back(
        new Buffer(std::move(name), flags, std::move(lines), bom, eolformat, finaleol, fs_status));
    // Taken before on_registered, which may change the list: the vector can move its pointers, but
    // the Buffer itself stays where it is.
    Buffer* buffer = m_buffers.back().get();
    buffer->on_registered();

    // Registration can delete the new buffer, which then sits in the trash; throwing keeps the
    // caller from using a buffer that is about to go.
    if (std::any_of(m_buffer_trash.begin(), m_buffer_trash.end(),
                    [buffer](const UniquePtr<Buffer>& trashed) { return trashed.get() == buffer; }))
        throw runtime_error("buffer got removed during its creation");
    return buffer;
}

void BufferManager::delete_buffer(Buffer& buffer)
{
    if ((buffer.flags() & Buffer::Flags::Locked) or buffer.is_being_drawn())
        throw runtime_error("Trying to delete a locked buffer");

    auto it = std::find_if(m_buffers.begin(), m_buffers.end(),
                           [&](const UniquePtr<Buffer>& item) { return item.get() == &buffer; });
    if (it == m_buffers.end()) return;

    // The trash takes ownership before the emptied slot is erased, so `buffer` stays valid for the
    // two calls below.
    m_buffer_trash.push_back(std::move(*it));
    m_buffers.erase(it);
    if (ClientManager::has_instance()) ClientManager::instance().ensure_no_client_uses_buffer(buffer);
    buffer.on_unregistered();
}

Buffer* BufferManager::get_buffer_ifp(StringView name)
{
    for (auto& buffer : m_buffers)
        if (matches(*buffer, name)) return buffer.get();
    return nullptr;
}

Buffer& BufferManager::get_buffer(StringView name)
{
    if (Buffer* buffer = get_buffer_ifp(name)) return *buffer;
    throw runtime_error(format("no such buffer '{}'", name));
}

Buffer* BufferManager::get_buffer_matching_ifp(const FunctionRef<bool(Buffer&)>& filter)
{
    for (auto it = m_buffers.rbegin(); it != m_buffers.rend(); ++it)
        if (filter(**it)) return it->get();
    return nullptr;
}

Buffer& BufferManager::get_buffer_matching(const FunctionRef<bool(Buffer&)>& filter)
{
    if (Buffer* buffer = get_buffer_matching_ifp(filter)) return *buffer;
    throw runtime_error("no buffer found");
}

void BufferManager::make_latest(Buffer& buffer)
{
    auto it = std::find_if(m_buffers.begin(), m_buffers.end(),
                           [&](const UniquePtr<Buffer>& item) { return item.get() == &buffer; });
    jex_assert(it != m_buffers.end());
    // Moves one buffer to the back and keeps the order of the rest: with A B C D, making B latest
    // gives A C D B.
    std::rotate(it, it + 1, m_buffers.end());
}

void BufferManager::arrange_buffers(ConstArrayView<String> buffers, bool to_back)
{
    // All names are resolved to positions before anything moves, so an unknown or repeated name
    // throws with the list intact. Comparing positions also catches two spellings of one file.
    Vector<size_t> indices;
    for (const String& name : buffers)
    {
        auto it = std::find_if(m_buffers.begin(), m_buffers.end(),
                               [&](const UniquePtr<Buffer>& item) { return matches(*item, name); });
        if (it == m_buffers.end()) throw runtime_error(format("no such buffer '{}'", name));
        const size_t index = it - m_buffers.begin();
        if (std::find(indices.begin(), indices.end(), index) != indices.end())
            throw runtime_error(format("buffer '{}' appears more than once", name));
        indices.push_back(index);
    }

    BufferList named, others;
    for (size_t index : indices) named.push_back(std::move(m_buffers[index]));
    // Slots moved from above are now null, so what remains is the unnamed buffers in their old
    // order. From A B C D, naming D and B gives D B A C, or A C D B with `to_back`.
    for (auto& buffer : m_buffers)
        if (buffer) others.push_back(std::move(buffer));

    BufferList& first = to_back ? others : named;
    BufferList& second = to_back ? named : others;
    for (auto& buffer : second) first.push_back(std::move(buffer));
    m_buffers = std::move(first);
}

Buffer& BufferManager::get_first_buffer()
{
    // False for an empty list too, so back() is never called on one.
    if (std::any_of(m_buffers.begin(), m_buffers.end(),
                    [](const UniquePtr<Buffer>& buffer)
                    { return not(buffer->flags() & Buffer::Flags::Debug); }))
        return *m_buffers.back();

    BufferLines lines;
    lines.push_back(StringData::create("\n"));
    return *create_buffer("*scratch*", Buffer::Flags::None, std::move(lines), ByteOrderMark::None,
                          EolFormat::Lf, FinalEol::Present, {InvalidTime, 0, 0});
}

void BufferManager::backup_modified_buffers()
{
    for (auto& buffer : m_buffers)
        if ((buffer->flags() & Buffer::Flags::File) and buffer->is_modified() and
            not(buffer->flags() & Buffer::Flags::ReadOnly))
        {
            // The try sits inside the loop and covers the report as well, so a failed write to
            // standard error does not end the round either.
            try
            {
                // The session is ending: standard error is the one place left
                // to tell where the text went.
                if (const String report = write_buffer_to_backup_file(*buffer); not report.empty())
                    write<true>(2, report + "\n");
            }
            catch (...)
            {
            }
        }
}

void BufferManager::clear_buffer_trash()
{
    // Pointers and references to deleted buffers dangle from here on.
    m_buffer_trash.clear();
}

} // namespace Jexmire
