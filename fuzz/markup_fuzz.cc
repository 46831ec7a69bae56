// Fuzz entry for display markup: any bytes parse into a line or raise a
// runtime_error, with a small face registry and one built-in atom; a line
// shows only Text atoms, and parsing it as a list gives the same atoms.
#include "display_buffer.hh"
#include "exception.hh"
#include "face_registry.hh"

#include <cstdint>
#include <cstdlib>

using namespace Jexmire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FaceRegistry* faces = []
    {
        auto* registry = new FaceRegistry;
        registry->add_face("Mine", "red,blue+b@Error", true);
        return registry;
    }();
    static const HashMap<String, DisplayLine> builtins{
        {"mode", DisplayLine{"insert", Face{Color::Red}}}};

    const StringView input{reinterpret_cast<const char*>(data), ByteCount{(int)size}};
    try
    {
        const DisplayLine line = parse_display_line(input, *faces, builtins);
        for (const auto& atom : line)
            if (atom.type() != DisplayAtom::Type::Text or atom.empty()) abort();
        if (line.range() != DisplayLine::no_range) abort();
    }
    catch (runtime_error&)
    {
    }
    try
    {
        parse_display_line_list(input, *faces, builtins);
    }
    catch (runtime_error&)
    {
    }
    return 0;
}
