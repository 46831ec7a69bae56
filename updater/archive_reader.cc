// Reader of the update archive; see archive_reader.hh. Every read of the
// archive's bytes is checked against its size first, since the bytes come
// from outside and are used before (and beside) the signature check.
#include "archive_reader.hh"

#include <lzma.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.hh"
#include "signature.hh"

namespace
{

// Loads a whole update archive into private memory, looks up items by name and decodes them into a
// stream. One process-wide slot holds the archive and the two work buffers, so upk_open comes
// before lookup and extraction, and upk_close ends the use of anything they returned. While the
// bytes are read, a second thread hashes the part that has arrived. The index is parsed at the
// first lookup into 256 hash chains, and each lookup of a non-empty item claims its byte range so
// that no two may overlap. Extraction feeds the item through liblzma piece by piece.
constexpr size_t kDefaultBufferSize = 262144;

// Dictionaries up to 64 MiB decode. liblzma limits memory, not the
// dictionary, and a decoder needs a little more than its dictionary; the
// next dictionary size a stream can declare after 64 MiB is 96 MiB, so the
// headroom admits exactly the dictionaries up to 64 MiB.
constexpr uint64_t kMaxDictionary = 67108864;
constexpr uint64_t kDecoderMemoryLimit = kMaxDictionary + 16 * 1024 * 1024;

// The one open archive with its input and output buffers. The sizes describe what was really
// allocated, which may be less than the default, so the decoding loop must use them rather than
// the constant.
struct ArchiveSlot
{
    UpkArchive* archive = nullptr;
    unsigned char* inBuf = nullptr;
    unsigned char* outBuf = nullptr;
    size_t inBufSize = kDefaultBufferSize;
    size_t outBufSize = kDefaultBufferSize;

    ~ArchiveSlot() { upk_close(); }
};

// A local static is built at first use, so the slot is ready whichever function is called first.
ArchiveSlot& slot()
{
    static ArchiveSlot s;
    return s;
}

// Keeps a buffer that already exists. If the full size cannot be had it settles for 1024 bytes and
// writes that back to size; extraction then takes more rounds but gives the same output.
bool alloc_buffer(unsigned char*& buf, size_t& size)
{
    if (buf) return true;
    buf = static_cast<unsigned char*>(malloc(size));
    if (buf) return true;
    size = 1024;
    buf = static_cast<unsigned char*>(malloc(size));
    return buf != nullptr;
}

constexpr size_t kHugePage = 2u << 20;
// Steps of 4 MiB, so a 10 MiB archive is read in at least three calls, with progress reported
// after each.
constexpr size_t kReadStep = 4u << 20;

// Private anonymous memory for the archive's bytes: a copy that no writer of
// the file can change between verification and extraction. It is left to the
// kernel's first-touch zeroing, and asks for huge pages: with 4 KiB pages,
// faulting in 500 MiB and walking it while hashing costs more than the read.
unsigned char* map_private(size_t size, size_t& capacity)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages and maps at least one, because mmap refuses a length of zero. With
    // 4096-byte pages, 5000 bytes become 8192.
    const size_t want = ((size ? size : 1) + page - 1) / page * page;
    const bool huge = want >= kHugePage;
    // The extra 2 MiB guarantees an aligned start with enough room after it. For 3 MiB wanted, 5
    // MiB are mapped; if the next boundary is 1 MiB in, that head is dropped and 4 MiB remain.
    const size_t length = huge ? want + kHugePage : want;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    unsigned char* base = static_cast<unsigned char*>(mapped);
    if (!huge)
    {
        capacity = length;
        return base;
    }
    // Huge pages need 2 MiB alignment: drop the unaligned head.
    const uintptr_t at = reinterpret_cast<uintptr_t>(base);
    const size_t head = ((at + kHugePage - 1) & ~uintptr_t(kHugePage - 1)) - at;
    if (head) munmap(base, head);
    // The caller must unmap exactly this length from the returned address, so the capacity leaves
    // out the dropped head.
    capacity = length - head;
    (void)madvise(base + head, capacity, MADV_HUGEPAGE); // only a hint
    return base + head;
}

// Opens the archive as a regular file, never through a final symbolic link
// and without blocking on a fifo or device; -1 with errno otherwise.
int open_regular(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else
    {
        // O_NONBLOCK was needed just for the open; it is taken off again so that later reads
        // behave as ordinary blocking ones.
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) error = errno;
    }
    if (error == 0) return fd;
    close(fd);
    // Set after close, which may itself change errno, so that the caller's perror reports the real
    // reason.
    errno = error;
    return -1;
}

// How far upk_open has read, shared with the thread hashing behind it.
struct ReadProgress
{
    std::mutex mutex;
    std::condition_variable moved;
    uint64_t read = 0;
    bool ended = false;

    void advance(uint64_t count, bool end)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            read = count;
            ended = end;
        }
        moved.notify_one();
    }

    // Blocks until count bytes are there or reading has ended. A result below count means that no
    // more will come: asked for 8 MiB of a file that ended at 5 MiB, it returns 5 MiB.
    uint64_t wait_for(uint64_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before sleeping and after each wake-up, so progress reported
        // before the wait began is not missed.
        moved.wait(lock, [&] { return read >= count || ended; });
        return read;
    }
};

// Reads up to size bytes at the start of fd into data, reporting each step
// to progress; the count read, or -1 on a read error.
int64_t read_fully(int fd, unsigned char* data, size_t size, ReadProgress* progress)
{
    // A read may return less than asked, so the loop goes on until size is reached or the file
    // ends. A signal that interrupts a read just repeats it.
    size_t got = 0;
    while (got < size)
    {
        // Large reads, but small enough for the hashing thread to follow
        // closely behind while the bytes are still in the cache.
        const size_t want = size - got < kReadStep ? size - got : kReadStep;
        const ssize_t n = read(fd, data + got, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
        if (progress) progress->advance(got, false);
    }
    return int64_t(got);
}

// Reads the archive's bytes while a second thread hashes what is already
// read for the signature check: the check then costs the slower of the two
// instead of their sum. Without a thread, the check hashes the bytes later.
int64_t read_archive(int fd, UpkArchive& archive, size_t size)
{
    // The thread refers to this object and to the archive, so both must stay alive until the join
    // below.
    ReadProgress progress;
    std::thread hasher;
    try
    {
        hasher = std::thread(
            [&] { upk_hash_while_reading(archive, [&](uint64_t n) { return progress.wait_for(n); }); });
    }
    catch (const std::system_error&)
    {
        // No thread could be started, so nobody waits for progress and none is reported.
        return read_fully(fd, archive.data, size, nullptr);
    }
    const int64_t got = read_fully(fd, archive.data, size, &progress);
    // The end must be reported on failure too, or the hasher would wait forever and the join would
    // never return. A read error reports 0 bytes, which withdraws what was announced before.
    progress.advance(got < 0 ? 0 : uint64_t(got), true);
    hasher.join();
    return got;
}

// Also takes an archive that was only partly set up: null, without data, or without an index.
// Items and ranges came from malloc and go back through free, while the archive itself came from
// new.
void free_archive(UpkArchive* archive)
{
    if (!archive) return;
    if (archive->data) munmap(archive->data, archive->capacity);
    for (UpkItem*& head : archive->buckets)
    {
        while (head)
        {
            UpkItem* next = head->next;
            free(head);
            head = next;
        }
    }
    while (archive->ranges)
    {
        UpkRange* next = archive->ranges->next;
        free(archive->ranges);
        archive->ranges = next;
    }
    delete archive;
}

// Reads the index into the buckets; false leaves the archive without index.
bool read_index(UpkArchive* archive)
{
    const uint64_t S = archive->size;
    const unsigned char* data = archive->data;
    // At least 8 bytes are needed for the magic and the index position, and this also keeps S - 4
    // from wrapping below zero.
    if (S < 8 || memcmp(data, "UPK1", 4) != 0) return false;
    uint64_t X = be32(data + 4);
    if (X > S - 4) return false;
    uint64_t Z = be32(data + X);
    // Z is compared with S first so that S - Z cannot wrap. With S = 100 and X = 60 the length
    // field takes bytes 60 to 63, the index starts at 64, and Z may be at most 36.
    if (Z > S || X + 4 > S - Z) return false;
    const unsigned char* index = data + X + 4;

    UpkItem* tails[256] = {};
    // Entries are collected here first and reach the buckets once the whole index has proved well
    // formed, so a failure halfway leaves the buckets empty.
    UpkItem* parsed = nullptr; // chain in index order, freed on failure
    UpkItem** parsedTail = &parsed;
    uint64_t pos = 0;
    bool ok = true;
    // An entry has 12 bytes of numbers, then a name and its terminator, so 14 bytes are the least
    // for a one-letter name. A shorter remainder stops the loop and fails the check of pos after
    // it.
    while (Z - pos >= 14)
    {
        const unsigned char* entry = index + pos;
        const char* name = reinterpret_cast<const char*>(entry + 12);
        // The search stops at the end of the index, so a name without a terminator is refused
        // instead of running into the bytes behind it.
        const void* nul = memchr(name, '\0', size_t(Z - pos - 12));
        if (!nul)
        {
            ok = false;
            break;
        }
        size_t nameLen = static_cast<const char*>(nul) - name;
        UpkItem* item = static_cast<UpkItem*>(malloc(sizeof(UpkItem) + nameLen));
        if (!item)
        {
            ok = false;
            break;
        }
        item->next = nullptr;
        item->offset = be32(entry);
        item->length = be32(entry + 4);
        item->flags = be32(entry + 8);
        memcpy(item->name, name, nameLen + 1);
        *parsedTail = item;
        parsedTail = &item->next;
        pos += 12 + nameLen + 1;
    }
    if (pos != Z) ok = false;
    if (!ok)
    {
        while (parsed)
        {
            UpkItem* next = parsed->next;
            free(parsed);
            parsed = next;
        }
        return false;
    }
    // Appending at each bucket's tail keeps index order within a chain, so of two entries with the
    // same name a lookup finds the one listed first.
    while (parsed)
    {
        UpkItem* item = parsed;
        parsed = parsed->next;
        item->next = nullptr;
        unsigned bucket = CityHash64(item->name, strlen(item->name)) & 0xFF;
        if (tails[bucket])
            tails[bucket]->next = item;
        else
            archive->buckets[bucket] = item;
        tails[bucket] = item;
    }
    return true;
}

} // namespace

UpkArchive* upk_current()
{
    return slot().archive;
}

int upk_open(const char* path)
{
    ArchiveSlot& s = slot();
    if (!alloc_buffer(s.inBuf, s.inBufSize) || !alloc_buffer(s.outBuf, s.outBufSize))
        return UPK_MEM_ERROR;

    int fd = open_regular(path);
    if (fd < 0)
    {
        fprintf(stderr, "ERROR: could not open file in upk_open()\n");
        perror(path);
        return READ_ERROR;
    }
    UpkArchive* archive = new (std::nothrow) UpkArchive;
    if (!archive)
    {
        close(fd);
        return UPK_MEM_ERROR;
    }
    // The size is only a first estimate, used to reserve memory; the count really read decides in
    // the end. If seeking fails, the maximum is reserved instead.
    long long size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    if (size < 0)
    {
        fprintf(stderr, "Warning: UPK size could not be determined\n");
        size = (long long)kMaxUpkSize;
    }
    if ((unsigned long long)size > kMaxUpkSize)
    {
        fprintf(stderr, "ERROR: UPK exceeds maximum size (%lli)\n", size);
        close(fd);
        free_archive(archive);
        return READ_ERROR;
    }
    archive->data = map_private(size_t(size), archive->capacity);
    if (!archive->data)
    {
        fprintf(stderr, "ERROR: UPK buffer could not be allocated\n");
        close(fd);
        free_archive(archive);
        return UPK_MEM_ERROR;
    }
    // On failure the hasher has already been joined when this returns, so the archive can be freed
    // below.
    const int64_t got = read_archive(fd, *archive, size_t(size));
    unsigned char extra;
    int64_t more = 0;
    // Tries for one more byte, which shows that the file is larger than the memory reserved for
    // it, for instance because it grew after it was measured.
    if (got >= 0) more = read_fully(fd, &extra, 1, nullptr);
    int rv = UPDATE_OK;
    if (got < 0 || more < 0)
    {
        fprintf(stderr, "ERROR: Failed to read UPK\n");
        rv = READ_ERROR;
    }
    else if (more > 0)
    {
        fprintf(stderr, "ERROR: File is larger than buffer (%lli)\n", size);
        rv = READ_ERROR;
    }
    close(fd);
    if (rv != UPDATE_OK)
    {
        free_archive(archive);
        return rv;
    }
    // A file that turned out shorter than measured gets its real length here, and the bounds
    // checks of lookup and extraction rely on it.
    archive->size = uint64_t(got);
    s.archive = archive;
    return UPDATE_OK;
}

// Frees the items too, so pointers from upk_find_item end here. The pointers are cleared, which
// makes a second call harmless and lets upk_open allocate the buffers anew.
void upk_close()
{
    ArchiveSlot& s = slot();
    free_archive(s.archive);
    s.archive = nullptr;
    free(s.inBuf);
    free(s.outBuf);
    s.inBuf = s.outBuf = nullptr;
}

// Walks over the signature entries to the first block after them and splits its payload into two
// terminated strings. On false both output strings are left as they were.
bool upk_read_product_info(const UpkArchive* archive, std::string& channel, std::string& version)
{
    if (!archive) return false;
    const uint64_t S = archive->size;
    const unsigned char* data = archive->data;
    if (S < 8) return false;
    uint64_t X = be32(data + 4);
    if (X > S - 4 || X + 8 > S) return false;
    if (S < 20) return false;
    uint32_t count = be32(data + 16);
    if (count > 8) return false;
    uint64_t cursor = 20;
    for (uint32_t i = 0; i < count; ++i)
    {
        // The length sits 4 bytes after the cursor and takes 4 more, so cursor + 8 must not pass
        // S. After the step of 8 the remaining S - cursor therefore cannot wrap.
        if (cursor + 4 > S - 4) return false; // the length field after the identifier
        uint64_t len = be32(data + cursor + 4);
        cursor += 8;
        if (len > S - cursor) return false;
        cursor += len;
    }
    if (cursor > S - 4 || cursor >= 4294967292u) return false;
    uint32_t blocks = be32(data + cursor);
    cursor += 4;
    if (blocks == 0) return false;
    if (cursor + 8 > S) return false;
    uint32_t blockSize = be32(data + cursor);
    uint32_t blockId = be32(data + cursor + 4);
    // The block size counts its own 8-byte header, so the payload is 0 to 96 bytes: a size of 20
    // means 12 bytes of text. Sizes below 8 are refused before the subtraction can wrap.
    if (blockSize < 8 || blockSize - 8 > 96 || blockId != 1) return false;
    uint64_t payload = blockSize - 8;
    cursor += 8;
    if (payload > S - cursor) return false;
    // One zeroed byte more than the largest payload, so the text ends in a terminator even when
    // the archive gives none.
    char buffer[97] = {};
    memcpy(buffer, data + cursor, size_t(payload));
    // Of 64 bytes at least one must be the terminator, which limits the channel to 63 characters.
    // For "release", a null byte and "1.0", the length is 7 and the version starts at byte 8.
    size_t channelLen = strnlen(buffer, 64);
    if (channelLen > 63) return false;
    const char* versionStart = buffer + channelLen + 1;
    size_t versionLen = channelLen + 1 < sizeof(buffer) ? strnlen(versionStart, 32) : 0;
    if (versionLen > 31) return false;
    channel.assign(buffer, channelLen);
    version.assign(channelLen + 1 < sizeof(buffer) ? versionStart : "", versionLen);
    return true;
}

// Returns null for a missing name, an unreadable index, or an item whose bytes meet a range handed
// out before. Each non-empty item can thus be fetched once per open archive; asking again collides
// with its own range.
const UpkItem* upk_find_item(UpkArchive* archive, const char* name)
{
    if (!archive || !name) return nullptr;
    if (!archive->indexRead)
    {
        // A failed parse leaves indexRead false, so the next lookup tries again.
        if (!read_index(archive)) return nullptr;
        archive->indexRead = true;
    }
    const UpkItem* item = archive->buckets[CityHash64(name, strlen(name)) & 0xFF];
    while (item && strcmp(item->name, name) != 0) item = item->next;
    if (!item) return nullptr;
    // An item without bytes can overlap nothing, and last would wrap below its start, so it claims
    // no range. Extraction refuses it later.
    if (item->length == 0) return item;

    // In 64 bits the sum of offset and length cannot overflow. Both ends are inclusive: offset 8
    // with length 100 covers 8 to 107, so an item at 107 collides and one at 108 does not.
    uint64_t first = item->offset;
    uint64_t last = first + item->length - 1;
    for (const UpkRange* r = archive->ranges; r; r = r->next)
    {
        uint64_t rFirst = r->offset;
        uint64_t rLast = rFirst + r->length - 1;
        if (first <= rLast && rFirst <= last)
        {
            fprintf(stderr, "ERROR: file content collision in upk_find_item()\n");
            return nullptr;
        }
    }
    UpkRange* range = static_cast<UpkRange*>(malloc(sizeof(UpkRange)));
    if (!range)
    {
        fprintf(stderr, "ERROR: file content collision in upk_find_item()\n");
        return nullptr;
    }
    range->offset = item->offset;
    range->length = item->length;
    range->next = nullptr;
    UpkRange** tail = &archive->ranges;
    while (*tail) tail = &(*tail)->next;
    *tail = range;
    return item;
}

// Writes the decoded bytes to out, which stays open and belongs to the caller. After an error out
// may already hold part of the content, so the caller has to discard it.
int upk_extract_item(const UpkItem* item, FILE* out)
{
    if (item->length == 0) return EMPTY_ITEM_ERROR;
    ArchiveSlot& s = slot();
    UpkArchive* archive = s.archive;
    if (!archive || !s.inBuf || !s.outBuf) return READ_ERROR;

    lzma_stream strm = LZMA_STREAM_INIT;
    // Multi-call decoding of one .xz stream; integrity checks none, CRC32 or
    // CRC64 are accepted, others are refused as unsupported.
    if (lzma_stream_decoder(&strm, kDecoderMemoryLimit, LZMA_TELL_ANY_CHECK) != LZMA_OK)
        return DECODE_ERROR;

    uint64_t fed = 0;
    int rv = UPDATE_OK;
    strm.next_out = s.outBuf;
    strm.avail_out = s.outBufSize;
    while (true)
    {
        lzma_action action = LZMA_RUN;
        // Refills just when the decoder has used up its input; when the output buffer filled
        // first, the rest of the input is kept for the next round.
        if (strm.avail_in == 0 && fed < item->length)
        {
            uint64_t start = uint64_t(item->offset) + fed;
            // Tested before the subtraction below, which would otherwise wrap. An item that runs
            // past the end is decoded as far as the bytes reach, then fails here at the next
            // refill.
            if (start >= archive->size)
            {
                rv = READ_ERROR;
                break;
            }
            uint64_t chunk = item->length - fed;
            if (chunk > s.inBufSize) chunk = s.inBufSize;
            if (chunk > archive->size - start) chunk = archive->size - start;
            memcpy(s.inBuf, archive->data + start, size_t(chunk));
            strm.next_in = s.inBuf;
            strm.avail_in = size_t(chunk);
            fed += chunk;
        }
        // Tells liblzma that no more input will come, so a stream cut short ends in an error
        // instead of asking for more forever.
        if (strm.avail_in == 0 && fed >= item->length) action = LZMA_FINISH;
        lzma_ret ret = lzma_code(&strm, action);
        // Output is written when the buffer is full or the stream is done, so the last, usually
        // partial, buffer is written too.
        if (strm.avail_out == 0 || ret == LZMA_STREAM_END)
        {
            size_t have = s.outBufSize - strm.avail_out;
            if (have && fwrite(s.outBuf, 1, have, out) != have)
            {
                rv = EXTRACT_WRITE_ERROR;
                break;
            }
            strm.next_out = s.outBuf;
            strm.avail_out = s.outBufSize;
        }
        if (ret == LZMA_STREAM_END) break;
        if (ret == LZMA_OK) continue;
        // With LZMA_TELL_ANY_CHECK the decoder stops once to report the check type of the stream.
        // Going on with the loop resumes decoding where it paused.
        if (ret == LZMA_GET_CHECK)
        {
            lzma_check check = lzma_get_check(&strm);
            if (check == LZMA_CHECK_NONE || check == LZMA_CHECK_CRC32 || check == LZMA_CHECK_CRC64)
                continue;
            rv = DECODE_ERROR;
            break;
        }
        // A stream that needs more than the memory limit gives a different code from
        // LZMA_MEM_ERROR, so it counts as a decoding error and not as lack of memory.
        rv = ret == LZMA_MEM_ERROR ? UPK_MEM_ERROR : DECODE_ERROR;
        break;
    }
    // Every way out of the loop is a break, so the decoder's memory is released on success and on
    // failure alike.
    lzma_end(&strm);
    return rv;
}

// CityHash64, 1.0 series.
namespace
{
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

// Copying with memcpy allows any alignment. The value is in the machine's byte order, so hashes
// differ between little-endian and big-endian hosts.
uint64_t Fetch64(const char* p)
{
    uint64_t r;
    memcpy(&r, p, 8);
    return r;
}
uint32_t Fetch32(const char* p)
{
    uint32_t r;
    memcpy(&r, p, 4);
    return r;
}
uint64_t Rotate(uint64_t v, int s)
{
    // A shift by 64 is undefined in C++, so a rotation by 0 is handled apart.
    return s == 0 ? v : (v >> s) | (v << (64 - s));
}
// Leaves out the test for 0, so s must be 1 to 63; its caller passes a length of 9 to 16.
uint64_t RotateByAtLeast1(uint64_t v, int s)
{
    return (v >> s) | (v << (64 - s));
}
uint64_t ShiftMix(uint64_t v)
{
    return v ^ (v >> 47);
}
uint64_t HashLen16(uint64_t u, uint64_t v)
{
    const uint64_t kMul = 0x9ddfea08eb382d69ULL;
    uint64_t a = (u ^ v) * kMul;
    a ^= (a >> 47);
    uint64_t b = (v ^ a) * kMul;
    b ^= (b >> 47);
    b *= kMul;
    return b;
}
// Reads from both ends so that the parts overlap instead of needing a remainder: for 10 bytes, 0
// to 7 and 2 to 9. With a single byte, all three picks are that byte; an empty string gives k2.
uint64_t HashLen0to16(const char* s, size_t len)
{
    if (len > 8)
    {
        uint64_t a = Fetch64(s);
        uint64_t b = Fetch64(s + len - 8);
        return HashLen16(a, RotateByAtLeast1(b + len, int(len))) ^ b;
    }
    if (len >= 4)
    {
        uint64_t a = Fetch32(s);
        return HashLen16(len + (a << 3), Fetch32(s + len - 4));
    }
    if (len > 0)
    {
        uint8_t a = uint8_t(s[0]);
        uint8_t b = uint8_t(s[len >> 1]);
        uint8_t c = uint8_t(s[len - 1]);
        uint32_t y = uint32_t(a) + (uint32_t(b) << 8);
        uint32_t z = uint32_t(len) + (uint32_t(c) << 2);
        return ShiftMix(y * k2 ^ z * k3) * k2;
    }
    return k2;
}
// Four 8-byte reads, two from each end, cover any length in the range. For 20 bytes they start at
// 0, 8, 12 and 4.
uint64_t HashLen17to32(const char* s, size_t len)
{
    uint64_t a = Fetch64(s) * k1;
    uint64_t b = Fetch64(s + 8);
    uint64_t c = Fetch64(s + len - 8) * k2;
    uint64_t d = Fetch64(s + len - 16) * k0;
    return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + len);
}
struct Pair
{
    uint64_t first, second;
};
Pair WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b)
{
    a += w;
    b = Rotate(b + a + z, 21);
    uint64_t c = a;
    a += x;
    a += y;
    b += Rotate(a, 44);
    return {a + z, b + c};
}
Pair WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b)
{
    return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a,
                                  b);
}
// Hashes the first 32 and the last 32 bytes in two similar passes, then mixes the results. At 40
// bytes the passes overlap in bytes 8 to 31.
uint64_t HashLen33to64(const char* s, size_t len)
{
    uint64_t z = Fetch64(s + 24);
    uint64_t a = Fetch64(s) + (len + Fetch64(s + len - 16)) * k0;
    uint64_t b = Rotate(a + z, 52);
    uint64_t c = Rotate(a, 37);
    a += Fetch64(s + 8);
    c += Rotate(a, 7);
    a += Fetch64(s + 16);
    uint64_t vf = a + z;
    uint64_t vs = b + Rotate(a, 31) + c;
    a = Fetch64(s + 16) + Fetch64(s + len - 32);
    z = Fetch64(s + len - 8);
    b = Rotate(a + z, 52);
    c = Rotate(a, 37);
    a += Fetch64(s + len - 24);
    c += Rotate(a, 7);
    a += Fetch64(s + len - 16);
    uint64_t wf = a + z;
    uint64_t ws = b + Rotate(a, 31) + c;
    uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
    return ShiftMix(r * k0 + vs) * k2;
}
} // namespace

// Picks a method by length; above 64 bytes it runs a state of 56 bytes (x, y, z, v and w) over
// blocks of 64.
uint64_t CityHash64(const char* s, size_t len)
{
    if (len <= 32) return len <= 16 ? HashLen0to16(s, len) : HashLen17to32(s, len);
    if (len <= 64) return HashLen33to64(s, len);
    // The state starts from the last 64 bytes, so the tail that the loop leaves out still counts.
    uint64_t x = Fetch64(s + len - 40);
    uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
    uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
    Pair v = WeakHashLen32WithSeeds(s + len - 64, len, z);
    Pair w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
    x = x * k1 + Fetch64(s);
    // Rounds down to whole blocks but leaves at least one byte to the tail: 65 and 128 both become
    // 64, and 129 becomes 128. The result is never 0 here, which the do loop needs.
    len = (len - 1) & ~size_t(63);
    do
    {
        x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + Fetch64(s + 40);
        z = Rotate(z + w.first, 33) * k1;
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
        uint64_t t = z;
        z = x;
        x = t;
        s += 64;
        len -= 64;
    } while (len != 0);
    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z,
                     HashLen16(v.second, w.second) + x);
}
