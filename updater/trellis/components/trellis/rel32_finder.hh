// Scanners that find relative branch, call and PC-relative data fields in a
// code region: x86, x64, ARM/Thumb2 and AArch64. The owner walks the gaps
// between abs32 fields, hands each gap to a finder, judges every candidate and
// calls Accept to skip past an accepted instruction. Finders only read bytes
// inside their region.
// Depends on image_utils, the address translator and the ARM encodings.
#pragma once

#include "trellis/components/trellis/address_translator.hh"
#include "trellis/components/trellis/arm_utils.hh"
#include "trellis/components/trellis/image_utils.hh"

#include <optional>

namespace trellis
{

class Rel32Finder
{
public:
    Rel32Finder(ConstBufferView image, const AddressTranslator& translator)
        : m_image(image), m_offset_to_rva(translator)
    {
    }
    virtual ~Rel32Finder() = default;

    // The region to scan next, [begin, end) in image offsets.
    void SetRegion(offset_t begin, offset_t end)
    {
        m_cursor = begin;
        m_end = end;
    }
    // Looks for the next candidate; false when the region is done.
    bool FindNext()
    {
        std::optional<NextIterators> next = ScanRegion(m_cursor, m_end);
        if (!next) return false;
        m_cursor = next->reject;
        m_accept = next->accept;
        return true;
    }
    // Resumes after the whole instruction of the last candidate.
    void Accept() { m_cursor = m_accept; }

protected:
    struct NextIterators
    {
        offset_t reject;
        offset_t accept;
    };
    virtual std::optional<NextIterators> ScanRegion(offset_t from, offset_t to) = 0;

    ConstBufferView m_image;
    OffsetToRvaCache m_offset_to_rva;

private:
    offset_t m_cursor = 0;
    offset_t m_end = 0;
    offset_t m_accept = 0;
};

class Rel32FinderIntel : public Rel32Finder
{
public:
    struct Result
    {
        offset_t location;
        rva_t target_rva;
        bool can_point_outside_section;
    };
    using Rel32Finder::Rel32Finder;
    const Result& GetRel32() const { return m_rel32; }

protected:
    // Records the candidate whose field is at location.
    void SetResult(offset_t location, bool can_point_outside_section);
    Result m_rel32{};
};

class Rel32FinderX86 : public Rel32FinderIntel
{
public:
    using Rel32FinderIntel::Rel32FinderIntel;

protected:
    std::optional<NextIterators> ScanRegion(offset_t from, offset_t to) override;
};

class Rel32FinderX64 : public Rel32FinderIntel
{
public:
    using Rel32FinderIntel::Rel32FinderIntel;

protected:
    std::optional<NextIterators> ScanRegion(offset_t from, offset_t to) override;
};

template <typename AddrType>
class Rel32FinderArm : public Rel32Finder
{
public:
    struct Result
    {
        offset_t location;
        rva_t target_rva;
        AddrType type;
    };
    using Rel32Finder::Rel32Finder;
    const Result& GetRel32() const { return m_rel32; }

protected:
    Result m_rel32{kInvalidOffset, kInvalidRva, static_cast<AddrType>(0xFF)};
};

class Rel32FinderAArch32 : public Rel32FinderArm<AArch32Rel32Translator::AddrType>
{
public:
    Rel32FinderAArch32(ConstBufferView image, const AddressTranslator& translator, bool is_thumb2)
        : Rel32FinderArm(image, translator), m_is_thumb2(is_thumb2)
    {
    }

protected:
    std::optional<NextIterators> ScanRegion(offset_t from, offset_t to) override;

private:
    bool m_is_thumb2;
};

class Rel32FinderAArch64 : public Rel32FinderArm<AArch64Rel32Translator::AddrType>
{
public:
    using Rel32FinderArm::Rel32FinderArm;

protected:
    std::optional<NextIterators> ScanRegion(offset_t from, offset_t to) override;
};

} // namespace trellis
