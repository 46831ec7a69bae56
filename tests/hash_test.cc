// Hashes against the published FNV-1a and MurmurHash3 test vectors, and the
// combining rules that compound keys rely on.
#include "hash.hh"
#include "string.hh"
#include "vector.hh"

#include <gtest/gtest.h>

using namespace Jexmire;

namespace
{

// Compares the two byte hashes, FNV-1a and MurmurHash3, with tables of known results, then checks
// how hashes of integers, pairs, vectors and strings are built and combined. The later tests
// mostly derive the expected value from combine_hash, so they pin the order of combination, not
// just the outcome. The length is stored beside the input because some inputs contain NUL bytes,
// where strlen would stop early. The tests share no state and can run in any order.
struct HashCase
{
    const char* input;
    size_t len;
    uint32_t seed;
    uint32_t expected;
};

} // namespace

TEST(Hash, Fnv1aPublishedVectors)
{
    const std::pair<const char*, uint32_t> cases[] = {
        {"", 0x811c9dc5},     {"a", 0xe40c292c},     {"b", 0xe70c2de5},
        {"c", 0xe60c2c52},    {"fo", 0x6222e842},    {"foo", 0xa9f37ed7},
        {"foob", 0x3f5076ef}, {"fooba", 0x39aaa18a}, {"foobar", 0xbf9cf968},
    };
    // None of these inputs contains a NUL, so strlen gives the full length. The empty string
    // returns the starting value unchanged, as no byte is mixed in.
    for (auto [input, expected] : cases) EXPECT_EQ(fnv1a(input, strlen(input)), expected) << input;
}

TEST(Hash, Fnv1aTakesBytesAsUnsignedOctets)
{
    // (0x811c9dc5 ^ 233) * 0x01000193 mod 2^32: a sign-extended byte would
    // flip the upper bits before the multiply.
    EXPECT_EQ(fnv1a("\xe9", 1), 0x6c0b6c44u);
    // The result is wider than 32 bits, so this checks that the multiply was cut to 32 bits.
    EXPECT_EQ(fnv1a("\xe9", 1) >> 32, 0u);
}

TEST(Hash, Murmur3PublishedVectors)
{
    // Lengths 1 to 4 cover each tail size and a full block; the 43-byte sentence has ten blocks
    // and a tail of three. A single zero byte with seed 0 hashes like no bytes with seed 1: the
    // byte adds nothing, but its length puts 1 into the final mix.
    const HashCase cases[] = {
        {"", 0, 0, 0},
        {"", 0, 1, 0x514E28B7},
        {"", 0, 0xffffffff, 0x81F16F39},
        {"\0\0\0\0", 4, 0, 0x2362F9DE},
        {"\xff\xff\xff\xff", 4, 0, 0x76293B50},
        {"\x21\x43\x65\x87", 4, 0, 0xF55B516B},
        {"\x21\x43\x65\x87", 4, 0x5082EDEE, 0x2362F9DE},
        {"\x21\x43\x65", 3, 0, 0x7E4A8634},
        {"\x21\x43", 2, 0, 0xA0F7B07A},
        {"\x21", 1, 0, 0x72661CF4},
        {"\0\0\0", 3, 0, 0x85F0B427},
        {"\0\0", 2, 0, 0x30F4C306},
        {"\0", 1, 0, 0x514E28B7},
        {"aaaa", 4, 0x9747b28c, 0x5A97808A},
        {"aaa", 3, 0x9747b28c, 0x283E0130},
        {"aa", 2, 0x9747b28c, 0x5D211726},
        {"a", 1, 0x9747b28c, 0x7FA09EA6},
        {"abcd", 4, 0x9747b28c, 0xF0478627},
        {"abc", 3, 0x9747b28c, 0xC84A62DD},
        {"ab", 2, 0x9747b28c, 0x74875592},
        {"Hello, world!", 13, 0x9747b28c, 0x24884CBA},
        {"The quick brown fox jumps over the lazy dog", 43, 0x9747b28c, 0x2FA826CD},
    };
    for (auto& c : cases)
        EXPECT_EQ(murmur3(c.input, c.len, c.seed), c.expected)
            << '"' << c.input << "\" seed " << std::hex << c.seed;
}

TEST(Hash, Murmur3FileSeed)
{
    // Leaving out the seed must mean 0x1235678.
    EXPECT_EQ(murmur3("abc", 3), murmur3("abc", 3, 0x1235678));
    // No bytes still runs the final mix over the seed.
    EXPECT_NE(murmur3("", 0), 0u);
    EXPECT_NE(murmur3("", 0), 0x1235678u);
    EXPECT_EQ(murmur3("", 0) >> 32, 0u);
}

// Pieces that split blocks anywhere (including empty pieces) hash like the
// whole: the incremental form and the one-shot form are the same function.
TEST(Hash, Murmur3InPieces)
{
    const char text[] = "The quick brown fox jumps over the lazy dog";
    // Drops the terminating NUL, leaving 43 bytes.
    const size_t len = sizeof(text) - 1;
    for (size_t first = 0; first <= len; ++first)
        for (size_t second = first; second <= len; second += 3)
        {
            // The hasher has to carry an unfinished block from one feed to the next. With first =
            // 5 and second = 8 the pieces are 5, 3, 0 and 35 bytes: one byte waits after the first
            // feed and the second completes its block.
            Murmur3Hasher hasher{0x9747b28c};
            hasher.feed(text, first);
            hasher.feed(text + first, second - first);
            hasher.feed(text + second, 0);
            hasher.feed(text + second, len - second);
            EXPECT_EQ(hasher.finish(), 0x2FA826CDu) << first << ' ' << second;
        }
    Murmur3Hasher empty;
    // A hasher built without a seed must start from the same default as the one-shot function.
    EXPECT_EQ(empty.finish(), murmur3("", 0));
}

TEST(Hash, IntegersAndEnumerations)
{
    enum class Small : unsigned char
    {
        // As an unsigned char this stays 200; read as a signed byte it would be -56 and hash to a
        // huge value.
        A = 200
    };
    enum Signed
    {
        Minus = -2
    };
    EXPECT_EQ(hash_value(42u), 42u);
    // Negative values are sign-extended to 64 bits, while the unsigned ones around it keep their
    // value.
    EXPECT_EQ(hash_value(-1), 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(hash_value((uint64_t)0xFFFFFFFFFFFFFFF0u), 0xFFFFFFFFFFFFFFF0u);
    EXPECT_EQ(hash_value(U'\xe9'), 0xe9u);
    EXPECT_EQ(hash_value(Small::A), 200u);
    EXPECT_EQ(hash_value(Minus), (size_t)-2);
}

TEST(Hash, CombiningOrder)
{
    EXPECT_EQ(combine_hash(0, 0), 0x9e3779b9u);
    // The shifts add 64 and 0, so the sum is 0x9e3779fb and the result 0x9e3779fa. The two
    // arguments play different roles, so swapping them changes the hash.
    EXPECT_EQ(combine_hash(1, 2), 1u ^ (2u + 0x9e3779b9u + (1u << 6) + (1u >> 2)));
    // Wraps around in 64 bits, with logical shifts.
    const size_t top = 0xFFFFFFFFFFFFFFFFu;
    EXPECT_EQ(combine_hash(top, top), top ^ (top + 0x9e3779b9u + (top << 6) + (top >> 2)));

    EXPECT_EQ(hash_values(1u, 2u), combine_hash(2, 1));
    // Folding runs from the last value to the first: 3 is the start, then 2 and 1 are combined
    // into it. A pair follows the same rule.
    EXPECT_EQ(hash_values(1u, 2u, 3u), combine_hash(combine_hash(3, 2), 1));
    EXPECT_EQ(hash_value(std::pair<unsigned, unsigned>{1, 2}), combine_hash(2, 1));
}

TEST(Hash, Vectors)
{
    EXPECT_EQ(hash_value(Vector<unsigned>{}), 0x1235678u);
    // A vector folds the other way, from the first element on, and starts from a fixed seed, which
    // is also the hash of an empty vector.
    EXPECT_EQ(hash_value(Vector<unsigned>{1, 2}), combine_hash(combine_hash(0x1235678, 1), 2));
    EXPECT_NE(hash_value(Vector<unsigned>{1, 2}), hash_value(Vector<unsigned>{2, 1}));
}

TEST(Hash, StringsAndViewsHashAlike)
{
    const String long_text("a text long enough to live in a heap block");
    // A lookup by view in a map with String keys works only if equal bytes hash equally in both
    // types, so a long and a short text are compared.
    EXPECT_EQ(hash_value(long_text), hash_value(StringView{long_text}));
    EXPECT_EQ(hash_value("abc"_str), hash_value("abc"_sv));
    // The same value as for "foobar" in the FNV-1a table, which ties string hashing to that
    // function.
    EXPECT_EQ(hash_value("foobar"_sv), 0xbf9cf968u);
    static_assert(IsHashCompatible<String, StringView>);
    static_assert(IsHashCompatible<int, int>);
    // Compatibility is one-way: the order of the two types matters.
    static_assert(not IsHashCompatible<StringView, String>);
}
