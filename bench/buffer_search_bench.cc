// Searching a 100 MB buffer of real text (the headers under /usr/include,
// repeated) for a match at its far end and for one that is not there,
// forwards and backwards, in MB/s, beside the engine on the same bytes as
// one string and `grep -c` on them as a file. The needle is the first and
// the last line: a forward search starts after the first, a backward one
// ends before the last, so each crosses the whole text.
//
// Why each pattern is hard: a literal (a scan for its bytes, line by line
// in a buffer); a class of word characters before the needle (a start map
// that matches almost every byte, so the search rests on a required byte).
//
// JEX_BUFFER_SEARCH_BENCH_MB sets the size of the text (default 100).
#include "buffer.hh"
#include "builtin_options.hh"
#include "regex.hh"
#include "scope.hh"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

using namespace Jexmire;
namespace fs = std::filesystem;

namespace
{

const char needle_line[] = "zq_needle_qz\n";

const std::string& text()
{
    static const std::string text = []
    {
        size_t target_mb = 100;
        if (const char* env = std::getenv("JEX_BUFFER_SEARCH_BENCH_MB"))
            target_mb = std::max(1, std::atoi(env));
        std::string base;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator{"/usr/include", ec};
             it != fs::recursive_directory_iterator{} and base.size() < (32u << 20);
             it.increment(ec))
        {
            if (ec or not it->is_regular_file(ec)) continue;
            std::ifstream file{it->path(), std::ios::binary};
            base.append(std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{});
        }
        if (base.empty()) base = "no text found\n";
        if (base.back() != '\n') base += '\n';
        std::string text = needle_line;
        while (text.size() < (target_mb << 20)) text += base;
        return text + needle_line;
    }();
    return text;
}

// The global scope with the built-in options.
struct BufferScope
{
    BufferScope() { register_options(); }
    GlobalScope global;
};

Buffer& buffer()
{
    static BufferScope scope;
    static Buffer buffer{"*search*", Buffer::Flags::NoUndo | Buffer::Flags::NoHooks,
                         []
                         {
                             // Packed back to back, as the lines of an opened file are.
                             BufferLines lines;
                             const std::string& content = text();
                             StringData::Packer packer{content.size(),
                                                       size_t(std::count(content.begin(),
                                                                         content.end(), '\n'))};
                             for (size_t start = 0; start < content.size();)
                             {
                                 const size_t end = content.find('\n', start) + 1;
                                 lines.push_back(packer.create(
                                     StringView{content.data() + start, content.data() + end}, {}));
                                 start = end;
                             }
                             return lines;
                         }()};
    return buffer;
}

// Made by the first grep row, removed at exit.
std::string g_text_path;

const std::string& text_file()
{
    if (g_text_path.empty())
    {
        std::string path = (fs::temp_directory_path() / "jex-buffer-search-XXXXXX").string();
        const int fd = mkstemp(path.data());
        if (fd == -1) return g_text_path;
        close(fd);
        std::ofstream{path, std::ios::binary} << text();
        g_text_path = path;
    }
    return g_text_path;
}

struct Pattern
{
    const char* name;
    const char* found;   // matches the needle lines only
    const char* missing; // matches nothing
    const char* grep_flag;
};

const Pattern patterns[] = {
    {"literal", "zq_needle_qz", "zq_needle_absent", "-F"},
    {"word_class", "\\w+_needle_qz", "\\w+_absent_qz", "-E"},
};

enum class Where
{
    Buffer,
    Flat
};

// One search from one end of the text towards the other; `found` tells
// whether the far needle line is what it must find.
void search(benchmark::State& state, const Pattern& pattern, bool found, bool forward, Where where)
{
    const char* source = found ? pattern.found : pattern.missing;
    const Regex re{source, RegexCompileFlags::Optimize | RegexCompileFlags::Backward};
    const std::string& flat = text();
    const ByteCount needle{int(sizeof(needle_line) - 1)};
    const Buffer& buf = buffer();
    bool matched = false;
    for (auto _ : state)
    {
        if (where == Where::Buffer)
        {
            MatchResults<BufferIterator> results;
            const BufferIterator begin = buf.begin(), end = buf.end();
            matched = forward ? regex_search(begin + needle, end, begin, end, results, re)
                              : regex_search<BufferIterator, RegexMode::Backward>(
                                    begin, end - needle, begin, end, results, re);
        }
        else
        {
            const char* begin = flat.data();
            const char* end = begin + flat.size();
            MatchResults<const char*> results;
            matched = forward ? regex_search(begin + int(needle), end, begin, end, results, re)
                              : regex_search<const char*, RegexMode::Backward>(
                                    begin, end - int(needle), begin, end, results, re);
        }
    }
    if (matched != found) state.SkipWithError("the search did not find what it should");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(flat.size()));
}

void grep_count(benchmark::State& state, const Pattern& pattern, bool found)
{
    const std::string& path = text_file();
    if (path.empty()) return state.SkipWithError("no temporary file");
    const std::string command = std::string{"grep -c "} + pattern.grep_flag + " '" +
                                (found ? pattern.found : pattern.missing) + "' " + path +
                                " > /dev/null";
    for (auto _ : state)
        if (WEXITSTATUS(system(command.c_str())) != (found ? 0 : 1))
        {
            state.SkipWithError("grep did not find what it should");
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text().size()));
}

[[maybe_unused]] const int registered = []
{
    std::setlocale(LC_ALL, "C.UTF-8");
    for (auto& pattern : patterns)
        for (bool found : {true, false})
        {
            const std::string suffix =
                std::string{"/"} + pattern.name + (found ? "/far_match" : "/none");
            for (bool forward : {true, false})
            {
                const std::string direction = forward ? "forward" : "backward";
                benchmark::RegisterBenchmark(("buffer/" + direction + suffix).c_str(), search,
                                             pattern, found, forward, Where::Buffer)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(("flat/" + direction + suffix).c_str(), search,
                                             pattern, found, forward, Where::Flat)
                    ->Unit(benchmark::kMillisecond);
            }
            benchmark::RegisterBenchmark(("grep_c" + suffix).c_str(), grep_count, pattern, found)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    return 0;
}();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (not g_text_path.empty()) fs::remove(g_text_path);
}
