// Mapping of the patch and the new file for the apply. Depends on the engine's
// file and mapping layer.
#include "trellis/components/trellis/mapped_file.hh"

namespace trellis
{

MappedFileReader::MappedFileReader(base::File file)
{
    // The test comes before the move, so an invalid handle gets its own error text and is never
    // handed to the mapping.
    if (!file.IsValid())
    {
        m_error = "Invalid file.";
        return;
    }
    if (!m_mapping.Initialize(std::move(file), 0, 0, base::MemoryMappedFile::READ_ONLY))
    {
        // Read right after the failed call, so IsOutOfMemory() lets the caller tell a memory
        // shortage from other mapping failures.
        m_out_of_memory = m_mapping.last_mmap_failed_for_memory();
        m_error = "Can't map file to memory.";
    }
}

WritableMappedFile::WritableMappedFile(base::File file, int64_t offset, size_t size)
    : m_path(file.path())
{
    if (!file.IsValid())
    {
        m_error = "Invalid file.";
        return;
    }
    if (!m_mapping.Initialize(std::move(file), offset, size,
                              base::MemoryMappedFile::READ_WRITE_EXTEND))
    {
        m_out_of_memory = m_mapping.last_mmap_failed_for_memory();
        m_error = "Can't map file to memory.";
    }
}

bool WritableMappedFile::Sync()
{
    // The length test comes first, so after a failed constructor Flush() is not called. A failure
    // here replaces m_error, so HasError() turns true even if construction succeeded.
    if (m_mapping.length() == 0 || !m_mapping.Flush())
    {
        m_error = "Failed to flush changes to disk.";
        return false;
    }
    return true;
}

} // namespace trellis
