// Hashes for in-memory comparison within one process: FNV-1a for strings, the
// identity on integers and enumerations, a combiner for compound values, and
// MurmurHash3 (x86, 32-bit) for file contents. Values are never stored or sent.
// Depends only on the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace Jexmire
{

// 32-bit FNV-1a of `len` bytes, zero-extended to size_t.
inline size_t fnv1a(const char* data, size_t len)
{
    uint32_t hash = 0x811c9dc5;
    for (size_t i = 0; i < len; ++i) hash = (hash ^ (unsigned char)data[i]) * 0x01000193;
    return hash;
}

// The seed of file content hashes.
constexpr uint32_t murmur3_file_seed = 0x1235678;

// MurmurHash3 x86 32-bit over bytes fed in pieces of any size: the result
// equals murmur3 over their concatenation. finish() does not change the
// state; feeding after it continues the same content.
class Murmur3Hasher
{
public:
    explicit Murmur3Hasher(uint32_t seed = murmur3_file_seed) : m_hash{seed} {}

    void feed(const char* data, size_t len);
    // The hash of everything fed so far, zero-extended to size_t.
    size_t finish() const;

private:
    void mix_block(const unsigned char* block);

    uint32_t m_hash;
    size_t m_length = 0;
    unsigned char m_tail[4] = {};
    int m_tail_size = 0;
};

// MurmurHash3 x86 32-bit with the given seed, zero-extended to size_t.
inline size_t murmur3(const char* input, size_t len, uint32_t seed)
{
    Murmur3Hasher hasher{seed};
    hasher.feed(input, len);
    return hasher.finish();
}

// The hash of file contents: MurmurHash3 with the fixed file seed.
inline size_t murmur3(const char* input, size_t len)
{
    return murmur3(input, len, murmur3_file_seed);
}

// Integers hash to themselves: signed values sign-extended, unsigned ones
// zero-extended.
template <typename T>
requires std::is_integral_v<T>
constexpr size_t hash_value(const T& val)
{
    return (size_t)val;
}

template <typename T>
requires std::is_enum_v<T>
constexpr size_t hash_value(const T& val)
{
    return (size_t) static_cast<std::underlying_type_t<T>>(val);
}

constexpr size_t combine_hash(size_t lhs, size_t rhs)
{
    return lhs ^ (rhs + 0x9e3779b9 + (lhs << 6) + (lhs >> 2));
}

template <typename Type>
constexpr size_t hash_values(const Type& val)
{
    return hash_value(val);
}

// The last argument's hash is the innermost seed; the first is combined last.
template <typename Type, typename... RemainingTypes>
constexpr size_t hash_values(const Type& val, const RemainingTypes&... rest)
{
    return combine_hash(hash_values(rest...), hash_value(val));
}

template <typename T1, typename T2>
constexpr size_t hash_value(const std::pair<T1, T2>& val)
{
    return hash_values(val.first, val.second);
}

// Whether a map keyed by `Key` may be searched with an `Arg` (cv and reference
// already stripped by the caller): such an argument must hash and compare
// equal to a key of the same content. True for identical types; other pairs
// opt in by specialisation next to their types.
template <typename Key, typename Arg>
inline constexpr bool IsHashCompatible = std::is_same_v<Key, Arg>;

} // namespace Jexmire
