// Shared strings: StringData is one immutable, reference-counted heap block of
// text; StringDataPtr counts references to it; the Registry interns blocks so
// that equal texts share one. Depends on strings, the hash map, memory
// accounting and the intrusive pointer.
#pragma once

#include "hash_map.hh"
#include "memory.hh"
#include "ref_ptr.hh"
#include "singleton.hh"
#include "string.hh"
#include "vector.hh"

#include <cstdint>
#include <cstring>
#include <new>

namespace Jexmire
{

// Header and bytes in one block of 4 + 4 + length + 1 bytes, charged in full
// to the SharedString domain; the text is followed by a NUL.
// Invariant: an interned block (interned_flag set) has exactly one registry
// entry, keyed by its own strview(), from creation until its count reaches 0.
struct StringData : UseMemoryDomain<MemoryDomain::SharedString>
{
    static constexpr uint32_t refcount_mask = 0x7FFFFFFF;
    static constexpr uint32_t interned_flag = 0x80000000;

    uint32_t refcount;
    const int length;

    char* data() { return reinterpret_cast<char*>(this + 1); }
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
    StringView strview() const { return {data(), length}; }

    struct PtrPolicy
    {
        static void inc_ref(StringData* block, void*) noexcept { ++block->refcount; }
        // At a count of 0 the block leaves the registry (when interned) and is freed.
        static void dec_ref(StringData* block, void*) noexcept;
        static void ptr_moved(StringData*, void*, void*) noexcept {}
    };

    using Ptr = RefPtr<StringData, PtrPolicy>;

    class Packer;

    // The bytes a Packer gives a block of `length` text bytes: header, text,
    // NUL and the padding that keeps the next block aligned.
    static constexpr size_t packed_size(size_t length)
    {
        return (sizeof(StringData) + length + 1 + alignof(StringData) - 1) /
               alignof(StringData) * alignof(StringData);
    }

    // Whether `next` starts where a Packer puts the block after this one:
    // then the bytes from this text's end to `next`'s text are this block's
    // NUL and padding and `next`'s header, all readable while both live, so
    // the texts of such a run of blocks can be scanned in one pass.
    bool packed_before(const StringData* next) const
    {
        return reinterpret_cast<const char*>(next) ==
               reinterpret_cast<const char*>(this) + packed_size((size_t)length);
    }

    // The address range of a slab of packed blocks. Every byte from one of
    // its blocks to the end of a later one is part of some block of the
    // slab, live or released, and stays mapped while either block lives.
    struct SlabRange
    {
        uintptr_t begin = 0;
        uintptr_t end = 0;

        bool holds(const StringData* block) const
        {
            return reinterpret_cast<uintptr_t>(block) - begin < end - begin;
        }
    };

    // The range of the slab holding `block`, or an empty one (holding no
    // block) for an ordinary block.
    static SlabRange slab_range(const StringData* block) noexcept;

    // A new block, never interned, holding the concatenation of the texts.
    template <typename... Texts>
    static Ptr create(const Texts&... texts)
    {
        const int length = ((int)StringView{texts}.length() + ... + 0);
        void* memory = StringData::operator new(sizeof(StringData) + length + 1);
        auto* block = new (memory) StringData(length);
        char* out = block->data();
        ((out = copy_text(out, StringView{texts})), ...);
        *out = '\0';
        return Ptr{block};
    }

    // Maps text to the one interned block holding it. Holds no reference: the
    // blocks remove themselves when their last reference goes.
    class Registry : public Singleton<Registry>, public UseMemoryDomain<MemoryDomain::SharedString>
    {
    public:
        // The interned block equal to `str`, created when needed. `hash` must be
        // hash_value(str).
        Ptr intern(StringView str, size_t hash);
        Ptr intern(StringView str) { return intern(str, hash_value(str)); }
        void remove(StringView str);
        // Writes the entry count, data size and reference counts to *debug*.
        void debug_stats() const;

    private:
        HashMap<StringView, StringData*, MemoryDomain::SharedString> m_strings;
    };

private:
    struct Slab;

    explicit StringData(int len) : refcount(0), length(len) {}

    static char* copy_text(char* out, StringView text)
    {
        if (not text.empty()) memcpy(out, text.data(), (int)text.length());
        return out + (int)text.length();
    }

    static void destroy(StringData* block) noexcept;
    // The slab holding `block`, or null for an ordinary block.
    static Slab* find_slab(const StringData* block) noexcept;
    static void release_slab(Slab* slab) noexcept;

    // Every slab by address.
    static Vector<Slab*, MemoryDomain::SharedString> ms_slabs;
};

static_assert(sizeof(StringData) == 8);

// Makes many blocks at once (the lines of a file being opened) packed back to
// back, 4-byte aligned, in page mappings of up to 256 KiB ("slabs"): a block
// costs its header and NUL but no allocator overhead. Blocks behave as the
// ones create() makes: never interned, each with its own count, and any block
// may outlive the packer and the other blocks of its slab; a slab is unmapped
// when its last block goes. A slab is charged to SharedString as one
// allocation of its mapped size once the packer has filled it; its blocks are
// not charged one by one. Many short-lived or scattered survivors would pin
// whole slabs, so only text kept as one body (an opened file) is packed.
class StringData::Packer
{
public:
    // `text_bytes` and `block_count` bound the total length and number of the
    // blocks to come; the slabs are sized from them. Below 32 KiB, blocks
    // are ordinary ones.
    Packer(size_t text_bytes, size_t block_count);
    ~Packer();
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    // A new block holding `text` then `suffix`, the only reference to it.
    // Throws bad_alloc as create() does.
    Ptr create(StringView text, StringView suffix);

private:
    void close_slab() noexcept;

    Slab* m_slab = nullptr;
    char* m_pos = nullptr;
    char* m_end = nullptr;
    size_t m_remaining;
};

using StringDataPtr = StringData::Ptr;

// Interns through the registry instance, which must exist.
inline StringDataPtr intern(StringView str)
{
    return StringData::Registry::instance().intern(str);
}

} // namespace Jexmire
