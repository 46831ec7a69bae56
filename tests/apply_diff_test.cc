// Rewriting a stretch of buffer text through a line diff: the documented
// cases, and random spans against a flat-text model that changes only the
// rewritten text.
#include "buffer_model.hh"
#include "normal.hh"

#include <gtest/gtest.h>

#include <random>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Applies replacements to spans of real buffers and compares the resulting text, and the range
// handed back, with plain string surgery. A span is given as byte offsets into the flat text; run
// cuts it into lines, turns its start into a buffer coordinate and calls apply_diff. The fixed
// cases carry their results written out, the random ones take them from model, and one test looks
// at the recorded changes instead of the text.
struct ApplyDiffTest : testing::Test
{
    // Held by the fixture, so it exists before a test creates its buffers and outlives them.
    StringData::Registry registry;
};

// The span [begin, end) of `text` cut after each end of line.
std::vector<std::string> lines_between(const std::string& text, int begin, int end)
{
    std::vector<std::string> lines;
    for (int i = begin; i < end;)
    {
        int stop = i;
        while (stop < end and text[stop] != '\n') ++stop;
        // The newline stays with its line, and a span that stops mid-line leaves a last piece
        // without one: bytes 1 to 4 of "ab\ncd\n" give "b\n" and "c".
        if (stop < end) ++stop;
        lines.push_back(text.substr(i, stop - i));
        i = stop;
    }
    return lines;
}

std::string model(const std::string& text, int begin, int end, const std::string& after)
{
    std::string result = text.substr(0, begin) + after + text.substr(end);
    // A buffer's text ends in a newline, so one is added when the rewrite took it away: replacing
    // all of "a\nb\n" with nothing leaves "\n".
    if (result.empty() or result.back() != '\n') result += '\n';
    return result;
}

BufferRange run(Buffer& buffer, const std::string& text, int begin, int end,
                const std::string& after)
{
    const auto lines = lines_between(text, begin, end);
    Vector<StringView> views;
    // The views point into the strings of lines, which must stay alive and unchanged until
    // apply_diff returns.
    for (auto& line : lines) views.push_back(StringView{line.data(), (int)line.size()});
    return apply_diff(buffer, coord_of(text, begin), views, StringView{after.data(), (int)after.size()});
}

TEST_F(ApplyDiffTest, DocumentedCases)
{
    struct Case
    {
        const char* text;
        int begin, end;
        const char* after;
        const char* result;
    } cases[] = {
        {"a\nb\nc\n", 0, 6, "a\nB\nc\n", "a\nB\nc\n"},
        {"a\nb\n", 2, 4, "", "a\n"},
        {"a\n\nb\n", 3, 5, "", "a\n\n"},
        {"ab\n", 1, 3, "X\nY\n", "aX\nY\n"},
        {"a\nb\n", 0, 4, "x\n", "x\n"},
        {"a\nb\n", 0, 4, "", "\n"},
        {"ab\ncd\n", 1, 4, "Z", "aZd\n"},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Buffer buffer{"test", Buffer::Flags::None, lines_of(c.text)};
        const BufferRange range = run(buffer, c.text, c.begin, c.end, c.after);
        const std::string result = text_of(buffer);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(range.begin, coord_of(result, c.begin));
        EXPECT_EQ(range.end, coord_of(result, c.begin + (int)strlen(c.after)));
    }
}

TEST_F(ApplyDiffTest, OnlyDifferingLinesChange)
{
    Buffer buffer{"test", Buffer::Flags::None, lines_of("a\nb\nc\n")};
    const size_t timestamp = buffer.timestamp();
    run(buffer, "a\nb\nc\n", 0, 6, "a\nB\nc\n");
    for (auto& change : buffer.changes_since(timestamp))
    {
        EXPECT_EQ(change.begin.line, 1);
        EXPECT_EQ(change.end.line, change.type == Buffer::Change::Insert ? 2 : 2);
    }
    // Rewriting text with an identical copy must record no change, so the timestamp stays put.
    const size_t after_change = buffer.timestamp();
    run(buffer, "a\nB\nc\n", 0, 6, "a\nB\nc\n");
    EXPECT_EQ(buffer.timestamp(), after_change);
}

TEST_F(ApplyDiffTest, RandomSpansFollowTheModel)
{
    const char* pieces[] = {"a", "b", "\n", "\n", "ab\n", "é"};
    std::mt19937 rng{109};
    auto random_text = [&](int max_pieces) {
        std::string text;
        const int count = (int)(rng() % (max_pieces + 1));
        for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
        return text;
    };
    for (int iteration = 0; iteration < 3000; ++iteration)
    {
        std::string text = random_text(8);
        if (text.empty() or text.back() != '\n') text += '\n';
        // Spans start and end on character boundaries.
        std::vector<int> bounds;
        for (int i = 0; i <= (int)text.size(); ++i)
        {
            // Bytes of the form 10xxxxxx continue a UTF-8 character and are passed over: "é\n" has
            // the bounds 0, 2 and 3.
            if (i == (int)text.size() or (text[i] & 0xC0) != 0x80) bounds.push_back(i);
        }
        int begin = bounds[rng() % bounds.size()];
        int end = bounds[rng() % bounds.size()];
        if (begin > end) std::swap(begin, end);
        if (begin == (int)text.size()) continue;
        const std::string after = random_text(6);

        SCOPED_TRACE(testing::Message() << "text '" << text << "' span " << begin << "-" << end
                                        << " after '" << after << "'");
        Buffer buffer{"test", Buffer::Flags::None, lines_of(text)};
        const BufferRange range = run(buffer, text, begin, end, after);
        const std::string expected = model(text, begin, end, after);
        ASSERT_EQ(text_of(buffer), expected);
        ASSERT_EQ(range.begin, coord_of(expected, begin));
        // The end is counted from the replacement alone, before any newline the model adds: "b"
        // over all of "a\n" gives "b\n" with the range ending at offset 1.
        ASSERT_EQ(range.end, coord_of(expected, begin + (int)after.size()));
    }
}

} // namespace
