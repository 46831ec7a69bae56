// PE base relocation blocks: scanning, walking, reading and writing.
// Depends on the header and logging.
#include "trellis/components/trellis/reloc_win32.hh"

#include "trellis/base/strings/string_printf.hh"
#include "trellis/components/trellis/rel32_utils.hh"

#include <algorithm>

namespace trellis
{

// Hops from header to header by the size stored 4 bytes into each block. On failure the list keeps
// the starts found so far, including that of the malformed block.
bool FindRelocBlocks(ConstBufferView image, offset_t offset, offset_t size,
                     std::vector<offset_t>* block_offsets)
{
    block_offsets->clear();
    if (!image.InBounds(offset, size)) return false;
    uint64_t position = offset;
    const uint64_t end = uint64_t{offset} + size;
    // The size test below keeps position from passing end, so this unsigned difference cannot
    // wrap. One to seven leftover bytes hold no header and make the result false.
    while (end - position >= 8)
    {
        block_offsets->push_back(static_cast<offset_t>(position));
        const uint32_t block_size = image.read<uint32_t>(position + 4);
        // A size below 8 would not clear the block's own header, and a size of 0 would loop
        // forever.
        if (block_size < 8 || block_size % 4 != 0 || block_size > end - position) return false;
        position += block_size;
    }
    return position == end;
}

// Finds the block holding lo and sets the cursor on its first entry at or after lo. Each early
// return leaves m_done true, so the walker then yields nothing.
RelocRvaReaderWin32::RelocRvaReaderWin32(ConstBufferView image, offset_t region_offset,
                                         offset_t region_size,
                                         const std::vector<offset_t>& block_offsets, offset_t lo,
                                         offset_t hi)
    : m_image(image)
{
    const uint64_t region_end = uint64_t{region_offset} + region_size;
    const uint64_t clamped_lo = std::clamp<uint64_t>(lo, region_offset, region_end);
    m_hi = std::clamp<uint64_t>(hi, region_offset, region_end);
    m_hi = std::min<uint64_t>(m_hi, image.size());
    // Fails when lo lies beyond hi after clamping, or beyond the end of an image shorter than the
    // region.
    TRELLIS_CHECK_LE(clamped_lo, m_hi);
    auto after = std::upper_bound(block_offsets.begin(), block_offsets.end(), clamped_lo);
    if (after == block_offsets.begin()) return;
    const uint64_t block = *(after - 1);
    // 10 bytes are the 8-byte header plus one 2-byte entry, the least that can yield a unit.
    if (block + 10 > m_hi) return;
    const uint32_t block_size = m_image.read<uint32_t>(block + 4);
    if (block_size < 8 || block_size % 2 != 0) return;
    m_page_rva = m_image.read<uint32_t>(block);
    const uint64_t first_entry = block + 8;
    // Entries sit on a 2-byte grid after the header. For a block at 0x200 the first entry is
    // 0x208; a lo of 0x20B gives 0x208 + ((3 + 1) & ~1) = 0x20C, and a lo inside the header gives
    // 0x208.
    m_cursor = clamped_lo <= first_entry ? first_entry
                                         : first_entry + ((clamped_lo - first_entry + 1) & ~1ull);
    m_block_end = block + block_size;
    m_done = false;
}

// Steps over blocks that are only a header and takes the first one with entries. When it returns
// false the cursor and page are unchanged, and GetNext marks the walk as done.
bool RelocRvaReaderWin32::LoadBlock(uint64_t block)
{
    for (;;)
    {
        if (block + 10 > m_hi) return false;
        const uint32_t block_size = m_image.read<uint32_t>(block + 4);
        if (block_size < 8 || block_size % 2 != 0) return false;
        if (block_size == 8)
        {
            block += 8;
            continue;
        }
        m_page_rva = m_image.read<uint32_t>(block);
        m_cursor = block + 8;
        m_block_end = block + block_size;
        return true;
    }
}

std::optional<RelocRvaReaderWin32::Unit> RelocRvaReaderWin32::GetNext()
{
    if (m_done) return std::nullopt;
    // Blocks are adjacent, so the end of one is the header of the next. The page RVA must be
    // reloaded there because entries hold only an offset within their page.
    if (m_cursor + 2 > m_block_end && !LoadBlock(m_block_end))
    {
        m_done = true;
        return std::nullopt;
    }
    // A block may extend past m_hi, so its own end is not enough to stop the walk.
    if (m_cursor + 2 > m_hi)
    {
        m_done = true;
        return std::nullopt;
    }
    const uint16_t entry = m_image.read<uint16_t>(m_cursor);
    // The top 4 bits are the type and the low 12 the page offset: entry 0x3A10 on page 0x5000
    // gives type 3 and RVA 0x5A10.
    Unit unit{static_cast<offset_t>(m_cursor), static_cast<uint8_t>(entry >> 12),
              m_page_rva + (entry & 0xFFFu)};
    m_cursor += 2;
    return unit;
}

RelocReaderWin32::RelocReaderWin32(RelocRvaReaderWin32 reader, uint8_t reloc_type, uint32_t width,
                                   ConstBufferView image, const AddressTranslator& translator)
    : m_reader(std::move(reader)), m_reloc_type(reloc_type),
      m_offset_bound(image.size() >= width ? image.size() - width + 1 : 0),
      m_rva_to_offset(translator)
{
}

std::optional<Reference> RelocReaderWin32::NextReference()
{
    while (std::optional<RelocRvaReaderWin32::Unit> unit = m_reader.GetNext())
    {
        if (unit->type != m_reloc_type) continue;
        const offset_t target = m_rva_to_offset.Convert(unit->rva);
        if (target == kInvalidOffset || target >= m_offset_bound) continue;
        return Reference{unit->location, target};
    }
    return std::nullopt;
}

void RelocWriterWin32::PutReference(Reference reference)
{
    // The last block starting at or before the entry is the one that contains it, provided the
    // block offsets are sorted.
    auto after =
        std::upper_bound(m_block_offsets->begin(), m_block_offsets->end(), reference.location);
    // The block header and the entry must both lie in the image.
    if (after == m_block_offsets->begin() || !m_image.InBounds(*(after - 1), 8) ||
        !m_image.InBounds(reference.location, 2))
    {
        ReportFieldOutsideImage(reference.location);
        return;
    }
    // The page comes from the image being written, so the block headers must hold their final
    // values before any entry is written.
    const rva_t page_rva = m_image.read<uint32_t>(*(after - 1));
    const rva_t rva = m_offset_to_rva.Convert(reference.target);
    // An RVA below the page wraps to a large difference, so one comparison covers both sides.
    // kInvalidRva is tested by itself because the difference alone would not exclude it for every
    // page.
    if (rva - page_rva >= 0x1000 || rva == kInvalidRva)
    {
        TRELLIS_LOG(ERROR) << "Invalid RVA at " << base::StringPrintf("%08X", reference.location)
                           << ".";
        return;
    }
    // Type 3 with RVA 0x5A10 on page 0x5000 packs to 0x3A10. The page itself is never changed,
    // which is why a target outside it has to be refused.
    m_image.write<uint16_t>(reference.location,
                            static_cast<uint16_t>((m_reloc_type << 12) | (rva - page_rva)));
}

} // namespace trellis
