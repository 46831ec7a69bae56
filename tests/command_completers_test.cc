// The building blocks of the built-in commands' completers: positions, flags,
// single words, fixed words, buffer names and the prompt adapter.
#include "commands.hh"

#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "context.hh"
#include "input_handler.hh"
#include "scope.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// Flattens a result to its span, the menu flag and the candidates, so that one string comparison
// checks all of them.
std::string text(const Completions& completions)
{
    String result = format("{}..{}", completions.start, completions.end);
    if (completions.flags & Completions::Flags::Menu) result += " menu";
    for (auto& candidate : completions.candidates) result += format(" <{}>", candidate);
    return result.c_str();
}

// Offers the word it was given as its only candidate and the cursor as the end of the span, so the
// output shows which parameter and position a wrapper passed on.
Completions echo_word(const Context&, StringView word, ByteCount cursor_pos)
{
    return {0, cursor_pos, {word.str()}};
}

// Members are built in the order they are declared: the handler's selections need the file buffer,
// and context refers into the handler, so neither may move up.
struct CommandCompleters : testing::Test
{
    StringData::Registry registry;
    BufferManager buffers;
    Buffer& file = *buffers.create_buffer("src/main.txt", Buffer::Flags::File, lines_of("a\n"));
    Buffer& scratch = *buffers.create_buffer("*main*", Buffer::Flags::None, lines_of("b\n"));
    Buffer& debug = *buffers.create_buffer("*debug*", Buffer::Flags::Debug, lines_of("c\n"));
    InputHandler handler{SelectionList{file, Selection{}}, Context::Flags::None, "client0"};
    Context& context = handler.context();
};

TEST_F(CommandCompleters, PositionsFlagsAndSingleWords)
{
    // The first completer serves parameter 0 and the second parameter 1. A position past the last
    // completer yields an empty result, not an error.
    const CommandCompleter two = make_completer(echo_word, add_flags(echo_word, Completions::Flags::Menu));
    const Vector<String> params{"first", "second"};
    EXPECT_EQ(text(two(context, params, 0, 3)), "0..3 <first>");
    EXPECT_EQ(text(two(context, params, 1, 2)), "0..2 menu <second>");
    EXPECT_EQ(text(two(context, params, 2, 0)), "0..0");
    // Position 1 is asked for while only one parameter exists, so the completer receives an empty
    // word and still runs, keeping its menu flag.
    EXPECT_EQ(text(two(context, Vector<String>{"only"}, 1, 0)), "0..0 menu <>");

    // The word is worked out from the context at completion time. It is offered only if the typed
    // text matches, and the span is kept even without a candidate, as "zz" shows.
    const CommandCompleter name = make_single_word_completer(
        [](const Context& context) { return context.name(); });
    EXPECT_EQ(text(name(context, Vector<String>{""}, 0, 0)), "0..0 <client0>");
    EXPECT_EQ(text(name(context, Vector<String>{"cl"}, 0, 2)), "0..2 <client0>");
    EXPECT_EQ(text(name(context, Vector<String>{"zz"}, 0, 2)), "0..2");

    const PromptCompleter words = arg_completer(Array{"above", "below", "menu", "modal"});
    EXPECT_EQ(text(words(context, "m", 1)), "0..1 menu <menu> <modal>");

    // The adapter hands the complete prompt text over as one parameter at index 0; the space in it
    // does not split it.
    PromptCompleter adapted = PromptCompleterAdapter<CommandCompleter>{two};
    EXPECT_EQ(text(adapted(context, "whole text", 5)), "0..5 <whole text>");
}

TEST_F(CommandCompleters, BufferNames)
{
    // Matching is not limited to the start of the name, so "main" finds both buffers.
    EXPECT_EQ(text(complete_buffer_name<false>(context, "main", 4)),
              "0..4 <src/main.txt> <*main*>");
    // With true the context's own buffer, src/main.txt, is left out. That needs a buffer in the
    // context, so the empty context below makes the call throw.
    EXPECT_EQ(text(complete_buffer_name<true>(context, "main", 4)), "0..4 <*main*>");
    EXPECT_EQ(text(complete_buffer_name<false>(context, "src", 3)), "0..3 <src/main.txt>");
    EXPECT_EQ(text(complete_buffer_name<false>(context, "debug", -1)), "0..-1 <*debug*>");
    Context empty{Context::EmptyContextFlag{}};
    EXPECT_THROW(complete_buffer_name<true>(empty, "", 0), runtime_error);
}

} // namespace
