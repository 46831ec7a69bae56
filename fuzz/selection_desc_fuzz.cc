// Selection descriptions from outside text: each one read on its own and the
// whole list read at once must give selections inside the buffer or a
// runtime_error; a list read in bytes must read back the same from its own
// text form. The same descriptions kept in a register as a mark (the first
// one taken for "<buffer>@<timestamp>@<main index>") read back as selections
// inside the named buffer with a main one, or a runtime_error. Input: a
// column unit byte, a tab stop byte, the buffer text, a 0x01 byte, then
// descriptions separated by spaces.
#include "buffer.hh"
#include "buffer_manager.hh"
#include "builtin_options.hh"
#include "exception.hh"
#include "input_handler.hh"
#include "normal.hh"
#include "register_manager.hh"
#include "scope.hh"
#include "selection.hh"

#include <cstdint>
#include <cstdlib>

using namespace Jexmire;

namespace
{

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

void check_inside(const Buffer& buffer, const SelectionList& list)
{
    for (const Selection& sel : list)
        if (not buffer.is_valid(sel.anchor()) or not buffer.is_valid(sel.cursor())) abort();
}

// The global scope buffers belong to, with the options they set.
GlobalScope& buffer_scope()
{
    static GlobalScope* global = []
    {
        auto* scope = new GlobalScope;
        register_options();
        return scope;
    }();
    return *global;
}

// Marks name their buffer: the buffer manager holds one named "fuzz" with the
// same text while the mark is read.
void check_mark(StringView text, ConstArrayView<String> descs)
{
    static BufferManager buffers;
    RegisterManager registers;
    register_registers();
    Buffer* buffer = buffers.create_buffer("fuzz", Buffer::Flags::None, lines_of(text));
    {
        InputHandler handler{SelectionList{*buffer, Selection{}}};
        RegisterManager::instance()['^'].set(handler.context(), descs);
        try
        {
            SelectionList list = read_selections_from_register('^', handler.context());
            if (&list.buffer() != buffer or list.main_index() >= list.size()) abort();
            check_inside(*buffer, list);
        }
        catch (runtime_error&)
        {
        }
    }
    buffers.delete_buffer(*buffer);
    buffers.clear_buffer_trash();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    static StringData::Registry registry;
    buffer_scope();
    const auto type = (ColumnType)(data[0] % 3);
    const ColumnCount tabstop = 1 + data[1] % 8;
    const StringView input{(const char*)data + 2, (int)size - 2};

    const char* separator = input.begin();
    while (separator != input.end() and *separator != '\x01') ++separator;
    Buffer buffer{"fuzz", Buffer::Flags::None, lines_of({input.begin(), separator})};

    Vector<String> descs;
    const char* start = separator == input.end() ? separator : separator + 1;
    for (const char* it = start;; ++it)
        if (it == input.end() or *it == ' ')
        {
            descs.push_back(String{start, it});
            if (it == input.end()) break;
            start = it + 1;
        }

    check_mark({input.begin(), separator}, descs);

    for (const String& desc : descs)
    {
        try
        {
            selection_from_string(type, buffer, desc, tabstop);
        }
        catch (runtime_error&)
        {
        }
    }

    try
    {
        SelectionList list =
            selection_list_from_strings(buffer, type, descs, buffer.timestamp(), 0, tabstop);
        check_inside(buffer, list);
        if (type == ColumnType::Byte)
        {
            const String text = selection_list_to_string(type, list, tabstop);
            Vector<String> again;
            const char* piece = text.begin();
            for (const char* it = text.begin();; ++it)
                if (it == text.end() or *it == ' ')
                {
                    again.push_back(String{piece, it});
                    if (it == text.end()) break;
                    piece = it + 1;
                }
            SelectionList read =
                selection_list_from_strings(buffer, type, again, buffer.timestamp(), 0, tabstop);
            if (read.size() != list.size()) abort();
            for (size_t i = 0; i < list.size(); ++i)
                if (not(read[(read.main_index() + i) % read.size()] ==
                        list[(list.main_index() + i) % list.size()]))
                    abort();
        }
    }
    catch (runtime_error&)
    {
    }
    return 0;
}
