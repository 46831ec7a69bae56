// ELF relocation table walking and r_offset rewriting. Depends on the header
// and logging.
#include "trellis/components/trellis/reloc_elf.hh"

#include "trellis/components/trellis/rel32_utils.hh"

#include <algorithm>

namespace trellis
{

namespace
{

// value rounded up to the table's entry grid (at least the table's start).
uint64_t RoundUpToGrid(uint64_t value, const ElfRelocSection& section)
{
    // This early return also keeps the unsigned subtraction below from wrapping.
    if (value <= section.file_offset) return section.file_offset;
    const uint64_t delta = value - section.file_offset;
    // For a table at 0x100 with 12-byte entries, 0x10D gives delta 13, (13 + 11) / 12 = 2 entries,
    // hence 0x118. The division is why entry sizes must be non-zero.
    return section.file_offset + (delta + section.entry_size - 1) / section.entry_size *
                                     section.entry_size;
}

} // namespace

RelocReaderElf::RelocReaderElf(ConstBufferView image, uint32_t bitness, uint32_t reloc_type,
                               const std::vector<ElfRelocSection>& sections, offset_t lo,
                               offset_t hi, const AddressTranslator& translator)
    : m_image(image), m_bitness(bitness), m_reloc_type(reloc_type), m_sections(&sections),
      m_rva_to_offset(translator)
{
    // With no tables m_section already equals the table count, so NextReference ends immediately.
    if (sections.empty()) return;
    // Finds the last table starting at or before value, or the first table when value precedes
    // them all. The binary search relies on the tables being sorted by file offset.
    auto holding = [&](uint64_t value)
    {
        auto after = std::upper_bound(sections.begin(), sections.end(), value,
                                      [](uint64_t v, const ElfRelocSection& section)
                                      { return v < section.file_offset; });
        return after == sections.begin() ? sections.begin() : after - 1;
    };
    auto lo_section = holding(lo);
    m_section = static_cast<size_t>(lo_section - sections.begin());
    // An entry belongs to the range that holds its first byte, so a lo in mid-entry moves on to
    // the next entry.
    m_cursor = RoundUpToGrid(lo, *lo_section);
    m_end = hi;
    auto hi_section = holding(hi);
    // A hi in mid-entry is rounded up to keep the entry that starts before it. With 8-byte entries
    // at 0x100, lo 0x104 and hi 0x10C become 0x108 and 0x110, which is one entry. A hi outside the
    // table stays as given.
    if (hi >= hi_section->file_offset && hi - hi_section->file_offset < hi_section->size)
        m_end = RoundUpToGrid(hi, *hi_section);
}

std::optional<Reference> RelocReaderElf::NextReference()
{
    const std::vector<ElfRelocSection>& sections = *m_sections;
    while (m_section < sections.size())
    {
        const ElfRelocSection* section = &sections[m_section];
        if (m_cursor >= section->file_offset + section->size)
        {
            if (++m_section >= sections.size()) break;
            section = &sections[m_section];
            // The cursor only moves forward. The loop then tests the new table from the top,
            // because it may be empty or already passed.
            m_cursor = std::max(m_cursor, section->file_offset);
            continue;
        }
        if (m_cursor + section->entry_size > m_end) break;
        // An entry that runs past the image is never read.
        if (!m_image.InBounds(m_cursor, section->entry_size) ||
            section->entry_size < 2 * m_bitness)
            break;
        const uint64_t entry = m_cursor;
        m_cursor += section->entry_size;
        uint64_t r_offset = 0;
        uint32_t type = 0;
        if (m_bitness == 8)
        {
            r_offset = m_image.read<uint64_t>(entry);
            // The ELF64 type is the low 32 bits of the info word; ELF32 below keeps it in the low
            // 8 bits, so info 0x508 has type 8.
            type = static_cast<uint32_t>(m_image.read<uint64_t>(entry + 8));
        }
        else
        {
            r_offset = m_image.read<uint32_t>(entry);
            type = m_image.read<uint32_t>(entry + 4) & 0xFF;
        }
        if (type != m_reloc_type) continue;
        // The test must precede the cast to rva_t, which would cut the value to 32 bits and point
        // at an unrelated field.
        if (r_offset > 0xFFFFFFFF)
        {
            TRELLIS_LOG(WARNING) << "Warning: Skipping r_offset whose value exceeds 32-bits.";
            continue;
        }
        const offset_t target = m_rva_to_offset.Convert(static_cast<rva_t>(r_offset));
        // The whole patched field, m_bitness bytes wide, has to lie in the image, not just its
        // first byte.
        if (target == kInvalidOffset || !m_image.InBounds(target, m_bitness)) continue;
        return Reference{static_cast<offset_t>(entry), target};
    }
    // Every break above lands here, so a reader that has stopped stays stopped.
    m_section = sections.size();
    return std::nullopt;
}

void RelocWriterElf::PutReference(Reference reference)
{
    if (m_bitness != 4 && m_bitness != 8) return;
    if (!m_image.InBounds(reference.location, m_bitness))
    {
        ReportFieldOutsideImage(reference.location);
        return;
    }
    const rva_t rva = m_offset_to_rva.Convert(reference.target);
    // r_offset is the first field of an entry, so the entry's location is also the write position.
    // The info word and any addend keep their bytes.
    if (m_bitness == 8)
        m_image.write<uint64_t>(reference.location, rva);
    else
        m_image.write<uint32_t>(reference.location, rva);
}

} // namespace trellis
