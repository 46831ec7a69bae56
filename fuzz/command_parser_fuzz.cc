// Fuzz entry for the command-line tokenizer: in lenient mode any text reads
// to the end without error; in executing mode it reads or fails with
// parse_error only, and when it reads, it gives the same tokens as lenient
// mode. Positions lie inside the text, the parser only moves forward, and once
// no token is left none ever comes again.
#include "command_manager.hh"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace Jexmire;

namespace
{

std::vector<Token> tokenize(StringView text, bool throw_on_unterminated)
{
    std::vector<Token> tokens;
    CommandParser parser{text};
    const char* last = parser.pos();
    while (auto token = parser.read_token(throw_on_unterminated))
    {
        if (token->pos < 0 or token->pos > text.length()) abort();
        if (parser.pos() <= last or parser.pos() > text.end()) abort();
        last = parser.pos();
        tokens.push_back(std::move(*token));
    }
    if (not parser.done() or parser.read_token(throw_on_unterminated)) abort();
    return tokens;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;
    (void)locale_set;

    const String text{reinterpret_cast<const char*>(data), (int)size};
    const auto lenient = tokenize(text, false);
    try
    {
        const auto executing = tokenize(text, true);
        if (executing.size() != lenient.size()) abort();
        for (size_t i = 0; i < executing.size(); ++i)
        {
            const Token &a = executing[i], &b = lenient[i];
            if (a.type != b.type or a.pos != b.pos or a.terminated != b.terminated or
                StringView{a.content} != StringView{b.content})
                abort();
            // Executing mode accepts only terminated quotes and expansions.
            if (a.type != Token::Type::Raw and a.type != Token::Type::CommandSeparator and
                not a.terminated)
                abort();
        }
    }
    catch (parse_error&)
    {
    }
    return 0;
}
