// Readers, writers and mixers of relative references: x86/x64 32-bit
// displacements and the ARM, Thumb2 and AArch64 branch encodings. Readers
// walk a disassembler's sorted location list; writers check that the whole
// field lies in the image and otherwise log one ERROR line and write nothing.
// Depends on the disassembler interface, the address translator and the ARM
// encodings.
#pragma once

#include "trellis/components/trellis/address_translator.hh"
#include "trellis/components/trellis/arm_utils.hh"
#include "trellis/components/trellis/disassembler.hh"

#include <deque>
#include <optional>

namespace trellis
{

using LocationIterator = std::deque<offset_t>::const_iterator;

// Logs an ERROR line naming a reference field that does not fit in its image.
void ReportFieldOutsideImage(offset_t location);

class Rel32ReaderX86 : public ReferenceReader
{
public:
    // [cursor, end) is the part of the sorted locations not below lo.
    Rel32ReaderX86(ConstBufferView image, const AddressTranslator& translator, offset_t hi,
                   LocationIterator cursor, LocationIterator end);
    std::optional<Reference> NextReference() override;

private:
    ConstBufferView m_image;
    OffsetToRvaCache m_offset_to_rva;
    RvaToOffsetCache m_rva_to_offset;
    offset_t m_hi;
    LocationIterator m_cursor;
    LocationIterator m_end;
};

class Rel32WriterX86 : public ReferenceWriter
{
public:
    Rel32WriterX86(MutableBufferView image, const AddressTranslator& translator)
        : m_image(image), m_offset_to_rva(translator), m_target_to_rva(translator)
    {
    }
    void PutReference(Reference reference) override;

private:
    MutableBufferView m_image;
    OffsetToRvaCache m_offset_to_rva;
    OffsetToRvaCache m_target_to_rva;
};

// Reports one failed mix as a WARNING while the program-wide budget of 10
// lasts, then once "(Additional output suppressed)".
void ReportMixFailure(uint8_t addr_type);

template <typename Traits>
class Rel32ReaderArm : public ReferenceReader
{
public:
    Rel32ReaderArm(ConstBufferView image, const AddressTranslator& translator, offset_t hi,
                   LocationIterator cursor, LocationIterator end)
        : m_image(image), m_offset_to_rva(translator), m_rva_to_offset(translator), m_hi(hi),
          m_cursor(cursor), m_end(end)
    {
    }

    std::optional<Reference> NextReference() override
    {
        while (m_cursor != m_end && *m_cursor < m_hi)
        {
            const offset_t location = *m_cursor++;
            if (!m_image.InBounds(location, sizeof(typename Traits::CodeType))) continue;
            const auto code = Traits::Fetch(m_image, location);
            rva_t target_rva = kInvalidRva;
            if (!Traits::Read(m_offset_to_rva.Convert(location), code, &target_rva)) continue;
            if (!m_rva_to_offset.IsValid(target_rva)) continue;
            const offset_t target = m_rva_to_offset.Convert(target_rva);
            if (target == kInvalidOffset) continue;
            return Reference{location, target};
        }
        m_cursor = m_end;
        return std::nullopt;
    }

private:
    ConstBufferView m_image;
    OffsetToRvaCache m_offset_to_rva;
    RvaToOffsetCache m_rva_to_offset;
    offset_t m_hi;
    LocationIterator m_cursor;
    LocationIterator m_end;
};

// Logs "Write error: " for a target the branch cannot encode.
void ReportArmWriteError(offset_t location, uint32_t code, int code_digits, rva_t target_rva);

template <typename Traits>
class Rel32WriterArm : public ReferenceWriter
{
public:
    Rel32WriterArm(MutableBufferView image, const AddressTranslator& translator)
        : m_image(image), m_offset_to_rva(translator)
    {
    }

    void PutReference(Reference reference) override
    {
        using Code = typename Traits::CodeType;
        if (!m_image.InBounds(reference.location, sizeof(Code)))
        {
            ReportFieldOutsideImage(reference.location);
            return;
        }
        Code code = Traits::Fetch(m_image, reference.location);
        const rva_t instruction_rva = m_offset_to_rva.Convert(reference.location);
        const rva_t target_rva = m_offset_to_rva.Convert(reference.target);
        if (Traits::Write(instruction_rva, target_rva, &code))
            Traits::Store(m_image, reference.location, code);
        else
            ReportArmWriteError(reference.location, code, sizeof(Code) * 2, target_rva);
    }

private:
    MutableBufferView m_image;
    OffsetToRvaCache m_offset_to_rva;
};

// The new instruction carrying the old instruction's displacement.
template <typename Traits>
class Rel32MixerArm : public ReferenceMixer
{
public:
    Rel32MixerArm(ConstBufferView old_image, ConstBufferView new_image)
        : m_old_image(old_image), m_new_image(new_image)
    {
    }

    // Both offsets must hold a whole code in their images.
    ConstBufferView MixBytes(offset_t old_offset, offset_t new_offset) override
    {
        using Code = typename Traits::CodeType;
        MutableBufferView out(m_out, sizeof(Code));
        for (size_t i = 0; i < sizeof(Code); ++i) m_out[i] = m_new_image[size_t{new_offset} + i];
        const Code old_code = Traits::Fetch(m_old_image, old_offset);
        Code new_code = Traits::Fetch(ConstBufferView(out), 0);
        int32_t displacement = 0;
        if (Traits::Decode(old_code, &displacement) == 0 ||
            !Traits::Encode(displacement, &new_code))
        {
            ReportMixFailure(Traits::addr_type);
            return ConstBufferView(m_out, sizeof(Code));
        }
        Traits::Store(out, 0, new_code);
        return ConstBufferView(m_out, sizeof(Code));
    }

private:
    ConstBufferView m_old_image;
    ConstBufferView m_new_image;
    uint8_t m_out[4] = {};
};

} // namespace trellis
