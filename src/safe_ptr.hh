// SafePtr: the RefPtr type used as a plain non-owning link to objects whose
// owner guarantees they outlive every link (buffers, clients, windows...).
// It neither counts nor checks. Depends on the ref-counted pointer.
#pragma once

#include "ref_ptr.hh"

namespace Jexmire
{

// Empty base marking the objects that SafePtr may point at.
struct SafeCountable
{
};

struct SafeCountablePolicy
{
    static void inc_ref(const SafeCountable*, void*) noexcept {}
    static void dec_ref(const SafeCountable*, void*) noexcept {}
    static void ptr_moved(const SafeCountable*, void*, void*) noexcept {}
};

template <typename T>
using SafePtr = RefPtr<T, SafeCountablePolicy>;

} // namespace Jexmire
