// Keys at one selection per line of real text (the headers under
// /usr/include, repeated as needed), swept over 10k, 100k and 1M lines: a
// character typed in insert mode, "w", "d", "u" and "U", each in ms per key
// (wall clock and CPU time) with the process's peak resident set. Every key
// touches every selection, so the cost per key should grow linearly with
// their number. Beside them the same insertion as whole processes: sed
// 's/^/x/' and vim's '%normal Ix'. Then the paste of three values at every
// selection ("<a-p>"), rotating contents ("<a-)>"), copies on the next lines
// ("C") and moves by change number ("<c-k>"); indenting and deindenting
// the whole text (">" and "<" after "%") beside vim's '%>' and '%<'; then the
// object keys at a cursor in the middle of every line (headers and synthetic
// calls with nested brackets and quotes), the nested ones over one
// whole-buffer selection, and vim's '%normal! di(' beside "<a-i>b" then "d".
// Last, a selection on each comma of minified JSON ("%s,<ret>"), on one line
// (100k and 200k commas) and with one member per line (100k): "a", then a
// space or a newline typed after every comma, and "u" and "U" of such a
// pass, each key timed alone; undo and redo should cost no more than the
// pass, and twice the commas about twice the time. Beside them, the line
// modifications a window reads after the undo of a newline typed after every
// other member (so that untouched lines lie between the edited ones), which
// should grow linearly too.
#include "process_runner.hh"
#include "header_files.hh"

#include "buffer.hh"
#include "exception.hh"
#include "builtin_options.hh"
#include "input_handler.hh"
#include "insert_completer.hh"
#include "keys.hh"
#include "line_modification.hh"
#include "register_manager.hh"
#include "scope.hh"
#include "shared_string.hh"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace Jexmire;
namespace fs = std::filesystem;

namespace
{

struct Session
{
    Session()
    {
        register_options();
        // Insert mode would otherwise complete after every character typed,
        // which is not what these keys measure.
        global.options()["completers"].set(InsertCompleterDescList{});
        register_registers();
    }

    StringData::Registry strings;
    GlobalScope global;
    RegisterManager registers;
};

Session& session()
{
    static Session* instance = new Session;
    return *instance;
}

// The first `count` lines of the headers under /usr/include in a stable
// order, repeated as needed: real code with its mix of words and blanks.
const std::vector<std::string>& header_lines(size_t count)
{
    static std::vector<std::string> lines;
    if (lines.size() >= count) return lines;
    const std::vector<fs::path> files = header_files();
    lines.clear();
    while (lines.size() < count and not files.empty())
        for (auto& file : files)
        {
            std::ifstream in{file, std::ios::binary};
            std::string line;
            while (lines.size() < count and std::getline(in, line))
                if (line.find('\0') == std::string::npos) lines.push_back(line + "\n");
            if (lines.size() >= count) break;
        }
    return lines;
}

long peak_kib()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A buffer of `count` lines with a collapsed selection at each line start.
struct Editor
{
    explicit Editor(size_t count)
    {
        session();
        const auto& text = header_lines(count);
        BufferLines lines;
        lines.reserve(count);
        for (size_t i = 0; i < count; ++i) lines.push_back(StringData::create(StringView{text[i].c_str()}));
        buffer = std::make_unique<Buffer>("bench", Buffer::Flags::None, std::move(lines));
        SelectionList::Selections sels;
        sels.reserve(count);
        for (size_t i = 0; i < count; ++i) sels.push_back(Selection{{(int)i, 0}});
        handler = std::make_unique<InputHandler>(SelectionList{*buffer, std::move(sels)});
    }

    // `text` as lines, one selection at its start.
    explicit Editor(const std::string& text)
    {
        session();
        BufferLines lines;
        for (size_t start = 0; start < text.size();)
        {
            const size_t end = text.find('\n', start) + 1;
            lines.push_back(StringData::create(StringView{text.data() + start, text.data() + end}));
            start = end;
        }
        buffer = std::make_unique<Buffer>("bench", Buffer::Flags::None, std::move(lines));
        handler = std::make_unique<InputHandler>(SelectionList{*buffer, Selection{}});
    }

    ~Editor()
    {
        handler.reset();
        buffer.reset();
    }

    void type(const char* keys)
    {
        for (Key key : parse_keys(keys)) handler->handle_key(key);
    }

    std::unique_ptr<Buffer> buffer;
    std::unique_ptr<InputHandler> handler;
};

// The CPU time of this process (user and system): on a shared machine it
// stays what the keys cost when the wall clock does not.
double cpu_seconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

void report(benchmark::State& state, double seconds, double cpu, int keys)
{
    state.counters["ms_per_key"] = seconds * 1000 / keys;
    state.counters["cpu_ms_per_key"] = cpu * 1000 / keys;
    state.counters["selections"] = (double)state.range(0);
    state.counters["peak_MiB"] = peak_kib() / 1024.0;
}

// Times each key of `keys` after `setup`, on a fresh editor per iteration
// made by `make` and readied by `prepare`.
template <typename Make, typename Prepare>
void time_keys_on(benchmark::State& state, Make make, const char* setup, const char* keys,
                  Prepare prepare)
{
    double total = 0, total_cpu = 0;
    int count = 0;
    const auto parsed = parse_keys(keys);
    for (auto _ : state)
    {
        Editor editor = make();
        prepare(editor);
        editor.type(setup);
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        for (Key key : parsed) editor.handler->handle_key(key);
        total_cpu += cpu_seconds() - cpu_start;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        count += (int)parsed.size();
    }
    report(state, total, total_cpu, count);
}

template <typename Prepare>
void time_keys(benchmark::State& state, const char* setup, const char* keys, Prepare prepare)
{
    time_keys_on(state, [&] { return Editor{(size_t)state.range(0)}; }, setup, keys, prepare);
}

void time_keys(benchmark::State& state, const char* setup, const char* keys)
{
    time_keys(state, setup, keys, [](Editor&) {});
}

void type_character(benchmark::State& state)
{
    time_keys(state, "i", "xxxx");
}

void next_word(benchmark::State& state)
{
    time_keys(state, "", "wwww");
}

void erase(benchmark::State& state)
{
    time_keys(state, "", "dddd");
}

void undo(benchmark::State& state)
{
    time_keys(state, "dddd", "uuuu");
}

void redo(benchmark::State& state)
{
    time_keys(state, "dddduuuu", "UUUU");
}

void paste_every_value(benchmark::State& state)
{
    time_keys(state, "", "<a-p>", [](Editor& editor) {
        Vector<String> values{"a", "bc", "d\u00e9"};
        RegisterManager::instance()['"'].set(editor.handler->context(), values);
    });
}

void rotate_contents(benchmark::State& state)
{
    time_keys(state, "", "<a-)><a-)><a-)><a-)>");
}

void copy_on_next_lines(benchmark::State& state)
{
    time_keys(state, "", "CCCC");
}

void move_by_change_number(benchmark::State& state)
{
    time_keys(state, "dddd", "<c-k><c-k><c-k><c-k>");
}

void indent_all(benchmark::State& state)
{
    time_keys(state, "<percent>", "<gt>");
}

void deindent_all(benchmark::State& state)
{
    time_keys(state, "<percent><gt>", "<lt>");
}

// A JSON object of range(0) + 1 members, on one line (range(1) 0) or one
// member per line; each key of `keys` timed after `setup`.
void json_keys(benchmark::State& state, const char* setup, const char* keys)
{
    const long commas = state.range(0);
    const char* separator = state.range(1) == 0 ? "," : ",\n";
    std::string text = "{";
    char member[64];
    for (long i = 0; i <= commas; ++i)
    {
        snprintf(member, sizeof member, "%s\"k%06ld\":%ld", i == 0 ? "" : separator, i,
                 i * 7 % 100000);
        text += member;
    }
    text += "}\n";
    time_keys_on(state, [&] { return Editor{text}; }, setup, keys,
                 [](Editor& editor) { editor.type("<percent>s,<ret>"); });
}

// What a window's line trackers read after the undo of such a pass.
void json_undo_line_modifications(benchmark::State& state)
{
    const long commas = state.range(0);
    const char* separator = state.range(1) == 0 ? "," : ",\n";
    std::string text = "{";
    char member[64];
    for (long i = 0; i <= commas; ++i)
    {
        snprintf(member, sizeof member, "%s\"k%06ld\":%ld", i == 0 ? "" : separator, i,
                 i * 7 % 100000);
        text += member;
    }
    text += "}\n";
    double total = 0;
    size_t modifications = 0;
    for (auto _ : state)
    {
        Editor editor{text};
        // Every other member: lines the pass left alone lie between.
        editor.type("<percent>s[02468],<ret>a<ret><esc>");
        const size_t timestamp = editor.buffer->timestamp();
        editor.type("u");
        const auto start = std::chrono::steady_clock::now();
        modifications = compute_line_modifications(*editor.buffer, timestamp).size();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["line_modifications"] = (double)modifications;
}

void json_enter_append(benchmark::State& state) { json_keys(state, "", "a"); }
void json_type_space(benchmark::State& state) { json_keys(state, "a", "<space>"); }
void json_type_newline(benchmark::State& state) { json_keys(state, "a", "<ret>"); }
void json_undo_pass(benchmark::State& state) { json_keys(state, "a<ret><esc>", "u"); }
void json_redo_pass(benchmark::State& state) { json_keys(state, "a<ret><esc>u", "U"); }

using process_runner::run_child;

// Peers: the same insertion as a whole process, with its peak memory.
std::string write_file(size_t count)
{
    const std::string file = (fs::temp_directory_path() / ("normal_bench_" + std::to_string(count) + ".txt")).string();
    std::ofstream out{file, std::ios::binary | std::ios::trunc};
    const auto& lines = header_lines(count);
    for (size_t i = 0; i < count; ++i) out << lines[i];
    return file;
}

void peer(benchmark::State& state, bool vim, const char* vim_command = "%normal Ix")
{
    const std::string source = write_file((size_t)state.range(0));
    const std::string copy = source + ".copy";
    long peak = 0;
    for (auto _ : state)
    {
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        double seconds;
        const bool ok = vim ? run_child(state, {"vim", "-u", "NONE", "-es", "-c", vim_command, "-c", "x", copy},
                                        seconds, peak)
                            : run_child(state, {"sed", "s/^/x/", copy}, seconds, peak);
        if (not ok) break;
        state.SetIterationTime(seconds);
        state.counters["ms_per_key"] = seconds * 1000;
    }
    state.counters["selections"] = (double)state.range(0);
    state.counters["peak_MiB"] = peak / 1024.0;
    fs::remove(copy);
    fs::remove(source);
}

void sed_insert(benchmark::State& state)
{
    peer(state, false);
}

void vim_insert(benchmark::State& state)
{
    peer(state, true);
}

// ---- objects -------------------------------------------------------------------

// Lines of the headers, or synthetic calls with nested brackets, quotes and
// numbers, each with a collapsed selection at its middle (on a character's
// first byte); or, with `whole`, one selection over the whole buffer.
struct ObjectEditor
{
    ObjectEditor(size_t count, bool synthetic, bool whole)
    {
        session();
        static const std::string call = "f(a, g(b, \"c\\\"d\"), [1.5, -2]);\n";
        BufferLines lines;
        SelectionList::Selections sels;
        for (size_t i = 0; i < count; ++i)
        {
            const std::string& text = synthetic ? call : header_lines(count)[i];
            lines.push_back(StringData::create(StringView{text.c_str()}));
            int column = (int)text.size() / 2;
            while (column > 0 and (text[column] & 0xC0) == 0x80) --column;
            if (not whole) sels.push_back(Selection{{(int)i, column}});
        }
        buffer = std::make_unique<Buffer>("bench", Buffer::Flags::None, std::move(lines));
        if (whole) sels.push_back(Selection{{0, 0}, buffer->back_coord()});
        handler = std::make_unique<InputHandler>(SelectionList{*buffer, std::move(sels)});
    }

    ~ObjectEditor()
    {
        handler.reset();
        buffer.reset();
    }

    std::unique_ptr<Buffer> buffer;
    std::unique_ptr<InputHandler> handler;
};

// ms for the object keys (the menu key and the object's key count as one).
void time_object(benchmark::State& state, const char* keys, bool synthetic, bool whole)
{
    double total = 0, total_cpu = 0;
    int count = 0;
    const auto parsed = parse_keys(keys);
    for (auto _ : state)
    {
        ObjectEditor editor{(size_t)state.range(0), synthetic, whole};
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        for (Key key : parsed)
        {
            try
            {
                editor.handler->handle_key(key);
            }
            catch (runtime_error&)
            {
            }
        }
        total_cpu += cpu_seconds() - cpu_start;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        ++count;
    }
    report(state, total, total_cpu, count);
}

#define OBJECT_BENCH(name, keys, whole)                                                          \
    void name##_headers(benchmark::State& state) { time_object(state, keys, false, whole); }    \
    void name##_synthetic(benchmark::State& state) { time_object(state, keys, true, whole); }

OBJECT_BENCH(inner_parens, "<a-i>b", false)
OBJECT_BENCH(whole_braces, "<a-a>B", false)
OBJECT_BENCH(inner_quotes, "<a-i><dquote>", false)
OBJECT_BENCH(whole_word, "<a-a>w", false)
OBJECT_BENCH(inner_argument, "<a-i>u", false)
OBJECT_BENCH(whole_indent, "<a-a>i", false)
OBJECT_BENCH(nested_parens, "<a-I>b", true)
OBJECT_BENCH(nested_words, "<a-A>w", true)

// The peer: vim erasing the inside of the parentheses around each line's
// first column, as `<a-i>b` then `d` does around each cursor.
void vim_inner_parens(benchmark::State& state)
{
    const std::string source = write_file((size_t)state.range(0));
    const std::string copy = source + ".copy";
    long peak = 0;
    for (auto _ : state)
    {
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        double seconds;
        if (not run_child(state, {"vim", "-u", "NONE", "-es", "-c", "%normal! di(", "-c", "x", copy},
                          seconds, peak))
            break;
        state.SetIterationTime(seconds);
        state.counters["ms_per_key"] = seconds * 1000;
    }
    state.counters["selections"] = (double)state.range(0);
    state.counters["peak_MiB"] = peak / 1024.0;
    fs::remove(copy);
    fs::remove(source);
}

void inner_parens_erase_headers(benchmark::State& state)
{
    time_object(state, "<a-i>bd", false, false);
}

void vim_indent(benchmark::State& state)
{
    peer(state, true, "%>");
}

void vim_deindent(benchmark::State& state)
{
    peer(state, true, "%<");
}

} // namespace

#define OBJECT_SIZES ->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)
BENCHMARK(inner_parens_headers) OBJECT_SIZES;
BENCHMARK(inner_parens_synthetic) OBJECT_SIZES->Arg(100000);
BENCHMARK(whole_braces_headers) OBJECT_SIZES;
BENCHMARK(whole_braces_synthetic) OBJECT_SIZES->Arg(100000);
BENCHMARK(inner_quotes_headers) OBJECT_SIZES;
BENCHMARK(inner_quotes_synthetic) OBJECT_SIZES->Arg(100000);
BENCHMARK(whole_word_headers) OBJECT_SIZES->Arg(100000);
BENCHMARK(whole_word_synthetic) OBJECT_SIZES->Arg(100000);
BENCHMARK(inner_argument_headers) OBJECT_SIZES;
BENCHMARK(inner_argument_synthetic) OBJECT_SIZES->Arg(100000);
BENCHMARK(whole_indent_headers) OBJECT_SIZES;
BENCHMARK(whole_indent_synthetic) OBJECT_SIZES;
BENCHMARK(nested_parens_headers) OBJECT_SIZES->Arg(100000);
BENCHMARK(nested_parens_synthetic) OBJECT_SIZES->Arg(100000);
BENCHMARK(nested_words_headers) OBJECT_SIZES->Arg(100000);
BENCHMARK(nested_words_synthetic) OBJECT_SIZES->Arg(100000);
BENCHMARK(inner_parens_erase_headers) OBJECT_SIZES;
BENCHMARK(vim_inner_parens) OBJECT_SIZES->Arg(100000);

BENCHMARK(type_character)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(next_word)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(erase)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(undo)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(redo)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(sed_insert)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(vim_insert)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK(paste_every_value)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(rotate_contents)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_on_next_lines)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(move_by_change_number)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(indent_all)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(vim_indent)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(deindent_all)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(vim_deindent)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

#define JSON_LAYOUTS ->Args({100000, 0})->Args({200000, 0})->Args({100000, 1})->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond)
BENCHMARK(json_enter_append) JSON_LAYOUTS;
BENCHMARK(json_type_space) JSON_LAYOUTS;
BENCHMARK(json_type_newline) JSON_LAYOUTS;
BENCHMARK(json_undo_pass) JSON_LAYOUTS;
BENCHMARK(json_redo_pass) JSON_LAYOUTS;
BENCHMARK(json_undo_line_modifications)->Args({100000, 0})->Args({50000, 1})->Args({100000, 1})->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
