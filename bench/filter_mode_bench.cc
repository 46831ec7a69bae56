// Filter mode on many files: `jex -f 'sfoo<ret>cbar<esc>'` (every "foo" of the
// whole file replaced, the file written back) on 10,000 files of 100 MB in all,
// beside `sed -i 's/foo/bar/g'` on the same files; both started through
// peer_runner for their wall time and peak resident memory, and their outputs
// compared byte for byte. The files are lines of the C headers with "foo" in
// every fifth one, 1 to 17 KB each (many small files: the per-file cost
// dominates) and one of 8 MB, which sets the memory a file-by-file filter
// needs. A run on one small file gives the editor's own base memory.
// Aims: at most twice sed's time; peak memory about the largest file's size.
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

// tool 0: jex, 1: sed.
void run_tool(benchmark::State& state, int tool)
{
    const std::string dir = tool == 0 ? "jex" : "sed";
    long peak = 0;
    double total = 0;
    for (auto _ : state)
    {
        const std::vector<std::string> files = fresh_copy(dir);
        std::vector<std::string> argv;
        if (tool == 0)
            argv = {JEX_PROGRAM, "-f", "sfoo<ret>cbar<esc>"};
        else
            argv = {"sed", "-i", "s/foo/bar/g"};
        argv.insert(argv.end(), files.begin(), files.end());
        double seconds;
        long iteration_peak;
        if (not process_runner::run_child(state, argv, seconds, iteration_peak)) break;
        state.SetIterationTime(seconds);
        total += seconds;
        peak = std::max(peak, iteration_peak);
    }
    if (state.iterations() > 0)
    {
        g_seconds[tool] = total / (double)state.iterations();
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

} // namespace

int main(int argc, char** argv)
{
    char dir_template[] = "/tmp/filter_mode_bench.XXXXXX";
    const char* tmp = mkdtemp(dir_template);
    if (not tmp) return 1;
    g_dir = tmp;
    if (not make_files())
    {
        fprintf(stderr, "not enough header text under /usr/include\n");
        fs::remove_all(g_dir);
        return 1;
    }

    for (auto [name, function] : {std::pair{"filter_10k_files_100MB/jex", &jex_filter},
                                  std::pair{"filter_10k_files_100MB/sed", &sed_filter},
                                  std::pair{"filter_one_1KB_file/jex", &jex_one_file}})
        benchmark::RegisterBenchmark(name, function)->UseManualTime()->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    int status = 0;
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
