// Translator set-up: units are checked, merged where they continue each other
// and refused where they conflict; lookups search the sorted unit lists.
// Depends on the translator's header.
#include "trellis/components/trellis/address_translator.hh"

#include <algorithm>

namespace trellis
{

// Builds two sorted views of the same disjoint units, one by offset and one by RVA, and answers
// lookups by binary search in them. Initialize normalises and merges the units, then sets the
// start of the fake offset range just past the highest file offset. The caches wrap these lookups
// and remember a pointer to the last unit found, so Initialize must not run again while a cache is
// in use.
AddressTranslator::Status AddressTranslator::Initialize(std::vector<Unit> units)
{
    // Clearing first means that a failed set-up leaves no units, and every lookup then reports an
    // invalid result.
    m_units_by_offset.clear();
    m_units_by_rva.clear();
    m_fake_offset_begin = 0;
    for (Unit& unit : units)
    {
        // Comparing the size with the remaining room avoids the overflow that adding begin and
        // size could cause.
        if (unit.offset_begin >= kOffsetBound || unit.offset_size > kOffsetBound - unit.offset_begin)
            return kErrorBadUnit;
        if (unit.rva_begin >= kOffsetBound || unit.rva_size > kOffsetBound - unit.rva_begin)
            return kErrorBadUnit;
        // File bytes beyond the section's memory size have no RVA, so they are cut off.
        unit.offset_size = std::min(unit.offset_size, unit.rva_size);
    }
    std::erase_if(units, [](const Unit& unit) { return unit.rva_size == 0; });
    std::sort(units.begin(), units.end(),
              [](const Unit& a, const Unit& b)
              {
                  if (a.rva_begin != b.rva_begin) return a.rva_begin < b.rva_begin;
                  return a.rva_size < b.rva_size;
              });
    units.erase(std::unique(units.begin(), units.end()), units.end());

    // Merge in RVA order.
    std::vector<Unit> merged;
    for (const Unit& next : units)
    {
        // A unit that merely touches the previous one falls through, since it may still be a
        // continuation of it.
        if (merged.empty() || next.rva_begin > merged.back().rva_end())
        {
            merged.push_back(next);
            continue;
        }
        Unit& current = merged.back();
        const bool touches = next.rva_begin == current.rva_end();
        // Equal differences mean both units follow one linear mapping: offset 0x400 at RVA 0x1000
        // and offset 0x600 at RVA 0x1200 both differ by 0xC00.
        const bool same_difference = next.rva_begin - next.offset_begin ==
                                         current.rva_begin - current.offset_begin &&
                                     next.offset_begin >= current.offset_begin;
        if (!same_difference)
        {
            // Overlapping units with different mappings would give one RVA two offsets; touching
            // units share no RVA and can stay separate.
            if (!touches) return kErrorOverlap;
            merged.push_back(next);
            continue;
        }
        // One unit has memory without file bytes where the other's file bytes reach further.
        // Merging would turn those zero-filled RVAs into file-backed ones, so touching units stay
        // apart and overlapping ones are refused.
        if ((next.has_dangling_rvas() && next.offset_end() < current.offset_end()) ||
            (current.has_dangling_rvas() && current.offset_end() < next.offset_end()))
        {
            if (!touches) return kErrorDanglingConflict;
            merged.push_back(next);
            continue;
        }
        // The next unit may lie wholly inside the current one, so the ends are maxima rather than
        // simply the next unit's ends.
        const rva_t rva_end = std::max(current.rva_end(), next.rva_end());
        const offset_t offset_end = std::max(current.offset_end(), next.offset_end());
        current.rva_size = rva_end - current.rva_begin;
        current.offset_size = offset_end - current.offset_begin;
    }

    std::sort(merged.begin(), merged.end(),
              [](const Unit& a, const Unit& b) { return a.offset_begin < b.offset_begin; });
    for (size_t i = 1; i < merged.size(); ++i)
    {
        // In offset order, comparing neighbours is enough to prove that no two units share file
        // bytes.
        if (merged[i - 1].offset_end() > merged[i].offset_begin) return kErrorOverlap;
    }
    offset_t offset_end = 0;
    rva_t rva_end = 0;
    for (const Unit& unit : merged)
    {
        offset_end = std::max(offset_end, unit.offset_end());
        rva_end = std::max(rva_end, unit.rva_end());
    }
    // A fake offset is the RVA plus offset_end, so this keeps the largest such sum within the
    // offset bound.
    if (offset_end >= kOffsetBound || rva_end > kOffsetBound - offset_end)
        return kErrorFakeOffsetBeginTooLarge;
    m_fake_offset_begin = offset_end;
    m_units_by_offset = merged;
    m_units_by_rva = std::move(merged);
    std::sort(m_units_by_rva.begin(), m_units_by_rva.end(),
              [](const Unit& a, const Unit& b) { return a.rva_begin < b.rva_begin; });
    return kSuccess;
}

const AddressTranslator::Unit* AddressTranslator::RvaToUnit(rva_t rva) const
{
    // The search finds the first unit starting after the RVA. As units are disjoint, only the one
    // before it can cover the RVA, and the final test rejects RVAs in a gap.
    auto after = std::upper_bound(m_units_by_rva.begin(), m_units_by_rva.end(), rva,
                                  [](rva_t value, const Unit& unit)
                                  { return value < unit.rva_begin; });
    if (after == m_units_by_rva.begin()) return nullptr;
    const Unit& unit = *(after - 1);
    return unit.CoversRva(rva) ? &unit : nullptr;
}

const AddressTranslator::Unit* AddressTranslator::OffsetToUnit(offset_t offset) const
{
    auto after = std::upper_bound(m_units_by_offset.begin(), m_units_by_offset.end(), offset,
                                  [](offset_t value, const Unit& unit)
                                  { return value < unit.offset_begin; });
    if (after == m_units_by_offset.begin()) return nullptr;
    const Unit& unit = *(after - 1);
    return unit.CoversOffset(offset) ? &unit : nullptr;
}

rva_t AddressTranslator::OffsetToRva(offset_t offset) const
{
    if (offset >= m_fake_offset_begin)
    {
        const rva_t rva = offset - m_fake_offset_begin;
        const Unit* unit = RvaToUnit(rva);
        // A fake offset is accepted just for RVAs without file bytes, so that no address gets two
        // offsets. With 0x200 bytes at offset 0x400, RVA 0x1000 and a fake start of 0x600, offset
        // 0x1E00 gives RVA 0x1800, but 0x1700 is invalid because RVA 0x1100 has a real offset.
        if (unit && rva - unit->rva_begin >= unit->offset_size) return rva;
        return kInvalidRva;
    }
    const Unit* unit = OffsetToUnit(offset);
    return unit ? unit->rva_begin + (offset - unit->offset_begin) : kInvalidRva;
}

offset_t AddressTranslator::RvaToOffset(rva_t rva) const
{
    const Unit* unit = RvaToUnit(rva);
    return unit ? unit->RvaToOffset(rva, m_fake_offset_begin) : kInvalidOffset;
}

rva_t OffsetToRvaCache::Convert(offset_t offset)
{
    if (offset < m_translator->fake_offset_begin())
    {
        // A miss stores null here, which simply forces a new search on the next call.
        if (!m_cached || !m_cached->CoversOffset(offset))
            m_cached = m_translator->OffsetToUnit(offset);
        if (!m_cached) return kInvalidRva;
        return m_cached->rva_begin + (offset - m_cached->offset_begin);
    }
    // Fake offsets bypass the cache, since CoversOffset knows real offsets only.
    return m_translator->OffsetToRva(offset);
}

const AddressTranslator::Unit* RvaToOffsetCache::Find(rva_t rva)
{
    if (!m_cached || !m_cached->CoversRva(rva))
    {
        const AddressTranslator::Unit* unit = m_translator->RvaToUnit(rva);
        // Unlike the offset cache, a miss here keeps the previous unit for later calls.
        if (!unit) return nullptr;
        m_cached = unit;
    }
    return m_cached;
}

bool RvaToOffsetCache::IsValid(rva_t rva)
{
    return rva != kInvalidRva && Find(rva) != nullptr;
}

offset_t RvaToOffsetCache::Convert(rva_t rva)
{
    const AddressTranslator::Unit* unit = Find(rva);
    return unit ? unit->RvaToOffset(rva, m_translator->fake_offset_begin()) : kInvalidOffset;
}

} // namespace trellis
