// The input handler: insert mode against a plain-string model, typed keys
// against recorded and replayed ones, mappings and the order of hooks, and
// the insert completer with test sources.
#include "key_driver.hh"

#include "debug.hh"
#include "error_of.hh"
#include "event_manager.hh"
#include "word_db.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Text with cursors as byte offsets; every key edits it as insert mode does.
struct InsertModel
{
    std::string text;
    std::vector<size_t> cursors;

    void insert(char c)
    {
        for (size_t i = 0; i < cursors.size(); ++i)
        {
            const size_t pos = cursors[i];
            text.insert(pos, 1, c);
            // Only the inserting selection moves past a shared position.
            for (size_t j = 0; j < cursors.size(); ++j)
                if (j == i or cursors[j] > pos) ++cursors[j];
        }
    }

    // Removes the characters at `positions` together; the buffer then
    // still ends with a newline.
    void erase(std::vector<size_t> positions)
    {
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) text.erase(*it, 1);
        if (text.empty() or text.back() != '\n') text += '\n';
        for (size_t& c : cursors)
        {
            c -= std::lower_bound(positions.begin(), positions.end(), c) - positions.begin();
            c = std::min(c, text.size() - 1);
        }
    }

    void backspace()
    {
        std::vector<size_t> before;
        for (size_t c : cursors)
            if (c > 0) before.push_back(c - 1);
        erase(before);
    }

    // The selections are merged when next read, as the buffer changed.
    void del()
    {
        erase(cursors);
        merge();
    }

    void merge()
    {
        std::sort(cursors.begin(), cursors.end());
        cursors.erase(std::unique(cursors.begin(), cursors.end()), cursors.end());
    }

    size_t line_start(size_t pos) const
    {
        const size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
        return nl == std::string::npos ? 0 : nl + 1;
    }

    void move(int offset)
    {
        for (size_t& c : cursors)
            c = offset < 0 ? (c == 0 ? 0 : c - 1) : std::min(c + 1, text.size() - 1);
        merge();
    }

    void home()
    {
        for (size_t& c : cursors) c = line_start(c);
        merge();
    }

    void end()
    {
        for (size_t& c : cursors) c = text.find('\n', c);
        merge();
    }
};

size_t offset_of(const Buffer& buffer, BufferCoord coord)
{
    return (size_t)(int)buffer.distance({0, 0}, coord);
}

TEST(InsertMode, MatchesAPlainStringModel)
{
    std::mt19937 random{1234};
    auto pick = [&](int n) { return (int)(random() % (unsigned)n); };
    const char* keys[] = {"a", "b", "<ret>", "<tab>", "<backspace>", "<del>",
                          "<left>", "<right>", "<home>", "<end>"};

    for (int round = 0; round < 60; ++round)
    {
        std::string text;
        const int length = 1 + pick(30);
        for (int i = 0; i < length; ++i) text += "xy \n"[pick(4)];
        text += '\n';

        std::vector<size_t> positions;
        for (size_t i = 0; i < text.size(); ++i)
            if (pick(4) == 0) positions.push_back(i);
        if (positions.empty()) positions.push_back(0);

        KeyDriver driver;
        std::string selections;
        for (size_t pos : positions)
        {
            const size_t line = std::count(text.begin(), text.begin() + pos, '\n');
            const size_t start = pos == 0 ? 0 : text.rfind('\n', pos - 1) + 1;
            const size_t column = line == 0 ? pos : pos - start;
            const std::string desc =
                std::to_string(line + 1) + "." + std::to_string(column + 1);
            selections += (selections.empty() ? "" : " ") + desc + "," + desc;
        }
        driver.load(text, selections);
        InsertModel model{text, positions};
        driver.type("i");

        std::string typed;
        for (int step = 0; step < 25; ++step)
        {
            const std::string key = keys[pick(std::size(keys))];
            typed += key;
            driver.type(key);
            if (key == "a" or key == "b") model.insert(key[0]);
            else if (key == "<ret>") model.insert('\n');
            else if (key == "<tab>") model.insert('\t');
            else if (key == "<backspace>") model.backspace();
            else if (key == "<del>") model.del();
            else if (key == "<left>") model.move(-1);
            else if (key == "<right>") model.move(1);
            else if (key == "<home>") model.home();
            else model.end();

            ASSERT_EQ(driver.text(), model.text) << "round " << round << " after " << typed;
            std::vector<size_t> cursors;
            for (const Selection& sel : driver.context().selections())
                cursors.push_back(offset_of(*driver.buffer, sel.cursor()));
            std::vector<size_t> expected = model.cursors;
            std::sort(expected.begin(), expected.end());
            std::sort(cursors.begin(), cursors.end());
            ASSERT_EQ(cursors, expected) << "round " << round << " after " << typed;
        }
        driver.type("<esc>");
        ASSERT_EQ(driver.last_error, "no error");
        const std::string final_text = driver.text();
        driver.type("u");
        EXPECT_EQ(driver.text(), text) << "round " << round;
        if (final_text != text)
        {
            driver.type("U");
            EXPECT_EQ(driver.text(), final_text) << "round " << round;
        }
    }
}

// The outcome of a run of keys, to compare typed and replayed runs.
std::pair<std::string, std::string> run(const char* keys, const char* then,
                                        const char* text = "foo bar\nbaz qux\n",
                                        const char* selections = "1.1,1.1 2.1,2.1")
{
    KeyDriver driver;
    driver.load(text, selections);
    driver.type(keys);
    driver.type(then);
    EXPECT_EQ(driver.last_error, "no error") << keys << then;
    return {driver.text(), driver.selections()};
}

TEST(Macros, ReplayedKeysActAsTypedOnes)
{
    EXPECT_EQ(run("Q", "ldihi<esc>Qq"), run("", "ldihi<esc>ldihi<esc>"));
    EXPECT_EQ(run("Q", "ldihi<esc>Q3q"), run("", "ldihi<esc>ldihi<esc>ldihi<esc>ldihi<esc>"));
    EXPECT_EQ(run("", "ihi<esc>."), run("", "ihi<esc>ihi<esc>"));
    EXPECT_EQ(run("", "3ohey<esc>."), run("", "3ohey<esc>3ohey<esc>"));
    EXPECT_EQ(run("", "ahey<ret><esc>."), run("", "ahey<ret><esc>ahey<ret><esc>"));

    KeyDriver driver;
    driver.load("foo bar\nbaz qux\n", "1.1,1.1 2.1,2.1");
    driver.type("QwdQ");
    EXPECT_EQ(driver.reg('@'), "wd");
    const std::string before = driver.text();
    driver.type("3q");
    EXPECT_NE(driver.text(), before);
    driver.type("u");
    EXPECT_EQ(driver.text(), before);
}

TEST(Macros, RecordingRegistersAndErrors)
{
    KeyDriver driver;
    driver.load("abc\n", "1.1,1.1");
    driver.type("\"AQlQ");
    EXPECT_EQ(driver.reg('a'), "l");
    EXPECT_FALSE(driver.handler->is_recording());

    // The register typed before the stop key does not matter.
    driver.type("\"bQh\"cQ");
    EXPECT_EQ(driver.reg('b'), "h<dquote>c");
    EXPECT_EQ(driver.reg('c'), "");

    // Nothing recorded: no register is written.
    driver.set_reg('d', {"keep"});
    // Only the stop key recorded: the register gets one empty string.
    driver.type("\"dQQ");
    EXPECT_EQ(driver.reg('d'), "");

    driver.set_reg('e', {"\"eq"});
    driver.type("\"eq");
    EXPECT_EQ(driver.last_error, "recursive macros call detected");

    // The inner error ends the outer replay too.
    driver.load("abc\n", "1.1,1.1");
    driver.set_reg('f', {"l\"fql"});
    driver.last_error = "no error";
    driver.type("\"fq");
    EXPECT_EQ(driver.last_error, "recursive macros call detected");
    EXPECT_EQ(driver.selections(), "1.2,1.2");

    driver.type("\"gq");
    EXPECT_EQ(driver.last_error, "register 'g' is empty");
    driver.type("\"%q");
    EXPECT_EQ(driver.last_error, "macros can only use the '@' and alphabetic registers");
    driver.set_reg('h', {"<bad"});
    driver.type("\"hq");
    EXPECT_NE(driver.last_error, "no error");
}

TEST(Macros, RecordingLeftOpenInAReplayIsCancelled)
{
    KeyDriver driver;
    driver.load("abc\n", "1.1,1.1");
    driver.set_reg('a', {"Q"});
    driver.type("\"aq");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_FALSE(driver.handler->is_recording());
    Buffer* debug = driver.buffers.get_buffer_ifp("*debug*");
    ASSERT_TRUE(debug);
    EXPECT_NE(text_of(*debug).find("Macro recording started but not finished"),
              std::string::npos);
}

TEST(Macros, RepeatingTheLastInsertWhereItCannotRun)
{
    KeyDriver driver;
    driver.load("abc\n", "1.1,1.1");
    driver.type(".");
    EXPECT_EQ(driver.last_error, "no error");
    EXPECT_EQ(driver.text(), "abc\n");
    driver.type("ix<esc>\"");
    EXPECT_EQ(error_of([&] { driver.handler->repeat_last_insert(); }),
              "repeating last insert not available in this context");
}

TEST(Paste, BeforeEverySelectionLinewiseBeforeItsLineAlsoWhileAKeyIsAwaited)
{
    KeyDriver driver;
    driver.load("abc\ndef\n", "1.2,1.3 2.2,2.2");
    driver.handler->paste("xy");
    EXPECT_EQ(driver.text(), "axybc\ndxyef\n");
    EXPECT_EQ(driver.selections(), "1.2,1.3 *2.2,2.3");
    driver.handler->paste("l\n");
    EXPECT_EQ(driver.text(), "l\naxybc\nl\ndxyef\n");
    EXPECT_EQ(driver.selections(), "1.1,1.2 *3.1,3.2");
    driver.type("\"");
    driver.handler->paste("z");
    EXPECT_EQ(driver.text(), "zl\naxybc\nzl\ndxyef\n");
    EXPECT_EQ(driver.selections(), "1.1,1.1 *3.1,3.1");
    EXPECT_EQ(driver.mode(), "next-key[register]");

    driver.buffer->flags() |= Buffer::Flags::ReadOnly;
    driver.handler->paste("w");
    EXPECT_EQ(driver.status(), "buffer is read-only");
    EXPECT_EQ(driver.text(), "zl\naxybc\nzl\ndxyef\n");
}

TEST(Mappings, CountsRecursionAndUserMappings)
{
    KeyDriver driver;
    KeymapManager& keymaps = GlobalScope::instance().keymaps();
    driver.load("abcdefgh\n", "1.1,1.1");

    // Not atomic: the count goes to the first replayed key only.
    keymaps.map_key('X', KeymapMode::Normal, parse_keys("ll"), "", false);
    driver.type("3X");
    EXPECT_EQ(driver.selections(), "1.5,1.5");

    // Atomic: the keys run count times, none of them seeing the count.
    keymaps.map_key('Y', KeymapMode::Normal, parse_keys("lhl"), "", true);
    driver.load("abcdefgh\n", "1.1,1.1");
    driver.type("3Y");
    EXPECT_EQ(driver.selections(), "1.4,1.4");

    // A mapped key inside a mapping runs its built-in meaning.
    keymaps.map_key('l', KeymapMode::Normal, parse_keys("h"), "", false);
    keymaps.map_key('Z', KeymapMode::Normal, parse_keys("l"), "", false);
    driver.load("abcdefgh\n", "1.3,1.3");
    driver.type("Z");
    EXPECT_EQ(driver.selections(), "1.4,1.4");
    driver.type("l");
    EXPECT_EQ(driver.selections(), "1.3,1.3");

    // With key mappings disabled, a mapped key reaches the mode unchanged.
    {
        ScopedSetBool disable{driver.context().keymaps_disabled()};
        driver.type("l");
    }
    EXPECT_EQ(driver.selections(), "1.4,1.4");

    // <space>: the user mapping gets count and register, and is one undo step.
    keymaps.map_key('d', KeymapMode::User, parse_keys("dlld"), "", false);
    driver.load("abcdefgh\n", "1.1,1.1");
    driver.type("2\"a<space>d");
    EXPECT_EQ(driver.text(), "bcefgh\n");
    EXPECT_EQ(driver.reg('a'), "a");
    EXPECT_EQ(driver.reg('"'), "d");
    EXPECT_EQ(driver.mode(), "normal");
    driver.type("u");
    EXPECT_EQ(driver.text(), "abcdefgh\n");

    driver.type("<space><esc>");
    EXPECT_EQ(driver.mode(), "normal");
    EXPECT_EQ(driver.last_error, "no error");
}

TEST(InputHandlerHooks, ModeChangeNormalKeyAndInsertKeyOrder)
{
    KeyDriver driver;
    driver.load("ab\n", "1.1,1.1");
    driver.record_hook(Hook::ModeChange);
    driver.record_hook(Hook::NormalKey);
    driver.record_hook(Hook::InsertKey);
    // A byte above 127 is read as Alt with its low seven bits.
    driver.type("ix<esc>\"a\u00ec");
    const std::vector<std::string> expected = {"push:normal:insert",
                                               "i",
                                               "x",
                                               "pop:insert:normal",
                                               "<esc>",
                                               "push:normal:next-key[register]",
                                               "<dquote>",
                                               "pop:next-key[register]:normal",
                                               "<a-l>"};
    EXPECT_EQ(driver.hooks_seen, expected);
}

TEST(InputHandlerHooks, BackslashDisablesHooksForOneCommand)
{
    KeyDriver driver;
    driver.load("ab\n", "1.1,1.1");
    driver.record_hook(Hook::InsertChar);
    driver.type("\\ix<esc>ay<esc>");
    EXPECT_EQ(driver.hooks_seen, (std::vector<std::string>{"y"}));
    EXPECT_EQ(driver.text(), "xayb\n");

    // 0xE9 is Alt with 'i', which opens the object menu.
    driver.type("\u00e9");
    EXPECT_EQ(driver.mode(), "next-key[text-object]");
}

// Candidates for the word before the main cursor from a fixed list.
InsertCompletion fruit_source(const SelectionList& selections, const OptionManager&,
                              const FaceRegistry&)
{
    const Buffer& buffer = selections.buffer();
    const BufferCoord cursor = selections.main().cursor();
    BufferCoord begin = cursor;
    while (begin.column > 0 and buffer.byte_at({begin.line, begin.column - 1}) != ' ')
        --begin.column;
    InsertCompletion result{{}, begin, cursor, buffer.timestamp()};
    const String prefix = buffer.string(begin, cursor);
    for (const char* fruit : {"apple", "apricot"})
        if (StringView{fruit}.starts_with(prefix))
            result.candidates.push_back({fruit, "", DisplayLine{}});
    return result;
}

TEST(InsertCompleter, CyclesThroughCandidatesAtEverySelection)
{
    KeyDriver driver;
    driver.load("ap x ap\nq\n", "1.3,1.3 1.5,1.5 *1.8,1.8");
    InsertCompleter completer{driver.context()};
    std::vector<std::string> recorded;
    auto record = [&](Key key) { recorded.push_back(to_string(key).c_str()); };

    ASSERT_TRUE(completer.try_complete(&fruit_source));
    EXPECT_EQ(completer.current_candidate(), 2);
    completer.select(1, true, record);
    EXPECT_EQ(driver.text(), "apple x apple\nq\n");
    completer.select(1, true, record);
    EXPECT_EQ(driver.text(), "apricot x apricot\nq\n");
    EXPECT_TRUE(completer.has_candidate_selected());
    // Past the last candidate: the typed text comes back.
    completer.select(1, true, record);
    EXPECT_EQ(driver.text(), "ap x ap\nq\n");
    EXPECT_FALSE(completer.has_candidate_selected());
    completer.select(-1, true, record);
    EXPECT_EQ(driver.text(), "apricot x apricot\nq\n");
    EXPECT_EQ((std::vector<std::string>{recorded.end() - 9, recorded.end()}),
              (std::vector<std::string>{"<backspace>", "<backspace>", "a", "p", "r", "i", "c",
                                        "o", "t"}));

    completer.try_accept();
    EXPECT_FALSE(completer.completions().is_valid());
    EXPECT_EQ(driver.text(), "apricot x apricot\nq\n");

    // A source that fails finds nothing and says so in *debug*.
    EXPECT_FALSE(completer.try_complete(
        +[](const SelectionList&, const OptionManager&, const FaceRegistry&) -> InsertCompletion
        { throw runtime_error("no fruit"); }));
}

// Word completion through keys, '|' standing for a pause that runs the idle
// timer: a choice made before the pending update keeps its list, so the
// next key moves on from it; a change after the choice starts a new list.
TEST(InsertCompleter, ChoiceBeforeThePauseKeepsItsList)
{
    EventManager events;
    KeyDriver driver;
    OptionManager& options = GlobalScope::instance().options();
    // Below what users may set: the pauses run the idle timer by hand and
    // must find it already due.
    options["idle_timeout"].get_mutable<int>() = 0;
    const InsertCompleterDescList completers = options["completers"].get<InsertCompleterDescList>();
    options["completers"].set(InsertCompleterDescList{{InsertCompleterDesc::Mode::Word, String{"buffer"}}});
    struct Case
    {
        const char* keys;
        const char* text;
    } cases[] = {
        {"ob|<c-n>|<c-n>|<esc>", "bar baz\nbaz\n"},
        {"ob<c-n>|<c-n>|<esc>", "bar baz\nbaz\n"},
        {"ob<c-n><c-n>|<c-p>|<esc>", "bar baz\nbar\n"},
        {"ob<c-n>|x|<esc>", "bar baz\nbarx\n"},
        // Backspace leaves "ba": the pause completes it afresh.
        {"ob<c-n>|<c-n><backspace>|<c-n>|<esc>", "bar baz\nbar\n"},
        // After a move the list follows the cursor to the start of the line,
        // where there is nothing to complete.
        {"ob<c-n><home>|<c-n>|<esc>", "bar baz\nbar\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        driver.load("bar baz\n", "1.1,1.1");
        std::string keys = c.keys;
        for (size_t start = 0; start <= keys.size();)
        {
            const size_t bar = std::min(keys.find('|', start), keys.size());
            driver.type(keys.substr(start, bar - start));
            if (bar < keys.size())
                events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{0});
            start = bar + 1;
        }
        EXPECT_EQ(driver.text(), c.text);
        EXPECT_EQ(driver.last_error, "no error");
    }
    options["idle_timeout"].set(50);
    options["completers"].set(completers);
}

// With the default completers and the idle timer run after every key,
// typing in the middle of a line of 20,000 distinct words brings the word
// index up to date by the words around the key, not by the whole line.
TEST(InsertCompleter, TypingInALongLineIndexesTheWordsAroundTheKey)
{
    EventManager events;
    KeyDriver driver;
    OptionManager& options = GlobalScope::instance().options();
    options["idle_timeout"].get_mutable<int>() = 0;
    std::string line;
    for (int i = 0; i < 20000; ++i) line += "w" + std::to_string(i) + " ";
    const int column = (int)line.find("w10000 ") + 7;
    driver.load(line + "\n", format("1.{},1.{}", column, column).c_str());
    const WordDB& words = get_word_db(*driver.buffer);
    const size_t before = words.indexed_words();
    driver.type("i");
    const std::string typed = "xyzab";
    for (char c : typed)
    {
        driver.type(std::string{c});
        events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{0});
    }
    // Completion ran after the last key: the index holds the word typed.
    EXPECT_EQ(words.get_word_occurences("w10000xyzab"), 1);
    EXPECT_EQ(words.get_word_occurences("w10000"), 0);
    EXPECT_EQ(words.get_word_occurences("w10001"), 1);
    // Each key replaces one word by another; a neighbour may be counted again.
    EXPECT_LE(words.indexed_words() - before, 4 * typed.size());
    EXPECT_EQ(driver.last_error, "no error");
    options["idle_timeout"].set(50);
}

TEST(InsertCompleter, CompletersOptionTextForms)
{
    for (const char* text : {"word=all", "word=buffer", "line=all", "line=buffer", "filename",
                             "option=", "option=x"})
        EXPECT_EQ(option_to_string(option_from_string(Meta::Type<InsertCompleterDesc>{}, text)),
                  text);
    for (const char* text : {"word=All", "word=", "line=foo", "file", ""})
        EXPECT_EQ(error_of([&] { option_from_string(Meta::Type<InsertCompleterDesc>{}, text); }),
                  format("invalid completer description: '{}'", text));
}

} // namespace
