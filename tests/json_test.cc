// JSON reading and writing: the exact texts written, the reader's results and
// errors, Python's json module as a peer in both directions, and request
// streams read in arbitrary chunks.
#include "json.hh"

#include "display_buffer.hh"
#include "exception.hh"
#include "file_contents.hh"
#include "json_ui.hh"
#include "keys.hh"
#include "stderr_capture.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Jexmire;

namespace
{

std::string str(StringView s)
{
    return {s.data(), static_cast<size_t>(static_cast<int>(s.length()))};
}

StringView view(const std::string& s)
{
    return {s.data(), static_cast<int>(s.size())};
}

// A plain tree that mirrors a parsed Value, for comparisons and for writing
// through the array and map writers (found by argument-dependent lookup).
namespace tree
{

struct Node
{
    enum Kind
    {
        Int,
        Bool,
        Str,
        Array,
        Object
    } kind = Int;
    int i = 0;
    bool b = false;
    std::string s;
    Vector<Node> array;
    std::vector<std::pair<std::string, Node>> object;

    bool operator==(const Node&) const = default;
};

String to_json(const Node& node)
{
    switch (node.kind)
    {
    case Node::Int:
        return Jexmire::to_json(node.i);
    case Node::Bool:
        return Jexmire::to_json(node.b);
    case Node::Str:
        return Jexmire::to_json(view(node.s));
    case Node::Array:
        return to_json(node.array);
    case Node::Object:
    {
        HashMap<String, Node> map;
        for (auto& [key, value] : node.object) map.insert({String{view(key)}, value});
        return to_json(map);
    }
    }
    return {};
}

} // namespace tree

using tree::Node;

Node integer(int i)
{
    Node node;
    node.i = i;
    return node;
}
Node boolean(bool b)
{
    Node node;
    node.kind = Node::Bool;
    node.b = b;
    return node;
}
Node string(std::string s)
{
    Node node;
    node.kind = Node::Str;
    node.s = std::move(s);
    return node;
}

Node to_node(const Value& value)
{
    Node node;
    if (value.is_a<int>())
        node.i = value.as<int>();
    else if (value.is_a<bool>())
        node = boolean(value.as<bool>());
    else if (value.is_a<String>())
        node = string(str(value.as<String>()));
    else if (value.is_a<JsonArray>())
    {
        node.kind = Node::Array;
        for (auto& elem : value.as<JsonArray>()) node.array.push_back(to_node(elem));
    }
    else if (value.is_a<JsonObject>())
    {
        node.kind = Node::Object;
        for (auto& item : value.as<JsonObject>())
            node.object.emplace_back(str(item.key), to_node(item.value));
    }
    else
        ADD_FAILURE() << "parsed value of an unexpected type";
    return node;
}

// Reads the one value at the start of `text`; fails the test if it is
// incomplete.
Node parse(const std::string& text, size_t* consumed = nullptr)
{
    auto [value, pos] = parse_json(view(text));
    if (not value)
    {
        ADD_FAILURE() << "incomplete: " << text;
        return {};
    }
    if (consumed) *consumed = pos - text.data();
    return to_node(value);
}

std::string parse_error(const std::string& text)
{
    try
    {
        auto [value, pos] = parse_json(view(text));
        return value ? "no error" : "incomplete";
    }
    catch (runtime_error& err)
    {
        return str(err.what());
    }
}

TEST(JsonWriter, Scalars)
{
    EXPECT_EQ(str(to_json(0)), "0");
    EXPECT_EQ(str(to_json(-42)), "-42");
    EXPECT_EQ(str(to_json(2147483647)), "2147483647");
    EXPECT_EQ(str(to_json(true)), "true");
    EXPECT_EQ(str(to_json(false)), "false");
    EXPECT_EQ(str(to_json("")), "\"\"");
    EXPECT_EQ(str(to_json("\t\"a")), "\"\\u0009\\\"a\"");
    EXPECT_EQ(str(to_json("a\\b\nc\x1f")), "\"a\\\\b\\u000ac\\u001f\"");
    EXPECT_EQ(str(to_json(StringView{"\0x", 2})), "\"\\u0000x\"");
    // Every other byte of well-formed UTF-8 is copied.
    EXPECT_EQ(str(to_json("é/\x7f")), "\"é/\x7f\"");
}

// A peer decodes each line as UTF-8: every byte that belongs to no character
// becomes one U+FFFD, and the characters around it are kept.
TEST(JsonWriter, BytesOutsideUtf8BecomeReplacementCharacters)
{
    const std::string r = "\xef\xbf\xbd";
    // The first and last character of each length, and around the surrogates.
    const std::string limits = "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80"
                               "\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
    struct Case
    {
        std::string text;
        std::string written;
    } cases[] = {
        {"bad:\xff\xfe \xc3( \xed\xa0\x80", "bad:" + r + r + " " + r + "( " + r + r + r},
        {"\x80\xbf", r + r},                       // continuation bytes alone
        {"\xc0\xaf\xc1\xbf", r + r + r + r},       // overlong two-byte forms
        {"\xe0\x80\xaf", r + r + r},               // overlong three-byte form
        {"\xf0\x80\x80\xaf", r + r + r + r},       // overlong four-byte form
        {"\xf4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
        {"\xf5\xf8\xfc", r + r + r},               // bytes that lead nothing
        {"a\xe4\xb8", "a" + r + r},                // cut short at the end
        {"\xe4\xb8\x61", r + r + "a"},             // cut short by ASCII
        {"\xf0\x9f\x98\xc3\xa9", r + r + r + "é"}, // cut short by a character
        {limits, limits},
    };
    for (auto& c : cases)
        EXPECT_EQ(str(to_json(view(c.text))), "\"" + c.written + "\"") << c.text;
}

TEST(JsonWriter, ArraysAndMaps)
{
    EXPECT_EQ(str(to_json(Vector<int>{})), "[]");
    EXPECT_EQ(str(to_json(Vector<int>{1, -2, 3})), "[1, -2, 3]");
    EXPECT_EQ(str(to_json(Vector<String>{"a", "b\"c"})), "[\"a\", \"b\\\"c\"]");

    HashMap<String, String, MemoryDomain::Options> options;
    EXPECT_EQ(str(to_json(options)), "{}");
    options.insert({"a", "x"});
    options.insert({"b", "y"});
    EXPECT_EQ(str(to_json(options)), R"({"a": "x","b": "y"})");
}

TEST(JsonWriter, DisplayAtomsAndLines)
{
    const Face plain{};
    const Face styled{Color::Red, Color(255, 128, 0), Attribute::Bold | Attribute::Underline,
                      str_to_color("rgba:ff800011")};
    DisplayLine line;
    line.push_back(DisplayAtom{"ab", plain});
    line.push_back(DisplayAtom{"\"c\"", styled});

    const std::string plain_face =
        R"({ "fg": "default", "bg": "default", "underline": "default", "attributes": [] })";
    const std::string styled_face =
        R"({ "fg": "red", "bg": "rgb:ff8000", "underline": "#ff8000", "attributes": ["underline","bold"] })";
    const std::string line_json = "[{ \"face\": " + plain_face + ", \"contents\": \"ab\" }, " +
                                  "{ \"face\": " + styled_face + R"(, "contents": "\"c\"" }])";
    EXPECT_EQ(str(to_json(line)), line_json);

    Vector<DisplayLine> lines;
    EXPECT_EQ(str(to_json(lines)), "[]");
    lines.push_back(line);
    lines.push_back(DisplayLine{});
    EXPECT_EQ(str(to_json(lines)), "[" + line_json + ", []]");
}

TEST(JsonReader, Values)
{
    EXPECT_EQ(parse("0"), integer(0));
    EXPECT_EQ(parse("-17"), integer(-17));
    EXPECT_EQ(parse("007"), integer(7));
    EXPECT_EQ(parse("true"), boolean(true));
    EXPECT_EQ(parse(" \t\n\v\f\rfalse"), boolean(false));
    EXPECT_EQ(parse(R"("a\"b\\c")"), string("a\"b\\c"));

    Node array;
    array.kind = Node::Array;
    EXPECT_EQ(parse("[]"), array);
    EXPECT_EQ(parse("[ \n ]"), array);
    array.array = {integer(1), integer(2)};
    EXPECT_EQ(parse("[1,2]"), array);
    EXPECT_EQ(parse("[1 , 2 ]"), array);

    Node object;
    object.kind = Node::Object;
    EXPECT_EQ(parse("{}"), object);
    EXPECT_EQ(parse("{ }"), object);
    object.object = {{"a", integer(2)}, {"b", array}};
    // A repeated key replaces the earlier member in place.
    EXPECT_EQ(parse(R"({"a": 1, "b" : [1,2], "a":2})"), object);

    size_t consumed = 0;
    EXPECT_EQ(parse("12.5", &consumed), integer(12));
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(parse(" true false", &consumed), boolean(true));
    EXPECT_EQ(consumed, 5u);
    EXPECT_EQ(parse("{\"a\":[]}  {}", &consumed).kind, Node::Object);
    EXPECT_EQ(consumed, 8u);
}

TEST(JsonReader, StandardEscapes)
{
    struct Case
    {
        const char* json;
        std::string text;
    } cases[] = {
        {R"("\b\f\n\r\t\/\"\\")", "\b\f\n\r\t/\"\\"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\u001f\u0041\u00e9\u00E9")", "\x1f"
                                          "Aéé"},
        {R"("\u4e2d\u2028")", "中\u2028"},
        {R"("\ud83d\ude00")", "😀"},
        {R"("\uDBFF\uDFFF")", "\U0010FFFF"},
        // An unpaired surrogate is the replacement character.
        {R"("\ud800x")", "\ufffdx"},
        {R"("\udc00")", "\ufffd"},
        {R"("\uDFFF\uD803")", "\ufffd\ufffd"},
        {R"("\udbff\ud83d\ude00")", "\ufffd😀"},
        {R"("\ud800\u0041")", "\ufffdA"},
        // Any other escaped byte stands for itself.
        {R"("\a\'")", "a'"},
    };
    for (auto& c : cases) EXPECT_EQ(parse(c.json), string(c.text)) << c.json;
}

TEST(JsonReader, WrittenStringsReadBack)
{
    std::string all_ascii;
    for (int c = 0; c < 128; ++c) all_ascii.push_back(static_cast<char>(c));
    for (const std::string& text : {all_ascii, std::string("\\u0041"), std::string("\"\\\""),
                                    std::string("é中😀\U0010FFFF\u2028")})
    {
        const std::string written = str(to_json(view(text)));
        EXPECT_EQ(parse(written), string(text));
    }
}

TEST(JsonReader, IncompleteTextWaitsForMore)
{
    const char* texts[] = {
        "",          "  \n",        "\"abc",
        "\"abc\\",   "[",           "[ ",
        "[1",        "[1,",         "[1, ",
        "{",         "{ ",          "{\"a\"",
        "{\"a\":",   "{\"a\": 1",   "{\"a\":1,",
        "t",         "tr",          "tru",
        "f",         "fals",        "[tr",
        "-",         "[-",          "\"\\u12",
        "\"\\ud83d", "\"\\ud83d\\", "\"\\ud83d\\ude0",
    };
    for (auto text : texts)
    {
        auto [value, pos] = parse_json(text);
        EXPECT_FALSE(value) << text;
        EXPECT_EQ(pos, nullptr) << text;
    }
}

TEST(JsonReader, Errors)
{
    struct Case
    {
        std::string text;
        const char* error;
    } cases[] = {
        {"null", "unable to parse json"},
        {"x", "unable to parse json"},
        {"[1,]", "unable to parse json"},
        {"trux", "unable to parse json"},
        {"[1;2]", "unable to parse array, expected ',' or ']'"},
        {"{\"a\" 1}", "expected :"},
        {"{\"a\": 1 \"b\"}", "unable to parse object, expected ',' or '}'"},
        {"-x", "- is not a number"},
        {"99999999999", "99999999999 is not a number"},
        {"\"\\u12x4\"", "unable to parse string, invalid unicode escape"},
    };
    for (auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// A key of another type must not escape handlers that catch runtime_error.
TEST(JsonReader, NonStringObjectKeyRaisesRuntimeError)
{
    for (std::string text : {"{1: 2}", "{true: 2}", "{[]: 2}", "{{}: 2}", "{\"a\": 1, 2: 3}"})
    {
        try
        {
            parse_json(view(text));
            ADD_FAILURE() << "no error for " << text;
        }
        catch (runtime_error& err)
        {
            EXPECT_EQ(str(err.what()), "expected string as object key") << text;
        }
    }
}

TEST(JsonReader, NestingDepthIsCapped)
{
    std::string deep = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(parse_error(deep), "no error");
    deep = std::string(101, '[') + std::string(101, ']');
    EXPECT_EQ(parse_error(deep), "maximum parsing depth reached");
    deep = std::string(100000, '[');
    EXPECT_EQ(parse_error(deep), "maximum parsing depth reached");
    std::string objects;
    for (int i = 0; i < 101; ++i) objects += "{\"a\":";
    EXPECT_EQ(parse_error(objects + "1" + std::string(101, '}')), "maximum parsing depth reached");
}

// --- Python's json module as the peer ----------------------------------------

class TempDir
{
public:
    TempDir()
    {
        char name[] = "/tmp/json_test.XXXXXX";
        if (not mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        m_path = name;
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string file(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string peer(const std::string& args)
{
    return "python3 '" JEX_SOURCE_DIR "/tests/json_peer.py' " + args;
}

// Runs a shell command for at most 120 s (the command starts with the peer,
// so `timeout` bounds the peer and its redirections).
int run(const std::string& command)
{
    const int status = std::system(("timeout -k 10 120 " + command).c_str());
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 124 or code == 137) ADD_FAILURE() << "no end within 120 s: " << command;
    return code;
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out{path, std::ios::binary};
    out << content;
}

// Reads every value of a stream, as a client does with its unread text.
std::vector<Node> parse_stream(const std::string& text)
{
    std::vector<Node> values;
    const char* pos = text.data();
    const char* end = text.data() + text.size();
    while (true)
    {
        auto [value, next] = parse_json(pos, end);
        if (not value) break;
        values.push_back(to_node(value));
        pos = next;
    }
    EXPECT_EQ(std::string(pos, end).find_first_not_of(" \t\r\n"), std::string::npos)
        << "unread text left";
    return values;
}

TEST(JsonPeer, ReadsWhatPythonWrites)
{
    TempDir dir;
    const int count = 250;
    ASSERT_EQ(run(peer("generate 1 " + std::to_string(count)) + " > " + dir.file("stream")), 0);
    const auto values = parse_stream(file_contents(dir.file("stream")));
    ASSERT_EQ(values.size(), static_cast<size_t>(count));

    // Written back one per line, the values must be what Python generated.
    std::string ours;
    for (auto& value : values) ours += str(to_json(value)) + "\n";
    write_file(dir.file("ours"), ours);
    EXPECT_EQ(run(peer("compare 1 " + std::to_string(count) + " " + dir.file("ours"))), 0);
}

Node random_node(std::mt19937& rng, int depth = 0)
{
    static const char* pieces[] = {"\x01", "\x1f", "\t", "\n", "\"", "\\", "/",      "\x7f",
                                   "a",    "Z",    " ",  "é",  "中", "😀",  "\u2028", "\\u0041"};
    Node node;
    switch (rng() % (depth < 4 ? 6 : 3))
    {
    case 0:
        node = integer(static_cast<int>(rng()));
        break;
    case 1:
        node = boolean(rng() % 2 == 1);
        break;
    case 2:
    case 3:
        node.kind = Node::Str;
        for (int n = rng() % 10; n > 0; --n) node.s += pieces[rng() % std::size(pieces)];
        break;
    case 4:
        node.kind = Node::Array;
        for (int n = rng() % 5; n > 0; --n) node.array.push_back(random_node(rng, depth + 1));
        break;
    default:
        node.kind = Node::Object;
        for (int n = rng() % 5; n > 0; --n)
        {
            // Python keeps one member per key: keep the keys distinct.
            node.object.emplace_back(std::to_string(n) + pieces[rng() % std::size(pieces)],
                                     random_node(rng, depth + 1));
        }
        break;
    }
    return node;
}

TEST(JsonPeer, PythonReadsWhatWeWrite)
{
    TempDir dir;
    std::mt19937 rng{12345};
    std::vector<Node> values;
    std::string ours;
    for (int i = 0; i < 400; ++i)
    {
        values.push_back(random_node(rng));
        ours += str(to_json(values.back())) + "\n";
    }
    write_file(dir.file("ours"), ours);
    // Python reads each line and writes it back in its own layouts.
    ASSERT_EQ(run(peer("echo") + " < " + dir.file("ours") + " > " + dir.file("back")), 0);
    EXPECT_EQ(parse_stream(file_contents(dir.file("back"))), values);
}

// Feeds `text` in the given chunks, reading values as soon as they are
// complete and keeping the unread rest, as the JSON-RPC interface does.
std::vector<Node> parse_chunked(const std::string& text, const std::vector<size_t>& cuts)
{
    std::vector<Node> values;
    std::string pending;
    size_t fed = 0;
    auto feed = [&](size_t upto)
    {
        pending += text.substr(fed, upto - fed);
        fed = upto;
        while (not pending.empty())
        {
            auto [value, next] = parse_json(view(pending));
            if (not value) break;
            values.push_back(to_node(value));
            pending.erase(0, next - pending.data());
        }
    };
    for (size_t cut : cuts) feed(cut);
    feed(text.size());
    return values;
}

TEST(JsonPeer, RequestStreamSplitAnywhereReadsAsWhole)
{
    TempDir dir;
    ASSERT_EQ(run(peer("requests 3 12") + " > " + dir.file("requests")), 0);
    const std::string text = file_contents(dir.file("requests"));
    const auto whole = parse_stream(text);
    ASSERT_EQ(whole.size(), 12u);

    for (size_t cut = 0; cut <= text.size(); ++cut)
    {
        ASSERT_EQ(parse_chunked(text, {cut}), whole) << "split at byte " << cut;
    }

    std::vector<size_t> every_byte;
    for (size_t i = 1; i < text.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(parse_chunked(text, every_byte), whole);
}

// The scanner against the parser on every prefix of valid and damaged texts,
// fed one byte at a time: it never waits where the parser would decide (a
// bad request would hold up the stream), and for a container or string it
// never calls for a parse where the parser would still wait (a long request
// would be parsed again at every piece).
TEST(JsonScanner, DecidesWhereTheParserDoes)
{
    std::vector<std::string> texts = {
        "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\": 1,}", "{\"a\": 1 \"b\"}", "{1: 2}", "{[1]: 2}",
        "{\"a\": {\"b\": []}}", "[-]", "[-1, 2147483647, -2147483648]", "[2147483648]",
        "[-2147483649]", "[99999999999]", "[tru]", "[true, false]", "[tx]", "\"\\u12x4\"",
        "[\"\\ud83d\\ude00\", \"\\\"\"]", "  \n[ ]", "\t{ }", "{\"a\":1]", "[1}", "[[1],[2]]x",
        "\"abc\" \"d\"", "[" + std::string(99, '[') + std::string(100, ']') + "]",
        std::string(101, '[') + std::string(101, ']'),
        std::string(100, '[') + "1" + std::string(100, ']'),
        "{\"a\":" + std::string(99, '[') + "{}" + std::string(99, ']') + "}",
    };
    std::mt19937 rng{2024};
    const std::string damage[] = {"x", ",", "]", "}", ":", "\"", "\\", "[", "{", "-", "9", " ",
                                  "t", "\\u"};
    for (int i = 0; i < 400; ++i)
    {
        std::string text = str(to_json(random_node(rng)));
        if (i % 2 == 1 and not text.empty())
        {
            const size_t at = rng() % text.size();
            const std::string& piece = damage[rng() % std::size(damage)];
            if (rng() % 2)
                text.replace(at, 1, piece);
            else
                text.insert(at, piece);
        }
        texts.push_back(text);
    }

    for (const std::string& text : texts)
    {
        const size_t first = text.find_first_not_of(" \t\n\r");
        const bool scanned = first != std::string::npos and
                             (text[first] == '[' or text[first] == '{' or text[first] == '"');
        JsonScanner scanner;
        for (size_t size = 1; size <= text.size(); ++size)
        {
            const bool decided = scanner.scan(text.data() + size - 1, text.data() + size);
            bool parser_decides = true;
            try
            {
                parser_decides = parse_json(text.data(), text.data() + size).new_pos != nullptr;
            }
            catch (runtime_error&)
            {
            }
            if (decided and not scanned) break; // a scalar alone: the parser decides at once
            ASSERT_EQ(decided, parser_decides) << text << " cut at " << size;
            if (decided) break;
        }
    }
}

// Errors reported on standard error by the reader: the messages, in order.
std::vector<std::string> error_messages(const std::string& errors)
{
    std::vector<std::string> messages;
    const std::string start = "error while handling requests '";
    for (size_t pos = errors.find(start); pos != std::string::npos;
         pos = errors.find(start, pos + 1))
    {
        const size_t next = errors.find(start, pos + 1);
        const std::string report =
            errors.substr(pos, next == std::string::npos ? next : next - pos);
        const size_t message = report.rfind("': '");
        messages.push_back(report.substr(message + 4, report.size() - message - 6));
    }
    return messages;
}

// Good and bad requests, whole or one byte at a time: each request is handled
// once, a bad one not at all, and after a bad one reading resumes on the next
// line whenever that line arrives.
TEST(JsonUIReader, RequestsReadOnceWhateverThePieces)
{
    EventManager event_manager;
    const std::string requests =
        R"({"jsonrpc": "2.0", "method": "keys", "params": ["gg"]})" "\n"
        R"({"jsonrpc": "2.0", "method": "keys", "params": ["iA<esc>", 5]})" "\n"
        "  \n\t\r\n"
        "{\"jsonrpc\": \"2.0\",\n \"method\": \"paste\",\n \"params\": [\"two\\nlines\"]}\n"
        "{not json\n"
        // A bad request over several lines: none of its lines is a request.
        "{\"jsonrpc\": \"2.0\", \"method\": \"keys\", \"params\": [\n"
        R"({"jsonrpc": "2.0", "method": "keys", "params": ["C"]}, 5,)" "\n"
        "\"D\"]} [1] \n"
        "[1, 2]\n"
        R"({"jsonrpc": "2.0", "method": "keys", "params": ["E", "<nosuch>"]})" "\n"
        R"({"jsonrpc": "2.0", "method": "scroll", "params": [-100000, 1, 2]})" "\n"
        R"({"jsonrpc": "2.0", "method": "scroll", "params": [100000, 1, 2]})" "\n"
        R"({"jsonrpc": "2.0", "method": "resize", "params": [0, -5]})"
        R"({"jsonrpc": "2.0", "method": "resize", "params": [40000, 70000]})" "\n"
        R"({"jsonrpc": "2.0", "method": "keys", "params": ["z"]})" "\n";

    struct Read
    {
        std::vector<std::string> events;
        std::vector<std::string> errors;
        bool operator==(const Read&) const = default;
    };
    auto read = [&](size_t piece)
    {
        Read result;
        const std::string errors = capture_stderr(
            [&]
            {
                JsonUI ui;
                ui.set_on_key([&](Key key) { result.events.push_back(to_string(key).c_str()); });
                ui.set_on_paste([&](StringView text) { result.events.push_back(str(text)); });
                for (size_t pos = 0; pos < requests.size(); pos += piece)
                    ui.feed(view(requests.substr(pos, piece)));
                EXPECT_EQ(ui.dimensions(), (DisplayCoord{32767, 32767}));
            });
        result.errors = error_messages(errors);
        return result;
    };

    const Read whole = read(requests.size());
    const Read expected{
        // Key names count lines and columns from 1.
        {"g", "g", "two\nlines", "<scroll:-32768:2.3>", "<scroll:32767:2.3>", "<resize:2.2>",
         "<resize:32768.32768>", "z"},
        {"invalid json rpc request ('keys' is not an array of strings)", "unable to parse json",
         "invalid json rpc request ('keys' is not an array of strings)",
         "invalid json rpc request (request is not an object)", "unable to parse <nosuch>"}};
    EXPECT_EQ(whole.events, expected.events);
    EXPECT_EQ(whole.errors.size(), expected.errors.size());
    for (size_t i = 0; i < std::min(whole.errors.size(), expected.errors.size()); ++i)
        EXPECT_EQ(whole.errors[i].substr(0, expected.errors[i].size()), expected.errors[i]);
    for (size_t piece : {1, 2, 3, 7, 64})
        EXPECT_EQ(read(piece), whole) << "in pieces of " << piece;
}

} // namespace
