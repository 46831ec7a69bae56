// Buffer utilities: display columns against `expand -t N` and the C library's
// wcswidth, word boundaries, multi-range replace and the history text.
#include "buffer_model.hh"
#include "buffer_utils.hh"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <random>
#include <wchar.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Initialising this at namespace scope runs setlocale before main, so the wcrtomb and wcswidth
// calls below follow the environment's locale rather than the default "C" one.
[[maybe_unused]] const bool locale_is_set = std::setlocale(LC_ALL, "") != nullptr;

struct BufferUtilsTest : testing::Test
{
    // Buffers are locals of the test bodies, so they are destroyed before the fixture and this
    // registry.
    StringData::Registry registry;
};

// Runs `command` (bounded by timeout) and returns its standard output.
std::string output_of(const std::string& command)
{
    std::string res;
    FILE* pipe = popen(("timeout 20 " + command).c_str(), "r");
    if (not pipe) return "popen failed";
    char chunk[4096];
    // Appends by count because fread does not terminate the chunk; a return of 0 means end of
    // output or an error.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) res.append(chunk, n);
    const int status = pclose(pipe);
    // A failed or timed-out command leaves its status in the returned text, so it shows up in the
    // caller's assertion message.
    if (status != 0) res += "\n[exit status " + std::to_string(status) + "]";
    return res;
}

} // namespace

// Every prefix of every line, expanded by expand(1): its length is the display
// column where the prefix ends.
TEST_F(BufferUtilsTest, ColumnsAgreeWithExpand)
{
    // A fixed seed repeats the same text on each run with a given standard library, so a failure
    // can be reproduced.
    std::mt19937 rng{2024};
    auto random = [&](int max) { return std::uniform_int_distribution<int>{0, max}(rng); };
    std::string text;
    for (int line = 0; line < 40; ++line)
    {
        // The literal holds five characters, indices 0 to 4, and random's bound is inclusive, so
        // its terminating NUL is never picked. A line gets 0 to 16 characters.
        for (int n = random(16); n > 0; --n) text += "\tab c"[random(4)];
        text += '\n';
    }
    Buffer buffer{"expand", Buffer::Flags::None, lines_of(text)};

    // One file per process: test runs of several build trees may share /tmp.
    const std::string path = testing::TempDir() + "columns_prefixes-" + std::to_string(getpid()) + ".txt";
    std::ofstream prefixes{path};
    // The length includes the newline, so the last prefix is the whole line without it. For
    // "\ta\n" the file receives "|", "\t|" and "\ta|". The bar cannot occur in the random text, so
    // it marks where a prefix ends.
    for (LineCount line = 0; line < buffer.line_count(); ++line)
        for (int column = 0; column <= (int)buffer[line].length() - 1; ++column)
            prefixes << str(buffer[line].substr(ByteCount{0}, ByteCount{column})) << "|\n";
    // Closing flushes the stream; expand runs as another process and would otherwise read a
    // truncated file.
    prefixes.close();

    for (int tabstop : {1, 3, 4, 8})
    {
        const std::string expanded = output_of("expand -t " + std::to_string(tabstop) + " " + path);
        size_t pos = 0;
        for (LineCount line = 0; line < buffer.line_count(); ++line)
        {
            for (int column = 0; column <= (int)buffer[line].length() - 1; ++column)
            {
                // The text is ASCII and expand has turned tabs into spaces, so one byte is one
                // column and bar - pos is the expected column.
                const size_t bar = expanded.find("|\n", pos);
                // Must stop the test: going on would set pos to npos + 2, which wraps round to 1.
                ASSERT_NE(bar, std::string::npos) << "expand output: " << expanded;
                EXPECT_EQ((int)get_column(buffer, tabstop, {line, column}), (int)(bar - pos))
                    << "line " << (int)line << " column " << column << " tabstop " << tabstop;
                pos = bar + 2;
            }
            // The newline takes one column of its own, hence its starting column plus 1.
            EXPECT_EQ(column_length(buffer, tabstop, line),
                      get_column(buffer, tabstop, {line, buffer[line].length() - 1}) + 1);
        }
    }
    unlink(path.c_str());
}

// Display widths of printable text against wcswidth, and the byte offset of a
// column back to the character that covers it.
TEST_F(BufferUtilsTest, WidthsAgreeWithWcswidth)
{
    // Mixes characters of zero, one and two columns whose UTF-8 forms take one to four bytes.
    // Control characters are left out because wcswidth returns -1 for them.
    const std::wstring alphabet = L"a\u00e9\u0301\u4e00\uac00\U0001F600\u200b\u3042Z";
    std::mt19937 rng{7};
    for (int round = 0; round < 200; ++round)
    {
        std::wstring wide;
        for (int n = std::uniform_int_distribution<int>{0, 12}(rng); n > 0; --n)
            wide += alphabet[std::uniform_int_distribution<size_t>{0, alphabet.size() - 1}(rng)];
        std::string utf8;
        std::vector<int> starts;
        for (wchar_t c : wide)
        {
            starts.push_back((int)utf8.size());
            char bytes[MB_LEN_MAX];
            mbstate_t state{};
            const size_t n = wcrtomb(bytes, c, &state);
            ASSERT_NE(n, (size_t)-1) << "C.UTF-8 locale missing";
            utf8.append(bytes, n);
        }
        Buffer buffer{"widths", Buffer::Flags::None, lines_of(utf8 + "\n")};
        // Runs up to and including wide.size(), the position of the newline, which has no entry in
        // starts and so falls back to utf8.size().
        for (size_t i = 0; i <= wide.size(); ++i)
        {
            const int byte = i < starts.size() ? starts[i] : (int)utf8.size();
            const int expected = wcswidth(wide.c_str(), i);
            ASSERT_GE(expected, 0);
            const ColumnCount column = get_column(buffer, 8, {0, byte});
            EXPECT_EQ((int)column, expected) << utf8 << " at " << byte;
            // The first character starting at that column.
            size_t first = i;
            while (first > 0 and wcswidth(wide.c_str(), first - 1) == expected) --first;
            // Zero-width characters share a column with what follows. For "a", U+0301, "Z" and i =
            // 2, the column is 1 and first moves back to 1, so the expected byte is 1, the accent,
            // not 3, the "Z".
            const int first_byte = first < starts.size() ? starts[first] : (int)utf8.size();
            EXPECT_EQ((int)get_byte_to_column(buffer, 8, {0, column}), first_byte) << utf8;
        }
    }
}

TEST_F(BufferUtilsTest, ColumnEdgeCases)
{
    // Bytes: tab 0, a 1, wide character 2 to 4, b 5, newline 6. Columns at tabstop 4: tab 0 to 3,
    // a 4, wide character 5 and 6, b 7, newline 8.
    Buffer buffer{"cols", Buffer::Flags::None, lines_of("\ta\u4e00b\n")};
    EXPECT_EQ(get_column(buffer, 4, {0, 1}), 4);
    EXPECT_EQ(get_column(buffer, 4, {0, 2}), 5);
    EXPECT_EQ(get_column(buffer, 4, {0, 5}), 7);
    EXPECT_EQ(get_column(buffer, 4, {0, 3}), 7); // inside the wide character: counts whole
    EXPECT_EQ(get_byte_to_column(buffer, 4, {0, 2}), 0);
    EXPECT_EQ(get_byte_to_column(buffer, 4, {0, 6}), 2);
    // A column past the end gives the line's byte length, newline included.
    EXPECT_EQ(get_byte_to_column(buffer, 4, {0, 40}), 7);
    EXPECT_EQ(column_length(buffer, 4, 0), 9);
}

TEST_F(BufferUtilsTest, LengthsAndWordBoundaries)
{
    // Bytes of the first line: accented letters at 0 and 3, two bytes each, t 2, space 5, x 6,
    // underscore 7, digit 8, newline 9.
    Buffer buffer{"words", Buffer::Flags::None, lines_of("\u00e9t\u00e9 x_1\nfoo.\n")};
    EXPECT_EQ(char_length(buffer, Selection{{0, 0}}), 1);
    // The ends are inclusive and may come in either order: three letters and the space make 4,
    // though they span six bytes.
    EXPECT_EQ(char_length(buffer, Selection{{0, 5}, {0, 0}}), 4);
    EXPECT_EQ(char_length(buffer, Selection{{0, 7}, {0, 9}}), 3); // ends on the newline
    EXPECT_EQ(char_length(buffer, Selection{{0, 9}, {1, 0}}), 2);

    EXPECT_TRUE(is_bow(buffer, {0, 0}));
    EXPECT_FALSE(is_bow(buffer, {0, 2}));
    EXPECT_TRUE(is_bow(buffer, {0, 6}));
    // An end of word is the position just after the last word character, here the space.
    // Underscore and digits count as word characters, so 8 below is still inside x_1.
    EXPECT_TRUE(is_eow(buffer, {0, 5}));
    EXPECT_FALSE(is_eow(buffer, {0, 8}));
    EXPECT_TRUE(is_eow(buffer, {0, 9}));
    EXPECT_TRUE(is_eow(buffer, {1, 3}));
    EXPECT_FALSE(is_eow(buffer, {0, 0}));
    EXPECT_TRUE(is_bow(buffer, {1, 0}));

    Buffer word{"word", Buffer::Flags::None, lines_of("abc\n")};
    EXPECT_FALSE(is_eow(word, word.end_coord()));
}

TEST_F(BufferUtilsTest, ReplaceManyRanges)
{
    Buffer buffer{"replace", Buffer::Flags::None, lines_of("aa bb cc\ndd\n")};
    // Ranges are in buffer order, do not overlap and exclude their end. The third takes "cc", the
    // newline and the first d, which joins the two lines.
    Vector<BufferRange> ranges{{{0, 0}, {0, 2}}, {{0, 3}, {0, 5}}, {{0, 6}, {1, 1}}};
    const String one[] = {"XYZ"};
    // The single string serves all three ranges, and replace updates them in place to cover the
    // inserted text, as the loop below checks.
    replace(buffer, ranges, one);
    EXPECT_EQ(text_of(buffer), "XYZ XYZ XYZd\n");
    for (const BufferRange& range : ranges)
        EXPECT_EQ(str(buffer.string(range.begin, range.end)), "XYZ");

    // With no strings the ranges are erased. The third began at column 8 and the two earlier
    // erasures remove 3 bytes each, so it ends up at 2.
    replace(buffer, ranges, {});
    EXPECT_EQ(text_of(buffer), "  d\n");
    EXPECT_EQ(ranges[2].begin, (BufferCoord{0, 2}));
}

TEST_F(BufferUtilsTest, HistoryText)
{
    Buffer buffer{"history", Buffer::Flags::None, lines_of("ab\n")};
    auto strings = history_as_strings({buffer.history().data(), buffer.history().size()});
    // A history node yields three strings, parent, commit time and redo child, followed by one per
    // modification; "-" stands for no node.
    ASSERT_EQ(strings.size(), 3u);
    EXPECT_EQ(str(strings[0]), "-");
    EXPECT_EQ(str(strings[2]), "-");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        buffer.history()[0].committed.time_since_epoch());
    EXPECT_EQ(str(strings[1]), std::to_string(seconds.count()));

    buffer.insert({0, 1}, "x\n");
    buffer.erase({0, 0}, {0, 1});
    const auto group = undo_group_as_strings(buffer.current_undo_group());
    ASSERT_EQ(group.size(), 2u);
    // A modification reads as sign, zero-based line.column, bar, then the text.
    EXPECT_EQ(str(group[0]), "+0.1|x\n");
    EXPECT_EQ(str(group[1]), "-0.0|a");
    buffer.commit_undo_group();
    strings = history_as_strings({buffer.history().data(), buffer.history().size()});
    // Three strings for the root, then three plus two modifications for the new node. The root now
    // names 1 as redo child, and node 1 names 0 as parent.
    ASSERT_EQ(strings.size(), 8u);
    EXPECT_EQ(str(strings[2]), "1");
    EXPECT_EQ(str(strings[3]), "0");
    EXPECT_EQ(str(strings[5]), "-");
    EXPECT_EQ(str(strings[7]), "-0.0|a");
    EXPECT_EQ(str(to_string(Buffer::HistoryId::Invalid)), "-");
}

// A line wider than a column number can count: its columns stop at the last
// one instead of wrapping round to negative ones, so they never go back.
TEST_F(BufferUtilsTest, ColumnsOfAnOverwideLineStopRatherThanWrap)
{
    constexpr int tabstop = 1024;
    // Gives 2097153 tabs, which would need 2147484672 columns, 1025 more than the largest int.
    const int tabs = 2147483647 / tabstop + 2;
    Buffer buffer{"wide", Buffer::Flags::None, lines_of(std::string(tabs, '\t') + "xy\n")};
    const ColumnCount last = get_column(buffer, tabstop, {0, tabs});
    EXPECT_EQ((int)last, 2147483646);
    EXPECT_EQ((int)get_column(buffer, tabstop, {0, tabs + 1}), 2147483646);
    EXPECT_EQ((int)column_length(buffer, tabstop, 0), 2147483646);
    // 2097150 tabs end at column 2147481600, still below the limit, so columns there stay exact
    // and map back to the same byte.
    EXPECT_EQ((int)get_column(buffer, tabstop, {0, tabs - 3}), (tabs - 3) * tabstop);
    EXPECT_EQ((int)get_byte_to_column(buffer, tabstop, {0, (tabs - 3) * tabstop}), tabs - 3);
}
