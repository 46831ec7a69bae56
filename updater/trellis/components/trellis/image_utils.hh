// Basic value types of the engine: byte views over images and patches,
// offsets, executable types, equivalences and references.
// Depends on the engine's logging (for the views' fatal checks).
#pragma once

#include "trellis/base/logging.hh"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace trellis
{

using offset_t = uint32_t;
using rva_t = uint32_t;

// Marks an offset or RVA that designates nothing.
constexpr offset_t kInvalidOffset = 0xFFFFFFFE;
// Image offsets and RVAs stay below this bound.
constexpr offset_t kOffsetBound = 0x7FFFFFFF;

// Little-endian read of a T from sizeof(T) bytes.
template <typename T>
T ReadLittleEndian(const uint8_t* bytes)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    return value;
}

template <typename T>
void WriteLittleEndian(uint8_t* bytes, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

namespace internal
{

// A non-owning view of bytes [first, last). T is uint8_t or const uint8_t.
// read, write and operator[] stop the process on an access outside the view:
// callers test bounds first (InBounds), so a failing check is a program error.
template <typename T>
class BufferViewBase
{
public:
    using value_type = T;
    BufferViewBase() = default;
    BufferViewBase(T* first, size_t size) : m_first(first), m_last(first + size) {}
    BufferViewBase(T* first, T* last) : m_first(first), m_last(last) {}
    template <typename U>
    BufferViewBase(const BufferViewBase<U>& other) : m_first(other.begin()), m_last(other.end())
    {
    }

    T* begin() const { return m_first; }
    T* end() const { return m_last; }
    size_t size() const { return static_cast<size_t>(m_last - m_first); }
    bool empty() const { return m_first == m_last; }

    T& operator[](size_t pos) const
    {
        TRELLIS_CHECK_LT(pos, size());
        return m_first[pos];
    }

    // True when [pos, pos + width) lies inside the view, without overflow.
    bool InBounds(uint64_t pos, uint64_t width) const
    {
        return pos <= size() && width <= size() - pos;
    }

    template <typename U>
    U read(size_t pos) const
    {
        TRELLIS_CHECK_LE(sizeof(U), size());
        TRELLIS_CHECK_LE(pos, size() - sizeof(U));
        return ReadLittleEndian<U>(m_first + pos);
    }

    template <typename U>
    void write(size_t pos, U value) const
        requires(!std::is_const_v<T>)
    {
        TRELLIS_CHECK_LE(sizeof(U), size());
        TRELLIS_CHECK_LE(pos, size() - sizeof(U));
        WriteLittleEndian<U>(m_first + pos, value);
    }

    // The view [offset, offset + count); the caller has checked the bounds.
    BufferViewBase sub(size_t offset, size_t count) const
    {
        return BufferViewBase(m_first + offset, count);
    }
    void remove_prefix(size_t count) { m_first += count; }
    void shrink(size_t new_size) { m_last = m_first + new_size; }

private:
    T* m_first = nullptr;
    T* m_last = nullptr;
};

} // namespace internal

template <typename T>
using BasicBufferView = internal::BufferViewBase<T>;

using ConstBufferView = BasicBufferView<const uint8_t>;
using MutableBufferView = BasicBufferView<uint8_t>;

// Four ASCII characters stored in reading order, read as a little-endian u32.
constexpr uint32_t FourCharCode(const char (&code)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
}

enum ExecutableType : uint32_t
{
    kExeTypeUnknown = 0xFFFFFFFF,
    kExeTypeNoOp = FourCharCode("NoOp"),
    kExeTypeWin32X86 = FourCharCode("Px86"),
    kExeTypeWin32X64 = FourCharCode("Px64"),
    kExeTypeElfX86 = FourCharCode("Ex86"),
    kExeTypeElfX64 = FourCharCode("Ex64"),
    kExeTypeElfAArch32 = FourCharCode("EA32"),
    kExeTypeElfAArch64 = FourCharCode("EA64"),
    kExeTypeDex = FourCharCode("DEX "),
    kExeTypeZtf = FourCharCode("ZTF "),
};

// A byte range of the old element copied to the new element.
struct Equivalence
{
    offset_t src_offset;
    offset_t dst_offset;
    offset_t length;

    friend bool operator==(const Equivalence&, const Equivalence&) = default;
};

// A pointer-like field of an image: where it is and what it designates.
struct Reference
{
    offset_t location;
    offset_t target;

    friend bool operator==(const Reference&, const Reference&) = default;
};

} // namespace trellis
