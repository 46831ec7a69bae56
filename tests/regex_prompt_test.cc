// Searching, selecting, splitting and keeping by regex through keys, with the
// idle timer run by hand for previews: previews and their undoing on Escape,
// validation errors, wrap messages and counts.
#include "key_driver.hh"

#include "event_manager.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

struct RegexPromptTest : testing::Test
{
    RegexPromptTest()
    {
        // Below what users may set: each key is followed by an idle pass
        // run by hand, which must find the timer already due.
        GlobalScope::instance().options()["idle_timeout"].get_mutable<int>() = 0;
    }
    ~RegexPromptTest() { GlobalScope::instance().options()["idle_timeout"].set(50); }

    // Keys one by one, each followed by an idle pass.
    void type(const std::string& keys)
    {
        for (Key key : parse_keys(StringView{keys.c_str()}))
        {
            driver.type(std::string{to_string(key).c_str()});
            events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{0});
        }
    }

    EventManager events;
    KeyDriver driver;
};

TEST_F(RegexPromptTest, SearchPreviewsAndEscapeRestores)
{
    driver.load("foo bar\nbaz foo\n", "1.1,1.1");
    driver.set_reg('/', {"old"});
    type("/ba");
    EXPECT_EQ(driver.selections(), "1.5,1.6");
    EXPECT_EQ(driver.reg('/'), "ba|old");
    type("z");
    EXPECT_EQ(driver.selections(), "2.1,2.3");
    type("q");
    EXPECT_EQ(driver.selections(), "1.1,1.1"); // no match: the opening selections
    type("<esc>");
    EXPECT_EQ(driver.selections(), "1.1,1.1");
    EXPECT_EQ(driver.reg('/'), "old");
    EXPECT_EQ(driver.mode(), "normal");

    type("/baz<ret>");
    EXPECT_EQ(driver.selections(), "2.1,2.3");
    type("/zzz<ret>");
    EXPECT_EQ(driver.last_error, "no matches found: 'zzz'");
    EXPECT_EQ(driver.selections(), "2.1,2.3");

    type("/(<ret>");
    EXPECT_NE(driver.last_error.find("("), std::string::npos) << driver.last_error;

    // An empty line searches for the register's value.
    driver.load("foo bar\nbaz foo\n", "1.1,1.1");
    driver.set_reg('/', {"o+"});
    type("/<ret>");
    EXPECT_EQ(driver.selections(), "1.2,1.3");
    // Backwards, wrapping; the result keeps the selection's direction.
    type("<a-/>ba<ret>");
    EXPECT_EQ(driver.selections(), "2.1,2.2");
}

TEST_F(RegexPromptTest, SearchNextAndExtend)
{
    driver.load("a1 a2 a3\n", "1.1,1.1");
    driver.set_reg('/', {""});
    type("n");
    EXPECT_EQ(driver.last_error, "no search pattern");
    driver.set_reg('/', {"a\\d"});
    type("n");
    EXPECT_EQ(driver.selections(), "1.4,1.5");
    type("2n");
    EXPECT_EQ(driver.selections(), "1.1,1.2");
    EXPECT_EQ(driver.status(), "main selection search wrapped around buffer");
    type("N");
    EXPECT_EQ(driver.selections(), "1.1,1.2 *1.4,1.5");
    type("<a-n>");
    EXPECT_EQ(driver.selections(), "1.1,1.2");

    driver.load("a1 a2 a3\n", "1.1,1.1");
    type("2?a\\d<ret>");
    EXPECT_EQ(driver.selections(), "1.1,1.8");
    driver.load("a1 a2 a3\n", "1.7,1.7");
    type("?a<ret>");
    EXPECT_EQ(driver.last_error, "All selections wrapped");
    EXPECT_EQ(driver.selections(), "1.7,1.7");
}

TEST_F(RegexPromptTest, SelectSplitAndKeep)
{
    driver.load("a=b c=d\nx\n", "1.1,1.7");
    type("s\\w=\\w<ret>");
    EXPECT_EQ(driver.selections(), "1.1,1.3 *1.5,1.7");
    driver.load("a=b c=d\nx\n", "1.1,1.7");
    type("2s(\\w)=(\\w)<ret>");
    EXPECT_EQ(driver.selections(), "1.3,1.3 *1.7,1.7");
    driver.load("a,b,c\n", "1.1,1.5");
    type("S,<ret>");
    EXPECT_EQ(driver.selections(), "1.1,1.1 1.3,1.3 *1.5,1.5");
    type("sz<ret>");
    EXPECT_EQ(driver.last_error, "nothing selected");

    driver.load("ab\ncd\nab\n", "1.1,1.2 2.1,2.2 3.1,3.2");
    type("<a-k>b<ret>");
    EXPECT_EQ(driver.selections(), "1.1,1.2 *3.1,3.2");
    driver.load("ab\ncd\nab\n", "1.1,1.2 2.1,2.2 3.1,3.2");
    type("<a-K>b<ret>");
    EXPECT_EQ(driver.selections(), "2.1,2.2");
    type("<a-K>.<ret>");
    EXPECT_EQ(driver.last_error, "no selections remaining");
    EXPECT_EQ(driver.selections(), "2.1,2.2");
    // Duplicated selections give their pieces out of order: the new list
    // is sorted, so that erasing them removes each character once.
    driver.load("ab cd\n", "1.1,1.2");
    type("+s.<ret>");
    EXPECT_EQ(driver.selections(), "1.1,1.1 1.1,1.1 1.2,1.2 *1.2,1.2");
    type("d");
    EXPECT_EQ(driver.text(), " cd\n");
    driver.load("ab cd\n", "1.1,1.5");
    type("+S <ret>");
    EXPECT_EQ(driver.selections(), "1.1,1.2 1.1,1.2 1.4,1.5 *1.4,1.5");

    // Keep matches against the selection alone: its end is no line end.
    driver.load("ab\n", "1.1,1.1");
    type("<a-k>a$<ret>");
    EXPECT_EQ(driver.last_error, "no selections remaining");
}

TEST_F(RegexPromptTest, KeepSeesLineAndWordEdgesOfTheSelectionOnly)
{
    struct Case
    {
        const char* text;
        const char* selection;
        const char* keys;
        const char* error;
    } cases[] = {
        {"ab\n", "1.1,1.2", "<a-k>^a<ret>", "no error"},
        {"ab\n", "1.2,1.2", "<a-k>^b<ret>", "no selections remaining"},
        {"foo bar\n", "1.1,1.3", "<a-k>foo\\b<ret>", "no error"},
        {"foobar\n", "1.1,1.3", "<a-k>foo\\b<ret>", "no selections remaining"},
        {"foobar\n", "1.4,1.6", "<a-k>\\bbar<ret>", "no selections remaining"},
        {"foo bar\n", "1.5,1.7", "<a-k>\\bbar<ret>", "no error"},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(std::string{c.text} + " " + c.keys);
        driver.last_error = "no error";
        driver.load(c.text, c.selection);
        type(c.keys);
        EXPECT_EQ(driver.last_error, c.error);
        EXPECT_EQ(driver.selections(), c.selection);
    }
}

TEST_F(RegexPromptTest, CompleterTakesTheWordBeforeTheCursor)
{
    driver.load("food fool wfox\n", "1.1,1.1");
    GlobalScope::instance().options()["autocomplete"].set(AutoComplete::None);
    type("sa\\wfo<tab><tab><ret>");
    EXPECT_EQ(driver.last_error, "nothing selected");
    EXPECT_EQ(driver.reg('/'), "a\\wfood");
    type("sa\\\\wfo<tab><ret>");
    EXPECT_EQ(driver.reg('/'), "a\\\\wfox|a\\wfood");
    GlobalScope::instance().options()["autocomplete"].set(AutoComplete::Insert | AutoComplete::Prompt);
}

} // namespace
