// Terminal output and input through a real pseudo-terminal (200x60, raw, its
// other end drained by a thread that counts the bytes):
// - Keystroke: one line of a screen of source text (several faces a line)
//   changes, and the status row; about one row plus the status row is sent.
// - Scroll: the text moves up one line; with synchronized output one
//   delete-line and one insert-line replace a repaint of the rows.
// - Repaint: every row forced out, the reference for the two above.
// Each beside an ncurses program drawing the same frames (when built with
// ncurses). Counters: bytes per frame; the time is per frame.
// - Paste: 10 MB of text as one bracketed paste, read and decoded, in MB/s,
//   beside plain reads of the same bytes.
#include "display_buffer.hh"
#include "face.hh"
#include "terminal_ui.hh"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef JEX_HAVE_NCURSES
#include <ncurses.h>
#endif

using namespace Jexmire;

namespace
{

// The last row is the status row, so the source text fills rows 0 to 58. The pseudo-terminal, the
// window, the screen and the ncurses peer take their size from these two constants, which keeps
// the frames comparable.
constexpr int rows = 60;
constexpr int columns = 200;

// A pseudo-terminal whose master side a thread reads without pause.
struct DrainedPty
{
    DrainedPty()
    {
        winsize size{rows, columns, 0, 0};
        // Raw mode keeps the terminal driver from rewriting output, such as turning a newline into
        // two bytes, so the bytes counted are the bytes written.
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) abort();
        termios attributes;
        tcgetattr(slave, &attributes);
        cfmakeraw(&attributes);
        tcsetattr(slave, TCSANOW, &attributes);
        drainer = std::thread{[this]
                              {
                                  char buffer[65536];
                                  while (not stop)
                                  {
                                      pollfd fd{master, POLLIN, 0};
                                      // The timeout of 50 ms lets the loop see `stop` when no
                                      // output arrives; a plain blocking read here would leave the
                                      // destructor waiting in join.
                                      if (poll(&fd, 1, 50) <= 0) continue;
                                      const ssize_t n = read(master, buffer, sizeof buffer);
                                      if (n <= 0) break;
                                      received += (size_t)n;
                                  }
                              }};
    }
    ~DrainedPty()
    {
        // The thread has to end before the descriptors are closed, since it still polls and reads
        // the master until it sees `stop`.
        stop = true;
        drainer.join();
        close(slave);
        close(master);
    }

    // The count once everything written so far has been read.
    size_t settled()
    {
        size_t last = received;
        // Asks for three checks in a row, 2 ms apart, with the count unchanged and nothing
        // pending; a change sets `quiet` back to 0. A single check is not enough, because the
        // drainer may have taken bytes out of the terminal and not yet added them to `received`.
        for (int quiet = 0; quiet < 3;)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            int pending = 0;
            ioctl(master, FIONREAD, &pending);
            const size_t now = received;
            quiet = now == last and pending == 0 ? quiet + 1 : 0;
            last = now;
        }
        return last;
    }

    int master = -1, slave = -1;
    // Added to by the drainer while the benchmark thread reads it, hence atomic. It is not reset
    // between benchmarks, so users take the difference of two settled counts.
    std::atomic<size_t> received{0};
    std::atomic<bool> stop{false};
    std::thread drainer;
};

// Opened on first use and then shared by the frame benchmarks; the thread is joined when the
// static is destroyed at exit.
DrainedPty& pty()
{
    static DrainedPty instance;
    return instance;
}

// The values serve as indexes into `faces` and, in the ncurses benchmark, into the attributes and
// as colour pair numbers. Reordering them means reordering those tables too: Number is 5, which is
// magenta in both programs.
enum class Kind
{
    Plain,
    Keyword,
    Type,
    String,
    Comment,
    Number
};

const Face faces[] = {
    {},
    {Color::Blue, Color::Default, Attribute::Bold, Color::Default},
    {Color::Green, Color::Default, Attribute::Normal, Color::Default},
    {Color::Red, Color::Default, Attribute::Normal, Color::Default},
    {Color::Cyan, Color::Default, Attribute::Italic, Color::Default},
    {Color::Magenta, Color::Default, Attribute::Normal, Color::Default},
};

struct Token
{
    std::string text;
    Kind kind;
};
using SourceLine = std::vector<Token>;

// 400 lines of C-like source, each with several highlighted tokens.
std::vector<SourceLine> source_text()
{
    std::vector<SourceLine> lines;
    for (int i = 0; i < 400; ++i)
    {
        const std::string n = std::to_string(i);
        // The four patterns take turns, 100 lines of each. The line's index is part of its text in
        // all four, so no two of the 400 lines are equal and a scrolled row differs from the one
        // it replaces.
        switch (i % 4)
        {
        case 0:
            lines.push_back({{"static ", Kind::Keyword}, {"int ", Kind::Type},
                             {"function_" + n + "(", Kind::Plain}, {"const ", Kind::Keyword},
                             {"char", Kind::Type}, {"* text, ", Kind::Plain},
                             {"size_t", Kind::Type}, {" length)", Kind::Plain}});
            break;
        case 1:
            lines.push_back({{"    for ", Kind::Keyword}, {"(", Kind::Plain}, {"int", Kind::Type},
                             {" i = ", Kind::Plain}, {"0", Kind::Number},
                             {"; i < length; ++i) total += text[i] * ", Kind::Plain},
                             {n, Kind::Number}, {"; ", Kind::Plain},
                             {"// accumulate the weighted sum of line " + n, Kind::Comment}});
            break;
        case 2:
            lines.push_back({{"    printf(", Kind::Plain},
                             {"\"value %d of the table at row " + n + "\\n\"", Kind::String},
                             {", total);", Kind::Plain}});
            break;
        default:
            lines.push_back({{"    ", Kind::Plain}, {"return ", Kind::Keyword},
                             {"total ^ ", Kind::Plain}, {"0x" + n + "f", Kind::Number},
                             {"; ", Kind::Plain}, {"/* done */", Kind::Comment}});
            break;
        }
    }
    return lines;
}

// Built once, on the first call, so later frames do not pay for it. Typing threads call this as
// well; the language makes the initialization of a local static thread-safe.
const std::vector<SourceLine>& source()
{
    static const auto lines = source_text();
    return lines;
}

// The frame shown: text from `top`, the line at row 30 with an extra
// character when `typed`, and a status row giving the frame number.
struct Frame
{
    int top;
    bool typed;
    int number;

    SourceLine line(int row) const
    {
        SourceLine line = source()[(size_t)(top + row) % source().size()];
        if (typed and row == 30) line.back().text += "x";
        return line;
    }
    std::string status() const { return "main.c " + std::to_string(number) + ":1 [normal]"; }
};

struct TerminalScreen
{
    TerminalScreen()
    {
        window.create({}, {rows, columns});
        screen.create({}, {rows, columns});
    }

    // Draws the whole frame into the window each time and leaves it to the screen to work out what
    // to send. The window and screen therefore live as long as the benchmark run, not one frame.
    void draw(const Frame& frame, bool synchronized, bool force)
    {
        for (int row = 0; row < rows - 1; ++row)
        {
            AtomList atoms;
            for (auto& token : frame.line(row))
                atoms.push_back(DisplayAtom{String{StringView{token.text.data(), (int)token.text.size()}},
                                            faces[(int)token.kind]});
            window.draw({row, 0}, atoms, Face{});
        }
        const std::string status = frame.status();
        // Right-aligned: "main.c 7:1 [normal]" has 19 characters and starts at column 181, ending
        // in the last column.
        window.draw({rows - 1, columns - (int)status.size()},
                    DisplayAtom{String{StringView{status.data(), (int)status.size()}}}, Face{});
        window.blit(screen);
        TerminalUI::Writer writer{pty().slave};
        screen.output(force, synchronized, writer);
    }

    TerminalUI::Window window;
    TerminalUI::Screen screen;
};

// Unscoped so that the values convert to the integer arguments of the benchmark; the benchmarks
// cast them back from range(0).
enum Change
{
    Keystroke,
    Scroll,
    Repaint
};

// Keystroke adds the extra character on odd frames and drops it on even ones, so row 30 changes
// every time. Scroll moves `top` with the frame: i = 5 gives {5, false, 5}. Repaint keeps the text
// still. The frame number changes in all three, and with it the status row.
Frame next_frame(Change change, int i)
{
    return {change == Scroll ? i : 0, change == Keystroke and i % 2 == 1, i};
}

template <typename Draw>
void run_frames(benchmark::State& state, Change change, Draw draw)
{
    int i = 0;
    // The first full paint is forced and drained before the starting count is taken, so it weighs
    // neither on the time nor on the bytes per frame. Numbering goes on in the loop, which makes
    // the first measured frame number 1.
    draw(next_frame(change, i++), true);
    const size_t before = pty().settled();
    for (auto _ : state) draw(next_frame(change, i++), change == Repaint);
    // Waiting for the last bytes happens after the timed loop has ended, so the pauses in
    // settled() are not measured.
    const size_t bytes = pty().settled() - before;
    state.counters["bytes_per_frame"] = (double)bytes / (double)state.iterations();
}

void JexFrames(benchmark::State& state)
{
    setlocale(LC_ALL, "C.UTF-8");
    const Change change = (Change)state.range(0);
    const bool synchronized = state.range(1) != 0;
    TerminalScreen terminal;
    run_frames(state, change, [&](const Frame& frame, bool force)
               { terminal.draw(frame, synchronized, force); });
}
// Six runs, each change without and with synchronized output; range(0) is the change and range(1)
// the flag.
BENCHMARK(JexFrames)
    ->ArgNames({"change", "sync"})
    ->ArgsProduct({{Keystroke, Scroll, Repaint}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

#ifdef JEX_HAVE_NCURSES
void NcursesFrames(benchmark::State& state)
{
    const Change change = (Change)state.range(0);
    // Duplicates, because fclose at the end closes the descriptor under the stream, while the
    // shared slave has to stay open for other benchmarks.
    FILE* out = fdopen(dup(pty().slave), "w");
    FILE* in = fdopen(dup(pty().slave), "r");
    // The terminal type is given by name, so the sequences sent do not depend on TERM in the
    // environment.
    SCREEN* screen = newterm("xterm-256color", out, in);
    set_term(screen);
    start_color();
    // Needed for -1 to mean the terminal's own colour in the pairs below. Pair 0, used for Plain,
    // is the default pair and is not set up, so the loop starts at 1.
    use_default_colors();
    const short colors[] = {-1, COLOR_BLUE, COLOR_GREEN, COLOR_RED, COLOR_CYAN, COLOR_MAGENTA};
    const attr_t attributes[] = {A_NORMAL, A_BOLD, A_NORMAL, A_NORMAL, A_ITALIC, A_NORMAL};
    for (short i = 1; i < 6; ++i) init_pair(i, colors[i], -1);
    // Insert-line and delete-line are off by default in curses; without this a scroll would be
    // sent as changed rows.
    idlok(stdscr, TRUE);
    resizeterm(rows, columns);

    run_frames(state, change,
               [&](const Frame& frame, bool force)
               {
                   for (int row = 0; row < rows - 1; ++row)
                   {
                       move(row, 0);
                       for (auto& token : frame.line(row))
                       {
                           attrset(attributes[(int)token.kind] | COLOR_PAIR((int)token.kind));
                           addstr(token.text.c_str());
                       }
                       attrset(A_NORMAL);
                       // Removes what a longer line left behind in this row on the frame before.
                       clrtoeol();
                   }
                   const std::string status = frame.status();
                   move(rows - 1, 0);
                   clrtoeol();
                   // Ends one column short of the edge, leaving the bottom right cell empty, where
                   // curses cannot advance the cursor after writing. A status of 19 characters
                   // starts at column 180.
                   mvaddstr(rows - 1, columns - (int)status.size() - 1, status.c_str());
                   // Makes the next refresh clear the terminal and send everything; otherwise
                   // refresh sends just the differences from the last frame.
                   if (force) clearok(curscr, TRUE);
                   refresh();
               });

    // endwin still writes to `out`, so the streams are closed after curses is done with them.
    endwin();
    delscreen(screen);
    fclose(out);
    fclose(in);
}
BENCHMARK(NcursesFrames)
    ->ArgNames({"change"})
    ->Arg(Keystroke)
    ->Arg(Scroll)
    ->Arg(Repaint)
    ->Unit(benchmark::kMicrosecond);
#endif

constexpr size_t paste_bytes = 10 * 1024 * 1024;

// Writes a paste of 10 MB of source text into the terminal's input.
std::thread type_paste(int master, bool markers)
{
    // Writing needs its own thread: the terminal's buffer is far smaller than the paste, so a
    // write from the reading thread would block with nobody to empty it. The caller has to join
    // the returned thread.
    return std::thread{[master, markers]
                       {
                           std::string text;
                           for (size_t i = 0; text.size() < paste_bytes; ++i)
                               for (auto& token : source()[i % source().size()])
                                   text += token.text;
                           // Cut to exactly 10,485,760 bytes before the markers go on, so the
                           // readers can compare against `paste_bytes`. The text is ASCII and has
                           // no escape character, so the cut splits no character and the paste
                           // cannot end early.
                           text.resize(paste_bytes);
                           if (markers) text = "\033[200~" + text + "\033[201~";
                           for (size_t done = 0; done < text.size();)
                           {
                               const ssize_t n = write(master, text.data() + done,
                                                       std::min<size_t>(65536, text.size() - done));
                               if (n <= 0) return;
                               done += (size_t)n;
                           }
                       }};
}

// Its own terminal, since the output one is drained.
struct InputPty
{
    InputPty()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) abort();
        termios attributes;
        tcgetattr(slave, &attributes);
        // Without raw mode the driver would hold input back until a newline, and the pasted text
        // has none; it would also echo the input to the master, which nobody reads here.
        cfmakeraw(&attributes);
        tcsetattr(slave, TCSANOW, &attributes);
    }
    ~InputPty()
    {
        close(slave);
        close(master);
    }
    int master = -1, slave = -1;
};

// Gives up after a second. The result is not looked at: Paste simply asks the decoder again, and
// PlainRead goes on to a blocking read.
void wait_readable(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, 1, 1000);
}

void Paste(benchmark::State& state)
{
    InputPty terminal;
    for (auto _ : state)
    {
        size_t pasted = 0;
        TerminalUI::KeyDecoder decoder{TerminalUI::FdByteReader{terminal.slave}};
        // Assigns instead of adding, so the size check below passes when the whole text comes in
        // one call. The callback refers to `pasted`, which is why that is declared before the
        // decoder.
        decoder.on_paste = [&](StringView text) { pasted = (size_t)(int)text.length(); };
        auto typist = type_paste(terminal.master, true);
        while (pasted == 0)
            if (not decoder.next_key()) wait_readable(terminal.slave);
        typist.join();
        if (pasted != paste_bytes) state.SkipWithError("the paste arrived cut");
    }
    // Counts the text alone, without the 12 bytes of the two markers, so the rate compares
    // directly with PlainRead.
    state.SetBytesProcessed((int64_t)(state.iterations() * paste_bytes));
}
BENCHMARK(Paste)->Unit(benchmark::kMillisecond)->UseRealTime();

void PlainRead(benchmark::State& state)
{
    InputPty terminal;
    for (auto _ : state)
    {
        // No markers here: the loop stops at `paste_bytes`, and 12 more bytes would stay in the
        // terminal for the next iteration.
        auto typist = type_paste(terminal.master, false);
        char buffer[4096];
        for (size_t got = 0; got < paste_bytes;)
        {
            wait_readable(terminal.slave);
            const ssize_t n = read(terminal.slave, buffer, sizeof buffer);
            if (n <= 0) break;
            got += (size_t)n;
        }
        typist.join();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * paste_bytes));
}
// Wall time, as for Paste, since much of the work is waiting for the typing thread, which this
// thread's processor time would leave out.
BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
