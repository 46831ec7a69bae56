// mmap-based mapping of engine files. Page-aligned windows, and allocation of
// the blocks of a grown file before it is written through the mapping so that
// a full disk shows as an error here rather than a fault later.
// Depends on the file wrapper and the engine's logging.
#include "trellis/base/files/memory_mapped_file.hh"

#include "trellis/base/logging.hh"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace base
{

// Maps a file, or a window of it, as shared memory and keeps the file open beside the mapping.
// Initialize drops the earlier state, takes the file and hands over to MapFileRegionToMemory,
// which calls ExtendFile first in the extend mode. The mapping has two views: the page-aligned
// range given to mmap, msync and munmap, and the caller's data pointer and length inside it.
MemoryMappedFile::~MemoryMappedFile()
{
    CloseHandles();
}

bool MemoryMappedFile::Initialize(File file, int64_t offset, size_t size, Access access)
{
    CloseHandles();
    // The file stays held even if mapping fails, so MapFileRegionToMemory can be tried again on
    // it.
    m_file = std::move(file);
    if (!m_file.IsValid()) return false;
    return MapFileRegionToMemory(offset, size, access);
}

bool MemoryMappedFile::ExtendFile(int64_t offset, size_t size)
{
    struct stat info;
    if (m_file.Fstat(&info) != 0) return false;
    const int64_t old_size = info.st_size;
    const int64_t end = offset + static_cast<int64_t>(size);
    // Taking the larger value means a window inside the file never shortens it. Growing alone may
    // leave a hole without disk blocks, hence the allocation below.
    if (!m_file.SetLength(end > old_size ? end : old_size)) return false;
    int result;
    do result = fallocate(m_file.GetPlatformFile(), 0, offset, static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    if (result == 0) return true;

    // Without fallocate, touch one byte per block so the file system allocates it.
    int64_t block_size = info.st_blksize;
    // The rounding mask works only for powers of two, so any other block size falls back to 512.
    if (block_size <= 0 || (block_size & (block_size - 1)) != 0) block_size = 512;
    // Starts at the first block boundary at or after the old end: with old_size 5000 and 4096-byte
    // blocks, (5000 + 4095) & ~4095 gives 8192.
    for (int64_t position = (old_size + block_size - 1) & ~(block_size - 1); position < end;
         position += block_size)
    {
        char byte;
        if (pread(m_file.GetPlatformFile(), &byte, 1, position) != 1) return false;
        // Writing back the zero just read forces allocation without changing content; a non-zero
        // byte is left alone.
        if (byte == 0 && pwrite(m_file.GetPlatformFile(), &byte, 1, position) != 1) return false;
    }
    return true;
}

bool MemoryMappedFile::MapFileRegionToMemory(int64_t offset, size_t size, Access access)
{
    int64_t map_start = 0;
    size_t map_size = 0;
    size_t data_offset = 0;
    // An empty file gives map_size 0, which mmap rejects, so the call returns false.
    if (offset == 0 && size == 0)
    {
        struct stat info;
        if (m_file.Fstat(&info) != 0 || info.st_size < 0) return false;
        map_size = static_cast<size_t>(info.st_size);
        size = map_size;
    }
    else
    {
        const int64_t page = getpagesize();
        // mmap accepts only page-aligned file offsets. With 4096-byte pages, offset 5000 and size
        // 100 give map_start 4096, data_offset 904 and map_size 4096.
        map_start = offset - offset % page;
        if (map_start < 0) return false;
        data_offset = static_cast<size_t>(offset % page);
        map_size = (size + data_offset + page - 1) / page * page;
    }

    int protection = PROT_READ;
    if (access != READ_ONLY) protection |= PROT_WRITE;
    // Must precede mmap, since touching mapped pages beyond the end of the file raises SIGBUS.
    if (access == READ_WRITE_EXTEND && !ExtendFile(offset, size)) return false;

    void* mapped = mmap(nullptr, map_size, protection, MAP_SHARED, m_file.GetPlatformFile(),
                        static_cast<off_t>(map_start));
    if (mapped == MAP_FAILED)
    {
        m_mmap_out_of_memory = errno == ENOMEM;
        return false;
    }
    m_mmap_out_of_memory = false;
    m_map_start = mapped;
    m_map_size = map_size;
    m_data = static_cast<uint8_t*>(mapped) + data_offset;
    m_length = size;
    return true;
}

bool MemoryMappedFile::Flush()
{
    if (!m_data || m_length == 0) return false;
    // msync needs a page-aligned address, so it gets the mapping's start rather than m_data.
    if (msync(m_map_start, m_map_size, MS_SYNC | MS_INVALIDATE) != 0)
    {
        TRELLIS_PLOG(ERROR) << "msync failed";
        return false;
    }
    return true;
}

void MemoryMappedFile::CloseHandles()
{
    // Clearing the fields afterwards makes a repeated call harmless, as when the destructor
    // follows an explicit close.
    if (m_map_start) munmap(m_map_start, m_map_size);
    m_map_start = nullptr;
    m_map_size = 0;
    m_data = nullptr;
    m_file.Close();
    m_length = 0;
}

} // namespace base
