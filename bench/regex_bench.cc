// Search throughput of the regex engine on real text (license texts and the
// system headers, concatenated and repeated), beside RE2, PCRE2 without and
// with JIT, and std::regex, in MB/s. Each row counts every match of a pattern
// through the whole text, forwards (and backwards for this engine, which is
// the only one that searches backwards).
//
// JEX_REGEX_BENCH_MB sets the size of the text (default 100); std::regex runs
// on a 256 KiB slice and the backtracking engines on a 16 KiB slice for the
// pathological pattern, as they are far slower there.
//
// Beside the text rows: `(a|a)*b` over a run of `a` (a shape whose threads
// all collide), and 5000 groups over 1 KiB of `a` with and without captures
// (the "regex_bytes" counter holds what the machine kept for its threads).
//
// The buffer rows search the same text held as buffer lines. The aim, within
// 10% of the string rows, is not reached: on 100 MB of C headers buffer time
// over string time was 1.2x to 1.3x forwards for a literal and ten words,
// 1.15x to 1.2x for a thousand words, 1.3x to 1.6x for the e-mail, lookbehind
// and nested-repeat patterns, 1.7x to 1.9x for a caseless word; backwards 1.4x
// to 2x (a thousand words 1.2x). Each line is a shared string block with an
// 8-byte header before its text and a NUL after it, so the lines take 1.27x
// the bytes of their text here (39 bytes a line on average), and the scans
// are bound by the bytes they compare: a rare literal cannot come closer than
// about 1.2x. Rows with many matches (lookbehind: 348k) also pay per match for
// starting the search at a buffer position.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include "buffer_iterator.hh"
#include "regex.hh"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

const std::string& corpus()
{
    static const std::string text = []
    {
        size_t target_mb = 100;
        if (const char* env = std::getenv("JEX_REGEX_BENCH_MB"))
            target_mb = std::max(1, std::atoi(env));
        const size_t target = target_mb << 20;

        std::string base;
        for (const char* root : {"/usr/share/common-licenses", "/usr/include"})
        {
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator{root, ec};
                 it != std::filesystem::recursive_directory_iterator{} and
                 base.size() < (32u << 20);
                 it.increment(ec))
            {
                if (ec or not it->is_regular_file(ec)) continue;
                std::ifstream file{it->path(), std::ios::binary};
                base.append(std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{});
            }
        }
        if (base.empty()) base = "no text found\n";
        std::string text;
        text.reserve(target + base.size());
        while (text.size() < target) text += base;
        text.resize(target);
        text.back() = '\n';
        return text;
    }();
    return text;
}

struct Pattern
{
    const char* name;
    const char* source;     // this engine, PCRE2 and RE2
    const char* ecmascript; // std::regex, or null when it has no such syntax
    bool caseless;          // for the peers that take case folding as an option
    bool pathological;
};

// Why each is hard: a rare literal (a pure byte scan); a word in any case
// (two start bytes); ten words at once (a start map of many bytes); a shape
// with leading word characters (starts almost everywhere); a lookbehind;
// nested alternatives that backtracking explores exponentially.
const Pattern patterns[] = {
    {"literal", "Copyright", "Copyright", false, false},
    {"caseless_word", "(?i)software", "software", true, false},
    {"ten_words", "int|char|void|struct|return|const|static|unsigned|define|include",
     "int|char|void|struct|return|const|static|unsigned|define|include", false, false},
    {"email", "\\w+@\\w+\\.\\w+", "\\w+@\\w+\\.\\w+", false, false},
    {"lookbehind", "(?<=#)define", nullptr, false, false},
    {"pathological", "(?:\\w|\\w\\w)+!", "(?:\\w|\\w\\w)+!", false, true},
    {"thousand_words", nullptr, nullptr, false, false},
};

// A thousand distinct words of the text (its first ones of four letters or
// more), as one alternation: a start map of many bytes and a large program.
const char* thousand_words()
{
    static const std::string source = []
    {
        const std::string& text = corpus();
        std::vector<std::string> words;
        std::string word;
        for (size_t i = 0; i <= text.size() and words.size() < 1000; ++i)
        {
            const char c = i < text.size() ? text[i] : ' ';
            if ((c >= 'a' and c <= 'z') or (c >= 'A' and c <= 'Z'))
            {
                word += c;
                continue;
            }
            if (word.size() >= 4 and std::find(words.begin(), words.end(), word) == words.end())
                words.push_back(word);
            word.clear();
        }
        std::string source;
        for (auto& w : words) source += (source.empty() ? "" : "|") + w;
        return source;
    }();
    return source.c_str();
}

const char* source_of(const Pattern& pattern)
{
    return pattern.source ? pattern.source : thousand_words();
}

size_t slice_for(const Pattern& pattern, bool backtracking)
{
    return backtracking and pattern.pathological ? std::min<size_t>(corpus().size(), 16 << 10)
                                                 : corpus().size();
}

void report(benchmark::State& state, size_t bytes, size_t matches)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["matches"] = double(matches);
}

// Walks every match of re over the whole corpus, held from begin to end.
// Out of line, so that a profile can take it alone.
template <RegexMode mode, typename Iterator>
[[gnu::noinline]] void count_matches(benchmark::State& state, const Regex& re, Iterator begin, Iterator end)
{
    size_t matches = 0;
    for (auto _ : state)
    {
        matches = 0;
        for (auto& match : RegexIterator<Iterator, mode>{begin, end, re})
            benchmark::DoNotOptimize(match), ++matches;
    }
    report(state, corpus().size(), matches);
}

void jex_forward(benchmark::State& state, const Pattern& pattern)
{
    Regex re{source_of(pattern), RegexCompileFlags::Optimize};
    const char* begin = corpus().data();
    count_matches<RegexMode::Forward>(state, re, begin, begin + corpus().size());
}

void jex_backward(benchmark::State& state, const Pattern& pattern)
{
    Regex re{source_of(pattern), RegexCompileFlags::Optimize | RegexCompileFlags::Backward |
                                     RegexCompileFlags::NoForward};
    const char* begin = corpus().data();
    count_matches<RegexMode::Backward>(state, re, begin, begin + corpus().size());
}

// The same text held as buffer lines, walked through buffer iterators.
const std::vector<StringDataPtr>& corpus_lines()
{
    static const std::vector<StringDataPtr> lines = []
    {
        // Packed back to back, as the lines of an opened file are.
        std::vector<StringDataPtr> lines;
        const std::string& text = corpus();
        StringData::Packer packer{text.size(), size_t(std::count(text.begin(), text.end(), '\n')) + 1};
        for (size_t start = 0; start < text.size();)
        {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            lines.push_back(packer.create(StringView{text.data() + start, text.data() + end}, {}));
            start = end;
        }
        return lines;
    }();
    return lines;
}

void jex_buffer(benchmark::State& state, const Pattern& pattern, RegexMode mode)
{
    const std::vector<StringDataPtr>& lines = corpus_lines();
    const LineCount count{int(lines.size())};
    BufferIterator begin{lines.data(), count, {0, 0}};
    BufferIterator end{lines.data(), count, {count, 0}};
    if (mode == RegexMode::Forward)
    {
        Regex re{source_of(pattern), RegexCompileFlags::Optimize};
        count_matches<RegexMode::Forward>(state, re, begin, end);
    }
    else
    {
        Regex re{source_of(pattern), RegexCompileFlags::Optimize | RegexCompileFlags::Backward |
                                         RegexCompileFlags::NoForward};
        count_matches<RegexMode::Backward>(state, re, begin, end);
    }
}

void re2_forward(benchmark::State& state, const Pattern& pattern)
{
    RE2 re{source_of(pattern)};
    if (not re.ok()) return state.SkipWithError(re.error().c_str());
    const std::string& text = corpus();
    size_t matches = 0;
    for (auto _ : state)
    {
        matches = 0;
        size_t pos = 0;
        re2::StringPiece match;
        while (pos <= text.size() and re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1))
        {
            ++matches;
            const size_t match_end = size_t(match.data() - text.data()) + match.size();
            pos = match.empty() ? match_end + 1 : match_end;
        }
    }
    report(state, text.size(), matches);
}

void pcre_forward(benchmark::State& state, const Pattern& pattern, bool jit)
{
    int error;
    PCRE2_SIZE offset;
    const std::string source = source_of(pattern);
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                     PCRE2_DOTALL | PCRE2_MULTILINE, &error, &offset, nullptr);
    if (jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    const size_t size = slice_for(pattern, true);
    auto subject = reinterpret_cast<PCRE2_SPTR>(corpus().data());
    size_t matches = 0;
    size_t failures = 0;
    for (auto _ : state)
    {
        matches = 0;
        failures = 0;
        size_t pos = 0;
        while (pos <= size)
        {
            int rc = pcre2_match(code, subject, size, pos, 0, data, nullptr);
            if (rc == PCRE2_ERROR_NOMATCH) break;
            auto* ovector = pcre2_get_ovector_pointer(data);
            if (rc < 0)
            {
                ++failures; // match limit: skip one position
                ++pos;
                continue;
            }
            ++matches;
            pos = ovector[1] == ovector[0] ? ovector[1] + 1 : ovector[1];
        }
    }
    report(state, size, matches);
    state.counters["limit_errors"] = double(failures);
    pcre2_match_data_free(data);
    pcre2_code_free(code);
}

void std_regex_forward(benchmark::State& state, const Pattern& pattern)
{
    if (not pattern.ecmascript)
        return state.SkipWithError("no such pattern in ECMAScript std::regex");
    auto flags = std::regex::ECMAScript | std::regex::optimize;
    if (pattern.caseless) flags |= std::regex::icase;
    std::regex re{pattern.ecmascript, flags};
    const size_t size = pattern.pathological ? slice_for(pattern, true)
                                             : std::min<size_t>(corpus().size(), 256 << 10);
    const char* begin = corpus().data();
    size_t matches = 0;
    for (auto _ : state)
    {
        matches = 0;
        for (std::cregex_iterator it{begin, begin + size, re}, end; it != end; ++it) ++matches;
    }
    report(state, size, matches);
}

// `(a|a)*b` over 1 MiB of `a`: no match, every thread collides with another.
const std::string& a_run(size_t size)
{
    static std::string text;
    if (text.size() != size) text.assign(size, 'a');
    return text;
}

void jex_colliding(benchmark::State& state, RegexMode direction)
{
    const std::string& text = a_run(1 << 20);
    const char* begin = text.data();
    if (direction == RegexMode::Forward)
        count_matches<RegexMode::Forward>(state, Regex{"(a|a)*b"}, begin, begin + text.size());
    else
        count_matches<RegexMode::Backward>(
            state, Regex{"(a|a)*b", RegexCompileFlags::Backward | RegexCompileFlags::NoForward},
            begin, begin + text.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void re2_colliding(benchmark::State& state)
{
    const std::string& text = a_run(1 << 20);
    RE2 re{"(a|a)*b"};
    for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(text, re));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// `(a)` (or `(?:a)`) 5000 times then `x`, searched through 1 KiB of `a`:
// a thousand threads live at once, each writing its groups.
void jex_many_groups(benchmark::State& state, bool captures)
{
    std::string source;
    for (int i = 0; i < 5000; ++i) source += captures ? "(a)" : "(?:a)";
    source += "x";
    const Regex re{StringView{source.data(), source.data() + source.size()}};
    const std::string text(1024, 'a');
    const char* begin = text.data();
    size_t kept = 0;
    for (auto _ : state)
    {
        const size_t before = memory_stats[size_t(MemoryDomain::Regex)].allocated_bytes;
        RegexIterator<const char*> it{begin, begin + text.size(), re};
        for (auto& match : it) benchmark::DoNotOptimize(match);
        kept = memory_stats[size_t(MemoryDomain::Regex)].allocated_bytes - before;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["regex_bytes"] = double(kept);
}

void register_shape_rows()
{
    benchmark::RegisterBenchmark("jex/forward/colliding", jex_colliding, RegexMode::Forward)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("jex/backward/colliding", jex_colliding, RegexMode::Backward)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("re2/forward/colliding", re2_colliding)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("jex/forward/many_groups", jex_many_groups, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("jex/forward/many_groups_uncaptured", jex_many_groups, false)
        ->Unit(benchmark::kMillisecond);
}

[[maybe_unused]] const int registered = []
{
    std::setlocale(LC_ALL, "C.UTF-8");
    for (auto& pattern : patterns)
    {
        const std::string name = pattern.name;
        benchmark::RegisterBenchmark(("jex/forward/" + name).c_str(), jex_forward, pattern)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("jex/backward/" + name).c_str(), jex_backward, pattern)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("jex/buffer_forward/" + name).c_str(), jex_buffer,
                                     pattern, RegexMode::Forward)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("jex/buffer_backward/" + name).c_str(), jex_buffer,
                                     pattern, RegexMode::Backward)
            ->Unit(benchmark::kMillisecond);
        if (std::string{source_of(pattern)}.find("(?<") == std::string::npos)
            benchmark::RegisterBenchmark(("re2/forward/" + name).c_str(), re2_forward, pattern)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("pcre2/forward/" + name).c_str(), pcre_forward, pattern,
                                     false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("pcre2_jit/forward/" + name).c_str(), pcre_forward, pattern,
                                     true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("std_regex/forward/" + name).c_str(), std_regex_forward,
                                     pattern)
            ->Unit(benchmark::kMillisecond);
    }
    register_shape_rows();
    return 0;
}();

} // namespace

BENCHMARK_MAIN();
