// Shared string blocks: release and the interning registry.
#include "shared_string.hh"

#include "debug.hh"
#include "format.hh"

namespace Jexmire
{

void StringData::destroy(StringData* block) noexcept
{
    const size_t size = sizeof(StringData) + block->length + 1;
    block->~StringData();
    StringData::operator delete(block, size);
}

void StringData::PtrPolicy::dec_ref(StringData* block, void*) noexcept
{
    --block->refcount;
    if ((block->refcount & refcount_mask) != 0) return;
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
