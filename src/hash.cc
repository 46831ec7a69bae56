// MurmurHash3, x86 32-bit variant, used to tell whether file contents changed;
// fed incrementally so files can be hashed while they are read. Depends only
// on the hash header.
#include "hash.hh"

namespace Jexmire
{

static inline uint32_t rotl(uint32_t x, int r)
{
    return (x << r) | (x >> (32 - r));
}

static inline uint32_t scramble(uint32_t key)
{
    return rotl(key * 0xcc9e2d51, 15) * 0x1b873593;
}

void Murmur3Hasher::mix_block(const unsigned char* block)
{
    // Blocks are little-endian whatever the host order.
    const uint32_t key = (uint32_t)block[0] | (uint32_t)block[1] << 8 | (uint32_t)block[2] << 16 |
                         (uint32_t)block[3] << 24;
    m_hash ^= scramble(key);
    m_hash = rotl(m_hash, 13) * 5 + 0xe6546b64;
}

void Murmur3Hasher::feed(const char* input, size_t len)
{
    const auto* data = reinterpret_cast<const unsigned char*>(input);
    m_length += len;
    // Complete a block left partial by the previous piece first.
    while (len > 0 and m_tail_size != 0)
    {
        m_tail[m_tail_size++] = *data++;
        --len;
        if (m_tail_size == 4)
        {
            mix_block(m_tail);
            m_tail_size = 0;
        }
    }
    for (; len >= 4; data += 4, len -= 4) mix_block(data);
    while (len-- > 0) m_tail[m_tail_size++] = *data++;
}

size_t Murmur3Hasher::finish() const
{
    uint32_t hash = m_hash;
    uint32_t key = 0;
    switch (m_tail_size)
    {
    case 3:
        key ^= (uint32_t)m_tail[2] << 16;
        [[fallthrough]];
    case 2:
        key ^= (uint32_t)m_tail[1] << 8;
        [[fallthrough]];
    case 1:
        key ^= m_tail[0];
        hash ^= scramble(key);
    }

    hash ^= (uint32_t)m_length;
    hash ^= hash >> 16;
    hash *= 0x85ebca6b;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35;
    hash ^= hash >> 16;
    return hash;
}

} // namespace Jexmire
