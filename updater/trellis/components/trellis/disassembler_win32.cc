// PE header parsing and the lazily built reference tables. Every header field
// is outside input: each read is bounded before it is made.
// Depends on the PE disassembler's header, relocations and rel32 components.
#include "trellis/components/trellis/disassembler_win32.hh"

#include "trellis/components/trellis/rel32_utils.hh"
#include "trellis/components/trellis/reloc_win32.hh"

#include <algorithm>

namespace trellis
{

// Handles a PE image in two stages. ParseImage checks the headers, copies out the section table,
// sets up the RVA translator and trims the image; it has to succeed before readers or writers are
// requested. The reference tables are built later and form a chain: relocations supply the abs32
// locations, and the rel32 scan steps around those abs32 bodies. Each ParseAndStore method sets
// its flag before working, so its table is built at most once, and the readers then walk the
// stored results.
template <typename Traits>
std::vector<ReferenceGroupInfo> DisassemblerWin32<Traits>::DescribeReferenceGroups() const
{
    // The lambdas capture this, so the returned groups must not be used after the disassembler is
    // destroyed.
    std::vector<ReferenceGroupInfo> groups(3);
    groups[0] = {2, 0, 0, [this](offset_t lo, offset_t hi) { return MakeReadRelocs(lo, hi); },
                 [this](MutableBufferView image) { return MakeWriteRelocs(image); }, {}};
    groups[1] = {Traits::kAbsWidth, 1, 1,
                 [this](offset_t lo, offset_t hi) { return MakeReadAbs32(lo, hi); },
                 [this](MutableBufferView image) { return MakeWriteAbs32(image); }, {}};
    groups[2] = {4, 2, 2, [this](offset_t lo, offset_t hi) { return MakeReadRel32(lo, hi); },
                 [this](MutableBufferView image) { return MakeWriteRel32(image); }, {}};
    return groups;
}

// Expects a fresh object: sections are appended to m_sections, and the flags of the lazy tables
// are not reset here.
template <typename Traits>
bool DisassemblerWin32<Traits>::ParseImage(ConstBufferView image)
{
    m_image = image;
    if (image.size() >= (uint64_t{1} << 32)) return false;
    // DOS header and PE signature.
    if (!image.InBounds(0, 64) || image[0] != 'M' || image[1] != 'Z') return false;
    // The 64 bytes checked above cover this read, which ends at 0x3C + 4 = 0x40.
    const uint32_t pe_offset = image.read<uint32_t>(0x3C);
    if (pe_offset % 8 != 0 || pe_offset < 64) return false;
    if (!image.InBounds(pe_offset, 4) || image.read<uint32_t>(pe_offset) != 0x00004550)
        return false;
    // COFF header.
    const uint64_t coff = uint64_t{pe_offset} + 4;
    if (!image.InBounds(coff, 20)) return false;
    const uint16_t section_count = image.read<uint16_t>(coff + 2);
    const uint16_t optional_size = image.read<uint16_t>(coff + 0x10);
    const uint64_t optional = coff + 20;
    // Must come before the directory count is derived below, since a smaller size would make that
    // unsigned subtraction wrap around.
    if (optional_size < Traits::kMinOptionalHeaderSize) return false;
    // Covers all the fixed-offset reads that follow. For x86, directory entry 5 ends at 0x60 + 6 *
    // 8 = 0x90, well inside the 0xE0 bytes checked.
    if (!image.InBounds(optional, Traits::kMinBytesAfterCoff)) return false;
    if (image.read<uint16_t>(optional) != Traits::kMagic) return false;
    const uint32_t directory_count = image.read<uint32_t>(optional + Traits::kDirectoryCountOffset);
    // The declared count has to agree with the header size: for x86, 0xE0 gives (0xE0 - 0x60) / 8
    // = 16 entries. The next check caps the size, so 16 is also the largest count accepted.
    if ((optional_size - Traits::kMinOptionalHeaderSize) / 8 != directory_count) return false;
    if (optional_size >= Traits::kOptionalHeaderSizeLimit || optional_size % 8 != 0) return false;
    // Entry 5, the base relocation directory, is read next, so at least six entries must exist.
    if (directory_count < 6) return false;
    const uint64_t reloc_directory = optional + Traits::kMinOptionalHeaderSize + 5 * 8;
    m_reloc_directory_rva = image.read<uint32_t>(reloc_directory);
    m_reloc_directory_size = image.read<uint32_t>(reloc_directory + 4);

    m_image_base = Traits::kAbsWidth == 8 ? image.read<uint64_t>(optional + Traits::kImageBaseOffset)
                                          : image.read<uint32_t>(optional + Traits::kImageBaseOffset);
    const uint32_t size_of_image = image.read<uint32_t>(optional + 0x38);
    // With the section checks below, this keeps every section's end RVA under kOffsetBound, so
    // adding virtual_address and virtual_size cannot overflow 32 bits.
    if (size_of_image >= kOffsetBound) return false;

    // Section table.
    const uint64_t table = optional + Traits::kMinBytesAfterCoff;
    if (section_count < 1 || !image.InBounds(table, uint64_t{section_count} * 40)) return false;
    std::vector<AddressTranslator::Unit> units;
    uint64_t largest_raw_end = table;
    bool has_code = false;
    uint32_t previous_rva = 0;
    for (uint32_t i = 0; i < section_count; ++i)
    {
        const uint64_t header = table + uint64_t{i} * 40;
        Win32SectionHeader section{image.read<uint32_t>(header + 8), image.read<uint32_t>(header + 12),
                                   image.read<uint32_t>(header + 16),
                                   image.read<uint32_t>(header + 20),
                                   image.read<uint32_t>(header + 36)};
        // Compares by subtraction because the 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would
        // become 0x10 and look valid. The first test keeps the subtraction from going below zero.
        if (section.pointer_to_raw_data > image.size() ||
            section.size_of_raw_data > image.size() - section.pointer_to_raw_data)
            return false;
        if (section.virtual_address >= size_of_image ||
            section.virtual_size > size_of_image - section.virtual_address)
            return false;
        // Sections out of RVA order are only logged, so later code must not assume that m_sections
        // is sorted.
        if (section.virtual_address < previous_rva)
            TRELLIS_LOG(WARNING) << "RVA anomaly found for Section " << i;
        previous_rva = section.virtual_address;
        units.push_back({section.pointer_to_raw_data, section.size_of_raw_data,
                         section.virtual_address, section.virtual_size});
        largest_raw_end = std::max<uint64_t>(
            largest_raw_end, uint64_t{section.pointer_to_raw_data} + section.size_of_raw_data);
        // Both bits, execute and read, must be set; ParseAndStoreRel32 uses the same mask to
        // choose the sections it scans.
        if ((section.characteristics & 0x60000000) == 0x60000000) has_code = true;
        m_sections.push_back(section);
    }
    if (largest_raw_end > image.size() || !has_code) return false;
    if (m_translator.Initialize(std::move(units)) != AddressTranslator::kSuccess) return false;
    // Drops whatever follows the last section's raw data. Offsets inside sections stay valid,
    // since none of them ends beyond largest_raw_end.
    m_image.shrink(static_cast<size_t>(largest_raw_end));
    return true;
}

template <typename Traits>
bool DisassemblerWin32<Traits>::ParseAndStoreRelocBlocks() const
{
    // On repeated calls the stored offset tells the outcome: it stays kInvalidOffset after a
    // failure, so a bad relocation table is not parsed again.
    if (m_has_parsed_relocs) return m_reloc_region_offset != kInvalidOffset;
    m_has_parsed_relocs = true;
    const offset_t offset = m_translator.RvaToOffset(m_reloc_directory_rva);
    if (offset == kInvalidOffset || !m_image.InBounds(offset, m_reloc_directory_size)) return false;
    if (!FindRelocBlocks(m_image, offset, m_reloc_directory_size, &m_reloc_block_offsets))
    {
        // Discards blocks collected before the failure, so no partial list remains.
        m_reloc_block_offsets.clear();
        return false;
    }
    m_reloc_region_offset = offset;
    m_reloc_region_size = m_reloc_directory_size;
    return true;
}

template <typename Traits>
std::unique_ptr<ReferenceReader> DisassemblerWin32<Traits>::MakeReadRelocs(offset_t lo,
                                                                          offset_t hi) const
{
    // Without usable relocations callers still get a reader object and need no null check.
    if (!ParseAndStoreRelocBlocks()) return std::make_unique<EmptyReferenceReader>();
    return std::make_unique<RelocReaderWin32>(
        RelocRvaReaderWin32(m_image, m_reloc_region_offset, m_reloc_region_size,
                            m_reloc_block_offsets, lo, std::max(lo, hi)),
        Traits::kRelocType, Traits::kAbsWidth, m_image, m_translator);
}

template <typename Traits>
std::unique_ptr<ReferenceWriter> DisassemblerWin32<Traits>::MakeWriteRelocs(
    MutableBufferView image) const
{
    if (!ParseAndStoreRelocBlocks()) return std::make_unique<EmptyReferenceWriter>();
    return std::make_unique<RelocWriterWin32>(Traits::kRelocType, image, m_reloc_block_offsets,
                                              m_translator);
}

template <typename Traits>
void DisassemblerWin32<Traits>::ParseAndStoreAbs32() const
{
    if (m_has_parsed_abs32) return;
    m_has_parsed_abs32 = true;
    std::unique_ptr<ReferenceReader> relocs =
        MakeReadRelocs(0, static_cast<offset_t>(m_image.size()));
    // A relocation's target is the place of an absolute address, so the targets of this table
    // become the locations of the next one.
    while (std::optional<Reference> reference = relocs->NextReference())
        m_abs32_locations.push_back(reference->target);
    std::sort(m_abs32_locations.begin(), m_abs32_locations.end());
    const AbsoluteAddress address{Traits::kAbsWidth, m_image_base};
    // Runs on the sorted list and before the overlap pass, so entries that do not translate are
    // gone when neighbours are compared. With a width of 4, locations 0x1000 and 0x1002 overlap.
    if (size_t removed = DropUntranslatableAbs32(m_image, address, m_translator, &m_abs32_locations))
        TRELLIS_LOG(WARNING) << "Removed " << removed << " untranslatable abs32 references.";
    if (size_t removed = DropOverlappingAbs32(Traits::kAbsWidth, &m_abs32_locations))
        TRELLIS_LOG(WARNING) << "Removed " << removed
                             << " abs32 references with overlapping bodies.";
}

template <typename Traits>
std::unique_ptr<ReferenceReader> DisassemblerWin32<Traits>::MakeReadAbs32(offset_t lo,
                                                                         offset_t hi) const
{
    ParseAndStoreAbs32();
    return std::make_unique<Abs32ReaderWin32>(
        Abs32RvaExtractorWin32(m_image, {Traits::kAbsWidth, m_image_base}, m_abs32_locations, lo,
                               std::max(lo, hi)),
        m_translator);
}

template <typename Traits>
std::unique_ptr<ReferenceWriter> DisassemblerWin32<Traits>::MakeWriteAbs32(
    MutableBufferView image) const
{
    return std::make_unique<Abs32WriterWin32>(image, AbsoluteAddress{Traits::kAbsWidth, m_image_base},
                                              m_translator);
}

template <typename Traits>
void DisassemblerWin32<Traits>::ParseAndStoreRel32() const
{
    if (m_has_parsed_rel32) return;
    m_has_parsed_rel32 = true;
    // The gap finder below needs the final abs32 list, so that table has to be complete first.
    ParseAndStoreAbs32();
    RvaToOffsetCache target_cache(m_translator);
    for (const Win32SectionHeader& section : m_sections)
    {
        if ((section.characteristics & 0x60000000) != 0x60000000) continue;
        const offset_t begin = section.pointer_to_raw_data;
        // Scans only bytes that are both in the file and mapped: with a virtual size of 0x1234 and
        // a raw size of 0x1400, the last 0x1CC bytes of padding are left out.
        const offset_t end = begin + std::min(section.virtual_size, section.size_of_raw_data);
        const rva_t section_rva_end = section.virtual_address + section.virtual_size;
        Abs32GapFinder gaps(begin, end, m_abs32_locations, Traits::kAbsWidth);
        typename Traits::Rel32Finder finder(m_image, m_translator);
        while (std::optional<Abs32GapFinder::Gap> gap = gaps.GetNext())
        {
            finder.SetRegion(gap->begin, gap->end);
            while (finder.FindNext())
            {
                const Rel32FinderIntel::Result& rel32 = finder.GetRel32();
                if (!target_cache.IsValid(rel32.target_rva)) continue;
                // Unless the finder allows outside targets, the target must lie in the same
                // section. For a section at RVA 0x1000 of size 0x500, 0x14FF passes and 0x1500 is
                // rejected.
                if (!rel32.can_point_outside_section &&
                    (rel32.target_rva < section.virtual_address ||
                     rel32.target_rva >= section_rva_end))
                    continue;
                // Called only for candidates that passed both tests; rejected ones reach the next
                // FindNext without it.
                finder.Accept();
                m_rel32_locations.push_back(rel32.location);
            }
        }
    }
    // Sections need not be in file order, so the collected locations may not be either, and
    // MakeReadRel32 does a binary search on them.
    std::sort(m_rel32_locations.begin(), m_rel32_locations.end());
}

template <typename Traits>
std::unique_ptr<ReferenceReader> DisassemblerWin32<Traits>::MakeReadRel32(offset_t lo,
                                                                         offset_t hi) const
{
    ParseAndStoreRel32();
    // Starts at the first location not below lo: with locations 0x10, 0x20 and 0x30 and lo = 0x18,
    // reading begins at 0x20. The reader receives iterators into m_rel32_locations, so that list
    // must not change while readers exist.
    auto cursor = std::lower_bound(m_rel32_locations.begin(), m_rel32_locations.end(), lo);
    return std::make_unique<Rel32ReaderX86>(m_image, m_translator, hi, cursor,
                                            m_rel32_locations.cend());
}

template <typename Traits>
std::unique_ptr<ReferenceWriter> DisassemblerWin32<Traits>::MakeWriteRel32(
    MutableBufferView image) const
{
    return std::make_unique<Rel32WriterX86>(image, m_translator);
}

// The member templates are defined in this source file, so other files can link only against the
// variants instantiated here; a new traits struct needs its own line.
template class DisassemblerWin32<Win32X86Traits>;
template class DisassemblerWin32<Win32X64Traits>;

} // namespace trellis
