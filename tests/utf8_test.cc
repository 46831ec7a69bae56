// UTF-8 decoding, encoding and stepping, and the character classes. Every code
// point round-trips and agrees with the C library's converter; malformed input
// is stepped over as the decoding rule says, with buffers sized exactly so that
// the sanitizer build catches any read past the end.
#include "unicode.hh"
#include "utf8.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

// A heap copy of exactly `bytes`, with nothing after it.
struct ExactBuffer
{
    // Empty input still allocates one byte, but size stays 0, so begin() equals end() and loops
    // over the buffer do not run.
    explicit ExactBuffer(const std::string& bytes)
        : size{bytes.size()}, data{new char[bytes.size() ? bytes.size() : 1]}
    {
        memcpy(data.get(), bytes.data(), bytes.size());
    }
    const char* begin() const { return data.get(); }
    const char* end() const { return data.get() + size; }

    size_t size;
    std::unique_ptr<char[]> data;
};

// The count is kept beside the value because the two fail separately: a lone C3 gives 0xFFFFFFC3
// and consumes 1, while a truncated E2 82 gives 0x2080 and consumes 2.
struct Decoded
{
    Codepoint value;
    size_t consumed;
};

// read_codepoint moves `it` past what it used, so its distance from the beginning is the number of
// bytes consumed. Both results are plain values and outlive the buffer, which is freed on return.
Decoded decode(const std::string& bytes)
{
    ExactBuffer buffer{bytes};
    const char* it = buffer.begin();
    const Codepoint value = utf8::read_codepoint(it, buffer.end());
    return {value, (size_t)(it - buffer.begin())};
}

// Appends whatever dump writes. A value that has no encoding writes nothing and gives an empty
// string.
std::string encode(Codepoint cp)
{
    std::string out;
    utf8::dump(std::back_inserter(out), cp);
    return out;
}

// Makes a call to the policy visible as an exception, so a test can tell whether the end-of-input
// path was taken.
struct ThrowingPolicy
{
    Codepoint operator()(Codepoint) const { throw std::runtime_error("read at the end"); }
};

// wcrtomb, character widths and the classes of non-ASCII characters follow the C locale, so tests
// that need them call this first. The setting is process-wide and is not put back, so it stays in
// force for tests that run later in the same process.
void use_utf8_locale()
{
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
}

} // namespace

TEST(Utf8, EveryCodepointRoundTrips)
{
    use_utf8_locale();
    // The range includes the surrogates, which this encoder and decoder must round-trip as well;
    // only the comparison with the C library leaves them out.
    for (Codepoint cp = 0; cp <= 0x10FFFF; ++cp)
    {
        const std::string bytes = encode(cp);
        ASSERT_EQ(bytes.size(), (size_t)(int)utf8::codepoint_size(cp)) << std::hex << (uint32_t)cp;
        // The size told from the lead byte must match the size told from the code point. For
        // U+20AC, encoded E2 82 AC, both are 3.
        ASSERT_EQ(utf8::codepoint_size(bytes[0]), utf8::codepoint_size(cp))
            << std::hex << (uint32_t)cp;
        const Decoded decoded = decode(bytes);
        ASSERT_EQ(decoded.value, cp);
        ASSERT_EQ(decoded.consumed, bytes.size());
        ASSERT_EQ(utf8::distance(bytes.data(), bytes.data() + bytes.size()), 1);

        // The C library's converter agrees on every scalar value.
        if (cp >= 0xD800 and cp <= 0xDFFF) continue;
        char expected[MB_LEN_MAX];
        // A fresh state for each code point keeps one conversion from affecting the next. The
        // string is built from `len` because wcrtomb adds no terminator, and for code point 0 the
        // single null byte must be kept.
        mbstate_t state{};
        const size_t len = wcrtomb(expected, (wchar_t)cp, &state);
        ASSERT_EQ(std::string(expected, len), bytes) << std::hex << (uint32_t)cp;
    }
}

TEST(Utf8, EncodingLimits)
{
    EXPECT_EQ(encode(0x10FFFF), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(encode(0x110000), "");
    // This is the value decoding gives for a stray C3 byte. It lies above 0x10FFFF, so writing it
    // back produces nothing rather than the byte.
    EXPECT_EQ(encode(0xFFFFFFC3), "");
    EXPECT_EQ(encode(0xD800), "\xED\xA0\x80");
    EXPECT_EQ(utf8::codepoint_size((Codepoint)0x110000), 0);

    char buffer[4];
    char* out = buffer;
    // Given a named iterator, dump advances it in place. U+00E9 takes two bytes, so `out` ends two
    // past the start.
    utf8::dump(out, 0xE9);
    EXPECT_EQ(out - buffer, 2);
}

TEST(Utf8, MalformedSequences)
{
    struct Case
    {
        std::string bytes;
        Codepoint value;
        size_t consumed;
    };
    // A lead with nothing after it, a lone continuation byte or an F8 and above gives the byte
    // sign-extended to 32 bits and consumes 1. Otherwise payload bits are combined without
    // validation: C3 41 is 3 << 6 | 1 = 0xC1. In a truncated sequence the missing bytes count as
    // zero bits: E2 82 is 2 << 12 | 2 << 6 = 0x2080.
    const Case cases[] = {
        {"\xC3\xA9", 0xE9, 2},
        {"\xC3", 0xFFFFFFC3, 1},
        {"\xC3\x41", 0xC1, 2},   // the lead swallows the letter
        {"\xA9", 0xFFFFFFA9, 1}, // lone continuation byte
        {"\xA9\xA9", 0xFFFFFFA9, 1},
        {"\xE2\x82", 0x2080, 2}, // truncated three-byte sequence
        {"\xE2", 0xFFFFFFE2, 1},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F", 0x1F000, 2}, // truncated four-byte sequences
        {"\xF0\x9F\x98", 0x1F600, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xF7\xBF\xBF\xBF", 0x1FFFFF, 4}, // beyond Unicode, as computed
        {"\xC0\x80", 0, 2},                // overlong forms are returned as computed
        {"\xF8\x80", 0xFFFFFFF8, 1},       // leads nothing
        {"\xFF", 0xFFFFFFFF, 1},
        {std::string("\0", 1), 0, 1},
    };
    for (auto& c : cases)
    {
        const Decoded decoded = decode(c.bytes);
        EXPECT_EQ(decoded.value, c.value) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.consumed, c.consumed) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, ReadingAtTheEndConsultsThePolicy)
{
    const char* text = "a";
    const char* it = text + 1;
    // At the end the default policy yields 0xFFFFFFFF and the iterator stays put. A real FF byte
    // decodes to the same value, so only the iterator's movement tells the two apart.
    EXPECT_EQ(utf8::read_codepoint(it, text + 1), 0xFFFFFFFF);
    EXPECT_EQ(it, text + 1);
    EXPECT_THROW(utf8::read_codepoint<ThrowingPolicy>(it, text + 1), std::runtime_error);
    // The policy is not consulted for malformed bytes.
    const char* lone = "\xC3";
    // `lone` is not at the end when reading starts, so the missing second byte must not reach the
    // policy; if it did, the exception would fail the test.
    EXPECT_EQ(utf8::codepoint<ThrowingPolicy>(lone, lone + 1), 0xFFFFFFC3);
}

// Every one- and two-byte input and every lead followed by each byte: decoding
// consumes at least one byte and never runs past the end.
TEST(Utf8, ShortInputsNeverReadPastTheEnd)
{
    for (int first = 0; first < 256; ++first)
    {
        // -1 stands for no second byte, which adds the one-byte inputs to the two-byte ones.
        for (int second = -1; second < 256; ++second)
        {
            std::string bytes(1, (char)first);
            if (second >= 0) bytes += (char)second;
            ExactBuffer buffer{bytes};
            const char* it = buffer.begin();
            while (it != buffer.end())
            {
                const char* before = it;
                utf8::read_codepoint(it, buffer.end());
                // These two checks also bound the loop: without progress, or after a jump past the
                // end, `it != buffer.end()` would stay true.
                ASSERT_GT(it, before);
                ASSERT_LE(it, buffer.end());
            }
            // distance counts bytes that start a character, not decoding steps. C3 41 is one step
            // for read_codepoint but counts 2 here. The two calls after this check have their
            // results discarded; they run so that a read outside the buffer can show up.
            ASSERT_EQ(utf8::distance(buffer.begin(), buffer.end()),
                      (int)(utf8::is_character_start((char)first) +
                            (second >= 0 and utf8::is_character_start((char)second))));
            (void)utf8::column_distance(buffer.begin(), buffer.end());
            (void)utf8::prev_codepoint(buffer.end(), buffer.begin());
        }
    }
}

TEST(Utf8, RandomBytesStepConsistently)
{
    use_utf8_locale();
    // The fixed seed gives the same inputs on every run, so a failure can be reproduced.
    std::mt19937 rng{42};
    // Pieces of valid two-, three- and four-byte characters, drawn at random, so that whole,
    // truncated and stray sequences all turn up. The braces add no terminator, which makes sizeof
    // the number of choices.
    const char alphabet[] = {'a',    '\t',   '\xC3', '\xA9', '\xE2', '\x82', '\xAC', '\xF0',
                             '\x9F', '\x98', '\xFF', '\x80', '\xE4', '\xB8', '\xAD'};
    for (int round = 0; round < 3000; ++round)
    {
        std::string bytes;
        // Lengths run from 0 to 11, so empty text is covered.
        const int length = rng() % 12;
        for (int i = 0; i < length; ++i) bytes += alphabet[rng() % sizeof(alphabet)];
        ExactBuffer buffer{bytes};

        // Forward steps visit exactly the character starts.
        int steps = 0;
        for (const char* it = buffer.begin(); it != buffer.end(); utf8::to_next(it, buffer.end()))
            ++steps;
        const CharCount distance = utf8::distance(buffer.begin(), buffer.end());
        const bool starts_inside = bytes.empty() or utf8::is_character_start(bytes[0]);
        // A leading run of continuation bytes costs one step but holds no character start. For A9
        // A9 61 the steps go to the 61 and then to the end, 2 in all, while distance is 1.
        EXPECT_EQ(steps, (int)distance + (starts_inside ? 0 : 1)) << testing::PrintToString(bytes);

        // Backward steps from the end reach the beginning.
        const char* it = buffer.end();
        int back_steps = 0;
        while (it != buffer.begin())
        {
            const char* before = it;
            utf8::to_previous(it, buffer.begin());
            ASSERT_LT(it, before);
            ++back_steps;
        }
        // Going back, a leading run of continuation bytes is again a single step, ended by the
        // limit rather than by a character start, so both directions agree.
        EXPECT_EQ(back_steps, steps) << testing::PrintToString(bytes);

        // Advancing by every count stays within the text.
        for (int count = 0; count < 14; ++count)
        {
            // Counts reach 13 while the text has at most 11 bytes, so stopping at the limit is
            // exercised too. A negative count walks backwards, and the second argument is then the
            // lower limit.
            const char* moved = utf8::advance(buffer.begin(), buffer.end(), CharCount{count});
            ASSERT_GE(moved, buffer.begin());
            ASSERT_LE(moved, buffer.end());
            const char* back = utf8::advance(buffer.end(), buffer.begin(), CharCount{-count});
            ASSERT_GE(back, buffer.begin());
            ASSERT_LE(back, buffer.end());
            const char* by_columns =
                utf8::advance(buffer.begin(), buffer.end(), ColumnCount{count});
            ASSERT_GE(by_columns, buffer.begin());
            ASSERT_LE(by_columns, buffer.end());
            const char* backwards =
                utf8::advance(buffer.end(), buffer.begin(), ColumnCount{-count});
            ASSERT_GE(backwards, buffer.begin());
            ASSERT_LE(backwards, buffer.end());
        }
    }
}

TEST(Utf8, DistanceCountsCharacterStarts)
{
    use_utf8_locale();
    const std::string bytes = "\xC3\x41";
    // The decoder takes C3 41 as one code point, but 41 is a character start in its own right, so
    // the count is 2.
    EXPECT_EQ(utf8::distance(bytes.data(), bytes.data() + 2), 2);
    struct Case
    {
        const char* text;
        int columns;
    };
    // Widths add up per decoded code point: "a", a wide character and "b" make 1 + 2 + 1 = 4. The
    // combining U+0301 adds 0, and F4 90 80 80, which decodes to 0x110000, still takes one column.
    // The literal is split before "b" because b is a hex digit and would otherwise extend the \xAD
    // escape.
    const Case cases[] = {
        {"\t", 1},
        {"\x01", 1},
        {"\n", 1},
        {"\xCC\x81", 0},
        {"\xE4\xB8\xAD", 2},
        {"a\xE4\xB8\xAD"
         "b",
         4},
        {"\xC3", 1},
        {"\xF4\x90\x80\x80", 1},
        {"\xC1\x81", 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(utf8::column_distance(c.text, c.text + strlen(c.text)), c.columns) << c.text;
}

TEST(Utf8, Stepping)
{
    // Offsets used below: "a" at 0, the two-byte character at 1 and 2, "b" at 3, the end at 4.
    const char* text = "a\xC3\xA9"
                       "b";
    const char* end = text + 4;
    const char* it = text;
    utf8::to_previous(it, text);
    EXPECT_EQ(it, text);
    it = text + 3;
    utf8::to_previous(it, text);
    EXPECT_EQ(it, text + 1);
    EXPECT_EQ(utf8::next(text + 1, end), text + 3);
    EXPECT_EQ(utf8::previous(end, text), text + 3);
    EXPECT_EQ(utf8::character_start(text + 2, text), text + 1);
    // The limit wins over finding a real start: offset 2 is a continuation byte, yet it is
    // returned because the search may not go lower.
    EXPECT_EQ(utf8::character_start(text + 2, text + 2), text + 2);
    // Never before the limit, even inside a character.
    it = text + 2;
    utf8::to_previous(it, text + 2);
    EXPECT_EQ(it, text + 2);

    EXPECT_EQ(utf8::advance(text, end, CharCount{2}), text + 3);
    EXPECT_EQ(utf8::advance(text, end, CharCount{10}), end);
    // Two characters back from the end: "b" at 3, then the two-byte character at 1.
    EXPECT_EQ(utf8::advance(end, text, CharCount{-2}), text + 1);
    EXPECT_EQ(utf8::advance(end, text, CharCount{-10}), text);
    EXPECT_EQ(utf8::advance(text, end, CharCount{0}), text);

    EXPECT_EQ(utf8::prev_codepoint(text + 3, text), 0xE9u);
    // With nothing before the position the result is 0xFFFFFFFF, the same value as reading at the
    // end.
    EXPECT_EQ(utf8::prev_codepoint(text, text), 0xFFFFFFFFu);
    EXPECT_EQ(utf8::prev_codepoint(text + 1, text), (Codepoint)'a');
}

TEST(Utf8, AdvanceByColumns)
{
    use_utf8_locale();
    const std::string wide = "\xE4\xB8\xAD"; // width 2
    const std::string text = "a" + wide + "b";
    const char* begin = text.data();
    const char* end = begin + text.size();
    // Entering the wide character would pass column 2.
    EXPECT_EQ(utf8::advance(begin, end, ColumnCount{2}), begin + 1);
    // "a" takes 1 column and the wide character 2, which is exactly 3, so the position is after
    // both, at 1 + 3 bytes.
    EXPECT_EQ(utf8::advance(begin, end, ColumnCount{3}), begin + 4);
    // A wide character that ends the text is entered.
    EXPECT_EQ(utf8::advance(wide.data(), wide.data() + 3, ColumnCount{1}), wide.data() + 3);
    // Backwards a wide character is passed even when it overshoots.
    EXPECT_EQ(utf8::advance(begin + 4, begin, ColumnCount{-1}), begin + 1);
    // "b" gives 1 column and the wide character brings it to 3, past the 2 asked for, and the walk
    // stops in front of it.
    EXPECT_EQ(utf8::advance(end, begin, ColumnCount{-2}), begin + 1);
    EXPECT_EQ(utf8::advance(end, begin, ColumnCount{-10}), begin);
}

TEST(Unicode, Blanks)
{
    for (Codepoint c : {U'\t', U'\f', U' ', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028',
                        U'\u2029', U'\u202F', U'\u205F', U'\u3000', U'\uFEFF'})
    {
        EXPECT_TRUE(is_horizontal_blank(c)) << (uint32_t)c;
        EXPECT_TRUE(is_blank(c)) << (uint32_t)c;
    }
    for (Codepoint c : {U'\n', U'\v', U'\r'})
    {
        EXPECT_FALSE(is_horizontal_blank(c)) << (uint32_t)c;
        EXPECT_TRUE(is_blank(c)) << (uint32_t)c;
    }
    // U+1FFF and U+200B sit just outside the blanks U+2000 to U+200A and guard the edges of that
    // range. The last value is what a stray 80 byte decodes to.
    for (Codepoint c : {U'a', U'\u200B', U'\u1FFF', U'\u200C', (Codepoint)0xFFFFFF80})
        EXPECT_FALSE(is_blank(c)) << (uint32_t)c;
    EXPECT_TRUE(is_eol('\n'));
    EXPECT_FALSE(is_eol('\r'));
}

TEST(Unicode, WordsAndPunctuation)
{
    use_utf8_locale();
    const Codepoint underscore[] = {'_'};
    // The second argument lists extra word characters. Listing '_' must move it from punctuation
    // to word in both functions, so that it does not count as both or neither.
    EXPECT_FALSE(is_word<Word>('_', {}));
    EXPECT_TRUE(is_word<Word>('_', underscore));
    EXPECT_TRUE(is_punctuation('_', {}));
    EXPECT_FALSE(is_punctuation('_', underscore));
    EXPECT_TRUE(is_word<Word>(U'\u00E9', {}));
    EXPECT_TRUE(is_word<Word>(U'\u4E2D', {}));
    // Bytes that decode to no character count as punctuation, not as part of a word.
    EXPECT_FALSE(is_word<Word>((Codepoint)0xFFFFFFC3, {}));
    EXPECT_TRUE(is_punctuation((Codepoint)0xFFFFFFC3, {}));
    EXPECT_TRUE(is_punctuation('\x01', {}));
    EXPECT_FALSE(is_punctuation(' ', {}));
    EXPECT_TRUE(is_word<WORD>('-', {}));
    EXPECT_FALSE(is_word<WORD>('\r', {}));

    // '\r' is neither a horizontal blank nor an end of line, so categorize files it under Word for
    // WORD and Punctuation for Word. is_word<WORD> above still rejects it, so the two functions do
    // not agree on this character.
    EXPECT_EQ(categorize<WORD>('\r', {}), CharCategories::Word);
    EXPECT_EQ(categorize<Word>('\r', {}), CharCategories::Punctuation);
    EXPECT_EQ(categorize<Word>('\n', {}), CharCategories::EndOfLine);
    EXPECT_EQ(categorize<WORD>(U'\u3000', {}), CharCategories::Blank);
    EXPECT_EQ(categorize<Word>('x', {}), CharCategories::Word);
    EXPECT_EQ(categorize<Word>('.', {}), CharCategories::Punctuation);
    EXPECT_EQ(categorize<WORD>('.', {}), CharCategories::Word);

    EXPECT_TRUE(is_identifier('-'));
    EXPECT_TRUE(is_identifier('_'));
    EXPECT_FALSE(is_identifier('.'));
    // Identifiers are narrower than words: U+00E9 passes is_word<Word> but not this.
    EXPECT_FALSE(is_identifier(U'\u00E9'));
}

TEST(Unicode, CaseAndWidth)
{
    use_utf8_locale();
    EXPECT_EQ(to_lower('A'), 'a');
    EXPECT_EQ(to_upper('z'), 'Z');
    // As a char this is a single byte of some longer sequence, not U+00C9, so it must come back
    // unchanged. The next line lowers the actual code point.
    EXPECT_EQ(to_lower('\xC9'), '\xC9');
    EXPECT_EQ(to_lower(U'\u00C9'), U'\u00E9');
    EXPECT_EQ(to_upper(U'\u00E9'), U'\u00C9');
    EXPECT_EQ(to_lower((Codepoint)'Q'), (Codepoint)'q');
    EXPECT_TRUE(is_lower(U'\u00E9'));
    EXPECT_TRUE(is_upper(U'\u00C9'));
    EXPECT_FALSE(is_lower('A'));
    EXPECT_TRUE(is_upper('A'));
    EXPECT_EQ(to_lower((Codepoint)0xFFFFFFC3), (Codepoint)0xFFFFFFC3);

    // Control, unprintable and undecodable values all take one column, so each still has a place
    // on screen; only the combining mark has width 0.
    EXPECT_EQ(codepoint_width('\t'), 1);
    EXPECT_EQ(codepoint_width('\x7F'), 1);
    EXPECT_EQ(codepoint_width(U'\u0301'), 0);
    EXPECT_EQ(codepoint_width(U'\u4E2D'), 2);
    EXPECT_EQ(codepoint_width(U'\u0085'), 1); // unprintable
    EXPECT_EQ(codepoint_width((Codepoint)0xFFFFFFC3), 1);
}

// The pointer form counts eight bytes at a time; every length, alignment and
// byte value must count as the byte-by-byte rule does.
TEST(Utf8, DistanceOfLongTextsCountsEveryStart)
{
    std::mt19937 rng{3};
    for (int round = 0; round < 500; ++round)
    {
        // Lengths run from 0 to 99. An empty string skips the inner loop, since the smaller of 0
        // and 9 is 0.
        std::string bytes(rng() % 100, '\0');
        for (auto& c : bytes) c = (char)(rng() % 256);
        // Dropping up to eight leading bytes shifts the same text through every place in a group
        // of eight and changes how many bytes are left over at the end.
        for (size_t offset = 0; offset < std::min<size_t>(bytes.size(), 9); ++offset)
        {
            ExactBuffer buffer{bytes.substr(offset)};
            // The reference count looks at one byte at a time and so does not depend on the
            // grouping being tested.
            int expected = 0;
            for (const char* it = buffer.begin(); it != buffer.end(); ++it)
                expected += utf8::is_character_start(*it);
            ASSERT_EQ(utf8::distance(buffer.begin(), buffer.end()), expected);
        }
    }
}
