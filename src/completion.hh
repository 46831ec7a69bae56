// Completion helpers of the command language: ranking a collection of names
// against the text typed before the cursor. Depends on the fuzzy ranking and
// the core containers.
#pragma once

#include "ranked_match.hh"
#include "string.hh"
#include "units.hh"
#include "vector.hh"

#include <algorithm>

namespace Jexmire
{

using CandidateList = Vector<String, MemoryDomain::Completion>;

// The elements of `container` (anything iterable whose elements convert to a
// StringView, alive for the whole call) that match the part of `query` before
// `cursor_pos` (all of it when the cursor lies outside), best first, copied.
// Duplicates stay.
template <typename Container>
CandidateList complete(StringView query, ByteCount cursor_pos, const Container& container)
{
    const StringView prefix =
        cursor_pos >= 0 and cursor_pos <= query.length() ? query.substr(0, cursor_pos) : query;

    CandidateList result;
    if (std::begin(container) == std::end(container)) return result;

    Vector<RankedMatch, MemoryDomain::Completion> matches;
    for (const auto& element : container)
    {
        if (RankedMatch match{StringView{element}, prefix}) matches.push_back(match);
    }
    std::sort(matches.begin(), matches.end());
    result.reserve(matches.size());
    for (const auto& match : matches) result.push_back(match.candidate().str());
    return result;
}

} // namespace Jexmire
