// The program-wide memory counters, one record per domain.
// Depends only on the memory accounting header.
#include "memory.hh"

namespace Jexmire
{

MemoryStats memory_stats[(size_t)MemoryDomain::Count] = {};

}
