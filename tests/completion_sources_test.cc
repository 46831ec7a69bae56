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

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

using Strings = Vector<String, MemoryDomain::Options>;

struct CompletionSources : testing::Test
{
    CompletionSources()
    {
        setlocale(LC_ALL, "C.UTF-8");
        auto& registry = GlobalScope::instance().option_registry();
        if (not registry.option_exists("cands"))
            registry.declare_option<CompletionList>("cands", "", CompletionList{});
    }
    ~CompletionSources()
    {
        GlobalScope::instance().options()["static_words"].set(Strings{});
    }

    Buffer& make(const char* name, const std::string& text, Buffer::Flags flags = Buffer::Flags::None)
    {
        return *buffers.create_buffer(name, flags, lines_of(text));
    }

    OptionManager& options() { return GlobalScope::instance().options(); }

    StringData::Registry registry;
    BufferManager buffers;
    FaceRegistry faces;
};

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
    EXPECT_FALSE(complete_word<false>(at(buffer, {{0, 0}}), options(), faces).is_valid());
    EXPECT_FALSE(complete_word<false>(at(buffer, {{0, 4}}), options(), faces).is_valid());

    // "fo" typed at the start of line 1: the typed prefix itself is not offered.
    InsertCompletion completion = complete_word<false>(at(buffer, {{1, 2}}), options(), faces);
    EXPECT_EQ(words(completion), "<foo>");
    EXPECT_EQ(completion.begin, (BufferCoord{1, 0}));
    EXPECT_EQ(completion.end, (BufferCoord{1, 2}));
    EXPECT_EQ(completion.timestamp, buffer.timestamp());

    // Two cursors inside the only two "xyzzy": the word being typed is not offered.
    Buffer& typing = make("typing", "xyzzy xyzzy xy\n");
    EXPECT_EQ(words(complete_word<false>(at(typing, {{0, 2}, {0, 8}}), options(), faces)), "");
    Buffer& more = make("more", "xyzzy xyzzy xyzzy\n");
    EXPECT_EQ(words(complete_word<false>(at(more, {{0, 2}, {0, 8}}), options(), faces)), "<xyzzy>");

    options()["static_words"].set(Strings{"xylophone"});
    EXPECT_EQ(words(complete_word<false>(at(typing, {{0, 2}, {0, 8}}), options(), faces)),
              "<xylophone>");
}

TEST_F(CompletionSources, WordsOfOtherBuffers)
{
    Buffer& current = make("current", "zq\n");
    make("other", "zqa zqb-x\n");
    make("*debug*", "zqdebug\n", Buffer::Flags::Debug);
    make("a-name-longer-than-twenty-cols", "zqlong\n");
    InsertCompletion completion = complete_word<true>(at(current, {{0, 2}}), options(), faces);
    EXPECT_EQ(words(completion), "<zqa><zqb><zqlong>");
    ASSERT_EQ(completion.candidates[0].menu_entry.atoms().size(), 3u);
    EXPECT_EQ(completion.candidates[0].menu_entry.atoms()[2].content(), "other");
    EXPECT_EQ(completion.candidates[0].menu_entry.atoms()[1].content(), "    ");
    EXPECT_EQ(completion.candidates[2].menu_entry.atoms()[2].content(),
              "…nger-than-twenty-cols");
    EXPECT_EQ(completion.candidates[2].menu_entry.atoms()[2].face, faces["MenuInfo"]);
    EXPECT_EQ(words(complete_word<false>(at(current, {{0, 2}}), options(), faces)), "");
}

TEST_F(CompletionSources, AtMostAHundredWords)
{
    std::string text = "w";
    for (int i = 0; i < 150; ++i) text += " w" + std::to_string(i);
    Buffer& buffer = make("many", text + "\n");
    EXPECT_EQ(complete_word<false>(at(buffer, {{0, 1}}), options(), faces).candidates.size(), 100u);
}

TEST_F(CompletionSources, Lines)
{
    Buffer& buffer = make("lines", "  int a;\nint b;\n\tint\ta;\nint b;\nx\n  in\n");
    InsertCompletion completion = complete_line<false>(at(buffer, {{5, 4}}), options(), faces);
    EXPECT_EQ(words(completion), "<int\ta;><int a;><int b;>");
    EXPECT_EQ(completion.begin, (BufferCoord{5, 2}));
    EXPECT_EQ(completion.candidates[0].menu_entry.atoms()[0].content(), "int a;");
    make("other lines", "int c;\n");
    EXPECT_EQ(words(complete_line<true>(at(buffer, {{5, 4}}), options(), faces)),
              "<int\ta;><int a;><int b;><int c;>");
    EXPECT_EQ(words(complete_line<false>(at(buffer, {{4, 0}}), options(), faces)).size(),
              std::string{"<in><int\ta;><int a;><int b;>"}.size());
}

TEST_F(CompletionSources, FileNames)
{
    char templ[] = "/tmp/jex-sources-XXXXXX";
    const std::string root = mkdtemp(templ);
    mkdir((root + "/src").c_str(), 0755);
    for (auto file : {"/src/main.cc", "/src/map.hh", "/src/.hidden"})
        close(open((root + file).c_str(), O_CREAT | O_WRONLY, 0644));
    char* old_cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(root.c_str()), 0);
    options()["path"].set(Strings{"./", root.c_str(), (root + "/").c_str(), "%/"});

    Buffer& buffer = make("names", "foo ./src/ma src/ma //usr ma\n");
    EXPECT_EQ(words(complete_filename<true>(at(buffer, {{0, 3}}), options(), faces)), "");
    EXPECT_EQ(words(complete_filename<true>(at(buffer, {{0, 12}}), options(), faces)),
              "<./src/main.cc><./src/map.hh>");
    // Found once although two path entries name the directory.
    const InsertCompletion relative = complete_filename<true>(at(buffer, {{0, 19}}), options(), faces);
    EXPECT_EQ(words(relative), "<src/main.cc><src/map.hh>");
    EXPECT_EQ(relative.begin, (BufferCoord{0, 13}));
    EXPECT_EQ(words(complete_filename<false>(at(buffer, {{0, 25}}), options(), faces)), "");
    EXPECT_EQ(words(complete_filename<false>(at(buffer, {{0, 28}}), options(), faces)), "");
    EXPECT_EQ(chdir(old_cwd), 0);
    free(old_cwd);
    options()["path"].set(Strings{"./", "%/", "/usr/include"});
    EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST_F(CompletionSources, ScriptCandidates)
{
    Buffer& buffer = make("script", "a\nb\nxx foo\n");
    auto set_candidates = [&](const char* header) {
        CompletionList list;
        list.prefix = header;
        list.list = {{"food", "echo 1", "{red}food"}, {"fool", "", ""}, {"food", "echo 2", ""},
                     {"bar", "", ""}};
        options()["cands"].set(list);
    };
    set_candidates(format("3.4@{}", buffer.timestamp()).c_str());
    InsertCompletion completion = complete_option(at(buffer, {{2, 6}}), options(), faces, "cands");
    EXPECT_EQ(words(completion), "<food><fool><food>");
    EXPECT_EQ(completion.begin, (BufferCoord{2, 3}));
    EXPECT_EQ(completion.end, (BufferCoord{2, 6}));
    EXPECT_EQ(completion.candidates[0].on_select, "echo 1");

    set_candidates(format("3.4+2@{}", buffer.timestamp()).c_str());
    EXPECT_EQ(complete_option(at(buffer, {{2, 6}}), options(), faces, "cands").end,
              (BufferCoord{2, 5}));
    for (auto bad : {"3.4@", " 3.4@0", "3.4@0x", "9.1@0"})
    {
        set_candidates(bad);
        EXPECT_FALSE(complete_option(at(buffer, {{2, 6}}), options(), faces, "cands").is_valid())
            << bad;
    }
    // Typing after the start keeps the candidates; a line inserted above drops them.
    set_candidates(format("3.4@{}", buffer.timestamp()).c_str());
    buffer.insert({2, 6}, "d");
    EXPECT_TRUE(complete_option(at(buffer, {{2, 7}}), options(), faces, "cands").is_valid());
    buffer.insert({0, 0}, "new\n");
    EXPECT_FALSE(complete_option(at(buffer, {{3, 7}}), options(), faces, "cands").is_valid());
}

} // namespace
