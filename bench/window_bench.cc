// Redrawing a window: the display pipeline with the built-in highlighters and
// show-whitespaces over real text with tabs (the /usr/include headers, repeated
// to the line count), in an 80x24 and a 250x70 window. Inputs, each over a
// 1,000-line and a 1,000,000-line buffer (the time must not grow with the
// buffer, since only the shown lines are built):
// - insert: one character typed at the cursor, then the redraw a user waits
//   for after each key (typed and erased in turn, so the line stays the same);
// - scroll_line and scroll_page: the view moved down, the buffer unchanged;
// - selections_10k: ten thousand selections spread over the buffer, which the
//   selection highlighter and the redraw snapshot walk;
// - needs_redraw: the test a client makes when nothing changed;
// - floor: the shown lines copied into a cell grid with tabs expanded, the
//   least any redraw has to do.
// - regions_*: a C-like regions set (strings, characters, comments, twenty
//   rules between them): a page scroll, a one-character edit, and the first
//   draw, which searches the delimiters of every line;
// - wrap_long_line: one line of 0.5 or 1 MB wrapped at 80 columns;
// - tabs_long_line: one line of 300,000 tabs at a tab stop of 1024.
// Times are microseconds per redraw; the counter gives rows per second.
#include "buffer.hh"
#include "builtin_options.hh"
#include "context.hh"
#include "highlighter_group.hh"
#include "highlighters.hh"
#include "input_handler.hh"
#include "regex.hh"
#include "scope.hh"
#include "shared_string.hh"
#include "unicode.hh"
#include "utf8.hh"
#include "window.hh"

#include <benchmark/benchmark.h>

#include <clocale>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

struct Session
{
    Session()
    {
        setlocale(LC_ALL, "C.UTF-8");
        register_options();
        register_highlighters();
    }

    StringData::Registry strings;
    GlobalScope global;
    HighlighterRegistry highlighter_registry;
};

Session& session()
{
    static Session* s = new Session;
    return *s;
}

// The header lines, read once.
const std::vector<std::string>& header_lines()
{
    static const std::vector<std::string> lines = []
    {
        std::vector<std::string> lines;
        DIR* dir = opendir("/usr/include");
        std::vector<std::string> names;
        while (dirent* entry = dir ? readdir(dir) : nullptr)
        {
            const std::string name = entry->d_name;
            if (name.size() > 2 and name.ends_with(".h")) names.push_back(name);
        }
        if (dir) closedir(dir);
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
        {
            std::ifstream file{"/usr/include/" + name};
            for (std::string line; std::getline(file, line);) lines.push_back(line + "\n");
        }
        if (lines.empty()) lines.push_back("\tint x;\n");
        return lines;
    }();
    return lines;
}

BufferLines make_lines(int count)
{
    const auto& source = header_lines();
    BufferLines lines;
    lines.reserve(count);
    for (int i = 0; i < count; ++i)
        lines.push_back(StringData::create(StringView{source[(size_t)i % source.size()].c_str()}));
    return lines;
}

const DisplayCoord sizes[] = {{24, 80}, {70, 250}};

// A window on a buffer of `line_count` lines with show-whitespaces, its
// cursor in the middle of the buffer.
struct Scene
{
    Scene(int line_count, DisplayCoord dimensions)
        : buffer{(session(), "bench"), Buffer::Flags::NoUndo, make_lines(line_count)},
          window{std::make_unique<Window>(buffer)},
          handler{std::make_unique<InputHandler>(
              SelectionList{buffer, Selection{BufferCoord{line_count / 2, 0}}})}
    {
        window->set_dimensions(dimensions);
        window->highlighters().group().add_child(
            "ws", ShowWhitespacesHighlighter::create({}, nullptr), false);
        context().set_window(*window);
        window->update_display_buffer(context());
    }

    ~Scene()
    {
        handler.reset();
        window.reset();
    }

    Context& context() { return handler->context(); }

    Buffer buffer;
    std::unique_ptr<Window> window;
    std::unique_ptr<InputHandler> handler;
};

void report(benchmark::State& state, DisplayCoord dimensions)
{
    state.counters["rows_per_s"] = benchmark::Counter(
        (double)state.iterations() * (int)dimensions.line, benchmark::Counter::kIsRate);
}

void insert(benchmark::State& state)
{
    const DisplayCoord dimensions = sizes[state.range(1)];
    Scene scene{(int)state.range(0), dimensions};
    const BufferCoord cursor{(int)state.range(0) / 2, 0};
    bool typed = false;
    for (auto _ : state)
    {
        if (typed)
            scene.buffer.erase(cursor, {cursor.line, 1});
        else
            scene.buffer.insert(cursor, "x");
        typed = not typed;
        benchmark::DoNotOptimize(&scene.window->update_display_buffer(scene.context()));
    }
    report(state, dimensions);
}

void scroll(benchmark::State& state, bool page)
{
    const DisplayCoord dimensions = sizes[state.range(1)];
    const int line_count = (int)state.range(0);
    Scene scene{line_count, dimensions};
    scene.context().ensure_cursor_visible = false;
    const LineCount step = page ? dimensions.line : LineCount{1};
    for (auto _ : state)
    {
        if (scene.window->position().line + step + dimensions.line >= line_count)
            scene.window->set_position({0, 0});
        scene.window->scroll(step);
        benchmark::DoNotOptimize(&scene.window->update_display_buffer(scene.context()));
    }
    report(state, dimensions);
}

void scroll_line(benchmark::State& state)
{
    scroll(state, false);
}

void scroll_page(benchmark::State& state)
{
    scroll(state, true);
}

void selections_10k(benchmark::State& state)
{
    const DisplayCoord dimensions = sizes[state.range(1)];
    const int line_count = (int)state.range(0);
    Scene scene{line_count, dimensions};
    SelectionList::Selections selections;
    const int count = 10000;
    for (int i = 0; i < count; ++i)
    {
        // Spread over the buffer, several per line when it is short.
        const LineCount line = (int)((long long)i * line_count / count);
        const int column = i % std::max(1, count / line_count + 1);
        const ByteCount length = scene.buffer[line].length();
        const ByteCount at = std::min(ByteCount{column}, length - 1);
        selections.push_back(Selection{{line, at}, {line, at}});
    }
    SelectionList list{scene.buffer, std::move(selections)};
    list.set_main_index(count / 2);
    scene.context().selections_write_only() = std::move(list);
    for (auto _ : state)
    {
        scene.window->scroll(LineCount{0});
        benchmark::DoNotOptimize(&scene.window->update_display_buffer(scene.context()));
    }
    state.counters["selections"] = (double)scene.context().selections().size();
    report(state, dimensions);
}

void needs_redraw(benchmark::State& state)
{
    const DisplayCoord dimensions = sizes[state.range(1)];
    Scene scene{(int)state.range(0), dimensions};
    for (auto _ : state) benchmark::DoNotOptimize(scene.window->needs_redraw(scene.context()));
    report(state, dimensions);
}

// The shown lines copied into a grid of code points, tabs expanded, cut to
// the window: what any redraw must at least do.
void floor_copy(benchmark::State& state)
{
    const DisplayCoord dimensions = sizes[state.range(1)];
    const int line_count = (int)state.range(0);
    Scene scene{line_count, dimensions};
    const int rows = (int)dimensions.line, columns = (int)dimensions.column;
    std::vector<Codepoint> grid((size_t)rows * columns);
    const int tabstop = 8;
    for (auto _ : state)
    {
        std::fill(grid.begin(), grid.end(), ' ');
        const int top = (int)scene.window->position().line;
        for (int row = 0; row < rows and top + row < line_count; ++row)
        {
            const StringView line = scene.buffer[LineCount{top + row}];
            Codepoint* cells = grid.data() + (size_t)row * columns;
            int column = 0;
            for (auto it = line.begin(); it != line.end() and column < columns;)
            {
                const Codepoint c = utf8::read_codepoint(it, line.end());
                if (c == '\t')
                {
                    const int end = std::min(columns, column + tabstop - column % tabstop);
                    while (column < end) cells[column++] = ' ';
                    continue;
                }
                cells[column] = c;
                column += (int)codepoint_width(c);
            }
        }
        benchmark::DoNotOptimize(grid.data());
        benchmark::ClobberMemory();
    }
    report(state, dimensions);
}

// A C-like regions set on the scene: strings, characters and comments, and
// twenty rules as the default region between them.
void add_c_regions(Scene& scene)
{
    auto& registry = HighlighterRegistry::instance();
    auto make = [&](const char* type, std::vector<String> params, Highlighter* parent)
    { return registry.find(StringView{type})->value.factory(params, parent); };
    auto regions = make("regions", {}, nullptr);
    Highlighter& parent = *regions;
    parent.add_child("string", make("region", {"\"", "(?<!\\\\)(\\\\\\\\)*\"", "fill", "red"},
                                    &parent), false);
    parent.add_child("char", make("region", {"'", "(?<!\\\\)(\\\\\\\\)*'", "fill", "yellow"},
                                  &parent), false);
    parent.add_child("comment", make("region", {"/\\*", "\\*/", "fill", "blue"}, &parent), false);
    parent.add_child("line", make("region", {"//", "$", "fill", "blue"}, &parent), false);
    parent.add_child("code", make("default-region", {"group"}, &parent), false);
    Highlighter& code = parent.get_child("code");
    const char* const rules[] = {
        "\\bif\\b", "\\belse\\b", "\\bfor\\b", "\\bwhile\\b", "\\breturn\\b",
        "\\bstruct\\b", "\\bunion\\b", "\\benum\\b", "\\btypedef\\b", "\\bextern\\b",
        "\\bstatic\\b", "\\bconst\\b", "\\b(int|char|long|short|void)\\b",
        "\\bunsigned\\b", "\\b[0-9]+\\b", "\\b0x[0-9a-fA-F]+\\b", "^\\s*#\\s*\\w+",
        "\\b__\\w+", "\\b[A-Z_][A-Z0-9_]+\\b", "\\w+(?=\\()"};
    int index = 0;
    for (const char* rule : rules)
        code.add_child(String{("rule" + std::to_string(index++)).c_str()},
                       make("regex", {rule, "0:green"}, nullptr), false);
    scene.window->highlighters().group().add_child("regions", std::move(regions), false);
}

void regions_scroll_page(benchmark::State& state)
{
    const DisplayCoord dimensions = sizes[state.range(1)];
    const int line_count = (int)state.range(0);
    Scene scene{line_count, dimensions};
    add_c_regions(scene);
    scene.context().ensure_cursor_visible = false;
    scene.window->update_display_buffer(scene.context());
    for (auto _ : state)
    {
        if (scene.window->position().line + 2 * dimensions.line >= line_count)
            scene.window->set_position({0, 0});
        scene.window->scroll(dimensions.line);
        benchmark::DoNotOptimize(&scene.window->update_display_buffer(scene.context()));
    }
    report(state, dimensions);
}

void regions_insert(benchmark::State& state)
{
    const DisplayCoord dimensions = sizes[state.range(1)];
    Scene scene{(int)state.range(0), dimensions};
    add_c_regions(scene);
    scene.window->update_display_buffer(scene.context());
    const BufferCoord cursor{(int)state.range(0) / 2, 0};
    bool typed = false;
    for (auto _ : state)
    {
        if (typed)
            scene.buffer.erase(cursor, {cursor.line, 1});
        else
            scene.buffer.insert(cursor, "x");
        typed = not typed;
        benchmark::DoNotOptimize(&scene.window->update_display_buffer(scene.context()));
    }
    report(state, dimensions);
}

// The first redraw with a new regions set: every line's delimiters searched.
void regions_first_draw(benchmark::State& state)
{
    const DisplayCoord dimensions = sizes[state.range(1)];
    Scene scene{(int)state.range(0), dimensions};
    bool added = false;
    for (auto _ : state)
    {
        state.PauseTiming();
        if (added) scene.window->highlighters().group().remove_child("regions");
        add_c_regions(scene);
        added = true;
        state.ResumeTiming();
        benchmark::DoNotOptimize(&scene.window->update_display_buffer(scene.context()));
    }
    report(state, dimensions);
}

// One line of `range(0)` bytes wrapped at 80 columns.
void wrap_long_line(benchmark::State& state)
{
    session();
    std::string text;
    const auto& source = header_lines();
    for (size_t i = 0; text.size() < (size_t)state.range(0); ++i)
    {
        const std::string& line = source[i % source.size()];
        text.append(line, 0, line.size() - 1);
        text += ' ';
    }
    text.resize((size_t)state.range(0));
    text += '\n';
    BufferLines lines;
    lines.push_back(StringData::create(StringView{text.c_str()}));
    Buffer buffer{"long", Buffer::Flags::NoUndo, std::move(lines)};
    auto window = std::make_unique<Window>(buffer);
    window->set_dimensions({24, 80});
    InputHandler handler{SelectionList{buffer, Selection{}}};
    handler.context().set_window(*window);
    window->highlighters().group().add_child(
        "wrap", HighlighterRegistry::instance().find(StringView{"wrap"})->value.factory({}, nullptr),
        false);
    for (auto _ : state)
    {
        window->scroll(LineCount{0});
        benchmark::DoNotOptimize(&window->update_display_buffer(handler.context()));
    }
    state.counters["MB_per_s"] = benchmark::Counter((double)state.iterations() * state.range(0) / 1e6,
                                                    benchmark::Counter::kIsRate);
}

// One line of 300,000 tabs at a tab stop of 1024 in an 80x24 window, the
// cursor at the line's start (cursor 0) or end (cursor 1): only the columns
// the window shows are expanded.
void tabs_long_line(benchmark::State& state)
{
    session();
    const std::string text = std::string(300000, '\t') + "x\n";
    BufferLines lines;
    lines.push_back(StringData::create(StringView{text.c_str()}));
    Buffer buffer{"tabs", Buffer::Flags::NoUndo, std::move(lines)};
    buffer.options().get_local_option("tabstop").set<int>(1024);
    auto window = std::make_unique<Window>(buffer);
    window->set_dimensions({24, 80});
    const BufferCoord cursor{0, state.range(0) ? 300000 : 0};
    InputHandler handler{SelectionList{buffer, Selection{cursor}}};
    handler.context().set_window(*window);
    for (auto _ : state)
    {
        window->set_position({0, 0});
        benchmark::DoNotOptimize(&window->update_display_buffer(handler.context()));
    }
}

void window_args(benchmark::internal::Benchmark* bench)
{
    bench->ArgNames({"lines", "size"});
    for (int lines : {1000, 1000000})
        for (int size : {0, 1}) bench->Args({lines, size});
    bench->Unit(benchmark::kMicrosecond);
}

BENCHMARK(insert)->Apply(window_args);
BENCHMARK(scroll_line)->Apply(window_args);
BENCHMARK(scroll_page)->Apply(window_args);
BENCHMARK(selections_10k)->Apply(window_args);
BENCHMARK(needs_redraw)->Apply(window_args);
BENCHMARK(floor_copy)->Apply(window_args);
BENCHMARK(regions_scroll_page)->Apply(window_args);
BENCHMARK(regions_insert)->Apply(window_args);
BENCHMARK(regions_first_draw)->Apply(window_args)->Iterations(3);
BENCHMARK(wrap_long_line)->Arg(500000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(tabs_long_line)->ArgName("cursor")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
