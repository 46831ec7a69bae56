// The element apply. Each step walks its own copy of the patch streams; only
// equivalences and the targets of one pool at a time are held in memory.
// Conditions that patch data can reach are errors with an ERROR line; fatal
// checks remain only where earlier checks already exclude the state.
// Depends on the patch reader, the disassembler interface and logging.
#include "trellis/components/trellis/trellis_apply.hh"

#include "trellis/base/logging.hh"

#include <algorithm>
#include <cstring>
#include <map>

namespace trellis
{

// Fills new_image from front to back, alternating gaps taken from extra_data with ranges copied
// from old_image. For a 100-byte image and one range of 50 bytes at 10, it takes 10 extra bytes,
// copies 50 and takes 40 more, so extra_data must hold exactly 50.
bool ApplyEquivalenceAndExtraData(ConstBufferView old_image, const PatchElement& patch_element,
                                  MutableBufferView new_image)
{
    EquivalenceSource equivalences = patch_element.GetEquivalenceSource();
    ConstBufferView extra_data = patch_element.GetExtraData();
    // Everything in new_image before cursor has been written, and nothing after it has.
    size_t cursor = 0;

    // Moves count bytes from the front of extra_data to the cursor and advances both. A count of 0
    // is normal for adjacent ranges.
    auto copy_extra_data = [&](size_t count)
    {
        if (extra_data.size() < count)
        {
            TRELLIS_LOG(ERROR) << "Error reading extra_data";
            return false;
        }
        std::memcpy(new_image.begin() + cursor, extra_data.begin(), count);
        extra_data.remove_prefix(count);
        cursor += count;
        return true;
    };

    while (std::optional<Equivalence> equivalence = equivalences.GetNext())
    {
        const size_t next = equivalence->dst_offset;
        // The reader checks bounds against the element match; the views given
        // here are checked too so that no caller can make us write outside.
        if (equivalence->src_offset > old_image.size() ||
            old_image.size() - equivalence->src_offset < equivalence->length ||
            next > new_image.size() || new_image.size() - next < equivalence->length)
        {
            TRELLIS_LOG(ERROR) << "Out of bounds equivalence detected.";
            return false;
        }
        // Destination offsets only grow past the previous range's end unless
        // that end wrapped, which the bounds check above refuses. Were a range
        // to start earlier, its gap taken as a 32-bit count would exceed any
        // extra data an element can hold: an error, not a trap.
        if (next < cursor)
        {
            TRELLIS_LOG(ERROR) << "Error reading extra_data";
            return false;
        }
        if (!copy_extra_data(next - cursor)) return false;
        TRELLIS_CHECK_EQ(cursor, next);
        std::memmove(new_image.begin() + cursor, old_image.begin() + equivalence->src_offset,
                     equivalence->length);
        cursor += equivalence->length;
    }
    // The tail after the last range is also extra data. The bounds check keeps cursor within
    // new_image.size(), so the difference is not negative.
    if (!copy_extra_data(new_image.size() - cursor)) return false;
    // Both streams must be used up; leftovers mean the patch does not describe this image.
    if (!equivalences.Exhausted() || !extra_data.empty())
    {
        TRELLIS_LOG(ERROR) << "Found trailing equivalence and extra_data";
        return false;
    }
    return true;
}

// Adds byte corrections on top of the copied ranges, so it must run after they are in place. A
// copy_offset counts through the equivalences' bytes laid end to end: with lengths 10 and 20 at
// destinations 100 and 200, copy_offset 15 is byte 5 of the second range, position 205.
bool ApplyRawDelta(const PatchElement& patch_element, MutableBufferView new_image)
{
    EquivalenceSource equivalences = patch_element.GetEquivalenceSource();
    RawDeltaSource raw_delta = patch_element.GetRawDeltaSource();
    std::optional<Equivalence> equivalence = equivalences.GetNext();
    // The copy offset at which the current equivalence begins, that is, the sum of the lengths
    // before it.
    uint64_t base = 0;
    while (std::optional<RawDeltaUnit> unit = raw_delta.GetNext())
    {
        // One unit may skip several equivalences, and those of length 0 fall through as well.
        while (equivalence && unit->copy_offset >= base + equivalence->length)
        {
            base += equivalence->length;
            equivalence = equivalences.GetNext();
        }
        if (!equivalence)
        {
            TRELLIS_LOG(ERROR) << "Error reading equivalences";
            return false;
        }
        // The walk never goes back to an earlier equivalence, so copy offsets must not drop below
        // the start of the current one.
        TRELLIS_CHECK_GE(unit->copy_offset, base);
        const uint64_t position = equivalence->dst_offset + (unit->copy_offset - base);
        if (position >= new_image.size())
        {
            TRELLIS_LOG(ERROR) << "Out of bounds equivalence detected.";
            return false;
        }
        // The sum is kept modulo 256, so a byte 0xFE with a diff of 3 becomes 0x01.
        new_image[position] = static_cast<uint8_t>(new_image[position] + unit->diff);
    }
    if (!raw_delta.Exhausted())
    {
        TRELLIS_LOG(ERROR) << "Found trailing raw_delta";
        return false;
    }
    return true;
}

// Reduces the equivalences to source ranges that are sorted and do not overlap, so that each old
// offset has at most one image. Where ranges compete for the same source bytes, the longer one
// generally keeps them.
OffsetProjector::OffsetProjector(std::vector<Equivalence> list, offset_t old_size,
                                 offset_t new_size)
    : m_old_size(old_size), m_new_size(new_size)
{
    std::sort(list.begin(), list.end(),
              [](const Equivalence& a, const Equivalence& b)
              {
                  // Longer first for a shared start, but length 0 before all others.
                  const offset_t a_key = 0u - a.length;
                  // Negating in unsigned arithmetic reverses the order: length 5 becomes
                  // 0xFFFFFFFB and sorts before length 1 at 0xFFFFFFFF, while 0 stays 0 and comes
                  // first.
                  const offset_t b_key = 0u - b.length;
                  if (a.src_offset != b.src_offset) return a.src_offset < b.src_offset;
                  if (a_key != b_key) return a_key < b_key;
                  return a.dst_offset < b.dst_offset;
              });

    size_t i = 0;
    // Ranges before i are settled. Range i is compared with the later ones that start inside it,
    // which follow it directly because the list is sorted by source offset.
    while (i < list.size())
    {
        if (list[i].length == 0)
        {
            ++i;
            continue;
        }
        const uint64_t end = uint64_t{list[i].src_offset} + list[i].length;
        size_t j = i + 1;
        bool cut = false;
        for (; j < list.size() && list[j].src_offset < end; ++j)
        {
            // A longer range takes over from its own start. Of [0, 10) and [6, 26) the first
            // shrinks to [0, 6), and ranges between the two are dropped. If both start at the same
            // offset, the first becomes empty and is filtered out at the end.
            if (list[j].length > list[i].length)
            {
                list[i].length = list[j].src_offset - list[i].src_offset;
                for (size_t k = i + 1; k < j; ++k) list[k].length = 0;
                cut = true;
                break;
            }
        }
        if (cut)
        {
            // The longer range becomes the current one and is in turn compared with its followers.
            i = j;
            continue;
        }
        for (size_t k = i + 1; k < j; ++k)
        {
            // No follower was longer, so each gives up the part inside range i. With i = [0, 20),
            // a follower [15, 25) with destination 100 loses d = 5 bytes and becomes [20, 25) with
            // destination 105. One wholly inside ends with length 0.
            const offset_t d =
                static_cast<offset_t>(std::min<uint64_t>(list[k].length, end - list[k].src_offset));
            list[k].length -= d;
            // Ranges from j on start at or after end, so moving these to end keeps the list in
            // source order, even for those now empty.
            list[k].src_offset = static_cast<offset_t>(end);
            list[k].dst_offset += d;
        }
        ++i;
    }
    for (const Equivalence& equivalence : list)
    {
        if (equivalence.length != 0) m_equivalences.push_back(equivalence);
    }
}

// Exact projection: an offset that no range covers gives kInvalidOffset. For source 100, length 20
// and destination 300, offset 105 maps to 305.
offset_t OffsetProjector::Project(offset_t offset) const
{
    // The search compares range ends, which ascend together with the starts because the ranges are
    // disjoint. It finds the first range ending after offset, which may still start after it.
    auto found =
        std::upper_bound(m_equivalences.begin(), m_equivalences.end(), offset,
                         [](offset_t value, const Equivalence& equivalence)
                         { return value < uint64_t{equivalence.src_offset} + equivalence.length; });
    if (found == m_equivalences.end() || found->src_offset > offset) return kInvalidOffset;
    return found->dst_offset + (offset - found->src_offset);
}

// Unlike Project, gives an estimate for every target by extending the nearest range.
// CorrectReferences uses the result only to pick an index, which the patch's delta then adjusts.
offset_t OffsetProjector::ExtendedProject(offset_t target) const
{
    // A target past the old image keeps its distance past the end: with sizes 1000 and 1200,
    // target 1010 becomes 1210, capped at kOffsetBound - 1.
    if (target >= m_old_size)
    {
        const uint64_t projected = uint64_t{m_new_size} + (target - m_old_size);
        return static_cast<offset_t>(std::min<uint64_t>(projected, kOffsetBound - 1));
    }
    // Without ranges there is nothing to extend, and with an empty new image the clamp at the end
    // would have an upper limit of -1.
    if (m_equivalences.empty() || m_new_size == 0) return 0;
    // The first range ending after the target, or the nearer of its neighbours.
    auto after =
        std::upper_bound(m_equivalences.begin(), m_equivalences.end(), target,
                         [](offset_t value, const Equivalence& equivalence)
                         { return value < uint64_t{equivalence.src_offset} + equivalence.length; });
    const Equivalence* chosen = nullptr;
    if (after == m_equivalences.end())
        chosen = &m_equivalences.back();
    else if (after->src_offset <= target || after == m_equivalences.begin())
        chosen = &*after;
    else
    {
        const Equivalence& before = *(after - 1);
        // The target lies in a gap here, so both distances are non-negative. Between [0, 10) and
        // [20, 30), target 14 is 4 from the first and 6 from the second and takes the first; 15 is
        // a tie and takes the second.
        const uint64_t distance_before = target - (uint64_t{before.src_offset} + before.length);
        const uint64_t distance_after = after->src_offset - uint64_t{target};
        chosen = distance_before < distance_after ? &before : &*after;
    }
    // Signed 64-bit arithmetic is needed because extending a range backwards can go below zero:
    // source 20, destination 5 and target 10 give -5, which is clamped to 0.
    const int64_t projected =
        int64_t{chosen->dst_offset} + (int64_t{target} - int64_t{chosen->src_offset});
    return static_cast<offset_t>(std::clamp<int64_t>(projected, 0, int64_t{m_new_size} - 1));
}

// Merges the new targets with those already held, sorted and without duplicates. Indexes obtained
// before a call may no longer name the same target afterwards.
void TargetSet::Add(std::vector<offset_t> targets)
{
    targets.insert(targets.end(), m_targets.begin(), m_targets.end());
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    m_targets.assign(targets.begin(), targets.end());
}

// Returns the position of the closest target, the lower one on a tie: in {10, 20}, 15 gives 0 and
// 16 gives 1. An empty set also gives 0, so the caller must check the index against size().
size_t TargetSet::NearestIndex(offset_t value) const
{
    if (m_targets.empty()) return 0;
    auto next = std::lower_bound(m_targets.begin(), m_targets.end(), value);
    if (next == m_targets.end()) return m_targets.size() - 1;
    if (next == m_targets.begin()) return 0;
    auto previous = next - 1;
    const size_t index = static_cast<size_t>(next - m_targets.begin());
    return (*next - value) < (value - *previous) ? index : index - 1;
}

namespace
{

// Takes its own source from the element, so collecting here does not advance the walks that
// CorrectReferences makes later.
std::vector<Equivalence> CollectEquivalences(const PatchElement& patch_element)
{
    std::vector<Equivalence> list;
    EquivalenceSource source = patch_element.GetEquivalenceSource();
    while (std::optional<Equivalence> equivalence = source.GetNext()) list.push_back(*equivalence);
    return list;
}

void AppendTargets(ReferenceReader& reader, std::vector<offset_t>* targets)
{
    while (std::optional<Reference> reference = reader.NextReference())
        targets->push_back(reference->target);
}

void SortUnique(std::vector<offset_t>* targets)
{
    std::sort(targets->begin(), targets->end());
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    targets->erase(std::unique(targets->begin(), targets->end()), targets->end());
}

} // namespace

// Repoints the references inside copied ranges. Each old target is projected to an estimate, the
// nearest entry of the pool's target set gives an index, and the patch's delta moves it to the
// right entry. Deltas carry no keys, so they must be consumed in a fixed order: pool, group,
// equivalence, then reference. Changing any of these loops pairs deltas with the wrong references.
bool CorrectReferences(const Disassembler& old_disassembler, const Disassembler& new_disassembler,
                       const PatchElement& patch_element, MutableBufferView new_image)
{
    const std::vector<ReferenceGroupInfo> old_groups = old_disassembler.DescribeReferenceGroups();
    const std::vector<ReferenceGroupInfo> new_groups = new_disassembler.DescribeReferenceGroups();
    ReferenceDeltaSource reference_deltas = patch_element.GetReferenceDeltaSource();

    // The map visits pools in ascending tag order, which fixes the order of the deltas, and groups
    // keep their order from old_groups. The pointers refer into old_groups, which must not change
    // while they are in use.
    std::map<uint8_t, std::vector<const ReferenceGroupInfo*>> pools;
    for (const ReferenceGroupInfo& group : old_groups) pools[group.pool_tag].push_back(&group);

    if (!pools.empty())
    {
        const offset_t old_size = static_cast<offset_t>(old_disassembler.size());
        const offset_t new_size = static_cast<offset_t>(new_disassembler.size());
        const OffsetProjector projector(CollectEquivalences(patch_element), old_size, new_size);

        for (const auto& [pool_tag, groups] : pools)
        {
            std::vector<offset_t> targets;
            for (const ReferenceGroupInfo* group : groups)
            {
                std::unique_ptr<ReferenceReader> reader = group->reader_factory(0, old_size);
                AppendTargets(*reader, &targets);
                // Removing duplicates after each group keeps the list small, since many references
                // can share a target.
                SortUnique(&targets);
            }
            std::vector<offset_t> projected;
            projected.reserve(targets.size());
            for (offset_t target : targets)
            {
                const offset_t image = projector.Project(target);
                // Targets outside every copied range have no exact image and are left out; the
                // estimate is not used here.
                if (image != kInvalidOffset) projected.push_back(image);
            }
            std::sort(projected.begin(), projected.end());

            // Extra targets supply entries that projection cannot produce. A pool may have none.
            if (std::optional<ExtraTargetSource> extra =
                    patch_element.GetExtraTargetSource(pool_tag))
            {
                while (std::optional<offset_t> target = extra->GetNext())
                    projected.push_back(*target);
                if (!extra->Exhausted())
                {
                    TRELLIS_LOG(ERROR) << "Found trailing extra_targets";
                    return false;
                }
            }
            // The set has to be complete before the first lookup, because a delta is relative to
            // positions in the final list.
            TargetSet target_set;
            target_set.Add(std::move(projected));

            for (const ReferenceGroupInfo* group : groups)
            {
                // Old and new images of one type describe the same groups; a
                // disassembler that does not is treated as unusable input.
                if (group->type_tag >= new_groups.size())
                {
                    TRELLIS_LOG(ERROR) << "Failed to create Disassembler";
                    return false;
                }
                std::unique_ptr<ReferenceWriter> writer =
                    new_groups[group->type_tag].writer_factory(new_image);
                // Every group walks the equivalences again from the start, in stream order and not
                // in the projector's sorted and trimmed form.
                EquivalenceSource equivalences = patch_element.GetEquivalenceSource();
                while (std::optional<Equivalence> equivalence = equivalences.GetNext())
                {
                    // References are read from the old image, so writes to the new image cannot
                    // affect what later iterations find.
                    std::unique_ptr<ReferenceReader> reader = group->reader_factory(
                        equivalence->src_offset, equivalence->src_offset + equivalence->length);
                    while (std::optional<Reference> reference = reader->NextReference())
                    {
                        const offset_t value = projector.ExtendedProject(reference->target);
                        const size_t index = target_set.NearestIndex(value);
                        // A delta is taken for every reference read, even when it is 0, so reader
                        // and patch must agree on exactly which references exist.
                        std::optional<int32_t> delta = reference_deltas.GetNext();
                        if (!delta)
                        {
                            TRELLIS_LOG(ERROR) << "Error reading reference_delta";
                            return false;
                        }
                        // Unsigned arithmetic makes one test enough for both ends: index 5 with
                        // delta -2 gives 3, while index 0 with delta -1 wraps to 0xFFFFFFFF and is
                        // refused. An empty set refuses any index.
                        const uint32_t new_index =
                            static_cast<uint32_t>(index) + static_cast<uint32_t>(*delta);
                        if (new_index >= target_set.size())
                        {
                            TRELLIS_LOG(ERROR) << "Invalid reference_delta";
                            return false;
                        }
                        // The reference moves with its range: at 108 in a range from source 100 to
                        // destination 300, it is written at 308.
                        writer->PutReference({reference->location - equivalence->src_offset +
                                                  equivalence->dst_offset,
                                              target_set.at(new_index)});
                    }
                }
            }
        }
    }
    // This runs even without pools, so an element with no reference groups must carry no deltas.
    if (!reference_deltas.Exhausted())
    {
        TRELLIS_LOG(ERROR) << "Found trailing ref_delta_source";
        return false;
    }
    return true;
}

// The second disassembler parses new_image itself, so the copy and the raw deltas must be finished
// before this is called.
bool ApplyReferencesCorrection(ExecutableType exe_type, ConstBufferView old_image,
                               const PatchElement& patch_element, MutableBufferView new_image)
{
    std::unique_ptr<Disassembler> old_disassembler = CreateDisassembler(old_image, exe_type);
    std::unique_ptr<Disassembler> new_disassembler =
        CreateDisassembler(ConstBufferView(new_image), exe_type);
    if (!old_disassembler || !new_disassembler)
    {
        TRELLIS_LOG(ERROR) << "Failed to create Disassembler";
        return false;
    }
    // CorrectReferences takes its image sizes from the disassemblers, so both must span their
    // whole element for the projections and ranges to match the patch.
    if (old_disassembler->size() != old_image.size() ||
        new_disassembler->size() != new_image.size())
    {
        TRELLIS_LOG(ERROR) << "Disassembler and element size mismatch";
        return false;
    }
    return CorrectReferences(*old_disassembler, *new_disassembler, patch_element, new_image);
}

// The order matters: raw deltas modify copied bytes, and reference correction parses the result.
// The first failure stops the chain and leaves new_image partly written, so its content is usable
// only when this returns true.
bool ApplyElement(ExecutableType exe_type, ConstBufferView old_image,
                  const PatchElement& patch_element, MutableBufferView new_image)
{
    return ApplyEquivalenceAndExtraData(old_image, patch_element, new_image) &&
           ApplyRawDelta(patch_element, new_image) &&
           ApplyReferencesCorrection(exe_type, old_image, patch_element, new_image);
}

} // namespace trellis
