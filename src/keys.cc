// Key descriptions: the name table shared by both directions, the reader of
// key description texts and the writer of single keys.
// Depends on the core string, UTF-8, formatting and string utilities.
#include "keys.hh"

#include "format.hh"
#include "string_utils.hh"
#include "utf8.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

// Translates between key description texts and Key values. For reading, parse_keys cuts the text
// into single characters, which go through plain_key, and bracketed groups, which go to
// parse_group; that one collects the modifiers, resolves what remains and passes everything but
// function keys through canonicalize_ifn. For writing, to_string looks the code up in the same
// name table, then adds prefixes and brackets.
struct KeyAndName
{
    const char* name;
    Codepoint key;
};

// Every code occurs once, so the table reads the same in both directions.
constexpr KeyAndName keynamemap[] = {
    {"ret", Key::Return},
    {"space", Key::Space},
    {"tab", Key::Tab},
    {"lt", '<'},
    {"gt", '>'},
    {"backspace", Key::Backspace},
    {"esc", Key::Escape},
    {"up", Key::Up},
    {"down", Key::Down},
    {"left", Key::Left},
    {"right", Key::Right},
    {"pageup", Key::PageUp},
    {"pagedown", Key::PageDown},
    {"home", Key::Home},
    {"end", Key::End},
    {"ins", Key::Insert},
    {"del", Key::Delete},
    {"plus", '+'},
    {"minus", '-'},
    {"semicolon", ';'},
    {"percent", '%'},
    {"quote", '\''},
    {"dquote", '"'},
    {"focus_in", Key::FocusIn},
    {"focus_out", Key::FocusOut},
};

constexpr bool is_named_key_code(Codepoint cp)
{
    return cp >= 0xD800 and cp <= 0xDFFF;
}

// Gives each key a single form: raw control characters become control plus a
// letter, and shift is folded into ASCII letters.
Key canonicalize_ifn(Key key)
{
    // Code 3 gives 3 - 1 + 'a', that is Control with 'c'. Escape, 27, lies outside the range and
    // is left alone.
    if (key.key > 0 and key.key < 27) return {Key::Modifiers::Control, key.key - 1 + 'a'};

    if (not(key.modifiers & Key::Modifiers::Shift)) return key;

    // <s-a> turns into a bare 'A', the same value that a plain A in the text gives, so both
    // spellings name one key.
    if (is_basic_alpha(key.key))
    {
        key.modifiers &= ~Key::Modifiers::Shift;
        key.key = to_upper(key.key);
        return key;
    }
    // Named keys have no upper-case form, so they keep the Shift bit and <s-up> differs from <up>.
    // Other characters are refused, <s-lt> included, since its code is the character '<'.
    if (is_named_key_code(key.key)) return key;

    throw key_parse_error{
        format("Shift modifier only works on special keys and lowercase ASCII, not '{}'", key.key)};
}

// Control characters and the space that have a named key become that key, so a newline in the text
// equals <ret>.
Key plain_key(Codepoint cp)
{
    switch (cp)
    {
    case '\b':
        return Key::Backspace;
    case '\t':
        return Key::Tab;
    case '\n':
    case '\r':
        return Key::Return;
    case 27:
        return Key::Escape;
    case ' ':
        return Key::Space;
    default:
        return cp;
    }
}

// One <...> group: `group` includes both angle brackets.
Key parse_group(StringView group)
{
    StringView desc = group.substr(ByteCount{1}, group.length() - 2);
    auto modifiers = Key::Modifiers::None;
    // Each pass strips one letter and its minus, so <c-a-x> leaves x with Control and Alt. A minus
    // anywhere but in second position throws, which is why the minus key has to be spelled by
    // name, as in <c-minus>.
    for (auto minus = std::find(desc.begin(), desc.end(), '-'); minus != desc.end();
         minus = std::find(desc.begin(), desc.end(), '-'))
    {
        if (minus != desc.begin() + 1)
            throw key_parse_error{format("unable to parse modifier in '{}'", group)};
        switch (to_lower(desc[ByteCount{0}]))
        {
        case 'c':
            modifiers |= Key::Modifiers::Control;
            break;
        case 'a':
            modifiers |= Key::Modifiers::Alt;
            break;
        case 's':
            modifiers |= Key::Modifiers::Shift;
            break;
        default:
            throw key_parse_error{format("unable to parse modifier in '{}'", group)};
        }
        desc = desc.substr(ByteCount{2});
    }

    // Names are compared exactly, so unlike the modifier letters they are case-sensitive.
    for (auto& [name, key] : keynamemap)
    {
        if (desc == name) return canonicalize_ifn({modifiers, key});
    }

    auto it = desc.begin();
    if (it != desc.end())
    {
        Codepoint cp = utf8::read_codepoint(it, desc.end());
        // Accepted only when one code point uses up the whole rest: <F> is the letter F, while
        // <F1> goes on to the function keys below.
        if (it == desc.end()) return canonicalize_ifn({modifiers, cp});
    }

    // The length limit admits two characters after the F; F100 ends in the general error, whereas
    // F0 and F13 get in here and fail the range check.
    if (not desc.empty() and desc[ByteCount{0}] == 'F' and desc.length() <= 3)
    {
        int num = str_to_int(desc.substr(ByteCount{1}));
        if (num < 1 or num > 12)
            throw key_parse_error{format("only F1 through F12 are supported, not '{}'", desc)};
        return {modifiers, Key::F1 + num - 1};
    }

    throw key_parse_error{"unable to parse " + group};
}

} // namespace

KeyList parse_keys(StringView str)
{
    KeyList result;
    const char* const end = str.end();
    for (const char* it = str.begin(); it != end;)
    {
        const char* start = it;
        Codepoint cp = utf8::read_codepoint(it, end);
        if (cp != '<')
        {
            result.push_back(plain_key(cp));
            continue;
        }

        // A group runs to the first following '>' that starts a code point;
        // without one the '<' stands for itself.
        const char* close = it;
        while (close != end)
        {
            // Reading moves close past the code point, so its start is kept to leave close on the
            // '>' itself.
            const char* pos = close;
            if (utf8::read_codepoint(close, end) == '>')
            {
                close = pos;
                break;
            }
        }
        if (close == end)
        {
            // The position still stands just after the '<', so "a<b" yields the three keys a, <
            // and b.
            result.push_back(Key{'<'});
            continue;
        }
        it = close + 1;
        result.push_back(parse_group({start, it}));
    }
    return result;
}

String to_string(Key key)
{
    // Stored coordinates count from zero and the text counts from one: the top left cell is
    // written 1.1.
    const auto coord = key.coord() + DisplayCoord{1, 1};

    bool plain = false;
    String res;
    if (key.modifiers & Key::Modifiers::MousePos)
        res = format("mouse:move:{}.{}", coord.line, coord.column);
    else if (key.modifiers & Key::Modifiers::MousePress)
        res =
            format("mouse:press:{}:{}.{}", to_string(key.mouse_button()), coord.line, coord.column);
    else if (key.modifiers & Key::Modifiers::MouseRelease)
        res = format("mouse:release:{}:{}.{}", to_string(key.mouse_button()), coord.line,
                     coord.column);
    else if (key.modifiers & Key::Modifiers::Scroll)
        res = format("scroll:{}:{}.{}", key.scroll_amount(), coord.line, coord.column);
    else if (key.modifiers & Key::Modifiers::Resize)
        res = format("resize:{}.{}", coord.line, coord.column);
    else
    {
        // The table is tried before the bare form, so '<' comes out as <lt> and cannot be mistaken
        // for the start of a group when read back.
        auto it = std::find_if(std::begin(keynamemap), std::end(keynamemap),
                               [&](const KeyAndName& item) { return item.key == key.key; });
        if (it != std::end(keynamemap))
            res = it->name;
        else if (key.key >= Key::F1 and key.key <= Key::F12)
            res = format("F{}", key.key - Key::F1 + 1);
        else
        {
            res = String{key.key, CharCount{1}};
            plain = true;
        }
    }

    // Each prefix goes in front of the previous one, which fixes the order: Control and Alt with x
    // give <c-a-x>.
    if (key.modifiers & Key::Modifiers::Shift) res = "s-" + res;
    if (key.modifiers & Key::Modifiers::Alt) res = "a-" + res;
    if (key.modifiers & Key::Modifiers::Control) res = "c-" + res;

    constexpr auto prefixed = Key::Modifiers::Control | Key::Modifiers::Alt | Key::Modifiers::Shift;
    if (not plain or (key.modifiers & prefixed)) res = "<" + res + ">";
    return res;
}

// The comparisons include the modifiers, so Return with Alt types nothing. Shift is accepted for
// Space alone; a capital letter read by parse_keys carries no Shift bit and passes at the end.
Optional<Codepoint> Key::codepoint() const
{
    if (*this == Key{Return}) return '\n';
    if (*this == Key{Tab}) return '\t';
    if (*this == Key{Space} or *this == Key{Modifiers::Shift, Space}) return ' ';
    if (*this == Key{Escape}) return 0x1b;
    if (key <= 27 or modifiers != Modifiers::None or is_named_key_code(key)) return {};
    return key;
}

StringView to_string(Key::MouseButton button)
{
    switch (button)
    {
    case Key::MouseButton::Left:
        return "left";
    case Key::MouseButton::Middle:
        return "middle";
    case Key::MouseButton::Right:
        return "right";
    }
    // The button mask in Key is two bits wide, so the value 3 can be extracted although no button
    // has it.
    throw logic_error{};
}

Key::MouseButton str_to_button(StringView str)
{
    if (str == "left") return Key::MouseButton::Left;
    if (str == "middle") return Key::MouseButton::Middle;
    if (str == "right") return Key::MouseButton::Right;
    throw runtime_error{format("invalid mouse button name {}", str)};
}

} // namespace Jexmire
