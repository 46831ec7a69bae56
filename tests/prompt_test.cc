// The prompt driven through an input handler with the idle timer run by hand:
// events, history, register and raw insertion, expansion, one normal-mode
// command, and completion with a fake completer.
#include "key_driver.hh"

#include "event_manager.hh"
#include "option_types.hh"
#include "shell_manager.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

struct PromptTest : testing::Test
{
    PromptTest()
    {
        // Below what users may set: the idle passes run by hand must find
        // the timer already due.
        options()["idle_timeout"].get_mutable<int>() = 0;
        driver.load("foo food fool\nbar\n", "1.1,1.1");
        driver.record_hook(Hook::PromptIdle);
    }
    // The options belong to the GlobalScope singleton, which outlives the fixture, so the two
    // changed here get fixed values for the tests that follow.
    ~PromptTest()
    {
        options()["idle_timeout"].set(50);
        options()["autocomplete"].set(AutoComplete::Insert | AutoComplete::Prompt);
    }

    static OptionManager& options() { return GlobalScope::instance().options(); }

    // Logs each event as event:line:mode, such as change:ab:prompt. The mode is read inside the
    // callback, so normal in a validate or abort entry shows that the prompt had already been
    // left.
    void open(PromptFlags flags = PromptFlags::None, PromptCompleter completer = {},
              const char* init = "", char history = ':')
    {
        driver.context().input_handler().prompt(
            "p:", init, "empty", Face{}, flags, history, std::move(completer),
            [this](StringView line, PromptEvent event, Context& context) {
                // Indexed by the value of PromptEvent, so the order has to follow that enum.
                const char* names[] = {"change", "abort", "validate"};
                events.push_back(format("{}:{}:{}", names[(int)event], line,
                                        context.input_handler().current_mode().name())
                                     .c_str());
            });
    }

    void idle() { events_manager.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{0}); }

    // Hands over the events since the last call and forgets them; a prompt not followed by
    // joined() leaves its events to the next expectation.
    std::string joined()
    {
        std::string result;
        for (auto& event : events) result += (result.empty() ? "" : " ") + event;
        events.clear();
        return result;
    }

    EventManager events_manager;
    ShellManager shells{{}};
    KeyDriver driver;
    std::vector<std::string> events;
};

TEST_F(PromptTest, EventsArriveAtIdleAndOnceAtTheEnd)
{
    open();
    driver.type("ab");
    EXPECT_EQ(driver.mode(), "prompt");
    idle();
    EXPECT_EQ(joined(), "change:ab:prompt");
    // Two typed keys gave one change event; with no key since, a second pass gives neither an
    // event nor another run of the hook.
    idle();
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(driver.hooks_seen.size(), 1u);
    driver.type("c<ret>");
    EXPECT_EQ(joined(), "validate:abc:normal");
    idle();
    EXPECT_EQ(joined(), "");

    open();
    // The first backspace empties the line and the second, on an empty line, aborts.
    driver.type("x<backspace><backspace>");
    EXPECT_EQ(joined(), "abort::normal");
    open();
    driver.type("y<esc>");
    EXPECT_EQ(joined(), "abort:y:normal");
    // Newest first: the aborted line y was recorded as well, the empty aborted one was not.
    EXPECT_EQ(driver.reg(':'), "y|abc");
}

TEST_F(PromptTest, HistoryIsBrowsedByPrefixAndRecordedOnlyForTypedLines)
{
    for (const char* line : {"make test", "ls", "make"}) driver.set_reg(':', {line});
    open();
    driver.type("ma<up>");
    driver.type("<ret>");
    EXPECT_EQ(joined(), "validate:make:normal");

    open();
    driver.type("ma<up><up><up>");
    driver.type("<esc>");
    EXPECT_EQ(joined(), "abort:make test:normal");

    open();
    driver.type("ma<up><c-p><down><c-n><ret>");
    EXPECT_EQ(joined(), "validate:ma:normal");
    open();
    driver.type("<down>z<ret>");
    EXPECT_EQ(joined(), "validate:z:normal");

    // Keys fed by a command, not typed, leave no history entry.
    const std::string before = driver.reg(':');
    open();
    for (Key key : parse_keys("fed<ret>")) driver.handler->handle_key(key, true);
    EXPECT_EQ(joined(), "validate:fed:normal");
    EXPECT_EQ(driver.reg(':'), before);

    open(PromptFlags::DropHistoryEntriesWithBlankPrefix);
    driver.type("<space>x<ret>");
    EXPECT_EQ(driver.reg(':'), before);
    // With '_' for history, Up recalls nothing and the line stays empty. joined() was not called
    // after the prompt above, so its event comes first here.
    open(PromptFlags::None, {}, "", '_');
    driver.type("<up><ret>");
    EXPECT_EQ(joined(), "validate: x:normal validate::normal");
}

TEST_F(PromptTest, RegisterRawExpansionAndOneNormalCommand)
{
    driver.set_reg('a', {"one", "two"});
    open();
    // Register a holds one and two: its plain name inserts the first value, Alt-a the values
    // joined by a space, Ctrl-a the first value quoted. Escape calls off the insertion, not the
    // prompt.
    driver.type("<c-r>a-<c-r><a-a>-<c-r><c-a>-<c-r><esc><ret>");
    EXPECT_EQ(joined(), "validate:one-one two-'one'-:normal");

    open();
    driver.type("<c-v><c-a><c-v><ret><c-v>x<ret>");
    EXPECT_EQ(joined(), "validate:\x01\nx:normal");

    open();
    driver.type("%opt{tabstop}<a-!><ret>");
    EXPECT_EQ(joined(), "validate:8:normal");
    open();
    // A failing expansion reports its error and leaves the line as typed, still open to Return.
    driver.type("%val{nosuch}<a-!>");
    EXPECT_EQ(driver.status(), "no such variable: nosuch");
    driver.type("<ret>");
    EXPECT_EQ(joined(), "validate:%val{nosuch}:normal");

    open();
    driver.type("q<a-;>l");
    EXPECT_EQ(driver.mode(), "prompt");
    EXPECT_EQ(driver.selections(), "1.2,1.2");
    driver.type("<ret>");
    EXPECT_EQ(joined(), "validate:q:normal");
}

Completions menu_completer(const Context&, StringView line, ByteCount cursor)
{
    ByteCount start = cursor;
    while (start > 0 and line[start - 1] != ' ') --start;
    const StringView token = line.substr(start, cursor - start);
    // Offered with Quoted and not Menu: the row for q and Space expects the token untouched, while
    // Space after e takes edit.
    if (token == "q") return {start, cursor, {"quoted x"}, Completions::Flags::Quoted};
    CandidateList candidates;
    // An empty token matches both words, yet with NoEmpty a Return on the empty line leaves it
    // empty.
    for (const char* word : {"edit", "echo"})
        if (StringView{word}.starts_with(token)) candidates.push_back(word);
    return {start, cursor, std::move(candidates), Completions::Flags::Menu | Completions::Flags::NoEmpty};
}

TEST_F(PromptTest, CompletionFromTheCompleter)
{
    struct Case
    {
        // The completer has nothing for fo; in the row with Ctrl-x and w, foo comes from the words
        // of the buffer.
        const char* keys;
        const char* result;
        // When off, the first Tab brings up the list and the second chooses edit. When on, the
        // idle pass after e has the list ready, so the second Tab is already at echo.
        bool auto_complete = true;
    } cases[] = {
        {"e<ret>", "edit"},
        {"e<tab><ret>", "edit"},
        {"e<tab><tab><ret>", "echo"},
        {"e<tab><tab><tab><ret>", "edit"},
        {"e<s-tab><ret>", "echo"},
        {"e<tab><esc>", "e", false},
        {"e<tab><tab><ret>", "edit", false},
        {"<ret>", ""},
        {"e<left><ret>", "e"},
        {"e<space>x<ret>", "edit x"},
        {"q<space><ret>", "q "},
        {"e<tab><tab>", nullptr},
        {"e<c-o><tab><esc>", "edit", true},
        {"e<c-o><c-o><ret>", "edit", true},
        {"fo<c-x>w<tab><ret>", "foo", true},
        {"fo<c-x>f<c-x>z<ret>", "fo", false},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.keys);
        options()["autocomplete"].set(c.auto_complete ? AutoComplete::Prompt : AutoComplete::None);
        open(PromptFlags::None, menu_completer);
        for (Key key : parse_keys(c.keys))
        {
            driver.handler->handle_key(key);
            idle();
        }
        // Null marks the row finished by a menu click: 7 lies past the two candidates and selects
        // the last, echo.
        if (not c.result)
        {
            driver.handler->handle_key(Key{Key::Modifiers::MenuSelect, 7});
            driver.type("<ret>");
            EXPECT_EQ(events.back(), "validate:echo:normal");
            events.clear();
            continue;
        }
        ASSERT_FALSE(events.empty());
        const std::string last = events.back();
        events.clear();
        // Cutting up to the first colon drops the event name, so rows ended by Return and by
        // Escape compare alike: validate:edit:normal becomes edit:normal.
        EXPECT_EQ(last.substr(last.find(':') + 1), std::string{c.result} + ":normal");
    }
}

} // namespace
