// ELF parsing and the ELF reference factories. Every header field is outside
// input: each read is bounded before it is made, and sizes are compared in 64
// bits so that no sum wraps.
// Depends on the ELF disassemblers' header, relocations and rel32 components.
#include "trellis/components/trellis/disassembler_elf.hh"

#include "trellis/base/strings/string_printf.hh"
#include "trellis/components/trellis/rel32_utils.hh"

#include <algorithm>

namespace trellis
{

namespace
{

// Widens a 32-bit ELF field to 64 bits, so that the parsing code is the same for both classes and
// does its range checks in one type. The caller has already bounded pos.
template <typename Traits>
uint64_t ReadAddress(ConstBufferView image, uint64_t pos)
{
    if constexpr (Traits::kAddressWidth == 8)
        return image.read<uint64_t>(pos);
    else
        return image.read<uint32_t>(pos);
}

// Only sh_type has the same offset in both classes; in ELF64 the flags, address, offset and sizes
// are eight bytes wide, which moves every field after them. The caller makes sure that the whole
// header lies in the image.
template <typename Traits>
ElfSection ReadSection(ConstBufferView image, uint64_t header)
{
    ElfSection section{};
    section.sh_type = image.read<uint32_t>(header + 4);
    if constexpr (Traits::kAddressWidth == 8)
    {
        section.sh_flags = image.read<uint64_t>(header + 8);
        section.sh_addr = image.read<uint64_t>(header + 16);
        section.sh_offset = image.read<uint64_t>(header + 24);
        section.sh_size = image.read<uint64_t>(header + 32);
        section.sh_entsize = image.read<uint64_t>(header + 56);
    }
    else
    {
        section.sh_flags = image.read<uint32_t>(header + 8);
        section.sh_addr = image.read<uint32_t>(header + 12);
        section.sh_offset = image.read<uint32_t>(header + 16);
        section.sh_size = image.read<uint32_t>(header + 20);
        section.sh_entsize = image.read<uint32_t>(header + 36);
    }
    return section;
}

constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShtRel = 9;
constexpr uint64_t kShfExecinstr = 0x4;
constexpr uint64_t kShfTls = 0x400;

// Returns a set of kSection flags that says what the section may be used for. A result of 0 does
// not merely skip the section: ParseImage then rejects the whole image.
int32_t JudgeSection(const ElfSection& section, uint64_t image_size)
{
    // The address is compared first, so the subtraction on the right cannot wrap below zero. The
    // file range is tested the same way: with an image of 1000 bytes, offset 900 and size 200, the
    // size exceeds the remaining 100 and the section is refused.
    if (section.sh_addr > kSectionLimit || section.sh_size > kSectionLimit - section.sh_addr)
        return 0;
    // A NOBITS section occupies no bytes in the file, so its offset and size may lie beyond the
    // end of the image and are held only to the general limit.
    const uint64_t limit = section.sh_type == kShtNobits ? kSectionLimit : image_size;
    if (section.sh_offset > limit || section.sh_size > limit - section.sh_offset) return 0;
    // Empty sections and those without an address, such as debug data, are accepted but map
    // nothing, do not extend the image and are not searched for references.
    if (section.sh_size == 0 || section.sh_addr == 0) return kSectionSafe;
    // Thread-local NOBITS data takes no room in the normal address space, and its range may
    // coincide with that of the following section. Mapping it would give the same addresses two
    // meanings.
    if (section.sh_type == kShtNobits)
        return (section.sh_flags & kShfTls) ? kSectionSafe : kSectionSafe | kSectionMapsAddresses;
    return kSectionSafe | kSectionMapsAddresses | kSectionBoundsImage | kSectionHoldsReferences;
}

} // namespace

// The steps depend on each other: the headers give the sections, the sections give the address
// translator and the image bound, relocations need both, abs32 locations come from relocations,
// and the rel32 scan avoids the abs32 bodies. Results are appended to the member lists, so one
// object parses one image.
template <typename Traits>
bool DisassemblerElf<Traits>::ParseImage(ConstBufferView image)
{
    m_image = image;
    const uint64_t size = image.size();
    // Keeps each file offset within 32 bits, so the later casts of checked offsets to offset_t
    // lose nothing.
    if (size >= (uint64_t{1} << 32)) return false;

    // ELF header.
    if (size < 4 || image[0] != 0x7F || image[1] != 'E' || image[2] != 'L' || image[3] != 'F')
        return false;
    if (size < Traits::kHeaderSize) return false;
    // The second test accepts little-endian files only, which matches how the fields are read.
    if (image[4] != Traits::kElfClass || image[5] != 1) return false;
    // Clearing the low bit accepts types 2 (executable) and 3 (shared object) in one test: both
    // become 2, while 1 (relocatable) becomes 0 and 4 (core) stays 4.
    if ((image.read<uint16_t>(16) & ~1u) != 2) return false;
    if (image.read<uint32_t>(20) != 1 || image[6] != 1) return false;
    if (image.read<uint16_t>(18) != Traits::kMachine) return false;
    const bool wide = Traits::kAddressWidth == 8;
    const uint64_t e_phoff = ReadAddress<Traits>(image, wide ? 32 : 28);
    const uint64_t e_shoff = ReadAddress<Traits>(image, wide ? 40 : 32);
    const uint16_t e_phnum = image.read<uint16_t>(wide ? 56 : 44);
    const uint16_t e_shentsize = image.read<uint16_t>(wide ? 58 : 46);
    const uint16_t e_shnum = image.read<uint16_t>(wide ? 60 : 48);
    const uint16_t e_shstrndx = image.read<uint16_t>(wide ? 62 : 50);
    // The table is walked with the constant entry size, so a header that declares another size
    // would make every entry after the first be read from the wrong place.
    if (e_shentsize != Traits::kSectionHeaderSize) return false;

    // Section and program header tables.
    const uint64_t section_table = std::min(e_shoff, size);
    // The table start was clamped to the image size, so the subtraction below cannot wrap. With a
    // size of 1000 and e_shoff 5000 the start is 1000, nothing remains, and a table with any entry
    // is refused.
    const uint64_t section_table_size = uint64_t{e_shnum} * Traits::kSectionHeaderSize;
    if (section_table_size > size - section_table) return false;
    const uint64_t program_table = std::min(e_phoff, size);
    const uint64_t program_table_size = uint64_t{e_phnum} * Traits::kProgramHeaderSize;
    if (program_table_size > size - program_table) return false;
    m_section_count = e_shnum;
    m_segment_count = e_phnum;
    for (uint32_t i = 0; i < e_shnum; ++i)
        m_sections.push_back(
            ReadSection<Traits>(image, section_table + uint64_t{i} * Traits::kSectionHeaderSize));

    // Section name table.
    if (e_shstrndx >= e_shnum) return false;
    // The index test above also turns away images without sections, since no index is below zero.
    // From here on m_sections is not empty.
    const ElfSection& names = m_sections[e_shstrndx];
    if (names.sh_size != 0)
    {
        // The sections have not been judged yet, so the range is checked here. The last byte must
        // be zero so that a name starting anywhere in the table ends inside it; the size test
        // above keeps the minus one from wrapping.
        const uint64_t start = std::min(names.sh_offset, size);
        if (names.sh_size > size - start || image[start + names.sh_size - 1] != 0) return false;
    }

    // Collects the furthest end of anything the headers describe. It starts with the two header
    // tables and grows with segments and sections; bytes after it are cut off the image below.
    uint64_t bound =
        std::max(section_table + section_table_size, program_table + program_table_size);
    for (uint32_t i = 0; i < e_phnum; ++i)
    {
        const uint64_t header = program_table + uint64_t{i} * Traits::kProgramHeaderSize;
        const uint64_t p_offset = ReadAddress<Traits>(image, header + (wide ? 8 : 4));
        const uint64_t p_filesz = ReadAddress<Traits>(image, header + (wide ? 32 : 16));
        // Both values are known to be below 2^32 before they are added, so the 64-bit sum cannot
        // wrap.
        if (p_offset >= (uint64_t{1} << 32) || p_filesz >= (uint64_t{1} << 32) ||
            p_offset + p_filesz >= (uint64_t{1} << 32))
            return false;
        if (p_offset > size || p_filesz > size - p_offset) return false;
        bound = std::max(bound, p_offset + p_filesz);
    }

    std::vector<AddressTranslator::Unit> units;
    for (const ElfSection& section : m_sections)
    {
        // Stored in step with m_sections: the verdict at index i belongs to section i, which the
        // loop that collects relocation and code sections relies on.
        const int32_t verdict = JudgeSection(section, size);
        m_section_verdicts.push_back(verdict);
        if (!(verdict & kSectionSafe)) return false;
        if (verdict & kSectionMapsAddresses)
        {
            // File size and memory size are both sh_size, and sh_addr is used as the RVA as it
            // stands, without subtracting an image base.
            units.push_back({static_cast<offset_t>(section.sh_offset),
                             static_cast<offset_t>(section.sh_size),
                             static_cast<rva_t>(section.sh_addr),
                             static_cast<rva_t>(section.sh_size)});
        }
        // NOBITS sections lack this flag, so they cannot push the bound past the real bytes. For
        // the others the end was checked against the image size, so the cast keeps its value.
        if (verdict & kSectionBoundsImage)
            bound = std::max<uint64_t>(
                bound, static_cast<uint32_t>(section.sh_offset + section.sh_size));
    }
    if (m_translator.Initialize(std::move(units)) != AddressTranslator::kSuccess) return false;
    // Each part of the bound was checked against the input size, so this can only shorten the
    // view. It comes before any reference is read, so no location can lie in the bytes cut off.
    m_image.shrink(static_cast<size_t>(bound));

    for (size_t i = 0; i < m_sections.size(); ++i)
    {
        if (!(m_section_verdicts[i] & kSectionHoldsReferences)) continue;
        const ElfSection& section = m_sections[i];
        // The entry size must fit the section type. A relocation section with another entry size
        // is left out, but does not make the image fail.
        if ((section.sh_type == kShtRela && section.sh_entsize == Traits::kRelaEntrySize) ||
            (section.sh_type == kShtRel && section.sh_entsize == Traits::kRelEntrySize))
        {
            m_reloc_sections.push_back({section.sh_offset, section.sh_size,
                                        static_cast<uint32_t>(section.sh_entsize)});
        }
        else if (section.sh_type == kShtProgbits && (section.sh_flags & kShfExecinstr))
        {
            m_code_sections.push_back(section);
        }
    }
    // Sorted by file offset so that relocations can be read in ascending location order, as a
    // ReferenceReader must deliver them.
    std::stable_sort(m_reloc_sections.begin(), m_reloc_sections.end(),
                     [](const ElfRelocSection& a, const ElfRelocSection& b)
                     { return a.file_offset < b.file_offset; });
    // The ARM scan finds the section that holds a branch target by binary search on sh_offset,
    // which needs this order.
    std::stable_sort(m_code_sections.begin(), m_code_sections.end(),
                     [](const ElfSection& a, const ElfSection& b)
                     { return a.sh_offset < b.sh_offset; });

    {
        std::unique_ptr<ReferenceReader> relocs =
            MakeReadRelocs(0, static_cast<offset_t>(m_image.size()));
        // What a relocation points at is itself a field holding an absolute address, so the target
        // of the relocation becomes the location of an abs32 reference.
        while (std::optional<Reference> reference = relocs->NextReference())
            m_abs32_locations.push_back(reference->target);
    }
    // Relocations arrive in the order of their own locations, which says nothing about the order
    // of their targets.
    std::sort(m_abs32_locations.begin(), m_abs32_locations.end());
    // The base is 0 because section addresses serve directly as RVAs: a stored address of 0x8000
    // is RVA 0x8000. The abs32 reader and writer below pass the same base and must agree with it.
    const AbsoluteAddress address{Traits::kAddressWidth, 0};
    if (size_t removed = DropUntranslatableAbs32(m_image, address, m_translator, &m_abs32_locations))
        TRELLIS_LOG(WARNING) << "Removed " << removed << " untranslatable abs32 references.";
    if (size_t removed = DropOverlappingAbs32(Traits::kAddressWidth, &m_abs32_locations))
        TRELLIS_LOG(WARNING) << "Removed " << removed
                             << " abs32 references with overlapping bodies.";
    m_abs32_locations.shrink_to_fit();

    // Runs only after the abs32 list is final, because the scan leaves out the bytes those
    // references occupy. Sorting follows once, after all sections have added their locations.
    for (const ElfSection& section : m_code_sections) ScanCodeSection(section);
    SortRel32Locations();
    return true;
}

// Also used by ParseImage itself, to find the abs32 locations, so it must work as soon as the
// translator and the relocation sections are ready. An inverted range is turned into an empty one
// by raising hi to lo.
template <typename Traits>
std::unique_ptr<ReferenceReader> DisassemblerElf<Traits>::MakeReadRelocs(offset_t lo,
                                                                        offset_t hi) const
{
    if (m_reloc_sections.empty()) return std::make_unique<EmptyReferenceReader>();
    return std::make_unique<RelocReaderElf>(m_image, Traits::kAddressWidth, Traits::kRelativeType,
                                            m_reloc_sections, lo, std::max(lo, hi), m_translator);
}

// Writes into the image it is given, not into m_image, but translates targets with the sections of
// this parsed image.
template <typename Traits>
std::unique_ptr<ReferenceWriter> DisassemblerElf<Traits>::MakeWriteRelocs(
    MutableBufferView image) const
{
    return std::make_unique<RelocWriterElf>(image, Traits::kAddressWidth, m_translator);
}

// The Win32 reader serves ELF as well, because with a base of 0 the stored address is the RVA. As
// with relocations, hi is raised to lo when the range is inverted.
template <typename Traits>
std::unique_ptr<ReferenceReader> DisassemblerElf<Traits>::MakeReadAbs32(offset_t lo,
                                                                       offset_t hi) const
{
    return std::make_unique<Abs32ReaderWin32>(
        Abs32RvaExtractorWin32(m_image, {Traits::kAddressWidth, 0}, m_abs32_locations, lo,
                               std::max(lo, hi)),
        m_translator);
}

template <typename Traits>
std::unique_ptr<ReferenceWriter> DisassemblerElf<Traits>::MakeWriteAbs32(
    MutableBufferView image) const
{
    return std::make_unique<Abs32WriterWin32>(image, AbsoluteAddress{Traits::kAddressWidth, 0},
                                              m_translator);
}

// x86 and x64.

template <typename Traits>
std::vector<ReferenceGroupInfo> DisassemblerElfIntel<Traits>::DescribeReferenceGroups() const
{
    // The position in the vector must equal the type tag, the second value of each entry. Each
    // type has a pool of its own, and the mixer is left empty. The lambdas capture this, so the
    // groups are usable only while the disassembler lives.
    std::vector<ReferenceGroupInfo> groups(3);
    groups[0] = {Traits::kAddressWidth, 0, 0,
                 [this](offset_t lo, offset_t hi) { return this->MakeReadRelocs(lo, hi); },
                 [this](MutableBufferView image) { return this->MakeWriteRelocs(image); }, {}};
    groups[1] = {Traits::kAddressWidth, 1, 1,
                 [this](offset_t lo, offset_t hi) { return this->MakeReadAbs32(lo, hi); },
                 [this](MutableBufferView image) { return this->MakeWriteAbs32(image); }, {}};
    groups[2] = {4, 2, 2, [this](offset_t lo, offset_t hi) { return MakeReadRel32(lo, hi); },
                 [this](MutableBufferView image) { return MakeWriteRel32(image); }, {}};
    return groups;
}

// Collects rel32 locations from one section. A candidate is kept if its target has an RVA in a
// mapped unit and, for instructions that may not leave their section, lies within this one.
template <typename Traits>
void DisassemblerElfIntel<Traits>::ScanCodeSection(const ElfSection& section)
{
    const rva_t start_rva = static_cast<rva_t>(section.sh_addr);
    const rva_t end_rva = static_cast<rva_t>(section.sh_addr + section.sh_size);
    const offset_t begin = static_cast<offset_t>(section.sh_offset);
    const offset_t end = static_cast<offset_t>(section.sh_offset + section.sh_size);
    // Yields the stretches between abs32 bodies, so that bytes of an absolute address are not
    // taken for an instruction with a relative operand.
    Abs32GapFinder gaps(begin, end, this->m_abs32_locations, Traits::kAddressWidth);
    typename Traits::Rel32Finder finder(this->m_image, this->m_translator);
    // Remembers the unit of the last target found. Neighbouring branches often lead to the same
    // section, so this saves a search in the translator for many of them.
    const AddressTranslator::Unit* cached = nullptr;
    while (std::optional<Abs32GapFinder::Gap> gap = gaps.GetNext())
    {
        finder.SetRegion(gap->begin, gap->end);
        while (finder.FindNext())
        {
            const Rel32FinderIntel::Result& rel32 = finder.GetRel32();
            if (rel32.target_rva == kInvalidRva) continue;
            if (!cached || !cached->CoversRva(rel32.target_rva))
            {
                const AddressTranslator::Unit* unit = this->m_translator.RvaToUnit(rel32.target_rva);
                if (!unit) continue;
                cached = unit;
            }
            // The end is exclusive: for a section at 0x1000 of size 0x1000, target 0x1FFF is kept
            // and 0x2000 is dropped.
            if (!rel32.can_point_outside_section &&
                (rel32.target_rva < start_rva || rel32.target_rva >= end_rva))
                continue;
            // Called only after all tests have passed; for a rejected candidate the loop goes on
            // without telling the finder that it was used.
            finder.Accept();
            m_rel32_locations.push_back(rel32.location);
        }
    }
}

template <typename Traits>
void DisassemblerElfIntel<Traits>::SortRel32Locations()
{
    m_rel32_locations.shrink_to_fit();
    // MakeReadRel32 searches this list with lower_bound, which gives wrong results on unsorted
    // data.
    std::sort(m_rel32_locations.begin(), m_rel32_locations.end());
}

template <typename Traits>
std::unique_ptr<ReferenceReader> DisassemblerElfIntel<Traits>::MakeReadRel32(offset_t lo,
                                                                            offset_t hi) const
{
    // Starts at the first location not below lo: with locations 10, 20 and 30 and lo 15, reading
    // begins at 20. The upper limit is left to the reader. It receives iterators into the member
    // list, so the list must not change while a reader is in use.
    auto cursor = std::lower_bound(m_rel32_locations.begin(), m_rel32_locations.end(), lo);
    return std::make_unique<Rel32ReaderX86>(this->m_image, this->m_translator, hi, cursor,
                                            m_rel32_locations.cend());
}

template <typename Traits>
std::unique_ptr<ReferenceWriter> DisassemblerElfIntel<Traits>::MakeWriteRel32(
    MutableBufferView image) const
{
    return std::make_unique<Rel32WriterX86>(image, this->m_translator);
}

// ARM and AArch64.

template <typename Traits>
template <typename AddrTraits>
std::unique_ptr<ReferenceReader> DisassemblerElfArm<Traits>::MakeReadRel32(offset_t lo,
                                                                          offset_t hi) const
{
    // Each branch encoding has its own sorted list, so a reader for one type never has to skip
    // locations of another.
    const std::deque<offset_t>& list = m_rel32_location_lists[AddrTraits::addr_type];
    auto cursor = std::lower_bound(list.begin(), list.end(), lo);
    return std::make_unique<Rel32ReaderArm<AddrTraits>>(this->m_image, this->m_translator, hi,
                                                        cursor, list.cend());
}

template <typename Traits>
template <typename AddrTraits>
std::unique_ptr<ReferenceWriter> DisassemblerElfArm<Traits>::MakeWriteRel32(
    MutableBufferView image) const
{
    return std::make_unique<Rel32WriterArm<AddrTraits>>(image, this->m_translator);
}

template <typename Traits>
template <typename AddrTraits>
std::unique_ptr<ReferenceMixer> DisassemblerElfArm<Traits>::MakeMixRel32(
    ConstBufferView old_image, ConstBufferView new_image) const
{
    // Works on the two images passed in and uses nothing parsed by this object.
    return std::make_unique<Rel32MixerArm<AddrTraits>>(old_image, new_image);
}

// Like the Intel scan it searches the gaps between abs32 bodies, but the target test differs: a
// branch may lead to another section, as long as that section is one of the collected code
// sections.
template <typename Traits>
void DisassemblerElfArm<Traits>::ScanCodeSection(const ElfSection& section)
{
    const offset_t begin = static_cast<offset_t>(section.sh_offset);
    const offset_t end = static_cast<offset_t>(section.sh_offset + section.sh_size);
    Abs32GapFinder gaps(begin, end, this->m_abs32_locations, Traits::kAddressWidth);
    std::unique_ptr<Rel32Finder> finder = CreateRel32Finder(section);
    RvaToOffsetCache target_cache(this->m_translator);
    const std::vector<ElfSection>& code = this->m_code_sections;
    while (std::optional<Abs32GapFinder::Gap> gap = gaps.GetNext())
    {
        finder->SetRegion(gap->begin, gap->end);
        while (finder->FindNext())
        {
            offset_t location = 0;
            rva_t target_rva = 0;
            uint8_t type = 0;
            // The finders for AArch32 and AArch64 have different result types, so the subclass
            // that created the finder also unpacks its result.
            LastCandidate(*finder, &location, &target_rva, &type);
            if (!target_cache.IsValid(target_rva)) continue;
            // The code sections are sorted and searched by file offset, so the target is converted
            // from an RVA before the lookup.
            const offset_t target = target_cache.Convert(target_rva);
            if (target == kInvalidOffset) continue;
            // Finds the first code section that starts after the target; the one before it is the
            // candidate holder. With sections at 0x100 (size 0x50) and 0x200, target 0x180 finds
            // the second, steps back to the first and fails, because 0x80 is not below 0x50.
            auto after = std::upper_bound(code.begin(), code.end(), target,
                                          [](offset_t value, const ElfSection& s)
                                          { return value < s.sh_offset; });
            if (after == code.begin()) continue;
            const ElfSection& holder = *(after - 1);
            // The holder starts at or before the target, so the subtraction cannot wrap.
            if (target - holder.sh_offset >= holder.sh_size) continue;
            finder->Accept();
            // The type is used as an index without a check; the constructors size the lists to the
            // number of types of their translator.
            m_rel32_location_lists[type].push_back(location);
        }
    }
}

template <typename Traits>
void DisassemblerElfArm<Traits>::SortRel32Locations()
{
    for (std::deque<offset_t>& list : m_rel32_location_lists)
    {
        std::sort(list.begin(), list.end());
        list.shrink_to_fit();
    }
}

// AArch32.

DisassemblerElfAArch32::DisassemblerElfAArch32()
{
    // Must happen before ParseImage, whose scan adds to these lists by index.
    m_rel32_location_lists.resize(AArch32Rel32Translator::kNumAddrType);
}

std::vector<ReferenceGroupInfo> DisassemblerElfAArch32::DescribeReferenceGroups() const
{
    // Entry i must have tag i. The branch groups take tags 2 to 6 and all share pool 2, while
    // relocations and abs32 keep pools of their own.
    std::vector<ReferenceGroupInfo> groups;
    groups.push_back({4, 0, 0, [this](offset_t lo, offset_t hi) { return MakeReadRelocs(lo, hi); },
                      [this](MutableBufferView image) { return MakeWriteRelocs(image); }, {}});
    groups.push_back({4, 1, 1, [this](offset_t lo, offset_t hi) { return MakeReadAbs32(lo, hi); },
                      [this](MutableBufferView image) { return MakeWriteAbs32(image); }, {}});
    // The address type is a template argument of the lambda, hence the explicit operator() calls
    // below. The stored lambdas capture only this and none of the locals, so they stay valid after
    // the function returns.
    auto add = [&]<typename AddrTraits>(uint32_t width)
    {
        groups.push_back(
            {width, static_cast<uint8_t>(2 + AddrTraits::addr_type), 2,
             [this](offset_t lo, offset_t hi) { return MakeReadRel32<AddrTraits>(lo, hi); },
             [this](MutableBufferView image) { return MakeWriteRel32<AddrTraits>(image); },
             [this](ConstBufferView old_image, ConstBufferView new_image)
             { return MakeMixRel32<AddrTraits>(old_image, new_image); }});
    };
    // These calls must follow the order of AddrType: A24 lands at index 2 with tag 2, and T24 at
    // index 6 with tag 6.
    add.operator()<AArch32A24Traits>(4);
    add.operator()<AArch32T8Traits>(2);
    add.operator()<AArch32T11Traits>(2);
    add.operator()<AArch32T20Traits>(4);
    add.operator()<AArch32T24Traits>(4);
    return groups;
}

// Guesses the instruction set of a section from its bytes. ARM code consists of aligned 4-byte
// words, so an address or size that is not a multiple of 4 already decides for Thumb2.
bool DisassemblerElfAArch32::IsThumb2Section(const ElfSection& section) const
{
    if (section.sh_addr % 4 != 0 || section.sh_size % 4 != 0) return true;
    uint64_t total = 0, arm = 0;
    for (uint64_t p = section.sh_offset; p + 4 <= section.sh_offset + section.sh_size; p += 4)
    {
        ++total;
        // In a little-endian word the byte at p + 3 is the highest, and its upper four bits are
        // the condition of an ARM instruction. The value 0xE means unconditional, which is common
        // in ARM code.
        if ((m_image[p + 3] & 0xF0) == 0xE0) ++arm;
    }
    if (total == 0) return true;
    TRELLIS_LOG(INFO) << "Section scan: " << arm << " / " << total << " => "
                      << base::StringPrintf("%.2f", static_cast<double>(arm) * 100.0 /
                                                        static_cast<double>(total))
                      << "%";
    // Of 100 words, 39 with that condition give Thumb2 and 45 give ARM.
    return static_cast<double>(arm) < 0.4 * static_cast<double>(total);
}

std::unique_ptr<Rel32Finder> DisassemblerElfAArch32::CreateRel32Finder(const ElfSection& section)
{
    // The choice holds for the whole section, so a section that mixes both instruction sets is
    // searched as one of them.
    return std::make_unique<Rel32FinderAArch32>(m_image, m_translator, IsThumb2Section(section));
}

void DisassemblerElfAArch32::LastCandidate(const Rel32Finder& finder, offset_t* location,
                                           rva_t* target, uint8_t* type) const
{
    // The cast is unchecked and relies on the finder coming from CreateRel32Finder of this same
    // class. If that function returns another finder type, this one has to change with it.
    const auto& rel32 = static_cast<const Rel32FinderAArch32&>(finder).GetRel32();
    *location = rel32.location;
    *target = rel32.target_rva;
    *type = rel32.type;
}

// AArch64.

DisassemblerElfAArch64::DisassemblerElfAArch64()
{
    m_rel32_location_lists.resize(AArch64Rel32Translator::kNumAddrType);
}

std::vector<ReferenceGroupInfo> DisassemblerElfAArch64::DescribeReferenceGroups() const
{
    std::vector<ReferenceGroupInfo> groups;
    groups.push_back({8, 0, 0, [this](offset_t lo, offset_t hi) { return MakeReadRelocs(lo, hi); },
                      [this](MutableBufferView image) { return MakeWriteRelocs(image); }, {}});
    groups.push_back({8, 1, 1, [this](offset_t lo, offset_t hi) { return MakeReadAbs32(lo, hi); },
                      [this](MutableBufferView image) { return MakeWriteAbs32(image); }, {}});
    // Takes no width, unlike the AArch32 version, because each AArch64 branch is a 4-byte word.
    auto add = [&]<typename AddrTraits>()
    {
        groups.push_back(
            {4, static_cast<uint8_t>(2 + AddrTraits::addr_type), 2,
             [this](offset_t lo, offset_t hi) { return MakeReadRel32<AddrTraits>(lo, hi); },
             [this](MutableBufferView image) { return MakeWriteRel32<AddrTraits>(image); },
             [this](ConstBufferView old_image, ConstBufferView new_image)
             { return MakeMixRel32<AddrTraits>(old_image, new_image); }});
    };
    // In the order of AddrType again, giving tags 2, 3 and 4 at the same indexes.
    add.operator()<AArch64Immd14Traits>();
    add.operator()<AArch64Immd19Traits>();
    add.operator()<AArch64Immd26Traits>();
    return groups;
}

std::unique_ptr<Rel32Finder> DisassemblerElfAArch64::CreateRel32Finder(const ElfSection&)
{
    // AArch64 code has a single instruction set, so the section needs no inspection and the
    // parameter stays unused.
    return std::make_unique<Rel32FinderAArch64>(m_image, m_translator);
}

void DisassemblerElfAArch64::LastCandidate(const Rel32Finder& finder, offset_t* location,
                                           rva_t* target, uint8_t* type) const
{
    // Valid only for the finder type created just above, as in the AArch32 class.
    const auto& rel32 = static_cast<const Rel32FinderAArch64&>(finder).GetRel32();
    *location = rel32.location;
    *target = rel32.target_rva;
    *type = rel32.type;
}

// The template members are defined in this source file, so other files can link to them only for
// the traits listed here. A new ELF machine needs an entry for the base class and one for its
// Intel or ARM layer.
template class DisassemblerElf<Elf32IntelTraits>;
template class DisassemblerElf<Elf64IntelTraits>;
template class DisassemblerElf<ElfAArch32Traits>;
template class DisassemblerElf<ElfAArch64Traits>;
template class DisassemblerElfIntel<Elf32IntelTraits>;
template class DisassemblerElfIntel<Elf64IntelTraits>;
template class DisassemblerElfArm<ElfAArch32Traits>;
template class DisassemblerElfArm<ElfAArch64Traits>;

} // namespace trellis
