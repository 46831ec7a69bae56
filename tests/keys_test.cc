// Key descriptions: reading and writing keys, their packed forms and the
// error messages of malformed descriptions.
#include "keys.hh"

#include "exception.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

using Mod = Key::Modifiers;

std::string str(StringView s)
{
    return {s.data(), static_cast<size_t>(static_cast<int>(s.length()))};
}

std::vector<Key> keys(StringView text)
{
    auto list = parse_keys(text);
    return {list.begin(), list.end()};
}

// The message of the key_parse_error (or other runtime_error) text raises.
std::string parse_error(StringView text)
{
    // key_parse_error has to be caught ahead of runtime_error, its base, or that handler would
    // take both and the prefix could no longer tell the types apart.
    try
    {
        parse_keys(text);
    }
    catch (key_parse_error& err)
    {
        return "key_parse_error: " + str(err.what());
    }
    catch (runtime_error& err)
    {
        return "runtime_error: " + str(err.what());
    }
    return "no error";
}

struct NamedKeyCase
{
    const char* name;
    Codepoint code;
};

// Every name a description accepts for a key without a character of its own,
// and the function keys.
const NamedKeyCase named_keys[] = {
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
    {"F1", Key::F1},
    {"F2", Key::F2},
    {"F3", Key::F3},
    {"F4", Key::F4},
    {"F5", Key::F5},
    {"F6", Key::F6},
    {"F7", Key::F7},
    {"F8", Key::F8},
    {"F9", Key::F9},
    {"F10", Key::F10},
    {"F11", Key::F11},
    {"F12", Key::F12},
};

TEST(Keys, EveryNamedKeyWithEveryModifierRoundTrips)
{
    int checked = 0;
    for (auto& named : named_keys)
    {
        // The three low bits stand for control (1), alt (2) and shift (4), and Mod{mods} below
        // relies on the enumerators having these values. For tab and mods 7 the two spellings are
        // <c-a-s-tab> and <S-A-c-tab>.
        for (int mods = 0; mods < 8; ++mods)
        {
            // Named keys have codes in the surrogate range, 0xD800 to 0xDFFF, where no character
            // lies; that tells them from a plus or a quote below.
            const bool shift = mods & 4;
            // Shift applies to named keys only; the table's characters refuse it.
            const bool accepted = not shift or (named.code >= 0xD800 and named.code <= 0xDFFF);
            // Written order is control, alt, shift; reading accepts any order and case.
            std::string canonical = std::string(mods & 1 ? "c-" : "") + (mods & 2 ? "a-" : "") +
                                    (shift ? "s-" : "") + named.name;
            std::string reordered = std::string(shift ? "S-" : "") + (mods & 2 ? "A-" : "") +
                                    (mods & 1 ? "c-" : "") + named.name;
            canonical = "<" + canonical + ">";
            reordered = "<" + reordered + ">";
            SCOPED_TRACE(canonical);

            if (not accepted)
            {
                // The message quotes the character, not the name typed: for <s-lt> it ends in '<'.
                // The refused codes are ASCII, so one char holds them.
                EXPECT_EQ(parse_error(canonical.c_str()),
                          "key_parse_error: Shift modifier only works on special keys and "
                          "lowercase ASCII, not '" +
                              std::string(1, static_cast<char>(named.code)) + "'");
                continue;
            }

            const Key expected{Mod{mods}, named.code};
            EXPECT_EQ(keys(canonical.c_str()), std::vector<Key>{expected});
            EXPECT_EQ(keys(reordered.c_str()), std::vector<Key>{expected});
            EXPECT_EQ(str(to_string(expected)), canonical);
            EXPECT_EQ(keys(to_string(expected)), std::vector<Key>{expected});
            ++checked;
        }
    }
    // The 37 entries pass with the four modifier sets without shift, and the 29 that are not plain
    // characters also with the four that have it: 148 + 116 = 264. An entry added to the table
    // changes this sum.
    EXPECT_EQ(checked, 37 * 4 + 29 * 4);
}

TEST(Keys, PlainCharactersRoundTrip)
{
    // Characters that print bare, with every modifier that applies to them.
    const char* texts[] = {"a", "Z", "0", "~", "é", "中", "𝄞", "\x7f"};
    // The texts take from one to four bytes in UTF-8, yet each must parse to a single key.
    for (const char* text : texts)
    {
        SCOPED_TRACE(text);
        auto parsed = keys(text);
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].modifiers, Mod::None);
        EXPECT_EQ(str(to_string(parsed[0])), text);
        // Shift is left out because it does not stay a modifier on characters: it is folded into
        // the letter or refused.
        for (auto prefix : {"c-", "a-", "c-a-"})
        {
            std::string group = std::string("<") + prefix + text + ">";
            auto with_mods = keys(group.c_str());
            ASSERT_EQ(with_mods.size(), 1u);
            EXPECT_EQ(with_mods[0].key, parsed[0].key);
            EXPECT_EQ(str(to_string(with_mods[0])), group);
        }
    }
}

TEST(Keys, TextsGiveKeysInOrder)
{
    EXPECT_TRUE(keys("").empty());
    EXPECT_EQ(keys("abc"), (std::vector<Key>{'a', 'b', 'c'}));
    // A '<' with no '>' after it opens no group and is an ordinary key.
    EXPECT_EQ(keys("a<b"), (std::vector<Key>{'a', '<', 'b'}));
    EXPECT_EQ(keys("x<c-a>y<ret>"),
              (std::vector<Key>{'x', Key{Mod::Control, 'a'}, 'y', Key::Return}));
    // Raw bytes that stand for named keys, and raw control characters.
    EXPECT_EQ(keys("\b\t\n\r\x1b "), (std::vector<Key>{Key::Backspace, Key::Tab, Key::Return,
                                                       Key::Return, Key::Escape, Key::Space}));
    // A raw control character keeps its code on its own, but inside a group it becomes control
    // plus a letter: 1 + 0x60 is 'a'.
    EXPECT_EQ(keys("\x01"), std::vector<Key>{Key{1}});
    EXPECT_EQ(keys("<\x01>"), std::vector<Key>{Key(Mod::Control, 'a')});
    // The group ends at the first '>' behind the '<'.
    EXPECT_EQ(keys("<a>>"), (std::vector<Key>{'a', '>'}));
    // F alone is a single character, hence the letter; digits behind it are read as a number, so
    // 01 means 1.
    EXPECT_EQ(keys("<F>"), std::vector<Key>{'F'});
    EXPECT_EQ(keys("<F01>"), std::vector<Key>{Key::F1});
}

TEST(Keys, ModifiersCanonicalize)
{
    const Key cax{Mod::Control | Mod::Alt, 'x'};
    for (auto text : {"<c-a-x>", "<a-c-x>", "<A-C-x>", "<c-c-a-x>"})
        EXPECT_EQ(keys(text), std::vector<Key>{cax}) << text;
    EXPECT_EQ(str(to_string(cax)), "<c-a-x>");

    // Shift is folded into a lowercase ASCII letter and then dropped, so <s-a> equals A; on a
    // capital there is nothing left to change. Named keys have no capital form and keep the
    // modifier.
    EXPECT_EQ(keys("<s-a>"), std::vector<Key>{'A'});
    EXPECT_EQ(keys("<s-A>"), std::vector<Key>{'A'});
    EXPECT_EQ(keys("<c-s-a>"), std::vector<Key>{Key(Mod::Control, 'A')});
    EXPECT_EQ(keys("<s-tab>"), std::vector<Key>{Key(Mod::Shift, Key::Tab)});
    EXPECT_EQ(keys("<s-F1>"), std::vector<Key>{Key(Mod::Shift, Key::F1)});
    EXPECT_EQ(str(to_string(Key{Mod::Alt | Mod::Shift, Key::F5})), "<a-s-F5>");
}

TEST(Keys, WritesEachKindOfKey)
{
    struct Case
    {
        Key key;
        const char* text;
    } cases[] = {
        {'a', "a"},
        {Key{Mod::Control, 'a'}, "<c-a>"},
        {Key::Return, "<ret>"},
        {'<', "<lt>"},
        {'-', "<minus>"},
        {Key::Space, "<space>"},
        {' ', " "},
        {Key{Mod::MousePress | Key::to_modifier(Key::MouseButton::Left), encode_coord({0, 4})},
         "<mouse:press:left:1.5>"},
        {Key{Mod::MouseRelease | Key::to_modifier(Key::MouseButton::Right), encode_coord({2, 3})},
         "<mouse:release:right:3.4>"},
        {Key{Mod::MousePos, encode_coord({9, 0})}, "<mouse:move:10.1>"},
        {Key{Mod::Scroll | Mod{-3 * 65536}, encode_coord({0, 0})}, "<scroll:-3:1.1>"},
        {resize({24, 80}), "<resize:25.81>"},
        {Key{Mod::MenuSelect, 'q'}, "q"},
    };
    // Coordinates count from zero in the key and from one in the text, so {0, 4} is written 1.5. A
    // scroll amount sits above the low 16 bits of the modifiers, hence the factor 65536 for -3.
    // The raw ' ' and Key::Space are different keys, and MenuSelect leaves no trace in the text.
    for (auto& c : cases)
    {
        EXPECT_EQ(str(to_string(c.key)), c.text);
        // Event keys have a text form that is never read back.
        if (c.key.modifiers &
            (Mod::MousePress | Mod::MouseRelease | Mod::MousePos | Mod::Scroll | Mod::Resize))
        {
            EXPECT_NE(parse_error(c.text), "no error") << c.text;
        }
    }
}

TEST(Keys, ErrorMessages)
{
    // A modifier is one letter before a '-', so <ab-c> fails there, while <a-> gets past alt and
    // finds no key. With two digits, 13 fails the range check; with three, 123 is not taken for a
    // function key at all. <Fx> reaches the number conversion, whose plain runtime_error comes
    // through. In the last case the keys ahead of the bad group are lost with it.
    struct Case
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"<<a>", "key_parse_error: unable to parse <<a>"},
        {"<>", "key_parse_error: unable to parse <>"},
        {"<ab-c>", "key_parse_error: unable to parse modifier in '<ab-c>'"},
        {"<->", "key_parse_error: unable to parse modifier in '<->'"},
        {"<x-a>", "key_parse_error: unable to parse modifier in '<x-a>'"},
        {"<a->", "key_parse_error: unable to parse <a->"},
        {"<F13>", "key_parse_error: only F1 through F12 are supported, not 'F13'"},
        {"<c-F0>", "key_parse_error: only F1 through F12 are supported, not 'F0'"},
        {"<F123>", "key_parse_error: unable to parse <F123>"},
        {"<f1>", "key_parse_error: unable to parse <f1>"},
        {"<Fx>", "runtime_error: x is not a number"},
        {"<s-1>", "key_parse_error: Shift modifier only works on special keys and lowercase "
                  "ASCII, not '1'"},
        {"<s-é>", "key_parse_error: Shift modifier only works on special keys and lowercase "
                  "ASCII, not 'é'"},
        {"<RET>", "key_parse_error: unable to parse <RET>"},
        {"ab<c-x><bogus>", "key_parse_error: unable to parse <bogus>"},
    };
    for (auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(Keys, PackedForms)
{
    const Key click{Mod::MousePress | Key::to_modifier(Key::MouseButton::Middle),
                    encode_coord({1234, 65535})};
    // 65535 fills 16 bits; a column read back as a signed 16-bit value would come out as -1.
    EXPECT_EQ(click.coord(), (DisplayCoord{1234, 65535}));
    EXPECT_EQ(click.mouse_button(), Key::MouseButton::Middle);

    // Negative lines and amounts survive packing.
    EXPECT_EQ(Key(Mod::None, encode_coord({-2, 7})).coord(), (DisplayCoord{-2, 7}));
    // -5 << 16 is -327680; the Scroll bit lies below the amount, so reading the upper part gives
    // -5 again.
    const Key scroll{Mod::Scroll | Mod{-5 << 16}, encode_coord({3, 4})};
    EXPECT_EQ(scroll.scroll_amount(), -5);
    EXPECT_EQ(resize({24, 80}).coord(), (DisplayCoord{24, 80}));

    // Modifiers take the upper 32 bits and the key the lower, with alt being 2.
    EXPECT_EQ(Key(Mod::Alt, 'x').val(), (uint64_t{2} << 32) | 'x');
    EXPECT_EQ(ctrl(alt('x')), Key(Mod::Control | Mod::Alt, 'x'));
    EXPECT_NE(Key(Mod::Alt, 'x'), Key('x'));

    // The key code is the seed and the modifiers are folded in.
    const Key key{Mod::Control, 'q'};
    // With h = 113, h << 6 is 7232 and h >> 2 is 28; the leading 1 is control's value.
    const size_t h = 'q';
    EXPECT_EQ(hash_value(key), h ^ (1 + 0x9E3779B9 + (h << 6) + (h >> 2)));
}

TEST(Keys, CodepointOfKey)
{
    struct Case
    {
        Key key;
        Optional<Codepoint> cp;
    } cases[] = {
        {Key::Return, '\n'},
        {Key{Mod::Control, Key::Return}, {}},
        {Key::Tab, '\t'},
        {Key::Space, ' '},
        {Key{Mod::Shift, Key::Space}, ' '},
        {Key{Mod::Alt, Key::Space}, {}},
        {Key::Escape, 0x1b},
        {Key::Up, {}},
        {Key{27}, {}},
        {Key{1}, {}},
        {Key{'a'}, 'a'},
        {Key{0x4E2D}, 0x4E2D},
        {Key{Mod::Alt, 'a'}, {}},
    };
    // Return, tab, space and escape have a character, but control or alt takes it away; shift on
    // space does not. A bare Key{27} gives nothing, though Key::Escape gives that very 0x1b, so
    // the named key is the one to use.
    for (auto& c : cases) EXPECT_EQ(c.key.codepoint(), c.cp) << str(to_string(c.key));
}

TEST(Keys, MouseButtonNames)
{
    for (auto button : {Key::MouseButton::Left, Key::MouseButton::Middle, Key::MouseButton::Right})
        EXPECT_EQ(str_to_button(to_string(button)), button);
    try
    {
        str_to_button("Left");
        // FAIL() returns from the test instead of throwing, so the handler below cannot hide it.
        FAIL() << "no error";
    }
    catch (runtime_error& err)
    {
        EXPECT_EQ(str(err.what()), "invalid mouse button name Left");
    }
    // A bad name is input and raises runtime_error; a value outside the three buttons is a misuse
    // in code and raises logic_error.
    EXPECT_THROW(to_string(Key::MouseButton{3}), logic_error);
}

} // namespace
