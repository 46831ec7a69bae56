// Runs the terminal interface in a real terminal for the terminal tests: logs
// every key and paste it delivers, one per line, to the file it is given.
// Modes: "run" ends on the key q; "fail" fails in construction after set-up;
// "script" replays the interface calls of a script file (third argument, one
// call a line, see run_script) and after each "screen" line logs "screen N"
// and waits for the key n; "hangup" draws without pause until the terminal
// hangs up, then logs the writes made by further drawing and by the end;
// "signal" restores the terminal from a SIGTERM handler on the key s;
// "redraw" repaints without pause until q; "options" applies a series of
// ui_options, each after a marker line on the terminal, then ends; "frames"
// and "frames-sync" draw random frames straight through a 60x200 screen,
// logging each frame's text and faces and waiting for a line on standard
// input before the next.
#include "display_buffer.hh"
#include "event_manager.hh"
#include "keys.hh"
#include "terminal_ui.hh"
#include "utf8.hh"

#include <chrono>
#include <functional>
#include <memory>
#include <clocale>
#include <cstdint>
#include <iterator>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace Jexmire;

namespace
{

FILE* log_file = nullptr;

void log_line(const std::string& line)
{
    fprintf(log_file, "%s\n", line.c_str());
    fflush(log_file);
}

std::string describe(Key key)
{
    if (key.modifiers == Key::Modifiers::Resize)
        return "resize " + std::to_string((int)key.coord().line) + "x" +
               std::to_string((int)key.coord().column);
    const String text = to_string(key);
    return {text.data(), (size_t)(int)text.length()};
}

void on_terminate(int)
{
    TerminalUI::restore_terminal();
    _exit(3);
}

} // namespace

// A face as the tests read it back from the terminal: "fg/bg/attributes".
std::string face_key(const Face& face)
{
    auto color = [](Color c)
    {
        if (c.isRGB())
            return "rgb" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                   std::to_string(c.b);
        return std::to_string((int)c.color);
    };
    std::string attributes;
    if (face.attributes & Attribute::Bold) attributes += "b";
    if (face.attributes & Attribute::Italic) attributes += "i";
    if (face.attributes & Attribute::Underline) attributes += "u";
    if (face.attributes & Attribute::Reverse) attributes += "r";
    return color(face.fg) + "/" + color(face.bg) + "/" + attributes;
}

int draw_frames(bool synchronized)
{
    const Face faces[] = {
        {},
        {Color::Red, Color::Default, Attribute::Normal, Color::Default},
        {Color::BrightGreen, Color::Blue, Attribute::Bold, Color::Default},
        {Color{255, 128, 0}, Color::Default, Attribute::Italic, Color::Default},
        {Color::Default, Color{10, 20, 30}, Attribute::Underline, Color::Default},
        {Color::Yellow, Color::BrightBlack, Attribute::Reverse, Color::Default},
    };
    const char* texts[] = {
        "abc", "Hello", "\xe6\xbc\xa2\xe5\xad\x97", "x", "=>", "\xc3\xa9t\xc3\xa9", "\t"};
    uint32_t state = 17;
    auto pick = [&](uint32_t n)
    {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    };
    auto random_row = [&](TerminalUI::Window::Line& line)
    {
        line.atoms.clear();
        for (int i = 0, n = (int)pick(12); i < n; ++i)
            line.append(texts[pick(std::size(texts))], pick(3) == 0 ? (int)pick(9) : 0,
                        faces[pick(std::size(faces))]);
        line.resize(200);
    };

    // The line typed between frames must not show.
    termios attributes;
    tcgetattr(0, &attributes);
    attributes.c_lflag &= ~ECHO;
    tcsetattr(0, TCSANOW, &attributes);

    TerminalUI::Screen screen;
    screen.create({}, {60, 200});
    for (int r = 0; r < 60; ++r) random_row(screen.lines[r]);
    for (int frame = 0; frame < 12; ++frame)
    {
        if (frame > 0)
        {
            // Scroll by a few lines either way, then change some rows.
            const int k = (int)pick(7) - 3;
            std::vector<TerminalUI::Window::Line> rows(screen.lines.get(), screen.lines.get() + 60);
            for (int r = 0; r < 60; ++r)
            {
                const int from = r + k;
                if (from >= 0 and from < 60)
                    screen.lines[r] = rows[from];
                else
                    random_row(screen.lines[r]);
            }
            for (int i = 0, n = (int)pick(4); i < n; ++i) random_row(screen.lines[pick(60)]);
        }
        {
            TerminalUI::Writer writer{1};
            screen.output(frame == 0, synchronized, writer);
            writer.write("\033[1;1H");
        }
        log_line("frame " + std::to_string(frame));
        for (int r = 0; r < 60; ++r)
        {
            std::string text, cells;
            for (auto& atom : screen.lines[r].atoms)
            {
                const std::string key = face_key(atom.face);
                for (const char* it = atom.text.begin(); it != atom.text.end();)
                {
                    const char* start = it;
                    utf8::read_codepoint(it, atom.text.end());
                    text.append(start, it);
                    cells += key + " ";
                }
                for (int i = 0; i < (int)atom.skip; ++i)
                {
                    text += " ";
                    cells += key + " ";
                }
            }
            log_line(text);
            log_line(cells);
        }
        log_line("end " + std::to_string(frame));
        char line[64];
        if (not fgets(line, sizeof line, stdin)) return 1;
    }
    return 0;
}

std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream stream{line};
    for (std::string field; std::getline(stream, field, '|');) fields.push_back(field);
    if (not line.empty() and line.back() == '|') fields.push_back("");
    return fields;
}

String to_string_of(const std::string& text)
{
    return String{StringView{text.data(), (int)text.size()}};
}

DisplayLine text_line(const std::string& text)
{
    return DisplayLine{to_string_of(text), Face{}};
}

// Calls, one a line, fields separated by '|':
//   line|TEXT                    a display line for the next draw, menu or info
//   draw|CURSOR_LINE|CURSOR_COL  the lines so far as the buffer
//   status|PROMPT|CONTENT|CURSOR|MODE_LINE
//   menu|STYLE|ANCHOR_LINE|ANCHOR_COL       the lines so far as items
//   select|INDEX, menu_hide, info_hide
//   info|STYLE|ANCHOR_LINE|ANCHOR_COL|TITLE the lines so far as content
//   options|KEY=VALUE|...
//   screen                       refresh, log "screen N", wait for the key n
// A Resize key draws the last buffer and status again and forces a refresh.
int run_script(TerminalUI& ui, EventManager& event_manager, const char* path)
{
    std::ifstream script{path};
    DisplayLineList pending;
    std::function<void()> last_draw = [] {}, last_status = [] {};
    bool next = false;
    ui.set_on_key(
        [&](Key key)
        {
            log_line("key " + describe(key));
            if (key == Key{'n'}) next = true;
            if (key.modifiers == Key::Modifiers::Resize)
            {
                last_draw();
                last_status();
                ui.refresh(true);
            }
        });
    ui.set_on_paste([](StringView) {});
    int screen = 0;
    for (std::string line; std::getline(script, line);)
    {
        const auto f = fields_of(line);
        if (f.empty()) continue;
        const std::string& call = f[0];
        if (call == "line")
            pending.push_back(text_line(f.at(1)));
        else if (call == "draw")
        {
            auto buffer = std::make_shared<DisplayBuffer>();
            buffer->lines() = std::move(pending);
            pending.clear();
            const DisplayCoord cursor{std::stoi(f.at(1)), std::stoi(f.at(2))};
            last_draw = [&ui, buffer, cursor]
            { ui.draw(*buffer, cursor, Face{}, Face{Color::Blue}, 0); };
            last_draw();
        }
        else if (call == "status")
        {
            const DisplayLine prompt = text_line(f.at(1)), content = text_line(f.at(2)),
                              mode_line = text_line(f.at(4));
            const ColumnCount cursor = std::stoi(f.at(3));
            last_status = [&ui, prompt, content, mode_line, cursor]
            { ui.draw_status(prompt, content, cursor, mode_line, Face{}, StatusStyle::Prompt); };
            last_status();
        }
        else if (call == "menu")
        {
            ui.menu_show(pending, {std::stoi(f.at(2)), std::stoi(f.at(3))},
                         Face{Color::Black, Color::Cyan}, Face{Color::White, Color::Blue},
                         (MenuStyle)std::stoi(f.at(1)));
            pending.clear();
        }
        else if (call == "select")
            ui.menu_select(std::stoi(f.at(1)));
        else if (call == "menu_hide")
            ui.menu_hide();
        else if (call == "info")
        {
            ui.info_show(text_line(f.at(4)), pending, {std::stoi(f.at(2)), std::stoi(f.at(3))},
                         Face{Color::Black, Color::Yellow}, (InfoStyle)std::stoi(f.at(1)));
            pending.clear();
        }
        else if (call == "info_hide")
            ui.info_hide();
        else if (call == "options")
        {
            Options options;
            for (size_t i = 1; i < f.size(); ++i)
            {
                const size_t equal = f[i].find('=');
                options.insert({to_string_of(f[i].substr(0, equal)), to_string_of(f[i].substr(equal + 1))});
            }
            ui.set_ui_options(options);
        }
        else if (call == "screen")
        {
            ui.refresh(false);
            log_line("screen " + std::to_string(screen++));
            next = false;
            while (not next and ui.is_ok()) event_manager.handle_next_events(EventMode::Normal);
        }
        else
        {
            log_line("error unknown call " + call);
            return 1;
        }
    }
    return 0;
}

// What was written to descriptor 1 since it became the pipe's write end.
long drain(int fd)
{
    long total = 0;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) total += n;
    return total;
}

int main(int argc, char** argv)
{
    if (argc != 3 and argc != 4) return 2;
    setlocale(LC_ALL, "");
    const std::string mode = argv[1];
    log_file = fopen(argv[2], "w");
    if (not log_file) return 2;
    if (mode == "frames" or mode == "frames-sync") return draw_frames(mode == "frames-sync");
    log_line("pid " + std::to_string(getpid()) + " pgrp " + std::to_string(getpgrp()));

    EventManager event_manager;
    if (mode == "fail")
        TerminalUI::construction_hook = []
        { throw runtime_error("construction failed on purpose"); };
    try
    {
        Optional<TerminalUI> ui_holder;
        ui_holder.emplace();
        TerminalUI& ui = *ui_holder;
        bool quit = false;
        ui.set_ui_options({});
        if (mode == "script")
        {
            log_line("ready");
            const int status = run_script(ui, event_manager, argv[3]);
            log_line("ended");
            return status;
        }
        if (mode == "hangup")
        {
            ui.set_on_key([](Key) {});
            DisplayBuffer buffer;
            buffer.lines().push_back(text_line("some text"));
            auto draw_all = [&](int round)
            {
                ui.draw(buffer, {0, 0}, Face{}, Face{}, 0);
                ui.menu_show(ConstArrayView<DisplayLine>{buffer.lines().data(), buffer.lines().size()},
                             {0, 0}, Face{}, Face{}, MenuStyle::Prompt);
                ui.info_show(text_line("title"), buffer.lines(), {}, Face{}, InfoStyle::Prompt);
                ui.draw_status({}, text_line(std::to_string(round)), -1, text_line("mode"), Face{},
                               StatusStyle::Status);
                ui.refresh(true);
            };
            log_line("ready");
            for (int round = 0; ui.is_ok(); ++round)
            {
                draw_all(round);
                event_manager.handle_next_events(EventMode::Normal, nullptr,
                                                 EventManager::Nanoseconds{1000000});
            }
            // The terminal is gone: descriptor 1 becomes a pipe, which shows
            // whatever would still have been sent to it.
            int pipe_fds[2];
            if (pipe2(pipe_fds, O_NONBLOCK) != 0) return 1;
            dup2(pipe_fds[1], 1);
            for (int round = 0; round < 50; ++round) draw_all(round);
            const long by_drawing = drain(pipe_fds[0]);
            ui_holder.reset();
            const long by_end = drain(pipe_fds[0]);
            log_line("written after the hang-up: drawing " + std::to_string(by_drawing) +
                     ", end " + std::to_string(by_end));
            return 0;
        }
        ui.set_on_key(
            [&](Key key)
            {
                log_line("key " + describe(key));
                if (key == Key{'q'}) quit = true;
                if (key == Key{'s'} and mode == "signal")
                {
                    signal(SIGTERM, on_terminate);
                    raise(SIGTERM);
                }
            });
        ui.set_on_paste(
            [](StringView text)
            {
                std::string line = "paste ";
                for (char c : text)
                    line += c == '\n'     ? std::string("\\n")
                            : c == '\033' ? std::string("\\e")
                                          : std::string(1, c);
                log_line(line);
            });
        log_line("ready");
        if (mode == "options")
        {
            event_manager.handle_next_events(EventMode::Normal, nullptr,
                                             EventManager::Nanoseconds{0});
            const std::vector<std::vector<std::pair<const char*, const char*>>> steps = {
                {},
                {},
                {{"terminal_cursor_native", "yes"}},
                {{"terminal_cursor_native", "yes"}},
                {},
                {{"terminal_enable_mouse", "no"}, {"terminal_synchronized", "no"}},
                {{"terminal_enable_mouse", "true"}},
            };
            int step = 0;
            for (auto& options : steps)
            {
                const std::string marker = "<step " + std::to_string(step++) + ">";
                write(1, marker.c_str(), marker.size());
                Options map;
                for (auto& [name, value] : options) map.insert({name, value});
                ui.set_ui_options(map);
            }
            write(1, "<end>", 5);
            quit = true;
        }
        while (not quit and ui.is_ok())
        {
            if (mode == "redraw")
            {
                event_manager.handle_next_events(EventMode::Normal, nullptr,
                                                 EventManager::Nanoseconds{1000000});
                ui.refresh(true);
            }
            else
                event_manager.handle_next_events(EventMode::Normal);
        }
    }
    catch (Jexmire::exception& error)
    {
        log_line("error " + std::string(error.what().data(), (size_t)(int)error.what().length()));
        return 1;
    }
    log_line("ended");
    return 0;
}
