// Decoding and checking of Trellis patches. Every bound is tested before the
// bytes are touched, so a malformed patch only ever yields an ERROR line and
// no result. Depends on the engine's logging.
#include "trellis/components/trellis/patch_reader.hh"

#include "trellis/base/logging.hh"

#include <limits>

namespace trellis
{

namespace
{

// Both sizes count the packed bytes in the patch, not the structs in memory. The header is 4 + 2 +
// 2 + 4 * 4 = 24 bytes and an element match is 5 * 4 + 2 = 22, whereas sizeof(ElementMatch) may
// include padding.
constexpr size_t kHeaderSize = 24;
constexpr size_t kElementMatchSize = 22;
// Offsets are 32 bits wide, so sums are formed in 64 bits and compared with this limit before they
// are narrowed.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Decodes without logging; the count of bytes used, 0 on failure.
size_t DecodeVarUInt(ConstBufferView source, uint32_t* value)
{
    uint32_t result = 0;
    // Seven bits per byte, lowest group first, with the high bit set while more bytes follow. The
    // bytes AC 02 give 0x2C | (2 << 7) = 300 and a return value of 2.
    for (size_t i = 0; i < 5; ++i)
    {
        // A number cut off by the end of the view fails before *value is written.
        if (i >= source.size()) return 0;
        const uint8_t byte = source[i];
        if (i == 4)
        {
            // A fifth byte must be the last one, so a continuation flag here makes the number
            // unreadable.
            if (byte & 0x80) return 0;
            result |= static_cast<uint32_t>(byte) << 28;
            *value = result;
            return 5;
        }
        result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80))
        {
            *value = result;
            return i + 1;
        }
    }
    return 0;
}

// Logs nothing, because each caller reports which count was missing. On failure the view stays
// where it was.
bool ReadU32(ConstBufferView* source, uint32_t* value)
{
    if (source->size() < 4) return false;
    *value = ReadLittleEndian<uint32_t>(source->begin());
    source->remove_prefix(4);
    return true;
}

// Range [offset, offset + length) inside [0, size).
bool RangeIsInside(offset_t offset, offset_t length, uint32_t size)
{
    // Testing offset first keeps size - offset from wrapping, while offset + length could
    // overflow. With size 100 and offset 90, a length of 10 fits and 11 does not.
    return offset <= size && size - offset >= length;
}

// Checks the equivalences against the element's bounds and the extra data's
// size. The walk stops at the first unreadable number; the apply rejects such
// an element later because its streams are not consumed.
bool CheckEquivalences(const PatchElement& element)
{
    const ElementMatch& match = element.element_match();
    // This is a fresh source of its own, so the walk here does not use up items that a later
    // caller gets from the element.
    EquivalenceSource source = element.GetEquivalenceSource();
    offset_t previous_dst_end = 0;
    uint64_t total_length = 0;
    while (std::optional<Equivalence> equivalence = source.GetNext())
    {
        // Because of >=, even a zero-length equivalence must start inside the element. Each
        // subtraction runs only after its offset passed, so it can't wrap. With old_length 100 and
        // src_offset 90, a length of 10 passes and 11 is refused.
        if (equivalence->src_offset >= match.old_length ||
            match.old_length - equivalence->src_offset < equivalence->length ||
            equivalence->dst_offset >= match.new_length ||
            match.new_length - equivalence->dst_offset < equivalence->length)
        {
            TRELLIS_LOG(ERROR) << "Out of bounds equivalence detected.";
            return false;
        }
        // The bounds test above keeps this sum at or below new_length, so it fits in 32 bits.
        const offset_t dst_end = equivalence->dst_offset + equivalence->length;
        if (dst_end < previous_dst_end)
        {
            TRELLIS_LOG(ERROR) << "Out of order equivalence detected.";
            return false;
        }
        previous_dst_end = dst_end;
        total_length += equivalence->length;
    }
    // Bytes of the new element that no equivalence covers must come from the extra data, so the
    // two have to add up exactly. With new_length 100 and equivalences of 60 and 30, the extra
    // data must hold 10 bytes. Testing total_length against new_length first keeps the subtraction
    // from wrapping.
    if (total_length > kU32Max || total_length > match.new_length ||
        element.GetExtraData().size() != match.new_length - total_length)
    {
        TRELLIS_LOG(ERROR) << "Incorrect amount of extra_data.";
        return false;
    }
    return true;
}

} // namespace

std::optional<uint16_t> ExpectedElementVersion(uint32_t exe_type)
{
    // Takes the raw number from the patch rather than the enum, so ReadPatchElement can refuse
    // unknown values before it casts. A type added to the enum is rejected until it is listed
    // here.
    switch (exe_type)
    {
    case kExeTypeNoOp:
    case kExeTypeWin32X86:
    case kExeTypeWin32X64:
    case kExeTypeElfX86:
    case kExeTypeElfX64:
    case kExeTypeElfAArch32:
    case kExeTypeElfAArch64:
        return 1;
    case kExeTypeDex:
    case kExeTypeZtf:
        return 0xFFFF;
    default:
        return std::nullopt;
    }
}

bool ReadVarUInt(ConstBufferView* source, uint32_t* value)
{
    size_t used = DecodeVarUInt(*source, value);
    if (used == 0)
    {
        TRELLIS_LOG(ERROR) << "Impossible to read VarUInt from source.";
        TRELLIS_LOG(ERROR) << "";
        return false;
    }
    source->remove_prefix(used);
    return true;
}

// The lowest bit of the raw number carries the sign, so small negative values stay short: raw 0,
// 1, 2, 3 decode to 0, -1, 1, -2. For raw 3, 3 >> 1 is 1, and XOR with all ones gives -2.
bool ReadVarInt(ConstBufferView* source, int32_t* value)
{
    uint32_t raw = 0;
    size_t used = DecodeVarUInt(*source, &raw);
    if (used == 0)
    {
        TRELLIS_LOG(ERROR) << "Impossible to read VarInt from source.";
        TRELLIS_LOG(ERROR) << "";
        return false;
    }
    source->remove_prefix(used);
    *value = static_cast<int32_t>((raw >> 1) ^ (0u - (raw & 1)));
    return true;
}

bool ReadSizedBuffer(ConstBufferView* source, ConstBufferView* buffer)
{
    uint32_t size = 0;
    if (!ReadU32(source, &size))
    {
        TRELLIS_LOG(ERROR) << "Impossible to read buffer size from source.";
        return false;
    }
    // By now the four count bytes are consumed, so a failure here leaves the view moved; the
    // callers give up on the whole patch. A count of zero is valid and yields an empty view.
    if (source->size() < size)
    {
        TRELLIS_LOG(ERROR) << "Impossible to read buffer content from source.";
        return false;
    }
    *buffer = source->sub(0, size);
    source->remove_prefix(size);
    return true;
}

// Combines one number from each of three parallel streams. Both offsets are distances from the end
// of the previous equivalence. The source distance is signed and may jump back; the destination
// distance is unsigned. Lengths 10 and 4, source deltas 5 and -3 and destination deltas 2 and 1
// give {5, 2, 10}, then {12, 13, 4}.
std::optional<Equivalence> EquivalenceSource::GetNext()
{
    // One empty stream is enough to stop, but Exhausted() wants all three empty, so streams with
    // unequal item counts show up as not exhausted.
    if (m_src.empty() || m_dst.empty() || m_length.empty()) return std::nullopt;
    uint32_t length = 0;
    if (!ReadVarUInt(&m_length, &length)) return std::nullopt;
    int32_t src_delta = 0;
    if (!ReadVarInt(&m_src, &src_delta) || !m_previous_src_end) return std::nullopt;
    // Signed 64-bit arithmetic makes a jump before offset 0 show as a negative number instead of
    // wrapping to a large offset.
    const int64_t src_offset = static_cast<int64_t>(*m_previous_src_end) + src_delta;
    if (src_offset < 0 || static_cast<uint64_t>(src_offset) > kU32Max) return std::nullopt;
    const uint64_t src_end = static_cast<uint64_t>(src_offset) + length;
    if (src_end > kU32Max)
    {
        // With the end cleared there is no base for the next delta, so later calls on this source
        // also return none.
        m_previous_src_end.reset();
        return std::nullopt;
    }
    m_previous_src_end = static_cast<offset_t>(src_end);

    uint32_t dst_delta = 0;
    if (!ReadVarUInt(&m_dst, &dst_delta) || !m_previous_dst_end) return std::nullopt;
    const uint64_t dst_offset = static_cast<uint64_t>(*m_previous_dst_end) + dst_delta;
    if (dst_offset > kU32Max) return std::nullopt;
    m_previous_dst_end = static_cast<offset_t>(dst_offset + length);
    return Equivalence{static_cast<offset_t>(src_offset), static_cast<offset_t>(dst_offset),
                       length};
}

// Each gap counts the positions skipped since the one after the previous unit, and one byte is the
// signed difference there. Gaps 3 and 0 give copy offsets 3 and 4; a byte of FF is a diff of -1.
std::optional<RawDeltaUnit> RawDeltaSource::GetNext()
{
    if (m_gaps.empty() || m_bytes.empty()) return std::nullopt;
    uint32_t skip = 0;
    if (!ReadVarUInt(&m_gaps, &skip) || !m_next_copy_offset) return std::nullopt;
    const uint64_t copy_offset = static_cast<uint64_t>(*m_next_copy_offset) + skip;
    if (copy_offset > kU32Max) return std::nullopt;
    const int8_t diff = static_cast<int8_t>(m_bytes[0]);
    m_bytes.remove_prefix(1);
    // After offset 0xFFFFFFFF no further position fits in 32 bits. The unit itself is still
    // yielded, and clearing the base ends the walk on the next call.
    if (copy_offset + 1 > kU32Max)
        m_next_copy_offset.reset();
    else
        m_next_copy_offset = static_cast<offset_t>(copy_offset + 1);
    if (diff == 0) return std::nullopt;
    return RawDeltaUnit{static_cast<offset_t>(copy_offset), diff};
}

// Unlike the other sources it keeps no running position: each number is returned as decoded, and
// pairing it with a reference is up to the consumer.
std::optional<int32_t> ReferenceDeltaSource::GetNext()
{
    if (m_deltas.empty()) return std::nullopt;
    int32_t delta = 0;
    if (!ReadVarInt(&m_deltas, &delta)) return std::nullopt;
    return delta;
}

std::optional<offset_t> ExtraTargetSource::GetNext()
{
    if (m_targets.empty()) return std::nullopt;
    uint32_t delta = 0;
    if (!ReadVarUInt(&m_targets, &delta) || !m_next_target) return std::nullopt;
    // Counting from the previous target + 1 means a repeated target can't be coded. Deltas 5, 0, 2
    // give the targets 5, 6, 9.
    const uint64_t target = static_cast<uint64_t>(*m_next_target) + delta;
    if (target > kU32Max) return std::nullopt;
    if (target + 1 > kU32Max)
    {
        m_next_target.reset();
        return std::nullopt;
    }
    m_next_target = static_cast<offset_t>(target + 1);
    return static_cast<offset_t>(target);
}

std::optional<ExtraTargetSource> PatchElement::GetExtraTargetSource(uint8_t pool_tag) const
{
    auto found = m_extra_targets.find(pool_tag);
    // None means the pool has no list at all. A list that is present but empty gives a source that
    // is exhausted from the start.
    if (found == m_extra_targets.end()) return std::nullopt;
    return ExtraTargetSource(found->second);
}

bool ReadPatchElement(ConstBufferView* source, PatchElement* element)
{
    // This one test covers all the fixed-offset reads below, the last of which ends at byte 20 + 2
    // = 22.
    if (source->size() < kElementMatchSize)
    {
        TRELLIS_LOG(ERROR) << "Impossible to read ElementMatch from source.";
        return false;
    }
    ElementMatch& match = element->m_match;
    const uint8_t* bytes = source->begin();
    match.old_offset = ReadLittleEndian<uint32_t>(bytes);
    match.old_length = ReadLittleEndian<uint32_t>(bytes + 4);
    match.new_offset = ReadLittleEndian<uint32_t>(bytes + 8);
    match.new_length = ReadLittleEndian<uint32_t>(bytes + 12);
    const uint32_t exe_type = ReadLittleEndian<uint32_t>(bytes + 16);
    match.version = ReadLittleEndian<uint16_t>(bytes + 20);
    source->remove_prefix(kElementMatchSize);

    // The raw number is checked before the cast below, so match.exe_type only receives listed
    // types.
    const std::optional<uint16_t> expected_version = ExpectedElementVersion(exe_type);
    if (!expected_version)
    {
        TRELLIS_LOG(ERROR) << "Invalid ExecutableType found.";
        return false;
    }
    match.exe_type = static_cast<ExecutableType>(exe_type);
    if (match.version != *expected_version)
    {
        TRELLIS_LOG(ERROR) << "Element version doesn't match. Expected: " << *expected_version
                           << ", Actual: " << match.version << ".";
        return false;
    }
    // Refusing empty ranges means that each accepted element moves ReadPatch's position in the new
    // file forward.
    if (match.old_length == 0 || match.new_length == 0)
    {
        TRELLIS_LOG(ERROR) << "Empty patch element found.";
        return false;
    }

    // The buffers carry no names or tags, so their order here is the format. The || chain stops at
    // the first failure, which ReadSizedBuffer has already logged.
    if (!ReadSizedBuffer(source, &element->m_equivalence_src) ||
        !ReadSizedBuffer(source, &element->m_equivalence_dst) ||
        !ReadSizedBuffer(source, &element->m_equivalence_length) ||
        !ReadSizedBuffer(source, &element->m_extra_data))
        return false;
    // Needs the match, the three equivalence streams and the extra data, all of which are set by
    // this point.
    if (!CheckEquivalences(*element)) return false;
    if (!ReadSizedBuffer(source, &element->m_raw_delta_gaps) ||
        !ReadSizedBuffer(source, &element->m_raw_delta_bytes) ||
        !ReadSizedBuffer(source, &element->m_reference_delta))
        return false;

    uint32_t pool_count = 0;
    if (!ReadU32(source, &pool_count))
    {
        TRELLIS_LOG(ERROR) << "Impossible to read pool_count from source.";
        return false;
    }
    // Nothing is reserved from pool_count, which is unchecked input. Each list takes at least 5
    // bytes, a tag and a count, so an inflated count fails as soon as the bytes run out.
    for (uint32_t i = 0; i < pool_count; ++i)
    {
        if (source->empty())
        {
            TRELLIS_LOG(ERROR) << "Impossible to read pool_tag from source.";
            return false;
        }
        const uint8_t pool_tag = (*source)[0];
        source->remove_prefix(1);
        if (pool_tag == kNoPoolTag)
        {
            TRELLIS_LOG(ERROR) << "Invalid pool_tag encountered in ExtraTargetList.";
            return false;
        }
        // Tested explicitly because emplace would silently keep the first list and drop the
        // second.
        if (element->m_extra_targets.count(pool_tag))
        {
            TRELLIS_LOG(ERROR) << "Multiple ExtraTargetList found for the same pool_tag.";
            return false;
        }
        ConstBufferView targets;
        if (!ReadSizedBuffer(source, &targets)) return false;
        element->m_extra_targets.emplace(pool_tag, targets);
    }
    return true;
}

std::optional<TrellisPatch> ReadPatch(ConstBufferView patch)
{
    ConstBufferView source = patch;
    if (source.size() < kHeaderSize)
    {
        TRELLIS_LOG(ERROR) << "Impossible to read header from source.";
        return std::nullopt;
    }
    TrellisPatch result;
    // The sizes bound the elements below. The two CRC fields and minor_version are carried over to
    // the result without being compared here.
    PatchHeader& header = result.header;
    const uint8_t* bytes = source.begin();
    header.magic = ReadLittleEndian<uint32_t>(bytes);
    header.major_version = ReadLittleEndian<uint16_t>(bytes + 4);
    header.minor_version = ReadLittleEndian<uint16_t>(bytes + 6);
    header.old_size = ReadLittleEndian<uint32_t>(bytes + 8);
    header.old_crc = ReadLittleEndian<uint32_t>(bytes + 12);
    header.new_size = ReadLittleEndian<uint32_t>(bytes + 16);
    header.new_crc = ReadLittleEndian<uint32_t>(bytes + 20);
    source.remove_prefix(kHeaderSize);
    // Checked before the version, so data of another kind is reported as such and not as a version
    // mismatch.
    if (header.magic != kPatchMagic)
    {
        TRELLIS_LOG(ERROR) << "Patch contains invalid magic.";
        return std::nullopt;
    }
    if (header.major_version != kMajorVersion)
    {
        TRELLIS_LOG(ERROR) << "Patch major version doesn't match. Expected: " << kMajorVersion
                           << ", Actual: " << header.major_version << ".";
        return std::nullopt;
    }
    uint32_t element_count = 0;
    if (!ReadU32(&source, &element_count))
    {
        TRELLIS_LOG(ERROR) << "Impossible to read element_count from source.";
        return std::nullopt;
    }

    offset_t next_new_offset = 0;
    for (uint32_t i = 0; i < element_count; ++i)
    {
        // A new element for each round, since ReadPatchElement adds to the pool map and would take
        // tags left from the previous element for duplicates.
        PatchElement element;
        if (!ReadPatchElement(&source, &element)) return std::nullopt;
        const ElementMatch& match = element.element_match();
        // Old ranges may overlap or come in any order, but new ranges must join without gap or
        // overlap. With new_size 100, [0, 60) then [60, 100) passes, while [70, 100) as the second
        // fails because 70 is not 60.
        if (!RangeIsInside(match.old_offset, match.old_length, header.old_size) ||
            !RangeIsInside(match.new_offset, match.new_length, header.new_size) ||
            match.new_offset != next_new_offset)
        {
            TRELLIS_LOG(ERROR) << "Invalid element encountered.";
            return std::nullopt;
        }
        // Can't wrap, since the range was just found to lie inside new_size. It must also come
        // before the move below, because match refers into element.
        next_new_offset = match.new_offset + match.new_length;
        result.elements.push_back(std::move(element));
    }
    // The elements join up from 0, so reaching new_size proves full coverage. A patch without
    // elements passes only when new_size is 0.
    if (next_new_offset != header.new_size)
    {
        TRELLIS_LOG(ERROR) << "Patch elements don't fully cover new image file.";
        return std::nullopt;
    }
    // Leftover bytes mean that the counts and the data disagree, so the patch is refused even
    // though each element was readable.
    if (!source.empty())
    {
        TRELLIS_LOG(ERROR) << "Patch was not fully consumed.";
        return std::nullopt;
    }
    return result;
}

} // namespace trellis
