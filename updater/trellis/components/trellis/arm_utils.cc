// Bit-level decoding and encoding of ARM, Thumb2 and AArch64 branches.
// Depends on the header only.
#include "trellis/components/trellis/arm_utils.hh"

namespace trellis
{

namespace
{

// The low `bits` bits of value as a two's-complement number.
int32_t SignExtend(uint32_t value, int bits)
{
    // Flipping the sign bit and subtracting it again extends the sign without a branch. For 8
    // bits, 0xFE becomes 0x7E, and 0x7E - 0x80 is -2. Bits above the field are masked off first,
    // so callers need not clear them.
    const uint32_t sign = 1u << (bits - 1);
    value &= (sign << 1) - 1;
    return static_cast<int32_t>((value ^ sign) - sign);
}

uint32_t Bit(uint32_t value, int bit)
{
    return (value >> bit) & 1;
}

// Shared Read: target = (rva + pc_offset + displacement) rounded down.
template <typename Code>
bool ReadWith(uint32_t (*decode)(Code, int32_t*), rva_t rva, Code code, uint32_t instruction_align,
              uint32_t pc_offset, rva_t* target)
{
    if (rva % instruction_align != 0) return false;
    int32_t displacement = 0;
    // The decoder returns the target alignment, a power of two, or 0 for a code it does not
    // recognise; *target is then left unwritten. Rounding matters for Thumb BLX: at RVA 0x1002
    // with displacement 8, 0x1002 + 4 + 8 = 0x100E rounds down to 0x100C.
    const uint32_t align = decode(code, &displacement);
    if (align == 0) return false;
    *target = (rva + pc_offset + static_cast<uint32_t>(displacement)) & ~(align - 1);
    return true;
}

// Shared Write: checks alignments and range, then encodes.
template <typename Code>
bool WriteWith(uint32_t (*decode)(Code, int32_t*), bool (*encode)(int32_t, Code*), rva_t rva,
               rva_t target, Code* code, uint32_t instruction_align, uint32_t pc_offset,
               int64_t lowest, int64_t highest)
{
    if (rva % instruction_align != 0) return false;
    int32_t unused = 0;
    // The existing instruction is decoded just for its alignment. Writing retargets the branch
    // already there and never changes its kind.
    const uint32_t align = decode(*code, &unused);
    if (align == 0 || target % align != 0) return false;
    // Rounding the base mirrors the rounding in ReadWith, so a written target reads back
    // unchanged: from RVA 0x1002 to 0x100C the base is 0x1004 and the displacement 8.
    const uint32_t base = (rva + pc_offset) & ~(align - 1);
    // The subtraction is done in 64 bits so that a distant target fails the range test instead of
    // wrapping into it.
    const int64_t displacement = int64_t{target} - int64_t{base};
    if (displacement < lowest || displacement > highest || displacement % align != 0)
        return false;
    return encode(static_cast<int32_t>(displacement), code);
}

} // namespace

// A24: ARM B, BL (condition not 1111) and BLX (condition 1111, H = bit 24).
uint32_t AArch32Rel32Translator::DecodeA24(uint32_t code, int32_t* displacement)
{
    // Bits 27 to 25 must be 101. The 24-bit field counts words, so 0xEAFFFFFE holds -2, or -8
    // bytes, and with the PC offset of 8 it branches to itself.
    if ((code & 0x0E000000) != 0x0A000000) return 0;
    const bool blx = (code & 0xF0000000) == 0xF0000000;
    *displacement = SignExtend(code & 0x00FFFFFF, 24) * 4;
    // BLX enters Thumb code, whose instructions may start on a halfword, so bit 24 adds 2 bytes:
    // 0xFB000000 has displacement 2.
    if (blx)
    {
        *displacement += static_cast<int32_t>(Bit(code, 24) * 2);
        return 2;
    }
    return 4;
}

bool AArch32Rel32Translator::EncodeA24(int32_t displacement, uint32_t* code)
{
    if ((*code & 0x0E000000) != 0x0A000000) return false;
    const uint32_t value = static_cast<uint32_t>(displacement);
    // In BLX bit 24 belongs to the displacement and is replaced; in B and BL it is the link flag,
    // so the other path preserves it along with the condition.
    if ((*code & 0xF0000000) == 0xF0000000)
    {
        if (value & 1) return false;
        *code = (*code & 0xFE000000) | (Bit(value, 1) << 24) | ((value >> 2) & 0x00FFFFFF);
        return true;
    }
    if (value & 3) return false;
    *code = (*code & 0xFF000000) | ((value >> 2) & 0x00FFFFFF);
    return true;
}

bool AArch32Rel32Translator::ReadA24(rva_t rva, uint32_t code, rva_t* target)
{
    // In ARM state the PC reads as the instruction's address plus 8, and instructions are 4-byte
    // aligned.
    return ReadWith<uint32_t>(DecodeA24, rva, code, 4, 8, target);
}

bool AArch32Rel32Translator::WriteA24(rva_t rva, rva_t target, uint32_t* code)
{
    // The limits are those of a signed 26-bit byte displacement. Alignment lowers the highest
    // reachable value to 2^25 - 4 for B and BL, and 2^25 - 2 for BLX.
    return WriteWith<uint32_t>(DecodeA24, EncodeA24, rva, target, code, 4, 8, -(1 << 25),
                               (1 << 25) - 1);
}

// T8: Thumb conditional B, 16-bit.
uint32_t AArch32Rel32Translator::DecodeT8(uint16_t code, int32_t* displacement)
{
    // A condition field of 1111 encodes SVC, not a branch. In 0xD0FE the low byte is -2, giving -4
    // bytes, which cancels the Thumb PC offset of 4.
    if ((code & 0xF000) != 0xD000 || (code & 0x0F00) == 0x0F00) return 0;
    *displacement = SignExtend(code & 0xFF, 8) * 2;
    return 2;
}

bool AArch32Rel32Translator::EncodeT8(int32_t displacement, uint16_t* code)
{
    if ((*code & 0xF000) != 0xD000 || (*code & 0x0F00) == 0x0F00) return false;
    // The displacement is stored in halfwords, and the upper byte with opcode and condition is
    // kept.
    const uint32_t value = static_cast<uint32_t>(displacement);
    *code = static_cast<uint16_t>((*code & 0xFF00) | ((value >> 1) & 0xFF));
    return true;
}

bool AArch32Rel32Translator::ReadT8(rva_t rva, uint16_t code, rva_t* target)
{
    return ReadWith<uint16_t>(DecodeT8, rva, code, 2, 4, target);
}

bool AArch32Rel32Translator::WriteT8(rva_t rva, rva_t target, uint16_t* code)
{
    // Signed 9-bit range; as the displacement must be even, the furthest forward value is 254.
    return WriteWith<uint16_t>(DecodeT8, EncodeT8, rva, target, code, 2, 4, -256, 255);
}

// T11: Thumb unconditional B, 16-bit.
uint32_t AArch32Rel32Translator::DecodeT11(uint16_t code, int32_t* displacement)
{
    // The top five bits identify the form and the other eleven are the displacement in halfwords:
    // 0xE7FE holds -2, so it branches to itself.
    if ((code & 0xF800) != 0xE000) return 0;
    *displacement = SignExtend(code & 0x7FF, 11) * 2;
    return 2;
}

bool AArch32Rel32Translator::EncodeT11(int32_t displacement, uint16_t* code)
{
    if ((*code & 0xF800) != 0xE000) return false;
    // Opcode and displacement fill all 16 bits, so the code is rebuilt from the constant with
    // nothing else to preserve.
    const uint32_t value = static_cast<uint32_t>(displacement);
    *code = static_cast<uint16_t>(0xE000 | ((value >> 1) & 0x7FF));
    return true;
}

bool AArch32Rel32Translator::ReadT11(rva_t rva, uint16_t code, rva_t* target)
{
    return ReadWith<uint16_t>(DecodeT11, rva, code, 2, 4, target);
}

bool AArch32Rel32Translator::WriteT11(rva_t rva, rva_t target, uint16_t* code)
{
    // Signed 12-bit range, of which 2046 is the highest even displacement.
    return WriteWith<uint16_t>(DecodeT11, EncodeT11, rva, target, code, 2, 4, -2048, 2047);
}

// T20: Thumb2 conditional B.W.
namespace
{
bool IsT20(uint32_t code)
{
    // The first halfword of the instruction sits in the upper 16 bits. Bits 25 to 22 hold the
    // condition, and all ones there is not accepted as a conditional branch.
    return (code & 0xF800D000) == 0xF0008000 && ((code >> 22) & 0xF) != 0xF;
}
} // namespace

uint32_t AArch32Rel32Translator::DecodeT20(uint32_t code, int32_t* displacement)
{
    if (!IsT20(code)) return 0;
    // The displacement is scattered: bit 26 is the sign, then bit 11 comes above bit 13, followed
    // by the six bits from 16 and the low eleven bits. Unlike T24, bits 11 and 13 are used
    // directly, without combining them with the sign.
    const uint32_t value = (Bit(code, 26) << 20) | (Bit(code, 11) << 19) | (Bit(code, 13) << 18) |
                           (((code >> 16) & 0x3F) << 12) | ((code & 0x7FF) << 1);
    *displacement = SignExtend(value, 21);
    return 2;
}

bool AArch32Rel32Translator::EncodeT20(int32_t displacement, uint32_t* code)
{
    if (!IsT20(*code)) return false;
    const uint32_t value = static_cast<uint32_t>(displacement);
    // The mask names exactly the displacement bits, so the condition in bits 25 to 22 survives.
    const uint32_t mask = (1u << 26) | (0x3Fu << 16) | (1u << 13) | (1u << 11) | 0x7FFu;
    *code = (*code & ~mask) | (Bit(value, 20) << 26) | (Bit(value, 19) << 11) |
            (Bit(value, 18) << 13) | (((value >> 12) & 0x3F) << 16) | ((value >> 1) & 0x7FF);
    return true;
}

bool AArch32Rel32Translator::ReadT20(rva_t rva, uint32_t code, rva_t* target)
{
    return ReadWith<uint32_t>(DecodeT20, rva, code, 2, 4, target);
}

bool AArch32Rel32Translator::WriteT20(rva_t rva, rva_t target, uint32_t* code)
{
    // Signed 21-bit range, about 1 MiB each way.
    return WriteWith<uint32_t>(DecodeT20, EncodeT20, rva, target, code, 2, 4, -(1 << 20),
                               (1 << 20) - 1);
}

// T24: Thumb2 B.W and BL (target aligned to 2) and BLX (to 4).
namespace
{
bool IsT24BranchOrLink(uint32_t code)
{
    // Bit 14 is left out of the mask because it separates B.W from BL, which share this layout and
    // alignment.
    return (code & 0xF8009000) == 0xF0009000;
}
bool IsT24Exchange(uint32_t code)
{
    return (code & 0xF800D000) == 0xF000C000;
}
} // namespace

uint32_t AArch32Rel32Translator::DecodeT24(uint32_t code, int32_t* displacement)
{
    uint32_t align = 0;
    if (IsT24BranchOrLink(code))
        align = 2;
    else if (IsT24Exchange(code) && (code & 1) == 0)
        align = 4;
    else
        return 0;
    const uint32_t s = Bit(code, 26);
    const uint32_t i1 = 1 ^ (Bit(code, 13) ^ s);
    const uint32_t i2 = 1 ^ (Bit(code, 11) ^ s);
    const uint32_t value = (s << 24) | (i1 << 23) | (i2 << 22) | (((code >> 16) & 0x3FF) << 12) |
                           ((code & 0x7FF) << 1);
    *displacement = SignExtend(value, 25);
    return align;
}

bool AArch32Rel32Translator::EncodeT24(int32_t displacement, uint32_t* code)
{
    const uint32_t value = static_cast<uint32_t>(displacement);
    if (IsT24Exchange(*code))
    {
        if (value & 2) return false;
    }
    else if (!IsT24BranchOrLink(*code))
        return false;
    const uint32_t s = Bit(value, 24);
    const uint32_t j1 = 1 ^ (Bit(value, 23) ^ s);
    const uint32_t j2 = 1 ^ (Bit(value, 22) ^ s);
    const uint32_t mask = (1u << 26) | (0x3FFu << 16) | (1u << 13) | (1u << 11) | 0x7FFu;
    *code = (*code & ~mask) | (s << 26) | (((value >> 12) & 0x3FF) << 16) | (j1 << 13) |
            (j2 << 11) | ((value >> 1) & 0x7FF);
    return true;
}

bool AArch32Rel32Translator::ReadT24(rva_t rva, uint32_t code, rva_t* target)
{
    return ReadWith<uint32_t>(DecodeT24, rva, code, 2, 4, target);
}

bool AArch32Rel32Translator::WriteT24(rva_t rva, rva_t target, uint32_t* code)
{
    return WriteWith<uint32_t>(DecodeT24, EncodeT24, rva, target, code, 2, 4, -(1 << 24),
                               (1 << 24) - 1);
}

// Immd14: TBZ, TBNZ.
uint32_t AArch64Rel32Translator::DecodeImmd14(uint32_t code, int32_t* displacement)
{
    if ((code & 0x7E000000) != 0x36000000) return 0;
    *displacement = SignExtend((code >> 5) & 0x3FFF, 14) * 4;
    return 4;
}

bool AArch64Rel32Translator::EncodeImmd14(int32_t displacement, uint32_t* code)
{
    if ((*code & 0x7E000000) != 0x36000000) return false;
    const uint32_t value = static_cast<uint32_t>(displacement);
    *code = (*code & ~(0x3FFFu << 5)) | (((value >> 2) & 0x3FFF) << 5);
    return true;
}

bool AArch64Rel32Translator::ReadImmd14(rva_t rva, uint32_t code, rva_t* target)
{
    return ReadWith<uint32_t>(DecodeImmd14, rva, code, 4, 0, target);
}

bool AArch64Rel32Translator::WriteImmd14(rva_t rva, rva_t target, uint32_t* code)
{
    return WriteWith<uint32_t>(DecodeImmd14, EncodeImmd14, rva, target, code, 4, 0, -(1 << 15),
                               (1 << 15) - 1);
}

// Immd19: B.cond, CBZ, CBNZ.
namespace
{
bool IsImmd19(uint32_t code)
{
    return (code & 0xFF000010) == 0x54000000 || (code & 0x7E000000) == 0x34000000;
}
} // namespace

uint32_t AArch64Rel32Translator::DecodeImmd19(uint32_t code, int32_t* displacement)
{
    if (!IsImmd19(code)) return 0;
    *displacement = SignExtend((code >> 5) & 0x7FFFF, 19) * 4;
    return 4;
}

bool AArch64Rel32Translator::EncodeImmd19(int32_t displacement, uint32_t* code)
{
    if (!IsImmd19(*code)) return false;
    const uint32_t value = static_cast<uint32_t>(displacement);
    *code = (*code & ~(0x7FFFFu << 5)) | (((value >> 2) & 0x7FFFF) << 5);
    return true;
}

bool AArch64Rel32Translator::ReadImmd19(rva_t rva, uint32_t code, rva_t* target)
{
    return ReadWith<uint32_t>(DecodeImmd19, rva, code, 4, 0, target);
}

bool AArch64Rel32Translator::WriteImmd19(rva_t rva, rva_t target, uint32_t* code)
{
    return WriteWith<uint32_t>(DecodeImmd19, EncodeImmd19, rva, target, code, 4, 0, -(1 << 20),
                               (1 << 20) - 1);
}

// Immd26: B, BL.
uint32_t AArch64Rel32Translator::DecodeImmd26(uint32_t code, int32_t* displacement)
{
    if ((code & 0x7C000000) != 0x14000000) return 0;
    *displacement = SignExtend(code & 0x03FFFFFF, 26) * 4;
    return 4;
}

bool AArch64Rel32Translator::EncodeImmd26(int32_t displacement, uint32_t* code)
{
    if ((*code & 0x7C000000) != 0x14000000) return false;
    const uint32_t value = static_cast<uint32_t>(displacement);
    *code = (*code & 0xFC000000) | ((value >> 2) & 0x03FFFFFF);
    return true;
}

bool AArch64Rel32Translator::ReadImmd26(rva_t rva, uint32_t code, rva_t* target)
{
    return ReadWith<uint32_t>(DecodeImmd26, rva, code, 4, 0, target);
}

bool AArch64Rel32Translator::WriteImmd26(rva_t rva, rva_t target, uint32_t* code)
{
    return WriteWith<uint32_t>(DecodeImmd26, EncodeImmd26, rva, target, code, 4, 0, -(1 << 27),
                               (1 << 27) - 1);
}

} // namespace trellis
