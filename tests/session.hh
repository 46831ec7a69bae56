// Test helper: a session's program-wide managers on the stack, in start-up
// order, with the built-in options, registers, commands and highlighters,
// and a user interface that records every call made on it.
#pragma once

#include "buffer_manager.hh"
#include "builtin_env_vars.hh"
#include "builtin_options.hh"
#include "client_manager.hh"
#include "command_manager.hh"
#include "commands.hh"
#include "event_manager.hh"
#include "format.hh"
#include "highlighter_group.hh"
#include "highlighters.hh"
#include "register_manager.hh"
#include "remote.hh"
#include "scope.hh"
#include "shared_string.hh"
#include "shell_manager.hh"
#include "user_interface.hh"

#include <clocale>
#include <csignal>
#include <unistd.h>
#include <string>
#include <vector>

namespace Jexmire::test
{

struct Session
{
    Session()
    {
        setlocale(LC_ALL, "C.UTF-8");
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGCHLD, SIGPIPE}) sigaction(signal, &action, nullptr);

        register_options();
        register_registers();
        register_commands();
        register_highlighters();
    }

    EventManager event_manager;
    // A name of its own: test programs run side by side, each with a socket.
    Server server{format("test-{}", getpid()), false};
    StringData::Registry string_registry;
    GlobalScope global_scope;
    ShellManager shell_manager{builtin_env_vars};
    CommandManager command_manager;
    RegisterManager register_manager;
    HighlighterRegistry highlighter_registry;
    SharedHighlighters defined_highlighters;
    ClientManager client_manager;
    BufferManager buffer_manager;
};

// Appends one line per call to a log the test keeps.
struct RecordingUI final : UserInterface
{
    explicit RecordingUI(std::vector<std::string>& log) : log(log) {}

    bool is_ok() const override { return ok; }
    void menu_show(ConstArrayView<DisplayLine> items, DisplayCoord, Face, Face,
                   MenuStyle) override
    {
        log.push_back("menu_show " + std::to_string(items.size()));
        menu_items.clear();
        for (const DisplayLine& item : items) menu_items.push_back(text_of(item));
    }
    void menu_select(int selected) override
    {
        log.push_back("menu_select " + std::to_string(selected));
        menu_selected = selected;
    }
    void menu_hide() override { log.push_back("menu_hide"); }
    void info_show(const DisplayLine& title, const DisplayLineList& content, DisplayCoord, Face,
                   InfoStyle) override
    {
        log.push_back("info_show " + std::to_string(content.size()));
        info_title = text_of(title);
        info_text.clear();
        for (const DisplayLine& line : content) info_text += (info_text.empty() ? "" : "\n") + text_of(line);
    }
    void info_hide() override { log.push_back("info_hide"); }
    void draw(const DisplayBuffer&, DisplayCoord, const Face&, const Face&, ColumnCount) override
    {
        log.push_back("draw");
    }
    void draw_status(const DisplayLine& prompt, const DisplayLine& content, ColumnCount cursor_pos,
                     const DisplayLine& mode_line_drawn, const Face&, StatusStyle) override
    {
        log.push_back("draw_status " + text_of(content));
        mode_line = text_of(mode_line_drawn);
        status_prompt = text_of(prompt);
        status_cursor_pos = (int)cursor_pos;
    }
    DisplayCoord dimensions() override { return {24, 80}; }
    void refresh(bool force) override { log.push_back(force ? "refresh force" : "refresh"); }
    void set_on_key(OnKeyCallback callback) override { on_key = std::move(callback); }
    void set_on_paste(OnPasteCallback callback) override { on_paste = std::move(callback); }
    void set_ui_options(const Options&) override {}

    static std::string text_of(const DisplayLine& line)
    {
        std::string text;
        for (auto& atom : line.atoms())
        {
            StringView atom_text = atom.content();
            text.append(atom_text.data(), (size_t)(int)atom_text.length());
        }
        return text;
    }

    std::vector<std::string>& log;
    // The items and selected index of the last menu shown, the last info
    // box, and the prompt and cursor column of the last status line drawn.
    std::vector<std::string> menu_items;
    int menu_selected = -1;
    std::string info_title, info_text;
    std::string status_prompt;
    int status_cursor_pos = -1;
    // The text of the last mode line drawn.
    std::string mode_line;
    bool ok = true;
    OnKeyCallback on_key;
    OnPasteCallback on_paste;
};

} // namespace Jexmire::test
