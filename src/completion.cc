// File names, executables and shell command words completed from the file
// system, ranked with the fuzzy ranking. The command names of each PATH
// directory stay cached for the life of the program.

#include "completion.hh"

#include "context.hh"
#include "file.hh"
#include "hash_map.hh"
#include "option_manager.hh"
#include "ranges.hh"
#include "regex.hh"

#include <cstdlib>
#include <sys/stat.h>

namespace Jexmire
{

// Turns the text left of the cursor into ranked candidates. shell_complete picks the word under
// the cursor and passes it to complete_command or complete_filename, which split it into a
// directory and a last component, collect entry names, rank them against that component and put
// the directory back in front. Ranks only view the names, so a name list must stay unchanged until
// candidates() has copied them into strings. The command name cache is the only state here that
// outlives a call.
Completions complete_nothing(const Context&, StringView, ByteCount cursor_pos)
{
    return {cursor_pos, cursor_pos};
}

namespace
{

// A cursor outside the text, such as the default -1, selects all of it, while 0 selects nothing:
// "src/ma" cut at 4 gives "src/".
StringView cut_at_cursor(StringView text, ByteCount cursor_pos)
{
    return cursor_pos >= 0 and cursor_pos < text.length() ? text.substr(0, cursor_pos) : text;
}

using RankedMatchList = Vector<RankedMatch, MemoryDomain::Completion>;

CandidateList candidates(ConstArrayView<RankedMatch> matches, StringView dirname)
{
    CandidateList res;
    res.reserve(matches.size());
    for (auto& match : matches) res.push_back(dirname + match.candidate());
    return res;
}

bool is_executable_file(const struct stat& st)
{
    return S_ISREG(st.st_mode) and (st.st_mode & 0111);
}

struct CommandCache
{
    // Zero until the directory is first listed, so the comparison with its real modification time
    // fails and the names get read.
    timespec mtim = {};
    Vector<String, MemoryDomain::Completion> commands;
};

HashMap<String, CommandCache, MemoryDomain::Completion>& command_cache()
{
    static HashMap<String, CommandCache, MemoryDomain::Completion> cache;
    return cache;
}

} // namespace

CandidateList complete_filename(StringView prefix, const Regex& ignored_regex,
                                ByteCount cursor_pos, FilenameFlags flags)
{
    const StringView typed = cut_at_cursor(prefix, cursor_pos);
    auto [dirname, fileprefix] = split_path(typed);
    const String parsed_dirname = parse_filename(dirname);

    // Typing a name the regex would hide shows the hidden entries.
    const bool check_ignored_regex =
        ignored_regex.impl() and not ignored_regex.str().empty() and
        not regex_match(fileprefix.begin(), fileprefix.end(), ignored_regex);
    const bool only_dirs = (bool)(flags & FilenameFlags::OnlyDirectories);

    // The ranking keeps views, so the listed names are stored first.
    Vector<String, MemoryDomain::Completion> names;
    list_file_names(parsed_dirname, [&](StringView name) {
        if (check_ignored_regex and regex_match(name.begin(), name.end(), ignored_regex)) return;
        // Relies on directory names arriving with a trailing '/'.
        if (only_dirs and name.back() != '/') return;
        names.push_back(name.str());
    });

    RankedMatchList matches;
    for (auto& name : names)
    {
        if (RankedMatch match{name, fileprefix}) matches.push_back(match);
    }
    // A directory is offered along with its subdirectories.
    if (only_dirs and not dirname.empty() and fileprefix.empty() and not names.empty())
        matches.push_back(RankedMatch{StringView{}, fileprefix});

    std::sort(matches.begin(), matches.end());
    // Either choice is a view, of parsed_dirname or of the caller's text, which candidates()
    // copies. For "~/do" a match "docs/" comes back as "~/docs/", or with the home directory in
    // front under Expand.
    return candidates(matches, flags & FilenameFlags::Expand ? StringView{parsed_dirname} : dirname);
}

CandidateList complete_command(StringView prefix, ByteCount cursor_pos)
{
    // Expansion comes before the split, so path candidates carry the expanded directory. dirname
    // and fileprefix view this string, which has to outlive them.
    const String real_prefix = parse_filename(cut_at_cursor(prefix, cursor_pos));
    auto [dirname, fileprefix] = split_path(real_prefix);

    if (not dirname.empty())
    {
        Vector<String, MemoryDomain::Completion> names;
        list_files(dirname, [&](StringView name, const struct stat& st) {
            if (S_ISDIR(st.st_mode) or is_executable_file(st)) names.push_back(name.str());
        });
        RankedMatchList matches;
        for (auto& name : names)
        {
            if (RankedMatch match{name, fileprefix}) matches.push_back(match);
        }
        std::sort(matches.begin(), matches.end());
        return candidates(matches, dirname);
    }

    const char* path_env = getenv("PATH");
    if (not path_env or not *path_env) return {};

    // Every entry is in place before ranking starts, since ranks view the
    // cached names.
    auto& cache = command_cache();
    Vector<std::pair<String, timespec>, MemoryDomain::Completion> dirs;
    for (auto dir : StringView{path_env} | split<StringView>(':'))
    {
        // Without its trailing slash, "/usr/bin/" shares the cache entry of "/usr/bin"; the length
        // test keeps the root "/" intact.
        if (dir.length() > 1 and dir.back() == '/') dir = dir.substr(0, dir.length() - 1);
        struct stat st;
        if (dir.empty() or stat(dir.str().c_str(), &st) != 0) continue;
        if (not cache.contains(dir)) cache.insert({dir.str(), CommandCache{}});
        dirs.emplace_back(dir.str(), st.st_mtim);
    }

    RankedMatchList matches;
    for (auto& [dir, mtim] : dirs)
    {
        auto& entry = cache[dir];
        if (not(entry.mtim == mtim))
        {
            entry.commands.clear();
            list_files(dir, [&](StringView name, const struct stat& file_st) {
                if (is_executable_file(file_st)) entry.commands.push_back(name.str());
            });
            // This time was read before the listing, so a change made meanwhile leaves a newer
            // time on the directory and the next call lists it again.
            entry.mtim = mtim;
        }
        for (auto& command : entry.commands)
        {
            if (RankedMatch match{command, fileprefix}) matches.push_back(match);
        }
    }
    std::sort(matches.begin(), matches.end());
    // std::unique drops only neighbours, so the sort has to come first.
    matches.erase(std::unique(matches.begin(), matches.end(),
                              [](const RankedMatch& lhs, const RankedMatch& rhs) {
                                  return lhs.candidate() == rhs.candidate();
                              }),
                  matches.end());
    return candidates(matches, "");
}

Completions shell_complete(const Context& context, StringView prefix, ByteCount cursor_pos)
{
    auto is_blank = [](char c) { return c == ' ' or c == '\t' or c == '\f'; };
    if (prefix.empty() or cursor_pos <= 0) return {0, 0, complete_command("", cursor_pos)};

    const char* const begin = prefix.begin();
    const char* const end = prefix.end();
    const char* pos = begin;
    const char* word_begin = end;
    const char* word_end = end;
    bool command_position = true;
    while (true)
    {
        while (pos != end and is_blank(*pos)) ++pos;
        if (pos == end)
        {
            // After trailing blanks the word is empty and sits at the end, and command_position
            // still reflects the word before: true for "ls | ", false for "ls ".
            word_begin = word_end = end;
            break;
        }
        word_begin = pos;
        while (pos != end and not is_blank(*pos)) ++pos;
        word_end = pos;
        if (pos == end or (word_end - begin) >= (int)cursor_pos) break;

        const StringView word{word_begin, word_end};
        // Only the end of a word is tested, so "ls;" makes the next word a command while "a;b"
        // does not. The length test guards the substr for one-character words.
        command_position = word.back() == ';' or word.back() == '|' or
                           (word.length() >= 2 and word.substr(word.length() - 2) == "&&");
    }

    const ByteCount start = (int)(word_begin - begin);
    const ByteCount stop = (int)(word_end - begin);
    // This runs to the end of the line; the cut at relative_cursor trims it. For "ls src/ma" with
    // the cursor at 6, start is 3, stop 9 and relative_cursor 3, so "src" is completed as a file
    // name and [3, 9) is replaced.
    const StringView word = prefix.substr(start);
    const ByteCount relative_cursor = cursor_pos - start;
    CandidateList list =
        command_position
            ? complete_command(word, relative_cursor)
            : complete_filename(word, context.options()["ignored_files"].get<Regex>(),
                                relative_cursor, FilenameFlags::None);
    return {start, stop, std::move(list)};
}

} // namespace Jexmire
