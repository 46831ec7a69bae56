// Completion helpers of the command language: ranking a collection of names
// against the text typed before the cursor, and completing file names,
// executables and the words of shell command lines from the file system.
// Depends on the fuzzy ranking, the core containers, files and regexes.
#pragma once

#include "flags.hh"
#include "ranked_match.hh"
#include "string.hh"
#include "units.hh"
#include "vector.hh"

#include <algorithm>

namespace Jexmire
{

using CandidateList = Vector<String, MemoryDomain::Completion>;

// The result of every completer: candidates best first, and the span
// [start, end) of the completed text that a chosen candidate replaces.
struct Completions
{
    enum class Flags
    {
        None = 0,
        Quoted = 0b1,  // ready to insert as they are
        Menu = 0b10,   // the values to choose from; the first is pre-selected
        NoEmpty = 0b100, // no implicit acceptance while the span is empty
    };
    friend constexpr bool with_bit_ops(Meta::Type<Flags>) { return true; }

    CandidateList candidates;
    ByteCount start = 0;
    ByteCount end = 0;
    Flags flags = Flags::None;

    Completions() = default;
    Completions(ByteCount start, ByteCount end) : start{start}, end{end} {}
    Completions(ByteCount start, ByteCount end, CandidateList candidates, Flags flags = Flags::None)
        : candidates{std::move(candidates)}, start{start}, end{end}, flags{flags}
    {
    }
};

// The same result with its span moved by `offset`.
inline Completions offset_pos(Completions completions, ByteCount offset)
{
    completions.start += offset;
    completions.end += offset;
    return completions;
}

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

class Context;
class Regex;

// Completes nothing: no candidates, the span empty at the cursor. Stands where
// free text is typed.
Completions complete_nothing(const Context& context, StringView prefix, ByteCount cursor_pos);

enum class FilenameFlags
{
    None = 0,
    OnlyDirectories = 0b1,
    // Candidates carry the expanded directory ("~/" becomes the home directory).
    Expand = 0b10,
};
constexpr bool with_bit_ops(Meta::Type<FilenameFlags>) { return true; }

// Entries of the directory named by the text before the cursor that rank
// against its last component, best first, each with the directory in front
// (as typed, or expanded with Expand). Entries matching `ignored_regex` are
// left out unless the typed name itself matches it. Never fails: an
// unreadable directory offers nothing.
CandidateList complete_filename(StringView prefix, const Regex& ignored_regex,
                                ByteCount cursor_pos = -1,
                                FilenameFlags flags = FilenameFlags::None);

// Executables: a path when the text holds a '/', else the command names of
// the PATH directories, each offered once. The names of a PATH directory are
// cached until its modification time changes.
CandidateList complete_command(StringView prefix, ByteCount cursor_pos = -1);

// The word under the cursor of a shell command line: a command name in
// command position (first word, or after ';', '|' or '&&'), a file name
// elsewhere. The span covers the whole word.
Completions shell_complete(const Context& context, StringView prefix, ByteCount cursor_pos);

} // namespace Jexmire
