// The terminal interface: key decoding through a byte source that delivers
// the input in chunks (every split of every sequence), bracketed paste, cell
// rows against a naive cell-array model, and the bytes of screen output.
#include "terminal_ui.hh"

#include "format.hh"
#include "unicode.hh"
#include "utf8.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Jexmire;

namespace
{

// Character widths come from the locale.
const bool locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;

using Mod = Key::Modifiers;
using Decoder = TerminalUI::KeyDecoder;

// Shorthands for the case tables, joined with | where several modifiers are held.
constexpr Mod S = Mod::Shift, A = Mod::Alt, C = Mod::Control, N = Mod::None;
// What the decoder gives for an ESC [ sequence it does not know or that stops too early: the same
// key as Alt with a plain bracket.
constexpr Key fallback{Mod::Alt, '['};

// Prints both parts of a key as numbers. Tests compare these strings instead of the keys, so a
// failure shows readable values.
std::string describe(Key key)
{
    char buffer[64];
    snprintf(buffer, sizeof buffer, "{mod %#x, key %#x}", (unsigned)(int)key.modifiers,
             (unsigned)key.key);
    return buffer;
}

// Describes a whole list, so that two key lists can be compared and printed as lists of strings.
std::vector<std::string> describe(const std::vector<Key>& keys)
{
    std::vector<std::string> result;
    for (auto key : keys) result.push_back(describe(key));
    return result;
}

// Input that has arrived so far: bytes up to `available` are ready now.
struct Feed
{
    std::string data;
    // Offset of the next byte to hand out. It never passes `available`, and the decoder sees the
    // two being equal as nothing ready.
    size_t pos = 0;
    size_t available = 0;
};

// What one run of the decoder produced. Keys and boundaries are filled together, so the same index
// in both belongs to the same key.
struct Decoded
{
    std::vector<Key> keys;
    std::vector<std::string> pastes;
    std::vector<bool> sync_reports;
    std::vector<size_t> boundaries; // input offset after each key
};

// Decoder settings a case may change. The defaults are the erase byte 127, read as Backspace, and
// no line offset for mouse positions.
struct Settings
{
    unsigned char erase_char = 127;
    int line_offset = 0;
};

// Decodes input delivered in chunks ending at the given offsets (the last
// chunk ends at the input's end), reading until nothing is ready after each.
Decoded decode(const std::string& input, std::vector<size_t> cuts, Settings settings = {})
{
    // `available` starts at zero, so the decoder can read nothing until the loop below releases
    // the first chunk.
    Feed feed{input};
    Decoded run;
    // The byte source captures the feed by reference, so raising `available` later makes more
    // input visible to the same decoder. An empty result means nothing is ready now, not that the
    // input has ended.
    Decoder decoder{[&feed]() -> Optional<unsigned char>
                    {
                        if (feed.pos == feed.available) return {};
                        // The cast keeps bytes from 0x80 up positive, whatever the sign of plain
                        // char.
                        return (unsigned char)feed.data[feed.pos++];
                    }};
    decoder.erase_char = settings.erase_char;
    decoder.content_line_offset = settings.line_offset;
    decoder.on_paste = [&](StringView text)
    { run.pastes.emplace_back(text.data(), (size_t)(int)text.length()); };
    decoder.on_synchronized_report = [&](bool supported) { run.sync_reports.push_back(supported); };

    // The cuts must not decrease. Two equal ones give a chunk without new bytes, which is allowed.
    // The vector is a copy, so adding the end of the input does not touch the caller's list.
    cuts.push_back(input.size());
    for (size_t cut : cuts)
    {
        feed.available = cut;
        // One decoder serves all chunks, so a paste opened in one chunk can be closed in a later
        // one. The loop stops when the decoder has no key for the bytes released so far.
        while (auto key = decoder.next_key())
        {
            run.keys.push_back(*key);
            // The position is taken right after the key, before the decoder reads on, so it is the
            // end of that key's input.
            run.boundaries.push_back(feed.pos);
        }
        // Holding back a partial sequence inside the source would show here, as would stopping
        // before the chunk is used up.
        EXPECT_EQ(feed.pos, cut) << "the decoder left ready bytes unread";
    }
    return run;
}

// Key::Invalid comes from input that is consumed without being a keystroke, such as a mode report
// or a stray paste end marker. Paste tests drop it and compare the real keys.
std::vector<Key> without_invalid(const std::vector<Key>& keys)
{
    std::vector<Key> result;
    for (auto key : keys)
        if (key != Key{Key::Invalid}) result.push_back(key);
    return result;
}

// Makes terminal bytes readable in failure messages: the five bytes of a cursor move to row 1, for
// example, come out as ESC[1H. Expected and actual strings go through it alike.
std::string printable(const std::string& input)
{
    std::string result;
    // Reading as unsigned char matters for the hexadecimal form: a negative char would print as
    // eight digits instead of two.
    for (unsigned char c : input)
    {
        if (c == 27)
            result += "ESC";
        else if (c < 0x20 or c >= 0x7F)
        {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "\\x%02x", c);
            result += buffer;
        }
        else
            result += (char)c;
    }
    return result;
}

Key key(Mod mod, Codepoint cp)
{
    return {mod, cp};
}

Key mouse(Mod mod, int line, int column)
{
    return {mod, encode_coord({line, column})};
}

// The button number sits above the low six bits of the modifiers. Button 0 adds no bits, which is
// why left button cases leave it out.
Mod button(int n)
{
    return (Mod)(n << 6);
}

// The signed amount is kept in the upper 16 bits. It is shifted as unsigned because it may be
// negative: -3 becomes 0xfffd0000.
Mod scroll(int amount)
{
    return Mod::Scroll | (Mod)(int)((unsigned)amount << 16);
}

// One input with the keys it must give when it arrives in one piece. Settings come last so that a
// case without special ones can leave them out.
struct DecodeCase
{
    std::string input;
    std::vector<Key> keys;
    Settings settings = {};
};

// Puts the escape byte in front of the rest. Taking a std::string lets a case pass a NUL byte,
// which a plain literal argument would end at.
std::string esc(const std::string& rest)
{
    return "\033" + rest;
}

// Builds the table of complete inputs. Many join several sequences in one string, which also
// checks that each one ends where it should and leaves the next intact.
std::vector<DecodeCase> decode_cases()
{
    // Oversized numbers stop at 0x7fffffff. As a modifier parameter, that less one is 0x7ffffffe,
    // whose bit 0 is clear and bits 1 and 2 are set, hence Alt with Control; as a mouse coordinate
    // the same subtraction gives 0x7ffffffe.
    std::vector<DecodeCase> cases = {
        // Control bytes, erase characters and text.
        {"\r\t ", {Key::Return, Key::Tab, Key::Space}},
        {std::string(1, '\0'), {key(C, Key::Space)}},
        {"\x01\x1a", {key(C, 'a'), key(C, 'z')}},
        {"\x1c\x1d\x1e\x1f", {key(C, '\\'), key(C, ']'), key(C, '^'), key(C, '_')}},
        {"\x7f\x08", {Key::Backspace, key(C, 'h')}},
        {"\x7f\x08", {Key::Delete, Key::Backspace}, {8}},
        {"a~", {'a', '~'}},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {0xE9, 0x20AC, 0x1F600}},
        // Escape and Alt forms.
        {esc(""), {Key::Escape}},
        {esc("x"), {key(A, 'x')}},
        {esc("\033"), {key(A, Key::Escape)}},
        {esc("\r") + esc("\t") + esc(" "),
         {key(A, Key::Return), key(A, Key::Tab), key(A, Key::Space)}},
        {esc("\x7f"), {key(A, Key::Backspace)}},
        {esc("\x7f") + esc("\x08"), {key(A, Key::Delete), key(A, Key::Backspace)}, {8}},
        {esc("\x01") + esc(std::string(1, '\0')) + esc("\x1d"),
         {key(C | A, 'a'), key(C | A, Key::Space), key(C | A, ']')}},
        {esc("\xc3\xa9"), {key(A, 0xE9)}},
        // Cursor and function keys without parameters.
        {esc("[A") + esc("[B") + esc("[C") + esc("[D"),
         {Key::Up, Key::Down, Key::Right, Key::Left}},
        {esc("[E") + esc("[F") + esc("[H"), {'5', Key::End, Key::Home}},
        {esc("[P") + esc("[Q") + esc("[R") + esc("[S"), {Key::F1, Key::F2, Key::F3, Key::F4}},
        {esc("[Z"), {key(S, Key::Tab)}},
        {esc("[1;5A") + esc("[1;3C") + esc("[1;2P"),
         {key(C, Key::Up), key(A, Key::Right), key(S, Key::F1)}},
        // Focus.
        {esc("[I") + esc("[O"), {Key::FocusIn, Key::FocusOut}},
        // The '~' codes.
        {esc("[1~") + esc("[7~") + esc("[2~") + esc("[3~") + esc("[4~") + esc("[8~") + esc("[5~") +
             esc("[6~"),
         {Key::Home, Key::Home, Key::Insert, Key::Delete, Key::End, Key::End, Key::PageUp,
          Key::PageDown}},
        {esc("[11~") + esc("[12~") + esc("[13~") + esc("[14~") + esc("[15~"),
         {Key::F1, Key::F2, Key::F3, Key::F4, Key::F5}},
        {esc("[17~") + esc("[18~") + esc("[19~") + esc("[20~") + esc("[21~") + esc("[23~") +
             esc("[24~"),
         {Key::F6, Key::F7, Key::F8, Key::F9, Key::F10, Key::F11, Key::F12}},
        {esc("[25~") + esc("[26~") + esc("[28~") + esc("[29~"),
         {key(S, Key::F3), key(S, Key::F4), key(S, Key::F5), key(S, Key::F6)}},
        {esc("[31~") + esc("[32~") + esc("[33~") + esc("[34~"),
         {key(S, Key::F7), key(S, Key::F8), key(S, Key::F9), key(S, Key::F10)}},
        {esc("[3;5~") + esc("[6;2~") + esc("[15;3~"),
         {key(C, Key::Delete), key(S, Key::PageDown), key(A, Key::F5)}},
        {esc("[27;5;9~") + esc("[27;2;97~"), {key(C, Key::Tab), key(S, 'a')}},
        {esc("[9~") + esc("[300~") + esc("[~"), {fallback, fallback, fallback}},
        {esc("[201~"), {Key::Invalid}},
        // rxvt shifted keys and the mode report.
        {esc("[23$") + esc("[24$") + esc("[25$"), {key(S, Key::F11), key(S, Key::F12), fallback}},
        {esc("[?2026;2$y") + esc("[?2026;0$y") + esc("[?1000;1$y"),
         {Key::Invalid, Key::Invalid, Key::Invalid}},
        {esc("[?23$x"), {key(S, Key::F11)}},
        // The keyboard protocol.
        {esc("[97:65;2u") + esc("[97;5u") + esc("[57414u"), {'A', key(C, 'a'), Key::Return}},
        {esc("[49:33;2u") + esc("[97;2u") + esc("[13u") + esc("[127;3u"),
         {'!', key(S, 'a'), Key::Return, key(A, Key::Backspace)}},
        {esc("[57399u") + esc("[57408u") + esc("[57409u") + esc("[57410u") + esc("[57411u") +
             esc("[57412u") + esc("[57413u") + esc("[57415u"),
         {'0', '9', '.', '/', '*', '-', '+', '='}},
        {esc("[57416u") + esc("[57417u") + esc("[57418u") + esc("[57419u") + esc("[57420u"),
         {57416, Key::Left, Key::Right, Key::Up, Key::Down}},
        {esc("[57421u") + esc("[57422u") + esc("[57423u") + esc("[57424u") + esc("[57425u") +
             esc("[57426;5u"),
         {Key::PageUp, Key::PageDown, Key::Home, Key::End, Key::Insert, key(C, Key::Delete)}},
        // SS3.
        {esc("OA") + esc("OB") + esc("OC") + esc("OD") + esc("OF") + esc("OH"),
         {Key::Up, Key::Down, Key::Right, Key::Left, Key::End, Key::Home}},
        {esc("O ") + esc("OI") + esc("OM") + esc("OX"), {Key::Space, Key::Tab, Key::Return, '='}},
        {esc("Oj") + esc("Ok") + esc("Ol") + esc("Om") + esc("On") + esc("Oo"),
         {'*', '+', ',', '-', '.', '/'}},
        {esc("Op") + esc("Oq") + esc("Oy"), {'0', '1', '9'}},
        {esc("OP") + esc("OQ") + esc("OR") + esc("OS"), {Key::F1, Key::F2, Key::F3, Key::F4}},
        {esc("O5A") + esc("O2P") + esc("OZ") + esc("O"),
         {key(C, Key::Up), key(S, Key::F1), key(A, 'O'), key(A, 'O')}},
        // Mouse, SGR form: press, motion with the button held, release.
        {esc("[<0;10;5M") + esc("[<32;11;5M") + esc("[<0;11;5m"),
         {mouse(Mod::MousePress, 4, 9), mouse(Mod::MousePos, 4, 10),
          mouse(Mod::MouseRelease, 4, 10)}},
        {esc("[<2;1;1M") + esc("[<2;1;1m") + esc("[<1;3;2M"),
         {mouse(Mod::MousePress | button(2), 0, 0), mouse(Mod::MouseRelease | button(2), 0, 0),
          mouse(Mod::MousePress | button(1), 1, 2)}},
        {esc("[<4;1;1M") + esc("[<8;1;1m") + esc("[<16;2;2M"),
         {mouse(S | Mod::MousePress, 0, 0), mouse(A | Mod::MouseRelease, 0, 0),
          mouse(C | Mod::MousePress, 1, 1)}},
        {esc("[<64;1;1M") + esc("[<65;3;4M") + esc("[<68;1;1M"),
         {mouse(scroll(-3), 0, 0), mouse(scroll(3), 3, 2), mouse(S | scroll(-3), 0, 0)}},
        {esc("[<66;1;1M") + esc("[<35;1;1M") + esc("[<0;1;1M"),
         {mouse(Mod::MousePos, 0, 0), fallback, mouse(Mod::MousePress, 0, 0)}},
        {esc("[<0;1;2M"), {mouse(Mod::MousePress, 0, 0)}, {127, 1}},
        {esc("[<0;1;1M"), {mouse(Mod::MousePress, -1, 0)}, {127, 1}},
        {esc("[5m") + esc("[?0;1;1M"), {fallback, fallback}},
        // Mouse, X10 form: press, release of the held button, release with
        // none held, wheel.
        {esc("[M *%") + esc("[M#*%") + esc("[M#!!") + esc("[Ma!!"),
         {mouse(Mod::MousePress, 4, 9), mouse(Mod::MouseRelease, 4, 9), mouse(Mod::MousePos, 0, 0),
          mouse(scroll(3), 0, 0)}},
        // Malformed and oversized parameters.
        {esc("["), {fallback}},
        {esc("[<"), {fallback}},
        {esc("[1;2:3:4:5:6A") + "x", {fallback, '6', 'A', 'x'}},
        {esc("[1;2:3:4:5A"), {key(S, Key::Up)}},
        {esc("[1:2:3:4A"), {Key::Up}},
        {esc("[1<A"), {fallback, 'A'}},
        {esc("[1;5\x7f") + "x", {fallback, 'x'}},
        {esc("[") + std::string(30, '9') + "~", {fallback}},
        {esc("[1;") + std::string(30, '9') + "A", {key(A | C, Key::Up)}},
        {esc("O") + std::string(30, '9') + "A", {key(A | C, Key::Up)}},
        {esc("[<") + std::string(30, '9') + ";" + std::string(30, '9') + ";" +
             std::string(30, '9') + "M",
         {mouse(Mod::MousePos, 0x7ffffffe, 0x7ffffffe)}},
    };

    // Modifier parameters 2 to 16: bit 0 Shift, bit 1 Alt, bit 2 Control of
    // the value minus one, higher bits ignored.
    const Mod modifiers[] = {S, A, S | A, C, S | C, A | C, S | A | C, N,
                             S, A, S | A, C, S | C, A | C, S | A | C};
    // The table starts at parameter 2, so the index is value - 2. Parameter 9 is the one without a
    // modifier: 9 - 1 = 8 has its three low bits clear.
    for (int value = 2; value <= 16; ++value)
    {
        const Mod mod = modifiers[value - 2];
        const std::string v = std::to_string(value);
        // The same modifier is tried in five forms. For value 5 they are Control with Left,
        // Insert, F4, the keypad 1 and the letter a, so each form has to find its modifier in its
        // own place.
        cases.push_back({esc("[1;" + v + "D") + esc("[2;" + v + "~") + esc("[1;" + v + "S") +
                             esc("O" + v + "q") + esc("[97;" + v + "u"),
                         {key(mod, Key::Left), key(mod, Key::Insert), key(mod, Key::F4),
                          key(mod, '1'), key(mod, 'a')}});
    }

    // Twenty parameters: a parameter byte after the sixteenth ';' ends the
    // sequence, and what follows is read as keys.
    std::string params;
    // Gives "1;" twenty times, four pairs more than the sequence may hold.
    for (int i = 0; i < 20; ++i) params += "1;";
    // Sixteen pairs and the 1 after them are swallowed with the sequence. That leaves ";1;1;1;~",
    // which comes out as eight plain keys after the fallback.
    cases.push_back({esc("[" + params + "~"), {fallback, ';', '1', ';', '1', ';', '1', ';', '~'}});
    // A parameter holds up to four values joined by ':'. The fourth colon ends the sequence, so
    // the remaining "1:1~" is read as plain keys.
    cases.push_back({esc("[1:1:1:1:1:1~"), {fallback, '1', ':', '1', '~'}});
    return cases;
}

// Decodes each input in one piece against the table, then cuts it in two at each inner offset and
// compares with the uncut run.
TEST(TerminalKeyDecoder, EverySequenceWholeAndAtEverySplit)
{
    for (auto& test : decode_cases())
    {
        SCOPED_TRACE("input " + printable(test.input));
        const Decoded whole = decode(test.input, {}, test.settings);
        // Fatal, because the split checks below take the uncut run as their reference.
        ASSERT_EQ(describe(whole.keys), describe(test.keys));
        EXPECT_TRUE(whole.pastes.empty());

        // Cuts at 0 or at the full length would repeat the uncut run, so they are left out; a
        // one-byte input has no split to try.
        for (size_t cut = 1; cut < test.input.size(); ++cut)
        {
            SCOPED_TRACE("split at " + std::to_string(cut));
            const Decoded split = decode(test.input, {cut}, test.settings);
            // Keys of sequences that arrived whole are unchanged; where the cut
            // falls between sequences nothing at all changes.
            size_t whole_before = 0;
            // Counts the keys whose input lies wholly before the cut. For three one-byte keys the
            // boundaries are 1, 2 and 3, so a cut at 2 counts two.
            while (whole_before < whole.keys.size() and whole.boundaries[whole_before] <= cut)
                ++whole_before;
            // Fatal, because the loop below indexes the split run's keys up to this count.
            ASSERT_GE(split.keys.size(), whole_before);
            for (size_t i = 0; i < whole_before; ++i)
                EXPECT_EQ(describe(split.keys[i]), describe(whole.keys[i]));
            // A cut exactly on a boundary breaks no sequence, so the full lists must agree. For a
            // cut inside a sequence the later keys differ, and the next test gives the expected
            // ones by hand.
            if (whole_before > 0 and whole.boundaries[whole_before - 1] == cut)
            {
                EXPECT_EQ(describe(split.keys), describe(whole.keys));
            }
        }
    }
}

// The decoder does not wait for the rest of a sequence. When no byte is ready it settles on a key
// for what it has, and the bytes that come later are read afresh.
TEST(TerminalKeyDecoder, SequencesCutShortDecodeAsFarAsTheyGot)
{
    // `first` arrives alone and `rest` after it; `keys` lists what both chunks give together.
    struct Case
    {
        std::string first, rest;
        std::vector<Key> keys;
    };
    // Some results show how missing bytes count. In the old mouse form they act as 255, and 255 -
    // 33 gives line and column 222. A three-byte character cut after two bytes gives 0x2080, its
    // low six bits left at zero.
    const Case cases[] = {
        {esc(""), "[A", {Key::Escape, '[', 'A'}},
        {esc("["), "A", {fallback, 'A'}},
        {esc("[1;5"), "A", {fallback, 'A'}},
        {esc("O"), "A", {key(A, 'O'), 'A'}},
        {esc("[<0;1"), ";1M", {fallback, ';', '1', 'M'}},
        {esc("[M "), "!!", {mouse(Mod::MousePress, 222, 222), '!', '!'}},
        {"\xe2\x82", "\xac", {0x2080, (Codepoint)(int32_t)(signed char)'\xac'}},
        {esc("[?2026;2$"), "y", {fallback, 'y'}},
    };
    for (auto& test : cases)
    {
        SCOPED_TRACE("input " + printable(test.first) + " | " + printable(test.rest));
        const Decoded run = decode(test.first + test.rest, {test.first.size()});
        EXPECT_EQ(describe(run.keys), describe(test.keys));
    }
}

// States 1 and 2 for mode 2026 count as supported, 0 and 4 as unsupported. The fifth report is for
// another mode and must not reach the callback, so five reports give four entries.
TEST(TerminalKeyDecoder, ModeReportSetsSynchronizedSupport)
{
    const Decoded run = decode(esc("[?2026;2$y") + esc("[?2026;1$y") + esc("[?2026;0$y") +
                                   esc("[?2026;4$y") + esc("[?1000;1$y"),
                               {});
    EXPECT_EQ(run.sync_reports, (std::vector<bool>{true, true, false, false}));
}

// A paste input with the texts delivered and the other keys expected. `first_cut` is the first
// offset at which splitting is allowed.
struct PasteCase
{
    std::string input;
    std::vector<std::string> pastes;
    std::vector<Key> keys; // besides Invalid
    size_t first_cut = 6;  // the start markers arrive whole
};

// A read that ends inside the start marker gives the keys of the part that
// arrived (the decoder does not wait), so splits start after the marker.
TEST(TerminalKeyDecoder, PasteAtEverySplit)
{
    // Each marker is six bytes long, which is where the default first cut of 6 comes from.
    const std::string start = esc("[200~"), end = esc("[201~");
    // Inside a paste only the exact end marker counts; other sequences, a second start marker and
    // a broken-off end marker are text. Each carriage return becomes a newline, so "\r\n" gives
    // two. A paste that never ends is not delivered. The cut of 18 lies behind start, end and
    // start again, 7 behind one letter and a start marker.
    const PasteCase cases[] = {
        {start + "a\rb" + end, {"a\nb"}, {}},
        {start + "a" + esc("[A") + esc("x") + start + "b" + end, {"a\033[A\033x\033[200~b"}, {}},
        {start + "x" + esc("[201") + "y" + esc("[20") + end, {"x\033[201y\033[20"}, {}},
        {start + esc("") + end, {"\033"}, {}},
        {start + end + start + "\r\n" + end + "q", {"", "\n\n"}, {'q'}, 18},
        {"p" + start + "\xc3\xa9\x01\x7f" + end + esc("[A"),
         {"\xc3\xa9\x01\x7f"},
         {'p', Key::Up},
         7},
        {start + "never ends" + esc("[201"), {}, {}},
        {end + "z", {}, {'z'}, 1},
    };
    for (auto& test : cases)
    {
        SCOPED_TRACE("input " + printable(test.input));
        const Decoded whole = decode(test.input, {});
        EXPECT_EQ(whole.pastes, test.pastes);
        // How many invalid keys a paste leaves is not laid down here, so they are removed before
        // comparing.
        EXPECT_EQ(describe(without_invalid(whole.keys)), describe(test.keys));

        const size_t first_cut = test.first_cut;
        // Only the pastes are compared for split input. A cut may also fall inside a key sequence
        // that follows the paste, and that changes the keys.
        for (size_t cut = first_cut; cut < test.input.size(); ++cut)
        {
            const Decoded split = decode(test.input, {cut});
            EXPECT_EQ(split.pastes, test.pastes) << "split at " << cut;
        }
        // Cuts at each offset from `first_cut` on: the start marker arrives in one chunk, then the
        // rest byte by byte. This leaves the end marker in six pieces.
        std::vector<size_t> every_byte;
        for (size_t cut = first_cut; cut < test.input.size(); ++cut) every_byte.push_back(cut);
        const Decoded bytewise = decode(test.input, every_byte);
        EXPECT_EQ(bytewise.pastes, test.pastes) << "one byte at a time";
    }
}

// With two cuts the end marker, or a sequence inside the text, can be spread over three chunks.
// Each pair of offsets after the start marker is tried.
TEST(TerminalKeyDecoder, PasteSplitAtEveryPairOfPlacesGivesOnlyThePaste)
{
    // The text holds an arrow key, an Alt key and a start marker. Outside a paste these would be
    // decoded, so losing the paste state at a cut shows up as extra keys.
    const std::string input = esc("[200~a") + esc("[A") + esc("x") + esc("[200~b") + esc("[201~");
    for (size_t first = 6; first < input.size(); ++first)
    {
        // Starting at `first` includes equal cuts, where the second chunk brings no new byte.
        for (size_t second = first; second < input.size(); ++second)
        {
            const Decoded run = decode(input, {first, second});
            ASSERT_EQ(run.pastes, std::vector<std::string>{"a\033[A\033x\033[200~b"})
                << "splits at " << first << " and " << second;
            // Nothing from the pasted text may leak out as a keystroke.
            ASSERT_TRUE(without_invalid(run.keys).empty());
        }
    }
}

// ---- Cell rows

using Window = TerminalUI::Window;
using Line = Window::Line;

// Three faces that dump_cells can tell apart: it marks plain with a dot, red with r and anything
// else with b.
const Face plain{};
const Face red{Color::Red, Color::Default, Attribute::Normal, Color::Default};
const Face boldblue{Color::Blue, Color::Yellow, Attribute::Bold, Color::Default};

// read_codepoint moves `it` past the character it returns, so the loop has no step of its own.
// Passing the end keeps it within the text.
std::vector<Codepoint> codepoints(StringView text)
{
    std::vector<Codepoint> result;
    for (const char* it = text.begin(); it != text.end();)
        result.push_back(utf8::read_codepoint(it, text.end()));
    return result;
}

// Writes each atom as its text and the number of blank columns after it: "[x+4]" is an x followed
// by four blanks that are stored as a count, not as characters.
std::string dump_atoms(const Line& line)
{
    std::string result;
    for (auto& atom : line.atoms)
        result += "[" + std::string(atom.text.data(), (size_t)(int)atom.text.length()) + "+" +
                  std::to_string((int)atom.skip) + "]";
    return result;
}

TEST(TerminalCellRows, ControlsBecomeVisibleOneColumnCharacters)
{
    Line line;
    // The literal is split because a hexadecimal escape takes in as many hex digits as follow:
    // without the break, the 2 would become part of \x9b.
    line.append("a\tb\x7f\xc2\x9b"
                "2J\xc2\x85\xc2\xa0",
                0, plain);
    ASSERT_EQ(line.atoms.size(), 1u);
    // A tab turns into 0x2400 + 9 and DEL into 0x2421. The two characters from the range 0x80 to
    // 0x9F become U+FFFD, while U+00A0, just above that range, is kept.
    EXPECT_EQ(codepoints(line.atoms[0].text),
              (std::vector<Codepoint>{'a', 0x2409, 'b', 0x2421, 0xFFFD, '2', 'J', 0xFFFD, 0xA0}));
    // Nine characters and nine columns: each replacement takes exactly one column, so the text
    // after a control stays in place.
    EXPECT_EQ((int)line.length(), 9);
    for (Codepoint cp : codepoints(line.atoms[0].text))
        EXPECT_FALSE(cp < 0x20 or (cp >= 0x7F and cp <= 0x9F))
            << "control " << (unsigned)cp << " kept";
}

TEST(TerminalCellRows, PartCases)
{
    // The cases below need the wide character to measure two columns, which depends on this
    // locale.
    ASSERT_TRUE(locale_set);
    Line wide;
    wide.append("ab\xe6\xbc\xa2", 0, plain);
    // The row is four columns wide and the cut at 3 goes through the wide character. Its remaining
    // column is kept as a blank, so the row is still exactly three wide.
    wide.resize(3);
    EXPECT_EQ(dump_atoms(wide), "[ab+1]");

    Line letters;
    letters.append("abcdefghij", 0, red);
    // Removing columns 2 to 4 from the middle splits the atom in two. The returned iterator points
    // at the part after the gap, which is where new atoms can be inserted.
    auto it = letters.erase_range(2, 3);
    EXPECT_EQ(dump_atoms(letters), "[ab+0][fghij+0]");
    EXPECT_EQ(it - letters.atoms.begin(), 1);

    Line blank_run;
    blank_run.append("x", 4, red);
    // An atom's blanks come after its text, so further text cannot join an atom that already ends
    // in blanks, even in the same face. Blanks without text can, as the next append shows.
    blank_run.append("y", 0, red);
    EXPECT_EQ(dump_atoms(blank_run), "[x+4][y+0]");
    blank_run.append("", 2, red);
    EXPECT_EQ(dump_atoms(blank_run), "[x+4][y+2]");

    Window window;
    window.create({0, 0}, {2, 5});
    window.lines[0].append("abc", 0, red);
    // Padding goes into an atom of its own that takes the face of the last one, here red.
    window.lines[0].resize(5);
    EXPECT_EQ(dump_atoms(window.lines[0]), "[abc+0][+2]");
    EXPECT_EQ(window.lines[0].atoms[1].face, red);
    Line empty;
    // An empty row has no last atom to take a face from, so its padding gets the default face.
    empty.resize(3);
    ASSERT_EQ(empty.atoms.size(), 1u);
    EXPECT_EQ(empty.atoms[0].face, plain);
}

// A row as cells: one per column, a wide character's second column holding
// nothing. A cell of unknown face matches any face.
struct Cell
{
    Codepoint cp; // 0: second column of a wide character
    Face face;
    bool any_face = false;
};

using Cells = std::vector<Cell>;

// The model's own version of the replacement that append makes for control characters. It has to
// agree with the values expected in the test of controls above.
Codepoint shown(Codepoint cp)
{
    if (cp < 0x20) return 0x2400 + cp;
    if (cp == 0x7F) return 0x2421;
    if (cp >= 0x80 and cp <= 0x9F) return 0xFFFD;
    return cp;
}

// Expands a real row into cells for comparison with the model. Stored blank counts become single
// blank cells, so how the row is divided into atoms does not matter.
Cells cells_of(const Line& line)
{
    Cells cells;
    for (auto& atom : line.atoms)
    {
        for (Codepoint cp : codepoints(atom.text))
        {
            cells.push_back({cp, atom.face});
            // A character of width two adds one empty cell here, so a cell's index is also its
            // column.
            for (int i = 1; i < (int)codepoint_width(cp); ++i) cells.push_back({0, atom.face});
        }
        for (int i = 0; i < (int)atom.skip; ++i) cells.push_back({' ', atom.face});
    }
    return cells;
}

// Does on cells what append does on a row: the text first, then the blanks, all in one face.
void model_append(Cells& cells, StringView text, int skip, Face face)
{
    for (Codepoint cp : codepoints(text))
    {
        // Replaced before measuring, so that the width is that of the character really shown.
        cp = shown(cp);
        cells.push_back({cp, face});
        for (int i = 1; i < (int)codepoint_width(cp); ++i) cells.push_back({0, face});
    }
    for (int i = 0; i < skip; ++i) cells.push_back({' ', face});
}

// The half of a wide character left at a cut shows as a blank.
void model_cut_before(Cells& cells, size_t col)
{
    // Code point 0 at the cut means that its first half lies just before it. With a, b and a wide
    // character in columns 2 and 3, a cut at 3 turns column 2 into a blank.
    if (col < cells.size() and cells[col].cp == 0 and col > 0) cells[col - 1].cp = ' ';
}

void model_resize(Cells& cells, int width)
{
    // Narrowing checks the cut while the cell beyond it still exists. At equal width there is no
    // such cell and nothing changes.
    if ((int)cells.size() >= width)
    {
        model_cut_before(cells, width);
        cells.resize(width);
        return;
    }
    // New cells take the face of the last one. In an empty row that face is unknown, so the
    // padding matches anything, and later padding after such a cell inherits this.
    Cell pad{' ', cells.empty() ? Face{} : cells.back().face,
             cells.empty() or cells.back().any_face};
    cells.resize(width, pad);
}

size_t model_erase(Cells& cells, int pos, int len)
{
    // Both ends are limited to the row, so a range beyond it erases less or nothing.
    const size_t begin = std::min<size_t>(pos, cells.size());
    const size_t end = std::min<size_t>(pos + len, cells.size());
    // Both edges are dealt with before erasing, while the halves of a wide character can still be
    // recognised. In a, a wide character and b, erasing column 2 leaves a, a blank and b.
    model_cut_before(cells, begin);
    // If the range takes just the first half of a wide character, its second half stays as a
    // blank. A range of length zero inside one turns both halves into blanks.
    if (end < cells.size() and cells[end].cp == 0) cells[end].cp = ' ';
    cells.erase(cells.begin() + begin, cells.begin() + end);
    // The place where inserted cells belong, matching the iterator that erase_range returns.
    return begin;
}

// Writes each character followed by its face mark, with ? for an unknown face. The second half of
// a wide character is left out, so such a character appears once.
std::string dump_cells(const Cells& cells)
{
    std::string result;
    for (auto& cell : cells)
    {
        if (cell.cp == 0) continue;
        // Room for the longest UTF-8 character, without a terminator: `out` is moved to the end
        // and the bytes are appended as a range.
        char buffer[4];
        char* out = buffer;
        utf8::dump(out, cell.cp);
        result.append(buffer, out);
        result += cell.any_face ? "?" : cell.face == plain ? "." : cell.face == red ? "r" : "b";
    }
    return result;
}

// The first argument must be the model, since only its cells are asked whether their face is
// unknown.
bool same_cells(const Cells& model, const Cells& real)
{
    if (model.size() != real.size()) return false;
    for (size_t i = 0; i < model.size(); ++i)
    {
        if (model[i].cp != real[i].cp) return false;
        if (not model[i].any_face and not(model[i].face == real[i].face)) return false;
    }
    return true;
}

// Applies the same random edits to a real row and to a plain list of cells and compares them after
// each step, so a failure points at the edit that caused it.
TEST(TerminalCellRows, RandomEditsMatchACellArray)
{
    // A fixed seed repeats the same edits on each run.
    std::mt19937 random{17};
    const char* texts[] = {"a",
                           "xyz",
                           "\t",
                           "\x01",
                           "\x7f",
                           "\xc2\x9b",
                           "\xe6\xbc\xa2",
                           "\xf0\x9f\x98\x80",
                           "\xe6\xbc\xa2q",
                           "",
                           "  "};
    const Face faces[] = {plain, red, boldblue};
    auto pick = [&](int n) { return (int)(random() % n); };
    auto random_text = [&] { return texts[pick(std::size(texts))]; };

    for (int round = 0; round < 400; ++round)
    {
        Line line;
        Cells model;
        // Collects the edits of this round, so that a failure message lists the steps that lead to
        // it.
        std::string log;
        for (int step = 0; step < 25; ++step)
        {
            switch (pick(4))
            {
            case 0:
            {
                const char* text = random_text();
                const int skip = pick(6);
                // Appending neither text nor blanks is left out. The break leaves the switch, and
                // the comparison below still runs on the unchanged row.
                if (*text == 0 and skip == 0) break;
                const Face face = faces[pick(3)];
                line.append(text, skip, face);
                model_append(model, text, skip, face);
                log += " append(" + printable(text) + "," + std::to_string(skip) + ")";
                break;
            }
            case 1:
            {
                // Widths from 0 to 13 cover emptying, cutting and padding the row.
                const int width = pick(14);
                line.resize(width);
                model_resize(model, width);
                log += " resize(" + std::to_string(width) + ")";
                break;
            }
            case 2:
            {
                // The position may lie beyond the row's end, where both sides must erase nothing.
                const int pos = pick(14), len = pick(6);
                auto it = line.erase_range(pos, len);
                const size_t at = model_erase(model, pos, len);
                log += " erase_range(" + std::to_string(pos) + "," + std::to_string(len) + ")";
                // What goes into the returned place lands at the erased column.
                Line insert;
                insert.append(random_text(), pick(3), faces[pick(3)]);
                // With nothing to insert this step is just the erase, which is still compared
                // below.
                if (insert.atoms.empty() or insert.length() == 0) break;
                Cells inserted = cells_of(insert);
                // The iterator is used before anything else changes the atoms, since a change to
                // the list may invalidate it.
                line.atoms.insert(it, insert.atoms.begin(), insert.atoms.end());
                model.insert(model.begin() + at, inserted.begin(), inserted.end());
                log += " insert(" + dump_cells(inserted) + ")";
                break;
            }
            case 3:
            {
                // A one-row window copied onto this row at some column.
                const int width = 1 + pick(8), column = pick(6);
                Window target, small;
                // The target always has room for the whole box: its width is the column, the box
                // width and up to three more.
                target.create({0, 0}, {1, column + width + pick(4)});
                small.create({0, column}, {1, width});
                target.lines[0] = line;
                small.lines[0].append(random_text(), pick(3), faces[pick(3)]);
                // The cells are taken before the blit, so they show what was put into the box and
                // not what the blit may make of its row.
                Cells piece = cells_of(small.lines[0]);
                small.blit(target);
                line = target.lines[0];
                // The blit covers the box's full width and gives the target row the window's
                // width. The model therefore brings both pieces to size first, then swaps the
                // covered columns for the piece.
                model_resize(piece, width);
                model_resize(model, (int)target.size.column);
                model_erase(model, column, width);
                model.insert(model.begin() + column, piece.begin(), piece.end());
                log += " blit(" + dump_cells(piece) + "@" + std::to_string(column) + ")";
                break;
            }
            }
            const Cells real = cells_of(line);
            ASSERT_TRUE(same_cells(model, real))
                << "after" << log << "\nmodel: " << dump_cells(model)
                << "\nreal:  " << dump_cells(real) << "\natoms: " << dump_atoms(line);
            // The row's own length must agree with the number of cells, not just its contents.
            ASSERT_EQ((int)line.length(), (int)model.size());
        }
    }
}

TEST(TerminalCellRows, BlitPlacesRowsAndLeavesOutsideRowsAlone)
{
    Window screen, box;
    screen.create({0, 0}, {3, 6});
    for (int i = 0; i < 3; ++i) screen.lines[i].append("......", 0, plain);
    box.create({1, 2}, {4, 2});
    for (int i = 0; i < 4; ++i) box.lines[i].append(std::to_string(i).c_str(), 0, red);
    box.blit(screen);
    EXPECT_EQ(dump_cells(cells_of(screen.lines[0])), "............");
    // Two plain dots, the red digit, the blank that fills the box's second column in the digit's
    // face, then two untouched dots. Each is followed by its face mark.
    EXPECT_EQ(dump_cells(cells_of(screen.lines[1])), "....0r r....");
    EXPECT_EQ(dump_cells(cells_of(screen.lines[2])), "....1r r....");
}

// ---- Screen output

// Runs body with a writer on a temporary file and returns what it wrote.
template <typename Body>
std::string written(Body body)
{
    FILE* file = tmpfile();
    EXPECT_NE(file, nullptr);
    {
        // The inner scope ends the writer before the file is read, so that whatever it writes on
        // destruction is included.
        TerminalUI::Writer writer{fileno(file)};
        body(writer);
    }
    std::string result;
    // Writer and stream share one file offset, which is at the end after writing.
    rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) result.append(buffer, n);
    fclose(file);
    return result;
}

// Gives the bytes that set_face sends when the terminal is already in the face `from`.
std::string face_change(Face from, Face to)
{
    TerminalUI::Screen screen;
    // Set directly, so nothing has to be sent to bring the screen into the starting face.
    screen.m_active_face = from;
    return written([&](auto& writer) { screen.set_face(to, writer); });
}

TEST(TerminalScreenOutput, FacesBecomeSgrDifferences)
{
    const Face bold_red{Color::Red, Color::Default, Attribute::Bold, Color::Default};
    struct Case
    {
        Face from, to;
        std::string bytes;
    };
    // Changed colours are sent alone as long as the attributes stay the same. A change of
    // attributes starts with an empty parameter, which resets the face, so the colours have to be
    // sent again: bold red to red gives ";31" although the colour is the same.
    const Case cases[] = {
        {plain, plain, ""},
        {plain, red, "\033[31m"},
        {bold_red, red, "\033[;31m"},
        {plain,
         {Color{255, 0, 0}, Color::Default, Attribute::Underline | Attribute::Bold, Color::Default},
         "\033[;4;1;38;2;255;0;0m"},
        {{Color::Default, Color::Default, Attribute::Normal, Color::Red}, plain, "\033[59m"},
        {plain,
         {Color::BrightBlack, Color::BrightWhite, Attribute::Normal, Color::Default},
         "\033[90;107m"},
        {plain,
         {Color::White, Color::Black, Attribute::Normal, Color::BrightCyan},
         "\033[37;40;58:5:14m"},
        {plain,
         {Color::Default, Color{1, 2, 3}, Attribute::Normal, Color{4, 5, 6}},
         "\033[48;2;1;2;3;58:2::4:5:6m"},
        {plain,
         {Color::Default, Color::Default,
          Attribute::CurlyUnderline | Attribute::DoubleUnderline | Attribute::Reverse |
              Attribute::Blink | Attribute::Dim | Attribute::Italic | Attribute::Strikethrough |
              Attribute::Final,
          Color::Default},
         "\033[;4:3;21;7;5;2;3;9m"},
        {red, {Color::Red, Color::Default, Attribute::FinalFg, Color::Default}, "\033[;31m"},
    };
    for (auto& test : cases)
        EXPECT_EQ(printable(face_change(test.from, test.to)), printable(test.bytes));
}

// Replaces the first rows with plain text. Clearing first is needed because append adds to what a
// row already holds.
void set_rows(TerminalUI::Screen& screen, std::vector<std::string> rows)
{
    for (size_t i = 0; i < rows.size(); ++i)
    {
        screen.lines[i].atoms.clear();
        screen.lines[i].append(rows[i].c_str(), 0, plain);
    }
}

TEST(TerminalScreenOutput, OnlyChangedRowsAreSent)
{
    for (bool synchronized : {false, true})
    {
        SCOPED_TRACE(synchronized ? "synchronized" : "in place");
        TerminalUI::Screen screen;
        screen.create({0, 0}, {3, 2});
        set_rows(screen, {"ab", "cd", "ef"});
        // The first output sends each row, though it is not forced, because nothing has been sent
        // before.
        EXPECT_EQ(printable(written([&](auto& w) { screen.output(false, synchronized, w); })),
                  printable(synchronized ? "\033[?2026h\033[1Hab\033[2Hcd\033[3Hef\033[?2026l"
                                         : "\033[1Hab\033[2Hcd\033[3Hef"));
        // Unchanged rows send nothing, but with synchronized output the opening and closing pair
        // is still written.
        EXPECT_EQ(printable(written([&](auto& w) { screen.output(false, synchronized, w); })),
                  synchronized ? printable("\033[?2026h\033[?2026l") : "");
        set_rows(screen, {"ab", "XY", "ef"});
        EXPECT_EQ(printable(written([&](auto& w) { screen.output(false, synchronized, w); })),
                  printable(synchronized ? "\033[?2026h\033[2HXY\033[?2026l" : "\033[2HXY"));
        // Stands for a terminal left in another face. The forced output has to reset it before it
        // sends the rows again, though none of them changed.
        screen.m_active_face = red;
        EXPECT_EQ(printable(written([&](auto& w) { screen.output(true, false, w); })),
                  printable("\033[m\033[1Hab\033[2HXY\033[3Hef"));
    }
}

TEST(TerminalScreenOutput, MovedRowsScrollOnlyWithSynchronizedOutput)
{
    TerminalUI::Screen screen;
    screen.create({0, 0}, {4, 1});
    set_rows(screen, {"A", "B", "C", "D"});
    // This output is dropped; it makes the screen remember A to D as what the terminal shows.
    written([&](auto& w) { screen.output(false, true, w); });
    set_rows(screen, {"B", "C", "D", "E"});
    EXPECT_EQ(printable(written([&](auto& w) { screen.output(false, true, w); })),
              printable("\033[?2026h\033[1H\033[1M\033[4H\033[1LE\033[?2026l"));

    screen.create({0, 0}, {4, 1});
    set_rows(screen, {"A", "B", "C", "D"});
    written([&](auto& w) { screen.output(false, false, w); });
    set_rows(screen, {"B", "C", "D", "E"});
    // Without synchronized output the same move is sent as four rewritten rows, with no line
    // deleted or inserted.
    EXPECT_EQ(printable(written([&](auto& w) { screen.output(false, false, w); })),
              printable("\033[1HB\033[2HC\033[3HD\033[4HE"));
}

// Rows drawn over rows that began in another face must hash as the same rows,
// or a scroll rewrites half the screen.
TEST(TerminalScreenOutput, RowsDrawnOverOtherFacesStillScroll)
{
    // Chosen by the number in the text, not by the screen row, so a text keeps its face when it
    // moves while each screen row changes its face.
    const Face faces[] = {red, plain};
    TerminalUI::Window window;
    TerminalUI::Screen screen;
    window.create({0, 0}, {4, 6});
    screen.create({0, 0}, {4, 6});
    auto draw = [&](int top)
    {
        for (int row = 0; row < 4; ++row)
        {
            // Drawing from 0 gives a0 to a3, from 1 a1 to a4. The second picture is thus the first
            // one moved up by a line.
            const String text = String{'a'} + to_string(top + row);
            window.draw({row, 0}, DisplayAtom{text, faces[(top + row) % 2]}, plain);
        }
        window.blit(screen);
        return printable(written([&](auto& w) { screen.output(false, true, w); }));
    };
    draw(0);
    // Only a4 is new. Its number is even, so it is red; the colour is then set back before the
    // rest of the row is erased, as that rest is plain.
    EXPECT_EQ(draw(1), printable("\033[?2026h\033[1H\033[1M\033[4H\033[1L\033[31ma4\033[39m\033[K"
                                 "\033[?2026l"));
}

TEST(TerminalScreenOutput, BlankRunsEraseUnlessTheFaceHasAttributes)
{
    // Erasing fills cells with the background colour but not with reverse video, so blanks in this
    // face have to be sent as real spaces.
    const Face reverse{Color::Default, Color::Default, Attribute::Reverse, Color::Default};
    TerminalUI::Screen screen;
    screen.create({0, 0}, {2, 12});
    screen.lines[0].append("a", 10, plain);
    screen.lines[0].append("b", 0, red);
    screen.lines[1].append("a", 10, reverse);
    screen.lines[1].append("b", 0, reverse);
    // In the first row the plain run is erased with ESC[K, and since that leaves the cursor in
    // place it is moved ten columns right for the b. The second row resets the red, turns reverse
    // on and sends ten spaces.
    EXPECT_EQ(
        printable(written([&](auto& w) { screen.output(false, false, w); })),
        printable("\033[1Ha\033[K\033[10C\033[31mb\033[2H\033[;7ma" + std::string(10, ' ') + "b"));
}

TEST(TerminalScreenOutput, NoC1CodePointReachesTheTerminal)
{
    TerminalUI::Screen screen;
    screen.create({0, 0}, {1, 8});
    // U+009B is the one-character form of ESC [, so with 2J after it a terminal could take the
    // text as a command to clear the screen. The literal is split to keep the 2 out of the
    // hexadecimal escape.
    screen.lines[0].append("x\xc2\x9b"
                           "2J",
                           0, plain);
    screen.lines[0].resize(8);
    const std::string bytes = written([&](auto& w) { screen.output(false, false, w); });
    EXPECT_EQ(bytes.find("\xc2\x9b"), std::string::npos);
    // The character is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD, and the text after it
    // arrives unchanged.
    EXPECT_NE(bytes.find("x\xef\xbf\xbd"
                         "2J"),
              std::string::npos)
        << printable(bytes);
}


// ---- Menus and info boxes on a real pseudo-terminal

using Body = std::function<std::string(TerminalUI&)>;

std::string what_of(const Jexmire::exception& error)
{
    return {error.what().data(), (size_t)(int)error.what().length()};
}

// Runs body in a child process whose controlling terminal is a new
// pseudo-terminal of the given size, against a TerminalUI on it, and gives
// what body returned (or how the child failed). The terminal's output is read
// and dropped; sanitizer reports go to this process's standard error.
std::string in_terminal(int rows, int columns, const Body& body)
{
    // Flushed before the fork, so that the child does not start with a copy of output still
    // waiting in the buffers.
    fflush(nullptr);
    // forkpty replaces the child's three standard descriptors with the new terminal. This copy
    // lets the child get the test's standard error back.
    const int saved_stderr = dup(2);
    int result_pipe[2];
    // The result has its own pipe, because the terminal carries the interface's drawing.
    if (pipe(result_pipe) != 0) return "pipe failed";
    winsize size{(unsigned short)rows, (unsigned short)columns, 0, 0};
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return "forkpty failed";
    if (pid == 0)
    {
        dup2(saved_stderr, 2);
        close(result_pipe[0]);
        // Declared outside the inner scope, so the result can be sent after the interface and the
        // event manager have been destroyed.
        std::string out;
        {
            // Built before the interface and so destroyed after it.
            EventManager events;
            try
            {
                TerminalUI ui;
                // Applies the default options before the body runs; a body that needs others sets
                // them itself.
                ui.set_ui_options({});
                out = body(ui);
            }
            catch (Jexmire::exception& error)
            {
                out = "error: " + what_of(error);
            }
        }
        // A write may take just part of the data, so the rest is offered again until it is gone or
        // writing fails.
        for (size_t done = 0; done < out.size();)
        {
            const ssize_t n = write(result_pipe[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += (size_t)n;
        }
        // Ends the child here: it must not return into the test runner, nor run the exit handlers
        // it shares with the parent.
        _exit(0);
    }
    close(saved_stderr);
    // With this copy open, the read below would not see the end of the result when the child
    // exits.
    close(result_pipe[1]);

    std::string out;
    timespec start;
    // A monotonic clock is not moved by changes of the system time. One start serves both loops
    // below, so together they share the limit of 30 seconds.
    clock_gettime(CLOCK_MONOTONIC, &start);
    auto elapsed_ms = [&]
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    };
    bool result_open = true, master_open = true;
    // Both descriptors are read together: if the terminal's output were left unread, its buffer
    // could fill up and block the child before it sends a result.
    while (result_open and elapsed_ms() < 30000)
    {
        pollfd fds[2] = {{result_pipe[0], POLLIN, 0}, {master, (short)(master_open ? POLLIN : 0), 0}};
        // The short timeout brings the loop back to its time check even when nothing arrives.
        if (poll(fds, 2, 100) <= 0) continue;
        char buffer[4096];
        // Tests for any event, since a hang-up is reported without being asked for. A read that
        // gives nothing marks the terminal as closed.
        if (fds[1].revents)
            master_open = read(master, buffer, sizeof buffer) > 0;
        if (fds[0].revents)
        {
            const ssize_t n = read(result_pipe[0], buffer, sizeof buffer);
            if (n > 0)
                out.append(buffer, (size_t)n);
            else
                result_open = false;
        }
    }
    int status = 0;
    // The result has ended or time has run out, but the child may still be finishing, so its exit
    // is polled for while terminal output is still dropped.
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (elapsed_ms() > 30000)
        {
            kill(pid, SIGKILL);
            // After the kill a blocking wait is enough, and it collects the child so that none is
            // left behind.
            waitpid(pid, &status, 0);
            out += "\n(timed out waiting for the child's result)";
            break;
        }
        char buffer[4096];
        if (master_open) master_open = read(master, buffer, sizeof buffer) > 0;
        usleep(1000);
    }
    close(result_pipe[0]);
    close(master);
    // Anything but a normal exit with 0 is added to the text, so a crash shows up in the dump that
    // the test compares. The number is the raw wait status, not the exit code.
    if (not WIFEXITED(status) or WEXITSTATUS(status) != 0)
        out += "\n(child ended with status " + std::to_string(status) + ")";
    return out;
}

DisplayLine text_line(const std::string& text)
{
    return DisplayLine{String{StringView{text.data(), (int)text.size()}}, Face{}};
}

// Items are filled with x on the left up to the width, so each has a known size and still shows
// its number: item 12 at width 9 is "xxxxxxx12".
std::vector<DisplayLine> numbered_items(int count, int width)
{
    std::vector<DisplayLine> items;
    for (int i = 0; i < count; ++i)
    {
        std::string text = std::to_string(i);
        // The limit at zero matters when the number alone is wider than asked; the item is then
        // just the number.
        text = std::string((size_t)std::max(0, width - (int)text.size()), 'x') + text;
        items.push_back(text_line(text));
    }
    return items;
}

DisplayLineList lines_of(std::vector<std::string> texts)
{
    DisplayLineList lines;
    for (auto& text : texts) lines.push_back(text_line(text));
    return lines;
}

Options options_of(std::vector<std::pair<std::string, std::string>> pairs)
{
    Options options;
    for (auto& [key, value] : pairs)
        options.insert({String{StringView{key.data(), (int)key.size()}},
                        String{StringView{value.data(), (int)value.size()}}});
    return options;
}

// Copies the interface's text dump of its menu and info layers. A layer is given by its position,
// height x width and details, with its rows between bars.
std::string dump_of(TerminalUI& ui)
{
    const String dump = ui.dump();
    return {dump.data(), (size_t)(int)dump.length()};
}

// Shows the items in default faces, so that cases depend on layout alone. The anchor matters for
// the inline styles and can be left out for others.
void show_menu(TerminalUI& ui, const std::vector<DisplayLine>& items, MenuStyle style,
               DisplayCoord anchor = {})
{
    ui.menu_show({items.data(), items.size()}, anchor, Face{}, Face{}, style);
}

// Takes the content as one string a line and uses default faces, as show_menu does.
void show_info(TerminalUI& ui, const std::string& title, std::vector<std::string> content,
               InfoStyle style, DisplayCoord anchor = {})
{
    ui.info_show(text_line(title), lines_of(std::move(content)), anchor, Face{}, style);
}

// 43 columns long, so it must wrap at each of the limits used below.
const std::string long_text = "the quick brown fox jumps over the lazy dog";

// One layout to check: the body runs in a child on a terminal of the given size, and its returned
// dump is searched for the expected lines.
struct LayerCase
{
    const char* name;
    int rows, columns;
    Body body;
    // Lines the dump must hold, in this order (others may lie between).
    std::vector<std::string> expected;
};

std::vector<LayerCase> layer_cases()
{
    // Turns the assistant drawing off. The bodies run after this function has returned, so those
    // that need the options capture them by copy.
    const auto none = options_of({{"terminal_assistant", "none"}});
    return {
        {"prompt menu: 25 items of 9 columns fill 7 grid columns of 4 rows, all scroll bar", 24,
         80,
         [](TerminalUI& ui)
         {
             // With one column for the scroll bar, 79 / (9 + 1) gives 7 grid columns, and 25 items
             // then need 4 rows. These end above the status row: 24 - 1 - 4 = 19. Selected 25
             // equals the item count and means that none is.
             show_menu(ui, numbered_items(25, 9), MenuStyle::Prompt);
             return dump_of(ui);
         },
         {"menu 19,0 4x80 columns 7 first 0 selected 25",
          "|xxxxxxxx0  xxxxxxxx4  xxxxxxxx8  xxxxxxx12  xxxxxxx16  xxxxxxx20  xxxxxxx24    █|",
          "|xxxxxxxx1  xxxxxxxx5  xxxxxxxx9  xxxxxxx13  xxxxxxx17  xxxxxxx21               █|",
          "|xxxxxxxx2  xxxxxxxx6  xxxxxxx10  xxxxxxx14  xxxxxxx18  xxxxxxx22               █|",
          "|xxxxxxxx3  xxxxxxxx7  xxxxxxx11  xxxxxxx15  xxxxxxx19  xxxxxxx23               █|"}},
        {"prompt menu: selecting item 75 of 100 scrolls to grid columns 3 to 9", 24, 80,
         [](TerminalUI& ui)
         {
             show_menu(ui, numbered_items(100, 9), MenuStyle::Prompt);
             // Ten rows put item 75 in grid column 7. There are ten grid columns and seven fit, so
             // the view stops at column 3, whose first item is 30.
             ui.menu_select(75);
             return dump_of(ui);
         },
         {"menu 13,0 10x80 columns 7 first 30 selected 75",
          "|xxxxxxx30  xxxxxxx40  xxxxxxx50  xxxxxxx60  xxxxxxx70  xxxxxxx80  xxxxxxx90    ░|",
          "|xxxxxxx32  xxxxxxx42  xxxxxxx52  xxxxxxx62  xxxxxxx72  xxxxxxx82  xxxxxxx92    ░|",
          "|xxxxxxx33  xxxxxxx43  xxxxxxx53  xxxxxxx63  xxxxxxx73  xxxxxxx83  xxxxxxx93    █|",
          "|xxxxxxx39  xxxxxxx49  xxxxxxx59  xxxxxxx69  xxxxxxx79  xxxxxxx89  xxxxxxx99    █|"}},
        {"prompt menu: selecting nothing scrolls back to the first item", 24, 80,
         [](TerminalUI& ui)
         {
             show_menu(ui, numbered_items(100, 9), MenuStyle::Prompt);
             ui.menu_select(75);
             ui.menu_select(-1);
             return dump_of(ui);
         },
         {"menu 13,0 10x80 columns 7 first 0 selected -1"}},
        {"prompt menu with the status row on top goes below it", 24, 80,
         [](TerminalUI& ui)
         {
             ui.set_ui_options(options_of({{"terminal_status_on_top", "yes"}}));
             show_menu(ui, numbered_items(3, 4), MenuStyle::Prompt);
             return dump_of(ui);
         },
         {"menu 1,0 1x80 columns 15 first 0 selected 3"}},
        {"inline menu without room below goes above its anchor", 24, 80,
         [](TerminalUI& ui)
         {
             show_menu(ui, numbered_items(5, 6), MenuStyle::Inline, {20, 10});
             return dump_of(ui);
         },
         {"menu 15,10 5x7 columns 1 first 0 selected 5", "|xxxxx0█|", "|xxxxx4█|"}},
        {"inline menu item wider than the terminal keeps column 0", 24, 80,
         [](TerminalUI& ui)
         {
             show_menu(ui, numbered_items(2, 100), MenuStyle::Inline, {3, 50});
             return dump_of(ui);
         },
         {"menu 4,0 2x80 columns 1 first 0 selected 2"}},
        {"search menu takes the right half of the status row, arrows where items are cut", 24, 80,
         [](TerminalUI& ui)
         {
             show_menu(ui, numbered_items(10, 6), MenuStyle::Search);
             std::string out = dump_of(ui);
             // Item 8 does not fit beside item 0, so the strip moves on to item 5. The arrow then
             // changes sides, since items are now hidden on the left and none on the right.
             ui.menu_select(8);
             return out + dump_of(ui);
         },
         {"menu 23,40 1x40 columns 0 first 0 selected 10",
          "|  xxxxx0 xxxxx1 xxxxx2 xxxxx3 xxxxx4 x…>|",
          "menu 23,40 1x40 columns 0 first 5 selected 8",
          "|< xxxxx5 xxxxx6 xxxxx7 xxxxx8 xxxxx9    |"}},
        {"empty menus: none for a prompt, an empty strip for a search", 24, 80,
         [](TerminalUI& ui)
         {
             show_menu(ui, {}, MenuStyle::Prompt);
             std::string out = dump_of(ui);
             show_menu(ui, {}, MenuStyle::Search);
             return out + dump_of(ui);
         },
         {"menu 0,0 0x0 columns 39", "menu 23,40 1x40 columns 0 first 0 selected 0"}},
        {"a menu without room stores the selection and draws nothing", 2, 80,
         [](TerminalUI& ui)
         {
             // Two rows leave no space for a menu. Selecting and refreshing must still work with
             // layers of size zero.
             show_menu(ui, numbered_items(5, 4), MenuStyle::Prompt);
             ui.menu_select(3);
             show_menu(ui, numbered_items(5, 4), MenuStyle::Inline, {0, 0});
             ui.menu_select(2);
             ui.refresh(false);
             return dump_of(ui);
         },
         {"menu 0,0 0x0 columns 1 first 0 selected 2", "info 0,0 0x0"}},
        {"framed prompt box sits above the status row in the right corner", 24, 80,
         [none](TerminalUI& ui)
         {
             ui.set_ui_options(none);
             // Placed against the right edge and above the status row: 80 - 10 = 70 and 24 - 1 - 3
             // = 20.
             show_info(ui, "Help", {"abc"}, InfoStyle::Prompt);
             return dump_of(ui);
         },
         {"info 20,70 3x10", "|╭─┤Help├─╮|", "|│ abc    │|", "|╰────────╯|"}},
        {"prompt box with the owl is 8 columns wider and 7 lines high", 24, 80,
         [](TerminalUI& ui)
         {
             show_info(ui, "Help", {"abc"}, InfoStyle::Prompt);
             return dump_of(ui);
         },
         {"info 16,62 7x18", "|  ,_,   ╭─┤Help├─╮|", "| (O,O)  │ abc    │|",
          "| (   )  ╰────────╯|", "| -\"-\"-            |", "|                  |",
          "|                  |", "|                  |"}},
        {"long content wraps after the last space before the limit, a long word at the limit",
         24, 80,
         [](TerminalUI& ui)
         {
             ui.set_ui_options(options_of({{"terminal_info_max_width", "14"}}));
             // "the quick brown" would need 15 columns, so the line breaks after the space behind
             // quick. The word of 26 letters has no space and is cut at 14.
             show_info(ui, "", {long_text, "abcdefghijklmnopqrstuvwxyz"}, InfoStyle::Inline,
                       {2, 3});
             return dump_of(ui);
         },
         {"info 3,3 6x14", "|the quick     |", "|brown fox     |", "|jumps over    |",
          "|the lazy dog  |", "|abcdefghijklmn|", "|opqrstuvwxyz  |"}},
        {"framed box whose content does not fit ends in a dashed rule", 8, 40,
         [none](TerminalUI& ui)
         {
             ui.set_ui_options(none);
             // Of the eight rows seven are free, and the frame takes two of them, so five of the
             // eight lines are shown. The box is centred: (40 - 6) / 2 = 17.
             show_info(ui, "", {"1", "2", "3", "4", "5", "6", "7", "8"}, InfoStyle::Modal);
             return dump_of(ui);
         },
         {"info 0,17 7x6", "|╭────╮|", "|│ 1  │|", "|│ 5  │|", "|╰─┄┄─╯|"}},
        {"inline-above box: above the anchor when there is room, else below", 24, 80,
         [](TerminalUI& ui)
         {
             show_info(ui, "", {"a", "b", "c", "d"}, InfoStyle::InlineAbove, {10, 5});
             std::string out = dump_of(ui);
             show_info(ui, "", {"a", "b", "c", "d"}, InfoStyle::InlineAbove, {2, 5});
             return out + dump_of(ui);
         },
         {"info 6,5 4x1", "info 3,5 4x1"}},
        {"menu documentation goes right of the menu, or left when the left side is roomier", 24,
         80,
         [](TerminalUI& ui)
         {
             show_menu(ui, numbered_items(3, 10), MenuStyle::Inline, {5, 20});
             show_info(ui, "", {"documented"}, InfoStyle::MenuDoc);
             std::string out = dump_of(ui);
             show_menu(ui, numbered_items(3, 10), MenuStyle::Inline, {5, 60});
             // Right of this menu 80 - 71 = 9 columns are left for 25 of text. The left side has
             // 60, so the box ends where the menu starts, at 60 - 25 = 35.
             show_info(ui, "", {std::string(25, 'd')}, InfoStyle::MenuDoc);
             return out + dump_of(ui);
         },
         {"menu 6,20 3x11", "info 6,31 1x10", "menu 6,60 3x11", "info 6,35 1x25"}},
        {"info width limit: 26 content columns in a framed box, 18 beside the owl", 24, 100,
         [none](TerminalUI& ui)
         {
             ui.set_ui_options(options_of({{"terminal_info_max_width", "30"},
                                           {"terminal_assistant", "none"}}));
             show_info(ui, "", {long_text}, InfoStyle::Prompt);
             std::string out = dump_of(ui);
             ui.set_ui_options(options_of({{"terminal_info_max_width", "30"}}));
             // The frame takes 4 of the 30 columns and the owl 8 more, leaving 18 for text. "the
             // quick brown " fills 16 of them, so the box shrinks to 28.
             show_info(ui, "", {long_text}, InfoStyle::Prompt);
             return out + dump_of(ui);
         },
         {"info 19,70 4x30", "|│ the quick brown fox jumps  │|", "|│ over the lazy dog          │|",
          "info 16,72 7x28", "| (O,O)  │ the quick brown  │|"}},
        {"an inline box that would touch the menu moves above it, or below without room", 24, 80,
         [](TerminalUI& ui)
         {
             show_menu(ui, numbered_items(3, 5), MenuStyle::Inline, {10, 5});
             show_info(ui, "", {"a", "b"}, InfoStyle::Inline, {10, 5});
             std::string out = dump_of(ui);
             show_menu(ui, numbered_items(3, 5), MenuStyle::Inline, {1, 5});
             show_info(ui, "", {"a", "b"}, InfoStyle::Inline, {1, 5});
             return out + dump_of(ui);
         },
         {"menu 11,5 3x6", "info 8,5 2x1", "menu 2,5 3x6", "info 5,5 2x1"}},
        {"a resize lays menu and box out again, nothing selected", 24, 80,
         [](TerminalUI& ui)
         {
             show_menu(ui, numbered_items(25, 9), MenuStyle::Prompt);
             ui.menu_select(3);
             show_info(ui, "Help", {"abc"}, InfoStyle::Prompt);
             winsize size{30, 100, 0, 0};
             ioctl(0, TIOCSWINSZ, &size);
             // raise returns after the handler has run, so the size change is already noted when
             // draw is called.
             raise(SIGWINCH);
             DisplayBuffer buffer;
             ui.draw(buffer, {}, Face{}, Face{}, 0);
             return dump_of(ui);
         },
         {"menu 26,0 3x100 columns 9 first 0 selected 25", "info 19,82 7x18"}},
    };
}

TEST(TerminalLayers, MenuAndInfoGeometry)
{
    for (auto& test : layer_cases())
    {
        const std::string dump = in_terminal(test.rows, test.columns, test.body);
        // Moves past each line found, so equal lines and lines from a second dump have to appear
        // in their own order.
        size_t pos = 0;
        for (auto& line : test.expected)
        {
            const size_t found = dump.find(line, pos);
            if (found == std::string::npos)
            {
                ADD_FAILURE() << test.name << ": expected, in order,\n  " << line
                              << "\nin the layers:\n"
                              << dump;
                // Later lines are searched from the position of this one, so after a miss their
                // results would mean nothing.
                break;
            }
            pos = found + line.size();
        }
    }
}

TEST(TerminalLayers, AssistantDrawingsAreEvenAndEndBlank)
{
    // Height and width of the whole box with each drawing beside a one-letter text.
    const std::vector<std::pair<const char*, std::vector<int>>> drawings = {
        {"owl", {7, 14}}, {"cat", {10, 23}}, {"robot", {9, 18}}};
    for (auto& drawing : drawings)
    {
        const char* name = drawing.first;
        auto& size = drawing.second;
        const std::string dump = in_terminal(
            24, 80,
            [name](TerminalUI& ui)
            {
                ui.set_ui_options(options_of({{"terminal_assistant", name}}));
                show_info(ui, "", {"x"}, InfoStyle::Prompt);
                return dump_of(ui);
            });
        // The box ends at the right edge and above the status row, so its position follows from
        // its size: for the cat, 23 - 10 = 13 and 80 - 23 = 57.
        EXPECT_NE(dump.find(format("info {},{} {}x{}", 23 - size[0], 80 - size[1], size[0],
                                   size[1])
                                .c_str()),
                  std::string::npos)
            << name << ":\n"
            << dump;
    }
}

TEST(TerminalLayers, WrapLines)
{
    // The text is given as separate atoms because where one ends affects the breaking.
    struct Case
    {
        std::vector<std::string> atoms;
        int width;
        std::vector<std::string> lines;
    };
    // In "abc " and "defghi" at 5 the limit falls inside the second atom, which has no space
    // before it, so the cut is made there although the first atom ends in one. A wide character is
    // never halved, and at width 1 it still gets a line of its own, so wrapping always moves on.
    const std::vector<Case> cases = {
        {{"hello world"}, 8, {"hello ", "world"}},
        // The separator is looked for in the atom across the limit only.
        {{"abc", "def ghi"}, 5, {"abcde", "f ghi"}},
        {{"abc ", "defghi"}, 5, {"abc d", "efghi"}},
        {{"one two", " three"}, 9, {"one two ", "three"}},
        {{"\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2"}, 3, {"\xe6\xbc\xa2", "\xe5\xad\x97", "\xe6\xbc\xa2"}},
        {{"\xe6\xbc\xa2x"}, 1, {"\xe6\xbc\xa2", "x"}},
        {{"short"}, 10, {"short"}},
    };
    for (auto& test : cases)
    {
        AtomList atoms;
        for (auto& text : test.atoms)
            atoms.push_back(DisplayAtom{String{StringView{text.data(), (int)text.size()}}});
        DisplayLineList lines;
        lines.push_back(DisplayLine{std::move(atoms)});
        std::vector<std::string> got;
        for (auto& line : TerminalUI::wrap_lines(lines, test.width))
        {
            std::string text;
            // Joins the atoms of a wrapped line, so the comparison is about where lines break and
            // not about how atoms are divided.
            for (auto& atom : line) text += std::string{atom.content().data(), (size_t)(int)atom.content().length()};
            got.push_back(text);
        }
        EXPECT_EQ(got, test.lines) << test.atoms[0] << " at " << test.width;
    }
}

} // namespace
