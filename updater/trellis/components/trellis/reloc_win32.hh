// Windows PE base relocations as references: the block scanner, the entry
// walker, and the reader and writer of relocation references (location = the
// entry, target = the offset of the field it patches).
// Depends on the disassembler interface and the address translator.
#pragma once

#include "trellis/components/trellis/address_translator.hh"
#include "trellis/components/trellis/disassembler.hh"

#include <optional>
#include <vector>

namespace trellis
{

// Fills *block_offsets with the block starts of [offset, offset + size); true
// when the blocks are well formed and end exactly at the region end.
bool FindRelocBlocks(ConstBufferView image, offset_t offset, offset_t size,
                     std::vector<offset_t>* block_offsets);

// Walks the entries whose own offsets lie in [lo, hi), clamped to the region.
class RelocRvaReaderWin32
{
public:
    struct Unit
    {
        offset_t location;
        uint8_t type;
        rva_t rva;
    };

    RelocRvaReaderWin32(ConstBufferView image, offset_t region_offset, offset_t region_size,
                        const std::vector<offset_t>& block_offsets, offset_t lo, offset_t hi);
    std::optional<Unit> GetNext();

private:
    // Moves to the block header at m_block_end; false when none usable fits.
    bool LoadBlock(uint64_t block);

    ConstBufferView m_image;
    uint64_t m_hi = 0;
    uint64_t m_cursor = 0;
    uint64_t m_block_end = 0;
    rva_t m_page_rva = 0;
    bool m_done = true;
};

class RelocReaderWin32 : public ReferenceReader
{
public:
    RelocReaderWin32(RelocRvaReaderWin32 reader, uint8_t reloc_type, uint32_t width,
                     ConstBufferView image, const AddressTranslator& translator);
    std::optional<Reference> NextReference() override;

private:
    RelocRvaReaderWin32 m_reader;
    uint8_t m_reloc_type;
    uint64_t m_offset_bound;
    RvaToOffsetCache m_rva_to_offset;
};

class RelocWriterWin32 : public ReferenceWriter
{
public:
    // block_offsets are the region's blocks (FindRelocBlocks).
    RelocWriterWin32(uint8_t reloc_type, MutableBufferView image,
                     const std::vector<offset_t>& block_offsets,
                     const AddressTranslator& translator)
        : m_reloc_type(reloc_type), m_image(image), m_block_offsets(&block_offsets),
          m_offset_to_rva(translator)
    {
    }
    void PutReference(Reference reference) override;

private:
    uint8_t m_reloc_type;
    MutableBufferView m_image;
    const std::vector<offset_t>* m_block_offsets;
    OffsetToRvaCache m_offset_to_rva;
};

} // namespace trellis
