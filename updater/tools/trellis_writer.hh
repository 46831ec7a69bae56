// Writes Trellis patches, for tests, fuzz seeds and benchmarks: the byte
// encoders of the format, an element description that can also carry
// deliberately wrong fields, a simple matcher that finds equivalences (with
// raw deltas for near matches) between two files, and an executable-aware
// mode that matches code with reference fields masked and lets the engine's
// reference correction rebuild them.
// Header-only; depends on the engine's value types, CRC-32, reader, apply and
// disassemblers (to compute reference deltas the way the apply consumes them).
#pragma once

#include "trellis/components/trellis/crc32.hh"
#include "trellis/components/trellis/disassembler.hh"
#include "trellis/components/trellis/image_utils.hh"
#include "trellis/components/trellis/patch_reader.hh"
#include "trellis/components/trellis/trellis_apply.hh"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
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

// The executable type named by an ELF or PE header, or kExeTypeNoOp.
inline trellis::ExecutableType DetectExecutableType(const Bytes& file)
{
    using trellis::ReadLittleEndian;
    const size_t size = file.size();
    const uint8_t* p = file.data();
    if (size >= 20 && p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F' && p[5] == 1)
    {
        const uint16_t machine = ReadLittleEndian<uint16_t>(p + 18);
        if (p[4] == 1 && machine == 3) return trellis::kExeTypeElfX86;
        if (p[4] == 2 && machine == 62) return trellis::kExeTypeElfX64;
        if (p[4] == 1 && machine == 40) return trellis::kExeTypeElfAArch32;
        if (p[4] == 2 && machine == 183) return trellis::kExeTypeElfAArch64;
        return trellis::kExeTypeNoOp;
    }
    if (size >= 64 && p[0] == 'M' && p[1] == 'Z')
    {
        const uint32_t pe = ReadLittleEndian<uint32_t>(p + 0x3C);
        if (pe > size || size - pe < 26 || ReadLittleEndian<uint32_t>(p + pe) != 0x00004550)
            return trellis::kExeTypeNoOp;
        const uint16_t magic = ReadLittleEndian<uint16_t>(p + pe + 24);
        if (magic == 0x10B) return trellis::kExeTypeWin32X86;
        if (magic == 0x20B) return trellis::kExeTypeWin32X64;
    }
    return trellis::kExeTypeNoOp;
}

// Extra data and raw deltas of an element from the real bytes, given its
// equivalences; bytes with skip[new offset] set get no raw delta.
inline void FillFromEquivalences(Element& element, const uint8_t* old_image,
                                 const uint8_t* new_image, uint32_t new_size,
                                 const std::vector<bool>& skip)
{
    element.extra_data.clear();
    element.raw_deltas.clear();
    uint32_t cursor = 0, copy_base = 0;
    for (const Equivalence& equivalence : element.equivalences)
    {
        element.extra_data.insert(element.extra_data.end(), new_image + cursor,
                                  new_image + equivalence.dst_offset);
        for (uint32_t i = 0; i < equivalence.length; ++i)
        {
            const uint32_t at = equivalence.dst_offset + i;
            const uint8_t diff =
                static_cast<uint8_t>(new_image[at] - old_image[equivalence.src_offset + i]);
            if (diff != 0 && !skip[at]) element.raw_deltas.push_back({copy_base + i, diff});
        }
        copy_base += equivalence.length;
        cursor = equivalence.dst_offset + equivalence.length;
    }
    element.extra_data.insert(element.extra_data.end(), new_image + cursor, new_image + new_size);
}

// Reference deltas and extra targets for an element whose equivalences are
// set, computed as the apply will consume them: per pool in ascending tag
// order, per group, per equivalence, per reference. Each old reference gets
// the target of the new image's reference of the same type at its projected
// location; one without a counterpart keeps its nearest target.
inline void ComputeReferenceDeltas(Element& element, const trellis::Disassembler& old_disassembler,
                                   const trellis::Disassembler& new_disassembler)
{
    using namespace trellis;
    const std::vector<ReferenceGroupInfo> old_groups = old_disassembler.DescribeReferenceGroups();
    const std::vector<ReferenceGroupInfo> new_groups = new_disassembler.DescribeReferenceGroups();
    const offset_t old_size = static_cast<offset_t>(old_disassembler.size());
    const offset_t new_size = static_cast<offset_t>(new_disassembler.size());
    const OffsetProjector projector(element.equivalences, old_size, new_size);
    element.reference_deltas.clear();
    element.extra_targets.clear();

    std::map<uint8_t, std::vector<const ReferenceGroupInfo*>> pools;
    for (const ReferenceGroupInfo& group : old_groups) pools[group.pool_tag].push_back(&group);
    for (const auto& [pool_tag, groups] : pools)
    {
        std::vector<offset_t> targets;
        for (const ReferenceGroupInfo* group : groups)
        {
            auto reader = group->reader_factory(0, old_size);
            while (std::optional<Reference> reference = reader->NextReference())
                targets.push_back(reference->target);
            std::sort(targets.begin(), targets.end());
            targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        }
        std::vector<offset_t> projected;
        for (offset_t target : targets)
        {
            const offset_t image = projector.Project(target);
            if (image != kInvalidOffset) projected.push_back(image);
        }
        std::sort(projected.begin(), projected.end());

        // Wanted new target of every old reference, in apply order.
        struct Wanted
        {
            offset_t projected_target;
            std::optional<offset_t> target;
        };
        std::vector<Wanted> wanted;
        std::set<offset_t> extra;
        const std::set<offset_t> known(projected.begin(), projected.end());
        for (const ReferenceGroupInfo* group : groups)
        {
            std::map<offset_t, offset_t> new_references;
            // Whether this group's writer leaves a field alone for target 0
            // (an offset without address, as in the headers): a reference
            // whose new counterpart is no reference then asks for it.
            bool zero_leaves_field = false;
            if (group->type_tag < new_groups.size())
            {
                auto reader = new_groups[group->type_tag].reader_factory(0, new_size);
                while (std::optional<Reference> reference = reader->NextReference())
                    new_references[reference->location] = reference->target;
                if (!new_references.empty())
                {
                    Bytes scratch(new_disassembler.image().begin(), new_disassembler.image().end());
                    auto writer = new_groups[group->type_tag].writer_factory(
                        MutableBufferView(scratch.data(), scratch.size()));
                    writer->PutReference({new_references.begin()->first, 0});
                    zero_leaves_field = std::equal(scratch.begin(), scratch.end(),
                                                   new_disassembler.image().begin());
                }
            }
            for (const Equivalence& equivalence : element.equivalences)
            {
                auto reader = group->reader_factory(equivalence.src_offset,
                                                    equivalence.src_offset + equivalence.length);
                while (std::optional<Reference> reference = reader->NextReference())
                {
                    const offset_t location =
                        reference->location - equivalence.src_offset + equivalence.dst_offset;
                    Wanted entry{projector.ExtendedProject(reference->target), std::nullopt};
                    auto found = new_references.find(location);
                    if (found != new_references.end())
                        entry.target = found->second;
                    else if (zero_leaves_field)
                        entry.target = 0;
                    if (entry.target && !known.count(*entry.target)) extra.insert(*entry.target);
                    wanted.push_back(entry);
                }
            }
        }
        TargetSet target_set;
        std::vector<offset_t> all = projected;
        all.insert(all.end(), extra.begin(), extra.end());
        target_set.Add(std::move(all));
        for (const Wanted& entry : wanted)
        {
            const size_t index = target_set.NearestIndex(entry.projected_target);
            size_t goal = index;
            if (entry.target)
            {
                size_t lo = 0, hi = target_set.size();
                while (lo < hi)
                {
                    const size_t mid = (lo + hi) / 2;
                    if (target_set.at(mid) < *entry.target)
                        lo = mid + 1;
                    else
                        hi = mid;
                }
                goal = lo;
            }
            element.reference_deltas.push_back(static_cast<int32_t>(goal) -
                                               static_cast<int32_t>(index));
        }
        if (!extra.empty())
            element.extra_targets.emplace_back(pool_tag,
                                               std::vector<uint32_t>(extra.begin(), extra.end()));
    }
}

// Applies one element alone, in memory; true when it rebuilds new_image.
inline bool ElementReproduces(const Element& element, const uint8_t* old_image,
                              uint32_t old_size, const uint8_t* new_image, uint32_t new_size,
                              Bytes* result = nullptr)
{
    Element alone = element;
    alone.old_offset = 0;
    alone.new_offset = 0;
    Header header;
    header.old_size = old_size;
    header.new_size = new_size;
    const Bytes patch = EncodePatch(header, {alone});
    std::optional<trellis::TrellisPatch> read =
        trellis::ReadPatch(trellis::ConstBufferView(patch.data(), patch.size()));
    if (!read || read->elements.size() != 1) return false;
    Bytes out(new_size, 0);
    const bool applied = trellis::ApplyElement(
        read->elements[0].exe_type(), trellis::ConstBufferView(old_image, old_size),
        read->elements[0], trellis::MutableBufferView(out.data(), out.size()));
    const bool same = applied && std::equal(out.begin(), out.end(), new_image);
    if (result) *result = std::move(out);
    return same;
}

// Equivalences between two images whose reference fields are masked: two
// bytes agree when their values agree and both or neither lie in a field, so
// that a field never pairs with plain bytes (masked fields would otherwise
// match padding and shift every reference after them). An equivalence grows
// over exact runs and goes on through a mismatch while a quarter of the next bytes
// still agree (the mismatch becomes a raw delta); at each mismatch a seed of
// another alignment that runs clearly longer takes over, reaching back as far
// as it agrees. Seeds near the current alignment win ties, which keeps runs of
// equal fields (tables of pointers) aligned.
inline std::vector<Equivalence> MatchMaskedImages(const Bytes& old_bytes,
                                                  const std::vector<bool>& old_field,
                                                  const Bytes& new_bytes,
                                                  const std::vector<bool>& new_field)
{
    constexpr uint32_t kSeed = 8;
    constexpr uint32_t kMinLength = 12;
    constexpr uint32_t kWindow = 64;    // bytes ahead weighed at a mismatch
    constexpr uint32_t kRunLimit = 256; // enough to rank seeds
    const uint32_t old_size = static_cast<uint32_t>(old_bytes.size());
    const uint32_t new_size = static_cast<uint32_t>(new_bytes.size());
    auto same = [&](uint32_t at, uint32_t old_at)
    { return new_bytes[at] == old_bytes[old_at] && new_field[at] == old_field[old_at]; };
    auto key = [](const Bytes& bytes, const std::vector<bool>& field, uint32_t at)
    {
        uint64_t value = 14695981039346656037ull;
        for (uint32_t i = 0; i < kSeed; ++i)
            value = (value ^ (bytes[at + i] | (field[at + i] ? 0x100u : 0u))) * 1099511628211ull;
        return value;
    };
    std::vector<std::pair<uint64_t, uint32_t>> seeds;
    if (old_size >= kSeed)
    {
        seeds.reserve(old_size - kSeed + 1);
        for (uint32_t i = 0; i + kSeed <= old_size; ++i)
            seeds.emplace_back(key(old_bytes, old_field, i), i);
        std::sort(seeds.begin(), seeds.end());
    }
    auto run = [&](uint32_t at, uint32_t old_at)
    {
        uint32_t length = 0;
        while (length < kRunLimit && at + length < new_size && old_at + length < old_size &&
               same(at + length, old_at + length))
            ++length;
        return length;
    };
    // The old start of the longest run from new offset at, other than the
    // alignment excluded; ties go to the old start nearest preferred.
    auto best = [&](uint32_t at, int64_t preferred, std::optional<int64_t> excluded)
    {
        std::pair<uint32_t, int64_t> found{0, 0}; // length, shift
        if (at + kSeed > new_size || seeds.empty()) return found;
        const uint64_t wanted = key(new_bytes, new_field, at);
        auto first = std::lower_bound(seeds.begin(), seeds.end(), std::make_pair(wanted, 0u));
        auto last = std::upper_bound(seeds.begin(), seeds.end(),
                                     std::make_pair(wanted, UINT32_MAX));
        if (first == last) return found;
        const int64_t goal = std::clamp<int64_t>(at + preferred, 0, UINT32_MAX);
        auto near = std::lower_bound(first, last, std::make_pair(wanted, uint32_t(goal)));
        std::vector<uint32_t> candidates;
        for (auto it = near; it != last && it - near < 4; ++it) candidates.push_back(it->second);
        for (auto it = near; it != first && near - it < 4;) candidates.push_back((--it)->second);
        for (auto it = first; it != last && it - first < 4; ++it) candidates.push_back(it->second);
        uint64_t best_distance = UINT64_MAX;
        for (uint32_t old_at : candidates)
        {
            const int64_t shift = int64_t(old_at) - int64_t(at);
            if (excluded && shift == *excluded) continue;
            const uint32_t length = run(at, old_at);
            const uint64_t distance = uint64_t(std::llabs(int64_t(old_at) - goal));
            if (length > found.first || (length == found.first && distance < best_distance))
            {
                found = {length, shift};
                best_distance = distance;
            }
        }
        return found;
    };

    std::vector<Equivalence> equivalences;
    uint32_t position = 0, cursor = 0, start = 0;
    int64_t shift = 0;
    bool open = false;
    auto close = [&](uint32_t end)
    {
        if (end > start)
            equivalences.push_back({uint32_t(start + shift), start, end - start});
        cursor = std::max(cursor, end);
        open = false;
    };
    // Moves the start of a new alignment back over the bytes it agrees on,
    // down to floor.
    auto reach_back = [&](uint32_t at, int64_t new_shift, uint32_t floor)
    {
        while (at > floor && int64_t(at) - 1 + new_shift >= 0 &&
               same(at - 1, uint32_t(at - 1 + new_shift)))
            --at;
        return at;
    };
    while (position < new_size)
    {
        if (open)
        {
            while (position < new_size && position + shift < old_size &&
                   same(position, uint32_t(position + shift)))
                ++position;
            if (position >= new_size || position + shift >= old_size)
            {
                close(position);
                continue;
            }
            const auto [length, other] = best(position, shift, shift);
            uint32_t ahead = 0;
            for (uint32_t i = 1; i <= kWindow; ++i)
                if (position + i < new_size && position + i + shift < old_size &&
                    same(position + i, uint32_t(position + i + shift)))
                    ++ahead;
            if (length >= kMinLength && length > ahead + kWindow / 2)
            {
                const uint32_t back = reach_back(position, other, start);
                close(back);
                cursor = back;
                start = back;
                shift = other;
                open = true;
                continue;
            }
            // A mismatch costs a raw delta, a cut a new equivalence and the
            // bytes up to the next seed: go on while a quarter still agrees.
            if (ahead * 4 >= kWindow)
            {
                ++position;
                continue;
            }
            close(position);
            continue;
        }
        const auto [length, other] = best(position, shift, std::nullopt);
        if (length >= kMinLength)
        {
            start = reach_back(position, other, cursor);
            shift = other;
            open = true;
            position = start;
            continue;
        }
        ++position;
    }
    if (open) close(position);
    return equivalences;
}

// One executable element over old [0, old_size) and new [0, new_size): code
// matched with reference fields masked, references rebuilt by the engine.
// None when the element does not reproduce the new bytes exactly.
inline std::optional<Element> MatchExecutableElement(trellis::ExecutableType type,
                                                     const uint8_t* old_image, uint32_t old_size,
                                                     const uint8_t* new_image, uint32_t new_size)
{
    using namespace trellis;
    std::unique_ptr<Disassembler> old_disassembler =
        CreateDisassembler(ConstBufferView(old_image, old_size), type);
    std::unique_ptr<Disassembler> new_disassembler =
        CreateDisassembler(ConstBufferView(new_image, new_size), type);
    if (!old_disassembler || !new_disassembler || old_disassembler->size() != old_size ||
        new_disassembler->size() != new_size)
        return std::nullopt;

    auto mask = [](const Disassembler& disassembler, const uint8_t* image, uint32_t size,
                   std::vector<bool>* covered)
    {
        Bytes masked(image, image + size);
        covered->assign(size, false);
        for (const ReferenceGroupInfo& group : disassembler.DescribeReferenceGroups())
        {
            auto reader = group.reader_factory(0, size);
            while (std::optional<Reference> reference = reader->NextReference())
            {
                for (uint32_t i = 0; i < group.width && reference->location + i < size; ++i)
                {
                    masked[reference->location + i] = 0;
                    (*covered)[reference->location + i] = true;
                }
            }
        }
        return masked;
    };
    std::vector<bool> old_covered, new_covered;
    const Bytes masked_old = mask(*old_disassembler, old_image, old_size, &old_covered);
    const Bytes masked_new = mask(*new_disassembler, new_image, new_size, &new_covered);

    Element element;
    element.old_length = old_size;
    element.new_length = new_size;
    element.equivalences = MatchMaskedImages(masked_old, old_covered, masked_new, new_covered);
    element.exe_type = type;
    element.version = trellis::ExpectedElementVersion(type).value_or(1);
    // Bytes the reference writers leave as copied (opcode bits of ARM
    // branches, fields without an old counterpart) first get raw deltas;
    // where a writer still puts other bytes (an old reference whose new
    // counterpart is no reference), the equivalences are cut around them so
    // that those bytes come from the extra data.
    std::vector<bool> skip = new_covered;
    for (int round = 0; round < 16; ++round)
    {
        FillFromEquivalences(element, old_image, new_image, new_size, skip);
        ComputeReferenceDeltas(element, *old_disassembler, *new_disassembler);
        Bytes result;
        if (ElementReproduces(element, old_image, old_size, new_image, new_size, &result))
            return element;
        std::vector<uint32_t> mismatches;
        bool unskipped = false;
        for (uint32_t i = 0; i < new_size; ++i)
        {
            if (result[i] == new_image[i]) continue;
            mismatches.push_back(i);
            if (skip[i]) unskipped = true;
            skip[i] = false;
        }
        if (unskipped) continue;
        std::vector<Equivalence> cut;
        size_t next = 0;
        for (Equivalence equivalence : element.equivalences)
        {
            // Mismatches are ascending, like the destinations.
            while (next < mismatches.size() && mismatches[next] < equivalence.dst_offset) ++next;
            uint32_t begin = equivalence.dst_offset;
            const uint32_t end = equivalence.dst_offset + equivalence.length;
            while (next < mismatches.size() && mismatches[next] < end)
            {
                const uint32_t at = mismatches[next++];
                const uint32_t hole_begin = std::max(begin, at >= 7 ? at - 7 : 0);
                const uint32_t hole_end = at + 1;
                if (hole_begin > begin)
                    cut.push_back({equivalence.src_offset + (begin - equivalence.dst_offset), begin,
                                   hole_begin - begin});
                begin = std::max(begin, hole_end);
            }
            if (begin < end)
                cut.push_back(
                    {equivalence.src_offset + (begin - equivalence.dst_offset), begin, end - begin});
        }
        element.equivalences = std::move(cut);
    }
    return std::nullopt;
}

// A whole patch from old_file to new_file. When both files are executables of
// one type the new file's image becomes one executable element against the
// old image (the bytes past its bound a raw element against the whole old
// file); an element that the engine would not rebuild exactly is written raw.
// Anything else gives MakePatch's raw patch.
inline Bytes MakeExecutablePatch(const Bytes& old_file, const Bytes& new_file,
                                 uint32_t raw_element_count = 1)
{
    using namespace trellis;
    const ExecutableType type = DetectExecutableType(new_file);
    if (type == kExeTypeNoOp || DetectExecutableType(old_file) != type)
        return MakePatch(old_file, new_file, raw_element_count);
    std::unique_ptr<Disassembler> old_disassembler =
        CreateDisassembler(ConstBufferView(old_file.data(), old_file.size()), type);
    std::unique_ptr<Disassembler> new_disassembler =
        CreateDisassembler(ConstBufferView(new_file.data(), new_file.size()), type);
    if (!old_disassembler || !new_disassembler)
        return MakePatch(old_file, new_file, raw_element_count);
    const uint32_t old_image_size = static_cast<uint32_t>(old_disassembler->size());
    const uint32_t new_image_size = static_cast<uint32_t>(new_disassembler->size());
    old_disassembler.reset();
    new_disassembler.reset();

    const uint32_t old_size = static_cast<uint32_t>(old_file.size());
    const uint32_t new_size = static_cast<uint32_t>(new_file.size());
    std::vector<Element> elements;
    std::optional<Element> executable = MatchExecutableElement(
        type, old_file.data(), old_image_size, new_file.data(), new_image_size);
    if (executable)
    {
        executable->old_offset = 0;
        executable->old_length = old_image_size;
        executable->new_offset = 0;
        executable->new_length = new_image_size;
        elements.push_back(std::move(*executable));
    }
    const uint32_t raw_start = executable ? new_image_size : 0;
    if (raw_start < new_size)
    {
        Element raw = MatchElement(old_file.data(), old_size, new_file.data() + raw_start,
                                   new_size - raw_start);
        raw.new_offset = raw_start;
        elements.push_back(std::move(raw));
    }
    return EncodePatch(HeaderFor(old_file, new_file), elements);
}

} // namespace trellis_writer
