// MurmurHash3, x86 32-bit variant, used to tell whether file contents changed.
// Depends only on the hash header.
#include "hash.hh"

namespace Jexmire
{

static inline uint32_t rotl(uint32_t x, int r)
{
    return (x << r) | (x >> (32 - r));
}

static inline uint32_t fmix(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

size_t murmur3(const char* input, size_t len, uint32_t seed)
{
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;
    const auto* data = reinterpret_cast<const unsigned char*>(input);

    uint32_t hash = seed;
    const size_t block_count = len / 4;
    for (size_t i = 0; i < block_count; ++i)
    {
        const unsigned char* block = data + 4 * i;
        // Blocks are little-endian whatever the host order.
        uint32_t key = (uint32_t)block[0] | (uint32_t)block[1] << 8 | (uint32_t)block[2] << 16 |
                       (uint32_t)block[3] << 24;
        key *= c1;
        key = rotl(key, 15);
        key *= c2;
        hash ^= key;
        hash = rotl(hash, 13);
        hash = hash * 5 + 0xe6546b64;
    }

    const unsigned char* tail = data + 4 * block_count;
    uint32_t key = 0;
    switch (len & 3)
    {
    case 3:
        key ^= (uint32_t)tail[2] << 16;
        [[fallthrough]];
    case 2:
        key ^= (uint32_t)tail[1] << 8;
        [[fallthrough]];
    case 1:
        key ^= tail[0];
        key *= c1;
        key = rotl(key, 15);
        key *= c2;
        hash ^= key;
    }

    hash ^= (uint32_t)len;
    return fmix(hash);
}

} // namespace Jexmire
