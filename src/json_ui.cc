// The JSON-RPC user interface. So far only the JSON forms of colours, faces,
// display atoms and display lines.
// Depends on the JSON writer, the formatter and the display types.
#include "json_ui.hh"

#include "format.hh"

namespace Jexmire
{

String to_json(Color color)
{
    if (color.a == Color::RGB)
    {
        char buffer[10];
        return to_json(
            format_to(buffer, "#{:02}{:02}{:02}", hex(color.r), hex(color.g), hex(color.b)));
    }
    return to_json(to_string(color));
}

String to_json(Attribute attributes)
{
    struct Attr
    {
        Attribute attr;
        StringView name;
    };
    static constexpr Attr attrs[] = {
        {Attribute::Underline, "underline"},
        {Attribute::CurlyUnderline, "curly_underline"},
        {Attribute::DoubleUnderline, "double_underline"},
        {Attribute::Reverse, "reverse"},
        {Attribute::Blink, "blink"},
        {Attribute::Bold, "bold"},
        {Attribute::Dim, "dim"},
        {Attribute::Italic, "italic"},
        {Attribute::FinalFg, "final_fg"},
        {Attribute::FinalBg, "final_bg"},
        {Attribute::FinalAttr, "final_attr"},
        {Attribute::Strikethrough, "strikethrough"},
    };

    String res;
    for (auto& [attr, name] : attrs)
    {
        if (not(attributes & attr)) continue;
        if (not res.empty()) res += ",";
        res += to_json(name);
    }
    return "[" + res + "]";
}

String to_json(Face face)
{
    return format(R"(\{ "fg": {}, "bg": {}, "underline": {}, "attributes": {} })", to_json(face.fg),
                  to_json(face.bg), to_json(face.underline), to_json(face.attributes));
}

String to_json(const DisplayAtom& atom)
{
    return format(R"(\{ "face": {}, "contents": {} })", to_json(atom.face),
                  to_json(atom.content()));
}

String to_json(const DisplayLine& line)
{
    return to_json(line.atoms());
}

} // namespace Jexmire
