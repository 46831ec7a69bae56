// Absolute-address references: the extractor of stored addresses, their
// reader and writer, the two clean-up passes over abs32 locations and the gap
// finder that lets branch scanners skip abs32 fields. Every field is read or
// written only when it lies wholly inside the image.
// Depends on image_utils, the disassembler interface and the address translator.
#pragma once

#include "trellis/components/trellis/address_translator.hh"
#include "trellis/components/trellis/disassembler.hh"
#include "trellis/components/trellis/image_utils.hh"

#include <deque>
#include <optional>

namespace trellis
{

// How an image stores absolute addresses: 4 or 8 bytes, relative to a base.
struct AbsoluteAddress
{
    uint8_t width = 4;
    uint64_t image_base = 0;
};

// Walks the locations in [lo, hi) of a sorted list and yields the RVAs stored
// there; fields outside the image and values outside [base, base + 2^31 - 1)
// are skipped. The list must outlive the extractor.
class Abs32RvaExtractorWin32
{
public:
    struct Unit
    {
        offset_t location;
        rva_t rva;
    };

    Abs32RvaExtractorWin32(ConstBufferView image, AbsoluteAddress address,
                           const std::deque<offset_t>& locations, offset_t lo, offset_t hi);
    std::optional<Unit> GetNext();

private:
    ConstBufferView m_image;
    AbsoluteAddress m_address;
    std::deque<offset_t>::const_iterator m_cursor;
    std::deque<offset_t>::const_iterator m_end;
};

class Abs32ReaderWin32 : public ReferenceReader
{
public:
    Abs32ReaderWin32(Abs32RvaExtractorWin32 extractor, const AddressTranslator& translator)
        : m_extractor(std::move(extractor)), m_rva_to_offset(translator)
    {
    }
    std::optional<Reference> NextReference() override;

private:
    Abs32RvaExtractorWin32 m_extractor;
    RvaToOffsetCache m_rva_to_offset;
};

// Stores base + RVA(target); a value that would wrap below the base repeats
// the last good value. Fields not wholly inside the image are left alone.
class Abs32WriterWin32 : public ReferenceWriter
{
public:
    Abs32WriterWin32(MutableBufferView image, AbsoluteAddress address,
                     const AddressTranslator& translator)
        : m_image(image), m_address(address), m_last_value(address.image_base),
          m_offset_to_rva(translator)
    {
    }
    void PutReference(Reference reference) override;

private:
    MutableBufferView m_image;
    AbsoluteAddress m_address;
    uint64_t m_last_value;
    OffsetToRvaCache m_offset_to_rva;
};

// Keeps only the locations whose stored address translates to an offset;
// returns how many were removed.
size_t DropUntranslatableAbs32(ConstBufferView image, AbsoluteAddress address,
                               const AddressTranslator& translator,
                               std::deque<offset_t>* locations);

// Drops every sorted location that starts less than width bytes after the
// last kept one; returns how many were removed.
size_t DropOverlappingAbs32(uint32_t width, std::deque<offset_t>* locations);

// The stretches of [begin, end) that no abs32 field covers, in order.
class Abs32GapFinder
{
public:
    struct Gap
    {
        offset_t begin;
        offset_t end;
    };

    Abs32GapFinder(offset_t region_begin, offset_t region_end,
                   const std::deque<offset_t>& locations, uint32_t width);
    std::optional<Gap> GetNext();

private:
    uint64_t m_current;
    offset_t m_region_end;
    std::deque<offset_t>::const_iterator m_cursor;
    std::deque<offset_t>::const_iterator m_end;
    uint32_t m_width;
};

} // namespace trellis
