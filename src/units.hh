// Strong unit types: byte offsets, code-point counts, display columns and line
// counts, which never mix by accident and convert to plain integers only
// explicitly. Depends on hashing only.
#pragma once

#include "hash.hh"

#include <compare>
#include <cstddef>

namespace Jexmire
{

// Base of every unit: all arithmetic returns RealType, the unit itself.
// Arithmetic is plain 32-bit signed arithmetic without range checks.
template <typename RealType, typename ValueType = int>
struct StronglyTypedNumber
{
    StronglyTypedNumber() = default;
    constexpr StronglyTypedNumber(ValueType value) : m_value(value) {}

    constexpr friend RealType operator+(RealType lhs, RealType rhs)
    {
        return lhs.m_value + rhs.m_value;
    }
    constexpr friend RealType operator-(RealType lhs, RealType rhs)
    {
        return lhs.m_value - rhs.m_value;
    }
    constexpr friend RealType operator*(RealType lhs, RealType rhs)
    {
        return lhs.m_value * rhs.m_value;
    }
    constexpr friend RealType operator/(RealType lhs, RealType rhs)
    {
        return lhs.m_value / rhs.m_value;
    }
    constexpr friend RealType operator%(RealType lhs, RealType rhs)
    {
        return lhs.m_value % rhs.m_value;
    }

    constexpr RealType& operator+=(RealType other)
    {
        m_value += other.m_value;
        return self();
    }
    constexpr RealType& operator-=(RealType other)
    {
        m_value -= other.m_value;
        return self();
    }
    constexpr RealType& operator*=(RealType other)
    {
        m_value *= other.m_value;
        return self();
    }
    constexpr RealType& operator/=(RealType other)
    {
        m_value /= other.m_value;
        return self();
    }
    constexpr RealType& operator%=(RealType other)
    {
        m_value %= other.m_value;
        return self();
    }

    constexpr RealType& operator++()
    {
        ++m_value;
        return self();
    }
    constexpr RealType& operator--()
    {
        --m_value;
        return self();
    }
    constexpr RealType operator++(int)
    {
        RealType backup = self();
        ++m_value;
        return backup;
    }
    constexpr RealType operator--(int)
    {
        RealType backup = self();
        --m_value;
        return backup;
    }

    constexpr RealType operator-() const { return RealType(-m_value); }

    constexpr friend bool operator==(RealType lhs, RealType rhs)
    {
        return lhs.m_value == rhs.m_value;
    }
    constexpr friend std::strong_ordering operator<=>(RealType lhs, RealType rhs)
    {
        return lhs.m_value <=> rhs.m_value;
    }

    constexpr bool operator!() const { return m_value == 0; }
    constexpr explicit operator bool() const { return m_value != 0; }
    constexpr explicit operator ValueType() const { return m_value; }
    // A negative value becomes a very large size.
    constexpr explicit operator size_t() const requires(!std::is_same_v<ValueType, size_t>)
    {
        return (size_t)m_value;
    }

    friend constexpr size_t abs(RealType val)
    {
        return val.m_value < 0 ? -(size_t)val.m_value : (size_t)val.m_value;
    }

    friend constexpr size_t hash_value(RealType val) { return hash_value(val.m_value); }

    // Zero when default-constructed, so an uninitialised count is never garbage.
    ValueType m_value = 0;

private:
    constexpr RealType& self() { return static_cast<RealType&>(*this); }
};

struct ByteCount : StronglyTypedNumber<ByteCount, int>
{
    ByteCount() = default;
    constexpr ByteCount(int value) : StronglyTypedNumber(value) {}
};

struct CharCount : StronglyTypedNumber<CharCount, int>
{
    CharCount() = default;
    constexpr CharCount(int value) : StronglyTypedNumber(value) {}
};

struct ColumnCount : StronglyTypedNumber<ColumnCount, int>
{
    ColumnCount() = default;
    constexpr ColumnCount(int value) : StronglyTypedNumber(value) {}
};

struct LineCount : StronglyTypedNumber<LineCount, int>
{
    LineCount() = default;
    constexpr LineCount(int value) : StronglyTypedNumber(value) {}
};

// A character pointer advanced by a byte count.
constexpr char* operator+(char* ptr, ByteCount count)
{
    return ptr + count.m_value;
}

constexpr const char* operator+(const char* ptr, ByteCount count)
{
    return ptr + count.m_value;
}

} // namespace Jexmire
