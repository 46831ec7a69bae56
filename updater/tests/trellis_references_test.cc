// The engine's reference components on small hand-made images: address
// translation, abs32 extraction and clean-up, the gap finder, the x86/x64 and
// ARM finders, the ARM branch encodings, PE and ELF relocations, and the
// writers' refusal of fields that do not fit in their image.
#include "trellis/components/trellis/abs32_utils.hh"
#include "trellis/components/trellis/address_translator.hh"
#include "trellis/components/trellis/arm_utils.hh"
#include "trellis/components/trellis/rel32_finder.hh"
#include "trellis/components/trellis/rel32_utils.hh"
#include "trellis/components/trellis/reloc_elf.hh"
#include "trellis/components/trellis/reloc_win32.hh"
#include "trellis_test_support.hh"

#include <gtest/gtest.h>

#include <memory>

using namespace trellis;
using Unit = AddressTranslator::Unit;

namespace
{

// One identity-mapped unit over [0, size).
AddressTranslator Identity(uint32_t size)
{
    AddressTranslator translator;
    // A unit is written as file offset, size in the file, RVA and size in memory. With equal
    // starts and sizes, an offset and its RVA are the same number, which keeps the expected values
    // below easy to read.
    EXPECT_EQ(translator.Initialize({{0, size, 0, size}}), AddressTranslator::kSuccess);
    return translator;
}

} // namespace

TEST(TrellisTranslator, Statuses)
{
    struct Case
    {
        const char* name;
        // File offset, file size, RVA and memory size of each unit. Both ends of a unit are
        // bounded: 0x7FFFFFFF + 1 and 0x1000 + 0x7FFFF000 each come to 0x80000000 and are refused.
        std::vector<Unit> units;
        AddressTranslator::Status status;
    };
    // Units with the same difference between RVA and offset may overlap and are joined: 0x1000 -
    // 0x400 and 0x1100 - 0x500 are both 0xC00. With another difference, sharing a byte is an
    // overlap and touching is not. In the dangling conflict the differences agree, but the first
    // unit says that RVAs from 0x1100 on have no file bytes while the second gives them some.
    const Case cases[] = {
        {"empty", {}, AddressTranslator::kSuccess},
        {"one", {{0x400, 0x1000, 0x1000, 0x1000}}, AddressTranslator::kSuccess},
        {"offset at bound", {{0x7FFFFFFF, 1, 0, 1}}, AddressTranslator::kErrorBadUnit},
        {"rva size past bound", {{0, 1, 0x1000, 0x7FFFF000}}, AddressTranslator::kErrorBadUnit},
        {"overlapping raw ranges",
         {{0x400, 0x200, 0x1000, 0x200}, {0x500, 0x200, 0x3000, 0x200}},
         AddressTranslator::kErrorOverlap},
        {"overlapping rvas, other difference",
         {{0x400, 0x200, 0x1000, 0x200}, {0x800, 0x200, 0x1100, 0x200}},
         AddressTranslator::kErrorOverlap},
        {"touching rvas, other difference",
         {{0x400, 0x200, 0x1000, 0x200}, {0x800, 0x200, 0x1200, 0x200}},
         AddressTranslator::kSuccess},
        {"same difference merges",
         {{0x400, 0x200, 0x1000, 0x200}, {0x500, 0x200, 0x1100, 0x200}},
         AddressTranslator::kSuccess},
        {"dangling conflict",
         {{0x400, 0x100, 0x1000, 0x300}, {0x480, 0x200, 0x1080, 0x200}},
         AddressTranslator::kErrorDanglingConflict},
        {"duplicates dropped",
         {{0x400, 0x200, 0x1000, 0x200}, {0x400, 0x200, 0x1000, 0x200}},
         AddressTranslator::kSuccess},
        {"fake range too large",
         {{0x40000000, 0x100, 0x40000000, 0x3FFFFFFF}},
         AddressTranslator::kErrorFakeOffsetBeginTooLarge},
    };
    // In the last case file offsets end at 0x40000100 and RVAs at 0x7FFFFFFF. Their sum, where the
    // range of fake offsets would end, is 0xC00000FF and lies past the bound for offsets.
    for (const Case& c : cases)
    {
        AddressTranslator translator;
        EXPECT_EQ(translator.Initialize(c.units), c.status) << c.name;
    }
}

TEST(TrellisTranslator, DanglingRvasMapToFakeOffsets)
{
    AddressTranslator translator;
    // The first unit has 0x1000 bytes in the file and 0x2000 in memory, so RVAs 0x2000 to 0x3000
    // exist without file bytes.
    ASSERT_EQ(translator.Initialize({{0x400, 0x1000, 0x1000, 0x2000}, {0x1400, 0x200, 0x4000, 0x200}}),
              AddressTranslator::kSuccess);
    // Fake offsets start where the last file range ends, 0x1400 + 0x200 = 0x1600, so they cannot
    // collide with real ones.
    EXPECT_EQ(translator.fake_offset_begin(), 0x1600u);
    EXPECT_EQ(translator.RvaToOffset(0x1000), 0x400u);
    // 0x1FFF is the last RVA of this unit with a byte in the file: 0x1FFF - 0x1000 + 0x400 =
    // 0x13FF.
    EXPECT_EQ(translator.RvaToOffset(0x1FFF), 0x13FFu);
    const offset_t fake = translator.RvaToOffset(0x1000 + 0x1800);
    // A fake offset is the start of the fake range plus the whole RVA: 0x1600 + 0x2800 = 0x3E00.
    // Subtracting that start gives the RVA back.
    EXPECT_EQ(fake, 0x1600u + 0x1000 + 0x1800);
    EXPECT_EQ(translator.OffsetToRva(fake), 0x2800u);
    EXPECT_EQ(translator.OffsetToRva(0x1401), 0x4001u);
    // Holes and offsets past the fake range designate nothing.
    EXPECT_EQ(translator.RvaToOffset(0x3000), kInvalidOffset);
    EXPECT_EQ(translator.OffsetToRva(0x200), kInvalidRva);
    EXPECT_EQ(translator.OffsetToRva(0x1600 + 0x1500), kInvalidRva); // a real RVA: no fake form
    // 0x3500 lies in the hole between the first unit's end at 0x3000 and the second unit's start
    // at 0x4000.
    EXPECT_EQ(translator.OffsetToRva(0x1600 + 0x3500), kInvalidRva);
    OffsetToRvaCache to_rva(translator);
    RvaToOffsetCache to_offset(translator);
    // The RVAs jump between the two units and back and include the last address of each, one of
    // them dangling. A unit remembered from the conversion before must not be applied to the next
    // address.
    for (rva_t rva : {0x1000u, 0x2FFFu, 0x4000u, 0x1800u, 0x41FFu})
        EXPECT_EQ(to_rva.Convert(to_offset.Convert(rva)), rva);
    EXPECT_FALSE(to_offset.IsValid(0x3000));
    EXPECT_FALSE(to_offset.IsValid(kInvalidRva));
}

TEST(TrellisAbs32, ExtractorWriterAndPasses)
{
    // Image base 0x10000; fields at 0x10 (good), 0x20 (below base), 0x30
    // (RVA in no unit), 0x3E (field runs past the end).
    std::vector<uint8_t> bytes(0x40, 0);
    auto put = [&](size_t pos, uint32_t value) { WriteLittleEndian<uint32_t>(&bytes[pos], value); };
    // 0x10020 minus the image base 0x10000 is RVA 0x20, the one good target here.
    put(0x10, 0x10020);
    // One below the base: a plain subtraction would wrap round to a huge RVA, so the value has to
    // be compared with the base first.
    put(0x20, 0x0FFFF);
    // This gives RVA 0x10000, which is a proper number but lies outside the unit of 0x40 bytes.
    put(0x30, 0x20000);
    const AddressTranslator translator = Identity(0x40);
    // The width of a field in bytes, then the image base.
    const AbsoluteAddress address{4, 0x10000};
    std::deque<offset_t> locations = {0x10, 0x20, 0x30, 0x3E};
    ConstBufferView image(bytes.data(), bytes.size());
    // The extractor turns field values into RVAs and the reader turns those into offsets. Each
    // drops what it cannot use, so a caller sees complete references only.
    Abs32ReaderWin32 reader(Abs32RvaExtractorWin32(image, address, locations, 0, 0x40), translator);
    std::optional<Reference> first = reader.NextReference();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Reference{0x10, 0x20}));
    EXPECT_FALSE(reader.NextReference());
    // Asking again after the end must keep giving nothing.
    EXPECT_FALSE(reader.NextReference());

    // [lo, hi) excludes locations at hi.
    Abs32RvaExtractorWin32 none(image, address, locations, 0x11, 0x20);
    EXPECT_FALSE(none.GetNext());

    std::deque<offset_t> kept = locations;
    // The list is filtered in place and the result is the number removed: the fields at 0x20, 0x30
    // and 0x3E.
    EXPECT_EQ(DropUntranslatableAbs32(image, address, translator, &kept), 3u);
    EXPECT_EQ(kept, std::deque<offset_t>{0x10});

    std::deque<offset_t> overlapping = {0x100, 0x102, 0x104};
    // A location is compared with the last one kept, not with its neighbour. 0x102 overlaps the
    // field at 0x100 and goes, and 0x104 then stays because the field at 0x100 ends there.
    EXPECT_EQ(DropOverlappingAbs32(4, &overlapping), 1u);
    EXPECT_EQ(overlapping, (std::deque<offset_t>{0x100, 0x104}));

    // Writer: a value passing 0xFFFFFFFF repeats the last good one.
    AddressTranslator high;
    ASSERT_EQ(high.Initialize({{0, 0x40, 0x10000000, 0x40}}), AddressTranslator::kSuccess);
    MutableBufferView out(bytes.data(), bytes.size());
    // 0xF0000000 + 0x10000004 needs 33 bits and does not fit the field.
    Abs32WriterWin32 writer(out, {4, 0xF0000000}, high);
    writer.PutReference({0x10, 0x4});
    // No address has been encoded by this writer yet, so the last good value is still the image
    // base.
    EXPECT_EQ(image.read<uint32_t>(0x10), 0xF0000000u) << "wrapped value keeps the base";
    Abs32WriterWin32 plain(out, {4, 0x10000}, high);
    plain.PutReference({0x10, 0x4});
    // 0x10000 + 0x10000004 fits. The image view shares its bytes with the writer's view, so it
    // shows the new value at once.
    EXPECT_EQ(image.read<uint32_t>(0x10), 0x10010004u);
    // Fields that do not fit are left alone, at every position past the end.
    for (offset_t location : {0x3Du, 0x3Fu, 0x40u, 0xFFFFFFFFu})
        plain.PutReference({location, 0x4});
    // 0x3C is the last position where four bytes fit, and a write from 0x3D or 0x3F would show up
    // in this word. For 0xFFFFFFFF, adding the width in 32 bits would wrap to 3 and look like a
    // valid end.
    EXPECT_EQ(image.read<uint32_t>(0x3C), 0u);
}

TEST(TrellisAbs32, GapFinder)
{
    struct Case
    {
        offset_t begin, end;
        // In ascending order. A location may lie before the region when its field reaches into it:
        // 0xFE with width 4 ends at 0x102, so the first gap starts there.
        std::deque<offset_t> locations;
        uint32_t width;
        std::vector<std::pair<offset_t, offset_t>> gaps;
    };
    // Gaps are what the fields leave uncovered, and empty ones are not reported: the fields at
    // 0x100 and 0x104 touch, and the one at 0x11C ends exactly at 0x120. A field at 0x106 of width
    // 8 runs past the end at 0x108 and just closes the last gap. One at 0xF8 ends where the region
    // begins and takes nothing away.
    const Case cases[] = {
        {0x100, 0x120, {0xFE, 0x110}, 4, {{0x102, 0x110}, {0x114, 0x120}}},
        {0x100, 0x120, {}, 4, {{0x100, 0x120}}},
        {0x100, 0x120, {0x100, 0x104, 0x11C}, 4, {{0x108, 0x11C}}},
        {0x100, 0x108, {0x106}, 8, {{0x100, 0x106}}},
        {0x100, 0x108, {0xF8}, 8, {{0x100, 0x108}}},
        {0x100, 0x100, {}, 4, {}},
    };
    for (const Case& c : cases)
    {
        Abs32GapFinder finder(c.begin, c.end, c.locations, c.width);
        std::vector<std::pair<offset_t, offset_t>> gaps;
        while (std::optional<Abs32GapFinder::Gap> gap = finder.GetNext())
            gaps.emplace_back(gap->begin, gap->end);
        EXPECT_EQ(gaps, c.gaps) << std::hex << c.begin;
    }
}

namespace
{

// A copy of the finder's result, since the next FindNext may overwrite what GetRel32 refers to.
struct Found
{
    offset_t location;
    rva_t target;
    bool outside;
};

// Scans the bytes as one region and collects the candidates. With accept_all false no candidate is
// accepted, which shows where the search resumes after a rejection.
template <typename Finder>
std::vector<Found> ScanIntel(std::vector<uint8_t> bytes, bool accept_all = true)
{
    // The unit reaches 0x1000 past the bytes because a branch at the end of the code targets
    // addresses just behind it, and those must still translate.
    const AddressTranslator translator = Identity(static_cast<uint32_t>(bytes.size()) + 0x1000);
    Finder finder(ConstBufferView(bytes.data(), bytes.size()), translator);
    finder.SetRegion(0, static_cast<offset_t>(bytes.size()));
    std::vector<Found> found;
    while (finder.FindNext())
    {
        const auto& rel32 = finder.GetRel32();
        found.push_back({rel32.location, rel32.target_rva, rel32.can_point_outside_section});
        if (accept_all) finder.Accept();
    }
    return found;
}

} // namespace

TEST(TrellisRel32Finder, X86AndX64Bytes)
{
    // E8 with exactly 5 bytes left.
    std::vector<Found> found = ScanIntel<Rel32FinderX86>({0x90, 0xE8, 0, 0, 0, 0});
    ASSERT_EQ(found.size(), 1u);
    // The opcode is at 1, so the field is at 2. The displacement counts from the end of the field:
    // 2 + 4 + 0 = 6.
    EXPECT_EQ(found[0].location, 2u);
    EXPECT_EQ(found[0].target, 6u);
    EXPECT_FALSE(found[0].outside);
    // 0F 85 with only 5 bytes left: not a candidate.
    EXPECT_TRUE(ScanIntel<Rel32FinderX86>({0x0F, 0x85, 0, 0, 0}).empty());
    // 0F 85 with 6 bytes, displacement -6: targets its own start.
    found = ScanIntel<Rel32FinderX86>({0x0F, 0x85, 0xFA, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].location, 2u);
    // The field at 2 ends at 6, and 6 - 6 = 0.
    EXPECT_EQ(found[0].target, 0u);
    // x86 does not know RIP-relative forms.
    EXPECT_TRUE(ScanIntel<Rel32FinderX86>({0x48, 0x8D, 0x05, 1, 0, 0, 0}).empty());
    found = ScanIntel<Rel32FinderX64>({0x48, 0x8D, 0x05, 1, 0, 0, 0});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].location, 3u);
    // The field at 3 ends at 7, and the displacement of 1 makes 8.
    EXPECT_EQ(found[0].target, 8u);
    // A RIP-relative operand can address data in another section, while the target of a call or
    // jump is expected within its own, as the first result above shows.
    EXPECT_TRUE(found[0].outside);
    found = ScanIntel<Rel32FinderX64>({0xFF, 0x15, 0, 0, 0, 0, 0xFF, 0x25, 0, 0, 0, 0});
    ASSERT_EQ(found.size(), 2u);
    // Each instruction is 6 bytes with its field 2 bytes in, so the second field is at 6 + 2 = 8.
    EXPECT_EQ(found[1].location, 8u);
    // A mov with a register operand (ModRM 0xC0) is not RIP-relative.
    EXPECT_TRUE(ScanIntel<Rel32FinderX64>({0x8B, 0xC0, 0, 0, 0, 0}).empty());
    // Rejected candidates resume one byte after the opcode: E8 E8 ... finds both.
    found = ScanIntel<Rel32FinderX86>({0xE8, 0xE8, 0, 0, 0, 0}, false);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].location, 2u);
    found = ScanIntel<Rel32FinderX86>({0xE8, 0xE8, 0, 0, 0, 0}, true);
    // Accepting the first candidate moves the search past its field, bytes 1 to 4, and the second
    // E8 is one of those bytes.
    EXPECT_EQ(found.size(), 1u);
}

TEST(TrellisRel32Finder, ArmFinders)
{
    // AArch64 BL with field 1 at RVA 0x1000.
    AddressTranslator translator;
    // File offsets and RVAs differ by 0x1000 here, so a finder that mixed up location and target
    // would be noticed.
    ASSERT_EQ(translator.Initialize({{0, 0x100, 0x1000, 0x100}}), AddressTranslator::kSuccess);
    std::vector<uint8_t> bytes(0x100, 0);
    WriteLittleEndian<uint32_t>(&bytes[0], 0x94000001);
    Rel32FinderAArch64 a64(ConstBufferView(bytes.data(), bytes.size()), translator);
    a64.SetRegion(0, 0x100);
    ASSERT_TRUE(a64.FindNext());
    EXPECT_EQ(a64.GetRel32().location, 0u);
    // The field counts words from the instruction itself: 0x1000 + 1 * 4. There is no PC offset as
    // on 32-bit ARM.
    EXPECT_EQ(a64.GetRel32().target_rva, 0x1004u);
    EXPECT_EQ(a64.GetRel32().type, AArch64Rel32Translator::kAddrImmd26);

    // Thumb2: a 32-bit instruction that is no branch is stepped over whole,
    // never read at its second halfword (which here looks like a T11 B).
    std::vector<uint8_t> thumb = {0x00, 0xF8, 0x00, 0xE0, 0x00, 0xE0};
    // F800 E000: 32-bit (top bits 11111), neither T20 nor T24; then E000 = T11.
    Rel32FinderAArch32 t2(ConstBufferView(thumb.data(), thumb.size()), translator, true);
    t2.SetRegion(0, 6);
    ASSERT_TRUE(t2.FindNext());
    // Read at each halfword, the scan would report the E000 at offset 2 first. Location 4 shows
    // that the first instruction was passed as one unit of four bytes.
    EXPECT_EQ(t2.GetRel32().location, 4u);
    EXPECT_EQ(t2.GetRel32().type, AArch32Rel32Translator::kAddrT11);
    EXPECT_FALSE(t2.FindNext());
}

TEST(TrellisArm, EncodingExamples)
{
    using T = AArch32Rel32Translator;
    rva_t target = 0;
    uint32_t code = 0xEB000000; // BL, always
    ASSERT_TRUE(T::ReadA24(0x1000, code, &target));
    // In ARM state the PC reads 8 ahead of the instruction, so a displacement of 0 reaches 0x1008.
    EXPECT_EQ(target, 0x1008u);
    uint32_t written = code;
    ASSERT_TRUE(T::WriteA24(0x1000, 0x1008, &written));
    EXPECT_EQ(written, code);
    // 0x100A is 2 bytes past a word boundary, and BL counts in whole words.
    EXPECT_FALSE(T::WriteA24(0x1000, 0x100A, &written));
    EXPECT_FALSE(T::ReadA24(0x1002, code, &target)) << "instruction must be 4-aligned";
    ASSERT_TRUE(T::ReadA24(0x1000, 0xFB000000, &target)); // BLX with H set
    // The H bit adds one halfword: 0x1000 + 8 + 2.
    EXPECT_EQ(target, 0x100Au);

    uint16_t t8 = 0xD0FF;
    ASSERT_TRUE(T::ReadT8(0x2000, t8, &target));
    // The low byte 0xFF is -1 halfword, and the Thumb PC is 4 ahead: 0x2000 + 4 - 2 = 0x2002.
    EXPECT_EQ(target, 0x2002u);
    EXPECT_FALSE(T::ReadT8(0x2000, 0xDFFF, &target)) << "condition 1111 is no branch";

    uint16_t t11 = 0xE7FE;
    ASSERT_TRUE(T::WriteT11(0x2000, 0x2004, &t11));
    // The target equals the PC base 0x2004, so the displacement is 0, and the bits of the earlier
    // one have to be cleared.
    EXPECT_EQ(t11, 0xE000);
    // The farthest forward displacement is 2046, since 2047 is odd. 2048 no longer fits the signed
    // field.
    EXPECT_FALSE(T::WriteT11(0x2000, 0x2000 + 4 + 2048, &t11));

    // The first halfword of the instruction is the upper half of the number, the second the lower.
    const uint32_t bl = 0xF000F800;
    ASSERT_TRUE(T::ReadT24(0x3000, bl, &target));
    EXPECT_EQ(target, 0x3004u);
    uint32_t blx = 0xF000E800;
    // BLX leads to ARM code, so the PC is rounded down to a multiple of 4: 0x3002 + 4 = 0x3006
    // becomes 0x3004, and the displacement is 0x4000 - 0x3004 = 0xFFC.
    ASSERT_TRUE(T::WriteT24(0x3002, 0x4000, &blx));
    ASSERT_TRUE(T::ReadT24(0x3002, blx, &target));
    EXPECT_EQ(target, 0x4000u);
    EXPECT_FALSE(T::ReadT24(0x3000, 0xF000E801, &target)) << "BLX with bit 0 set";

    using A = AArch64Rel32Translator;
    uint32_t tbz = 0x36000000;
    // A signed 14-bit count of words spans -32768 to 32764 bytes, so +32768 is just too far while
    // -32768 still fits.
    EXPECT_FALSE(A::WriteImmd14(0x10000, 0x10000 + 32768, &tbz));
    EXPECT_TRUE(A::WriteImmd14(0x10000, 0x10000 - 32768, &tbz));
    ASSERT_TRUE(A::ReadImmd14(0x10000, tbz, &target));
    EXPECT_EQ(target, 0x10000u - 32768);
}

namespace
{

// For one address type: the limits of the displacement range, ±1 and ±the
// alignment, and a Write/Read round trip of every aligned target in a window.
template <typename Traits>
void CheckRange(typename Traits::CodeType code, rva_t rva, uint32_t pc_offset, int64_t lowest,
                int64_t highest, uint32_t align)
{
    // The checks run for many address types, and this adds the current one to the failure
    // messages.
    SCOPED_TRACE(int{Traits::addr_type});
    // The PC base rounded down to the alignment. This matters for BLX in Thumb code: 0x08000002 +
    // 4 becomes 0x08000004.
    const uint32_t base = (rva + pc_offset) & ~(align - 1);
    // Every attempt starts from a copy of the original instruction, so one write does not
    // influence the next.
    auto write = [&](int64_t displacement)
    {
        typename Traits::CodeType copy = code;
        return Traits::Write(rva, static_cast<rva_t>(base + displacement), &copy);
    };
    EXPECT_TRUE(write(lowest));
    // The highest displacement is given as a byte limit and may be unaligned: 255 with alignment 2
    // becomes 254.
    EXPECT_TRUE(write(highest - (highest % align)));
    EXPECT_FALSE(write(lowest - align));
    // One past the limit is a multiple of the alignment, such as 256 after 255, so the refusal is
    // due to the range alone.
    EXPECT_FALSE(write(highest + 1));
    // Half a step for alignment 4 and a single byte for alignment 2, both well within the range.
    EXPECT_FALSE(write(align == 4 ? 2 : 1)) << "misaligned target";
    EXPECT_FALSE(Traits::Write(rva + 1, base, &code)) << "misaligned instruction";
    // Five displacements stand for the range: both ends, one step above the lowest, zero and five
    // steps forward.
    for (int64_t displacement : {lowest, lowest + align, int64_t{0}, int64_t{align} * 5,
                                 highest - (highest % align)})
    {
        typename Traits::CodeType copy = code;
        const rva_t target = static_cast<rva_t>(base + displacement);
        ASSERT_TRUE(Traits::Write(rva, target, &copy));
        rva_t read = 0;
        ASSERT_TRUE(Traits::Read(rva, copy, &read));
        EXPECT_EQ(read, target);
        int32_t decoded = 0;
        // Decode returns the alignment that targets of this instruction need, or the caller could
        // not tell BL from BLX, whose alignments differ.
        EXPECT_EQ(Traits::Decode(copy, &decoded), align);
        typename Traits::CodeType encoded = code;
        // Decode and Encode leave out the address. Together they must rebuild exactly the
        // instruction that Write produced from a target.
        ASSERT_TRUE(Traits::Encode(decoded, &encoded));
        EXPECT_EQ(encoded, copy);
    }
}

} // namespace

TEST(TrellisArm, RangesAlignmentsAndRoundTrips)
{
    // This address is 1 << 27, so the lowest target of the 26-bit form is exactly 0. One step
    // lower wraps round to the top of the address space and still has to be refused.
    const rva_t rva = 0x08000000;
    CheckRange<AArch32A24Traits>(0xEB000000, rva, 8, -(1 << 25), (1 << 25) - 1, 4);
    // The same traits with alignment 2: in BLX the H bit supplies the odd halfword that BL cannot
    // express.
    CheckRange<AArch32A24Traits>(0xFA000000, rva, 8, -(1 << 25), (1 << 25) - 1, 2);
    // The Thumb checks use rva + 2, so instructions on an odd halfword are covered.
    CheckRange<AArch32T8Traits>(0xD100, rva + 2, 4, -256, 255, 2);
    CheckRange<AArch32T11Traits>(0xE000, rva + 2, 4, -2048, 2047, 2);
    CheckRange<AArch32T20Traits>(0xF0408000, rva + 2, 4, -(1 << 20), (1 << 20) - 1, 2);
    CheckRange<AArch32T24Traits>(0xF000F800, rva + 2, 4, -(1 << 24), (1 << 24) - 1, 2);
    // Of the Thumb forms only BLX has alignment 4. Starting from rva + 2, it depends on the
    // rounding of the PC base.
    CheckRange<AArch32T24Traits>(0xF000E800, rva + 2, 4, -(1 << 24), (1 << 24) - 1, 4);
    CheckRange<AArch64Immd14Traits>(0x36000000, rva, 0, -(1 << 15), (1 << 15) - 1, 4);
    CheckRange<AArch64Immd19Traits>(0x54000000, rva, 0, -(1 << 20), (1 << 20) - 1, 4);
    // A second instruction family with the same 19-bit field. Its other opcode bits must survive
    // the round trip just as those of the first do.
    CheckRange<AArch64Immd19Traits>(0xB4000000, rva, 0, -(1 << 20), (1 << 20) - 1, 4);
    CheckRange<AArch64Immd26Traits>(0x94000000, rva, 0, -(1 << 27), (1 << 27) - 1, 4);
}

TEST(TrellisArm, MixerAndBudget)
{
    // Old: BL +0x100; new: BL +0 with another condition kept from the new code.
    std::vector<uint8_t> old_bytes(8), new_bytes(8);
    // 0x40 words are 0x100 bytes.
    WriteLittleEndian<uint32_t>(&old_bytes[0], 0xEB000040);
    WriteLittleEndian<uint32_t>(&new_bytes[0], 0x1B000000);
    WriteLittleEndian<uint32_t>(&old_bytes[4], 0xFB000000); // BLX with H: odd halfword
    WriteLittleEndian<uint32_t>(&new_bytes[4], 0xEA000000); // B cannot take it
    Rel32MixerArm<AArch32A24Traits> mixer(ConstBufferView(old_bytes.data(), 8),
                                         ConstBufferView(new_bytes.data(), 8));
    ConstBufferView mixed = mixer.MixBytes(0, 0);
    ASSERT_EQ(mixed.size(), 4u);
    // The upper byte comes from the new instruction and the displacement from the old one.
    EXPECT_EQ(mixed.read<uint32_t>(0), 0x1B000040u);
    // The capture starts after the mix that succeeds, so it holds the lines of the failures alone.
    TrellisLogCapture capture;
    for (int i = 0; i < 12; ++i)
    {
        mixed = mixer.MixBytes(4, 4);
        // A mix that cannot be encoded returns the new instruction unchanged, so the caller still
        // gets usable bytes.
        EXPECT_EQ(mixed.read<uint32_t>(0), 0xEA000000u);
    }
    size_t warnings = 0, suppressed = 0;
    for (const auto& line : capture.lines())
    {
        if (line.text == "Reference byte mix failed with type = 0.\n") ++warnings;
        if (line.text == "(Additional output suppressed)") ++suppressed;
    }
    // Twelve failures give ten warnings and one notice of suppression, so a patch with many such
    // references cannot flood the log.
    EXPECT_EQ(warnings, 10u);
    EXPECT_EQ(suppressed, 1u);
}

TEST(TrellisArm, WriterRefusesFieldsOutsideAndReportsWriteErrors)
{
    TrellisLogCapture capture;
    std::vector<uint8_t> bytes(16);
    WriteLittleEndian<uint32_t>(&bytes[12], 0xEB000000);
    // The unit is far larger than the image of 16 bytes, so the refusal of locations 13 and 15
    // comes from the field's bounds and not from a failed translation.
    const AddressTranslator translator = Identity(0x10000);
    MutableBufferView image(bytes.data(), bytes.size());
    Rel32WriterArm<AArch32A24Traits> writer(image, translator);
    // A snapshot of all the bytes, because a refused write must not leave even part of a field
    // changed.
    const std::vector<uint8_t> before = bytes;
    // Four bytes fit at 12 at the latest. 13 and 15 would run over the end, and 0xFFFFFFFF + 4
    // would wrap to 3 in 32 bits.
    for (offset_t location : {16u - 4 + 1, 16u - 1, 0xFFFFFFFFu})
        writer.PutReference({location, 0});
    EXPECT_EQ(bytes, before);
    EXPECT_EQ(capture.errors().size(), 3u);
    EXPECT_EQ(capture.errors()[0], "Reference field outside image at 0000000D.");
    Rel32WriterArm<AArch32T24Traits> thumb(image, translator);
    for (offset_t location : {13u, 15u, 0xFFFFFFFFu}) thumb.PutReference({location, 0});
    EXPECT_EQ(bytes, before);
    // The PC base is 12 + 8 = 20, and 10 - 20 = -10 is not a multiple of 4.
    writer.PutReference({12, 0x0A}); // misaligned target for BL
    EXPECT_EQ(bytes, before);
    // The message names the location, the instruction found there and the target that could not be
    // written, all in hexadecimal.
    EXPECT_EQ(capture.errors().back(), "Write error: 0000000C: EB000000 <= 0000000A.");
}

TEST(TrellisRel32, X86ReaderAndWriter)
{
    std::vector<uint8_t> bytes = {0xE8, 0x10, 0, 0, 0, 0x90, 0x90, 0x90};
    const AddressTranslator translator = Identity(0x100);
    std::deque<offset_t> locations = {1};
    Rel32ReaderX86 reader(ConstBufferView(bytes.data(), bytes.size()), translator, 8,
                          locations.begin(), locations.end());
    std::optional<Reference> reference = reader.NextReference();
    ASSERT_TRUE(reference);
    // The field at 1 ends at 5, and 5 + 0x10 = 0x15.
    EXPECT_EQ(*reference, (Reference{1, 0x15}));
    EXPECT_FALSE(reader.NextReference());
    // The limit is exclusive: the only location is 1, so a limit of 1 leaves nothing to read.
    Rel32ReaderX86 bounded(ConstBufferView(bytes.data(), bytes.size()), translator, 1,
                           locations.begin(), locations.end());
    EXPECT_FALSE(bounded.NextReference());

    TrellisLogCapture capture;
    MutableBufferView image(bytes.data(), bytes.size());
    Rel32WriterX86 writer(image, translator);
    writer.PutReference({1, 0x20});
    // The writer stores the distance from the end of the field: 0x20 - 5 = 0x1B.
    EXPECT_EQ(ConstBufferView(image).read<uint32_t>(1), 0x1Bu);
    const std::vector<uint8_t> before = bytes;
    // The image has 8 bytes, so the last possible field starts at 4.
    for (offset_t location : {5u, 7u, 0xFFFFFFFFu}) writer.PutReference({location, 0x20});
    EXPECT_EQ(bytes, before);
    EXPECT_EQ(capture.errors().size(), 3u);
}

TEST(TrellisRelocWin32, FindRelocBlocks)
{
    struct Case
    {
        const char* name;
        std::vector<uint32_t> words; // little-endian words of the region
        bool ok;
        // A block is listed before its size is checked, so a failed call still leaves the faulty
        // block here. The list may be used only if the result was true.
        std::vector<offset_t> blocks;
    };
    // A block is a page RVA, a size that includes these 8 bytes, and 16-bit entries. The first
    // region holds blocks of 12 and 8 bytes, which start at 0 and 12 and fill its 20 bytes
    // exactly. With 4 bytes left over no further header fits, and the region is refused.
    const Case cases[] = {
        {"two blocks", {0x1000, 12, 0x00003010, 0x2000, 8}, true, {0, 12}},
        {"stray bytes after the last block", {0x1000, 8, 0}, false, {0}},
        {"size below 8", {0x1000, 4}, false, {0}},
        {"size not multiple of 4", {0x1000, 10, 0}, false, {0}},
        {"size past the region", {0x1000, 16, 0}, false, {0}},
        {"empty", {}, true, {}},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> bytes(c.words.size() * 4);
        for (size_t i = 0; i < c.words.size(); ++i) WriteLittleEndian(&bytes[i * 4], c.words[i]);
        std::vector<offset_t> blocks;
        EXPECT_EQ(FindRelocBlocks(ConstBufferView(bytes.data(), bytes.size()), 0,
                                  static_cast<offset_t>(bytes.size()), &blocks),
                  c.ok)
            << c.name;
        EXPECT_EQ(blocks, c.blocks) << c.name;
    }
}

TEST(TrellisRelocWin32, ReaderAndWriter)
{
    // Region at 0x100: block {page 0x1000, size 12: entries 3/0x010, 0/0x000},
    // an empty block, block {page 0x2000, size 12: 3/0xFFC, 3/0x008}.
    std::vector<uint8_t> bytes(0x3000, 0);
    auto put32 = [&](size_t pos, uint32_t v) { WriteLittleEndian<uint32_t>(&bytes[pos], v); };
    auto put16 = [&](size_t pos, uint16_t v) { WriteLittleEndian<uint16_t>(&bytes[pos], v); };
    put32(0x100, 0x1000);
    put32(0x104, 12);
    // The top four bits are the type and the low twelve the offset in the page: type 3 at 0x1000 +
    // 0x010 = 0x1010.
    put16(0x108, 0x3010);
    // An entry of type 0 pads the block to a multiple of 4. The reader asks for type 3 and passes
    // over it.
    put16(0x10A, 0x0000);
    put32(0x10C, 0x3000);
    // Just the 8 header bytes, so the reader has to go on to the next block without finding an
    // entry.
    put32(0x110, 8);
    put32(0x114, 0x2000);
    put32(0x118, 12);
    // The target 0x2FFC has exactly the four bytes that its field needs before the image ends at
    // 0x3000.
    put16(0x11C, 0x3FFC);
    put16(0x11E, 0x3008);
    // The blocks take 12 + 8 + 12 = 32 bytes.
    const offset_t region = 0x100, region_size = 0x20;
    const AddressTranslator translator = Identity(0x3000);
    ConstBufferView image(bytes.data(), bytes.size());
    std::vector<offset_t> blocks;
    ASSERT_TRUE(FindRelocBlocks(image, region, region_size, &blocks));
    auto read_all = [&](offset_t lo, offset_t hi)
    {
        // The arguments 3 and 4 are the relocation type wanted and the width of the field it
        // points to.
        RelocReaderWin32 reader(RelocRvaReaderWin32(image, region, region_size, blocks, lo, hi), 3,
                                4, image, translator);
        std::vector<Reference> references;
        while (std::optional<Reference> reference = reader.NextReference())
            references.push_back(*reference);
        return references;
    };
    EXPECT_EQ(read_all(0, 0x3000),
              (std::vector<Reference>{{0x108, 0x1010}, {0x11C, 0x2FFC}, {0x11E, 0x2008}}));
    // The lower limit lies inside the first entry, which is then left out, and the entry at the
    // upper limit is excluded as well.
    EXPECT_EQ(read_all(0x109, 0x11E), (std::vector<Reference>{{0x11C, 0x2FFC}}));
    EXPECT_EQ(read_all(0x11D, 0x11F), (std::vector<Reference>{})) << "entry straddling hi";

    TrellisLogCapture capture;
    MutableBufferView out(bytes.data(), bytes.size());
    RelocWriterWin32 writer(3, out, blocks, translator);
    writer.PutReference({0x11E, 0x2010});
    // The writer keeps the type and replaces the offset in the page: 0x3000 | 0x010.
    EXPECT_EQ(image.read<uint16_t>(0x11E), 0x3010);
    // This target is not in the page 0x2000 of the block. Its low twelve bits are the ones already
    // stored, so the entry would look the same either way, and the error line is what shows the
    // refusal.
    writer.PutReference({0x11E, 0x3010});
    EXPECT_EQ(image.read<uint16_t>(0x11E), 0x3010);
    ASSERT_EQ(capture.errors().size(), 1u);
    // The "Invalid RVA" text names the entry in eight upper-case digits.
    std::vector<uint8_t> big(0xAC00, 0);
    WriteLittleEndian<uint32_t>(&big[0xABC0], 0x1000);
    WriteLittleEndian<uint32_t>(&big[0xABC4], 16);
    std::vector<offset_t> big_blocks = {0xABC0};
    const AddressTranslator big_translator = Identity(0xAC00);
    RelocWriterWin32 big_writer(3, MutableBufferView(big.data(), big.size()), big_blocks,
                                big_translator);
    // The block covers 0xABC0 to 0xABD0, so the location belongs to it. The target is 0x4000 above
    // its page, too far for a twelve-bit offset.
    big_writer.PutReference({0xABCD, 0x5000});
    EXPECT_EQ(capture.errors().back(), "Invalid RVA at 0000ABCD.");
    // Fields that do not fit, or no block before them: nothing written.
    const std::vector<uint8_t> before = bytes;
    // 0x2FFF has room for one of the entry's two bytes, and 0x50 lies before the first block at
    // 0x100, so there is no page to count from.
    for (offset_t location : {0x3000u - 1, 0xFFFFFFFFu, 0x50u})
        writer.PutReference({location, 0x1010});
    EXPECT_EQ(bytes, before);
}

TEST(TrellisRelocElf, PartialLastEntryAtImageEnd)
{
    // ELF32 REL table of 20 bytes (entries of 8) ending at the image end: two
    // whole entries and 4 stray bytes.
    std::vector<uint8_t> bytes(0x40 + 20, 0);
    const offset_t table = 0x40;
    WriteLittleEndian<uint32_t>(&bytes[table + 0], 0x10);
    // The low byte of this word is the relocation type, 8 here, which is the type the reader is
    // asked for below.
    WriteLittleEndian<uint32_t>(&bytes[table + 4], 8);
    WriteLittleEndian<uint32_t>(&bytes[table + 8], 0x20);
    WriteLittleEndian<uint32_t>(&bytes[table + 12], 8);
    // The start of a third entry whose second word would lie past the end of the image. Reading it
    // would leave the buffer.
    WriteLittleEndian<uint32_t>(&bytes[table + 16], 0x30);
    // Offset, size and entry size of the table: 20 / 8 gives two whole entries.
    const std::vector<ElfRelocSection> sections = {{table, 20, 8}};
    const AddressTranslator translator = Identity(static_cast<uint32_t>(bytes.size()));
    ConstBufferView image(bytes.data(), bytes.size());
    const offset_t end = static_cast<offset_t>(bytes.size());
    // Both limits fall in or right behind the stray bytes, so neither the partial entry nor the
    // limit within it may add a reference.
    for (offset_t hi : {end - 2, end})
    {
        RelocReaderElf reader(image, 4, 8, sections, 0, hi, translator);
        std::vector<Reference> references;
        while (std::optional<Reference> reference = reader.NextReference())
            references.push_back(*reference);
        EXPECT_EQ(references, (std::vector<Reference>{{0x40, 0x10}, {0x48, 0x20}})) << hi;
    }
}

TEST(TrellisRelocElf, Elf64WideOffsetAndWriter)
{
    TrellisLogCapture capture;
    std::vector<uint8_t> bytes(0x80, 0);
    // This value needs 33 bits. Cut to 32 it would be 0, a valid RVA here, so the entry has to be
    // skipped and not shortened.
    WriteLittleEndian<uint64_t>(&bytes[0x40], 0x100000000ull);
    WriteLittleEndian<uint64_t>(&bytes[0x48], 1027);
    // The second entry starts at 0x40 + 24 = 0x58. It is read normally after the skipped one, so a
    // wide value does not end the walk.
    WriteLittleEndian<uint64_t>(&bytes[0x58], 0x10);
    WriteLittleEndian<uint64_t>(&bytes[0x60], 1027);
    // Two entries of 24 bytes make 0x30.
    const std::vector<ElfRelocSection> sections = {{0x40, 0x30, 24}};
    const AddressTranslator translator = Identity(0x80);
    // 8 is the width of the offset field for 64-bit ELF and 1027 the relocation type wanted.
    RelocReaderElf reader(ConstBufferView(bytes.data(), bytes.size()), 8, 1027, sections, 0, 0x80,
                          translator);
    std::optional<Reference> reference = reader.NextReference();
    ASSERT_TRUE(reference);
    EXPECT_EQ(*reference, (Reference{0x58, 0x10}));
    EXPECT_FALSE(reader.NextReference());
    // An ASSERT, because the next check reads the first line and there must be one.
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines()[0].text, "Warning: Skipping r_offset whose value exceeds 32-bits.");

    RelocWriterElf writer(MutableBufferView(bytes.data(), bytes.size()), 8, translator);
    writer.PutReference({0x58, 0x18});
    // The whole eight-byte field is compared, so the upper half must have been written as zero
    // too.
    EXPECT_EQ(ConstBufferView(bytes.data(), bytes.size()).read<uint64_t>(0x58), 0x18u);
    const std::vector<uint8_t> before = bytes;
    // In an image of 0x80 bytes the last position for eight bytes is 0x78. 0x79 and 0x7F run over
    // the end, and 0xFFFFFFFF would wrap if the width were added in 32 bits.
    for (offset_t location : {0x80u - 8 + 1, 0x80u - 1, 0xFFFFFFFFu})
        writer.PutReference({location, 0x18});
    EXPECT_EQ(bytes, before);
}
