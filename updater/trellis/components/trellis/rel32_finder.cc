// The byte-pattern scans of the rel32 finders. Depends on the finders' header.
#include "trellis/components/trellis/rel32_finder.hh"

namespace trellis
{

// The displacement counts from the end of its own four bytes, hence the + 4. Unsigned wrap-around
// handles backward targets: a field at RVA 0x1001 holding 0xFFFFFFFB (-5) gives 0x1000. The
// scanners call this only when all four bytes lie inside the region. A location without an RVA
// yields kInvalidRva as the target, which the owner has to judge.
void Rel32FinderIntel::SetResult(offset_t location, bool can_point_outside_section)
{
    const rva_t location_rva = m_offset_to_rva.Convert(location);
    const uint32_t displacement = m_image.read<uint32_t>(location);
    m_rel32.location = location;
    m_rel32.target_rva = location_rva == kInvalidRva ? kInvalidRva : location_rva + 4 + displacement;
    m_rel32.can_point_outside_section = can_point_outside_section;
}

std::optional<Rel32Finder::NextIterators> Rel32FinderX86::ScanRegion(offset_t from, offset_t to)
{
    // The 64-bit counter keeps p + 5 and p + 6 from wrapping near the top of the 32-bit offset
    // range.
    for (uint64_t p = from; p < to; ++p)
    {
        const uint8_t opcode = m_image[p];
        // E8 is a call and E9 a jump, each one opcode byte plus the four-byte field.
        if (p + 5 <= to && (opcode == 0xE8 || opcode == 0xE9))
        {
            SetResult(static_cast<offset_t>(p + 1), false);
            // A rejected candidate resumes one byte on, because the opcode may have been data or
            // the middle of another instruction. An accepted one resumes after all 5 bytes.
            return NextIterators{static_cast<offset_t>(p + 1), static_cast<offset_t>(p + 5)};
        }
        // Two-byte conditional jumps, 0F 80 to 0F 8F. The length test comes first, so the second
        // byte is read only inside the region.
        if (p + 6 <= to && opcode == 0x0F && (m_image[p + 1] & 0xF0) == 0x80)
        {
            SetResult(static_cast<offset_t>(p + 2), false);
            return NextIterators{static_cast<offset_t>(p + 1), static_cast<offset_t>(p + 6)};
        }
    }
    return std::nullopt;
}

std::optional<Rel32Finder::NextIterators> Rel32FinderX64::ScanRegion(offset_t from, offset_t to)
{
    for (uint64_t p = from; p < to; ++p)
    {
        const uint8_t opcode = m_image[p];
        if (p + 5 <= to && (opcode == 0xE8 || opcode == 0xE9))
        {
            SetResult(static_cast<offset_t>(p + 1), false);
            return NextIterators{static_cast<offset_t>(p + 1), static_cast<offset_t>(p + 5)};
        }
        // Guards the read of the next byte. The 5-byte forms were already tried above, so they can
        // still match at the very end of the region.
        if (p + 6 > to) continue;
        const uint8_t modrm = m_image[p + 1];
        bool found = false;
        bool outside = true;
        // The mask drops the register bits and keeps the RIP-relative form: 0x0D & 0xC7 is 0x05,
        // so 8B 0D matches. A REX prefix needs no handling, as the scan passes over it and matches
        // at the opcode.
        if ((opcode == 0x89 || opcode == 0x8B || opcode == 0x8D) && (modrm & 0xC7) == 0x05)
            found = true;
        else if (opcode == 0xFF && (modrm == 0x15 || modrm == 0x25))
            found = true;
        else if (opcode == 0x0F && (modrm & 0xF0) == 0x80)
        {
            found = true;
            outside = false;
        }
        if (found)
        {
            SetResult(static_cast<offset_t>(p + 2), outside);
            return NextIterators{static_cast<offset_t>(p + 1), static_cast<offset_t>(p + 6)};
        }
    }
    return std::nullopt;
}

std::optional<Rel32Finder::NextIterators> Rel32FinderAArch32::ScanRegion(offset_t from,
                                                                         offset_t to)
{
    using T = AArch32Rel32Translator;
    if (!m_is_thumb2)
    {
        // Rounds up to the next multiple of four, since ARM instructions are aligned: from 0x1002
        // the scan starts at 0x1004.
        for (uint64_t p = (uint64_t{from} + 3) & ~uint64_t{3}; p + 4 <= to; p += 4)
        {
            const offset_t location = static_cast<offset_t>(p);
            const uint32_t code = FetchArmCode32(m_image, location);
            rva_t target = kInvalidRva;
            if (T::ReadA24(m_offset_to_rva.Convert(location), code, &target))
            {
                m_rel32 = {location, target, T::kAddrA24};
                // Instructions have a fixed width here, so both positions are equal and Accept()
                // changes nothing.
                return NextIterators{location + 4, location + 4};
            }
        }
        return std::nullopt;
    }
    for (uint64_t p = (uint64_t{from} + 1) & ~uint64_t{1}; p + 2 <= to;)
    {
        const offset_t location = static_cast<offset_t>(p);
        const uint16_t first = FetchThumb2Code16(m_image, location);
        // A first halfword from 0xE800 upwards starts a 32-bit instruction. 0xE7FE stays 16-bit,
        // while 0xF7FF needs a second halfword.
        const bool is_32_bit = (first & 0xF800) == 0xE800 || (first & 0xF000) == 0xF000;
        rva_t target = kInvalidRva;
        if (is_32_bit)
        {
            // The second halfword would lie past the region, so the scan ends here.
            if (p + 4 > to) break;
            const uint32_t code = FetchThumb2Code32(m_image, location);
            const rva_t rva = m_offset_to_rva.Convert(location);
            if (T::ReadT20(rva, code, &target))
            {
                m_rel32 = {location, target, T::kAddrT20};
                return NextIterators{location + 4, location + 4};
            }
            if (T::ReadT24(rva, code, &target))
            {
                m_rel32 = {location, target, T::kAddrT24};
                return NextIterators{location + 4, location + 4};
            }
            // Skips both halfwords, so the second half is not decoded as an instruction of its
            // own.
            p += 4;
            continue;
        }
        const rva_t rva = m_offset_to_rva.Convert(location);
        if (T::ReadT8(rva, first, &target))
        {
            m_rel32 = {location, target, T::kAddrT8};
            return NextIterators{location + 2, location + 2};
        }
        if (T::ReadT11(rva, first, &target))
        {
            m_rel32 = {location, target, T::kAddrT11};
            return NextIterators{location + 2, location + 2};
        }
        p += 2;
    }
    return std::nullopt;
}

std::optional<Rel32Finder::NextIterators> Rel32FinderAArch64::ScanRegion(offset_t from,
                                                                         offset_t to)
{
    using T = AArch64Rel32Translator;
    for (uint64_t p = (uint64_t{from} + 3) & ~uint64_t{3}; p + 4 <= to; p += 4)
    {
        const offset_t location = static_cast<offset_t>(p);
        const uint32_t code = FetchCode32(m_image, location);
        const rva_t rva = m_offset_to_rva.Convert(location);
        rva_t target = kInvalidRva;
        // The decoders are tried in turn and the first match sets the type, which tells the owner
        // how the field is coded. A word that matches none of them goes on to the next one without
        // returning.
        if (T::ReadImmd14(rva, code, &target))
            m_rel32 = {location, target, T::kAddrImmd14};
        else if (T::ReadImmd19(rva, code, &target))
            m_rel32 = {location, target, T::kAddrImmd19};
        else if (T::ReadImmd26(rva, code, &target))
            m_rel32 = {location, target, T::kAddrImmd26};
        else
            continue;
        return NextIterators{location + 4, location + 4};
    }
    return std::nullopt;
}

} // namespace trellis
