// Abs32 extraction, reading, writing and clean-up. Depends on image_utils
// and the address translator.
#include "trellis/components/trellis/abs32_utils.hh"

#include <algorithm>

namespace trellis
{

// Walks sorted lists of abs32 locations and converts between the addresses stored there and file
// offsets. The extractor turns stored values into RVAs, and both the reader and
// DropUntranslatableAbs32 pull units from it and translate them through a one-unit cache; the
// writer goes the opposite way. The extractor and the gap finder keep iterators into the caller's
// deque, so that deque must stay unmodified while they are in use. Both rely on ascending order
// for their binary searches.
Abs32RvaExtractorWin32::Abs32RvaExtractorWin32(ConstBufferView image, AbsoluteAddress address,
                                               const std::deque<offset_t>& locations,
                                               offset_t lo, offset_t hi)
    : m_image(image), m_address(address)
{
    TRELLIS_CHECK_LE(lo, hi);
    m_cursor = std::lower_bound(locations.begin(), locations.end(), lo);
    m_end = std::lower_bound(m_cursor, locations.end(), hi);
}

std::optional<Abs32RvaExtractorWin32::Unit> Abs32RvaExtractorWin32::GetNext()
{
    while (m_cursor != m_end)
    {
        // The cursor moves before the checks, so a skipped location cannot stall the loop.
        const offset_t location = *m_cursor++;
        if (!m_image.InBounds(location, m_address.width)) continue;
        const uint64_t value = m_address.width == 8 ? m_image.read<uint64_t>(location)
                                                    : m_image.read<uint32_t>(location);
        // Testing against the base first keeps the unsigned subtraction from wrapping. With base
        // 0x400000, a stored 0x401000 gives RVA 0x1000, while 0x3FFFFF is skipped.
        if (value < m_address.image_base) continue;
        const uint64_t rva = value - m_address.image_base;
        // The bound is tested in 64 bits, because narrowing to rva_t first could turn a huge
        // difference into a plausible RVA.
        if (rva >= kOffsetBound) continue;
        return Unit{location, static_cast<rva_t>(rva)};
    }
    return std::nullopt;
}

std::optional<Reference> Abs32ReaderWin32::NextReference()
{
    while (std::optional<Abs32RvaExtractorWin32::Unit> unit = m_extractor.GetNext())
    {
        const offset_t target = m_rva_to_offset.Convert(unit->rva);
        if (target == kInvalidOffset) continue;
        return Reference{unit->location, target};
    }
    return std::nullopt;
}

void Abs32WriterWin32::PutReference(Reference reference)
{
    const rva_t rva = m_offset_to_rva.Convert(reference.target);
    // A target without an RVA leaves both the field and the remembered value untouched.
    if (rva == kInvalidRva) return;
    if (rva < kOffsetBound)
    {
        uint64_t value = m_address.image_base + rva;
        // A 4-byte field drops the carry, and the next test detects it: base 0xFFFFF000 plus RVA
        // 0x2000 becomes 0x1000, which is below the base, so the previous value is written
        // instead.
        if (m_address.width == 4) value = static_cast<uint32_t>(value);
        if (value >= m_address.image_base) m_last_value = value;
    }
    if (!m_image.InBounds(reference.location, m_address.width)) return;
    if (m_address.width == 8)
        m_image.write<uint64_t>(reference.location, m_last_value);
    else
        m_image.write<uint32_t>(reference.location, static_cast<uint32_t>(m_last_value));
}

size_t DropUntranslatableAbs32(ConstBufferView image, AbsoluteAddress address,
                               const AddressTranslator& translator,
                               std::deque<offset_t>* locations)
{
    const offset_t size = static_cast<offset_t>(std::min<size_t>(image.size(), kOffsetBound));
    // The extractor iterates over *locations, so survivors are collected separately and swapped in
    // after the loop. Locations the extractor itself skips count as removed too.
    Abs32RvaExtractorWin32 extractor(image, address, *locations, 0, size);
    RvaToOffsetCache rva_to_offset(translator);
    std::deque<offset_t> kept;
    while (std::optional<Abs32RvaExtractorWin32::Unit> unit = extractor.GetNext())
    {
        if (rva_to_offset.Convert(unit->rva) != kInvalidOffset) kept.push_back(unit->location);
    }
    const size_t removed = locations->size() - kept.size();
    *locations = std::move(kept);
    return removed;
}

size_t DropOverlappingAbs32(uint32_t width, std::deque<offset_t>* locations)
{
    std::deque<offset_t> kept;
    for (offset_t location : *locations)
    {
        // The comparison is with the last kept location, not the last seen one: for width 4,
        // locations 100, 102, 104 keep 100 and 104. The 64-bit sum cannot wrap.
        if (!kept.empty() && uint64_t{location} < uint64_t{kept.back()} + width) continue;
        kept.push_back(location);
    }
    const size_t removed = locations->size() - kept.size();
    *locations = std::move(kept);
    return removed;
}

Abs32GapFinder::Abs32GapFinder(offset_t region_begin, offset_t region_end,
                               const std::deque<offset_t>& locations, uint32_t width)
    : m_current(region_begin), m_region_end(region_end), m_width(width)
{
    m_cursor = std::lower_bound(locations.begin(), locations.end(), region_begin);
    m_end = locations.end();
    if (m_cursor != locations.begin())
    {
        // A field that starts before the region may reach into it: with region start 10, location
        // 8 and width 4, the first gap can begin no earlier than 12.
        const uint64_t previous_end = uint64_t{*(m_cursor - 1)} + width;
        if (previous_end > region_begin) m_current = previous_end;
    }
}

std::optional<Abs32GapFinder::Gap> Abs32GapFinder::GetNext()
{
    while (m_current < m_region_end)
    {
        uint64_t gap_end = m_region_end;
        uint64_t next = m_region_end;
        if (m_cursor != m_end && *m_cursor < m_region_end)
        {
            // Taking the maximum keeps m_current from moving backwards when fields overlap. For
            // region [0, 20), locations 4 and 8 and width 4, the passes give [0, 4), an empty
            // stretch that is not returned, then [12, 20).
            gap_end = std::max<uint64_t>(m_current, *m_cursor);
            next = std::max<uint64_t>(m_current, uint64_t{*m_cursor} + m_width);
            ++m_cursor;
        }
        const uint64_t gap_begin = m_current;
        m_current = next;
        if (gap_end > gap_begin)
            return Gap{static_cast<offset_t>(gap_begin), static_cast<offset_t>(gap_end)};
    }
    return std::nullopt;
}

} // namespace trellis
