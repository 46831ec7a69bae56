// Fuzz entry for key handling: any key text drives an input handler over a
// small two-selection buffer (counts kept below 10, those a macro replay types
// included; no count before a macro replay; keys stop past 16 KiB of text or
// 256 selections; no "paste every value" in a macro, nor past 256 selections; no key that runs a shell or a command line, the object
// menu's included; "gf" with an empty "path" and only on names that no
// directory can resolve). After each key every selection lies inside the
// buffer; back in normal mode, undoing to the root gives the original text
// back.
#include "buffer.hh"
#include "buffer_manager.hh"
#include "builtin_options.hh"
#include "exception.hh"
#include "input_handler.hh"
#include "insert_completer.hh"
#include "keys.hh"
#include "option_manager.hh"
#include "register_manager.hh"
#include "scope.hh"
#include "shared_string.hh"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace Jexmire;

namespace
{

struct Session
{
    Session()
    {
        register_options();
        // File name completion would list the directories of whatever paths
        // the keys type, so runs would depend on the machine's files.
        global.options()["completers"].set(InsertCompleterDescList{});
        // The goto menu's file entry looks names up in no directory.
        global.options()["path"].set(Vector<String, MemoryDomain::Options>{});
    }

    StringData::Registry strings;
    GlobalScope global;
    BufferManager buffers;
};

// Keys that run shell commands or command lines are left out: fuzzed text
// must never reach a shell on the machine that runs the fuzzer.
// Normal mode reads code points 127 to 255 as Alt with their low 7 bits.
bool runs_commands(Key key)
{
    const Codepoint c = key.key >= 127 and key.key <= 255 ? key.key & 0x7F : key.key;
    return c == '|' or c == '!' or c == '$' or c == ':';
}

// In the object menu Alt with ';' opens the command prompt.
bool opens_command_prompt(const InputHandler& handler, Key key)
{
    const bool alt_semicolon = key == Key{Key::Modifiers::Alt, ';'} or key == Key{0xBB};
    return alt_semicolon and handler.current_mode().name() == "next-key[text-object]";
}

// Absolute and home names reach files without any "path" entry: the goto
// menu's file entry is left out on them, so that no run reads the machine's
// files.
bool names_a_file(const InputHandler& handler, Key key)
{
    if (key != Key{'f'} and key != Key{'F'}) return false;
    if (handler.current_mode().name() != "next-key[goto]") return false;
    const Context& context = handler.context();
    const Buffer& buffer = context.buffer();
    for (const Selection& sel : context.selections())
    {
        const char first = buffer.byte_at(sel.min());
        if (first == '/' or first == '~') return true;
    }
    return false;
}

bool is_digit(Key key)
{
    return key.modifiers == Key::Modifiers::None and key.key >= '0' and key.key <= '9';
}

// The count normal mode holds for its next command; 0 in other modes.
int pending_count(const InputHandler& handler)
{
    const auto params = handler.current_mode().mode_info().normal_params;
    return params ? params->count : 0;
}

void drop_pending_count(InputHandler& handler)
{
    handler.current_mode().take_pending_count();
}

// Pastes and duplications repeated through counts and macros grow the text
// and the selections geometrically; past these sizes a run only spends its
// time copying.
constexpr size_t max_text = 16 << 10;
constexpr size_t max_selections = 256;

// Normal mode's "paste every yanked value" keys put every value of the
// register at every selection: the selections are multiplied by the values.
// A macro holding one squares them at each replay, past any bound the loop
// checks between keys (225 selections became 50,625 in one replay), so they
// stay out of macros and run only while the product stays within bounds.
bool pastes_every_value(const InputHandler& handler, Key key)
{
    if (handler.current_mode().name() != "normal") return false;
    const bool alt = key.modifiers == Key::Modifiers::Alt;
    const Codepoint c = key.modifiers == Key::Modifiers::None and key.key >= 127 and
                                key.key <= 255
                            ? key.key & 0x7F
                            : (alt ? key.key : 0);
    return c == 'p' or c == 'P' or c == 'R';
}

bool multiplies_too_much(const InputHandler& handler, Key key)
{
    if (not pastes_every_value(handler, key)) return false;
    if (handler.is_recording()) return true;
    const auto params = handler.current_mode().mode_info().normal_params;
    const Codepoint reg = params and params->reg != 0 ? params->reg : '"';
    try
    {
        const size_t values = RegisterManager::instance()[reg].get(handler.context()).size();
        return values * handler.context().selections().size() > max_selections;
    }
    catch (runtime_error&)
    {
        return false;
    }
}

size_t text_size(const Buffer& buffer)
{
    size_t size = 0;
    for (LineCount line = 0; line < buffer.line_count(); ++line)
        size += (size_t)(int)buffer[line].length();
    return size;
}

void check(bool condition, const char* what)
{
    if (condition) return;
    fprintf(stderr, "broken: %s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Session session;
    KeyList keys;
    try
    {
        keys = parse_keys(StringView{reinterpret_cast<const char*>(data), static_cast<int>(size)});
    }
    catch (runtime_error&)
    {
        return 0;
    }

    RegisterManager registers;
    register_registers();
    const char* const text = "ab cd\nef gh\n";
    BufferLines lines;
    lines.push_back(StringData::create(StringView{"ab cd\n"}));
    lines.push_back(StringData::create(StringView{"ef gh\n"}));
    Buffer buffer{"fuzz", Buffer::Flags::None, std::move(lines)};
    {
        InputHandler handler{{buffer, SelectionList::Selections{Selection{{0, 0}, {0, 1}},
                                                                Selection{{1, 3}, {1, 4}}}}};
        for (Key key : keys)
        {
            // Counts stay below 10 whatever built them: a macro replay types
            // digits the loop never sees, and a replayed "3" after a pending
            // 1 makes 13, so the count is read from the mode, not the keys.
            const int count = pending_count(handler);
            if (count >= 10) drop_pending_count(handler);
            const bool after_count = count > 0 and count < 10;
            // A counted macro replay multiplies whatever the macro grows.
            const bool counted_replay = after_count and key == Key{'q'};
            if ((after_count and is_digit(key)) or runs_commands(key) or counted_replay or
                opens_command_prompt(handler, key) or names_a_file(handler, key) or
                multiplies_too_much(handler, key))
                continue;
            try
            {
                handler.handle_key(key);
            }
            catch (runtime_error&)
            {
            }
            for (const Selection& sel : handler.context().selections())
                check(buffer.is_valid(sel.anchor()) and buffer.is_valid(sel.cursor()),
                      "selection outside the buffer");
            if (text_size(buffer) > max_text or
                handler.context().selections().size() > max_selections)
                break;
        }
        handler.reset_normal_mode();
    }
    while (buffer.undo()) {}
    String result;
    for (LineCount line = 0; line < buffer.line_count(); ++line) result += buffer[line];
    check(result == text, "undo to the root changed the text");
    return 0;
}
