// Stored selections from outside text: whatever values a register holds,
// reading them back as selections gives a list inside its buffer or a
// runtime_error. Input: a register byte, the buffer text, a 0x01 byte, then
// the register's values separated by newlines. The buffer is named "fuzz"
// and holds a few edits, so timestamps below its own move selections.
#include "buffer_manager.hh"
#include "builtin_options.hh"
#include "exception.hh"
#include "input_handler.hh"
#include "normal.hh"
#include "register_manager.hh"
#include "scope.hh"
#include "shared_string.hh"

#include <cstdint>
#include <cstdlib>

using namespace Jexmire;

namespace
{

struct Session
{
    Session() { register_options(); }

    StringData::Registry strings;
    GlobalScope global;
};

BufferLines lines_of(StringView text)
{
    BufferLines lines;
    const char* start = text.begin();
    for (const char* it = text.begin(); it != text.end(); ++it)
        if (*it == '\n')
        {
            lines.push_back(StringData::create(StringView{start, it + 1}));
            start = it + 1;
        }
    if (start != text.end())
        lines.push_back(StringData::create(StringView{start, text.end()}, "\n"));
    if (lines.empty()) lines.push_back(StringData::create("\n"));
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static Session session;
    const char reg = (char)data[0];
    const StringView input{(const char*)data + 1, (int)size - 1};
    const char* separator = input.begin();
    while (separator != input.end() and *separator != '\x01') ++separator;

    RegisterManager registers;
    register_registers();
    BufferManager buffers;
    Buffer* buffer = buffers.create_buffer("fuzz", Buffer::Flags::None,
                                           lines_of({input.begin(), separator}));
    // Edits after timestamp 0 for stored selections to move through.
    buffer->insert({0, 0}, "ab\n");
    buffer->erase({0, 0}, {0, 1});
    buffer->commit_undo_group();

    Vector<String> values;
    if (separator != input.end())
    {
        const char* start = separator + 1;
        for (const char* it = start;; ++it)
            if (it == input.end() or *it == '\n')
            {
                values.push_back(String{start, it});
                if (it == input.end()) break;
                start = it + 1;
            }
    }

    InputHandler handler{SelectionList{*buffer, Selection{}}};
    Context& context = handler.context();
    try
    {
        RegisterManager::instance()[(Codepoint)(unsigned char)reg].set(context, values);
        const SelectionList list = read_selections_from_register(reg, context);
        for (const Selection& sel : list)
            if (not list.buffer().is_valid(sel.anchor()) or not list.buffer().is_valid(sel.cursor()))
                abort();
    }
    catch (runtime_error&)
    {
    }
    return 0;
}
