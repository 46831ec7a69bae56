// Fuzz entry for candidate ranking: the first line is the query, the other
// lines are candidates; scoring must end, and the order must be a strict
// weak order on the matches (what sorting completions relies on).
#include "ranked_match.hh"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace Jexmire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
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
    // The letter-set pre-filter looks at bytes, the match at decoded code
    // points: they agree whenever the query is ASCII.
    bool ascii_query = true;
    for (char c : query) ascii_query = ascii_query and static_cast<unsigned char>(c) < 0x80;
    std::vector<RankedMatch> matches;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        RankedMatch match{lines[i], query};
        const RankedMatch filtered{lines[i], used_letters(lines[i]), query, used_letters(query)};
        if (ascii_query and static_cast<bool>(match) != static_cast<bool>(filtered)) abort();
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
