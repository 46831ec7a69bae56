// Fuzz entry for candidate ranking: the first line is the query, the other
// lines are candidates; scoring must end, the letter-set form of the query
// must agree with the plain one on every candidate (valid UTF-8 or not), and
// the order must be a strict weak order on the matches (what sorting
// completions relies on).
#include "ranked_match.hh"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace Jexmire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Case folding beyond ASCII as the editor has it.
    static const bool locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;
    (void)locale_set;

    const char* pos = reinterpret_cast<const char*>(data);
    const char* end = pos + size;
    std::vector<StringView> lines;
    while (pos != end and lines.size() < 32)
    {
        const char* eol = pos;
        while (eol != end and *eol != '\n') ++eol;
        lines.emplace_back(pos, eol);
        pos = eol == end ? end : eol + 1;
    }
    if (lines.empty()) return 0;

    const StringView query = lines[0];
    std::vector<RankedMatch> matches;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        RankedMatch match{lines[i], query};
        const RankedMatch filtered{lines[i], used_letters(lines[i]), query, used_letters(query)};
        if (static_cast<bool>(match) != static_cast<bool>(filtered)) abort();
        if (match) matches.push_back(match);
    }

    for (auto& a : matches)
    {
        if (a < a) abort();
        for (auto& b : matches)
        {
            if (a < b and b < a) abort();
            for (auto& c : matches)
            {
                if (a < b and b < c and not(a < c)) abort();
                // Ties are transitive too.
                if (not(a < b) and not(b < a) and not(b < c) and not(c < b) and (a < c or c < a))
                    abort();
            }
        }
    }
    return 0;
}
