// ELF relocation tables as references: the reader yields the relative
// relocations of the tables (location = the entry, target = the offset of the
// field it patches), the writer stores a target's RVA in an entry's r_offset.
// Depends on the disassembler interface and the address translator.
#pragma once

#include "trellis/components/trellis/address_translator.hh"
#include "trellis/components/trellis/disassembler.hh"

#include <optional>
#include <vector>

namespace trellis
{

// One relocation table of an ELF image.
struct ElfRelocSection
{
    uint64_t file_offset;
    uint64_t size;
    uint32_t entry_size;
};

// Reads entries in [lo, hi) on each table's entry grid. An entry that does not
// lie wholly inside the image is never read, and reading ends there.
class RelocReaderElf : public ReferenceReader
{
public:
    // sections are sorted by file offset, have non-zero entry sizes and must
    // outlive the reader. bitness is 4 (ELF32) or 8 (ELF64).
    RelocReaderElf(ConstBufferView image, uint32_t bitness, uint32_t reloc_type,
                   const std::vector<ElfRelocSection>& sections, offset_t lo, offset_t hi,
                   const AddressTranslator& translator);
    std::optional<Reference> NextReference() override;

private:
    ConstBufferView m_image;
    uint32_t m_bitness;
    uint32_t m_reloc_type;
    const std::vector<ElfRelocSection>* m_sections;
    size_t m_section = 0;
    uint64_t m_cursor = 0;
    uint64_t m_end = 0;
    RvaToOffsetCache m_rva_to_offset;
};

class RelocWriterElf : public ReferenceWriter
{
public:
    RelocWriterElf(MutableBufferView image, uint32_t bitness, const AddressTranslator& translator)
        : m_image(image), m_bitness(bitness), m_offset_to_rva(translator)
    {
    }
    void PutReference(Reference reference) override;

private:
    MutableBufferView m_image;
    uint32_t m_bitness;
    OffsetToRvaCache m_offset_to_rva;
};

} // namespace trellis
