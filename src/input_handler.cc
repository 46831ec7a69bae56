// The input handler and the line editor of prompts.

#include "input_handler.hh"

#include "face_registry.hh"
#include "utf8.hh"

namespace Jexmire
{

// ---- Line editor -----------------------------------------------------------------

namespace InputModes
{

namespace
{

// Byte offsets of the code points of `line`, and of its end as the last
// element: code point i spans [offsets[i], offsets[i + 1]).
Vector<ByteCount> char_offsets(StringView line)
{
    Vector<ByteCount> offsets;
    const char* it = line.begin();
    while (it != line.end())
    {
        offsets.push_back((int)(it - line.begin()));
        utf8::to_next(it, line.end());
    }
    offsets.push_back(line.length());
    return offsets;
}

Vector<Codepoint> codepoints(StringView line)
{
    Vector<Codepoint> result;
    const auto offsets = char_offsets(line);
    for (size_t i = 0; i + 1 < offsets.size(); ++i)
    {
        const char* begin = line.begin() + (int)offsets[i];
        result.push_back(utf8::codepoint(begin, line.begin() + (int)offsets[i + 1]));
    }
    return result;
}

// Below 0x80 letters, digits and '_' only: the option of extra word
// characters plays no part in a prompt.
bool is_prompt_word(Codepoint c)
{
    if (c < 0x80) return is_basic_alpha(c) or is_basic_digit(c) or c == '_';
    return iswalnum((wint_t)c);
}

bool is_prompt_punctuation(Codepoint c)
{
    return not is_prompt_word(c) and not is_blank(c);
}

template <WordType word_type>
bool in_word(Codepoint c)
{
    return word_type == WORD ? not is_blank(c) : is_prompt_word(c);
}

} // namespace

template <WordType word_type>
void to_next_word_begin(CharCount& pos, StringView line)
{
    const auto cps = codepoints(line);
    const int len = (int)cps.size();
    int p = (int)pos;
    if (p >= len) return;
    if (word_type == Word and is_prompt_punctuation(cps[p]))
    {
        while (p < len and is_prompt_punctuation(cps[p])) ++p;
    }
    else if (in_word<word_type>(cps[p]))
    {
        while (p < len and in_word<word_type>(cps[p])) ++p;
    }
    while (p < len and is_horizontal_blank(cps[p])) ++p;
    pos = p;
}

template <WordType word_type>
void to_next_word_end(CharCount& pos, StringView line)
{
    const auto cps = codepoints(line);
    const int len = (int)cps.size();
    int p = (int)pos;
    if (p + 1 >= len) return;
    ++p;
    while (p < len and is_horizontal_blank(cps[p])) ++p;
    if (p < len)
    {
        if (word_type == Word and is_prompt_punctuation(cps[p]))
        {
            while (p < len and is_prompt_punctuation(cps[p])) ++p;
        }
        else if (in_word<word_type>(cps[p]))
        {
            while (p < len and in_word<word_type>(cps[p])) ++p;
        }
    }
    pos = p - 1;
}

template <WordType word_type>
void to_prev_word_begin(CharCount& pos, StringView line)
{
    const auto cps = codepoints(line);
    int p = std::min((int)pos, (int)cps.size());
    if (p == 0) return;
    --p;
    while (p != 0 and is_horizontal_blank(cps[p])) --p;
    if (word_type == Word and is_prompt_punctuation(cps[p]))
    {
        while (p != 0 and is_prompt_punctuation(cps[p])) --p;
        if (not is_prompt_punctuation(cps[p])) ++p;
    }
    else if (in_word<word_type>(cps[p]))
    {
        while (p != 0 and in_word<word_type>(cps[p])) --p;
        if (not in_word<word_type>(cps[p])) ++p;
    }
    pos = p;
}

template void to_next_word_begin<Word>(CharCount&, StringView);
template void to_next_word_begin<WORD>(CharCount&, StringView);
template void to_next_word_end<Word>(CharCount&, StringView);
template void to_next_word_end<WORD>(CharCount&, StringView);
template void to_prev_word_begin<Word>(CharCount&, StringView);
template void to_prev_word_begin<WORD>(CharCount&, StringView);

LineEditor::LineEditor(const FaceRegistry& faces) : m_faces{faces} {}

void LineEditor::reset(String line, StringView empty_text)
{
    m_line = std::move(line);
    m_empty_text = empty_text;
    m_cursor_pos = (int)char_offsets(m_line).size() - 1;
}

ColumnCount LineEditor::cursor_display_column() const
{
    const auto offsets = char_offsets(m_line);
    ColumnCount column = 0;
    for (int i = 0; i < (int)m_cursor_pos; ++i)
    {
        const char* begin = m_line.begin() + (int)offsets[i];
        column += codepoint_width(utf8::codepoint(begin, m_line.begin() + (int)offsets[i + 1]));
    }
    return column;
}

void LineEditor::insert(Codepoint c)
{
    String text;
    utf8::dump(std::back_inserter(text), c);
    insert(text);
}

void LineEditor::insert(StringView text)
{
    insert_from(m_cursor_pos, text);
}

void LineEditor::insert_from(CharCount start, StringView text)
{
    const auto offsets = char_offsets(m_line);
    const ByteCount from = offsets[std::clamp((int)start, 0, (int)m_cursor_pos)];
    const ByteCount cursor = offsets[(int)m_cursor_pos];
    m_line = m_line.substr(0, from) + text + m_line.substr(cursor);
    // Counted from the new line so that a partial sequence joining its
    // neighbours still leaves the cursor after the inserted bytes.
    const auto new_offsets = char_offsets(m_line);
    const ByteCount end = from + text.length();
    m_cursor_pos = (int)(std::lower_bound(new_offsets.begin(), new_offsets.end(), end) -
                         new_offsets.begin());
}

void LineEditor::handle_key(Key key)
{
    using Mod = Key::Modifiers;
    const auto offsets = char_offsets(m_line);
    const CharCount length = (int)offsets.size() - 1;
    auto byte = [&](CharCount pos) { return offsets[(int)pos]; };
    auto is = [&](Mod modifiers, Codepoint c) { return key == Key{modifiers, c}; };
    auto cut = [&](auto motion) {
        CharCount pos = m_cursor_pos;
        motion(pos, m_line);
        const CharCount low = std::min(pos, m_cursor_pos);
        const CharCount high = std::max(pos, m_cursor_pos);
        m_clipboard = m_line.substr(byte(low), byte(high) - byte(low)).str();
        m_line = m_line.substr(0, byte(low)) + m_line.substr(byte(high));
        m_cursor_pos = low;
    };

    if (is(Mod::None, Key::Left) or is(Mod::Control, 'b'))
    {
        if (m_cursor_pos > 0) --m_cursor_pos;
    }
    else if (is(Mod::None, Key::Right) or is(Mod::Control, 'f'))
    {
        if (m_cursor_pos < length) ++m_cursor_pos;
    }
    else if (is(Mod::None, Key::Home) or is(Mod::Control, 'a'))
        m_cursor_pos = 0;
    else if (is(Mod::None, Key::End) or is(Mod::Control, 'e'))
        m_cursor_pos = length;
    else if (is(Mod::None, Key::Backspace) or is(Mod::Shift, Key::Backspace) or
             is(Mod::Control, 'h'))
    {
        if (m_cursor_pos > 0)
        {
            m_line = m_line.substr(0, byte(m_cursor_pos - 1)) + m_line.substr(byte(m_cursor_pos));
            --m_cursor_pos;
        }
    }
    else if (is(Mod::None, Key::Delete) or is(Mod::Control, 'd'))
    {
        if (m_cursor_pos < length)
            m_line = m_line.substr(0, byte(m_cursor_pos)) + m_line.substr(byte(m_cursor_pos + 1));
    }
    else if (is(Mod::Control, 'w') or is(Mod::Alt, Key::Backspace))
        cut(to_prev_word_begin<Word>);
    else if (is(Mod::Control, 'W'))
        cut(to_prev_word_begin<WORD>);
    else if (is(Mod::Alt, 'd'))
        cut(to_next_word_begin<Word>);
    else if (is(Mod::Alt, 'D'))
        cut(to_next_word_begin<WORD>);
    else if (is(Mod::Alt, 'b'))
        to_prev_word_begin<Word>(m_cursor_pos, m_line);
    else if (is(Mod::Alt, 'B'))
        to_prev_word_begin<WORD>(m_cursor_pos, m_line);
    else if (is(Mod::Alt, 'f'))
        to_next_word_begin<Word>(m_cursor_pos, m_line);
    else if (is(Mod::Alt, 'F'))
        to_next_word_begin<WORD>(m_cursor_pos, m_line);
    else if (is(Mod::Alt, 'e'))
        to_next_word_end<Word>(m_cursor_pos, m_line);
    else if (is(Mod::Alt, 'E'))
        to_next_word_end<WORD>(m_cursor_pos, m_line);
    else if (is(Mod::Control, 'k'))
    {
        m_clipboard = m_line.substr(byte(m_cursor_pos)).str();
        m_line = m_line.substr(0, byte(m_cursor_pos)).str();
    }
    else if (is(Mod::Control, 'u'))
    {
        m_clipboard = m_line.substr(0, byte(m_cursor_pos)).str();
        m_line = m_line.substr(byte(m_cursor_pos)).str();
        m_cursor_pos = 0;
    }
    else if (is(Mod::Control, 'y'))
    {
        m_line = m_line.substr(0, byte(m_cursor_pos)) + m_clipboard +
                 m_line.substr(byte(m_cursor_pos));
        m_cursor_pos += (int)char_offsets(m_clipboard).size() - 1;
    }
    else if (auto cp = key.codepoint())
        insert(*cp);
}

DisplayLine LineEditor::build_display_line() const
{
    const bool show_empty_text = m_line.empty();
    const StringView text = show_empty_text ? m_empty_text : StringView{m_line};
    const Face line_face = m_faces[show_empty_text ? "StatusLineInfo" : "StatusLine"];
    const Face cursor_face = m_faces["StatusCursor"];

    const auto offsets = char_offsets(text);
    const int length = (int)offsets.size() - 1;
    DisplayLine result;
    if ((int)m_cursor_pos >= length)
    {
        result.push_back(DisplayAtom{text.str(), line_face});
        result.push_back(DisplayAtom{" ", cursor_face});
        return result;
    }
    const ByteCount cursor = offsets[(int)m_cursor_pos];
    const ByteCount after = offsets[(int)m_cursor_pos + 1];
    result.push_back(DisplayAtom{text.substr(0, cursor).str(), line_face});
    result.push_back(DisplayAtom{text.substr(cursor, after - cursor).str(), cursor_face});
    result.push_back(DisplayAtom{text.substr(after).str(), line_face});
    return result;
}

} // namespace InputModes

// ---- end of line editor ------------------------------------------------------------

} // namespace Jexmire
