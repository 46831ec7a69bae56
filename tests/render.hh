// Renders a buffer through highlighters without a window: one display line
// per buffer line, then each row as its text and one face letter per column.
#pragma once

#include "buffer_model.hh"
#include "context.hh"
#include "display_buffer.hh"
#include "face_registry.hh"
#include "highlighter.hh"
#include "option_manager.hh"
#include "scope.hh"
#include "unicode.hh"
#include "utf8.hh"

#include <clocale>
#include <string>
#include <utility>
#include <vector>

namespace Jexmire::test
{

// Widths of wide and combining characters come from the C library.
inline const bool render_locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;

// The display options, set to the values a test reads.
inline OptionManager& display_options(int tabstop, int indentwidth = 4)
{
    auto& options = GlobalScope::instance().options();
    options["tabstop"].set<int>(tabstop);
    options["indentwidth"].set<int>(indentwidth);
    return options;
}

// Display lines for the buffer lines [first, first + count), each atom
// running to the start of the next line.
inline DisplayBuffer display_of(const Buffer& buffer, int first = 0, int count = -1)
{
    DisplayBuffer display;
    const int end =
        count < 0 ? (int)buffer.line_count() : std::min(first + count, (int)buffer.line_count());
    for (int line = first; line < end; ++line)
    {
        DisplayLine row;
        row.push_back(DisplayAtom{buffer, {{line, 0}, {line + 1, 0}}});
        display.lines().push_back(std::move(row));
    }
    display.compute_range();
    return display;
}

using FaceLetters = std::vector<std::pair<Face, char>>;

// Each row as "<text>|<letters>": the shown text without line feeds, then a
// letter per column, '.' for the default face and '?' for one not listed.
inline std::vector<std::string> render(const DisplayBuffer& display, const FaceLetters& letters)
{
    std::vector<std::string> rows;
    for (const auto& line : display.lines())
    {
        std::string text, faces;
        for (const auto& atom : line)
        {
            const StringView content = atom.content();
            char letter = atom.face == Face{} ? '.' : '?';
            for (const auto& [face, l] : letters)
                if (face == atom.face) letter = l;
            for (auto it = content.begin(); it != content.end();)
            {
                const char* const start = it;
                const Codepoint c = utf8::read_codepoint(it, content.end());
                if (c == '\n') continue;
                text.append(start, it);
                faces.append((size_t)(int)codepoint_width(c), letter);
            }
        }
        rows.push_back(text + "|" + faces);
    }
    return rows;
}

} // namespace Jexmire::test
