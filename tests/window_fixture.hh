// A window on a small buffer with the client-side context that draws it, the
// display options declared, and each shown row rendered as its text and one
// face letter per column.
#pragma once

#include "buffer_model.hh"
#include "buffer_scope.hh"
#include "context.hh"
#include "file_environment.hh"
#include "highlighter_group.hh"
#include "highlighters.hh"
#include "input_handler.hh"
#include "option_types.hh"
#include "scope.hh"
#include "shared_string.hh"
#include "unicode.hh"
#include "utf8.hh"
#include "window.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Jexmire
{

inline void PrintTo(const DisplayCoord& coord, std::ostream* os)
{
    *os << (int)coord.line << ":" << (int)coord.column;
}

} // namespace Jexmire

namespace Jexmire::test
{

// Widths of wide and combining characters come from the C library.
inline const bool window_locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;

// The options the display reads, put back to their start-up defaults; every
// fixture does so, as tests change them.
inline void reset_display_options()
{
    auto& options = GlobalScope::instance().options();
    options["tabstop"].set<int>(8);
    options["indentwidth"].set<int>(4);
    options["scrolloff"].set<DisplayCoord>({0, 0});
    options["debug"].set<DebugFlags>(DebugFlags::None);
}

// The built-in faces that share a value get values of their own here, so
// that each has its letter.
inline const std::pair<const char*, const char*> face_letters[] = {
    {"PrimarySelection", "white,blue"},     {"SecondarySelection", "black,green"},
    {"PrimaryCursor", "black,white"},       {"SecondaryCursor", "black,yellow"},
    {"PrimaryCursorEol", "black,cyan"},     {"SecondaryCursorEol", "black,magenta"},
    {"Error", "black,red"},                 {"MatchingChar", "default,default+b"},
    {"Whitespace", "bright-black,default"}, {"WhitespaceIndent", "bright-red,default"},
    {"Marked", "red,default"},              {"LineNumbers", "green,default"},
    {"LineNumberCursor", "yellow,default"}, {"LineNumbersWrapped", "bright-green,default"},
    {"WrapMarker", "blue,default"},
};
inline const char face_letter_chars[] = "psCcEexmwirnNWM";

inline void define_letter_faces()
{
    auto& faces = GlobalScope::instance().faces();
    for (auto [name, desc] : face_letters) faces.add_face(name, desc, true);
}

// Each row as "<text>|<letters>": a line feed shows as a space, '.' is the
// default face, '?' one not listed.
inline std::vector<std::string> render_rows(const DisplayBuffer& display,
                                            const FaceRegistry& faces)
{
    std::vector<std::pair<Face, char>> letters;
    for (size_t i = 0; i < std::size(face_letters); ++i)
        letters.emplace_back(faces[face_letters[i].first], face_letter_chars[i]);
    std::vector<std::string> rows;
    for (const auto& line : display.lines())
    {
        std::string text, codes;
        for (const auto& atom : line)
        {
            char letter = atom.face == Face{} ? '.' : '?';
            for (const auto& [face, l] : letters)
                if (face == atom.face) letter = l;
            const StringView content = atom.content();
            for (auto it = content.begin(); it != content.end();)
            {
                const char* const start = it;
                const Codepoint c = utf8::read_codepoint(it, content.end());
                if (c == '\n')
                    text += ' ';
                else
                    text.append(start, it);
                codes.append((size_t)(int)codepoint_width(c), letter);
            }
        }
        rows.push_back(text + "|" + codes);
    }
    return rows;
}

// "line 0" to "line <count - 1>", one a line: rows to scroll through.
inline std::string numbered_lines(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

struct WindowFixture
{
    explicit WindowFixture(const std::string& text, DisplayCoord dimensions = {10, 20},
                           Buffer::Flags flags = Buffer::Flags::None)
        : buffer{(reset_display_options(), define_letter_faces(), "win"), flags,
                 lines_of(text)},
          window{std::make_unique<Window>(buffer)},
          handler{std::make_unique<InputHandler>(SelectionList{buffer, Selection{}})}
    {
        window->set_dimensions(dimensions);
        context().set_window(*window);
    }

    ~WindowFixture()
    {
        handler.reset();
        window.reset();
    }

    Context& context() { return handler->context(); }

    // Selections given as (anchor, cursor) pairs, the last one main.
    void select(std::vector<std::pair<BufferCoord, BufferCoord>> selections, int main = -1)
    {
        SelectionList::Selections list;
        for (auto [anchor, cursor] : selections) list.push_back(Selection{anchor, cursor});
        SelectionList sels{buffer, std::move(list)};
        if (main >= 0) sels.set_main_index((size_t)main);
        context().selections_write_only() = std::move(sels);
    }

    // Adds a highlighter of a registered type at the window level.
    void add(const char* name, const char* type, std::vector<String> params)
    {
        auto& registry = HighlighterRegistry::instance();
        auto it = registry.find(StringView{type});
        ASSERT_NE(it, registry.end()) << type;
        window->highlighters().group().add_child(
            name, it->value.factory(params, &window->highlighters().group()), false);
    }

    std::vector<std::string> rows()
    {
        return render_rows(window->update_display_buffer(context()), context().faces());
    }

    Buffer buffer;
    std::unique_ptr<Window> window;
    std::unique_ptr<InputHandler> handler;
};

// The registry of types, filled for the tests of each file that includes
// this header, and the interned strings that edited buffer lines become.
struct WindowEnvironment : FileEnvironment
{
    void set_up() override
    {
        strings = std::make_unique<StringData::Registry>();
        registry = std::make_unique<HighlighterRegistry>();
        register_highlighters();
    }
    void tear_down() override
    {
        registry.reset();
        strings.reset();
    }

    std::unique_ptr<StringData::Registry> strings;
    std::unique_ptr<HighlighterRegistry> registry;
};

inline WindowEnvironment& window_environment = *new WindowEnvironment;

namespace
{
[[maybe_unused]] const bool window_claimed = window_environment.claim(__BASE_FILE__);
}

} // namespace Jexmire::test
