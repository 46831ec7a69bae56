// The Windows PE disassembler (PE32 x86 and PE32+ x64): header and section
// checks, the address translator of the sections, and three reference types
// built lazily on first request: base relocations, absolute addresses and
// rel32 displacements.
// Depends on the disassembler interface, the translator, abs32, rel32 and
// relocation components.
#pragma once

#include "trellis/components/trellis/abs32_utils.hh"
#include "trellis/components/trellis/address_translator.hh"
#include "trellis/components/trellis/disassembler.hh"
#include "trellis/components/trellis/rel32_finder.hh"

#include <deque>
#include <memory>
#include <vector>

namespace trellis
{

struct Win32X86Traits
{
    static constexpr ExecutableType kExeType = kExeTypeWin32X86;
    static constexpr const char* kExeTypeString = "Windows PE x86";
    static constexpr uint16_t kMagic = 0x10B;
    static constexpr uint32_t kMinOptionalHeaderSize = 0x60;
    static constexpr uint32_t kOptionalHeaderSizeLimit = 0xE8;
    static constexpr uint32_t kMinBytesAfterCoff = 0xE0;
    static constexpr uint32_t kImageBaseOffset = 0x1C;
    static constexpr uint32_t kDirectoryCountOffset = 0x5C;
    static constexpr uint8_t kAbsWidth = 4;
    static constexpr uint8_t kRelocType = 3;
    using Rel32Finder = Rel32FinderX86;
};

struct Win32X64Traits
{
    static constexpr ExecutableType kExeType = kExeTypeWin32X64;
    static constexpr const char* kExeTypeString = "Windows PE x64";
    static constexpr uint16_t kMagic = 0x20B;
    static constexpr uint32_t kMinOptionalHeaderSize = 0x70;
    static constexpr uint32_t kOptionalHeaderSizeLimit = 0xF8;
    static constexpr uint32_t kMinBytesAfterCoff = 0xF0;
    static constexpr uint32_t kImageBaseOffset = 0x18;
    static constexpr uint32_t kDirectoryCountOffset = 0x6C;
    static constexpr uint8_t kAbsWidth = 8;
    static constexpr uint8_t kRelocType = 10;
    using Rel32Finder = Rel32FinderX64;
};

// One PE section header (40 bytes in the file), copied out.
struct Win32SectionHeader
{
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t size_of_raw_data;
    uint32_t pointer_to_raw_data;
    uint32_t characteristics;
};

template <typename Traits>
class DisassemblerWin32 : public Disassembler
{
public:
    ExecutableType TypeCode() const override { return Traits::kExeType; }
    std::string TypeName() const override { return Traits::kExeTypeString; }
    std::vector<ReferenceGroupInfo> DescribeReferenceGroups() const override;
    bool ParseImage(ConstBufferView image) override;

    // Reader and writer factories; the tables behind them are built on first
    // use and kept, so these are logically const.
    std::unique_ptr<ReferenceReader> MakeReadRelocs(offset_t lo, offset_t hi) const;
    std::unique_ptr<ReferenceWriter> MakeWriteRelocs(MutableBufferView image) const;
    std::unique_ptr<ReferenceReader> MakeReadAbs32(offset_t lo, offset_t hi) const;
    std::unique_ptr<ReferenceWriter> MakeWriteAbs32(MutableBufferView image) const;
    std::unique_ptr<ReferenceReader> MakeReadRel32(offset_t lo, offset_t hi) const;
    std::unique_ptr<ReferenceWriter> MakeWriteRel32(MutableBufferView image) const;

    const AddressTranslator& translator() const { return m_translator; }
    const std::deque<offset_t>& abs32_locations() const
    {
        ParseAndStoreAbs32();
        return m_abs32_locations;
    }
    const std::deque<offset_t>& rel32_locations() const
    {
        ParseAndStoreRel32();
        return m_rel32_locations;
    }

private:
    bool ParseAndStoreRelocBlocks() const;
    void ParseAndStoreAbs32() const;
    void ParseAndStoreRel32() const;

    std::vector<Win32SectionHeader> m_sections;
    uint64_t m_image_base = 0;
    uint32_t m_reloc_directory_rva = 0;
    uint32_t m_reloc_directory_size = 0;
    AddressTranslator m_translator;

    mutable offset_t m_reloc_region_offset = kInvalidOffset;
    mutable offset_t m_reloc_region_size = 0;
    mutable std::vector<offset_t> m_reloc_block_offsets;
    mutable std::deque<offset_t> m_abs32_locations;
    mutable std::deque<offset_t> m_rel32_locations;
    mutable bool m_has_parsed_relocs = false;
    mutable bool m_has_parsed_abs32 = false;
    mutable bool m_has_parsed_rel32 = false;
};

using DisassemblerWin32X86 = DisassemblerWin32<Win32X86Traits>;
using DisassemblerWin32X64 = DisassemblerWin32<Win32X64Traits>;

} // namespace trellis
