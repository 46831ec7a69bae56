// Table-driven CRC-32, eight bytes per step, with tables built once.
// Depends on nothing.
#include "trellis/components/trellis/crc32.hh"

#include <array>

namespace trellis
{

namespace
{

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[0] holds the CRC step for one byte; tables[t] holds the same step followed by t zero
// bytes.
Tables MakeTables()
{
    Tables tables{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t crc = i;
        // The subtraction gives an all-ones mask when the low bit is set, else zero.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        tables[0][i] = crc;
    }
    // Runs after tables[0] is complete, since any of its entries may be looked up here.
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t t = 1; t < 8; ++t)
            tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFF];
    return tables;
}

} // namespace

uint32_t CalculateCrc32(const uint8_t* data, size_t size)
{
    static const Tables tables = MakeTables();
    uint32_t crc = 0xFFFFFFFFu;
    while (size >= 8)
    {
        const uint32_t low = crc ^ (uint32_t{data[0]} | uint32_t{data[1]} << 8 |
                                    uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24);
        // data[0] is followed by seven more bytes of the block and so uses tables[7]; data[7] is
        // last and uses tables[0].
        crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
              tables[4][low >> 24] ^ tables[3][data[4]] ^ tables[2][data[5]] ^ tables[1][data[6]] ^
              tables[0][data[7]];
        data += 8;
        size -= 8;
    }
    while (size--) crc = (crc >> 8) ^ tables[0][(crc ^ *data++) & 0xFF];
    return ~crc;
}

} // namespace trellis
