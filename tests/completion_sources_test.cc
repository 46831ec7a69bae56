// Insert-mode completion sources over real buffers: words (with selections
// typing the word, other buffers, the debug buffer, static words, the 100
// cap), lines, file names in a temporary tree through option path, and
// script candidates whose header goes stale.
#include "insert_completer.hh"

#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "face_registry.hh"
#include "option_manager.hh"
#include "scope.hh"
#include "word_db.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Strings = Vector<String, MemoryDomain::Options>;

// Buffers and faces are new for each test, but the options live in GlobalScope, reached through
// instance(), and outlast the fixture. A test that changes an option must therefore see to it that
// the value is put back.
struct CompletionSources : testing::Test
{
    CompletionSources()
    {
        setlocale(LC_ALL, "C.UTF-8");
        auto& registry = GlobalScope::instance().option_registry();
        // The registry keeps its options from one test to the next, so the option is declared by
        // the first fixture and found by the later ones.
        if (not registry.option_exists("cands"))
            registry.declare_option<CompletionList>("cands", "", CompletionList{});
    }
    ~CompletionSources()
    {
        // Puts the option back even when a test stops early at a failed assertion; otherwise its
        // words would be offered in the tests that follow. This runs before the members are
        // destroyed, so the string registry is still there.
        GlobalScope::instance().options()["static_words"].set(Strings{});
    }

    // The buffer belongs to `buffers`; the reference holds until the buffer is deleted or the
    // fixture ends. Names have to differ within a test.
    Buffer& make(const char* name, const std::string& text, Buffer::Flags flags = Buffer::Flags::None)
    {
        return *buffers.create_buffer(name, flags, lines_of(text));
    }

    OptionManager& options() { return GlobalScope::instance().options(); }

    // Declared first, so it is built before the buffers and destroyed after them.
    StringData::Registry registry;
    BufferManager buffers;
    FaceRegistry faces;
};

// Gives "" for no candidates and otherwise keeps their order, so one comparison checks both
// content and sorting. Brackets keep a blank or tab inside a candidate apart from the gap between
// two.
std::string words(const InsertCompletion& completion)
{
    std::string result;
    for (auto& candidate : completion.candidates)
    {
        result += "<";
        result += candidate.completion.c_str();
        result += ">";
    }
    return result;
}

SelectionList at(Buffer& buffer, std::initializer_list<BufferCoord> cursors)
{
    SelectionList::Selections sels;
    for (auto cursor : cursors) sels.push_back(Selection{cursor});
    return SelectionList{buffer, std::move(sels)};
}

TEST_F(CompletionSources, Words)
{
    Buffer& buffer = make("main", "foo fo bar\nfo\n");
    // No word ends at either place: column 0 has nothing before it, and column 4 follows a blank.
    // Without a prefix the completion is invalid, not merely empty.
    EXPECT_FALSE(complete_word<false>(at(buffer, {{0, 0}}), options(), faces).is_valid());
    EXPECT_FALSE(complete_word<false>(at(buffer, {{0, 4}}), options(), faces).is_valid());

    // "fo" typed at the start of line 1: the typed prefix itself is not offered.
    InsertCompletion completion = complete_word<false>(at(buffer, {{1, 2}}), options(), faces);
    EXPECT_EQ(words(completion), "<foo>");
    // The range to replace runs from the start of the typed word to the cursor. The timestamp ties
    // it to the text it was computed from.
    EXPECT_EQ(completion.begin, (BufferCoord{1, 0}));
    EXPECT_EQ(completion.end, (BufferCoord{1, 2}));
    EXPECT_EQ(completion.timestamp, buffer.timestamp());

    // Two cursors inside the only two "xyzzy": the word being typed is not offered.
    Buffer& typing = make("typing", "xyzzy xyzzy xy\n");
    // Both "xyzzy" have a cursor in them, so their two occurrences are taken off the count of two
    // and nothing is left. The last word, "xy", equals the prefix.
    EXPECT_EQ(words(complete_word<false>(at(typing, {{0, 2}, {0, 8}}), options(), faces)), "");
    Buffer& more = make("more", "xyzzy xyzzy xyzzy\n");
    // Three occurrences less the two being typed leave one, so the word is offered.
    EXPECT_EQ(words(complete_word<false>(at(more, {{0, 2}, {0, 8}}), options(), faces)), "<xyzzy>");

    options()["static_words"].set(Strings{"xylophone"});
    // Static words come from the option, not from a buffer, and are matched against the same
    // prefix "xy".
    EXPECT_EQ(words(complete_word<false>(at(typing, {{0, 2}, {0, 8}}), options(), faces)),
              "<xylophone>");
}

TEST_F(CompletionSources, WordsOfOtherBuffers)
{
    Buffer& current = make("current", "zq\n");
    make("other", "zqa zqb-x\n");
    // The Debug flag keeps "zqdebug" out of the candidates although it matches.
    make("*debug*", "zqdebug\n", Buffer::Flags::Debug);
    make("a-name-longer-than-twenty-cols", "zqlong\n");
    InsertCompletion completion = complete_word<true>(at(current, {{0, 2}}), options(), faces);
    // "zqb-x" gives "zqb", as the dash ends a word.
    EXPECT_EQ(words(completion), "<zqa><zqb><zqlong>");
    ASSERT_EQ(completion.candidates[0].menu_entry.atoms().size(), 3u);
    EXPECT_EQ(completion.candidates[0].menu_entry.atoms()[2].content(), "other");
    // The padding lines up the buffer names: "zqa" takes 3 columns and the longest candidate,
    // "zqlong", takes 6, so four blanks bring the name to one column past it.
    EXPECT_EQ(completion.candidates[0].menu_entry.atoms()[1].content(), "    ");
    // A long name loses its beginning and keeps its end: of 30 characters the last 21 remain
    // behind the ellipsis.
    EXPECT_EQ(completion.candidates[2].menu_entry.atoms()[2].content(),
              "…nger-than-twenty-cols");
    EXPECT_EQ(completion.candidates[2].menu_entry.atoms()[2].face, faces["MenuInfo"]);
    // With the template argument false, words that stand in other buffers alone are not offered.
    EXPECT_EQ(words(complete_word<false>(at(current, {{0, 2}}), options(), faces)), "");
}

TEST_F(CompletionSources, AtMostAHundredWords)
{
    std::string text = "w";
    // Makes w0 to w149, all starting with the typed "w", which gives 150 matches for the 100
    // places.
    for (int i = 0; i < 150; ++i) text += " w" + std::to_string(i);
    Buffer& buffer = make("many", text + "\n");
    EXPECT_EQ(complete_word<false>(at(buffer, {{0, 1}}), options(), faces).candidates.size(), 100u);
}

// Text typed at many selections after the word index was built, then
// completed at the main (last) one: the candidates and their order are those
// that word completion offered before its index and its removal of the words
// being typed were made cheaper per key. (Which buffer the menu names for a
// word that several buffers hold may differ: any of them is right.)
TEST_F(CompletionSources, WordsAfterTypingAtManySelections)
{
    struct Case
    {
        const char* name;
        std::string text;
        // Places in the text before anything is typed, in ascending order. The loop below relies
        // on that order when it inserts and when it shifts the cursors.
        std::vector<BufferCoord> cursors;
        const char* typed;
        bool other_buffers;
        const char* expected;
    };
    // numbered(3, "k", ",") gives "k0,k1,k2,".
    auto numbered = [](int count, const char* before, const char* after)
    {
        std::string text;
        for (int i = 0; i < count; ++i) text += before + std::to_string(i) + after;
        return text;
    };
    // The column is raised before the test, so each place is the one just after the byte found:
    // for "k0,k1," and a comma these are {0, 3} and {0, 6}. The newline is handled last, so it
    // still counts on its own line.
    auto after_each = [](const std::string& text, char c)
    {
        std::vector<BufferCoord> cursors;
        int line = 0, column = 0;
        for (char byte : text)
        {
            ++column;
            if (byte == c) cursors.push_back({line, column});
            if (byte == '\n') ++line, column = 0;
        }
        return cursors;
    };
    auto line_starts = [](int count)
    {
        std::vector<BufferCoord> cursors;
        for (int i = 0; i < count; ++i) cursors.push_back({i, 0});
        return cursors;
    };
    // Holds words found nowhere else, such as kak7, kazoo, alps and qwx. They tell the rows that
    // read other buffers from those that do not.
    make("other", "kaz kazoo kak7 alpine alps qwx\n");
    // Half the words typed also stand on the first line, and more than 100
    // words there match.
    const std::string hundred_fifty =
        numbered(75, "m", " ") + numbered(60, "ma", " ") + "\n" + numbered(150, ",", "") + "\n";
    // Typing "ka" after each comma turns k3 into a second kak3, and the one already standing later
    // on the line keeps that word on offer. The other numbered keys exist just where they are
    // typed. After the last comma comes a blank, so the main selection has typed the bare "ka".
    const std::string comma_keys = numbered(30, "k", ",") + " kak3 kaz kazam kay\n";
    // Typing "q" at the twelve line starts makes qw0x to qw11x. The last line has its own qw3x, so
    // that one alone of them stays on offer.
    const std::string twelve_lines = numbered(12, "w", "x quux\n") + "qw3x qwerty\n";
    // Typing "al" at the five starts makes "alalpha" five times, each with a cursor in it. All
    // five are taken off, which leaves "alpine".
    const std::string alpha_lines = numbered(5, "alpha beta ", "\n") + "alpine beast\n";
    // The first line offers m0 to m74 and ma0 to ma59, 135 words. The list is cut at 100: all 75
    // of the first group and 25 of the second. Digits sort as text, so m10 comes before m2 and the
    // last word kept is ma30.
    const char* hundred_best =
        "<m0><m1><m10><m11><m12><m13><m14><m15><m16><m17><m18><m19><m2><m20><m21><m22>"
        "<m23><m24><m25><m26><m27><m28><m29><m3><m30><m31><m32><m33><m34><m35><m36><m37>"
        "<m38><m39><m4><m40><m41><m42><m43><m44><m45><m46><m47><m48><m49><m5><m50><m51>"
        "<m52><m53><m54><m55><m56><m57><m58><m59><m6><m60><m61><m62><m63><m64><m65><m66>"
        "<m67><m68><m69><m7><m70><m71><m72><m73><m74><m8><m9><ma0><ma1><ma10><ma11><ma12>"
        "<ma13><ma14><ma15><ma16><ma17><ma18><ma19><ma2><ma20><ma21><ma22><ma23><ma24>"
        "<ma25><ma26><ma27><ma28><ma29><ma3><ma30>";
    const Case cases[] = {
        {"150 distinct words typed on one line, more than 100 matches", hundred_fifty,
         after_each(hundred_fifty, ','), "m", false, hundred_best},
        {"the same, other buffers too", hundred_fifty, after_each(hundred_fifty, ','), "m", true,
         hundred_best},
        {"30 distinct words typed on one line, one of them also elsewhere", comma_keys,
         after_each(comma_keys, ','), "ka", false, "<kak3><kay><kaz><kazam>"},
        {"the same, other buffers too", comma_keys, after_each(comma_keys, ','), "ka", true,
         "<kak3><kak7><kay><kaz><kazam><kazoo>"},
        {"12 distinct words typed across lines", twelve_lines, line_starts(12), "q", false,
         "<quux><qw3x><qwerty>"},
        {"the same, other buffers too", twelve_lines, line_starts(12), "q", true,
         "<quux><qw3x><qwerty><qwx>"},
        {"one word typed at 5 lines", alpha_lines, line_starts(5), "al", false, "<alpine>"},
        {"the same, other buffers too", alpha_lines, line_starts(5), "al", true,
         "<alpine><alps>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Buffer& buffer = make(format("typed{}", buffers.count()).c_str(), c.text);
        // Builds the index before the typing. Called for that effect alone: without it the index
        // could be built from the finished text, and its updating would go untested.
        get_word_db(buffer);
        // Last first, so that the earlier places stay where they were.
        for (auto it = c.cursors.rbegin(); it != c.cursors.rend(); ++it) buffer.insert(*it, c.typed);
        SelectionList::Selections sels;
        const int length = (int)strlen(c.typed);
        for (size_t i = 0; i < c.cursors.size(); ++i)
        {
            // Counts the earlier cursors on the same line, since each of their insertions pushed
            // this one to the right. With "ka" typed at columns 3 and 6, the cursors end at 3 + 2
            // = 5 and 6 + 2 * 2 = 10.
            int before = 0;
            for (size_t j = 0; j < i; ++j) before += c.cursors[j].line == c.cursors[i].line ? 1 : 0;
            sels.push_back(Selection{{c.cursors[i].line, c.cursors[i].column + (before + 1) * length}});
        }
        const SelectionList selections{buffer, std::move(sels)};
        // The choice is a template argument and must be known at compile time, so both calls are
        // spelled out.
        const InsertCompletion completion = c.other_buffers
                                                ? complete_word<true>(selections, options(), faces)
                                                : complete_word<false>(selections, options(), faces);
        EXPECT_EQ(words(completion), c.expected);
        // Otherwise the words of this buffer would be offered in the later rows that read other
        // buffers.
        buffers.delete_buffer(buffer);
    }
}

TEST_F(CompletionSources, Lines)
{
    Buffer& buffer = make("lines", "  int a;\nint b;\n\tint\ta;\nint b;\nx\n  in\n");
    InsertCompletion completion = complete_line<false>(at(buffer, {{5, 4}}), options(), faces);
    // Indentation is ignored on both sides: the typed "  in" matches as "in", and candidates come
    // without their leading blanks. "int b;" stands twice in the buffer but is offered once.
    EXPECT_EQ(words(completion), "<int\ta;><int a;><int b;>");
    // Starts after the two blanks of the typed line, so accepting a candidate keeps the
    // indentation.
    EXPECT_EQ(completion.begin, (BufferCoord{5, 2}));
    // The menu shows the inner tab as a blank, while the text to insert, checked above, keeps it.
    EXPECT_EQ(completion.candidates[0].menu_entry.atoms()[0].content(), "int a;");
    make("other lines", "int c;\n");
    EXPECT_EQ(words(complete_line<true>(at(buffer, {{5, 4}}), options(), faces)),
              "<int\ta;><int a;><int b;><int c;>");
    // The typed prefix is empty here, so the buffer's other lines all match. Comparing lengths
    // leaves the order of the candidates open.
    EXPECT_EQ(words(complete_line<false>(at(buffer, {{4, 0}}), options(), faces)).size(),
              std::string{"<in><int\ta;><int a;><int b;>"}.size());
}

TEST_F(CompletionSources, FileNames)
{
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // X's.
    char templ[] = "/tmp/jex-sources-XXXXXX";
    const std::string root = mkdtemp(templ);
    mkdir((root + "/src").c_str(), 0755);
    for (auto file : {"/src/main.cc", "/src/map.hh", "/src/.hidden"})
        close(open((root + file).c_str(), O_CREAT | O_WRONLY, 0644));
    // With a null buffer getcwd allocates the result, which is freed below. It is needed because
    // the working directory belongs to the whole process, later tests included.
    char* old_cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(root.c_str()), 0);
    // The root is listed with and without a closing slash, and "./" names it too after the chdir,
    // so one file can be found by several routes.
    options()["path"].set(Strings{"./", root.c_str(), (root + "/").c_str(), "%/"});

    Buffer& buffer = make("names", "foo ./src/ma src/ma //usr ma\n");
    EXPECT_EQ(words(complete_filename<true>(at(buffer, {{0, 3}}), options(), faces)), "");
    // The typed "./" is kept in the candidates, so accepting one does not change how the path is
    // written.
    EXPECT_EQ(words(complete_filename<true>(at(buffer, {{0, 12}}), options(), faces)),
              "<./src/main.cc><./src/map.hh>");
    // Found once although two path entries name the directory.
    const InsertCompletion relative = complete_filename<true>(at(buffer, {{0, 19}}), options(), faces);
    EXPECT_EQ(words(relative), "<src/main.cc><src/map.hh>");
    // The whole path is replaced, not just its last part: the word begins at column 13, where
    // "src/ma" starts.
    EXPECT_EQ(relative.begin, (BufferCoord{0, 13}));
    // Column 25 ends "//usr" and column 28 ends "ma"; neither gives a candidate.
    EXPECT_EQ(words(complete_filename<false>(at(buffer, {{0, 25}}), options(), faces)), "");
    EXPECT_EQ(words(complete_filename<false>(at(buffer, {{0, 28}}), options(), faces)), "");
    // Leaves the tree before it is removed below, and before the saved path is freed.
    EXPECT_EQ(chdir(old_cwd), 0);
    free(old_cwd);
    // Options outlast the fixture and its destructor resets static_words alone, so this test puts
    // path back itself.
    options()["path"].set(Strings{"./", "%/", "/usr/include"});
    EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST_F(CompletionSources, ScriptCandidates)
{
    Buffer& buffer = make("script", "a\nb\nxx foo\n");
    auto set_candidates = [&](const char* header) {
        CompletionList list;
        list.prefix = header;
        // "food" appears twice with different commands, and both must be offered. "bar" does not
        // match the typed "foo" and must be left out.
        list.list = {{"food", "echo 1", "{red}food"}, {"fool", "", ""}, {"food", "echo 2", ""},
                     {"bar", "", ""}};
        options()["cands"].set(list);
    };
    // The header reads line.column@timestamp and counts from 1, so 3.4 is {2, 3}, the start of
    // "foo".
    set_candidates(format("3.4@{}", buffer.timestamp()).c_str());
    InsertCompletion completion = complete_option(at(buffer, {{2, 6}}), options(), faces, "cands");
    EXPECT_EQ(words(completion), "<food><fool><food>");
    EXPECT_EQ(completion.begin, (BufferCoord{2, 3}));
    // Without a length in the header the range ends at the cursor.
    EXPECT_EQ(completion.end, (BufferCoord{2, 6}));
    EXPECT_EQ(completion.candidates[0].on_select, "echo 1");

    // The "+2" is a length in bytes: the range ends at 3 + 2 = 5, one before the cursor.
    set_candidates(format("3.4+2@{}", buffer.timestamp()).c_str());
    EXPECT_EQ(complete_option(at(buffer, {{2, 6}}), options(), faces, "cands").end,
              (BufferCoord{2, 5}));
    // In turn: no timestamp, a blank before the line number, a stray character after the
    // timestamp, and a line beyond the end of the buffer. Each must give an invalid completion,
    // not an error.
    for (auto bad : {"3.4@", " 3.4@0", "3.4@0x", "9.1@0"})
    {
        set_candidates(bad);
        EXPECT_FALSE(complete_option(at(buffer, {{2, 6}}), options(), faces, "cands").is_valid())
            << bad;
    }
    // Typing after the start keeps the candidates; a line inserted above drops them.
    set_candidates(format("3.4@{}", buffer.timestamp()).c_str());
    // The header keeps the timestamp from before this insertion, so the source has to judge the
    // change by where it happened.
    buffer.insert({2, 6}, "d");
    EXPECT_TRUE(complete_option(at(buffer, {{2, 7}}), options(), faces, "cands").is_valid());
    buffer.insert({0, 0}, "new\n");
    EXPECT_FALSE(complete_option(at(buffer, {{3, 7}}), options(), faces, "cands").is_valid());
}

} // namespace
