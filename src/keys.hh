// Keys: the editor's input events (key presses, mouse, scroll, resize and menu
// selection) as one small value type, and their text form, the key
// descriptions read by parse_keys and written by to_string.
// Depends on the core string, vector, hash, optional and coordinate types.
#pragma once

#include "coord.hh"
#include "hash.hh"
#include "optional.hh"
#include "string.hh"
#include "exception.hh"
#include "flags.hh"
#include "unicode.hh"
#include "vector.hh"

#include <cstdint>

namespace Jexmire
{

struct Key
{
    enum class Modifiers : int
    {
        None = 0,
        Control = 1 << 0,
        Alt = 1 << 1,
        Shift = 1 << 2,

        MousePress = 1 << 3,
        MouseRelease = 1 << 4,
        MousePos = 1 << 5,
        MouseButtonMask = 0b11 << 6,

        // Bits 16 to 31 of a scroll key's modifiers hold its signed amount.
        Scroll = 1 << 8,
        Resize = 1 << 9,
        MenuSelect = 1 << 10,
    };

    enum class MouseButton
    {
        Left,
        Middle,
        Right
    };

    // Keys without a character, coded inside the UTF-16 surrogate range that
    // no character uses.
    enum NamedKey : Codepoint
    {
        Backspace = 0xD800,
        Delete,
        Escape,
        Return,
        Up,
        Down,
        Left,
        Right,
        PageUp,
        PageDown,
        Home,
        End,
        Insert,
        Tab,
        Space,
        F1,
        F2,
        F3,
        F4,
        F5,
        F6,
        F7,
        F8,
        F9,
        F10,
        F11,
        F12,
        FocusIn,
        FocusOut,
        Invalid,
    };

    Modifiers modifiers;
    Codepoint key;

    // The empty slot of constant key tables: no modifier, code point 0.
    constexpr Key() : modifiers(Modifiers::None), key(0) {}
    constexpr Key(Modifiers modifiers, Codepoint key) : modifiers(modifiers), key(key) {}
    constexpr Key(Codepoint key) : modifiers(Modifiers::None), key(key) {}

    // Modifiers in the high half (sign-extended), the code in the low half.
    constexpr uint64_t val() const
    {
        return (static_cast<uint64_t>(static_cast<int64_t>(modifiers)) << 32) | key;
    }

    constexpr bool operator==(Key other) const { return val() == other.val(); }

    // The packed position or size of a mouse, scroll or resize key.
    constexpr DisplayCoord coord() const
    {
        return {static_cast<int>(key) >> 16, static_cast<int>(key & 0xFFFF)};
    }
    constexpr MouseButton mouse_button() const
    {
        return MouseButton{
            (static_cast<int>(modifiers) & static_cast<int>(Modifiers::MouseButtonMask)) >> 6};
    }
    constexpr int scroll_amount() const { return static_cast<int>(modifiers) >> 16; }
    static constexpr Modifiers to_modifier(MouseButton button)
    {
        return Modifiers{static_cast<int>(button) << 6};
    }

    // The character this key types, if it types one.
    Optional<Codepoint> codepoint() const;
};

constexpr bool with_bit_ops(Meta::Type<Key::Modifiers>)
{
    return true;
}

using KeyList = Vector<Key, MemoryDomain::Mapping>;

// Raised for a malformed key description, with a message naming the part
// that could not be read.
struct key_parse_error : runtime_error
{
    using runtime_error::runtime_error;
};

// Reads a key description: plain characters and <...> groups. Returns the keys
// in text order (empty for an empty text). Throws key_parse_error, or the
// error of str_to_int for a function key with a non-numeric suffix; no partial
// list is returned.
KeyList parse_keys(StringView str);

// Writes one key in the description form: bare for a plain character without
// modifiers, otherwise in angle brackets with c-, a- and s- prefixes. Mouse,
// scroll and resize keys get a form that parse_keys rejects.
String to_string(Key key);

// "left", "middle" or "right"; any other value is an internal fault
// (logic_error).
StringView to_string(Key::MouseButton button);
// The reverse of the above, exact and case-sensitive; throws runtime_error
// "invalid mouse button name {}" otherwise.
Key::MouseButton str_to_button(StringView str);

// Packs a position or size into a key code: line in the high 16 bits, the
// column's low 16 bits below.
constexpr Codepoint encode_coord(DisplayCoord coord)
{
    return (static_cast<uint32_t>(static_cast<int>(coord.line)) << 16) |
           (static_cast<uint32_t>(static_cast<int>(coord.column)) & 0xFFFF);
}

constexpr Key resize(DisplayCoord dim)
{
    return {Key::Modifiers::Resize, encode_coord(dim)};
}

constexpr Key ctrl(Key key)
{
    return {key.modifiers | Key::Modifiers::Control, key.key};
}
constexpr Key alt(Key key)
{
    return {key.modifiers | Key::Modifiers::Alt, key.key};
}

constexpr size_t hash_value(const Key& key)
{
    return hash_values(static_cast<int>(key.modifiers), key.key);
}

} // namespace Jexmire
