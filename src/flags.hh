// Bitwise operators for enumerations used as flag sets. An enumeration opts in
// by declaring `constexpr bool with_bit_ops(Meta::Type<E>) { return true; }`
// beside it. Also the row type of enumeration name tables, which a type
// provides as `constexpr auto enum_desc(Meta::Type<E>)` returning an Array of
// rows. Depends on the type tags and string views.
#pragma once

#include "meta.hh"
#include "string.hh"

#include <type_traits>

namespace Jexmire
{

// One row of an enumeration's name table. Several rows may share a value: the
// first one names it when written, the later ones are aliases when read.
template <typename T>
struct EnumDesc
{
    T value;
    StringView name;
};

template <typename Flags>
constexpr bool with_bit_ops(Meta::Type<Flags>)
{
    return false;
}

template <typename Flags>
concept WithBitOps = std::is_enum_v<Flags> and with_bit_ops(Meta::Type<Flags>{});

template <typename Flags>
constexpr auto to_underlying(Flags flags)
{
    return static_cast<std::underlying_type_t<Flags>>(flags);
}

// The result of `a & b`: a flag set again, and true when any bit is set.
template <typename Flags>
struct TestableFlags
{
    Flags value;
    constexpr explicit operator bool() const { return to_underlying(value) != 0; }
    constexpr operator Flags() const { return value; }
};

template <WithBitOps Flags>
constexpr Flags operator|(Flags lhs, Flags rhs)
{
    return static_cast<Flags>(to_underlying(lhs) | to_underlying(rhs));
}

template <WithBitOps Flags>
constexpr Flags& operator|=(Flags& lhs, Flags rhs)
{
    return lhs = lhs | rhs;
}

template <WithBitOps Flags>
constexpr TestableFlags<Flags> operator&(Flags lhs, Flags rhs)
{
    return {static_cast<Flags>(to_underlying(lhs) & to_underlying(rhs))};
}

template <WithBitOps Flags>
constexpr Flags& operator&=(Flags& lhs, Flags rhs)
{
    return lhs = lhs & rhs;
}

template <WithBitOps Flags>
constexpr Flags operator^(Flags lhs, Flags rhs)
{
    return static_cast<Flags>(to_underlying(lhs) ^ to_underlying(rhs));
}

template <WithBitOps Flags>
constexpr Flags operator~(Flags flags)
{
    return static_cast<Flags>(~to_underlying(flags));
}

} // namespace Jexmire
