// The buffer manager: sole owner of the session's buffers, kept in order of
// recent use (most recent last). Deleted buffers wait in a trash until the
// main loop empties it, so code still running on them stays valid.
#pragma once

#include "buffer.hh"
#include "function.hh"
#include "singleton.hh"
#include "unique_ptr.hh"

namespace Jexmire
{

// A name matches a buffer whose name() equals it, or a file buffer whose
// name() is the real path of its expansion. Lookups go from the front.
// Failures are runtime_error; a failing operation leaves the list as it was.
class BufferManager : public Singleton<BufferManager>
{
public:
    using BufferList = Vector<UniquePtr<Buffer>, MemoryDomain::BufferMeta>;

    BufferManager() = default;
    // Unregisters every buffer, then destroys them and the trash.
    ~BufferManager();

    // Appended at the back and registered, which runs the creation hooks.
    Buffer* create_buffer(String name, Buffer::Flags flags, BufferLines lines,
                          ByteOrderMark bom = ByteOrderMark::None,
                          EolFormat eolformat = EolFormat::Lf,
                          FinalEol finaleol = FinalEol::Present, FsStatus fs_status = {});
    // Moves the buffer to the trash and runs BufClose; a buffer not in the
    // list is ignored, a Locked one or one being drawn refused.
    void delete_buffer(Buffer& buffer);

    Buffer* get_buffer_ifp(StringView name);
    Buffer& get_buffer(StringView name);
    // The filter sees the most recent buffer first.
    Buffer* get_buffer_matching_ifp(const FunctionRef<bool(Buffer&)>& filter);
    Buffer& get_buffer_matching(const FunctionRef<bool(Buffer&)>& filter);

    void make_latest(Buffer& buffer);
    // The named buffers in the given order, then the others; with `to_back`
    // the others first.
    void arrange_buffers(ConstArrayView<String> buffers, bool to_back = false);

    // The most recent buffer unless all are Debug buffers; then a new
    // "*scratch*".
    Buffer& get_first_buffer();

    // Writes a backup of every modified, writable file buffer; one that fails
    // does not stop the others. A backup that is not beside its file (see
    // write_buffer_to_backup_file) is reported on standard error: where it
    // went, or that none could be made.
    void backup_modified_buffers();
    void clear_buffer_trash();

    BufferList::const_iterator begin() const { return m_buffers.begin(); }
    BufferList::const_iterator end() const { return m_buffers.end(); }
    size_t count() const { return m_buffers.size(); }

private:
    BufferList m_buffers;
    BufferList m_buffer_trash;
};

} // namespace Jexmire
