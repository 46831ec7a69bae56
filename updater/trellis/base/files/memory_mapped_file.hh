// A file mapped into memory, read-only or read-write, whole or as a window;
// the read-write-extend mode grows the file to hold the window first.
// Depends on the file wrapper and the engine's logging.
#pragma once

#include "trellis/base/files/file.hh"

#include <cstddef>
#include <cstdint>

namespace base
{

class MemoryMappedFile
{
public:
    enum Access
    {
        READ_ONLY = 0,
        READ_WRITE = 1,
        READ_WRITE_EXTEND = 2,
    };

    MemoryMappedFile() = default;
    MemoryMappedFile(const MemoryMappedFile&) = delete;
    MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
    ~MemoryMappedFile();

    // Takes the file and maps [offset, offset + size) of it; offset 0 and size 0
    // map the whole file. False on any failure (nothing mapped then).
    bool Initialize(File file, int64_t offset, size_t size, Access access);

    // Maps a region of the file already held; see Initialize.
    bool MapFileRegionToMemory(int64_t offset, size_t size, Access access);

    // Writes the mapped bytes back to the file synchronously; false (with an
    // ERROR line naming the system error) when msync fails.
    bool Flush();

    // Unmaps, closes the file and sets the length to 0.
    void CloseHandles();

    uint8_t* data() const { return m_data; }
    size_t length() const { return m_length; }
    bool IsValid() const { return m_data != nullptr; }
    bool last_mmap_failed_for_memory() const { return m_mmap_out_of_memory; }
    File& file() { return m_file; }

private:
    bool ExtendFile(int64_t offset, size_t size);

    File m_file;
    uint8_t* m_data = nullptr;
    size_t m_length = 0;
    void* m_map_start = nullptr;
    size_t m_map_size = 0;
    bool m_mmap_out_of_memory = false;
};

} // namespace base
