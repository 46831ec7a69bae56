// The editor's vector: the standard vector with an allocator that charges a
// memory domain, and its hash. Depends on memory accounting and hashing.
#pragma once

#include "hash.hh"
#include "memory.hh"

#include <vector>

namespace Jexmire
{

template <typename T, MemoryDomain domain = MemoryDomain::Undefined>
using Vector = std::vector<T, Allocator<T, domain>>;

// Folds each element into the seed 0x1235678 in order; empty hashes to the seed.
template <typename T, MemoryDomain domain>
size_t hash_value(const Vector<T, domain>& vector)
{
    size_t hash = 0x1235678;
    for (const auto& elem : vector) hash = combine_hash(hash, hash_value(elem));
    return hash;
}

} // namespace Jexmire
