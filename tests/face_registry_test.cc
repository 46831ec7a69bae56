// Faces: the description grammar, merging (alpha blending included), text
// forms, and resolution and definition across chained registries.

#include "error_of.hh"
#include "face_registry.hh"
#include "format.hh"

#include <gtest/gtest.h>

using namespace Jexmire;

namespace
{

// Checks how face descriptions are read, printed, merged and looked up. Parsing and text forms
// come first, since the later tests give faces as short descriptions such as "red@X". The merge
// tests work on plain face values, with the second argument laid over the first. The last three
// tests build chains of registries, each made from the one outside it, and follow lookups, refused
// definitions and listing from the inner end.
constexpr const char* invalid_description =
    "invalid face description, expected [<fg>][,<bg>[,<underline>]][+<attr>][@base] or just [base]";

// Joins the text form and the base with '@', so a face without a base still ends in '@': "red"
// gives "red,default,default@".
String describe(const FaceSpec& parsed)
{
    return to_string(parsed.face) + "@" + parsed.base;
}

TEST(Faces, DescriptionGrammar)
{
    struct Case
    {
        const char* text;
        const char* result; // the face and base, or the error message
    };
    // A lone word is a colour or a base: "red" is a colour, while "RED" and "Error" become bases.
    // Empty parts depend on their place: "red,blue," and "red+@Error" pass, but "red," and "red+"
    // are refused. Text after the first '@' is the base, so "@a@b" names "a@b". Attributes print
    // in a fixed order, once each: "+uicF" comes back as "+uciFfga", F standing for f, g and a
    // together.
    const Case cases[] = {
        {"", "default,default,default@"},
        {"Error", "default,default,default@Error"},
        {"RED", "default,default,default@RED"},
        {"red", "red,default,default@"},
        {"default", "default,default,default@"},
        {"red@", "red,default,default@"},
        {"+b", "default,default,default+b@"},
        {"+b@Error", "default,default,default+b@Error"},
        {"red,blue,", "red,blue,default@"},
        {",blue", "default,blue,default@"},
        {"red+@Error", "red,default,default@Error"},
        {"rgb:102030,rgba:40506080,green+uicF@a@b", "rgb:102030,rgba:40506080,green+uciFfga@a@b"},
        {"red+bb", "red,default,default+b@"},
        {"red,", invalid_description},
        {"red+", invalid_description},
        {"red@Error,blue", invalid_description},
        {"red@Error+b", invalid_description},
        {"red+b,blue", invalid_description},
        {"red,blue+b,green", invalid_description},
        {"red+x", "no such face attribute: 'x'"},
        {"red+b+u", "no such face attribute: '+'"},
    };
    for (const Case& row : cases)
    {
        String got;
        // The result is assigned inside the lambda, so when parsing throws, got stays empty and
        // the message is compared instead.
        auto error = error_of([&] { got = describe(parse_face(row.text)); });
        EXPECT_EQ(error == "no error" ? got : error, row.result) << row.text;
    }
    // The colour reader's own errors pass through.
    EXPECT_NE(error_of([] { parse_face("Error+b"); }), "no error");
    EXPECT_NE(error_of([] { parse_face("red,green,blue,black"); }), "no error");
}

TEST(Faces, TextForms)
{
    // Final has its own letter and also contains the three single flags, so all four letters are
    // printed.
    EXPECT_EQ(to_string(Attribute::Final), "+Ffga");
    EXPECT_EQ(to_string(Attribute::Normal), "");
    EXPECT_EQ(to_string(Attribute::Bold | Attribute::Italic), "+bi");
    EXPECT_EQ(to_string(Face{Color::Red, Color::Default, Attribute::Bold}),
              "red,default,default+b");
}

TEST(Faces, Merging)
{
    const Face red_final{Color::Red, Color::Default, Attribute::FinalFg};
    // FinalFg on the upper face does not stop that face from applying; the flag protects a colour
    // from faces laid over it later, as the next check shows.
    EXPECT_EQ(merge_faces(Face{Color::Blue}, red_final).fg, Color::Red);
    EXPECT_EQ(
        merge_faces(Face{Color::Blue, Color::Default, Attribute::FinalFg}, Face{Color::Red}).fg,
        Color::Blue);
    // A default colour in the upper face leaves the lower one showing.
    EXPECT_EQ(merge_faces(Face{Color::Blue}, Face{}).fg, Color::Blue);
    EXPECT_EQ(merge_faces(Face{Color::Blue}, Face{Color{1, 2, 3}}).fg, (Color{1, 2, 3}));

    // Red at alpha 128 over opaque blue.
    const Face blended = merge_faces(Face{Color{0, 0, 255}}, Face{Color{255, 0, 0, 128}});
    // Red is 255 * 128 / 255 = 128 and blue is 255 * 127 / 255 = 127; over an opaque colour the
    // result is opaque again.
    EXPECT_EQ(blended.fg, (Color{128, 0, 127, 255}));
    // A translucent colour over a named one is not blended.
    EXPECT_EQ(merge_faces(Face{Color::Blue}, Face{Color{255, 0, 0, 128}}).fg,
              (Color{255, 0, 0, 128}));

    const Face base_final_attr{Color::Default, Color::Default,
                               Attribute::FinalAttr | Attribute::Bold};
    // FinalAttr in the lower face keeps its attributes as they are: Italic is dropped.
    EXPECT_EQ(merge_faces(base_final_attr, Face{Color::Default, Color::Default, Attribute::Italic})
                  .attributes,
              Attribute::FinalAttr | Attribute::Bold);
    // FinalAttr in the upper face replaces the lower attributes, so Bold goes, yet the lower
    // FinalBg survives because it guards the background, not the attributes.
    EXPECT_EQ(
        merge_faces(Face{Color::Default, Color::Default, Attribute::FinalBg | Attribute::Bold},
                    Face{Color::Default, Color::Default, Attribute::FinalAttr | Attribute::Italic})
            .attributes,
        Attribute::FinalAttr | Attribute::Italic | Attribute::FinalBg);
    // With no final flag on either side the attributes add up.
    EXPECT_EQ(merge_faces(Face{Color::Default, Color::Default, Attribute::Bold},
                          Face{Color::Default, Color::Default, Attribute::Italic})
                  .attributes,
              Attribute::Bold | Attribute::Italic);
}

TEST(Faces, ResolutionAcrossRegistries)
{
    // Declared from the outside in, so that each registry outlives the ones chained to it.
    FaceRegistry global;
    FaceRegistry buffer{global};
    FaceRegistry window{buffer};

    // Nothing was added yet: these faces come with the outermost registry and are reached through
    // two levels.
    EXPECT_EQ(window["Error"], (Face{Color::Black, Color::Red}));
    EXPECT_EQ(window["InlineInformation"], (Face{Color::Black, Color::Yellow}));
    // An unknown name gives the default face rather than an error.
    EXPECT_EQ(window["Unknown"], Face{});
    EXPECT_EQ(window["+b@Error"], (Face{Color::Black, Color::Red, Attribute::Bold}));

    // Refinement of an outer face of the same name.
    buffer.add_face("StatusLine", "+b@StatusLine", true);
    // A base equal to the face's own name is looked up one level out, so this is no cycle: window
    // adds italic to buffer's bold, which is added to the global cyan.
    window.add_face("StatusLine", "+i@StatusLine", true);
    EXPECT_EQ(window["StatusLine"],
              (Face{Color::Cyan, Color::Default, Attribute::Bold | Attribute::Italic}));
    EXPECT_EQ(buffer["StatusLine"], (Face{Color::Cyan, Color::Default, Attribute::Bold}));

    // X refined at window level from the global X; Y built on it.
    global.add_face("X", "blue,green");
    window.add_face("X", "red@X", true);
    window.add_face("Y", "@X", true);
    // Y leads to window's X, which puts red over the global blue,green; the green background comes
    // through.
    EXPECT_EQ(window["Y"], (Face{Color::Red, Color::Green}));
    // A base names the face, not a copy: redefining it shows at the next lookup.
    global.add_face("X", "blue,white", true);
    EXPECT_EQ(window["Y"], (Face{Color::Red, Color::White}));

    // A face built on another is resolved from the level that holds it.
    buffer.add_face("Z", "@Error", true);
    window.add_face("Error", "green", true);
    // Z lives in buffer, so its base is looked up from there and window's green Error is not seen.
    EXPECT_EQ(window["Z"], (Face{Color::Black, Color::Red}));
    window.remove_face("Error");
    // Removing a name that is no longer there does nothing.
    window.remove_face("Error");
    EXPECT_EQ(window["Error"], (Face{Color::Black, Color::Red}));
}

TEST(Faces, Definition)
{
    FaceRegistry global;
    FaceRegistry window{global};
    // A colour name, a space, an empty name and a non-ASCII letter are each refused; "Red" passes
    // below since it differs from the colour by its capital.
    for (auto name : {"red", "my face", "", "é"})
        EXPECT_EQ(error_of([&] { window.add_face(name, "blue"); }),
                  format("invalid face name: '{}'", name));
    EXPECT_EQ(error_of([&] { window.add_face("Red", "blue"); }), "no error");
    // Without the third argument set to true, a name already defined at this level is refused.
    EXPECT_EQ(error_of([&] { window.add_face("Red", "green"); }), "face 'Red' already defined");
    EXPECT_EQ(error_of([&] { window.add_face("Bad", "red+q"); }), "no such face attribute: 'q'");

    // A base need not exist when it is named, which is what lets a later definition close a loop.
    EXPECT_EQ(error_of([&] { window.add_face("A", "@B"); }), "no error");
    EXPECT_EQ(error_of([&] { window.add_face("C", "@A"); }), "no error");
    // This would give B to C to A to B; the next line tries the shorter loop B to A to B.
    EXPECT_EQ(error_of([&] { window.add_face("B", "@C"); }), "face cycle detected");
    EXPECT_EQ(error_of([&] { window.add_face("B", "@A"); }), "face cycle detected");
    size_t count = 0;
    for (auto& item : window.flatten_faces()) count += item.key == "B";
    // A refused definition leaves no entry behind.
    EXPECT_EQ(count, 0u);
}

TEST(Faces, FlattenListsInnermostDefinitionsLast)
{
    FaceRegistry global;
    FaceRegistry buffer{global};
    FaceRegistry window{buffer};
    window.add_face("Error", "green", true);
    buffer.add_face("Mine", "red", true);
    window.add_face("Mine", "blue", true);

    Vector<String> names;
    for (auto& item : window.flatten_faces()) names.push_back(item.key);
    // Window's Error takes the place of the outer one and adds nothing to the total, while Mine
    // counts once though two levels define it.
    EXPECT_EQ(names.size(), 30u);
    EXPECT_EQ(names.front(), "Default");
    EXPECT_EQ(names[names.size() - 2], "Error");
    EXPECT_EQ(names.back(), "Mine");
    EXPECT_EQ(std::count(names.begin(), names.end(), "Error"), 1);

    // A fourth level no longer sees the root's faces.
    FaceRegistry local{window};
    size_t count = 0;
    for ([[maybe_unused]] auto& item : local.flatten_faces()) ++count;
    // The two left are Error and Mine, defined at the window and buffer levels.
    EXPECT_EQ(count, 2u);
}

} // namespace
