// JSON writer for scalars and strings, and the reader of one JSON value.
// Depends on the core string, value, hash map, UTF-8 and string utilities.
#include "json.hh"

#include "exception.hh"
#include "string_utils.hh"
#include "utf8.hh"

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

String to_json(StringView str)
{
    String res;
    res.reserve(str.length() + 4);
    res += "\"";

    const char* const end = str.end();
    const char* run = str.begin();
    for (const char* it = run; it != end; ++it)
    {
        const unsigned char c = *it;
        if (c >= 0x20 and c != '"' and c != '\\') continue;
        res += StringView{run, it};
        run = it + 1;
        if (c == '"')
            res += "\\\"";
        else if (c == '\\')
            res += "\\\\";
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

const char* skip_space(const char* pos, const char* end)
{
    while (pos != end and is_json_space(*pos)) ++pos;
    return pos;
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
JsonResult parse_string(const char* pos, const char* end)
{
    String value;
    const char* run = pos;
    while (pos != end)
    {
        const char c = *pos;
        if (c == '"')
        {
            value += StringView{run, pos};
            return {Value{std::move(value)}, pos + 1};
        }
        if (c != '\\')
        {
            ++pos;
            continue;
        }

        value += StringView{run, pos};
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
            // character; an unpaired surrogate is kept as it is.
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
    pos = skip_space(pos, end);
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
        pos = skip_space(pos + 1, end);
        if (pos == end) return incomplete();
        if (*pos == ']') return {Value{std::move(array)}, pos + 1};

        while (true)
        {
            auto [element, element_end] = parse_json_impl(pos, end, depth + 1);
            if (not element) return incomplete();
            array.push_back(std::move(element));
            pos = skip_space(element_end, end);
            if (pos == end) return incomplete();
            const char c = *pos++;
            if (c == ']') return {Value{std::move(array)}, pos};
            if (c != ',') throw runtime_error("unable to parse array, expected ',' or ']'");
        }
    }

    if (first == '{')
    {
        JsonObject object;
        pos = skip_space(pos + 1, end);
        if (pos == end) return incomplete();
        if (*pos == '}') return {Value{std::move(object)}, pos + 1};

        while (true)
        {
            auto [name, name_end] = parse_json_impl(pos, end, depth + 1);
            if (not name) return incomplete();
            if (not name.is_a<String>()) throw runtime_error("expected string as object key");
            pos = skip_space(name_end, end);
            if (pos == end) return incomplete();
            if (*pos++ != ':') throw runtime_error("expected :");

            auto [element, element_end] = parse_json_impl(pos, end, depth + 1);
            if (not element) return incomplete();
            object.insert({std::move(name.as<String>()), std::move(element)});
            pos = skip_space(element_end, end);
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

} // namespace Jexmire
