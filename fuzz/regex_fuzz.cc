// Fuzz entry for the regex parser and compiler: any text either fails with a
// regex error or compiles to a program that dumps, matches and searches
// forwards and backwards without fault.
#include "regex.hh"

#include <cstddef>
#include <cstdint>

using namespace Jexmire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The first byte picks the compile flags; the rest is the pattern, which
    // is also the subject.
    const auto flags = static_cast<RegexCompileFlags>(data[0] & 0x0F);
    const char* begin = reinterpret_cast<const char*>(data + 1);
    const char* end = reinterpret_cast<const char*>(data + size);
    try
    {
        Regex re{StringView{begin, end}, flags};
        auto* program = re.impl();
        dump_regex(*program);

        // Keep each input fast: the work of a run is bounded by the program
        // size times the subject size.
        if ((program->instructions.size() + 1) * size > 4'000'000) return 0;

        const bool forward = not(flags & RegexCompileFlags::NoForward);
        const bool backward = bool(flags & RegexCompileFlags::Backward);
        MatchResults<const char*> res;
        if (forward)
        {
            regex_match(begin, end, re);
            regex_match(begin, end, res, re);
            regex_search(begin, end, begin, end, re);
            regex_search(begin, end, begin, end, res, re, RegexExecFlags::NotInitialNull);
            int count = 0;
            for (auto& match : RegexIterator<const char*>{begin, end, re})
                if (++count > 64 or match.empty()) break;
        }
        if (backward)
            regex_search<const char*, RegexMode::Backward>(begin, end, begin, end, res, re);
    }
    catch (const regex_error&)
    {
    }
    return 0;
}
