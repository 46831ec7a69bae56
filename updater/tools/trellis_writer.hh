// Writes Trellis patches of raw-data elements, for tests, fuzz seeds and
// benchmarks: the byte encoders of the format, an element description that can
// also carry deliberately wrong fields, and a simple matcher that finds
// equivalences (with raw deltas for near matches) between two files.
// Header-only; depends on the engine's value types and CRC-32.
#pragma once

#include "trellis/components/trellis/crc32.hh"
#include "trellis/components/trellis/image_utils.hh"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trellis_writer
{

using Bytes = std::vector<uint8_t>;
using trellis::Equivalence;

inline void PutU16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void PutU32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void PutVarUInt(Bytes& out, uint32_t value)
{
    while (value >= 0x80)
    {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

inline void PutVarInt(Bytes& out, int32_t value)
{
    PutVarUInt(out, (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31));
}

inline void PutSized(Bytes& out, const Bytes& buffer)
{
    PutU32(out, static_cast<uint32_t>(buffer.size()));
    out.insert(out.end(), buffer.begin(), buffer.end());
}

struct RawDelta
{
    uint32_t copy_offset; // in copy space: all equivalence bytes in stream order
    uint8_t diff;         // added to the copied byte; never 0 in a valid patch
};

// One element. The streams are encoded from the lists; any stream given in
// the override fields replaces the encoded one as is.
struct Element
{
    uint32_t old_offset = 0;
    uint32_t old_length = 0;
    uint32_t new_offset = 0;
    uint32_t new_length = 0;
    uint32_t exe_type = trellis::kExeTypeNoOp;
    uint16_t version = 1;
    std::vector<Equivalence> equivalences;
    Bytes extra_data;
    std::vector<RawDelta> raw_deltas;
    std::vector<int32_t> reference_deltas;
    std::vector<std::pair<uint8_t, std::vector<uint32_t>>> extra_targets;

    std::optional<Bytes> equivalence_src, equivalence_dst, equivalence_length;
    std::optional<Bytes> raw_delta_gaps, raw_delta_bytes, reference_delta;
};

inline void EncodeElement(Bytes& out, const Element& element)
{
    PutU32(out, element.old_offset);
    PutU32(out, element.old_length);
    PutU32(out, element.new_offset);
    PutU32(out, element.new_length);
    PutU32(out, element.exe_type);
    PutU16(out, element.version);

    Bytes src, dst, length;
    uint32_t previous_src_end = 0, previous_dst_end = 0;
    for (const Equivalence& equivalence : element.equivalences)
    {
        PutVarInt(src, static_cast<int32_t>(equivalence.src_offset - previous_src_end));
        PutVarUInt(dst, equivalence.dst_offset - previous_dst_end);
        PutVarUInt(length, equivalence.length);
        previous_src_end = equivalence.src_offset + equivalence.length;
        previous_dst_end = equivalence.dst_offset + equivalence.length;
    }
    PutSized(out, element.equivalence_src.value_or(src));
    PutSized(out, element.equivalence_dst.value_or(dst));
    PutSized(out, element.equivalence_length.value_or(length));
    PutSized(out, element.extra_data);

    Bytes gaps, diffs;
    uint32_t next_copy_offset = 0;
    for (const RawDelta& delta : element.raw_deltas)
    {
        PutVarUInt(gaps, delta.copy_offset - next_copy_offset);
        diffs.push_back(delta.diff);
        next_copy_offset = delta.copy_offset + 1;
    }
    PutSized(out, element.raw_delta_gaps.value_or(gaps));
    PutSized(out, element.raw_delta_bytes.value_or(diffs));

    Bytes references;
    for (int32_t delta : element.reference_deltas) PutVarInt(references, delta);
    PutSized(out, element.reference_delta.value_or(references));

    PutU32(out, static_cast<uint32_t>(element.extra_targets.size()));
    for (const auto& [pool_tag, targets] : element.extra_targets)
    {
        out.push_back(pool_tag);
        Bytes encoded;
        uint32_t next_target = 0;
        for (uint32_t target : targets)
        {
            PutVarUInt(encoded, target - next_target);
            next_target = target + 1;
        }
        PutSized(out, encoded);
    }
}

struct Header
{
    uint32_t magic = trellis::FourCharCode("Trel");
    uint16_t major_version = 2;
    uint16_t minor_version = 0;
    uint32_t old_size = 0;
    uint32_t old_crc = 0;
    uint32_t new_size = 0;
    uint32_t new_crc = 0;
};

inline void EncodeHeader(Bytes& out, const Header& header)
{
    PutU32(out, header.magic);
    PutU16(out, header.major_version);
    PutU16(out, header.minor_version);
    PutU32(out, header.old_size);
    PutU32(out, header.old_crc);
    PutU32(out, header.new_size);
    PutU32(out, header.new_crc);
}

inline Bytes EncodePatch(const Header& header, const std::vector<Element>& elements)
{
    Bytes out;
    EncodeHeader(out, header);
    PutU32(out, static_cast<uint32_t>(elements.size()));
    for (const Element& element : elements) EncodeElement(out, element);
    return out;
}

inline Header HeaderFor(const Bytes& old_file, const Bytes& new_file)
{
    Header header;
    header.old_size = static_cast<uint32_t>(old_file.size());
    header.old_crc = trellis::CalculateCrc32(old_file.data(), old_file.size());
    header.new_size = static_cast<uint32_t>(new_file.size());
    header.new_crc = trellis::CalculateCrc32(new_file.data(), new_file.size());
    return header;
}

// Finds equivalences of old_image in new_image: exact seeds of kSeed bytes,
// extended backwards exactly and forwards while at least half of the bytes
// agree; the disagreeing bytes become raw deltas, the gaps extra data.
inline Element MatchElement(const uint8_t* old_image, uint32_t old_size, const uint8_t* new_image,
                            uint32_t new_size)
{
    constexpr uint32_t kSeed = 8;
    constexpr uint32_t kMinLength = 16;
    Element element;
    element.old_length = old_size;
    element.new_length = new_size;

    auto key = [](const uint8_t* p)
    {
        uint64_t value = 0;
        for (uint32_t i = 0; i < kSeed; ++i) value = value << 8 | p[i];
        return value;
    };
    std::unordered_map<uint64_t, uint32_t> seeds;
    if (old_size >= kSeed)
        for (uint32_t i = 0; i + kSeed <= old_size; ++i) seeds.emplace(key(old_image + i), i);

    uint32_t cursor = 0; // new bytes already covered
    uint32_t position = 0;
    uint32_t copy_base = 0;
    while (new_size >= kSeed && position + kSeed <= new_size)
    {
        auto found = seeds.find(key(new_image + position));
        if (found == seeds.end())
        {
            ++position;
            continue;
        }
        uint32_t old_start = found->second;
        uint32_t new_start = position;
        while (new_start > cursor && old_start > 0 &&
               new_image[new_start - 1] == old_image[old_start - 1])
        {
            --new_start;
            --old_start;
        }
        uint32_t length = position + kSeed - new_start;
        while (new_start + length < new_size && old_start + length < old_size &&
               new_image[new_start + length] == old_image[old_start + length])
            ++length;
        if (length < kMinLength)
        {
            ++position;
            continue;
        }
        // Near-match extension: keep the prefix with the best 2 * equal - length.
        int best_score = 0;
        uint32_t best = 0, equal = 0;
        for (uint32_t n = 1; new_start + length + n <= new_size &&
                             old_start + length + n <= old_size && n - best <= 64;
             ++n)
        {
            if (new_image[new_start + length + n - 1] == old_image[old_start + length + n - 1])
                ++equal;
            const int score = 2 * static_cast<int>(equal) - static_cast<int>(n);
            if (score > best_score)
            {
                best_score = score;
                best = n;
            }
        }
        length += best;

        element.extra_data.insert(element.extra_data.end(), new_image + cursor,
                                  new_image + new_start);
        element.equivalences.push_back({old_start, new_start, length});
        for (uint32_t i = 0; i < length; ++i)
        {
            const uint8_t diff =
                static_cast<uint8_t>(new_image[new_start + i] - old_image[old_start + i]);
            if (diff != 0) element.raw_deltas.push_back({copy_base + i, diff});
        }
        copy_base += length;
        cursor = position = new_start + length;
    }
    element.extra_data.insert(element.extra_data.end(), new_image + cursor, new_image + new_size);
    return element;
}

// A whole patch from old_file to new_file, the new file cut into at most
// element_count raw elements that each match against the whole old file.
inline Bytes MakePatch(const Bytes& old_file, const Bytes& new_file, uint32_t element_count = 1)
{
    std::vector<Element> elements;
    const uint32_t new_size = static_cast<uint32_t>(new_file.size());
    if (!old_file.empty())
    {
        const uint32_t step = std::max<uint32_t>(1, (new_size + element_count - 1) / element_count);
        for (uint32_t start = 0; start < new_size; start += step)
        {
            const uint32_t length = std::min(step, new_size - start);
            Element element = MatchElement(old_file.data(), static_cast<uint32_t>(old_file.size()),
                                           new_file.data() + start, length);
            element.new_offset = start;
            elements.push_back(std::move(element));
        }
    }
    return EncodePatch(HeaderFor(old_file, new_file), elements);
}

} // namespace trellis_writer
