// x86 displacement reading and writing, and the shared reports of the
// relative-reference writers and mixers. Depends on the header and logging.
#include "trellis/components/trellis/rel32_utils.hh"

#include "trellis/base/strings/string_printf.hh"

#include <algorithm>

namespace trellis
{

void ReportFieldOutsideImage(offset_t location)
{
    TRELLIS_LOG(ERROR) << "Reference field outside image at " << base::StringPrintf("%08X", location)
                       << ".";
}

Rel32ReaderX86::Rel32ReaderX86(ConstBufferView image, const AddressTranslator& translator,
                               offset_t hi, LocationIterator cursor, LocationIterator end)
    : m_image(image), m_offset_to_rva(translator), m_rva_to_offset(translator), m_hi(hi),
      m_cursor(cursor), m_end(end)
{
}

std::optional<Reference> Rel32ReaderX86::NextReference()
{
    // The locations are sorted, so the first one at or past m_hi ends the walk for good.
    while (m_cursor != m_end && *m_cursor < m_hi)
    {
        const offset_t location = *m_cursor++;
        // Locations come from this image's own scan; a shorter view skips them.
        if (!m_image.InBounds(location, 4)) continue;
        // The displacement counts from the end of its 4-byte field. A field at RVA 0x1000 holding
        // 0x20 targets 0x1024, and one holding 0xFFFFFFFC wraps around to target 0x1000 itself.
        const rva_t target_rva = m_offset_to_rva.Convert(location) + 4 +
                                 m_image.read<uint32_t>(location);
        return Reference{location, m_rva_to_offset.Convert(target_rva)};
    }
    // Parking the cursor at the end makes further calls return nullopt at once.
    m_cursor = m_end;
    return std::nullopt;
}

void Rel32WriterX86::PutReference(Reference reference)
{
    if (!m_image.InBounds(reference.location, 4))
    {
        ReportFieldOutsideImage(reference.location);
        return;
    }
    const rva_t target_rva = m_target_to_rva.Convert(reference.target);
    const rva_t location_rva = m_offset_to_rva.Convert(reference.location);
    // Inverse of the reader's sum: a field at RVA 0x1000 with its target at 0x1024 stores 0x20. A
    // backward target wraps to the two's complement form that the reader undoes.
    m_image.write<uint32_t>(reference.location, target_rva - location_rva - 4);
}

// code_digits is the zero-padded print width. The ARM writer passes two digits per code byte, so a
// 2-byte code prints as four digits.
void ReportArmWriteError(offset_t location, uint32_t code, int code_digits, rva_t target_rva)
{
    TRELLIS_LOG(ERROR) << "Write error: " << base::StringPrintf("%08X", location) << ": "
                       << base::StringPrintf("%0*X", code_digits, code) << " <= "
                       << base::StringPrintf("%08X", target_rva) << ".";
}

namespace
{
// Counts down across all address types and is never refilled.
int g_mix_failure_budget = 10;
} // namespace

void ReportMixFailure(uint8_t addr_type)
{
    if (g_mix_failure_budget <= 0) return;
    TRELLIS_LOG(WARNING) << "Reference byte mix failed with type = " << int{addr_type} << "."
                         << "\n";
    // The tenth failure prints its own warning and then the suppression notice; from the eleventh
    // on, the test above returns silently.
    if (--g_mix_failure_budget == 0) TRELLIS_LOG(WARNING) << "(Additional output suppressed)";
}

} // namespace trellis
