// Searching a 100 MB buffer of real text (the headers of /usr/include
// repeated; real text has many near-misses for a word search, unlike random
// bytes): the next match forward at the far end, backward at the far start,
// and none at all; every match of a word over the whole buffer; and keeping
// the lines, 2M one-line selections, that hold a word. Each is beside the
// regex engine on the same bytes as one flat string, and the search rows
// beside `grep -c` on the same text in a file. Throughput in MB/s of text.
//
// JEX_SEARCH_BENCH_MB sets the size of the text (default 100).
#include "buffer_manager.hh"
#include "header_files.hh"
#include "buffer_utils.hh"
#include "builtin_options.hh"
#include "context.hh"
#include "event_manager.hh"
#include "input_handler.hh"
#include "regex.hh"
#include "scope.hh"
#include "selectors.hh"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Jexmire;
namespace fs = std::filesystem;

namespace
{

size_t text_size()
{
    const char* env = std::getenv("JEX_SEARCH_BENCH_MB");
    return size_t(env ? std::max(1, std::atoi(env)) : 100) << 20;
}
// Put once at the buffer's end (and start, for the backward search).
constexpr const char* marker = "jexmire_far_marker";

struct World
{
    World()
    {
        register_options();

        const std::vector<fs::path> files = header_files();
        text = std::string{marker} + "\n";
        const size_t size = text_size();
        while (text.size() < size and not files.empty())
            for (auto& file : files)
            {
                std::ifstream in{file, std::ios::binary};
                std::stringstream content;
                content << in.rdbuf();
                text += content.str();
                if (text.size() >= size) break;
            }
        if (text.back() != '\n') text += '\n';
        text += std::string{marker} + "\n";

        char dir[] = "/tmp/jex-search-bench-XXXXXX";
        file = std::string{mkdtemp(dir)} + "/text";
        std::ofstream{file, std::ios::binary} << text;
        // Opened as the editor opens a file: its lines packed back to back.
        buffer = open_file_buffer(file.c_str(), Buffer::Flags::NoUndo);
    }
    ~World()
    {
        fs::remove_all(fs::path{file}.parent_path());
    }

    StringData::Registry registry;
    EventManager events;
    GlobalScope global;
    BufferManager buffers;
    std::string text;
    Buffer* buffer;
    std::string file;
};

World& world()
{
    static World instance;
    return instance;
}

void set_bytes(benchmark::State& state)
{
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)world().text.size());
}

enum Search
{
    ForwardToEnd,
    BackwardToStart,
    NoMatch
};

const char* search_regex(int search)
{
    return search == NoMatch ? "jexmire_absent_marker" : marker;
}

void BM_FindNextMatch(benchmark::State& state)
{
    World& w = world();
    const int search = (int)state.range(0);
    const bool forward = search != BackwardToStart;
    const Regex regex{search_regex(search),
                      forward ? RegexCompileFlags::None
                              : RegexCompileFlags::Backward | RegexCompileFlags::NoForward};
    // From just after the first marker forwards, or just before the last backwards.
    const BufferCoord from = forward ? BufferCoord{1, 0} : BufferCoord{w.buffer->line_count() - 1, 0};
    InputHandler handler{SelectionList{*w.buffer, Selection{from}}, Context::Flags::Draft};
    for (auto _ : state)
    {
        bool wrapped = false;
        try
        {
            benchmark::DoNotOptimize(find_next_match(handler.context(), Selection{from}, regex,
                                                     forward ? RegexMode::Forward
                                                             : RegexMode::Backward,
                                                     wrapped));
        }
        catch (runtime_error&)
        {
        }
    }
    set_bytes(state);
}
BENCHMARK(BM_FindNextMatch)->ArgName("far_fwd0_back1_none2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_FlatSearch(benchmark::State& state)
{
    World& w = world();
    const int search = (int)state.range(0);
    const bool forward = search != BackwardToStart;
    const Regex regex{search_regex(search),
                      forward ? RegexCompileFlags::None
                              : RegexCompileFlags::Backward | RegexCompileFlags::NoForward};
    const char* begin = w.text.data();
    const char* end = begin + w.text.size();
    for (auto _ : state)
    {
        MatchResults<const char*> res;
        if (forward)
            benchmark::DoNotOptimize(regex_search(begin + 1, end, begin, end, res, regex));
        else
            benchmark::DoNotOptimize(regex_search<const char*, RegexMode::Backward>(
                begin, end - strlen(marker) - 1, begin, end, res, regex));
    }
    set_bytes(state);
}
BENCHMARK(BM_FlatSearch)->ArgName("far_fwd0_back1_none2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_GrepCount(benchmark::State& state)
{
    World& w = world();
    const std::string command =
        std::string{"grep -c '"} + search_regex((int)state.range(0)) + "' " + w.file + " > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(system(command.c_str()));
    set_bytes(state);
}
BENCHMARK(BM_GrepCount)->ArgName("far_fwd0_back1_none2")->DenseRange(0, 2, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// "s" with a word over the whole buffer.
void BM_SelectMatchesWord(benchmark::State& state)
{
    World& w = world();
    const Regex regex{"\\bstruct\\b"};
    const Selection whole{{0, 0}, BufferCoordAndTarget{w.buffer->back_coord()}};
    size_t count = 0;
    for (auto _ : state) count = select_matches(*w.buffer, {whole}, regex).size();
    state.counters["matches"] = (double)count;
    set_bytes(state);
}
BENCHMARK(BM_SelectMatchesWord)->Unit(benchmark::kMillisecond);

void BM_FlatWordMatches(benchmark::State& state)
{
    World& w = world();
    const Regex regex{"\\bstruct\\b"};
    const char* begin = w.text.data();
    const char* end = begin + w.text.size();
    size_t count = 0;
    for (auto _ : state)
    {
        count = 0;
        for (auto& match : RegexIterator<const char*>{begin, end, regex})
            count += match[0].first != nullptr;
    }
    state.counters["matches"] = (double)count;
    set_bytes(state);
}
BENCHMARK(BM_FlatWordMatches)->Unit(benchmark::kMillisecond);

void BM_GrepCountWord(benchmark::State& state)
{
    const std::string command = "grep -cw struct " + world().file + " > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(system(command.c_str()));
    set_bytes(state);
}
BENCHMARK(BM_GrepCountWord)->Unit(benchmark::kMillisecond)->UseRealTime();

// "<a-k>" over one selection per line, the first 2M lines: the search each
// selection gets, with its boundary flags, on one machine as `keep` does.
void BM_KeepMatchingLines(benchmark::State& state)
{
    World& w = world();
    const Regex regex{"struct"};
    const Buffer& buffer = *w.buffer;
    const LineCount lines = std::min(buffer.line_count(), LineCount{2'000'000});
    size_t bytes = 0;
    for (LineCount line = 0; line < lines; ++line) bytes += (size_t)(int)buffer[line].length();
    size_t kept = 0;
    for (auto _ : state)
    {
        ThreadedRegexVM<BufferIterator, RegexMode::Forward | RegexMode::Search |
                                            RegexMode::AnyMatch | RegexMode::NoSaves>
            vm{*regex.impl()};
        kept = 0;
        for (LineCount line = 0; line < lines; ++line)
        {
            const BufferCoord begin{line, 0};
            const BufferCoord end{line + 1, 0};
            const auto flags = match_flags(true, false, is_bow(buffer, begin), is_eow(buffer, end));
            const BufferIterator first = buffer.iterator_at(begin);
            const BufferIterator last = buffer.iterator_at(end);
            kept += vm.exec(first, last, first, last, flags, EventManager::handle_urgent_events);
        }
    }
    state.counters["kept"] = (double)kept;
    state.counters["selections"] = (double)(int)lines;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}
BENCHMARK(BM_KeepMatchingLines)->Unit(benchmark::kMillisecond);

// The same searches, line by line, over the same bytes as flat text.
void BM_FlatKeepMatchingLines(benchmark::State& state)
{
    World& w = world();
    const Regex regex{"struct"};
    std::vector<const char*> starts;
    for (size_t start = 0; start < w.text.size() and starts.size() <= 2'000'000;
         start = w.text.find('\n', start) + 1)
        starts.push_back(w.text.data() + start);
    if (starts.size() <= 2'000'000) starts.push_back(w.text.data() + w.text.size());
    const size_t bytes = size_t(starts.back() - starts.front());
    size_t kept = 0;
    for (auto _ : state)
    {
        ThreadedRegexVM<const char*, RegexMode::Forward | RegexMode::Search | RegexMode::AnyMatch |
                                         RegexMode::NoSaves>
            vm{*regex.impl()};
        kept = 0;
        for (size_t i = 0; i + 1 < starts.size(); ++i)
        {
            // The buffer's flags, so that both rows do the same work beside the search.
            const LineCount line{int(i)};
            const auto flags = match_flags(true, false, is_bow(*w.buffer, {line, 0}),
                                           is_eow(*w.buffer, {line + 1, 0}));
            kept += vm.exec(starts[i], starts[i + 1], starts[i], starts[i + 1], flags,
                            EventManager::handle_urgent_events);
        }
    }
    state.counters["kept"] = (double)kept;
    state.counters["selections"] = (double)(starts.size() - 1);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}
BENCHMARK(BM_FlatKeepMatchingLines)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
