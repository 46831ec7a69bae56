// The prompt's line editor: the documented cases as one table, and random key
// runs compared key by key with a model over decoded code points.
#include "error_of.hh"
#include "face_registry.hh"
#include "input_handler.hh"
#include "utf8.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>

using namespace Jexmire;
using namespace Jexmire::InputModes;

namespace
{

using Mod = Key::Modifiers;

// Drives LineEditor with keys and checks the line, the cursor and the clipboard it leaves. Fixed
// cases start from a given line and cursor, while the random runs feed one key to both the editor
// and Model and compare them before the next key. The clipboard is read by emptying the line and
// yanking, which works because reset keeps it. Positions count code points, not bytes. The locale
// is set before the tests start, since Model classifies characters beyond ASCII by it.
struct LocaleSetup
{
    // Runs during static initialization, ahead of the test bodies. Without it the program stays in
    // the "C" locale, where iswalnum need not accept letters such as é.
    LocaleSetup() { setlocale(LC_ALL, "C.UTF-8"); }
} locale_setup;

// The description must parse to exactly one key. EXPECT is used because gtest's ASSERT macros need
// a function returning void; on a mismatch the failure is recorded and the first key is still
// returned.
Key key_of(StringView desc)
{
    auto keys = parse_keys(desc);
    EXPECT_EQ(keys.size(), 1u) << desc.str().c_str();
    return keys[0];
}

// The cursors are code point indices: in "aéb" with cursor 2, <backspace> removes the two bytes of
// é and leaves the cursor at 1. An empty clipboard_after demands that the yank adds nothing, while
// null skips the check.
struct Case
{
    const char* line;
    int cursor;
    const char* keys;
    const char* line_after;
    int cursor_after;
    const char* clipboard_after; // checked through <c-y> at the end when not null
};

TEST(LineEditor, DocumentedCases)
{
    // Small words stop at punctuation and big ones only at blanks, so on "ab.cd" <c-w> cuts "cd"
    // and <c-W> cuts everything. The last row goes "zabc", "zabcy", "wzabcy", "wzabcyv"; <c-f> and
    // <c-d> then do nothing at the end of the line.
    const Case cases[] = {
        {"ab cd", 5, "<c-w>", "ab ", 3, "cd"},
        {"ab cd", 5, "<c-w><c-y>", "ab cd", 5, nullptr},
        {"ab.cd", 5, "<c-w>", "ab.", 3, "cd"},
        {"ab.cd", 5, "<c-W>", "", 0, "ab.cd"},
        {"ab cd", 0, "<a-d>", "cd", 0, "ab "},
        {"ab cd", 0, "<c-w>", "ab cd", 0, ""},
        {"ab cd", 5, "<a-d>", "ab cd", 5, ""},
        {"ab cd", 5, "<c-k>", "ab cd", 5, ""},
        {"ab cd", 0, "<c-u>", "ab cd", 0, ""},
        {"ab cd", 2, "<c-k>", "ab", 2, " cd"},
        {"ab cd", 2, "<c-u>", " cd", 0, "ab"},
        {"a.b c", 0, "<a-e>", "a.b c", 1, nullptr},
        {"a.b c", 0, "<a-E>", "a.b c", 2, nullptr},
        {"a.b c", 0, "<a-f>", "a.b c", 1, nullptr},
        {"a.b c", 0, "<a-F>", "a.b c", 4, nullptr},
        {"a.b c", 5, "<a-b>", "a.b c", 4, nullptr},
        {"a.b c", 5, "<a-B>", "a.b c", 4, nullptr},
        {"ab  ", 1, "<a-E>", "ab  ", 3, nullptr},
        {"ab  ", 3, "<a-e>", "ab  ", 3, nullptr},
        {"a b\ncd", 0, "<a-E>", "a b\ncd", 2, nullptr},
        {"ab", 0, "<backspace>", "ab", 0, nullptr},
        {"ab", 2, "<del>", "ab", 2, nullptr},
        {"ab", 0, "<left>", "ab", 0, nullptr},
        {"ab", 2, "<right>", "ab", 2, nullptr},
        {"aéb", 2, "<backspace>", "ab", 1, nullptr},
        {"aéb", 1, "<del>", "ab", 1, nullptr},
        {"aéb", 3, "<c-b><c-b><c-h>", "éb", 0, nullptr},
        {"", 0, "<c-backspace><a-x><c-x><up><pagedown><c-del>", "", 0, nullptr},
        {"", 0, "<space><s-space>x<ret><tab>", "  x\n\t", 5, nullptr},
        {"abc", 1, "<home>z<end>y<c-a>w<c-e>v<c-f><c-d>", "wzabcyv", 7, nullptr},
    };
    FaceRegistry faces;
    for (auto& c : cases)
    {
        SCOPED_TRACE(format("line '{}' cursor {} keys {}", c.line, c.cursor, c.keys).c_str());
        LineEditor editor{faces};
        editor.reset(c.line, "");
        // The loop can only move left, so it relies on reset leaving the cursor at the end. For
        // "ab cd" and cursor 2 it counts 5, 4, 3 and sends three <left> keys.
        for (int i = (int)editor.cursor_pos(); i > c.cursor; --i) editor.handle_key(Key::Left);
        for (auto key : parse_keys(c.keys)) editor.handle_key(key);
        EXPECT_EQ(editor.line(), c.line_after);
        EXPECT_EQ(editor.cursor_pos(), c.cursor_after);
        if (c.clipboard_after)
        {
            // The expected line and cursor are checked before this point because the reset
            // discards them.
            editor.reset(String{}, "");
            editor.handle_key(Key{Mod::Control, 'y'});
            EXPECT_EQ(editor.line(), c.clipboard_after);
        }
    }
}

TEST(LineEditor, DisplayLineAndColumn)
{
    FaceRegistry faces;
    LineEditor editor{faces};
    // The second argument is shown while the line is empty. It is split like typed text: nothing
    // before the cursor, "t" under it and the rest after it.
    editor.reset("", "type here");
    auto line = editor.build_display_line();
    ASSERT_EQ(line.atoms().size(), 3u);
    EXPECT_EQ(line.atoms()[0].content(), "");
    EXPECT_EQ(line.atoms()[1].content(), "t");
    EXPECT_EQ(line.atoms()[2].content(), "ype here");
    EXPECT_EQ(line.atoms()[0].face, faces["StatusLineInfo"]);
    EXPECT_EQ(line.atoms()[1].face, faces["StatusCursor"]);

    editor.reset("", "");
    line = editor.build_display_line();
    ASSERT_EQ(line.atoms().size(), 2u);
    EXPECT_EQ(line.atoms()[0].content(), "");
    // With no text at all the cursor atom holds a space, so there is still a cell to draw the
    // cursor in.
    EXPECT_EQ(line.atoms()[1].content(), " ");

    // A wide character counts two columns, a combining mark none.
    editor.reset("a\xe7\x95\x8c" "e\xcc\x81" "b", "");
    // The sum is 1 + 2 + 1 + 0 + 1 = 5. The literal above is split after its hex escapes because a
    // following "e" or "b" would be read as another hex digit.
    EXPECT_EQ(editor.cursor_display_column(), 5);
    editor.handle_key(Key::Left);
    line = editor.build_display_line();
    ASSERT_EQ(line.atoms().size(), 3u);
    EXPECT_EQ(line.atoms()[1].content(), "b");
    EXPECT_EQ(line.atoms()[0].face, faces["StatusLine"]);
}

// The model works on decoded code points, so byte handling of the editor
// is checked against an independent representation.
struct Model
{
    std::u32string line;
    // Index from 0 to line.size(); the upper end means behind the last code point, where there is
    // nothing to delete or step over.
    size_t cursor = 0;
    std::u32string clipboard;

    // isalnum gets only values below 0x80, since it is undefined for arguments outside the range
    // of unsigned char.
    static bool word(char32_t c)
    {
        if (c < 0x80) return isalnum((int)c) or c == '_';
        return iswalnum((wint_t)c);
    }
    // Blank characters end a run, but only the horizontal ones are skipped between words. A line
    // feed is blank and not horizontal, so word movements stop at it.
    static bool blank(char32_t c) { return is_blank(c); }
    static bool hblank(char32_t c) { return is_horizontal_blank(c); }
    static bool punct(char32_t c) { return not word(c) and not blank(c); }

    // Moves p past the run it stands in and leaves it alone on a blank. p must be below len,
    // because line[p] is read before any bound is tested. With big set, punctuation joins its
    // neighbours, so "a.b" is one run instead of three.
    bool run(size_t& p, bool big, size_t len) const
    {
        if (not big and punct(line[p]))
        {
            while (p < len and punct(line[p])) ++p;
            return true;
        }
        auto in = [&](char32_t c) { return big ? not blank(c) : word(c); };
        if (in(line[p]))
        {
            while (p < len and in(line[p])) ++p;
            return true;
        }
        return false;
    }

    // Leaves the current run, then skips horizontal blanks. From 0 in "a.b c" a small step ends at
    // 1 and a big one at 4. Standing on a line feed, neither part moves, so the position stays.
    size_t next_begin(size_t p, bool big) const
    {
        const size_t len = line.size();
        if (p == len) return p;
        run(p, big, len);
        while (p < len and hblank(line[p])) ++p;
        return p;
    }
    size_t next_end(size_t p, bool big) const
    {
        const size_t len = line.size();
        // Written as p + 1 >= len because len - 1 would wrap around on an empty line.
        if (p + 1 >= len) return p;
        // Stepping first lets a repeated call leave the end of the word it already reached.
        ++p;
        while (p < len and hblank(line[p])) ++p;
        // Trailing blanks can carry p to len, where there is no character to read. In "ab  " from
        // 1, p becomes 4 and the result is 3, the last blank.
        if (p < len) run(p, big, len);
        return p - 1;
    }
    // Steps back once, skips horizontal blanks and walks to the start of the run found there. In
    // "ab.cd" from 5 the small form stops on the dot at 2 and returns 3, while the big form
    // reaches 0. A line feed belongs to no run and is returned as the position itself.
    size_t prev_begin(size_t p, bool big) const
    {
        if (p == 0) return p;
        --p;
        while (p != 0 and hblank(line[p])) --p;
        auto in = [&](char32_t c) { return big ? not blank(c) : word(c); };
        if (not big and punct(line[p]))
        {
            while (p != 0 and punct(line[p])) --p;
            // The loop ends either at 0, still inside the run, or one character before the run;
            // only the second needs the step forward.
            if (not punct(line[p])) ++p;
        }
        else if (in(line[p]))
        {
            while (p != 0 and in(line[p])) --p;
            if (not in(line[p])) ++p;
        }
        return p;
    }
    // Works in both directions, so the same code serves cuts before and after the cursor. When to
    // equals the cursor, nothing is erased but the clipboard still becomes empty.
    void cut_to(size_t to)
    {
        const size_t low = std::min(to, cursor), high = std::max(to, cursor);
        clipboard = line.substr(low, high - low);
        line.erase(low, high - low);
        cursor = low;
    }

    // desc selects the command, and a key matching none of them is inserted if it has a code
    // point, otherwise ignored. That is how <ret>, <tab> and <space> insert text while <up>
    // changes nothing.
    void apply(StringView desc, Key key)
    {
        const size_t len = line.size();
        // The comparison yields 0 or 1, so the unsigned cursor cannot wrap below 0 or pass the
        // end.
        if (desc == "<left>" or desc == "<c-b>") cursor -= cursor > 0;
        else if (desc == "<right>" or desc == "<c-f>") cursor += cursor < len;
        else if (desc == "<home>" or desc == "<c-a>") cursor = 0;
        else if (desc == "<end>" or desc == "<c-e>") cursor = len;
        else if (desc == "<backspace>" or desc == "<s-backspace>" or desc == "<c-h>")
        {
            if (cursor > 0) line.erase(--cursor, 1);
        }
        else if (desc == "<del>" or desc == "<c-d>")
        {
            if (cursor < len) line.erase(cursor, 1);
        }
        else if (desc == "<c-w>" or desc == "<a-backspace>") cut_to(prev_begin(cursor, false));
        else if (desc == "<c-W>") cut_to(prev_begin(cursor, true));
        else if (desc == "<a-d>") cut_to(next_begin(cursor, false));
        else if (desc == "<a-D>") cut_to(next_begin(cursor, true));
        else if (desc == "<a-b>") cursor = prev_begin(cursor, false);
        else if (desc == "<a-B>") cursor = prev_begin(cursor, true);
        else if (desc == "<a-f>") cursor = next_begin(cursor, false);
        else if (desc == "<a-F>") cursor = next_begin(cursor, true);
        else if (desc == "<a-e>") cursor = next_end(cursor, false);
        else if (desc == "<a-E>") cursor = next_end(cursor, true);
        else if (desc == "<c-k>") { clipboard = line.substr(cursor); line.erase(cursor); }
        else if (desc == "<c-u>") { clipboard = line.substr(0, cursor); line.erase(0, cursor); cursor = 0; }
        else if (desc == "<c-y>") { line.insert(cursor, clipboard); cursor += clipboard.size(); }
        else if (auto cp = key.codepoint()) line.insert(cursor++, 1, *cp);
    }
};

String encode(const std::u32string& text)
{
    String result;
    for (char32_t c : text) utf8::dump(std::back_inserter(result), c);
    return result;
}

TEST(LineEditor, RandomKeyRunsFollowTheCodePointModel)
{
    const char* rows[] = {"<left>", "<c-b>", "<right>", "<c-f>", "<home>", "<c-a>", "<end>",
                          "<c-e>", "<backspace>", "<s-backspace>", "<c-h>", "<del>", "<c-d>",
                          "<c-w>", "<a-backspace>", "<c-W>", "<a-d>", "<a-D>", "<a-b>", "<a-B>",
                          "<a-f>", "<a-F>", "<a-e>", "<a-E>", "<c-k>", "<c-u>", "<c-y>",
                          "<ret>", "<tab>", "<space>", "<s-space>", "<c-x>", "<a-x>",
                          "<up>", "<esc>", "<c-backspace>"};
    // The set covers UTF-8 lengths from one to four bytes, a combining mark of no width and
    // characters two columns wide, so bytes, code points and columns drift apart.
    const char32_t chars[] = {U'a', U'Z', U'0', U'_', U'.', U'-', U' ', U'\t', U'\n',
                              U'\u00e9', U'\u0301', U'\u754c', U'\u3000', U'\u00a0', U'\U0001F600'};
    FaceRegistry faces;
    // A fixed seed makes the key sequence the same on each execution, so a failure can be
    // repeated.
    std::mt19937 rng{16};
    for (int run = 0; run < 300; ++run)
    {
        LineEditor editor{faces};
        editor.reset("", "");
        Model model;
        String trace;
        for (int step = 0; step < 40; ++step)
        {
            String desc;
            Key key{0};
            if (rng() % 2)
            {
                desc = rows[rng() % std::size(rows)];
                key = key_of(desc);
            }
            else
            {
                // Blanks are written by name to keep the trace readable, and their key comes from
                // the parser like that of a named key.
                const char32_t c = chars[rng() % std::size(chars)];
                key = Key{c};
                desc = c == ' ' ? String{"<space>"} : c == '\n' ? String{"<ret>"} :
                       c == '\t' ? String{"<tab>"} : encode(std::u32string(1, c));
                if (c == ' ' or c == '\n' or c == '\t') key = key_of(desc);
            }
            trace += desc;
            editor.handle_key(key);
            model.apply(desc, key);
            // Stops at the first difference, so the last key in the trace is the one that caused
            // it.
            ASSERT_EQ(editor.line(), encode(model.line)) << trace.c_str();
            ASSERT_EQ((size_t)(int)editor.cursor_pos(), model.cursor) << trace.c_str();
            ColumnCount column = 0;
            for (size_t i = 0; i < model.cursor; ++i) column += codepoint_width(model.line[i]);
            ASSERT_EQ(editor.cursor_display_column(), column) << trace.c_str();
        }
        // The clipboard read back through a yank on an empty line.
        editor.reset("", "");
        editor.handle_key(Key{Mod::Control, 'y'});
        EXPECT_EQ(editor.line(), encode(model.clipboard)) << trace.c_str();
    }
}

TEST(LineEditor, InsertFromReplacesUpToTheCursor)
{
    FaceRegistry faces;
    LineEditor editor{faces};
    editor.handle_key(Key{Mod::Shift, 'X'});
    editor.handle_key(Key{Mod::Control, 'W'});
    EXPECT_EQ(editor.line(), "");
    editor.reset("éd fo bar", "");
    // Four steps left from 9 put the cursor at 5, right after "fo". insert_from(3, ...) then
    // replaces positions 3 and 4 and leaves the cursor at 6, although é makes that byte 7.
    for (int i = 0; i < 4; ++i) editor.handle_key(Key::Left);
    editor.insert_from(3, "foo");
    EXPECT_EQ(editor.line(), "éd foo bar");
    EXPECT_EQ(editor.cursor_pos(), 6);
    editor.insert("é");
    EXPECT_EQ(editor.line(), "éd fooé bar");
    EXPECT_EQ(editor.cursor_pos(), 7);
}

} // namespace
