// Runs the terminal interface in a real terminal for the terminal tests: logs
// every key and paste it delivers, one per line, to the file it is given.
// Modes: "run" ends on the key q; "fail" fails in construction after set-up;
// "signal" restores the terminal from a SIGTERM handler on the key s;
// "redraw" repaints without pause until q; "options" applies a series of
// ui_options, each after a marker line on the terminal, then ends.
#include "event_manager.hh"
#include "keys.hh"
#include "terminal_ui.hh"

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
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
        return "resize " + std::to_string((int)key.coord().line) + "x" + std::to_string((int)key.coord().column);
    const String text = to_string(key);
    return {text.data(), (size_t)(int)text.length()};
}

void on_terminate(int)
{
    TerminalUI::restore_terminal();
    _exit(3);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    setlocale(LC_ALL, "");
    const std::string mode = argv[1];
    log_file = fopen(argv[2], "w");
    if (not log_file) return 2;
    log_line("pid " + std::to_string(getpid()) + " pgrp " + std::to_string(getpgrp()));

    EventManager event_manager;
    if (mode == "fail")
        TerminalUI::construction_hook = [] { throw runtime_error("construction failed on purpose"); };
    try
    {
        TerminalUI ui;
        bool quit = false;
        ui.set_ui_options({});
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
                    line += c == '\n' ? std::string("\\n") : c == '\033' ? std::string("\\e") : std::string(1, c);
                log_line(line);
            });
        log_line("ready");
        if (mode == "options")
        {
            event_manager.handle_next_events(EventMode::Normal, nullptr, EventManager::Nanoseconds{0});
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
                for (auto& [name, value] : options)
                    map.insert({name, value});
                ui.set_ui_options(map);
            }
            write(1, "<end>", 5);
            quit = true;
        }
        while (not quit and ui.is_ok())
        {
            if (mode == "redraw")
            {
                event_manager.handle_next_events(EventMode::Normal, nullptr, EventManager::Nanoseconds{1000000});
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
