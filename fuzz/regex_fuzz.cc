// Fuzz entry for the regex parser and compiler: any text either fails with a
// regex error or compiles to a program that dumps, matches and searches
// forwards and backwards without fault, and whose searches over the text held
// as buffer lines find what they find over the text in memory.
#include "buffer_iterator.hh"
#include "regex.hh"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

using namespace Jexmire;

namespace
{

// The subject split into lines packed back to back, as an opened file's are.
struct Lines
{
    explicit Lines(StringView text)
    {
        const char* const begin = text.begin();
        StringData::Packer packer{(size_t)(int)text.length(),
                                  (size_t)std::count(text.begin(), text.end(), '\n') + 1};
        for (const char* start = begin; start != text.end();)
        {
            const char* stop = std::find(start, text.end(), '\n');
            if (stop != text.end()) ++stop;
            starts.push_back((int)(start - begin));
            lines.push_back(packer.create(StringView{start, stop}, {}));
            start = stop;
        }
        starts.push_back((int)text.length());
    }

    BufferIterator at(int offset) const
    {
        const auto line = std::upper_bound(starts.begin(), starts.end() - 1, offset) - starts.begin() - 1;
        const int first = line < 0 ? 0 : (int)line;
        const BufferCoord coord = offset == starts.back() ? BufferCoord{(int)lines.size(), 0}
                                                          : BufferCoord{first, offset - starts[first]};
        return {lines.data(), (int)lines.size(), coord};
    }

    int offset(const BufferIterator& it) const
    {
        const BufferCoord coord = it.coord();
        return (int)coord.line >= (int)lines.size() ? starts.back()
                                                    : starts[(int)coord.line] + (int)coord.column;
    }

    std::vector<StringDataPtr> lines;
    std::vector<int> starts;
};

// Whether `text` is well-formed UTF-8: over stray bytes, where the code
// point steps join bytes across a line end, the two forms may see different
// characters.
bool well_formed(StringView text)
{
    for (const char* it = text.begin(); it != text.end();)
    {
        const auto lead = (unsigned char)*it;
        const int size = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
        if (size == 0 or text.end() - it < size) return false;
        for (int i = 1; i < size; ++i)
            if (((unsigned char)it[i] & 0xC0) != 0x80) return false;
        it += size;
    }
    return true;
}

// The first match's ends over both forms of the text, or a trap.
void compare(const MatchResults<const char*>& flat, bool flat_found,
             const MatchResults<BufferIterator>& lines, bool lines_found, const char* begin,
             const Lines& text)
{
    if (flat_found != lines_found) __builtin_trap();
    if (not flat_found) return;
    if (text.offset(lines[0].first) != flat[0].first - begin or
        text.offset(lines[0].second) != flat[0].second - begin)
        __builtin_trap();
}

} // namespace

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

        if (not well_formed(StringView{begin, end})) return 0;
        const Lines text{StringView{begin, end}};
        if (text.lines.empty()) return 0;
        MatchResults<BufferIterator> line_res;
        const int size_int = (int)(end - begin);
        // From the start, and from the middle to the end with its flags.
        for (int from : {0, size_int / 2})
        {
            const auto run_flags = from ? RegexExecFlags::NotInitialNull : RegexExecFlags::None;
            if (forward)
            {
                const bool found =
                    regex_search(begin + from, end, begin, end, res, re, run_flags);
                compare(res, found, line_res,
                        regex_search(text.at(from), text.at(size_int), text.at(0),
                                     text.at(size_int), line_res, re, run_flags),
                        begin, text);
            }
            if (backward)
            {
                const bool found = regex_search<const char*, RegexMode::Backward>(
                    begin, end - from, begin, end, res, re, run_flags);
                compare(res, found, line_res,
                        regex_search<BufferIterator, RegexMode::Backward>(
                            text.at(0), text.at(size_int - from), text.at(0), text.at(size_int),
                            line_res, re, run_flags),
                        begin, text);
            }
        }
    }
    catch (const regex_error&)
    {
    }
    return 0;
}
