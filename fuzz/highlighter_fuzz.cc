// Fuzz entry for highlighter parameters: the input's first lines are
// highlighters ("<type> <words>...", region types added under a regions
// parent), the rest after a NUL byte is a small buffer redrawn in a window 1
// to 5 columns wide. Each line gives a highlighter or a runtime_error; a
// redraw never throws. Lines holding a shell or file expansion are left out:
// fuzzed text must never reach a shell or the machine's files. The managers
// that expansions read (registers, values, clients, buffers) are there as in
// the editor, and errors go to a *debug* buffer of each input's own. References can name the shared "lang" group.
#include "buffer.hh"
#include "buffer_manager.hh"
#include "builtin_env_vars.hh"
#include "builtin_options.hh"
#include "client_manager.hh"
#include "exception.hh"
#include "format.hh"
#include "highlighter_group.hh"
#include "highlighters.hh"
#include "input_handler.hh"
#include "option_manager.hh"
#include "option_types.hh"
#include "register_manager.hh"
#include "scope.hh"
#include "shared_string.hh"
#include "shell_manager.hh"
#include "window.hh"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace Jexmire;

namespace
{

struct Session
{
    Session()
    {
        register_options();
        register_registers();
        register_highlighters();
        auto& options = global.option_registry();
        options.declare_option<LineAndSpecList>("flags", "", LineAndSpecList{});
        options.declare_option<RangeAndStringList>("ranges", "", RangeAndStringList{});
        options.declare_option<Regex>("pattern", "", Regex{"a+"});
        // A shared tree for references to name.
        shared.add_child("lang", registry.find(StringView{"group"})->value.factory({}, nullptr),
                         false);
        shared.get_child("lang").add_child(
            "kw", registry.find(StringView{"regex"})->value.factory({"b+", "0:red"}, nullptr),
            false);
    }

    StringData::Registry strings;
    GlobalScope global;
    // No shell is ever started; the shell manager is there for its values.
    bool shell_disabled = setenv("JEXMIRE_POSIX_SHELL", "/bin/false", 1) == 0;
    ShellManager shell{builtin_env_vars};
    RegisterManager registers;
    HighlighterRegistry registry;
    SharedHighlighters shared;
    ClientManager clients;
};

// Words split at blanks; no quoting.
Vector<String> words_of(StringView line)
{
    Vector<String> words;
    const char* it = line.begin();
    while (it != line.end())
    {
        while (it != line.end() and *it == ' ') ++it;
        const char* start = it;
        while (it != line.end() and *it != ' ') ++it;
        if (start != it) words.push_back(String{start, it});
    }
    return words;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Session session;
    if (size < 1 or size > 4096) return 0;
    const char* const begin = reinterpret_cast<const char*>(data) + 1;
    const char* const end = reinterpret_cast<const char*>(data) + size;
    const char* separator = static_cast<const char*>(memchr(begin, '\0', (size_t)(end - begin)));
    if (not separator) separator = end;

    BufferLines lines;
    for (const char* line = separator == end ? end : separator + 1; line != end;)
    {
        const char* eol = static_cast<const char*>(memchr(line, '\n', (size_t)(end - line)));
        const char* next = eol ? eol + 1 : end;
        String text{line, next};
        if (not eol) text += '\n';
        lines.push_back(StringData::create(text));
        line = next;
    }
    if (lines.empty()) lines.push_back(StringData::create(StringView{"\n"}));

    // Errors of the highlighters go to this input's *debug* buffer, as in the
    // editor, rather than to standard error.
    BufferManager buffers;
    Buffer buffer{"fuzz", Buffer::Flags::NoHooks, std::move(lines)};
    buffer.options().get_local_option("flags").set(
        LineAndSpecList{buffer.timestamp(), {{LineCount{1}, "{Error}!"}, {LineCount{2}, "ab"}}});
    {
        Window window{buffer};
        window.set_dimensions({6, (int)(data[0] % 5) + 1});
        InputHandler handler{SelectionList{buffer, Selection{}}};
        handler.context().set_window(window);

        auto& group = window.highlighters().group();
        group.add_child("regions", session.registry.find(StringView{"regions"})
                                       ->value.factory({}, nullptr),
                        false);
        Highlighter& regions = group.get_child("regions");
        int count = 0;
        for (const char* line = begin; line < separator;)
        {
            const char* eol = static_cast<const char*>(memchr(line, '\n', (size_t)(separator - line)));
            const char* next = eol ? eol + 1 : separator;
            const StringView text{line, eol ? eol : separator};
            line = next;
            const String line_text{text};
            if (strstr(line_text.c_str(), "%sh") or strstr(line_text.c_str(), "%file") or
                text.empty())
                continue;
            auto words = words_of(text);
            if (words.empty()) continue;
            auto it = session.registry.find(words[0]);
            if (it == session.registry.end()) continue;
            const bool region = words[0] == "region" or words[0] == "default-region";
            Highlighter& parent = region ? regions : group;
            try
            {
                auto highlighter = it->value.factory(
                    ConstArrayView<String>{words.data() + 1, words.data() + words.size()}, &parent);
                parent.add_child(format("h{}", count++), std::move(highlighter), false);
            }
            catch (runtime_error&)
            {
            }
        }
        for (int i = 0; i < 3; ++i)
        {
            window.update_display_buffer(handler.context());
            window.scroll(LineCount{1});
        }
    }
    return 0;
}
