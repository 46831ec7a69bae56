// The word database: fixed cases of splitting and counting, option changes,
// and random edits checked against a full recount of the buffer's words.
#include "word_db.hh"

#include "buffer_manager.hh"
#include "buffer_model.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <map>
#include <random>
#include <string>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using WordChars = Vector<Codepoint, MemoryDomain::Options>;

// Letters beyond ASCII are word characters by the C library's classes.
[[maybe_unused]] const bool locale_is_set = std::setlocale(LC_ALL, "") != nullptr;

struct WordDBTest : testing::Test
{
    Buffer& make(const char* text)
    {
        return *manager.create_buffer(format("words{}", manager.count()), Buffer::Flags::None,
                                      lines_of(text));
    }

    StringData::Registry registry;
    BufferManager manager;
};

std::map<std::string, int> recount(const Buffer& buffer, ConstArrayView<Codepoint> extra)
{
    std::map<std::string, int> counts;
    const std::string text = text_of(buffer);
    size_t pos = 0;
    while (pos < text.size())
    {
        auto word_at = [&](size_t at)
        {
            const char* it = text.data() + at;
            return is_word(utf8::codepoint(it, text.data() + text.size()), extra);
        };
        auto step = [&](size_t at)
        {
            const char* it = text.data() + at;
            utf8::to_next(it, text.data() + text.size());
            return (size_t)(it - text.data());
        };
        if (not word_at(pos))
        {
            pos = step(pos);
            continue;
        }
        size_t end = pos;
        while (end < text.size() and word_at(end)) end = step(end);
        if (end - pos <= 100) ++counts[text.substr(pos, end - pos)];
        pos = end;
    }
    return counts;
}

std::map<std::string, int> contents(WordDB& db)
{
    std::map<std::string, int> counts;
    for (const RankedMatch& match : db.find_matching(""))
    {
        const StringView word = match.candidate();
        counts[std::string{word.data(), (size_t)(int)word.length()}] = db.get_word_occurences(word);
    }
    return counts;
}

TEST_F(WordDBTest, CountsFollowEditsOfLines)
{
    Buffer& buffer = make("foo foo bar\nbaz\n");
    WordDB& db = get_word_db(buffer);
    EXPECT_EQ(&db, &get_word_db(buffer));
    EXPECT_EQ(db.get_word_occurences("foo"), 2);
    EXPECT_EQ(db.get_word_occurences("bar"), 1);

    buffer.replace({0, 0}, {0, 3}, "bar");
    // Not up to date until the next search.
    EXPECT_EQ(db.get_word_occurences("foo"), 2);
    EXPECT_EQ(contents(db), (std::map<std::string, int>{{"bar", 2}, {"baz", 1}, {"foo", 1}}));

    buffer.erase({0, 0}, {1, 0});
    EXPECT_EQ(contents(db), (std::map<std::string, int>{{"baz", 1}}));
}

// A word that leaves the index gives its place to the last one; the others
// keep theirs, so no removal moves the rest of a long line's words.
TEST_F(WordDBTest, RemovedWordsPlaceGoesToTheLastWord)
{
    Buffer& buffer = make("a b c d e\n");
    WordDB& db = get_word_db(buffer);
    auto order = [&]
    {
        std::string words;
        for (const RankedMatch& match : db.find_matching(""))
            words += std::string{match.candidate().data(), (size_t)(int)match.candidate().length()};
        return words;
    };
    EXPECT_EQ(order(), "abcde");
    buffer.erase({0, 2}, {0, 4});
    EXPECT_EQ(order(), "aecd");
    buffer.insert({0, 0}, "f ");
    EXPECT_EQ(order(), "aecdf");
}

// One line replaced by another, checked against a full recount: the part
// that the two texts share at their start and end is not counted again, and
// the rest is compared word by word.
TEST_F(WordDBTest, EditedLinesMatchAFullRecount)
{
    setlocale(LC_ALL, "C.UTF-8");
    const struct
    {
        const char* before;
        const char* after;
    } cases[] = {
        {"ab cd ef\n", "cd ab ef\n"},
        {"xy ab cd ef\n", "xy cd ab ef\n"},
        {"ab cd ef\n", "ab cdx ef\n"},
        {"ab cd ef\n", "ab c d ef\n"},
        {"ab cd ef\n", "abcd ef\n"},
        {"ab ab ab\n", "ab ab\n"},
        {"k1,k2,k3,k4\n", "ak1,ak2,ak3,ak4\n"},
        {"ak1,ak2,ak3,ak4\n", "k1,k2,k3,k4\n"},
        // A lead byte decodes the bytes after it, the space and the letter
        // after that: U+1821 (a letter) before the edit, U+1800 after it.
        {"x \xe1 a\n", "x \xe1 @\n"},
        {"x \xe1 @\n", "x \xe1 a\n"},
        {"x \xe1\xa0 ab\n", "x \xe1\xa0 b\n"},
        // A four-byte lead reaches three bytes on: U+2A6C1 (a letter), then
        // U+2A6FF (none).
        {"x \xf0*[A\n", "x \xf0*[?\n"},
        {"a b\n", "a\xc3 b\n"},
        {"a\xc3 b\n", "a b\n"},
    };
    const WordChars extra{'_'};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string{c.before} + " -> " + c.after);
        Buffer& buffer = make(c.before);
        WordDB& db = get_word_db(buffer);
        const std::string after = c.after;
        buffer.replace({0, 0}, {0, (int)strlen(c.before) - 1}, after.substr(0, after.size() - 1).c_str());
        ASSERT_EQ(text_of(buffer), after);
        EXPECT_EQ(contents(db), recount(buffer, extra));
    }
}

TEST_F(WordDBTest, WordCharactersAndLongRuns)
{
    const std::string hundred(100, 'a');
    Buffer& buffer = make(
        ("snake_case kebab-case \xc3\xa9t\xc3\xa9 x.y " + hundred + " " + hundred + "b\n").c_str());
    WordDB& db = get_word_db(buffer);
    EXPECT_EQ(contents(db), (std::map<std::string, int>{{"snake_case", 1},
                                                        {"kebab", 1},
                                                        {"case", 1},
                                                        {"\xc3\xa9t\xc3\xa9", 1},
                                                        {"x", 1},
                                                        {"y", 1},
                                                        {hundred, 1}}));

    buffer.options().get_local_option("extra_word_chars").set(WordChars{'-'});
    EXPECT_EQ(db.get_word_occurences("kebab-case"), 1);
    EXPECT_EQ(db.get_word_occurences("snake"), 1);
    EXPECT_EQ(db.get_word_occurences("snake_case"), 0);
}

TEST_F(WordDBTest, RandomEditsMatchAFullRecount)
{
    std::mt19937 random{12};
    // Also words that trade places, and bytes of characters cut short
    // whose decoding reaches into the next character.
    const char* pieces[] = {"ab", "cd ", "ab_cd", "\n", " ", "x\n", "\xc3\xa9", ".", "ab ab\n",
                            "cd ab ", "\xc3", "\xe2\x82", "\xe2\x82\xac"};
    Buffer& buffer = make("ab cd\nef\n");
    WordDB& db = get_word_db(buffer);
    const WordChars extra{'_'};
    for (int step = 0; step < 400; ++step)
    {
        const std::string text = text_of(buffer);
        const size_t offset = random() % text.size();
        const BufferCoord pos = buffer.advance({0, 0}, (int)offset);
        switch (random() % 4)
        {
        case 0:
        case 1:
            buffer.insert(pos, pieces[random() % std::size(pieces)]);
            break;
        case 2:
            buffer.erase(pos, buffer.advance(pos, (int)(1 + random() % 6)));
            break;
        case 3:
            if (random() % 4 == 0) buffer.undo();
            break;
        }
        if (random() % 3 == 0)
        {
            ASSERT_EQ(contents(db), recount(buffer, extra))
                << "step " << step << ": " << text_of(buffer);
        }
    }
    ASSERT_EQ(contents(db), recount(buffer, extra));
}

} // namespace
