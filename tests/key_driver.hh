// Test driver for key handling: a buffer from text, selections from their
// descriptions, keys through parse_keys into an input handler of a context
// without a client, and the outcome read back as text, selections (the main
// one starred), registers, mode name and status line.
#pragma once

#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "command_manager.hh"
#include "context.hh"
#include "hook_manager.hh"
#include "input_handler.hh"
#include "insert_completer.hh"
#include "option_manager.hh"
#include "register_manager.hh"
#include "scope.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

namespace Jexmire::test
{

// Word classes and widths of the keys typed come from the C library.
inline const bool key_driver_locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;

// The managers are members, so each driver has its own commands, buffers and registers, while the
// global scope is a singleton that outlives it. load() has to come first: until then buffer and
// handler are null, and the functions that go through them or context() would dereference null.
struct KeyDriver
{
    KeyDriver()
    {
        register_registers();
        // Hooks run this command, which records the hook's parameter.
        commands.register_command(
            "record",
            [this](const ParametersParser&, Context&, const ShellContext& shell)
            {
                auto it = shell.env_vars.find(StringView{"hook_param"});
                hooks_seen.push_back(std::string{it->value.data(), (size_t)(int)it->value.length()});
            });
    }

    ~KeyDriver()
    {
        // The handler goes first, while the buffer and managers it works on still exist. Hooks and
        // mappings sit in the global scope, so without their removal a later driver would inherit
        // them, and leftover hooks would fill its hooks_seen. Mappings are cleared for the normal
        // and user modes alone.
        handler.reset();
        GlobalScope::instance().hooks().remove_hooks(Regex{"test"});
        GlobalScope::instance().keymaps().unmap_keys(KeymapMode::Normal);
        GlobalScope::instance().keymaps().unmap_keys(KeymapMode::User);
    }

    // Selections as space-separated descriptions; a leading '*' marks the
    // main one, else the last is main.
    void load(const std::string& text, const std::string& selections)
    {
        handler.reset();
        buffer = buffers.create_buffer(format("buf{}", ++buffer_count), Buffer::Flags::None,
                                       lines_of(text));
        Vector<String> descs;
        size_t main = 0;
        std::string rest = selections;
        while (not rest.empty())
        {
            // With no space left, substr() takes the rest whole and the loop ends. Doubled spaces
            // give an empty piece, skipped without using up an index.
            const size_t space = rest.find(' ');
            std::string desc = rest.substr(0, space);
            rest = space == std::string::npos ? "" : rest.substr(space + 1);
            if (desc.empty()) continue;
            main = descs.size();
            if (desc[0] == '*')
            {
                desc = desc.substr(1);
                starred_main = descs.size();
            }
            descs.push_back(String{desc.c_str()});
        }
        // For "*1.1,1.1 2.1,2.1" the loop leaves main at 1 and starred_main at 0, so 0 wins.
        // starred_main survives from one load to the next, hence it counts only when this text has
        // a star.
        if (selections.find('*') != std::string::npos) main = starred_main;
        handler = std::make_unique<InputHandler>(selection_list_from_strings(
            *buffer, ColumnType::Byte, descs, buffer->timestamp(), main, 8));
    }

    // Feeds the keys one by one as a client would, keeping the last error.
    void type(const std::string& keys)
    {
        // The whole text is parsed before the first key is handled and outside the try, so a
        // malformed description throws out of type() with no key typed.
        for (Key key : parse_keys(StringView{keys.c_str()}))
        {
            try
            {
                handler->handle_key(key);
            }
            catch (runtime_error& error)
            {
                // An error costs only the key that raised it; the keys after it are still handled.
                // Neither a later success nor another load() resets the message.
                last_error = std::string{error.what().data(), (size_t)(int)error.what().length()};
            }
        }
    }

    Context& context() { return handler->context(); }

    std::string text() const { return text_of(*buffer); }

    std::string selections()
    {
        const SelectionList& sels = context().selections();
        std::string res;
        for (size_t i = 0; i < sels.size(); ++i)
        {
            if (i != 0) res += ' ';
            if (i == sels.main_index() and sels.size() > 1) res += '*';
            const String desc = selection_to_string(ColumnType::Byte, *buffer, sels[i], 8);
            res += std::string{desc.data(), (size_t)(int)desc.length()};
        }
        return res;
    }

    std::string reg(char name)
    {
        std::string res;
        bool first = true;
        for (const String& value : RegisterManager::instance()[(Codepoint)name].get(context()))
        {
            // A flag rather than a test of res: the values "" and "x" must give "|x", which
            // res.empty() would lose.
            if (not first) res += '|';
            first = false;
            res += std::string{value.data(), (size_t)(int)value.length()};
        }
        return res;
    }

    void set_reg(char name, std::initializer_list<const char*> values)
    {
        Vector<String> strings;
        for (const char* value : values) strings.push_back(value);
        RegisterManager::instance()[(Codepoint)name].set(context(), strings);
    }

    static std::string line_text(const DisplayLine& line)
    {
        std::string res;
        for (const DisplayAtom& atom : line)
        {
            const StringView content = atom.content();
            res.append(content.data(), (size_t)(int)content.length());
        }
        return res;
    }

    std::string status() { return line_text(context().last_status()); }
    std::string mode() { return std::string{handler->current_mode().name().str().c_str()}; }
    std::string mode_line() { return line_text(handler->mode_info().display_line); }

    void record_hook(Hook hook)
    {
        // The destructor removes hooks by the group name "test", so both must agree.
        GlobalScope::instance().hooks().add_hook(hook, "test", HookFlags::None, Regex{".*"},
                                                 "record", context());
    }

    // Constructed before the managers and destroyed after them, since members go down in reverse
    // order; keep it first.
    StringData::Registry registry;
    CommandManager commands;
    BufferManager buffers;
    RegisterManager registers;
    Buffer* buffer = nullptr;
    int buffer_count = 0;
    size_t starred_main = 0;
    std::unique_ptr<InputHandler> handler;
    std::string last_error = "no error";
    std::vector<std::string> hooks_seen;
};

} // namespace Jexmire::test
