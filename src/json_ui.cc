// The JSON-RPC user interface: notifications written to standard output,
// requests read from standard input and turned into keys and pastes.
// Depends on the JSON reader and writer, the formatter, files, keys, the
// display types and the size limits of remote interfaces.
#include "json_ui.hh"

#include "file.hh"
#include "format.hh"
#include "keys.hh"
#include "on_scope_end.hh"
#include "remote.hh"

#include <algorithm>
#include <csignal>
#include <unistd.h>

namespace Jexmire
{

String to_json(Color color)
{
    if (color.a == Color::RGB)
    {
        char buffer[10];
        return to_json(
            format_to(buffer, "#{:02}{:02}{:02}", hex(color.r), hex(color.g), hex(color.b)));
    }
    return to_json(to_string(color));
}

String to_json(Attribute attributes)
{
    struct Attr
    {
        Attribute attr;
        StringView name;
    };
    static constexpr Attr attrs[] = {
        {Attribute::Underline, "underline"},
        {Attribute::CurlyUnderline, "curly_underline"},
        {Attribute::DoubleUnderline, "double_underline"},
        {Attribute::Reverse, "reverse"},
        {Attribute::Blink, "blink"},
        {Attribute::Bold, "bold"},
        {Attribute::Dim, "dim"},
        {Attribute::Italic, "italic"},
        {Attribute::FinalFg, "final_fg"},
        {Attribute::FinalBg, "final_bg"},
        {Attribute::FinalAttr, "final_attr"},
        {Attribute::Strikethrough, "strikethrough"},
    };

    String res;
    for (auto& [attr, name] : attrs)
    {
        if (not(attributes & attr)) continue;
        if (not res.empty()) res += ",";
        res += to_json(name);
    }
    return "[" + res + "]";
}

String to_json(Face face)
{
    return format(R"(\{ "fg": {}, "bg": {}, "underline": {}, "attributes": {} })", to_json(face.fg),
                  to_json(face.bg), to_json(face.underline), to_json(face.attributes));
}

String to_json(const DisplayAtom& atom)
{
    return format(R"(\{ "face": {}, "contents": {} })", to_json(atom.face),
                  to_json(atom.content()));
}

String to_json(const DisplayLine& line)
{
    return to_json(line.atoms());
}

String to_json(DisplayCoord coord)
{
    return format(R"(\{ "line": {}, "column": {} })", (int)coord.line, (int)coord.column);
}

String to_json(MenuStyle style)
{
    static constexpr const char* names[] = {"prompt", "search", "inline"};
    const int index = (int)style;
    return to_json(index >= 0 and index < 3 ? names[index] : "");
}

String to_json(InfoStyle style)
{
    static constexpr const char* names[] = {"prompt",      "inline",  "inlineAbove",
                                            "inlineBelow", "menuDoc", "modal"};
    const int index = (int)style;
    return to_json(index >= 0 and index < 6 ? names[index] : "");
}

String to_json(StatusStyle style)
{
    static constexpr const char* names[] = {"status", "command", "search", "prompt"};
    const int index = (int)style;
    return to_json(index >= 0 and index < 4 ? names[index] : "");
}

namespace
{

// The writers of the scalars too: without them, unqualified calls from here
// would find only the overloads below, and a bool or an int would be taken
// for a ColumnCount.
using Jexmire::to_json;

String to_json(ColumnCount count)
{
    return Jexmire::to_json((int)count);
}

String to_json(const DisplayBuffer& display_buffer)
{
    return Jexmire::to_json(display_buffer.lines());
}

String join_params()
{
    return {};
}

template <typename First, typename... Rest>
String join_params(const First& first, const Rest&... rest)
{
    String res = to_json(first);
    ((res += ", ", res += to_json(rest)), ...);
    return res;
}

// The error report quotes at most this much of the pending input, so that a
// stream of bad requests costs output in proportion to its size.
constexpr ByteCount max_quoted = 1024;

} // namespace

invalid_rpc_request::invalid_rpc_request(StringView message)
    : runtime_error(format("invalid json rpc request ({})", message))
{
}

JsonUI::JsonUI()
    : m_stdin_watcher(0, FdEvents::Read, EventMode::Urgent,
                      [this](FDWatcher&, FdEvents, EventMode) { parse_requests(); })
{
    set_signal_handler(SIGINT, SIG_DFL);
}

JsonUI::~JsonUI() = default;

template <typename... Args>
void JsonUI::notify(StringView method, const Args&... args)
{
    if (m_write_failed) return;
    const String line = format(R"(\{ "jsonrpc": "2.0", "method": "{}", "params": [{}] }{})",
                               method, join_params(args...), "\n");
    try
    {
        write(1, line);
    }
    catch (runtime_error&)
    {
        // A peer that stopped reading ends this client only.
        m_write_failed = true;
    }
}

void JsonUI::menu_show(ConstArrayView<DisplayLine> items, DisplayCoord anchor, Face fg, Face bg,
                       MenuStyle style)
{
    notify("menu_show", items, anchor, fg, bg, style);
}

void JsonUI::menu_select(int selected)
{
    notify("menu_select", selected);
}

void JsonUI::menu_hide()
{
    notify("menu_hide");
}

void JsonUI::info_show(const DisplayLine& title, const DisplayLineList& content,
                       DisplayCoord anchor, Face face, InfoStyle style)
{
    notify("info_show", title, content, anchor, face, style);
}

void JsonUI::info_hide()
{
    notify("info_hide");
}

void JsonUI::draw(const DisplayBuffer& display_buffer, DisplayCoord cursor_pos,
                  const Face& default_face, const Face& padding_face, ColumnCount widget_columns)
{
    notify("draw", display_buffer, cursor_pos, default_face, padding_face, widget_columns);
}

void JsonUI::draw_status(const DisplayLine& prompt, const DisplayLine& content,
                         ColumnCount cursor_pos, const DisplayLine& mode_line,
                         const Face& default_face, StatusStyle style)
{
    notify("draw_status", prompt, content, cursor_pos, mode_line, default_face, style);
}

void JsonUI::refresh(bool force)
{
    notify("refresh", force);
}

void JsonUI::set_ui_options(const Options& options)
{
    notify("set_ui_options", options);
}

void JsonUI::parse_requests()
{
    while (fd_readable(0))
    {
        char buffer[1024];
        const ssize_t size = ::read(0, buffer, sizeof(buffer));
        if (size <= 0)
        {
            m_stdin_watcher.close_fd();
            break;
        }
        m_incoming += StringView{buffer, buffer + size};
    }
    handle_buffered();
}

void JsonUI::feed(StringView requests)
{
    m_incoming += requests;
    handle_buffered();
}

void JsonUI::handle_buffered()
{
    // A report written to a full standard error runs urgent events, which
    // may read more input here: it waits in m_incoming for the running pass.
    if (not m_on_key or m_handling) return;
    m_handling = true;
    auto done = on_scope_end([this] { m_handling = false; });

    do
    {
        m_requests += m_incoming;
        m_incoming.clear();
        handle_requests();
    } while (not m_incoming.empty());
}

void JsonUI::handle_requests()
{
    while (true)
    {
        const char* const begin = m_requests.begin();
        const char* const end = m_requests.end();
        if (m_skipping_line)
        {
            const char* eol = std::find(begin + (int)m_consumed, end, '\n');
            m_skipping_line = eol == end;
            m_consumed = m_scanned = (int)((eol == end ? end : eol + 1) - begin);
            if (m_skipping_line) break;
        }
        // White space between requests is dropped as it comes; a request is
        // followed by the scanner as it arrives, each byte once, and parsed
        // once whole, so that one read in many pieces costs its length.
        if (not m_scanner.in_value())
        {
            m_consumed = (int)(skip_json_space(begin + (int)m_consumed, end) - begin);
            m_scanned = m_consumed;
        }
        if (m_consumed == m_requests.length()) break;
        const bool decided = m_scanner.scan(begin + (int)m_scanned, end);
        m_scanned = m_requests.length();
        if (not decided) break;

        const char* const start = begin + (int)m_consumed;
        const char* value_end = nullptr;
        try
        {
            auto [value, new_pos] = parse_json(start, end);
            if (not new_pos) break;
            value_end = new_pos;
            eval_json(value);
            m_consumed = (int)(value_end - begin);
        }
        catch (runtime_error& error)
        {
            const StringView pending{start, end};
            const StringView quoted =
                pending.substr(ByteCount{0}, std::min(max_quoted, pending.length()));
            try
            {
                write(2, format("error while handling requests '{}': '{}'\n", quoted,
                                error.what()));
            }
            catch (runtime_error&)
            {
            }
            // Reading resumes on the next line, also when it has yet to
            // arrive; looking from the end of the request when it could be
            // read, so that no part of it is taken for another.
            m_consumed = (int)((value_end ? value_end : start) - begin);
            m_skipping_line = true;
        }
        m_scanner.reset();
        m_scanned = m_consumed;
    }

    // Consumed requests are dropped in bulk, when they are all of the text or
    // more than half of it, so that keeping the rest costs no more than was
    // consumed.
    if (m_consumed == m_requests.length())
        m_requests.clear();
    else if (m_consumed > m_requests.length() / 2)
        m_requests = m_requests.substr(m_consumed).str();
    else
        return;
    m_scanned -= m_consumed;
    m_consumed = 0;
}

void JsonUI::eval_json(const Value& json)
{
    if (not json.is_a<JsonObject>()) throw invalid_rpc_request("request is not an object");
    const JsonObject& object = json.as<JsonObject>();

    auto json_it = object.find(StringView{"jsonrpc"});
    if (json_it == object.end() or not json_it->value.is_a<String>() or
        json_it->value.as<String>() != "2.0")
        throw invalid_rpc_request("only protocol '2.0' is supported");

    auto method_it = object.find(StringView{"method"});
    if (method_it == object.end()) throw invalid_rpc_request("method missing");
    if (not method_it->value.is_a<String>())
        throw invalid_rpc_request("'method' is not a string");
    const StringView method = method_it->value.as<String>();

    auto params_it = object.find(StringView{"params"});
    if (params_it == object.end()) throw invalid_rpc_request("params missing");
    if (not params_it->value.is_a<JsonArray>())
        throw invalid_rpc_request("'params' is not an array");
    const JsonArray& params = params_it->value.as<JsonArray>();

    auto all_ints = [&] { return std::all_of(params.begin(), params.end(),
                                             [](const Value& v) { return v.is_a<int>(); }); };
    auto coord_code = [](int line, int column)
    { return ((Codepoint)line << 16) | ((Codepoint)column & 0xFFFF); };

    if (method == "keys")
    {
        // All read before any is delivered: a bad request has no effect.
        KeyList keys;
        for (auto& key_desc : params)
        {
            if (not key_desc.is_a<String>())
                throw invalid_rpc_request("'keys' is not an array of strings");
            for (Key key : parse_keys(key_desc.as<String>())) keys.push_back(key);
        }
        for (Key key : keys) m_on_key(key);
    }
    else if (method == "paste")
    {
        if (params.size() != 1 or not params[0].is_a<String>())
            throw invalid_rpc_request("paste requires a string parameter");
        if (m_on_paste) m_on_paste(params[0].as<String>());
    }
    else if (method == "scroll")
    {
        if (params.size() != 3)
            throw invalid_rpc_request("scroll needs an amount and coordinates");
        if (not all_ints()) throw invalid_rpc_request("scroll parameters are not integers");
        // The amount travels in the upper 16 bits of the modifiers.
        const int amount = std::clamp(params[0].as<int>(), -0x8000, 0x7FFF);
        m_on_key({Key::Modifiers::Scroll | (Key::Modifiers)((unsigned)amount << 16),
                  coord_code(params[1].as<int>(), params[2].as<int>())});
    }
    else if (method == "resize")
    {
        if (params.size() != 2) throw runtime_error("resize expects 2 parameters");
        if (not all_ints()) throw invalid_rpc_request("width and height are not integers");
        m_dimensions = RemoteUI::clamp_dimensions({params[0].as<int>(), params[1].as<int>()});
        m_on_key(
            {Key::Modifiers::Resize, coord_code((int)m_dimensions.line, (int)m_dimensions.column)});
    }
    else if (method == "mouse_move")
    {
        if (params.size() != 2) throw invalid_rpc_request("mouse coordinates not specified");
        if (not all_ints()) throw invalid_rpc_request("mouse coordinates are not integers");
        m_on_key({Key::Modifiers::MousePos, coord_code(params[0].as<int>(), params[1].as<int>())});
    }
    else if (method == "mouse_press" or method == "mouse_release")
    {
        if (params.size() != 3)
            throw invalid_rpc_request("mouse button/coordinates not specified");
        if (not params[0].is_a<String>()) throw invalid_rpc_request("mouse button is not a string");
        if (not params[1].is_a<int>() or not params[2].is_a<int>())
            throw invalid_rpc_request("mouse coordinates are not integers");
        const auto button = str_to_button(params[0].as<String>());
        const auto modifier =
            method == "mouse_press" ? Key::Modifiers::MousePress : Key::Modifiers::MouseRelease;
        m_on_key({modifier | Key::to_modifier(button),
                  coord_code(params[1].as<int>(), params[2].as<int>())});
    }
    else if (method == "menu_select")
    {
        if (params.size() != 1) throw invalid_rpc_request("menu_select needs the item index");
        if (not params[0].is_a<int>()) throw invalid_rpc_request("menu index is not an integer");
        m_on_key({Key::Modifiers::MenuSelect, (Codepoint)params[0].as<int>()});
    }
    else
        throw invalid_rpc_request(format("unknown method: {}", method));
}

} // namespace Jexmire
