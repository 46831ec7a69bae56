// Unit types and coordinates: arithmetic, ordering, conversions, and that
// different units never mix.
#include "coord.hh"
#include "units.hh"

#include <gtest/gtest.h>

using namespace Jexmire;

// Holds when `a + b` compiles for the two types. The expression is checked but not evaluated, so a
// forbidden mix of units becomes a false value to assert on instead of a build error.
template <typename A, typename B>
concept Addable = requires(A a, B b)
{
    a + b;
};

// is_convertible_v looks at implicit conversions alone, so a type that needs a cast, such as (int)
// on a ByteCount, gives false.
template <typename From, typename To>
concept ImplicitlyConvertible = std::is_convertible_v<From, To>;

static_assert(Addable<ByteCount, int>);
static_assert(Addable<int, ByteCount>);
static_assert(not Addable<ByteCount, CharCount>);
static_assert(not Addable<LineCount, ColumnCount>);
static_assert(not ImplicitlyConvertible<ByteCount, int>);
static_assert(not ImplicitlyConvertible<ByteCount, bool>);
static_assert(not ImplicitlyConvertible<ByteCount, CharCount>);
static_assert(ImplicitlyConvertible<int, ColumnCount>);
static_assert(sizeof(LineCount) == sizeof(int));
static_assert(sizeof(BufferCoord) == 2 * sizeof(int));

TEST(Units, Arithmetic)
{
    EXPECT_EQ(ByteCount(5) - ByteCount(7), ByteCount(-2));
    EXPECT_EQ(ByteCount(7) * 3, 21);
    EXPECT_EQ(CharCount(7) / 2, 3);
    // The remainder takes the sign of the dividend, as for int: -7 is -2 * 3 - 1.
    EXPECT_EQ(CharCount(-7) % 3, -1);
    EXPECT_EQ(-LineCount(4), -4);

    ColumnCount col = 10;
    // Step by step: 10 + 5 = 15, 14, 28, 28 / 4 = 7, and 7 % 4 = 3.
    col += 5;
    col -= 1;
    col *= 2;
    col /= 4;
    col %= 4;
    EXPECT_EQ(col, 3);
    // Postfix forms give the old value: 3 leaves 4, then 5, then 5 leaves 4, then 3.
    EXPECT_EQ(col++, 3);
    EXPECT_EQ(++col, 5);
    EXPECT_EQ(col--, 5);
    EXPECT_EQ(--col, 3);

    constexpr ByteCount unset{};
    EXPECT_EQ(unset, 0);
}

TEST(Units, ComparisonAndConversion)
{
    EXPECT_LT(ByteCount(-1), ByteCount(0));
    EXPECT_GT(LineCount(3), 2);
    EXPECT_EQ(abs(LineCount(-3)), 3u);
    EXPECT_EQ(abs(LineCount(3)), 3u);
    // Negating the smallest int would overflow int, so the result must be unsigned to hold
    // 2147483648.
    EXPECT_EQ(abs(ByteCount(std::numeric_limits<int>::min())), (size_t)1 << 31);
    EXPECT_TRUE(!ColumnCount(0));
    EXPECT_FALSE(!ColumnCount(2));
    EXPECT_TRUE((bool)CharCount(-1));
    EXPECT_EQ((int)ByteCount(-5), -5);
    EXPECT_EQ((size_t)ByteCount(-1), std::numeric_limits<size_t>::max());
    EXPECT_EQ(hash_value(ByteCount(-1)), hash_value(-1));
    EXPECT_EQ(hash_value(LineCount(12)), 12u);

    const char* text = "abcdef";
    EXPECT_EQ(text + ByteCount(2), text + 2);
    char buffer[4] = "xyz";
    char* end = buffer + ByteCount(3);
    EXPECT_EQ(end, buffer + 3);
}

TEST(Coord, OrderingAndArithmetic)
{
    EXPECT_LT((BufferCoord{1, 10}), (BufferCoord{2, 0}));
    EXPECT_LT((BufferCoord{2, 0}), (BufferCoord{2, 5}));
    // The line decides before the column: 0 > -1 settles it, whatever -1 and 100 say.
    EXPECT_GT((BufferCoord{0, -1}), (BufferCoord{-1, 100}));
    EXPECT_EQ((DisplayCoord{3, 4}), (DisplayCoord{3, 4}));
    EXPECT_NE((DisplayCoord{3, 4}), (DisplayCoord{4, 3}));
    EXPECT_EQ(BufferCoord{}, (BufferCoord{0, 0}));

    BufferCoord coord{2, 3};
    EXPECT_EQ(coord + BufferCoord(1, -1), BufferCoord(3, 2));
    EXPECT_EQ(coord - BufferCoord(2, 3), BufferCoord());
    coord += {1, 1};
    EXPECT_EQ(coord, (BufferCoord{3, 4}));
    coord -= {3, 0};
    EXPECT_EQ(coord, (BufferCoord{0, 4}));
}

TEST(Coord, CoordAndTarget)
{
    BufferCoordAndTarget plain{4, 2};
    EXPECT_EQ(plain.line, 4);
    EXPECT_EQ(plain.column, 2);
    // Targets that are not given start at -1.
    EXPECT_EQ(plain.target, -1);
    EXPECT_EQ(plain.display_target, -1);

    BufferCoordAndTarget targeted{BufferCoord{1, 5}, 7, 9};
    EXPECT_EQ((BufferCoord)targeted, (BufferCoord{1, 5}));
    EXPECT_EQ(targeted.target, 7);
    EXPECT_EQ(targeted.display_target, 9);
    EXPECT_LT(BufferCoord(targeted), BufferCoord(plain));
}
