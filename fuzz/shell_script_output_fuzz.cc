// Fuzz entry for the output of completion scripts: the first byte chooses
// where the rest is cut into chunks; the lines handed over must be the same
// whatever the cuts, none empty or holding a newline, and nothing may stay.
// The lines then rank as candidates against the first one: at most 100, no
// two equal neighbours, each one a line that was received.
#include "shell_script_completers.hh"

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

std::vector<std::string> split(const char* data, size_t size, unsigned step)
{
    std::vector<std::string> lines;
    Vector<char, MemoryDomain::Completion> buffer;
    size_t pos = 0;
    while (true)
    {
        const size_t next = step == 0 ? size : std::min(size, pos + step);
        buffer.insert(buffer.end(), data + pos, data + next);
        pos = next;
        hand_over_lines(buffer, pos == size, [&](StringView line) {
            if (line.empty() or std::find(line.begin(), line.end(), '\n') != line.end()) abort();
            lines.emplace_back(line.data(), (size_t)(int)line.length());
        });
        if (pos == size) break;
    }
    if (not buffer.empty()) abort();
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;
    (void)locale_set;
    if (size == 0 or size > 64 * 1024) return 0;

    const unsigned step = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::vector<std::string> lines = split(text, size - 1, 0);
    if (split(text, size - 1, step) != lines) abort();
    if (split(text, size - 1, 1) != lines) abort();

    ShellCandidatesCompleter completer{"", Completions::Flags::None};
    for (auto& line : lines) completer.add_candidate(StringView{line.data(), (int)line.size()});
    const StringView query = lines.empty() ? StringView{}
                                           : StringView{lines[0].data(), (int)lines[0].size()};
    const Completions ranked = completer.rank_candidates(query);
    if (ranked.candidates.size() > 100 or ranked.start != 0 or ranked.end != query.length())
        abort();
    for (size_t i = 0; i < ranked.candidates.size(); ++i)
    {
        const String& candidate = ranked.candidates[i];
        if (i > 0 and ranked.candidates[i - 1] == candidate) abort();
        if (std::none_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return StringView{line.data(), (int)line.size()} == candidate;
            }))
            abort();
    }
    return 0;
}
