// Shared string blocks: release, the slabs that packed blocks live in, and
// the interning registry.
#include "shared_string.hh"

#include "debug.hh"
#include "format.hh"

#include <algorithm>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JEX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer through this macro, Clang through `__has_feature`; either way
// `JEX_ASAN` selects the real poisoning calls.
#define JEX_ASAN 1
#endif

#ifdef JEX_ASAN
#include <sanitizer/asan_interface.h>
#else
// The void casts still use both arguments, so a variable computed only for poisoning, such as
// `packed` in destroy(), raises no unused warning.
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace Jexmire
{

// At the start of its mapping.
struct StringData::Slab
{
    size_t size; // mapped bytes, this header included
    size_t live; // blocks alive, plus one while a packer fills the slab
};

// `constinit` rules out dynamic initialization, so the list is usable even while other globals are
// being constructed. Its address order must hold, since find_slab() does a binary search.
constinit Vector<StringData::Slab*, MemoryDomain::SharedString> StringData::ms_slabs;

namespace
{

constexpr size_t slab_size = 256 * 1024;
// Longer texts get ordinary blocks: they would leave too much of a slab unused.
constexpr size_t largest_packed = slab_size / 16;
// Below this bound of the bytes to come, ordinary blocks cost less than
// mapping a slab and unmapping it again (which flushes the page tables).
constexpr size_t smallest_slab_use = 32 * 1024;

size_t page_size()
{
    static const size_t size = (size_t)sysconf(_SC_PAGESIZE);
    return size;
}

size_t round_up(size_t value, size_t step)
{
    // For example, 5000 with a step of 4096 gives 9095 / 4096 * 4096 = 8192; an exact multiple
    // stays as it is.
    return (value + step - 1) / step * step;
}

} // namespace

StringData::Slab* StringData::find_slab(const StringData* block) noexcept
{
    if (ms_slabs.empty()) return nullptr;
    const uintptr_t address = (uintptr_t)block;
    // This finds the first slab starting above the block, so only the one before it can hold the
    // block. A block below every slab has no such predecessor, and one past that slab's end is an
    // ordinary block.
    auto it =
        std::upper_bound(ms_slabs.begin(), ms_slabs.end(), address,
                         [](uintptr_t addr, const Slab* slab) { return addr < (uintptr_t)slab; });
    if (it == ms_slabs.begin()) return nullptr;
    Slab* slab = *(it - 1);
    return address < (uintptr_t)slab + slab->size ? slab : nullptr;
}

StringData::SlabRange StringData::slab_range(const StringData* block) noexcept
{
    const Slab* slab = find_slab(block);
    if (not slab) return {};
    return {(uintptr_t)slab, (uintptr_t)slab + slab->size};
}

void StringData::release_slab(Slab* slab) noexcept
{
    if (--slab->live != 0) return;
    // The entry goes before the mapping does, as a later find_slab() reads `size` through each
    // candidate pointer.
    ms_slabs.erase(std::find(ms_slabs.begin(), ms_slabs.end(), slab));
    // Swapping with an empty temporary frees the vector's own storage along with the last slab.
    if (ms_slabs.empty()) decltype(ms_slabs){}.swap(ms_slabs);
    const size_t size = slab->size;
    on_dealloc(MemoryDomain::SharedString, size);
    // The address range may be mapped again for anything else.
    ASAN_UNPOISON_MEMORY_REGION(slab, size);
    munmap(slab, size);
}

void StringData::destroy(StringData* block) noexcept
{
    // Both sizes come from `length`, so they are computed before the destructor ends the block's
    // lifetime.
    const size_t size = sizeof(StringData) + block->length + 1;
    if (Slab* slab = find_slab(block))
    {
        const size_t packed = packed_size((size_t)block->length);
        block->~StringData();
        // Poisoning must come before release_slab(), which may unmap these very bytes.
        ASAN_POISON_MEMORY_REGION(block, packed);
        release_slab(slab);
        return;
    }
    block->~StringData();
    StringData::operator delete(block, size);
}

// packed_size(0) is 12, and packed_size(n) is at most n + 12, so the sum bounds the packed bytes
// even with the worst padding.
StringData::Packer::Packer(size_t text_bytes, size_t block_count)
    : m_remaining{text_bytes + block_count * packed_size(0)}
{
}

StringData::Packer::~Packer()
{
    close_slab();
}

void StringData::Packer::close_slab() noexcept
{
    if (not m_slab) return;
    char* const begin = reinterpret_cast<char*>(m_slab);
    // With 4096-byte pages, 5000 bytes used in a mapping of 102400 keep 8192, and the other 94208
    // are unmapped.
    const size_t used = round_up((size_t)(m_pos - begin), page_size());
    if (used < m_slab->size)
    {
        ASAN_UNPOISON_MEMORY_REGION(begin + used, m_slab->size - used);
        munmap(begin + used, m_slab->size - used);
        m_slab->size = used;
    }
    // Charged after trimming, so that release_slab() later gives back exactly the same amount.
    on_alloc(MemoryDomain::SharedString, used);
    Slab* const slab = m_slab;
    m_slab = nullptr;
    m_pos = m_end = nullptr;
    // Drops the packer's own share of `live`. If every block has already gone, this unmaps the
    // slab, hence the members are cleared first.
    release_slab(slab);
}

StringDataPtr StringData::Packer::create(StringView text, StringView suffix)
{
    const size_t length = (size_t)(int)text.length() + (size_t)(int)suffix.length();
    const size_t size = packed_size(length);
    const size_t remaining = m_remaining;
    // Clamped at 0, because an unsigned wrap would make the remaining bytes look huge.
    m_remaining -= std::min(m_remaining, size);
    // Without a slab both pointers are null and the room is 0, so the first block comes through
    // here too. A text too long to pack also ends the current slab.
    if (size > (size_t)(m_end - m_pos))
    {
        close_slab();
        if (size > largest_packed or remaining < smallest_slab_use)
            return StringData::create(text, suffix);

        // With 4096-byte pages and a 16-byte header, 100000 bytes remaining map 102400, while
        // 1000000 are capped at 262144.
        const size_t mapped =
            std::max(std::min(slab_size, round_up(remaining + sizeof(Slab), page_size())),
                     round_up(size + sizeof(Slab), page_size()));
        void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (memory == MAP_FAILED) return StringData::create(text, suffix);
        // `live` starts at 1 for the packer, so blocks released during filling cannot unmap the
        // slab.
        auto* slab = new (memory) Slab{mapped, 1};
        try
        {
            ms_slabs.insert(std::upper_bound(ms_slabs.begin(), ms_slabs.end(), slab,
                                             [](const Slab* lhs, const Slab* rhs)
                                             { return (uintptr_t)lhs < (uintptr_t)rhs; }),
                            slab);
        }
        catch (...)
        {
            munmap(memory, mapped);
            throw;
        }
        m_slab = slab;
        m_pos = reinterpret_cast<char*>(slab + 1);
        m_end = reinterpret_cast<char*>(memory) + mapped;
        ASAN_POISON_MEMORY_REGION(m_pos, (size_t)(m_end - m_pos));
    }

    // The padding too: scans of runs of packed blocks read it.
    ASAN_UNPOISON_MEMORY_REGION(m_pos, size);
    auto* block = new (m_pos) StringData((int)length);
    char* out = copy_text(block->data(), text);
    *copy_text(out, suffix) = '\0';
    m_pos += size;
    ++m_slab->live;
    return Ptr{block};
}

void StringData::PtrPolicy::dec_ref(StringData* block, void*) noexcept
{
    // The flag shares this word with the count, so the zero test masks it out.
    --block->refcount;
    if ((block->refcount & refcount_mask) != 0) return;
    // The registry's key points into the block's text, so the entry must go before destroy().
    if ((block->refcount & interned_flag) and Registry::has_instance())
        Registry::instance().remove(block->strview());
    destroy(block);
}

StringDataPtr StringData::Registry::intern(StringView str, size_t hash)
{
    if (auto index = m_strings.find_index(str, hash); index >= 0)
        return StringDataPtr{m_strings.item(index).value};

    // Should the insertion fail, releasing `block` removes and frees it again.
    StringDataPtr block = create(str);
    block->refcount |= interned_flag;
    // Keyed by the block's own text, as `str` may not outlive the call. The raw pointer adds no
    // reference.
    m_strings.insert({block->strview(), block.get()}, hash);
    return block;
}

void StringData::Registry::remove(StringView str)
{
    m_strings.unordered_remove(str);
}

void StringData::Registry::debug_stats() const
{
    size_t total_size = 0;
    size_t total_refcount = 0;
    for (auto& [text, block] : m_strings)
    {
        total_size += block->length;
        total_refcount += block->refcount & refcount_mask;
    }
    const float count = (float)m_strings.size();

    write_to_debug_buffer("Interned Strings stats:");
    write_to_debug_buffer(format("  count: {}", m_strings.size()));
    write_to_debug_buffer(
        format("  data size: {}, mean: {}", total_size, (float)total_size / count));
    write_to_debug_buffer(
        format("  refcounts: {}, mean: {}", total_refcount, (float)total_refcount / count));
}

} // namespace Jexmire
