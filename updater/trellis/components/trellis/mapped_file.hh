// The patch file mapped read-only and the new file mapped read-write at its
// final size, each with an error text for the caller's log.
// Depends on the engine's file and mapping layer.
#pragma once

#include "trellis/base/files/file.hh"
#include "trellis/base/files/memory_mapped_file.hh"
#include "trellis/components/trellis/image_utils.hh"

#include <string>

namespace trellis
{

// Read-only mapping of a whole file. error() is empty on success, else
// "Invalid file." or "Can't map file to memory.".
class MappedFileReader
{
public:
    explicit MappedFileReader(base::File file);

    bool HasError() const { return !m_error.empty(); }
    const std::string& error() const { return m_error; }
    bool IsOutOfMemory() const { return m_out_of_memory; }
    ConstBufferView region() const { return {m_mapping.data(), m_mapping.length()}; }

private:
    std::string m_error;
    base::MemoryMappedFile m_mapping;
    bool m_out_of_memory = false;
};

// Read-write mapping of [offset, offset + size) of a file, which is grown to
// hold it. The destructor releases the mapping, then the file.
class WritableMappedFile
{
public:
    WritableMappedFile(base::File file, int64_t offset, size_t size);

    bool HasError() const { return !m_error.empty(); }
    const std::string& error() const { return m_error; }
    bool IsOutOfMemory() const { return m_out_of_memory; }
    MutableBufferView region() const { return {m_mapping.data(), m_mapping.length()}; }

    // Writes the mapped bytes to the file; false (with the error text "Failed
    // to flush changes to disk.") when nothing is mapped or msync fails.
    bool Sync();

private:
    std::string m_error;
    std::string m_path;
    base::File m_file;
    base::MemoryMappedFile m_mapping;
    bool m_out_of_memory = false;
};

} // namespace trellis
