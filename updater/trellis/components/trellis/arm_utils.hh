// Encodings of ARM, Thumb2 and AArch64 relative branches: per address type,
// how the code is fetched and stored, how its displacement is decoded and
// encoded, and how a target RVA is read from it or written into it.
// Stateless; depends on image_utils only.
#pragma once

#include "trellis/components/trellis/image_utils.hh"

namespace trellis
{

// Fetch and store go through the views' checked accessors: callers make sure
// the whole code lies in the image.
inline uint32_t FetchArmCode32(ConstBufferView image, offset_t offset)
{
    // Same plain word read as FetchCode32, kept apart so that the ARM traits bind their own pair.
    // Only the 32-bit Thumb2 codes need a different byte order.
    return image.read<uint32_t>(offset);
}
// The view is passed by value, but the write lands in the bytes it refers to.
inline void StoreArmCode32(MutableBufferView image, offset_t offset, uint32_t code)
{
    image.write<uint32_t>(offset, code);
}
inline uint16_t FetchThumb2Code16(ConstBufferView image, offset_t offset)
{
    return image.read<uint16_t>(offset);
}
inline void StoreThumb2Code16(MutableBufferView image, offset_t offset, uint16_t code)
{
    image.write<uint16_t>(offset, code);
}
// Two halfwords: the first is bits 31-16 of the code.
inline uint32_t FetchThumb2Code32(ConstBufferView image, offset_t offset)
{
    // The halfword at the lower address becomes the upper half of the code. With 0xF000 stored at
    // offset and 0xF801 at offset + 2, the result is 0xF000F801; a single little-endian 32-bit
    // read would give 0xF801F000, which the T20 and T24 decoders would misread. The cast before
    // the shift keeps the arithmetic unsigned.
    return static_cast<uint32_t>(image.read<uint16_t>(offset)) << 16 |
           image.read<uint16_t>(size_t{offset} + 2);
}
// Exact inverse of FetchThumb2Code32: storing a fetched code unchanged leaves the image bytes as
// they were. The two functions must change together, or a code would be written back with its
// halves swapped.
inline void StoreThumb2Code32(MutableBufferView image, offset_t offset, uint32_t code)
{
    // For 0xF000F801 this puts 0xF000 at offset, and the next line puts 0xF801 two bytes further
    // on.
    image.write<uint16_t>(offset, static_cast<uint16_t>(code >> 16));
    image.write<uint16_t>(size_t{offset} + 2, static_cast<uint16_t>(code));
}

// AArch64 instructions are plain little-endian words.
inline uint32_t FetchCode32(ConstBufferView image, offset_t offset)
{
    return image.read<uint32_t>(offset);
}
inline void StoreCode32(MutableBufferView image, offset_t offset, uint32_t code)
{
    image.write<uint32_t>(offset, code);
}

// Decode returns the target alignment (2 or 4), or 0 when the code is not an
// instruction of the type. Encode replaces only the displacement bits.
// Read and Write check the instruction alignment, the target alignment and
// (Write) the displacement range.
struct AArch32Rel32Translator
{
    // The values serve as indexes into the ELF disassembler's list of rel32 locations per type,
    // and 2 + value is the type tag of the reference group. They must therefore stay dense and
    // start at 0; renumbering them changes the tags.
    enum AddrType : uint8_t
    {
        kAddrA24 = 0,
        kAddrT8 = 1,
        kAddrT11 = 2,
        kAddrT20 = 3,
        kAddrT24 = 4,
        // Sizes the per-type location lists, so it must stay one above the last real type.
        kNumAddrType = 5,
    };

    static uint32_t DecodeA24(uint32_t code, int32_t* displacement);
    // The code is both input and output: the opcode bits already in it are kept, so the caller
    // passes the existing instruction and not a zeroed variable.
    static bool EncodeA24(int32_t displacement, uint32_t* code);
    static bool ReadA24(rva_t instruction_rva, uint32_t code, rva_t* target_rva);
    static bool WriteA24(rva_t instruction_rva, rva_t target_rva, uint32_t* code);

    // T8 and T11 are single halfwords, hence the uint16_t codes here, the 16-bit fetch and store
    // in their traits and a reference width of 2.
    static uint32_t DecodeT8(uint16_t code, int32_t* displacement);
    static bool EncodeT8(int32_t displacement, uint16_t* code);
    static bool ReadT8(rva_t instruction_rva, uint16_t code, rva_t* target_rva);
    static bool WriteT8(rva_t instruction_rva, rva_t target_rva, uint16_t* code);

    static uint32_t DecodeT11(uint16_t code, int32_t* displacement);
    static bool EncodeT11(int32_t displacement, uint16_t* code);
    static bool ReadT11(rva_t instruction_rva, uint16_t code, rva_t* target_rva);
    static bool WriteT11(rva_t instruction_rva, rva_t target_rva, uint16_t* code);

    // T20 and T24 expect the first halfword in bits 31-16, as FetchThumb2Code32 delivers it.
    static uint32_t DecodeT20(uint32_t code, int32_t* displacement);
    static bool EncodeT20(int32_t displacement, uint32_t* code);
    static bool ReadT20(rva_t instruction_rva, uint32_t code, rva_t* target_rva);
    static bool WriteT20(rva_t instruction_rva, rva_t target_rva, uint32_t* code);

    static uint32_t DecodeT24(uint32_t code, int32_t* displacement);
    static bool EncodeT24(int32_t displacement, uint32_t* code);
    static bool ReadT24(rva_t instruction_rva, uint32_t code, rva_t* target_rva);
    static bool WriteT24(rva_t instruction_rva, rva_t target_rva, uint32_t* code);
};

struct AArch64Rel32Translator
{
    // Numbering starts again at 0, so a type value means something only together with its
    // translator: 0 is A24 in AArch32 and Immd14 here.
    enum AddrType : uint8_t
    {
        kAddrImmd14 = 0,
        kAddrImmd19 = 1,
        kAddrImmd26 = 2,
        kNumAddrType = 3,
    };

    // All three AArch64 types use whole 32-bit words, so they share FetchCode32 and StoreCode32
    // and have a reference width of 4.
    static uint32_t DecodeImmd14(uint32_t code, int32_t* displacement);
    static bool EncodeImmd14(int32_t displacement, uint32_t* code);
    static bool ReadImmd14(rva_t instruction_rva, uint32_t code, rva_t* target_rva);
    static bool WriteImmd14(rva_t instruction_rva, rva_t target_rva, uint32_t* code);

    static uint32_t DecodeImmd19(uint32_t code, int32_t* displacement);
    static bool EncodeImmd19(int32_t displacement, uint32_t* code);
    static bool ReadImmd19(rva_t instruction_rva, uint32_t code, rva_t* target_rva);
    static bool WriteImmd19(rva_t instruction_rva, rva_t target_rva, uint32_t* code);

    static uint32_t DecodeImmd26(uint32_t code, int32_t* displacement);
    static bool EncodeImmd26(int32_t displacement, uint32_t* code);
    static bool ReadImmd26(rva_t instruction_rva, uint32_t code, rva_t* target_rva);
    static bool WriteImmd26(rva_t instruction_rva, rva_t target_rva, uint32_t* code);
};

// Binds one address type's code type and functions at compile time.
template <typename Code, uint8_t kType, Code (*kFetch)(ConstBufferView, offset_t),
          void (*kStore)(MutableBufferView, offset_t, Code),
          uint32_t (*kDecode)(Code, int32_t*), bool (*kEncode)(int32_t, Code*),
          bool (*kRead)(rva_t, Code, rva_t*), bool (*kWrite)(rva_t, rva_t, Code*)>
struct ArmAddrTraits
{
    using CodeType = Code;
    // Lets generic readers and tables find the list and tag of a type without a run-time argument.
    // For T20 the value is 3, so its locations are in list 3 and its group has tag 5.
    static constexpr uint8_t addr_type = kType;
    // The template parameters are function pointers with exact signatures, so a function of the
    // wrong code width does not compile. A T8 function bound beside T11 ones does compile, because
    // their signatures agree; the aliases below have to keep each set together by hand.
    static Code Fetch(ConstBufferView image, offset_t offset) { return kFetch(image, offset); }
    static void Store(MutableBufferView image, offset_t offset, Code code)
    {
        kStore(image, offset, code);
    }
    static uint32_t Decode(Code code, int32_t* displacement) { return kDecode(code, displacement); }
    static bool Encode(int32_t displacement, Code* code) { return kEncode(displacement, code); }
    static bool Read(rva_t rva, Code code, rva_t* target) { return kRead(rva, code, target); }
    static bool Write(rva_t rva, rva_t target, Code* code) { return kWrite(rva, target, code); }
};

using A32 = AArch32Rel32Translator;
using A64 = AArch64Rel32Translator;
using AArch32A24Traits = ArmAddrTraits<uint32_t, A32::kAddrA24, FetchArmCode32, StoreArmCode32,
                                       A32::DecodeA24, A32::EncodeA24, A32::ReadA24, A32::WriteA24>;
using AArch32T8Traits = ArmAddrTraits<uint16_t, A32::kAddrT8, FetchThumb2Code16, StoreThumb2Code16,
                                      A32::DecodeT8, A32::EncodeT8, A32::ReadT8, A32::WriteT8>;
using AArch32T11Traits =
    ArmAddrTraits<uint16_t, A32::kAddrT11, FetchThumb2Code16, StoreThumb2Code16, A32::DecodeT11,
                  A32::EncodeT11, A32::ReadT11, A32::WriteT11>;
using AArch32T20Traits =
    ArmAddrTraits<uint32_t, A32::kAddrT20, FetchThumb2Code32, StoreThumb2Code32, A32::DecodeT20,
                  A32::EncodeT20, A32::ReadT20, A32::WriteT20>;
using AArch32T24Traits =
    ArmAddrTraits<uint32_t, A32::kAddrT24, FetchThumb2Code32, StoreThumb2Code32, A32::DecodeT24,
                  A32::EncodeT24, A32::ReadT24, A32::WriteT24>;
using AArch64Immd14Traits =
    ArmAddrTraits<uint32_t, A64::kAddrImmd14, FetchCode32, StoreCode32, A64::DecodeImmd14,
                  A64::EncodeImmd14, A64::ReadImmd14, A64::WriteImmd14>;
using AArch64Immd19Traits =
    ArmAddrTraits<uint32_t, A64::kAddrImmd19, FetchCode32, StoreCode32, A64::DecodeImmd19,
                  A64::EncodeImmd19, A64::ReadImmd19, A64::WriteImmd19>;
using AArch64Immd26Traits =
    ArmAddrTraits<uint32_t, A64::kAddrImmd26, FetchCode32, StoreCode32, A64::DecodeImmd26,
                  A64::EncodeImmd26, A64::ReadImmd26, A64::WriteImmd26>;

} // namespace trellis
