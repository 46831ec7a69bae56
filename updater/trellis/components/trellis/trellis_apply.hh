// Applying one element of a read Trellis patch: copy equivalences and extra
// data, add the raw delta, then correct references through the element's
// disassemblers. Bad patch data gives false with one ERROR line, never a trap,
// and nothing is written outside the new element's view. Only std::bad_alloc
// is thrown. Depends on the patch reader and the disassembler interface.
#pragma once

#include "trellis/components/trellis/disassembler.hh"
#include "trellis/components/trellis/image_utils.hh"
#include "trellis/components/trellis/patch_reader.hh"

#include <deque>
#include <vector>

namespace trellis
{

// Builds new_image (the element's range of the new file) from old_image (its
// range of the old file). On false the new bytes are partly written.
bool ApplyElement(ExecutableType exe_type, ConstBufferView old_image,
                  const PatchElement& patch_element, MutableBufferView new_image);

// The three steps of ApplyElement, each usable alone.
bool ApplyEquivalenceAndExtraData(ConstBufferView old_image, const PatchElement& patch_element,
                                  MutableBufferView new_image);
bool ApplyRawDelta(const PatchElement& patch_element, MutableBufferView new_image);
bool ApplyReferencesCorrection(ExecutableType exe_type, ConstBufferView old_image,
                               const PatchElement& patch_element, MutableBufferView new_image);
// The correction itself, over disassemblers already parsed.
bool CorrectReferences(const Disassembler& old_disassembler, const Disassembler& new_disassembler,
                       const PatchElement& patch_element, MutableBufferView new_image);

// Maps old offsets to new offsets through the element's equivalences, made
// overlap-free (longer ranges win).
class OffsetProjector
{
public:
    OffsetProjector(std::vector<Equivalence> equivalences, offset_t old_size, offset_t new_size);

    const std::deque<Equivalence>& equivalences() const { return m_equivalences; }

    // The image of an old offset, or kInvalidOffset when no range covers it.
    offset_t Project(offset_t offset) const;
    // The image of an old target through the containing or nearest range,
    // clamped into the new element; targets past the old element keep their
    // distance past the new one (below kOffsetBound).
    offset_t ExtendedProject(offset_t target) const;

private:
    std::deque<Equivalence> m_equivalences;
    offset_t m_old_size;
    offset_t m_new_size;
};

// The sorted, duplicate-free targets of one pool.
class TargetSet
{
public:
    void Add(std::vector<offset_t> targets);
    // Index of the target nearest to value (the lower one on a tie); 0 when empty.
    size_t NearestIndex(offset_t value) const;
    size_t size() const { return m_targets.size(); }
    offset_t at(size_t index) const { return m_targets[index]; }

private:
    std::deque<offset_t> m_targets;
};

} // namespace trellis
