// Filter mode on many files: `jex -f 'sfoo<ret>cbar<esc>'` (every "foo" of the
// whole file replaced, the file written back) on 10,000 files of 100 MB in all,
// beside `sed -i 's/foo/bar/g'` on the same files; both started through
// peer_runner for their wall time and peak resident memory, and their outputs
// compared byte for byte. The files are lines of the C headers with "foo" in
// every fifth one, 1 to 17 KB each (many small files: the per-file cost
// dominates) and one of 8 MB, which sets the memory a file-by-file filter
// needs. A run on one small file gives the editor's own base memory.
// Aims: at most twice sed's time; peak memory about the largest file's size.
//
// Then the same keys on one file holding 1,000,000 (and 100,000) "foo", two
// on each line of 26 bytes (13 MB at 1M): every key acts on a million
// selections. Beside `sed -i 's/foo/bar/g'` and `vim -u NONE -es -c
// '%s/foo/bar/g' -c wq`, each output compared with the expected text. Times
// are of the program alone (a fresh copy is made before each run). Aims:
// within twice sed's time and below vim's, peak memory at most vim's, and
// the 1M run at most 12 times the 100k one.
//
// Then one line of minified JSON, an object of 40,001 (and 160,001) members
// "kNNNNNN":N (0.64 and 2.5 MB), with `s,<ret>a <esc>`: a space after each
// of its 40,000 (160,000) commas, every edit on the same line. Beside `sed
// -i 's/,/, /g'` and vim's '%s/,/, /g', outputs compared with the expected
// text. Aims: the 160k run at most 6 times the 40k one (linear in the
// commas), at most 3 times sed's time and below vim's.
#include "process_runner.hh"
#include "header_files.hh"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

constexpr int file_count = 10000;
constexpr size_t total_size = 100 * 1000 * 1000;
constexpr size_t largest_size = 8 * 1000 * 1000;

std::string g_dir;
std::vector<std::string> g_names;
size_t g_largest = 0;
double g_seconds[2];
long g_peak_kib[2];
long g_base_kib = 0;

std::string path(const std::string& name) { return g_dir + "/" + name; }

// Lines of the headers, "foo" added to every fifth, at least `size` bytes.
std::string text(size_t size)
{
    std::string text;
    text.reserve(size + 1024 * 1024);
    size_t line = 0;
    while (text.size() < size)
        for (auto& file : header_files())
        {
            std::ifstream in{file, std::ios::binary};
            for (std::string content; std::getline(in, content);)
            {
                if (content.find('\0') != std::string::npos) continue;
                if (line++ % 5 == 0) content += " /* foo */";
                text += content;
                text += '\n';
            }
            if (text.size() >= size) break;
        }
    return text;
}

// The originals under "orig/", sizes from a fixed sequence, cut at line ends.
bool make_files()
{
    const std::string corpus = text(total_size + 1024 * 1024);
    fs::create_directories(path("orig"));
    const size_t small_total = total_size - largest_size;
    const size_t mean = small_total / (file_count - 1);
    uint32_t seed = 12345;
    size_t offset = 0;
    for (int i = 0; i < file_count; ++i)
    {
        seed = seed * 1103515245 + 12345;
        // 1 KB to about twice the mean less 1 KB, so that the mean holds.
        size_t size = i == file_count / 2 ? largest_size : 1000 + (seed >> 8) % (2 * (mean - 1000));
        if (offset + size >= corpus.size()) offset = 0;
        const size_t end = corpus.find('\n', offset + size);
        if (end == std::string::npos) return false;
        size = end + 1 - offset;
        char name[16];
        snprintf(name, sizeof name, "%05d", i);
        g_names.push_back(name);
        std::ofstream{path("orig/") + name, std::ios::binary}.write(corpus.data() + offset,
                                                                     (std::streamsize)size);
        g_largest = std::max(g_largest, size);
        offset += size;
    }
    return true;
}

// A fresh copy of the originals in `dir`; the file paths to give the tools.
std::vector<std::string> fresh_copy(const std::string& dir)
{
    fs::remove_all(path(dir));
    fs::create_directories(path(dir));
    std::vector<std::string> files;
    for (auto& name : g_names)
    {
        files.push_back(path(dir + "/" + name));
        fs::copy_file(path("orig/" + name), files.back());
    }
    return files;
}

// One run of the command `next_argv()` returns (it also makes the run's fresh
// files) per iteration; the mean time and the peak of the runs made. False
// when none was.
template <typename NextArgv>
bool timed_runs(benchmark::State& state, NextArgv next_argv, double& mean_seconds, long& peak)
{
    double total = 0;
    peak = 0;
    for (auto _ : state)
    {
        const std::vector<std::string> argv = next_argv();
        double seconds;
        long iteration_peak;
        if (not process_runner::run_child(state, argv, seconds, iteration_peak)) break;
        state.SetIterationTime(seconds);
        total += seconds;
        peak = std::max(peak, iteration_peak);
    }
    if (state.iterations() == 0) return false;
    mean_seconds = total / (double)state.iterations();
    return true;
}

// tool 0: jex, 1: sed.
void run_tool(benchmark::State& state, int tool)
{
    const std::string dir = tool == 0 ? "jex" : "sed";
    long peak = 0;
    double mean = 0;
    const bool ran = timed_runs(
        state,
        [&]
        {
            const std::vector<std::string> files = fresh_copy(dir);
            std::vector<std::string> argv;
            if (tool == 0)
                argv = {JEX_PROGRAM, "-f", "sfoo<ret>cbar<esc>"};
            else
                argv = {"sed", "-i", "s/foo/bar/g"};
            argv.insert(argv.end(), files.begin(), files.end());
            return argv;
        },
        mean, peak);
    if (ran)
    {
        g_seconds[tool] = mean;
        g_peak_kib[tool] = peak;
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)total_size);
    state.counters["peak_MiB"] = peak / 1024.0;
}

void jex_filter(benchmark::State& state) { run_tool(state, 0); }
void sed_filter(benchmark::State& state) { run_tool(state, 1); }

// The editor on one 1 KB file: its memory with almost no text.
void jex_one_file(benchmark::State& state)
{
    long peak = 0;
    for (auto _ : state)
    {
        fs::copy_file(path("orig/" + g_names[0]), path("one"), fs::copy_options::overwrite_existing);
        double seconds;
        if (not process_runner::run_child(state, {JEX_PROGRAM, "-f", "sfoo<ret>cbar<esc>", path("one")},
                                          seconds, peak))
            break;
        state.SetIterationTime(seconds);
    }
    g_base_kib = peak;
    state.counters["peak_MiB"] = peak / 1024.0;
}

// The number of files whose bytes differ between the two outputs.
int differing_files()
{
    int differ = 0;
    for (auto& name : g_names)
    {
        std::ifstream a{path("jex/" + name), std::ios::binary}, b{path("sed/" + name), std::ios::binary};
        std::stringstream sa, sb;
        sa << a.rdbuf();
        sb << b.rdbuf();
        if (sa.str() != sb.str()) ++differ;
    }
    return differ;
}

// --- one file, many selections ---------------------------------------------

enum class Tool
{
    Jex,
    Sed,
    Vim
};
constexpr int tool_count = 3;
constexpr const char* tool_names[tool_count] = {"jex", "sed", "vim"};

struct ManyResult
{
    double seconds = 0;
    long peak_kib = 0;
    bool identical = false;
};
// By match count index (0: 100k, 1: 1M) and tool.
ManyResult g_many[2][tool_count];

// Two matches per line: "NNNNNN a foo bb foo ccccc" and its newline, 26 bytes.
std::string many_matches_text(long matches, const char* word)
{
    std::string text;
    text.reserve((size_t)matches / 2 * 26);
    char line[64];
    for (long i = 0; i < matches / 2; ++i)
    {
        snprintf(line, sizeof line, "%06ld a %s bb %s ccccc\n", i % 1000000, word, word);
        text += line;
    }
    return text;
}

std::string read_file(const std::string& file)
{
    std::ifstream in{file, std::ios::binary};
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Times `tool` editing a fresh copy of `source` (made from `text` when
// missing) with the arguments `args_of` gives for the copy, records the time,
// the peak and whether the output is `expected` in `result`.
void timed_edit(benchmark::State& state, Tool tool, const std::string& source,
                const std::string& text,
                std::vector<std::string> (*args_of)(Tool, const std::string&),
                const std::string& expected, long selections, ManyResult& result)
{
    if (not fs::exists(source)) std::ofstream{source, std::ios::binary} << text;
    const std::string copy = source + "." + tool_names[(int)tool];
    const std::vector<std::string> argv = args_of(tool, copy);
    long peak = 0;
    const bool ran = timed_runs(
        state,
        [&]
        {
            fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
            return argv;
        },
        result.seconds, peak);
    if (ran)
    {
        result.peak_kib = peak;
        result.identical = read_file(copy) == expected;
    }
    fs::remove(copy);
    state.counters["selections"] = (double)selections;
    state.counters["peak_MiB"] = peak / 1024.0;
}

std::vector<std::string> many_matches_args(Tool tool, const std::string& copy)
{
    switch (tool)
    {
    case Tool::Jex: return {JEX_PROGRAM, "-f", "sfoo<ret>cbar<esc>", copy};
    case Tool::Sed: return {"sed", "-i", "s/foo/bar/g", copy};
    case Tool::Vim: return {"vim", "-u", "NONE", "-es", "-c", "%s/foo/bar/g", "-c", "wq", copy};
    }
    return {};
}

void many_matches(benchmark::State& state, Tool tool)
{
    const long matches = state.range(0);
    timed_edit(state, tool, path("many_" + std::to_string(matches)),
               many_matches_text(matches, "foo"), many_matches_args,
               many_matches_text(matches, "bar"), matches,
               g_many[matches >= 1000000 ? 1 : 0][(int)tool]);
}

void jex_many(benchmark::State& state) { many_matches(state, Tool::Jex); }
void sed_many(benchmark::State& state) { many_matches(state, Tool::Sed); }
void vim_many(benchmark::State& state) { many_matches(state, Tool::Vim); }

// Prints the aims of the rows of `rows` (two sizes named by `sizes`) that
// ran: time beside sed at most `sed_aim`, below vim, and with `memory_aim`
// a peak at most vim's; then the growth from the small size to the large one
// against `growth_aim`. False when an output differs.
bool report_rows(const ManyResult (&rows)[2][tool_count], const char* what,
                 const char* const (&sizes)[2], double sed_aim, bool memory_aim,
                 double growth_aim)
{
    bool identical = true;
    for (int size = 0; size < 2; ++size)
    {
        const ManyResult* row = rows[size];
        if (row[0].seconds <= 0) continue;
        std::string outputs;
        for (int tool = 0; tool < tool_count; ++tool)
        {
            if (row[tool].seconds <= 0) continue;
            if (not row[tool].identical) identical = false;
            outputs += std::string{" "} + tool_names[tool] + ":" +
                       (row[tool].identical ? "identical" : "DIFFERS");
        }
        printf("%s, %s: jex %.3f s %.1f MiB", what, sizes[size], row[0].seconds,
               row[0].peak_kib / 1024.0);
        if (row[1].seconds > 0)
            printf(", jex/sed time %.2f (aim at most %g)", row[0].seconds / row[1].seconds,
                   sed_aim);
        if (row[2].seconds > 0)
            printf(", jex/vim time %.2f (aim below 1)", row[0].seconds / row[2].seconds);
        if (row[2].seconds > 0 and memory_aim)
            printf(", peak %.1f MiB beside vim's %.1f MiB (aim at most)", row[0].peak_kib / 1024.0,
                   row[2].peak_kib / 1024.0);
        printf(";%s\n", outputs.c_str());
    }
    if (rows[0][0].seconds > 0 and rows[1][0].seconds > 0)
        printf("jex %s %s/%s time: %.1f (aim at most %g)\n", what, sizes[1], sizes[0],
               rows[1][0].seconds / rows[0][0].seconds, growth_aim);
    return identical;
}

// --- one long line, many selections -------------------------------------

// By comma count index (0: 40k, 1: 160k) and tool.
ManyResult g_long[2][tool_count];

// A JSON object of `commas` + 1 members on one line, `separator` between them.
std::string json_line(long commas, const char* separator)
{
    std::string text = "{";
    text.reserve((size_t)commas * 20);
    char member[64];
    for (long i = 0; i <= commas; ++i)
    {
        snprintf(member, sizeof member, "%s\"k%06ld\":%ld", i == 0 ? "" : separator, i,
                 i * 7 % 100000);
        text += member;
    }
    return text + "}\n";
}

std::vector<std::string> long_line_args(Tool tool, const std::string& copy)
{
    switch (tool)
    {
    case Tool::Jex: return {JEX_PROGRAM, "-f", "s,<ret>a <esc>", copy};
    case Tool::Sed: return {"sed", "-i", "s/,/, /g", copy};
    case Tool::Vim: return {"vim", "-u", "NONE", "-es", "-c", "%s/,/, /g", "-c", "wq", copy};
    }
    return {};
}

void long_line(benchmark::State& state, Tool tool)
{
    const long commas = state.range(0);
    timed_edit(state, tool, path("long_" + std::to_string(commas)), json_line(commas, ","),
               long_line_args, json_line(commas, ", "), commas,
               g_long[commas >= 160000 ? 1 : 0][(int)tool]);
}

void jex_long_line(benchmark::State& state) { long_line(state, Tool::Jex); }
void sed_long_line(benchmark::State& state) { long_line(state, Tool::Sed); }
void vim_long_line(benchmark::State& state) { long_line(state, Tool::Vim); }

} // namespace

int main(int argc, char** argv)
{
    char dir_template[] = "/tmp/filter_mode_bench.XXXXXX";
    const char* tmp = mkdtemp(dir_template);
    if (not tmp) return 1;
    g_dir = tmp;
    // The 100 MB of small files only when a row that uses them may run.
    bool wants_files = true;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--benchmark_filter=", 19) == 0)
            wants_files = strstr(argv[i], "many") == nullptr and strstr(argv[i], "long") == nullptr;
    benchmark::Initialize(&argc, argv);
    if (wants_files and not make_files())
    {
        fprintf(stderr, "not enough header text under /usr/include\n");
        fs::remove_all(g_dir);
        return 1;
    }

    if (wants_files)
        for (auto [name, function] : {std::pair{"filter_10k_files_100MB/jex", &jex_filter},
                                      std::pair{"filter_10k_files_100MB/sed", &sed_filter},
                                      std::pair{"filter_one_1KB_file/jex", &jex_one_file}})
            benchmark::RegisterBenchmark(name, function)->UseManualTime()->Iterations(3)
                ->Unit(benchmark::kMillisecond);
    for (auto [name, function] : {std::pair{"filter_many_matches/jex", &jex_many},
                                  std::pair{"filter_many_matches/sed", &sed_many},
                                  std::pair{"filter_many_matches/vim", &vim_many}})
        benchmark::RegisterBenchmark(name, function)->Arg(100000)->Arg(1000000)
            ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    for (auto [name, function] : {std::pair{"filter_long_line/jex", &jex_long_line},
                                  std::pair{"filter_long_line/sed", &sed_long_line},
                                  std::pair{"filter_long_line/vim", &vim_long_line}})
        benchmark::RegisterBenchmark(name, function)->Arg(40000)->Arg(160000)
            ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    int status = report_rows(g_many, "many matches", {"100k", "1M"}, 2, true, 12) ? 0 : 1;
    if (not report_rows(g_long, "long line", {"40k commas", "160k commas"}, 3, false, 6))
        status = 1;
    if (g_seconds[0] > 0 and g_seconds[1] > 0)
    {
        const int differ = differing_files();
        printf("jex/sed: time %.2f (aim at most 2), peak %.1f MiB beside %.1f MiB (largest file "
               "%.1f MiB, base %.1f MiB); outputs: %s\n",
               g_seconds[0] / g_seconds[1], g_peak_kib[0] / 1024.0, g_peak_kib[1] / 1024.0,
               g_largest / 1048576.0, g_base_kib / 1024.0,
               differ == 0 ? "identical" : (std::to_string(differ) + " files differ").c_str());
        if (differ != 0) status = 1;
    }
    fs::remove_all(g_dir);
    return status;
}
