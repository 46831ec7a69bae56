// The ELF disassemblers: the common parser of little-endian ELF executables
// and shared objects (headers, section verdicts, address translator, image
// bound, relocation and code sections, abs32 locations from relative
// relocations) and the x86, x64, ARM and AArch64 variants that add rel32
// references found by scanning the code sections.
// Depends on the disassembler interface, the translator, abs32, rel32 and
// relocation components.
#pragma once

#include "trellis/components/trellis/abs32_utils.hh"
#include "trellis/components/trellis/address_translator.hh"
#include "trellis/components/trellis/disassembler.hh"
#include "trellis/components/trellis/rel32_finder.hh"
#include "trellis/components/trellis/reloc_elf.hh"

#include <deque>
#include <memory>
#include <vector>

namespace trellis
{

// Splits ELF disassembly into layers. Layout and traits structs hold the constants of each
// architecture, and DisassemblerElf takes them as a template parameter, so ELF class and machine
// are settled at compile time. The base owns the parsed state and leaves two hooks to subclasses:
// ScanCodeSection, given one code section, and SortRel32Locations, which belongs after all scans.
// The Intel subclass keeps a single list of rel32 locations. The ARM one keeps a list per address
// type and relies on its own subclasses for the finder and the decoded candidate.
struct Elf32Layout
{
    static constexpr uint8_t kElfClass = 1;
    static constexpr uint32_t kHeaderSize = 52;
    static constexpr uint32_t kSectionHeaderSize = 40;
    static constexpr uint32_t kProgramHeaderSize = 32;
    static constexpr uint8_t kAddressWidth = 4;
    static constexpr uint32_t kRelEntrySize = 8;
    static constexpr uint32_t kRelaEntrySize = 12;
};

// Uses the same names as Elf32Layout, so a traits struct selects a whole set of sizes just by its
// choice of base.
struct Elf64Layout
{
    static constexpr uint8_t kElfClass = 2;
    static constexpr uint32_t kHeaderSize = 64;
    static constexpr uint32_t kSectionHeaderSize = 64;
    static constexpr uint32_t kProgramHeaderSize = 56;
    static constexpr uint8_t kAddressWidth = 8;
    // A Rel entry is two address-wide words and a Rela entry adds a third for the addend: 2 * 8 =
    // 16 and 3 * 8 = 24 here, against 8 and 12 in the 32-bit layout.
    static constexpr uint32_t kRelEntrySize = 16;
    static constexpr uint32_t kRelaEntrySize = 24;
};

// Only the Intel traits name a Rel32Finder type; the ARM classes get theirs at run time from
// CreateRel32Finder, so the ARM traits have no such alias.
struct Elf32IntelTraits : Elf32Layout
{
    static constexpr uint16_t kMachine = 3;
    // Relocation numbers are private to each machine, so this value means "relative" only together
    // with kMachine; ARM uses 23 and AArch64 uses 1027 for the same idea.
    static constexpr uint32_t kRelativeType = 8;
    static constexpr ExecutableType kExeType = kExeTypeElfX86;
    static constexpr const char* kExeTypeString = "ELF x86";
    using Rel32Finder = Rel32FinderX86;
};

struct Elf64IntelTraits : Elf64Layout
{
    static constexpr uint16_t kMachine = 62;
    static constexpr uint32_t kRelativeType = 8;
    static constexpr ExecutableType kExeType = kExeTypeElfX64;
    static constexpr const char* kExeTypeString = "ELF x64";
    using Rel32Finder = Rel32FinderX64;
};

struct ElfAArch32Traits : Elf32Layout
{
    static constexpr uint16_t kMachine = 40;
    static constexpr uint32_t kRelativeType = 23;
    static constexpr ExecutableType kExeType = kExeTypeElfAArch32;
    static constexpr const char* kExeTypeString = "ELF ARM";
};

struct ElfAArch64Traits : Elf64Layout
{
    static constexpr uint16_t kMachine = 183;
    static constexpr uint32_t kRelativeType = 1027;
    static constexpr ExecutableType kExeType = kExeTypeElfAArch64;
    static constexpr const char* kExeTypeString = "ELF ARM64";
};

// The fields of one section header that the parser uses.
struct ElfSection
{
    uint32_t sh_type;
    // Address-sized fields are 64 bits wide for both ELF classes, so one struct serves 32-bit
    // headers as well, with their values widened.
    uint64_t sh_flags;
    uint64_t sh_addr;
    uint64_t sh_offset;
    uint64_t sh_size;
    uint64_t sh_entsize;
};

// The values are single bits meant to be combined, which is why verdicts are stored as int32_t: a
// section that is safe, maps addresses and bounds the image has 1 + 2 + 4 = 7. Test them with a
// mask, not with equality.
enum ElfSectionVerdict : int32_t
{
    kSectionSafe = 1,
    kSectionMapsAddresses = 2,
    kSectionBoundsImage = 4,
    kSectionHoldsReferences = 8,
};

// Lies 0xFFFF below kOffsetBound (0x7FFFFFFF), so a value under this limit is also under the
// general bound for offsets.
constexpr uint32_t kSectionLimit = 0x7FFF0000;

// Abstract, because both rel32 hooks are pure virtual. The accessors return references to members
// and compute nothing, so they show only what has been stored so far and stay valid only as long
// as the disassembler.
template <typename Traits>
class DisassemblerElf : public Disassembler
{
public:
    ExecutableType TypeCode() const override { return Traits::kExeType; }
    std::string TypeName() const override { return Traits::kExeTypeString; }
    bool ParseImage(ConstBufferView image) override;

    std::unique_ptr<ReferenceReader> MakeReadRelocs(offset_t lo, offset_t hi) const;
    std::unique_ptr<ReferenceWriter> MakeWriteRelocs(MutableBufferView image) const;
    std::unique_ptr<ReferenceReader> MakeReadAbs32(offset_t lo, offset_t hi) const;
    std::unique_ptr<ReferenceWriter> MakeWriteAbs32(MutableBufferView image) const;

    const AddressTranslator& translator() const { return m_translator; }
    const std::deque<offset_t>& abs32_locations() const { return m_abs32_locations; }
    const std::vector<int32_t>& section_verdicts() const { return m_section_verdicts; }
    const std::vector<ElfRelocSection>& reloc_sections() const { return m_reloc_sections; }

protected:
    // Finds the rel32 references of one code section.
    virtual void ScanCodeSection(const ElfSection& section) = 0;
    // Finishes the rel32 location lists after all scans.
    virtual void SortRel32Locations() = 0;

    uint16_t m_section_count = 0;
    uint16_t m_segment_count = 0;
    std::vector<ElfSection> m_sections;
    std::vector<int32_t> m_section_verdicts;
    AddressTranslator m_translator;
    std::vector<ElfRelocSection> m_reloc_sections;
    std::vector<ElfSection> m_code_sections;
    std::deque<offset_t> m_abs32_locations;
};

// The base class depends on Traits, so inherited members need this-> or a qualified name inside
// these methods; a bare m_translator would not be found.
template <typename Traits>
class DisassemblerElfIntel : public DisassemblerElf<Traits>
{
public:
    std::vector<ReferenceGroupInfo> DescribeReferenceGroups() const override;
    std::unique_ptr<ReferenceReader> MakeReadRel32(offset_t lo, offset_t hi) const;
    std::unique_ptr<ReferenceWriter> MakeWriteRel32(MutableBufferView image) const;
    const std::deque<offset_t>& rel32_locations() const { return m_rel32_locations; }

protected:
    void ScanCodeSection(const ElfSection& section) override;
    void SortRel32Locations() override;

private:
    std::deque<offset_t> m_rel32_locations;
};

template <typename Traits>
class DisassemblerElfArm : public DisassemblerElf<Traits>
{
public:
    // The locations of one address type's branches.
    const std::deque<offset_t>& rel32_locations(uint8_t addr_type) const
    {
        // The index is not range-checked by the vector, so addr_type must be below the number of
        // lists.
        return m_rel32_location_lists[addr_type];
    }

    // AddrTraits appears in no parameter and cannot be deduced, so callers must name it
    // explicitly, once for each address type they want to read or write.
    template <typename AddrTraits>
    std::unique_ptr<ReferenceReader> MakeReadRel32(offset_t lo, offset_t hi) const;
    template <typename AddrTraits>
    std::unique_ptr<ReferenceWriter> MakeWriteRel32(MutableBufferView image) const;
    template <typename AddrTraits>
    std::unique_ptr<ReferenceMixer> MakeMixRel32(ConstBufferView old_image,
                                                 ConstBufferView new_image) const;

protected:
    void ScanCodeSection(const ElfSection& section) override;
    void SortRel32Locations() override;
    // The caller owns the returned finder.
    virtual std::unique_ptr<Rel32Finder> CreateRel32Finder(const ElfSection& section) = 0;
    // Target RVA and address type of the finder's last candidate.
    virtual void LastCandidate(const Rel32Finder& finder, offset_t* location, rva_t* target,
                               uint8_t* type) const = 0;

    std::vector<std::deque<offset_t>> m_rel32_location_lists;
};

// 32-bit ARM code can be in ARM or Thumb2 encoding, so a decision per section is needed here that
// the AArch64 class does not have.
class DisassemblerElfAArch32 : public DisassemblerElfArm<ElfAArch32Traits>
{
public:
    DisassemblerElfAArch32();
    std::vector<ReferenceGroupInfo> DescribeReferenceGroups() const override;

    // True when a section of 4-byte words is taken for Thumb2 code.
    bool IsThumb2Section(const ElfSection& section) const;

protected:
    std::unique_ptr<Rel32Finder> CreateRel32Finder(const ElfSection& section) override;
    void LastCandidate(const Rel32Finder& finder, offset_t* location, rva_t* target,
                       uint8_t* type) const override;
};

class DisassemblerElfAArch64 : public DisassemblerElfArm<ElfAArch64Traits>
{
public:
    DisassemblerElfAArch64();
    std::vector<ReferenceGroupInfo> DescribeReferenceGroups() const override;

protected:
    std::unique_ptr<Rel32Finder> CreateRel32Finder(const ElfSection& section) override;
    void LastCandidate(const Rel32Finder& finder, offset_t* location, rva_t* target,
                       uint8_t* type) const override;
};

using DisassemblerElfX86 = DisassemblerElfIntel<Elf32IntelTraits>;
using DisassemblerElfX64 = DisassemblerElfIntel<Elf64IntelTraits>;

} // namespace trellis
