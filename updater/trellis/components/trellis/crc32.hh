// The standard reflected CRC-32 (polynomial 0xEDB88320, as in zlib) used for
// the old and new files of a Trellis patch. Depends on nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trellis
{

// CRC-32 of [data, data + size); the CRC of no bytes is 0. Thread-safe: the
// table is built once on first use.
uint32_t CalculateCrc32(const uint8_t* data, size_t size);

} // namespace trellis
