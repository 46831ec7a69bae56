// Faces: the description parser, text forms, merging, and the registries
// that define and resolve named faces.

#include "face_registry.hh"

#include "exception.hh"
#include "format.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

// Turns text such as "red,blue+b@Error" into a face and a base name, and works out the face to
// show by laying it over its chain of bases. add_face stores what parse_face returns without
// resolving it, so a change to a base shows in the faces built on it at the next lookup. Lookups
// go through resolve_spec, which starts at its own level, climbs m_parent and joins the pieces
// with merge_faces. Its recursion relies on add_face keeping each level's table free of cycles.
struct AttributeLetter
{
    Attribute attribute;
    char letter;
};

// In the order they are written.
constexpr AttributeLetter attribute_letters[] = {
    {Attribute::Underline, 'u'},
    {Attribute::CurlyUnderline, 'c'},
    {Attribute::DoubleUnderline, 'U'},
    {Attribute::Reverse, 'r'},
    {Attribute::Blink, 'B'},
    {Attribute::Bold, 'b'},
    {Attribute::Dim, 'd'},
    {Attribute::Italic, 'i'},
    {Attribute::Strikethrough, 's'},
    {Attribute::Final, 'F'},
    {Attribute::FinalFg, 'f'},
    {Attribute::FinalBg, 'g'},
    {Attribute::FinalAttr, 'a'},
};

bool is_word_byte(char c)
{
    return ('a' <= c and c <= 'z') or ('A' <= c and c <= 'Z') or ('0' <= c and c <= '9') or
           c == '_';
}

// Mixes each channel by alpha out of 255: red 200 at alpha 128 over red 100 gives (200 * 128 + 100
// * 127) / 255 = 150. Over an opaque base the resulting alpha is 128 + 127 = 255.
Color blend(Color color, Color base)
{
    const int alpha = color.a;
    auto channel = [&](unsigned char c, unsigned char b)
    { return (unsigned char)std::min(255, (c * alpha + b * (255 - alpha)) / 255); };
    return Color{channel(color.r, base.r), channel(color.g, base.g), channel(color.b, base.b),
                 (unsigned char)std::min(255, alpha + base.a * (255 - alpha) / 255)};
}

} // namespace

String to_string(Attribute attributes)
{
    if (attributes == Attribute::Normal) return {};
    String text = "+";
    for (auto [attribute, letter] : attribute_letters)
    {
        // Compared with the whole flag because Final is three bits: FinalFg alone gives "+f",
        // while all three give "+Ffga".
        if ((attributes & attribute) == attribute) text += StringView{letter};
    }
    return text;
}

String to_string(Face face)
{
    return format("{},{},{}{}", to_string(face.fg), to_string(face.bg), to_string(face.underline),
                  to_string(face.attributes));
}

Face merge_faces(const Face& base, const Face& face)
{
    auto choose = [&](Color Face::*field, Attribute final_flag)
    {
        if (final_flag != Attribute::Normal and (face.attributes & final_flag)) return face.*field;
        if (final_flag != Attribute::Normal and (base.attributes & final_flag)) return base.*field;
        const Color color = face.*field;
        const Color base_color = base.*field;
        // A translucent colour over one that is not RGB has no channels to mix with and is taken
        // as it is.
        if (color.isRGB() and color.a < 255 and base_color.isRGB()) return blend(color, base_color);
        if (color == Color::Default) return base_color;
        return color;
    };

    Attribute attributes;
    // Under FinalAttr the base adds just its Final flags, so "+ua" over "+bf" gives "+ufa". When
    // the base alone has FinalAttr, the upper face's flags are dropped, its Final ones included.
    if (face.attributes & Attribute::FinalAttr)
        attributes = face.attributes | (base.attributes & Attribute::Final).value;
    else if (base.attributes & Attribute::FinalAttr)
        attributes = base.attributes;
    else
        attributes = face.attributes | base.attributes;

    return {choose(&Face::fg, Attribute::FinalFg), choose(&Face::bg, Attribute::FinalBg),
            attributes, choose(&Face::underline, Attribute::Normal)};
}

FaceSpec parse_face(StringView desc)
{
    // A lone word is a base name unless it names a colour: "Error" becomes a base under a default
    // face, while "red" goes on to be read as a foreground.
    if (std::all_of(desc.begin(), desc.end(), is_word_byte) and not is_color_name(desc))
        return {{}, desc.str()};

    auto invalid = []
    {
        return runtime_error("invalid face description, expected "
                             "[<fg>][,<bg>[,<underline>]][+<attr>][@base] or just [base]");
    };

    // A separator that is absent sits at end, past those that are present, so the order checks
    // below need no separate test for missing parts.
    const char* const begin = desc.begin();
    const char* const end = desc.end();
    const char* const bg = std::find(begin, end, ',');
    const char* const underline = bg == end ? end : std::find(bg + 1, end, ',');
    const char* const attr = std::find(begin, end, '+');
    const char* const base = std::find(begin, end, '@');

    // The first comma must come before '+' and '@' and must not end the text: "red," is refused,
    // but "red,,blue" passes with the background left at Default.
    if (bg != end and (attr < bg or base < bg or bg + 1 == end)) throw invalid();
    if (attr != end and (attr + 1 == end or base < attr)) throw invalid();
    if (underline != end and (attr < underline or base < underline)) throw invalid();

    const char* const colour_end = std::min(attr, base);
    FaceSpec parsed;
    auto read_colour = [](const char* from, const char* to, Color& colour)
    {
        if (from < to) colour = str_to_color({from, to});
    };
    read_colour(begin, std::min(bg, colour_end), parsed.face.fg);
    if (bg != end) read_colour(bg + 1, std::min(underline, colour_end), parsed.face.bg);
    if (underline != end) read_colour(underline + 1, colour_end, parsed.face.underline);

    if (attr != end)
    {
        for (const char* it = attr + 1; it != base; ++it)
        {
            auto row = std::find_if(std::begin(attribute_letters), std::end(attribute_letters),
                                    [&](const AttributeLetter& row) { return row.letter == *it; });
            if (row == std::end(attribute_letters))
                throw runtime_error(format("no such face attribute: '{}'", StringView{*it}));
            parsed.face.attributes |= row->attribute;
        }
    }
    if (base != end) parsed.base = String{base + 1, end};
    return parsed;
}

FaceRegistry::FaceRegistry()
{
    using C = Color;
    using A = Attribute;
    auto add = [this](StringView name, Face face, StringView base = {}) {
        m_faces.insert({name.str(), FaceSpec{face, base.str()}});
    };
    add("Default", {C::Default, C::Default});
    add("PrimarySelection", {C::White, C::Blue});
    add("SecondarySelection", {C::Black, C::Blue});
    add("PrimaryCursor", {C::Black, C::White});
    add("SecondaryCursor", {C::Black, C::White});
    add("PrimaryCursorEol", {C::Black, C::Cyan});
    add("SecondaryCursorEol", {C::Black, C::Cyan});
    add("LineNumbers", {C::Default, C::Default});
    add("LineNumberCursor", {C::Default, C::Default, A::Reverse});
    add("LineNumbersWrapped", {C::Default, C::Default, A::Italic});
    add("WrapMarker", {C::Blue, C::Default});
    add("MenuForeground", {C::White, C::Blue});
    add("MenuBackground", {C::Blue, C::White});
    add("MenuInfo", {C::Cyan, C::Default});
    add("Information", {C::Black, C::Yellow});
    // An empty face over a base follows that base: redefining Information at this level changes
    // this one too.
    add("InlineInformation", {}, "Information");
    add("Error", {C::Black, C::Red});
    add("DiagnosticError", {C::Red, C::Default});
    add("DiagnosticWarning", {C::Yellow, C::Default});
    add("StatusLine", {C::Cyan, C::Default});
    add("StatusLineMode", {C::Yellow, C::Default});
    add("StatusLineInfo", {C::Blue, C::Default});
    add("StatusLineValue", {C::Green, C::Default});
    add("StatusCursor", {C::Black, C::Cyan});
    add("Prompt", {C::Yellow, C::Default});
    add("MatchingChar", {C::Default, C::Default, A::Bold});
    add("BufferPadding", {C::Blue, C::Default});
    add("Whitespace", {C::Default, C::Default, A::FinalFg});
    add("WhitespaceIndent", {}, "Whitespace");
}

Face FaceRegistry::operator[](StringView facedesc) const
{
    return resolve_spec(parse_face(facedesc));
}

Face FaceRegistry::operator[](const FaceSpec& parsed) const
{
    return resolve_spec(parsed);
}

// Climbs from this level outwards, gathering in running what lies on top so far; each definition
// found goes underneath it.
Face FaceRegistry::resolve_spec(const FaceSpec& parsed) const
{
    if (parsed.base.empty()) return parsed.face;

    Face running = parsed.face;
    const StringView name = parsed.base;
    for (const FaceRegistry* registry = this; registry; registry = registry->m_parent.get())
    {
        auto it = registry->m_faces.find(name);
        if (it == registry->m_faces.end()) continue;
        const FaceSpec& found = it->value;
        if (found.base.empty()) return merge_faces(found.face, running);
        // A base of another name is looked up from the level that holds the definition, so a
        // redefinition further in does not affect it.
        if (found.base != name) return merge_faces(registry->resolve_spec(found), running);
        // A refinement of the enclosing level's face of the same name.
        running = merge_faces(found.face, running);
    }
    // Reached when no level defines the name or the outermost definition refines itself; what was
    // gathered then stands alone.
    return running;
}

void FaceRegistry::add_face(StringView name, StringView facedesc, bool override)
{
    if (not override and m_faces.contains(name))
        throw runtime_error(format("face '{}' already defined", name));
    // A colour name is refused because parse_face would read it as a colour when given alone; a
    // name with other bytes would not be read as a bare name.
    if (name.empty() or is_color_name(name) or
        not std::all_of(name.begin(), name.end(), is_word_byte))
        throw runtime_error(format("invalid face name: '{}'", name));

    FaceSpec parsed = parse_face(facedesc);
    if (parsed.base == name)
    {
        if (auto it = m_faces.find(name); it != m_faces.end())
        {
            // Refining a face with itself lays the new part over the stored one, so "+b@Error"
            // followed by "+u@Error" adds up. The base becomes the face's own name, which sends
            // resolve_spec on to the enclosing level.
            it->value.face = merge_faces(it->value.face, parsed.face);
            it->value.base = name.str();
            return;
        }
    }

    // Follow the bases through this level only; the table holds no cycle, so
    // the walk ends within its size.
    StringView current = parsed.base;
    // With "note" built on "warn" in the table, defining "warn" as "@note" finds "warn" as the
    // base of "note" and is refused.
    for (size_t steps = 0; steps <= m_faces.size(); ++steps)
    {
        auto it = m_faces.find(current);
        if (it == m_faces.end() or it->value.base.empty() or it->value.base == current) break;
        if (it->value.base == name) throw runtime_error("face cycle detected");
        current = it->value.base;
    }

    if (auto it = m_faces.find(name); it != m_faces.end())
        it->value = std::move(parsed);
    else
        m_faces.insert({name.str(), std::move(parsed)});
}

// Removing a redefinition lets the enclosing level's face of that name show again.
void FaceRegistry::remove_face(StringView name)
{
    m_faces.remove(name);
}

} // namespace Jexmire
