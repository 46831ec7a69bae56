// JSON writer for scalars and strings, and the reader of one JSON value.
// Depends on the core string, value, hash map, UTF-8 and string utilities.
#include "json.hh"

#include "exception.hh"
#include "string_utils.hh"
#include "utf8.hh"

#include <algorithm>
#include <iterator>

namespace Jexmire
{

String to_json(int i)
{
    return String{to_string(i)};
}

String to_json(bool b)
{
    return b ? "true" : "false";
}

namespace
{

// The length of the well-formed UTF-8 sequence that starts at `it`, 0 when the
// byte there starts none: a continuation byte, an overlong form, a surrogate,
// a code point above 0x10FFFF, or a sequence cut short.
int utf8_sequence_size(const char* it, const char* end)
{
    const unsigned char lead = *it;
    if (lead < 0x80) return 1;
    int size = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 and lead <= 0xDF)
        size = 2;
    else if (lead >= 0xE0 and lead <= 0xEF)
    {
        size = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    }
    else if (lead >= 0xF0 and lead <= 0xF4)
    {
        size = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    else
        return 0;

    if (end - it < size) return 0;
    for (int i = 1; i < size; ++i)
    {
        const unsigned char c = it[i];
        if (c < (i == 1 ? low : 0x80) or c > (i == 1 ? high : 0xBF)) return 0;
    }
    return size;
}

} // namespace

String to_json(StringView str)
{
    String res;
    res.reserve(str.length() + 4);
    res += "\"";

    const char* const end = str.end();
    const char* run = str.begin();
    for (const char* it = run; it != end;)
    {
        const unsigned char c = *it;
        if (c >= 0x80)
        {
            if (const int size = utf8_sequence_size(it, end))
            {
                it += size;
                continue;
            }
        }
        else if (c >= 0x20 and c != '"' and c != '\\')
        {
            ++it;
            continue;
        }
        res += StringView{run, it};
        run = ++it;
        if (c == '"')
            res += "\\\"";
        else if (c == '\\')
            res += "\\\\";
        else if (c >= 0x80)
            // Peers read JSON as UTF-8 text: a byte that is not part of any
            // character is shown as the replacement character.
            res += "\xEF\xBF\xBD";
        else
        {
            char buffer[7];
            res += format_to(buffer, "\\u{:04}", hex(c));
        }
    }
    res += StringView{run, end};
    res += "\"";
    return res;
}

namespace
{

constexpr size_t max_parsing_depth = 100;

bool is_json_space(char c)
{
    return c == ' ' or (c >= '\t' and c <= '\r');
}

JsonResult incomplete()
{
    return {{}, nullptr};
}

int hex_digit(char c)
{
    if (c >= '0' and c <= '9') return c - '0';
    if (c >= 'a' and c <= 'f') return c - 'a' + 10;
    if (c >= 'A' and c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the four hexadecimal digits of a \u escape at pos. Returns -1 when the
// text ends first; throws when a digit is malformed.
int read_hex4(const char* pos, const char* end)
{
    int value = 0;
    for (int i = 0; i < 4; ++i)
    {
        if (pos + i == end) return -1;
        const int digit = hex_digit(pos[i]);
        if (digit < 0) throw runtime_error("unable to parse string, invalid unicode escape");
        value = value * 16 + digit;
    }
    return value;
}

// pos is just behind the opening quote. Escapes are the standard ones;
// any other escaped byte stands for itself.
// Appends the raw text of a string, each byte that belongs to no UTF-8
// character read as U+FFFD, as the writer shows it: the key parser reads the
// encoded surrogate range as the editor's named keys.
void append_text(String& value, const char* begin, const char* end)
{
    const char* run = begin;
    for (const char* it = begin; it != end;)
    {
        if ((unsigned char)*it < 0x80)
        {
            ++it;
            continue;
        }
        if (const int size = utf8_sequence_size(it, end))
        {
            it += size;
            continue;
        }
        value += StringView{run, it};
        value += "\xEF\xBF\xBD";
        run = ++it;
    }
    value += StringView{run, end};
}

JsonResult parse_string(const char* pos, const char* end)
{
    String value;
    const char* run = pos;
    while (pos != end)
    {
        const char c = *pos;
        if (c == '"')
        {
            append_text(value, run, pos);
            return {Value{std::move(value)}, pos + 1};
        }
        if (c != '\\')
        {
            ++pos;
            continue;
        }

        append_text(value, run, pos);
        if (++pos == end) return incomplete();
        const char escaped = *pos++;
        switch (escaped)
        {
        case 'b':
            value.push_back('\b');
            break;
        case 'f':
            value.push_back('\f');
            break;
        case 'n':
            value.push_back('\n');
            break;
        case 'r':
            value.push_back('\r');
            break;
        case 't':
            value.push_back('\t');
            break;
        case 'u':
        {
            int cp = read_hex4(pos, end);
            if (cp < 0) return incomplete();
            pos += 4;
            // A high surrogate followed by an escaped low one is one
            // character.
            if (cp >= 0xD800 and cp <= 0xDBFF)
            {
                if (pos == end or (pos[0] == '\\' and pos + 1 == end)) return incomplete();
                if (pos[0] == '\\' and pos[1] == 'u')
                {
                    const int low = read_hex4(pos + 2, end);
                    if (low < 0) return incomplete();
                    if (low >= 0xDC00 and low <= 0xDFFF)
                    {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        pos += 6;
                    }
                }
            }
            // An unpaired surrogate is no character: its bytes would be no
            // UTF-8, and the key parser reads that code point range as the
            // named keys.
            if (cp >= 0xD800 and cp <= 0xDFFF) cp = 0xFFFD;
            utf8::dump(std::back_inserter(value), static_cast<Codepoint>(cp));
            break;
        }
        default:
            value.push_back(escaped);
            break;
        }
        run = pos;
    }
    return incomplete();
}

// A literal is recognised from its first byte; a text that ends inside it
// waits for more.
JsonResult parse_literal(const char* pos, const char* end, StringView literal, bool value)
{
    for (char expected : literal)
    {
        if (pos == end) return incomplete();
        if (*pos++ != expected) throw runtime_error("unable to parse json");
    }
    return {Value{value}, pos};
}

JsonResult parse_json_impl(const char* pos, const char* end, size_t depth)
{
    pos = skip_json_space(pos, end);
    if (pos == end) return incomplete();

    if (depth >= max_parsing_depth) throw runtime_error("maximum parsing depth reached");

    const char first = *pos;
    if (first == '-' or (first >= '0' and first <= '9'))
    {
        const char* number_end = pos + 1;
        while (number_end != end and *number_end >= '0' and *number_end <= '9') ++number_end;
        // A minus sign that ends the text may still be followed by digits.
        if (first == '-' and number_end == end and number_end == pos + 1) return incomplete();
        return {Value{str_to_int({pos, number_end})}, number_end};
    }
    if (first == 't') return parse_literal(pos, end, "true", true);
    if (first == 'f') return parse_literal(pos, end, "false", false);
    if (first == '"') return parse_string(pos + 1, end);

    if (first == '[')
    {
        JsonArray array;
        pos = skip_json_space(pos + 1, end);
        if (pos == end) return incomplete();
        if (*pos == ']') return {Value{std::move(array)}, pos + 1};

        while (true)
        {
            auto [element, element_end] = parse_json_impl(pos, end, depth + 1);
            if (not element) return incomplete();
            array.push_back(std::move(element));
            pos = skip_json_space(element_end, end);
            if (pos == end) return incomplete();
            const char c = *pos++;
            if (c == ']') return {Value{std::move(array)}, pos};
            if (c != ',') throw runtime_error("unable to parse array, expected ',' or ']'");
        }
    }

    if (first == '{')
    {
        JsonObject object;
        pos = skip_json_space(pos + 1, end);
        if (pos == end) return incomplete();
        if (*pos == '}') return {Value{std::move(object)}, pos + 1};

        while (true)
        {
            auto [name, name_end] = parse_json_impl(pos, end, depth + 1);
            if (not name) return incomplete();
            if (not name.is_a<String>()) throw runtime_error("expected string as object key");
            pos = skip_json_space(name_end, end);
            if (pos == end) return incomplete();
            if (*pos++ != ':') throw runtime_error("expected :");

            auto [element, element_end] = parse_json_impl(pos, end, depth + 1);
            if (not element) return incomplete();
            object.insert({std::move(name.as<String>()), std::move(element)});
            pos = skip_json_space(element_end, end);
            if (pos == end) return incomplete();
            const char c = *pos++;
            if (c == '}') return {Value{std::move(object)}, pos};
            if (c != ',') throw runtime_error("unable to parse object, expected ',' or '}'");
        }
    }

    throw runtime_error("unable to parse json");
}

} // namespace

JsonResult parse_json(const char* pos, const char* end)
{
    return parse_json_impl(pos, end, 0);
}

JsonResult parse_json(StringView json)
{
    return parse_json(json.begin(), json.end());
}

const char* skip_json_space(const char* pos, const char* end)
{
    while (pos != end and is_json_space(*pos)) ++pos;
    return pos;
}

void JsonScanner::reset()
{
    m_state = State::Value;
    m_stack.clear();
}

void JsonScanner::value_done(bool is_string)
{
    if (m_stack.empty())
    {
        m_state = State::Decided;
        return;
    }
    char& top = m_stack.back();
    if (top == '{')
    {
        // The parser reads any value as a key, then refuses all but strings.
        m_state = is_string ? State::Colon : State::Decided;
        top = ':';
    }
    else
        m_state = State::Next;
}

bool JsonScanner::scan(const char* pos, const char* end)
{
    while (pos != end)
    {
        const char c = *pos++;
        switch (m_state)
        {
        case State::Decided:
            return true;

        case State::String:
        {
            // The bulk of a long request: straight to the next quote or
            // backslash.
            const char* stop = pos - 1;
            while (stop != end and *stop != '"' and *stop != '\\') ++stop;
            if (stop == end) return false;
            pos = stop + 1;
            if (*stop == '"')
                value_done(true);
            else
                m_state = State::Escape;
            break;
        }

        case State::Escape:
            if (c == 'u')
            {
                m_state = State::Hex;
                m_hex_left = 4;
            }
            else
                m_state = State::String;
            break;

        case State::Hex:
            if (hex_digit(c) < 0)
                m_state = State::Decided;
            else if (--m_hex_left == 0)
                m_state = State::String;
            break;

        case State::Number:
            if (c >= '0' and c <= '9')
            {
                const long long limit = m_negative ? 2147483648LL : 2147483647LL;
                m_number = m_number * 10 + (c - '0');
                m_number_has_digits = true;
                // The parser takes a number that ends the text as whole, so
                // it fails as soon as the number is out of range or a key.
                if (m_number > limit or m_stack.back() == '{') m_state = State::Decided;
                break;
            }
            if (not m_number_has_digits)
            {
                m_state = State::Decided;
                break;
            }
            value_done(false);
            --pos; // the byte after the number is read again in the new state
            break;

        case State::Literal:
            if (c != *m_literal++)
                m_state = State::Decided;
            else if (*m_literal == 0)
                value_done(false);
            break;

        case State::Colon:
            if (is_json_space(c)) break;
            m_state = c == ':' ? State::Value : State::Decided;
            break;

        case State::Next:
            if (is_json_space(c)) break;
            if (c == ',')
            {
                if (m_stack.back() == ':') m_stack.back() = '{';
                m_state = State::Value;
            }
            else if ((c == ']' and m_stack.back() == '[') or (c == '}' and m_stack.back() == ':'))
            {
                m_stack.pop_back();
                value_done(false);
            }
            else
                m_state = State::Decided;
            break;

        case State::FirstValue:
        case State::FirstKey:
            if (is_json_space(c)) break;
            if (c == (m_state == State::FirstValue ? ']' : '}'))
            {
                m_stack.pop_back();
                value_done(false);
                break;
            }
            m_state = State::Value;
            [[fallthrough]];

        case State::Value:
            if (is_json_space(c)) break;
            // A scalar alone is short: the parser decides at once.
            if (m_stack.empty() and c != '[' and c != '{' and c != '"')
                m_state = State::Decided;
            else if (m_stack.size() >= max_parsing_depth)
                m_state = State::Decided;
            else if (c >= '0' and c <= '9' and m_stack.back() == '{')
                m_state = State::Decided; // a number key, refused
            else if (c == '-' or (c >= '0' and c <= '9'))
            {
                m_state = State::Number;
                m_negative = c == '-';
                m_number = m_negative ? 0 : c - '0';
                m_number_has_digits = not m_negative;
            }
            else if (c == 't' or c == 'f')
            {
                m_state = State::Literal;
                m_literal = c == 't' ? "rue" : "alse";
            }
            else if (c == '"')
                m_state = State::String;
            else if (c == '[' or c == '{')
            {
                m_stack.push_back(c);
                m_state = c == '[' ? State::FirstValue : State::FirstKey;
            }
            else
                m_state = State::Decided;
            break;
        }
        if (m_state == State::Decided) return true;
    }
    return m_state == State::Decided;
}

} // namespace Jexmire
