// The terminal user interface: cell rows, screen output and key decoding.
#include "terminal_ui.hh"

#include "diff.hh"
#include "format.hh"
#include "hash.hh"
#include "unicode.hh"
#include "utf8.hh"

#include "string_utils.hh"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Jexmire
{

volatile sig_atomic_t terminal_hungup = 0;

// ---- Cell rows

namespace
{

using Line = TerminalUI::Window::Line;
using Atom = Line::Atom;

// Controls would act on the terminal instead of showing: C0 bytes become their
// control pictures, DEL its picture, and C1 code points (which a terminal may
// take as CSI and the like) the replacement character.
String fix_atom_text(StringView text)
{
    String result;
    result.reserve(text.length());
    const char* it = text.begin();
    const char* end = text.end();
    while (it != end)
    {
        const char* start = it;
        const Codepoint cp = utf8::read_codepoint(it, end);
        Codepoint replacement = 0;
        if (cp < 0x20)
            replacement = 0x2400 + cp;
        else if (cp == 0x7F)
            replacement = 0x2421;
        else if (cp >= 0x80 and cp <= 0x9F)
            replacement = 0xFFFD;

        if (replacement == 0)
        {
            result.append(start, ByteCount{(int)(it - start)});
            continue;
        }
        char buffer[4];
        char* out = buffer;
        utf8::dump(out, replacement);
        result.append(buffer, ByteCount{(int)(out - buffer)});
    }
    return result;
}

// The tail of an atom after its first n columns; a wide character across the
// cut leaves a space.
Atom make_tail(const Atom& atom, ColumnCount n)
{
    const char* it = atom.text.begin();
    const char* end = atom.text.end();
    while (it != end and n > 0)
    {
        n -= codepoint_width(utf8::read_codepoint(it, end));
        if (n < 0) return {" " + String{it, end}, atom.skip, atom.face};
    }
    return {String{it, end}, atom.skip - n, atom.face};
}

// An atom cut down to nothing would still tell equal rows apart by its face.
bool is_empty(const Atom& atom)
{
    return atom.text.empty() and atom.skip == 0;
}

struct ColumnPos
{
    size_t index;       // atom holding the column, or atoms.size() past the row
    ColumnCount offset; // columns into that atom
};

// The first atom at or after `from` (starting at column `total`) whose end
// reaches col.
ColumnPos find_column(const Vector<Atom>& atoms, size_t from, ColumnCount total, ColumnCount col)
{
    for (size_t i = from; i < atoms.size(); ++i)
    {
        const ColumnCount end = total + atoms[i].length();
        if (end >= col) return {i, col - total};
        total = end;
    }
    return {atoms.size(), 0};
}

} // namespace

ColumnCount Atom::length() const
{
    return text.column_length() + skip;
}

void Atom::resize(ColumnCount size)
{
    const char* it = text.begin();
    const char* end = text.end();
    while (it != end and size > 0)
    {
        const char* next = it;
        const ColumnCount width = codepoint_width(utf8::read_codepoint(next, end));
        if (size - width < 0)
        {
            text = String{text.begin(), it};
            skip = 1;
            return;
        }
        size -= width;
        it = next;
    }
    text = String{text.begin(), it};
    skip = size;
}

void Line::append(StringView text, ColumnCount skip, Face face)
{
    String fixed = fix_atom_text(text);
    if (not atoms.empty() and atoms.back().face == face and
        (atoms.back().skip == 0 or fixed.empty()))
    {
        atoms.back().text += fixed;
        atoms.back().skip += skip;
    }
    else
        atoms.push_back({std::move(fixed), skip, face});
}

ColumnCount Line::length() const
{
    ColumnCount total = 0;
    for (auto& atom : atoms) total += atom.length();
    return total;
}

void Line::resize(ColumnCount width)
{
    ColumnCount total = 0;
    for (size_t i = 0; i < atoms.size(); ++i)
    {
        const ColumnCount len = atoms[i].length();
        if (total + len >= width)
        {
            if (total + len > width) atoms[i].resize(width - total);
            const size_t kept = is_empty(atoms[i]) ? i : i + 1;
            atoms.erase(atoms.begin() + kept, atoms.end());
            return;
        }
        total += len;
    }
    if (total < width)
        atoms.push_back({{}, width - total, atoms.empty() ? Face{} : atoms.back().face});
}

Vector<Atom>::iterator Line::erase_range(ColumnCount pos, ColumnCount len)
{
    const ColumnPos first = find_column(atoms, 0, 0, pos);
    if (first.index == atoms.size()) return atoms.end();

    ColumnCount first_start = 0;
    for (size_t i = 0; i < first.index; ++i) first_start += atoms[i].length();
    const ColumnPos last = find_column(atoms, first.index, first_start, pos + len);

    if (last.index == first.index)
    {
        Atom tail = make_tail(atoms[first.index], last.offset);
        atoms[first.index].resize(first.offset);
        auto it = atoms.begin() + first.index + 1;
        if (is_empty(atoms[first.index])) it = atoms.erase(it - 1);
        if (is_empty(tail)) return it;
        return atoms.insert(it, std::move(tail));
    }

    atoms[first.index].resize(first.offset);
    const size_t erase_begin = is_empty(atoms[first.index]) ? first.index : first.index + 1;
    // Past the row's end everything after the first atom goes.
    size_t erase_end = last.index;
    if (last.index < atoms.size() and last.offset > 0)
    {
        if (last.offset == atoms[last.index].length())
            ++erase_end;
        else
            atoms[last.index] = make_tail(atoms[last.index], last.offset);
    }
    return atoms.erase(atoms.begin() + erase_begin, atoms.begin() + erase_end);
}

void TerminalUI::Window::create(DisplayCoord pos_, DisplayCoord size_)
{
    pos = pos_;
    size = size_;
    lines = size.line > 0 ? UniquePtr<Line[]>{new Line[(size_t)(int)size.line]} : nullptr;
}

void TerminalUI::Window::destroy()
{
    pos = {};
    size = {};
    lines = nullptr;
}

void TerminalUI::Window::draw(DisplayCoord pos, ConstArrayView<DisplayAtom> atoms,
                              const Face& default_face)
{
    if (pos.line < 0 or pos.line >= size.line) return;
    Line& row = lines[(size_t)(int)pos.line];
    row.resize(pos.column);
    ColumnCount column = pos.column;
    for (auto& atom : atoms)
    {
        StringView text = atom.content();
        if (text.empty()) continue;
        const Face face = merge_faces(default_face, atom.face);
        if (text.back() == '\n')
            row.append(text.substr(0, text.length() - 1), 1, face);
        else
            row.append(text, 0, face);
        column += text.column_length();
    }
    if (column < size.column) row.append({}, size.column - column, default_face);
}

void TerminalUI::Window::blit(Window& target)
{
    for (LineCount i = 0; i < size.line; ++i)
    {
        const LineCount target_line = pos.line + i;
        if (target_line >= target.size.line) break;
        if (target_line < 0) continue;
        Line& row = lines[(size_t)(int)i];
        row.resize(size.column);
        Line& target_row = target.lines[(size_t)(int)target_line];
        target_row.resize(target.size.column);
        auto it = target_row.erase_range(pos.column, size.column);
        target_row.atoms.insert(it, row.atoms.begin(), row.atoms.end());
    }
}

// ---- Screen output

namespace
{

// Never 0, so that 0 can mean "not known".
size_t row_hash(const Line& line)
{
    size_t hash = 0;
    for (auto& atom : line.atoms)
        hash = combine_hash(hash, hash_values(atom.face, (int)atom.skip, StringView{atom.text}));
    return hash * 2 + 1;
}

void write_number(TerminalUI::Writer& writer, int value)
{
    writer.write(to_string(value));
}

// "ESC [ {a} {final}" or, with b, "ESC [ {a} ; {b} {final}".
void write_csi(TerminalUI::Writer& writer, int a, char final_byte)
{
    writer.write("\033[");
    write_number(writer, a);
    writer.write(StringView{&final_byte, ByteCount{1}});
}

void write_move(TerminalUI::Writer& writer, int row, int count, char final_byte)
{
    write_csi(writer, row, 'H');
    write_csi(writer, count, final_byte);
}

void write_color(TerminalUI::Writer& writer, Color color, int base, int bright_base, int rgb_code)
{
    if (color.isRGB())
    {
        writer.write(format("{};2;{};{};{}", rgb_code, (int)color.r, (int)color.g, (int)color.b));
        return;
    }
    const int n = color.color;
    write_number(writer, n == Color::Default ? base + 9
                         : n <= Color::White ? base + n - 1
                                             : bright_base + n - 9);
}

} // namespace

void TerminalUI::Screen::create(DisplayCoord pos_, DisplayCoord size_)
{
    Window::create(pos_, size_);
    const size_t rows = (size_t)(int)size.line;
    hashes = rows > 0 ? UniquePtr<size_t[]>{new size_t[rows]()} : nullptr;
}

void TerminalUI::Screen::set_face(const Face& face, Writer& writer)
{
    Face& active = m_active_face;
    if (face == active) return;

    writer.write("\033[");
    bool separator = false;
    if (face.attributes != active.attributes)
    {
        static constexpr StringView codes[] = {"0", "4", "4:3", "21", "7", "5", "1", "2", "3", "9"};
        for (int bit = 0; bit < 10; ++bit)
        {
            if (((int)face.attributes & (1 << bit)) == 0) continue;
            writer.write(";");
            writer.write(codes[bit]);
        }
        // The empty first parameter reset the colours too.
        active.fg = active.bg = active.underline = Color::Default;
        separator = true;
    }
    if (face.fg != active.fg)
    {
        if (separator) writer.write(";");
        write_color(writer, face.fg, 30, 90, 38);
        separator = true;
    }
    if (face.bg != active.bg)
    {
        if (separator) writer.write(";");
        write_color(writer, face.bg, 40, 100, 48);
        separator = true;
    }
    if (face.underline != active.underline)
    {
        if (separator) writer.write(";");
        const Color ul = face.underline;
        if (ul.a == 0 and ul.r == 0 and ul.g == 0 and ul.b == 0)
            writer.write("59");
        else if (ul.isRGB())
            writer.write(format("58:2::{}:{}:{}", (int)ul.r, (int)ul.g, (int)ul.b));
        else
        {
            writer.write("58:5:");
            write_number(writer, ul.color - 1);
        }
    }
    writer.write("m");
    active = face;
}

void TerminalUI::Screen::output_line(const Line& line, Writer& writer)
{
    ColumnCount pending_move = 0;
    for (auto& atom : line.atoms)
    {
        if (atom.text.empty() and atom.skip == 0) continue;
        if (pending_move > 0)
        {
            write_csi(writer, (int)pending_move, 'C');
            pending_move = 0;
        }
        set_face(atom.face, writer);
        writer.write(atom.text);
        // A plain blank run is one erase and a cursor move; with attributes
        // (underline, reverse) the erase would not show them.
        if (atom.skip > 3 and atom.face.attributes == Attribute::Normal)
        {
            writer.write("\033[K");
            pending_move = atom.skip;
        }
        else
        {
            for (ColumnCount i = 0; i < atom.skip; ++i) writer.write(" ");
        }
    }
}

void TerminalUI::Screen::output(bool force, bool synchronized, Writer& writer)
{
    if (not lines) return;
    const int rows = (int)size.line;

    if (force)
    {
        std::fill(hashes.get(), hashes.get() + rows, size_t{0});
        writer.write("\033[m");
        m_active_face = Face{};
    }

    if (not synchronized)
    {
        for (int r = 0; r < rows; ++r)
        {
            const size_t hash = row_hash(lines[r]);
            if (hash == hashes[r]) continue;
            hashes[r] = hash;
            write_csi(writer, r + 1, 'H');
            output_line(lines[r], writer);
        }
        return;
    }

    writer.write("\033[?2026h");

    struct Change
    {
        int keep;
        int add;
        int del;
    };
    Vector<Change> changes{{0, 0, 0}};
    UniquePtr<size_t[]> new_hashes{new size_t[(size_t)rows]};
    for (int r = 0; r < rows; ++r) new_hashes[r] = row_hash(lines[r]);
    for_each_diff(hashes.get(), rows, new_hashes.get(), rows,
                  [&](DiffOp op, int len)
                  {
                      if (op == DiffOp::Keep)
                          changes.push_back({len, 0, 0});
                      else if (op == DiffOp::Add)
                          changes.back().add += len;
                      else
                          changes.back().del += len;
                  });
    hashes = std::move(new_hashes);

    int line = 0;
    for (auto& change : changes)
    {
        line += change.keep;
        if (change.del > change.add)
        {
            write_move(writer, line + 1, change.del - change.add, 'M');
            line += change.add;
        }
        else
            line += change.del;
    }

    line = 0;
    for (auto& change : changes)
    {
        line += change.keep;
        if (change.add == 0) continue;
        if (change.add > change.del)
            write_move(writer, line + 1, change.add - change.del, 'L');
        else
            write_csi(writer, line + 1, 'H');
        output_line(lines[line], writer);
        for (int i = 1; i < change.add; ++i)
        {
            write_csi(writer, line + i + 1, 'H');
            output_line(lines[line + i], writer);
        }
        line += change.add;
    }

    writer.write("\033[?2026l");
}

// ---- Key decoding

namespace
{

using Mod = Key::Modifiers;

constexpr Key fallback_key{Mod::Alt, '['};

Mod parse_mask(int value)
{
    const int m = std::max(value - 1, 0);
    Mod mod = Mod::None;
    if (m & 1) mod |= Mod::Shift;
    if (m & 2) mod |= Mod::Alt;
    if (m & 4) mod |= Mod::Control;
    return mod;
}

Mod with_amount(Mod mod, int amount)
{
    return mod | (Mod)(int)((unsigned)amount << 16);
}

// The final bytes that name the same key after SS3 and after CSI: the
// cursor keys, Home, End and F1 to F4.
Optional<Key> cursor_or_function_key(unsigned char final_byte, Mod mod)
{
    if (final_byte >= 'P' and final_byte <= 'S')
        return Key{mod, Codepoint(Key::F1 + final_byte - 'P')};
    switch (final_byte)
    {
    case 'A':
        return Key{mod, Key::Up};
    case 'B':
        return Key{mod, Key::Down};
    case 'C':
        return Key{mod, Key::Right};
    case 'D':
        return Key{mod, Key::Left};
    case 'F':
        return Key{mod, Key::End};
    case 'H':
        return Key{mod, Key::Home};
    }
    return {};
}

constexpr StringView paste_end = "\033[201~";

} // namespace

Codepoint TerminalUI::KeyDecoder::convert(Codepoint c) const
{
    if (c == 13) return Key::Return;
    if (c == 9) return Key::Tab;
    if (c == 32) return Key::Space;
    if (c == erase_char) return Key::Backspace;
    if (c == 127) return Key::Delete;
    if (c == 27) return Key::Escape;
    return c;
}

Key TerminalUI::KeyDecoder::decode_byte(unsigned char c, Mod mod)
{
    if (c == 13) return {mod, Key::Return};
    if (c == 9) return {mod, Key::Tab};
    if (c == 32) return {mod, Key::Space};
    if (c == erase_char) return {mod, Key::Backspace};
    if (c == 127) return {mod, Key::Delete};
    if (c == 27) return {mod, Key::Escape};
    if (c == 0) return {mod | Mod::Control, Key::Space};
    if (c >= 1 and c <= 26) return {mod | Mod::Control, Codepoint(c + 96)};
    if (c >= 28 and c <= 31) return {mod | Mod::Control, Codepoint(c + 64)};
    if (c < 128) return {mod, c};

    char bytes[4] = {(char)c};
    int count = 1;
    for (const int size = (int)utf8::codepoint_size((char)c); count < size; ++count)
    {
        auto next = get_char();
        if (not next) break;
        bytes[count] = (char)*next;
    }
    const char* it = bytes;
    return {mod, utf8::read_codepoint(it, bytes + count)};
}

Key TerminalUI::KeyDecoder::decode_escape()
{
    auto c = get_char();
    if (not c) return Key::Escape;
    if (*c == '[') return decode_csi();
    if (*c == 'O') return decode_ss3();
    return decode_byte(*c, Mod::Alt);
}

Key TerminalUI::KeyDecoder::decode_ss3()
{
    int value = 0;
    auto c = get_char();
    for (; c and *c >= '0' and *c <= '9'; c = get_char())
        value = value > (INT_MAX - 9) / 10 ? INT_MAX : value * 10 + (*c - '0');

    const Mod mod = parse_mask(value);
    if (c)
    {
        const unsigned char f = *c;
        if (f >= 'p' and f <= 'y') return {mod, Codepoint('0' + f - 'p')};
        if (auto key = cursor_or_function_key(f, mod)) return *key;
        switch (f)
        {
        case ' ':
            return {mod, Key::Space};
        case 'I':
            return {mod, Key::Tab};
        case 'M':
            return {mod, Key::Return};
        case 'X':
            return {mod, '='};
        case 'j':
            return {mod, '*'};
        case 'k':
            return {mod, '+'};
        case 'l':
            return {mod, ','};
        case 'm':
            return {mod, '-'};
        case 'n':
            return {mod, '.'};
        case 'o':
            return {mod, '/'};
        }
    }
    return {Mod::Alt, 'O'};
}

Key TerminalUI::KeyDecoder::decode_csi()
{
    auto c = get_char();
    if (not c) return fallback_key;
    char marker = 0;
    if (*c == '<' or *c == '=' or *c == '>' or *c == '?')
    {
        marker = (char)*c;
        if (not(c = get_char())) return fallback_key;
    }

    // Digits saturate and nothing is kept past 16 parameters of 4 parts, so
    // no input can overflow or write out of bounds.
    constexpr int max_params = 16, max_subparams = 4;
    int params[max_params][max_subparams] = {};
    int param = 0, subparam = 0;
    while (*c >= 0x30 and *c <= 0x3F and param < max_params)
    {
        const unsigned char b = *c;
        if (b >= '0' and b <= '9')
        {
            int& value = params[param][subparam];
            value = value > (INT_MAX - 9) / 10 ? INT_MAX : value * 10 + (b - '0');
        }
        else if (b == ':')
        {
            if (++subparam == max_subparams) return fallback_key;
        }
        else if (b == ';')
        {
            ++param;
            subparam = 0;
        }
        else
            return fallback_key;
        if (not(c = get_char())) return fallback_key;
    }

    const unsigned char final_byte = *c;
    if (not(final_byte >= 0x40 and final_byte <= 0x7E) and final_byte != '$') return fallback_key;

    auto p = [&](int i, int j = 0) { return params[i][j]; };
    const Mod mod = parse_mask(p(1));
    if (auto key = cursor_or_function_key(final_byte, mod)) return *key;
    switch (final_byte)
    {
    case 'E':
        return {mod, '5'};
    case 'I':
        return Key::FocusIn;
    case 'O':
        return Key::FocusOut;
    case 'Z':
        return {Mod::Shift, Key::Tab};
    case '~':
    {
        const int code = p(0);
        switch (code)
        {
        case 1:
        case 7:
            return {mod, Key::Home};
        case 2:
            return {mod, Key::Insert};
        case 3:
            return {mod, Key::Delete};
        case 4:
        case 8:
            return {mod, Key::End};
        case 5:
            return {mod, Key::PageUp};
        case 6:
            return {mod, Key::PageDown};
        case 25:
        case 26:
            return {Mod::Shift, Codepoint(Key::F3 + code - 25)};
        case 27:
            return {mod, convert((Codepoint)p(2))};
        case 28:
        case 29:
            return {Mod::Shift, Codepoint(Key::F5 + code - 28)};
        case 200:
            m_paste_buffer = String{};
            return Key::Invalid;
        case 201:
            return Key::Invalid; // no paste in progress
        }
        if (code >= 11 and code <= 15) return {mod, Codepoint(Key::F1 + code - 11)};
        if (code >= 17 and code <= 21) return {mod, Codepoint(Key::F6 + code - 17)};
        if (code == 23 or code == 24) return {mod, Codepoint(Key::F11 + code - 23)};
        if (code >= 31 and code <= 34) return {Mod::Shift, Codepoint(Key::F7 + code - 31)};
        return fallback_key;
    }
    case 'u':
    {
        static constexpr Codepoint keypad[] = {
            '0',       '1',         '2',           '3',       '4',       '5',         '6',
            '7',       '8',         '9',           '.',       '/',       '*',         '-',
            '+',       Key::Return, '=',           0,         Key::Left, Key::Right,  Key::Up,
            Key::Down, Key::PageUp, Key::PageDown, Key::Home, Key::End,  Key::Insert, Key::Delete};
        const int code = p(0);
        Codepoint key = convert((Codepoint)code);
        if (code >= 57399 and code <= 57426 and code != 57416) key = keypad[code - 57399];
        const Codepoint shifted = convert((Codepoint)p(0, 1));
        if (shifted != 0 and (mod & Mod::Shift)) return {mod & ~Mod::Shift, shifted};
        return {mod, key};
    }
    case 'M':
    case 'm':
    {
        const bool release = final_byte == 'm';
        if (marker == '<') return decode_mouse(true, release, p(0), p(1) - 1, p(2) - 1);
        if (marker != 0 or release) return fallback_key;
        int bytes[3];
        for (int& b : bytes)
        {
            auto next = get_char();
            b = next ? *next : 255;
        }
        return decode_mouse(false, false, bytes[0] - 32, bytes[1] - 33, bytes[2] - 33);
    }
    case '$':
        if (marker == '?')
        {
            auto next = get_char();
            if (next and *next == 'y')
            {
                if (p(0) == 2026 and on_synchronized_report)
                    on_synchronized_report(p(1) == 1 or p(1) == 2);
                return Key::Invalid;
            }
        }
        if (p(0) == 23) return {Mod::Shift, Key::F11};
        if (p(0) == 24) return {Mod::Shift, Key::F12};
        return fallback_key;
    }
    return fallback_key;
}

Key TerminalUI::KeyDecoder::decode_mouse(bool sgr, bool release, int b, int x, int y)
{
    const Codepoint coord = encode_coord({y - content_line_offset, x});
    Mod held = Mod::None;
    if (b & 4) held |= Mod::Shift;
    if (b & 8) held |= Mod::Alt;
    if (b & 16) held |= Mod::Control;

    auto button_mod = [](int button) { return (Mod)(button << 6); };
    const int button = b & 67;
    switch (button)
    {
    case 0:
    case 1:
    case 2:
    {
        const int mask = 1 << button;
        if (release)
        {
            m_mouse_state &= ~mask;
            return {held | Mod::MouseRelease | button_mod(button), coord};
        }
        const Mod kind = (m_mouse_state & mask) ? Mod::MousePos : Mod::MousePress;
        m_mouse_state |= mask;
        return {held | kind | button_mod(button), coord};
    }
    case 3:
        if (sgr) return fallback_key;
        for (int held_button = 0; held_button < 3; ++held_button)
        {
            if ((m_mouse_state & (1 << held_button)) == 0) continue;
            m_mouse_state &= ~(1 << held_button);
            return {held | Mod::MouseRelease | button_mod(held_button), coord};
        }
        return {Mod::MousePos, coord};
    case 64:
        return {with_amount(held | Mod::Scroll, -wheel_scroll_amount), coord};
    case 65:
        return {with_amount(held | Mod::Scroll, wheel_scroll_amount), coord};
    default:
        return {Mod::MousePos, coord};
    }
}

// Every byte of a paste is text, escapes included (carriage returns become
// line feeds); only the exact end marker ends it, wherever reads split it.
Key TerminalUI::KeyDecoder::read_paste(unsigned char c)
{
    for (Optional<unsigned char> next = c; next; next = get_char())
    {
        String& text = *m_paste_buffer;
        text.push_back(*next == 13 ? '\n' : (char)*next);
        if (text.length() < paste_end.length() or
            text.substr(text.length() - paste_end.length()) != paste_end)
            continue;

        text.resize(text.length() - paste_end.length(), 0);
        String pasted = std::move(text);
        m_paste_buffer.reset();
        if (on_paste) on_paste(pasted);
        break;
    }
    return Key::Invalid;
}

Optional<Key> TerminalUI::KeyDecoder::next_key()
{
    auto c = get_char();
    if (not c) return {};
    if (m_paste_buffer) return read_paste(*c);
    if (*c == 27) return decode_escape();
    return decode_byte(*c, Mod::None);
}

} // namespace Jexmire

// ---- Terminal life

namespace Jexmire
{

volatile sig_atomic_t resize_pending = 0;

namespace
{

// Asked of the signal handlers and of the stdin callback, which runs the
// suspension outside any handler.
volatile sig_atomic_t suspend_pending = 0;

constexpr StringView setup_string =
    "\033[?1049h\033[?1004h\033[>4;1m\033[>5u\033[22t\033[?25l\033=\033[?2004h";
constexpr StringView restore_string =
    "\033>\033[?25h\033[23t\033[<u\033[>4;0m\033[?1004l\033[?1049l\033[?2004l\033[m";
constexpr StringView mouse_on_string = "\033[?1006h\033[?1000h\033[?1002h";
constexpr StringView mouse_off_string = "\033[?1002l\033[?1000l\033[?1006l";
constexpr StringView synchronized_query = "\033[?2026$p";

// Drawings shown beside prompt info boxes: lines of equal width, the last one
// blank.
constexpr StringView assistant_owl[] = {
    "  ,_,   ",
    " (O,O)  ",
    " (   )  ",
    " -\"-\"-  ",
    "        ",
    "        ",
    "        ",
    "        ",
};
constexpr StringView assistant_cat[] = {
    "                 ",
    "   /\\_/\\         ",
    "  ( o.o )        ",
    "   > ^ <         ",
    "  /     \\        ",
    " (       )  __   ",
    "  \\  |  /__/  )  ",
    "   \\_|_/     /   ",
    "    (_)(_)__/    ",
    "                 ",
    "                 ",
};
constexpr StringView assistant_robot[] = {
    "    _||_    ",
    "   [o  o]   ",
    "   | -- |   ",
    "  /|____|\\  ",
    " | |    | | ",
    " o |____| o ",
    "   |_||_|   ",
    "   [_][_]   ",
    "            ",
    "            ",
};

// What restore_terminal needs, kept where a signal handler can read it
// without touching the interface object.
struct RestoreState
{
    volatile sig_atomic_t active = 0;
    termios original{};
};
RestoreState restore_state;

void write_raw(StringView data)
{
    const char* pos = data.data();
    size_t left = (size_t)(int)data.length();
    while (left > 0)
    {
        const ssize_t written = ::write(1, pos, left);
        if (written < 0 and errno == EINTR) continue;
        if (written <= 0) return;
        pos += written;
        left -= (size_t)written;
    }
}

void mark_stdin_ready()
{
    if (EventManager::has_instance()) EventManager::instance().force_signal(0);
}

void on_resize_signal(int)
{
    resize_pending = 1;
    mark_stdin_ready();
}

void on_hangup_signal(int)
{
    terminal_hungup = 1;
    mark_stdin_ready();
}

void on_stop_signal(int)
{
    suspend_pending = 1;
    mark_stdin_ready();
}

bool is_yes(const Options& options, StringView key, bool fallback)
{
    auto it = options.find(key);
    if (it == options.end()) return fallback;
    return it->value == "yes" or it->value == "true";
}

} // namespace

Optional<unsigned char> TerminalUI::FdByteReader::operator()()
{
    if (m_pos == m_end)
    {
        if (not fd_readable(m_fd)) return {};
        const ssize_t got = ::read(m_fd, m_buffer, sizeof m_buffer);
        if (got <= 0)
        {
            if (got < 0 and (errno == EINTR or errno == EAGAIN)) return {};
            terminal_hungup = 1;
            return {};
        }
        m_pos = 0;
        m_end = (int)got;
    }
    return m_buffer[m_pos++];
}

void TerminalUI::setup_terminal()
{
    write(1, setup_string);
}

void TerminalUI::restore_terminal()
{
    const bool active = restore_state.active;
    if (active) write_raw(mouse_off_string);
    write_raw(restore_string);
    if (active) tcsetattr(0, TCSAFLUSH, &restore_state.original);
}

TerminalUI::TerminalUI()
    : m_stdin_watcher{0, FdEvents::Read, EventMode::Urgent,
                      [this](FDWatcher&, FdEvents, EventMode) { handle_stdin(); }},
      m_decoder{FdByteReader{0}}
{
    m_decoder.on_paste = [this](StringView text)
    {
        if (m_on_paste) m_on_paste(text);
    };
    m_decoder.on_synchronized_report = [this](bool supported)
    { m_synchronized.supported = supported; };

    if (not isatty(1)) throw runtime_error("stdout is not a tty");
    tcgetattr(0, &m_original_termios);
    m_decoder.erase_char = m_original_termios.c_cc[VERASE];

    restore_state.original = m_original_termios;
    restore_state.active = 1;
    try
    {
        setup_terminal();
        set_raw_mode();
        enable_mouse(true);

        set_signal_handler(SIGWINCH, on_resize_signal);
        set_signal_handler(SIGHUP, on_hangup_signal);
        set_signal_handler(SIGTSTP, on_stop_signal);

        check_resize(true);
        redraw(false);
        if (construction_hook) construction_hook();
    }
    catch (...)
    {
        restore_terminal();
        restore_state.active = 0;
        set_signal_handler(SIGWINCH, SIG_DFL);
        set_signal_handler(SIGHUP, SIG_IGN);
        set_signal_handler(SIGTSTP, SIG_DFL);
        throw;
    }
}

TerminalUI::~TerminalUI()
{
    if (not terminal_hungup)
    {
        try
        {
            enable_mouse(false);
            write(1, restore_string);
        }
        catch (...)
        {
            // The terminal is going away or full; the modes are reset below.
        }
        tcsetattr(0, TCSAFLUSH, &m_original_termios);
    }
    restore_state.active = 0;
    set_signal_handler(SIGWINCH, SIG_DFL);
    set_signal_handler(SIGHUP, SIG_IGN);
    set_signal_handler(SIGTSTP, SIG_DFL);
}

void TerminalUI::enable_mouse(bool enabled)
{
    if (enabled == m_mouse_enabled) return;
    m_mouse_enabled = enabled;
    write(1, enabled ? mouse_on_string : mouse_off_string);
}

void TerminalUI::set_raw_mode() const
{
    termios attr = m_original_termios;
    attr.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    attr.c_oflag &= ~OPOST;
    attr.c_cflag &= ~(CSIZE | PARENB);
    attr.c_cflag |= CS8;
    attr.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    attr.c_lflag |= NOFLSH;
    attr.c_cc[VMIN] = attr.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &attr);
}

void TerminalUI::set_on_key(OnKeyCallback callback)
{
    m_on_key = std::move(callback);
    mark_stdin_ready();
}

void TerminalUI::set_resize_pending()
{
    m_resize_pending = true;
    mark_stdin_ready();
}

void TerminalUI::check_resize(bool force)
{
    if (not force and not resize_pending) return;
    resize_pending = 0;

    const int fd = open("/dev/tty", O_RDWR);
    if (fd < 0) return;
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 or ws.ws_row == 0 or ws.ws_col == 0)
    {
        ws.ws_row = 24;
        ws.ws_col = 80;
    }
    close(fd);
    const DisplayCoord terminal_size{(int)ws.ws_row, (int)ws.ws_col};
    const bool menu_shown = (bool)m_menu;
    const bool info_shown = (bool)m_info;
    m_window.destroy();
    m_info.destroy();
    m_menu.destroy();
    m_window.create({}, terminal_size);
    m_screen.create({}, terminal_size);
    m_dimensions = {terminal_size.line - 1, terminal_size.column};

    // Both layers are laid out anew for the size, the menu first so that the
    // box goes around it.
    if (menu_shown)
    {
        auto items = std::move(m_menu.items);
        m_menu.items.clear();
        menu_show(items, m_menu.anchor, m_menu.fg, m_menu.bg, m_menu.style);
    }
    if (info_shown)
    {
        const DisplayLine title = m_info.title;
        const DisplayLineList content = m_info.content;
        info_show(title, content, m_info.anchor, m_info.face, m_info.style);
    }
    set_resize_pending();
}

bool TerminalUI::synchronized() const
{
    return m_synchronized.set ? m_synchronized.requested : m_synchronized.supported;
}

namespace
{

// Writes to a terminal that went away fail (EIO), possibly before its hang-up
// signal has been handled: that is the hang-up, not a drawing error.
template <typename Output>
void write_to_terminal(Output output)
{
    if (terminal_hungup) return;
    try
    {
        output();
    }
    catch (runtime_error&)
    {
        pollfd fd{1, POLLOUT, 0};
        if (poll(&fd, 1, 0) == 1 and (fd.revents & POLLHUP)) terminal_hungup = 1;
        if (not terminal_hungup) throw;
    }
}

} // namespace

void TerminalUI::redraw(bool force)
{
    write_to_terminal([&] { output(force); });
}

void TerminalUI::output(bool force)
{
    m_window.blit(m_screen);
    // A search strip on the status row stays hidden while the status text
    // reaches its column.
    if (m_menu.columns != 0 or m_status_len < m_menu.pos.column) m_menu.blit(m_screen);
    m_info.blit(m_screen);

    Writer writer{1};
    m_screen.output(force, synchronized(), writer);

    DisplayCoord cursor;
    if (m_status_cursor_pos > 0)
        cursor = {m_status_on_top ? 0 : m_dimensions.line, m_status_cursor_pos};
    else
        cursor = {m_cursor_pos.line + content_line_offset(), m_cursor_pos.column};
    writer.write(format("\033[{};{}H", (int)cursor.line + 1, (int)cursor.column + 1));
}

void TerminalUI::refresh(bool force)
{
    if (m_dirty or force) redraw(force);
    m_dirty = false;
}

Optional<Key> TerminalUI::get_next_key()
{
    if (terminal_hungup)
    {
        set_signal_handler(SIGWINCH, SIG_DFL);
        set_signal_handler(SIGHUP, SIG_IGN);
        if (m_window) m_window.destroy();
        m_stdin_watcher.disable();
        return {};
    }

    check_resize(false);
    if (m_resize_pending)
    {
        m_resize_pending = false;
        return resize(dimensions());
    }

    m_decoder.wheel_scroll_amount = m_wheel_scroll_amount;
    m_decoder.content_line_offset = content_line_offset();
    return m_decoder.next_key();
}

// A stop request is served here, between keys, rather than in the signal
// handler: suspending writes to the terminal, allocates and calls back.
void TerminalUI::handle_stdin()
{
    while (true)
    {
        if (suspend_pending)
        {
            suspend_pending = 0;
            suspend();
        }
        // Keys wait unread until someone takes them.
        if (not m_on_key) return;
        auto key = get_next_key();
        if (not key) break;
        if (*key == ctrl('z'))
            kill(0, SIGTSTP);
        else if (*key != Key{Key::Invalid})
            m_on_key(*key);
    }
}

void TerminalUI::suspend()
{
    if (m_on_key) m_on_key(Key::FocusOut);

    const bool mouse_was_enabled = m_mouse_enabled;
    enable_mouse(false);
    tcsetattr(0, TCSAFLUSH, &m_original_termios);
    write(1, restore_string);

    struct sigaction stop_action
    {
    }, old_action{};
    stop_action.sa_handler = SIG_DFL;
    sigemptyset(&stop_action.sa_mask);
    sigaction(SIGTSTP, &stop_action, &old_action);
    sigset_t unblock, old_mask;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &unblock, &old_mask);

    raise(SIGTSTP); // stopped here until continued

    sigaction(SIGTSTP, &old_action, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);

    setup_terminal();
    check_resize(true);
    set_raw_mode();
    if (mouse_was_enabled) enable_mouse(true);

    refresh(true);
    if (m_on_key) m_on_key(Key::FocusIn);
}

void TerminalUI::set_ui_options(const Options& options)
{
    auto text = [&](StringView key) -> Optional<StringView>
    {
        auto it = options.find(key);
        if (it == options.end()) return {};
        return StringView{it->value};
    };
    auto integer = [&](StringView key, int fallback)
    {
        auto value = text(key);
        if (not value) return fallback;
        auto parsed = str_to_int_ifp(*value);
        return parsed ? *parsed : fallback;
    };

    const StringView assistant = text("terminal_assistant").value_or("owl");
    if (assistant == "owl")
        m_assistant = assistant_owl;
    else if (assistant == "cat")
        m_assistant = assistant_cat;
    else if (assistant == "robot")
        m_assistant = assistant_robot;
    else if (assistant == "none" or assistant == "off")
        m_assistant = {};

    m_status_on_top = is_yes(options, "terminal_status_on_top", false);
    m_set_title = is_yes(options, "terminal_set_title", true);
    if (auto title = text("terminal_title"))
        m_title = String{*title};
    else
        m_title.reset();

    if (auto value = text("terminal_synchronized"))
    {
        m_synchronized.set = true;
        m_synchronized.requested = *value == "yes" or *value == "true";
    }
    else
    {
        m_synchronized.set = m_synchronized.requested = false;
        if (not m_synchronized.queried)
        {
            write(1, synchronized_query);
            m_synchronized.queried = true;
        }
    }

    enable_mouse(is_yes(options, "terminal_enable_mouse", true));
    m_wheel_scroll_amount = integer("terminal_wheel_scroll_amount", 3);

    const StringView padding = text("terminal_padding_char").value_or("~");
    const Codepoint padding_char = utf8::codepoint(padding.begin(), padding.end());
    m_padding_char = padding.empty() or codepoint_width(padding_char) == 0 ? ' ' : padding_char;
    m_padding_fill = is_yes(options, "terminal_padding_fill", false);

    const bool cursor_native = is_yes(options, "terminal_cursor_native", false);
    if (cursor_native != m_cursor_native) write(1, cursor_native ? "\033[?25h" : "\033[?25l");
    m_cursor_native = cursor_native;

    m_info_max_width = integer("terminal_info_max_width", 0);
}


// ---- Buffer area, status line and title

void TerminalUI::draw(const DisplayBuffer& display_buffer, DisplayCoord cursor_pos,
                      const Face& default_face, const Face& padding_face, ColumnCount)
{
    check_resize(false);
    const DisplayCoord dim = dimensions();
    const LineCount end = dim.line + content_line_offset();
    LineCount row = content_line_offset();
    for (auto& line : display_buffer.lines())
    {
        // The status row is not the buffer's.
        if (row >= end) break;
        m_window.draw({row++, 0}, line.atoms(), default_face);
    }

    const Face face = merge_faces(default_face, padding_face);
    const DisplayAtom padding{String{m_padding_char, m_padding_fill ? dim.column : 1}, face};
    for (; row < end; ++row) m_window.draw({row, 0}, padding, face);

    m_cursor_pos = cursor_pos;
    m_dirty = true;
}

void TerminalUI::draw_status(const DisplayLine& prompt, const DisplayLine& content,
                             ColumnCount cursor_pos, const DisplayLine& mode_line,
                             const Face& default_face, StatusStyle)
{
    const LineCount row = m_status_on_top ? 0 : m_dimensions.line;
    const ColumnCount width = m_dimensions.column;
    const ColumnCount prompt_len = prompt.length();

    // Scroll the content so that the cursor stays in view.
    const ColumnCount room = width - prompt_len;
    if (cursor_pos < m_status_pos)
        m_status_pos = cursor_pos;
    else if (cursor_pos >= m_status_pos + room)
        m_status_pos = cursor_pos + 1 - room;
    m_status_cursor_pos =
        cursor_pos < 0 ? ColumnCount{-1} : prompt_len + cursor_pos - std::max(m_status_pos, ColumnCount{0});

    DisplayLine shown = content;
    shown.trim(m_status_pos, room);
    m_window.draw({row, 0}, prompt.atoms(), default_face);
    m_window.draw({row, prompt_len}, shown.atoms(), default_face);

    // The mode line goes to the right end, cut on its left when it does not
    // fit, always a blank column away from the status text.
    m_status_len = prompt_len + shown.length();
    const ColumnCount left = width - m_status_len;
    const ColumnCount mode_len = mode_line.length();
    if (mode_len < left)
        m_window.draw({row, width - mode_len}, mode_line.atoms(), default_face);
    else if (left > 2)
    {
        DisplayLine cut = mode_line;
        cut.trim(mode_len - left + 2, left - 2);
        cut.insert(cut.begin(), DisplayAtom{"…"});
        m_window.draw({row, width - left + 1}, cut.atoms(), default_face);
    }

    if (m_set_title)
        write_to_terminal([&] { write_title(mode_line); });
    m_dirty = true;
}

void TerminalUI::write_title(const DisplayLine& mode_line)
{
    String title = "\033]2;";
    auto add = [&](StringView text)
    {
        // One byte per character: control characters, DEL and multibyte
        // characters would not survive every terminal's title.
        for (const char* it = text.begin(); it != text.end();)
        {
            const unsigned char first = (unsigned char)*it;
            utf8::to_next(it, text.end());
            title.push_back(first >= 32 and first <= 126 ? (char)first : '?');
        }
    };
    if (m_title)
        add(*m_title);
    else
    {
        for (auto& atom : mode_line) add(atom.content());
        add(" - Jexmire");
    }
    title += "\a";
    Writer writer{1};
    writer.write(title);
}

// ---- Menus

namespace
{

// Atoms of plain text drawn over the face the caller gives.
struct TextAtoms
{
    explicit TextAtoms(std::initializer_list<StringView> texts)
    {
        for (auto text : texts)
            if (not text.empty()) atoms.push_back(DisplayAtom{String{text}});
    }
    operator ConstArrayView<DisplayAtom>() const { return atoms; }

    AtomList atoms;
};

int div_round_up(int a, int b)
{
    return (a + b - 1) / b;
}

} // namespace

void TerminalUI::menu_show(ConstArrayView<DisplayLine> items, DisplayCoord anchor, Face fg,
                           Face bg, MenuStyle style)
{
    if (m_menu)
    {
        m_menu.destroy();
        m_dirty = true;
    }
    m_menu.fg = fg;
    m_menu.bg = bg;
    m_menu.style = style;
    m_menu.anchor = anchor;

    const int width = (int)m_dimensions.column;
    const int height = (int)m_dimensions.line;
    if (width <= 2) return;

    const int count = (int)items.size();
    int longest = 1;
    for (auto& item : items) longest = std::max(longest, (int)item.length());

    // A negative anchor or an item wider than the terminal leaves column 0.
    const int anchor_line = (int)anchor.line;
    const int column = std::max(0, std::min((int)anchor.column, width - longest - 1));
    const int limit = std::min(10, std::max(anchor_line, height - anchor_line - 1));

    int columns, lines, item_width;
    DisplayCoord pos;
    int window_width;
    switch (style)
    {
    case MenuStyle::Search:
        columns = 0;
        lines = 1;
        item_width = width - 1;
        pos = {m_status_on_top ? 0 : height, width / 2};
        window_width = width - width / 2;
        break;
    case MenuStyle::Prompt:
        columns = std::max(1, (width - 1) / (longest + 1));
        lines = std::min(limit, div_round_up(count, columns));
        item_width = columns == 1 or count <= 1 ? width - 1 : (width - 1) / columns - 1;
        // As wide as the terminal, so from its first column.
        pos = {m_status_on_top ? 1 : height - lines, 0};
        window_width = width;
        break;
    case MenuStyle::Inline:
    default:
        columns = 1;
        lines = std::min(limit, count);
        item_width = width - 1;
        pos.column = column;
        window_width = std::min(longest + 1, width);
        break;
    }

    m_menu.items.clear();
    for (auto& item : items)
    {
        m_menu.items.push_back(item);
        m_menu.items.back().trim(0, item_width);
    }
    m_menu.columns = columns;
    if (style != MenuStyle::Search and lines <= 0) return;

    if (style == MenuStyle::Inline)
    {
        const int row = anchor_line + content_line_offset();
        pos.line = row + 1 + lines > height and lines <= row ? row - lines : row + 1;
    }

    m_menu.create(pos, {lines, window_width});
    m_menu.selected_item = count;
    m_menu.first_item = 0;
    draw_menu();
    place_info_again();
}

void TerminalUI::draw_menu()
{
    if (not m_menu) return;
    const int count = (int)m_menu.items.size();
    const int w = (int)m_menu.size.column;
    const int h = (int)m_menu.size.line;
    auto item_face = [&](int index)
    { return index == m_menu.selected_item ? m_menu.fg : m_menu.bg; };

    if (m_menu.columns != 0)
    {
        const int columns = m_menu.columns;
        const int column_width = (w - 1) / columns;
        const int item_rows = std::max(1, div_round_up(count, columns));
        const int item_columns = div_round_up(count, h);
        const int first_column = m_menu.first_item / h;
        const int mark_height = std::min(h, div_round_up(h * h, item_rows));
        const int mark_line =
            (h - mark_height) * first_column / std::max(1, item_columns - columns);
        for (int line = 0; line < h; ++line)
        {
            for (int k = 0; k < columns; ++k)
            {
                const int index = (first_column + k) * h + line;
                const DisplayCoord pos{line, k * column_width};
                // Past the end a blank cell, so that nothing scrolled away stays.
                if (index < count)
                    m_menu.draw(pos, m_menu.items[index].atoms(), item_face(index));
                else
                    m_menu.draw(pos, {}, m_menu.bg);
            }
            const bool in_mark = line >= mark_line and line < mark_line + mark_height;
            m_menu.draw({line, w - 1}, TextAtoms{in_mark ? "█" : "░"}, m_menu.bg);
        }
    }
    else
    {
        m_menu.draw({}, TextAtoms{m_menu.first_item > 0 ? "< " : ""}, m_menu.bg);
        int x = 0;
        int index = m_menu.first_item;
        for (; index < count and x < w - 4; ++index)
        {
            const DisplayLine& item = m_menu.items[index];
            const int length = (int)item.length();
            m_menu.draw({0, x + 2}, item.atoms(), item_face(index));
            if (x + length >= w - 4) m_menu.draw({0, w - 2}, TextAtoms{"…"}, m_menu.bg);
            x += length + 1;
        }
        if (index < count) m_menu.draw({0, w - 1}, TextAtoms{">"}, m_menu.bg);
    }
    m_dirty = true;
}

void TerminalUI::menu_select(int selected)
{
    const int count = (int)m_menu.items.size();
    if (selected < 0 or selected >= count)
    {
        m_menu.selected_item = -1;
        m_menu.first_item = 0;
        draw_menu();
        return;
    }
    m_menu.selected_item = selected;
    // Without a window there is no view to follow (and no height).
    if (not m_menu) return;

    const int h = (int)m_menu.size.line;
    if (m_menu.columns != 0)
    {
        const int columns = m_menu.columns;
        const int selected_column = selected / h;
        const int first_column = m_menu.first_item / h;
        if (selected_column < first_column)
            m_menu.first_item = selected_column * h;
        else if (selected_column >= first_column + columns)
            m_menu.first_item = h * std::min(selected_column, div_round_up(count, h) - columns);
    }
    else
    {
        const int w = (int)m_menu.size.column;
        int x = 0;
        int first = 0;
        for (int i = 0; i <= selected; ++i)
        {
            const int length = (int)m_menu.items[i].length();
            x += length + 1;
            if (x > w - 3)
            {
                first = i;
                x = length + 1;
            }
        }
        m_menu.first_item = first;
    }
    draw_menu();
}

void TerminalUI::menu_hide()
{
    if (not m_menu) return;
    m_menu.items.clear();
    m_menu.destroy();
    m_dirty = true;
    place_info_again();
}

void TerminalUI::place_info_again()
{
    if (not m_info) return;
    // Copies, as showing overwrites the fields they come from.
    const DisplayLine title = m_info.title;
    const DisplayLineList content = m_info.content;
    info_show(title, content, m_info.anchor, m_info.face, m_info.style);
}

// ---- Info boxes

DisplayCoord TerminalUI::compute_pos(DisplayCoord anchor, DisplayCoord size, Rect rect,
                                     Rect to_avoid, bool prefer_above)
{
    DisplayCoord pos;
    if (prefer_above and anchor.line - size.line >= 0)
        pos.line = anchor.line - size.line;
    else if (anchor.line + 1 + size.line >= rect.pos.line + rect.size.line)
        pos.line = std::max(anchor.line - size.line, rect.pos.line);
    else
        pos.line = anchor.line + 1;

    pos.column = anchor.column;
    if (pos.column + size.column >= rect.size.column)
        pos.column = std::max(ColumnCount{0}, rect.size.column - size.column);

    const bool touching =
        to_avoid.pos.line <= pos.line + size.line and
        pos.line <= to_avoid.pos.line + to_avoid.size.line and
        pos.column <= to_avoid.pos.column + to_avoid.size.column and
        to_avoid.pos.column <= pos.column + size.column;
    if (to_avoid.size != DisplayCoord{} and touching)
    {
        pos.line = std::min(anchor.line, to_avoid.pos.line) - size.line;
        if (pos.line < 0) pos.line = std::max(to_avoid.pos.line + to_avoid.size.line, anchor.line);
    }
    return pos;
}

DisplayLineList TerminalUI::wrap_lines(const DisplayLineList& lines, ColumnCount max_width)
{
    auto is_word_byte = [](char c)
    { return (c >= 'a' and c <= 'z') or (c >= 'A' and c <= 'Z') or (c >= '0' and c <= '9') or c == '_'; };

    DisplayLineList result;
    for (auto& source : lines)
    {
        DisplayLine line = source;
        bool wrapped = false;
        ColumnCount total = 0;
        for (size_t i = 0; i < line.atoms().size(); ++i)
        {
            auto it = line.begin() + i;
            const ColumnCount length = it->length();
            if (total + length <= max_width)
            {
                total += length;
                continue;
            }

            const ColumnCount fit = max_width - total;
            const StringView text = it->content();
            // The end of the characters that fit whole.
            const char* limit = text.begin();
            for (ColumnCount room = fit; limit != text.end();)
            {
                const char* next = limit;
                room -= codepoint_width(utf8::read_codepoint(next, text.end()));
                if (room < 0) break;
                limit = next;
            }
            const char* separator = limit;
            while (separator != text.begin() and is_word_byte(separator[-1])) --separator;

            auto end = it;
            if (separator != text.begin())
                end = line.split(it, utf8::column_distance(text.begin(), separator)) + 1;
            else if (fit > 0 and limit != text.begin())
                end = line.split(it, fit) + 1;
            else if (total == 0)
            {
                // Not even one character fits: it takes a line of its own.
                const char* next = text.begin();
                utf8::to_next(next, text.end());
                end = next == text.end()
                          ? it + 1
                          : line.split(it, utf8::column_distance(text.begin(), next)) + 1;
            }
            result.push_back(line.extract(line.begin(), end));
            wrapped = true;
            i = (size_t)-1;
            total = 0;
        }
        if (not wrapped or not line.atoms().empty()) result.push_back(std::move(line));
    }
    return result;
}

void TerminalUI::info_hide()
{
    if (not m_info) return;
    m_info.destroy();
    m_dirty = true;
}

void TerminalUI::info_show(const DisplayLine& title, const DisplayLineList& content,
                           DisplayCoord anchor, Face face, InfoStyle style)
{
    info_hide();
    m_info.title = title;
    m_info.content = content;
    m_info.anchor = anchor;
    m_info.face = face;
    m_info.style = style;

    const ColumnCount width = m_dimensions.column;
    const LineCount height = m_dimensions.line;
    const bool framed = style == InfoStyle::Prompt or style == InfoStyle::Modal;
    const ConstArrayView<StringView> assistant =
        style == InfoStyle::Prompt ? m_assistant : ConstArrayView<StringView>{};
    const ColumnCount assistant_width = assistant.size() > 0 ? assistant[0].column_length() : 0;
    const Rect menu = m_menu;

    DisplayCoord max_size;
    switch (style)
    {
    case InfoStyle::MenuDoc:
        max_size = {height, std::max(width - menu.pos.column - menu.size.column, menu.pos.column)};
        break;
    case InfoStyle::Modal:
        max_size = {height, width};
        break;
    default:
        max_size = {height - menu.size.line, width};
        break;
    }

    ColumnCount limit = max_size.column;
    if (m_info_max_width > 0 and m_info_max_width < limit) limit = m_info_max_width;
    limit -= (framed ? 4 : 0) + assistant_width;
    if (limit <= 0) return;

    auto longest_of = [](const DisplayLineList& lines)
    {
        ColumnCount longest = 0;
        for (auto& line : lines) longest = std::max(longest, line.length());
        return longest;
    };
    DisplayLineList wrapped;
    const DisplayLineList* lines = &content;
    ColumnCount longest = longest_of(content);
    if (longest > limit)
    {
        wrapped = wrap_lines(content, limit);
        lines = &wrapped;
        longest = longest_of(wrapped);
    }
    const int line_count = (int)lines->size();

    DisplayCoord size{line_count, std::max(title.length() + (framed ? 2 : 0), longest)};
    if (framed) size += {2, 4};
    if (assistant.size() > 0)
    {
        size.line = std::max(size.line, LineCount{(int)assistant.size() - 1});
        size.column += assistant_width;
    }
    size.line = std::min(size.line, max_size.line);
    size.column = std::min(size.column, max_size.column);
    if (size.line <= (framed ? 2 : 0)) return;

    const LineCount offset = content_line_offset();
    const Rect area{{offset, 0}, {height, width}};
    DisplayCoord pos;
    switch (style)
    {
    case InfoStyle::Prompt:
        pos = compute_pos({m_status_on_top ? 0 : height, width - 1}, size, area, menu, false);
        break;
    case InfoStyle::Modal:
        pos = {height / 2 + offset - size.line / 2, width / 2 - size.column / 2};
        break;
    case InfoStyle::MenuDoc:
    {
        const ColumnCount right = width - menu.pos.column - menu.size.column;
        pos = {menu.pos.line, right < size.column and right < menu.pos.column
                                  ? menu.pos.column - size.column
                                  : menu.pos.column + menu.size.column};
        break;
    }
    default:
        pos = compute_pos(anchor, size, area, menu, style == InfoStyle::InlineAbove);
        pos.line += offset;
        break;
    }

    m_info.create(pos, size);
    const int box_lines = (int)size.line;
    const ColumnCount inner = size.column - 4 - assistant_width;
    auto repeat = [](StringView piece, ColumnCount count)
    {
        String result;
        for (ColumnCount i = 0; i < count; ++i) result += piece;
        return result;
    };
    for (int l = 0; l < box_lines; ++l)
    {
        ColumnCount column = 0;
        if (assistant.size() > 0)
        {
            const int n = (int)assistant.size();
            const int margin = (box_lines - n + 1) / 2;
            const int index = l < margin ? n - 1 : std::min(l - margin, n - 1);
            m_info.draw({l, 0}, TextAtoms{assistant[index]}, face);
            column = assistant_width;
        }

        if (not framed)
        {
            if (l < line_count) m_info.draw({l, column}, (*lines)[l].atoms(), face);
            continue;
        }

        const int bottom = std::min(line_count + 1, box_lines - 1);
        if (l == 0)
        {
            if (title.length() > 0 and inner > 1)
            {
                DisplayLine top = title;
                top.trim(0, inner - 2);
                const ColumnCount rule = inner - top.length() - 2;
                top.insert(top.begin(), DisplayAtom{"╭─" + repeat("─", rule / 2) + "┤"});
                top.push_back(DisplayAtom{"├" + repeat("─", rule - rule / 2) + "─╮"});
                m_info.draw({l, column}, top.atoms(), face);
            }
            else
                m_info.draw({l, column}, TextAtoms{"╭─", repeat("─", inner), "─╮"}, face);
        }
        else if (l <= line_count and l < box_lines - 1)
        {
            DisplayLine line = (*lines)[l - 1];
            const bool cut = line.length() > inner;
            // A wide character kept across the edge would push the frame.
            for (ColumnCount keep = inner; line.length() > inner and keep > 0; --keep)
                line.trim(0, keep);
            const ColumnCount blanks = inner - line.length();
            line.insert(line.begin(), DisplayAtom{"│ "});
            line.push_back(DisplayAtom{repeat(" ", blanks) + (cut ? "…│" : " │")});
            m_info.draw({l, column}, line.atoms(), face);
        }
        else if (l == bottom)
        {
            const StringView rule = l <= line_count ? "┄" : "─";
            m_info.draw({l, column}, TextAtoms{"╰─", repeat(rule, inner), "─╯"}, face);
        }
    }
    m_dirty = true;
}

String TerminalUI::dump() const
{
    String result;
    auto rows = [&](const Window& window)
    {
        for (LineCount l = 0; l < window.size.line; ++l)
        {
            result += "|";
            for (auto& atom : window.lines[(size_t)(int)l].atoms)
                result += atom.text + String{' ', atom.skip};
            result += "|\n";
        }
    };
    result += format("menu {},{} {}x{} columns {} first {} selected {}\n", m_menu.pos.line,
                     m_menu.pos.column, m_menu.size.line, m_menu.size.column, m_menu.columns,
                     m_menu.first_item, m_menu.selected_item);
    rows(m_menu);
    result += format("info {},{} {}x{}\n", m_info.pos.line, m_info.pos.column, m_info.size.line,
                     m_info.size.column);
    rows(m_info);
    return result;
}
} // namespace Jexmire
