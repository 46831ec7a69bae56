// Typing in insert mode with the default completers, the idle timer running
// after every key (as it does when a person types at a steady pace, and under
// load even without a pause), beside the same keys with insert completion
// off ("autocomplete" holding only prompt): ms per key (wall clock and CPU
// time) in the middle of one line of minified JSON of 0.1, 1 and 4 MB, and
// at 1,000, 10,000 and 100,000 selections, one after each comma of a JSON
// object on one line or with one member per line. With completion on a key
// should cost at most about twice what it costs without, and ten times the
// selections at most about ten times the time.
#include "buffer.hh"
#include "buffer_manager.hh"
#include "builtin_options.hh"
#include "event_manager.hh"
#include "input_handler.hh"
#include "keys.hh"
#include "option_manager.hh"
#include "option_types.hh"
#include "register_manager.hh"
#include "scope.hh"
#include "shared_string.hh"
#include "word_db.hh"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

using namespace Jexmire;

namespace
{

struct Session
{
    Session()
    {
        register_options();
        register_registers();
        // Below what users may set: the timer is run by hand after each key
        // and must find itself due.
        global.options()["idle_timeout"].get_mutable<int>() = 0;
    }

    StringData::Registry strings;
    GlobalScope global;
    RegisterManager registers;
    EventManager events;
    // Word completion also reads the other buffers: none here.
    BufferManager buffers;
};

Session& session()
{
    static Session* instance = new Session;
    return *instance;
}

double cpu_seconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

BufferLines lines_of(const std::string& text)
{
    BufferLines lines;
    for (size_t start = 0; start < text.size();)
    {
        const size_t end = text.find('\n', start) + 1;
        lines.push_back(StringData::create(StringView{text.data() + start, text.data() + end}));
        start = end;
    }
    return lines;
}

// The objects of the reproducer: {"id":N,"name":"itemN","price":P}
// in one array on one line, `bytes` long or a little more.
std::string json_line(size_t bytes)
{
    std::string text = "[";
    char object[96];
    for (long i = 0; text.size() < bytes; ++i)
    {
        snprintf(object, sizeof object, "%s{\"id\":%ld,\"name\":\"item%ld\",\"price\":%ld.%02ld}",
                 i == 0 ? "" : ",", i, i, i * 7919 % 100, i * 31 % 100);
        text += object;
    }
    return text + "]\n";
}

// A JSON object of `commas` + 1 members, on one line or one member per line.
std::string json_members(long commas, bool one_line)
{
    std::string text = "{";
    char member[64];
    for (long i = 0; i <= commas; ++i)
    {
        snprintf(member, sizeof member, "%s\"k%06ld\":%ld", i == 0 ? "" : one_line ? "," : ",\n",
                 i, i * 7 % 100000);
        text += member;
    }
    return text + "}\n";
}

constexpr const char* typed = "abcdef";

// Types `typed` after `setup`, running the idle timer after each key, on a
// buffer of `text` with its word database already built; completion on
// (the defaults) or off.
void time_typing(benchmark::State& state, const std::string& text, Selection first,
                 const char* setup, bool completion)
{
    Session& s = session();
    OptionManager& options = s.global.options();
    options["autocomplete"].set(completion ? AutoComplete::Insert | AutoComplete::Prompt
                                           : AutoComplete::Prompt);
    const auto keys = parse_keys(typed);
    double total = 0, total_cpu = 0;
    int count = 0;
    for (auto _ : state)
    {
        auto buffer = std::make_unique<Buffer>("bench", Buffer::Flags::None, lines_of(text));
        get_word_db(*buffer);
        auto handler = std::make_unique<InputHandler>(SelectionList{*buffer, first});
        for (Key key : parse_keys(setup)) handler->handle_key(key);
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        for (Key key : keys)
        {
            handler->handle_key(key);
            s.events.handle_next_events(EventMode::Normal, nullptr, std::chrono::nanoseconds{0});
        }
        total_cpu += cpu_seconds() - cpu_start;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        count += (int)keys.size();
        handler.reset();
        buffer.reset();
    }
    state.counters["ms_per_key"] = total * 1000 / count;
    state.counters["cpu_ms_per_key"] = total_cpu * 1000 / count;
    options["autocomplete"].set(AutoComplete::Insert | AutoComplete::Prompt);
}

// range(0): kB of the line; range(1): completion on.
void long_line(benchmark::State& state)
{
    const std::string text = json_line((size_t)state.range(0) * 1000);
    const int middle = (int)text.size() / 2;
    time_typing(state, text, Selection{{0, middle}}, "i", state.range(1) != 0);
}

// range(0): selections; range(1): completion on.
void selections_one_line(benchmark::State& state)
{
    time_typing(state, json_members(state.range(0), true), Selection{}, "<percent>s,<ret>a",
                state.range(1) != 0);
}

void selections_across_lines(benchmark::State& state)
{
    time_typing(state, json_members(state.range(0), false), Selection{}, "<percent>s,<ret>a",
                state.range(1) != 0);
}

} // namespace

#define ON_AND_OFF(n) ->Args({n, 1})->Args({n, 0})
#define ROWS ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)
BENCHMARK(long_line) ON_AND_OFF(100) ON_AND_OFF(1000) ON_AND_OFF(4000) ROWS;
BENCHMARK(selections_one_line) ON_AND_OFF(1000) ON_AND_OFF(10000) ON_AND_OFF(100000) ROWS;
BENCHMARK(selections_across_lines) ON_AND_OFF(1000) ON_AND_OFF(10000) ON_AND_OFF(100000) ROWS;

BENCHMARK_MAIN();
