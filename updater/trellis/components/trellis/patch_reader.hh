// The Trellis patch format: header, element matches and the per-element
// streams, checked once by ReadPatch and walked by the sources below. Every
// view points into the caller's patch bytes, which must outlive the result.
// Depends on the engine's logging and image_utils.
#pragma once

#include "trellis/components/trellis/image_utils.hh"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace trellis
{

constexpr uint32_t kPatchMagic = FourCharCode("Trel");
constexpr uint16_t kMajorVersion = 2;
constexpr uint8_t kNoPoolTag = 0xFF;

struct PatchHeader
{
    uint32_t magic = 0;
    uint16_t major_version = 0;
    uint16_t minor_version = 0;
    uint32_t old_size = 0;
    uint32_t old_crc = 0;
    uint32_t new_size = 0;
    uint32_t new_crc = 0;
};

struct ElementMatch
{
    offset_t old_offset = 0;
    offset_t old_length = 0;
    offset_t new_offset = 0;
    offset_t new_length = 0;
    ExecutableType exe_type = kExeTypeUnknown;
    uint16_t version = 0;
};

// The element version the reader demands for a type; none for unknown types.
std::optional<uint16_t> ExpectedElementVersion(uint32_t exe_type);

// Decoders that move the view behind the number on success. On failure they
// log two ERROR lines and leave the view as it was.
bool ReadVarUInt(ConstBufferView* source, uint32_t* value);
bool ReadVarInt(ConstBufferView* source, int32_t* value);
// A u32 byte count and that many bytes; ERROR line on failure.
bool ReadSizedBuffer(ConstBufferView* source, ConstBufferView* buffer);

// Each source yields items until exhausted or unreadable; a consumer tells the
// two apart by Exhausted() afterwards. Sources are cheap to copy; each copy
// walks from where the original stood.
class EquivalenceSource
{
public:
    EquivalenceSource() = default;
    EquivalenceSource(ConstBufferView src, ConstBufferView dst, ConstBufferView length)
        : m_src(src), m_dst(dst), m_length(length)
    {
    }
    std::optional<Equivalence> GetNext();
    bool Exhausted() const { return m_src.empty() && m_dst.empty() && m_length.empty(); }

private:
    ConstBufferView m_src;
    ConstBufferView m_dst;
    ConstBufferView m_length;
    std::optional<offset_t> m_previous_src_end = 0;
    std::optional<offset_t> m_previous_dst_end = 0;
};

struct RawDeltaUnit
{
    offset_t copy_offset;
    int8_t diff;
};

class RawDeltaSource
{
public:
    RawDeltaSource() = default;
    RawDeltaSource(ConstBufferView gaps, ConstBufferView bytes) : m_gaps(gaps), m_bytes(bytes) {}
    std::optional<RawDeltaUnit> GetNext();
    bool Exhausted() const { return m_gaps.empty() && m_bytes.empty(); }

private:
    ConstBufferView m_gaps;
    ConstBufferView m_bytes;
    std::optional<offset_t> m_next_copy_offset = 0;
};

class ReferenceDeltaSource
{
public:
    ReferenceDeltaSource() = default;
    explicit ReferenceDeltaSource(ConstBufferView deltas) : m_deltas(deltas) {}
    std::optional<int32_t> GetNext();
    bool Exhausted() const { return m_deltas.empty(); }

private:
    ConstBufferView m_deltas;
};

// Strictly increasing targets, each coded as the distance past the previous + 1.
class ExtraTargetSource
{
public:
    ExtraTargetSource() = default;
    explicit ExtraTargetSource(ConstBufferView targets) : m_targets(targets) {}
    std::optional<offset_t> GetNext();
    bool Exhausted() const { return m_targets.empty(); }

private:
    ConstBufferView m_targets;
    std::optional<offset_t> m_next_target = 0;
};

// One element of a read patch; the accessors hand out fresh sources.
class PatchElement
{
public:
    const ElementMatch& element_match() const { return m_match; }
    ExecutableType exe_type() const { return m_match.exe_type; }
    EquivalenceSource GetEquivalenceSource() const
    {
        return EquivalenceSource(m_equivalence_src, m_equivalence_dst, m_equivalence_length);
    }
    ConstBufferView GetExtraData() const { return m_extra_data; }
    RawDeltaSource GetRawDeltaSource() const
    {
        return RawDeltaSource(m_raw_delta_gaps, m_raw_delta_bytes);
    }
    ReferenceDeltaSource GetReferenceDeltaSource() const
    {
        return ReferenceDeltaSource(m_reference_delta);
    }
    // Extra targets of one pool; none when the element has no list for it.
    std::optional<ExtraTargetSource> GetExtraTargetSource(uint8_t pool_tag) const;

private:
    friend bool ReadPatchElement(ConstBufferView*, PatchElement*);

    ElementMatch m_match;
    ConstBufferView m_equivalence_src;
    ConstBufferView m_equivalence_dst;
    ConstBufferView m_equivalence_length;
    ConstBufferView m_extra_data;
    ConstBufferView m_raw_delta_gaps;
    ConstBufferView m_raw_delta_bytes;
    ConstBufferView m_reference_delta;
    std::map<uint8_t, ConstBufferView> m_extra_targets;
};

struct TrellisPatch
{
    PatchHeader header;
    std::vector<PatchElement> elements;
};

// Checks and splits a whole patch; none (after one ERROR line naming the first
// problem) when it is malformed. Never writes anything and never stops the
// process. Throws only std::bad_alloc.
std::optional<TrellisPatch> ReadPatch(ConstBufferView patch);

} // namespace trellis
