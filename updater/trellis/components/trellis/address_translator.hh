// Conversion between file offsets and relative virtual addresses (RVAs) of an
// image built from its sections. RVAs past a section's file bytes (memory the
// loader zero-fills) map to "fake" offsets beyond every real offset.
// Depends on image_utils only.
#pragma once

#include "trellis/components/trellis/image_utils.hh"

#include <vector>

namespace trellis
{

class AddressTranslator
{
public:
    // One section: [offset_begin, + offset_size) in the file holds the first
    // offset_size bytes of [rva_begin, + rva_size) in memory.
    struct Unit
    {
        offset_t offset_begin;
        offset_t offset_size;
        rva_t rva_begin;
        rva_t rva_size;

        offset_t offset_end() const { return offset_begin + offset_size; }
        rva_t rva_end() const { return rva_begin + rva_size; }
        bool has_dangling_rvas() const { return rva_size > offset_size; }
        bool CoversRva(rva_t rva) const { return rva >= rva_begin && rva - rva_begin < rva_size; }
        bool CoversOffset(offset_t offset) const
        {
            return offset >= offset_begin && offset - offset_begin < offset_size;
        }
        offset_t RvaToOffset(rva_t rva, offset_t fake_offset_begin) const
        {
            const rva_t delta = rva - rva_begin;
            return delta < offset_size ? offset_begin + delta : rva + fake_offset_begin;
        }
        friend bool operator==(const Unit&, const Unit&) = default;
    };

    enum Status
    {
        kSuccess = 0,
        kErrorBadUnit = 1,
        kErrorOverlap = 2,
        kErrorDanglingConflict = 3,
        kErrorFakeOffsetBeginTooLarge = 4,
    };

    // Replaces the units; on a non-zero status the translator is unusable.
    Status Initialize(std::vector<Unit> units);

    // kInvalidOffset / kInvalidRva when nothing maps there.
    rva_t OffsetToRva(offset_t offset) const;
    offset_t RvaToOffset(rva_t rva) const;

    // The unit holding an RVA or a real offset, or null.
    const Unit* RvaToUnit(rva_t rva) const;
    const Unit* OffsetToUnit(offset_t offset) const;

    offset_t fake_offset_begin() const { return m_fake_offset_begin; }
    const std::vector<Unit>& units_sorted_by_offset() const { return m_units_by_offset; }
    const std::vector<Unit>& units_sorted_by_rva() const { return m_units_by_rva; }

private:
    std::vector<Unit> m_units_by_offset;
    std::vector<Unit> m_units_by_rva;
    offset_t m_fake_offset_begin = 0;
};

constexpr rva_t kInvalidRva = 0xFFFFFFFE;

// Offset -> RVA with a one-unit cache; valid while the translator lives.
class OffsetToRvaCache
{
public:
    explicit OffsetToRvaCache(const AddressTranslator& translator) : m_translator(&translator) {}
    rva_t Convert(offset_t offset);

private:
    const AddressTranslator* m_translator;
    const AddressTranslator::Unit* m_cached = nullptr;
};

// RVA -> offset with a one-unit cache; valid while the translator lives.
class RvaToOffsetCache
{
public:
    explicit RvaToOffsetCache(const AddressTranslator& translator) : m_translator(&translator) {}
    // True when some unit covers the RVA.
    bool IsValid(rva_t rva);
    offset_t Convert(rva_t rva);

private:
    const AddressTranslator::Unit* Find(rva_t rva);

    const AddressTranslator* m_translator;
    const AddressTranslator::Unit* m_cached = nullptr;
};

} // namespace trellis
