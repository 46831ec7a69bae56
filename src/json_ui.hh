// The JSON-RPC user interface: the editor driven through JSON-RPC 2.0 on
// standard input and output. Every drawing call becomes one notification line
// on standard output; requests on standard input become keys and pastes.
// Depends on the JSON reader and writer, the event loop, keys and the display
// types.
#pragma once

#include "display_buffer.hh"
#include "event_manager.hh"
#include "exception.hh"
#include "face.hh"
#include "json.hh"
#include "user_interface.hh"

namespace Jexmire
{

// A named colour as its name, a colour of alpha 17 as "#rrggbb", any other
// as its "rgb:"/"rgba:" text; always a JSON string.
String to_json(Color color);
// The names of the flags set, as a JSON array of strings.
String to_json(Attribute attributes);
String to_json(Face face);
// { "face": ..., "contents": ... } with the atom's shown text.
String to_json(const DisplayAtom& atom);
// The array of the line's atoms.
String to_json(const DisplayLine& line);
String to_json(DisplayCoord coord);
String to_json(MenuStyle style);
String to_json(InfoStyle style);
String to_json(StatusStyle style);

struct invalid_rpc_request : runtime_error
{
    invalid_rpc_request(StringView message);
};

class JsonUI final : public UserInterface
{
public:
    // Watches standard input; gives SIGINT its default action back.
    JsonUI();
    ~JsonUI() override;

    JsonUI(const JsonUI&) = delete;
    JsonUI& operator=(const JsonUI&) = delete;

    // False once standard input ended or failed, or a notification could not
    // be written.
    bool is_ok() const override { return m_stdin_watcher.fd() != -1 and not m_write_failed; }
    void menu_show(ConstArrayView<DisplayLine> items, DisplayCoord anchor, Face fg, Face bg,
                   MenuStyle style) override;
    void menu_select(int selected) override;
    void menu_hide() override;
    void info_show(const DisplayLine& title, const DisplayLineList& content, DisplayCoord anchor,
                   Face face, InfoStyle style) override;
    void info_hide() override;
    void draw(const DisplayBuffer& display_buffer, DisplayCoord cursor_pos,
              const Face& default_face, const Face& padding_face,
              ColumnCount widget_columns) override;
    void draw_status(const DisplayLine& prompt, const DisplayLine& content,
                     ColumnCount cursor_pos, const DisplayLine& mode_line,
                     const Face& default_face, StatusStyle style) override;
    DisplayCoord dimensions() override { return m_dimensions; }
    void refresh(bool force) override;
    void set_on_key(OnKeyCallback callback) override { m_on_key = std::move(callback); }
    void set_on_paste(OnPasteCallback callback) override { m_on_paste = std::move(callback); }
    void set_ui_options(const Options& options) override;

    // Handles the requests in `requests` as if read from standard input,
    // without reading: for tests and fuzzing.
    void feed(StringView requests);

private:
    template <typename... Args>
    void notify(StringView method, const Args&... args);
    void parse_requests();
    void handle_buffered();
    void handle_requests();
    void eval_json(const Value& json);

    FDWatcher m_stdin_watcher;
    OnKeyCallback m_on_key;
    OnPasteCallback m_on_paste;
    DisplayCoord m_dimensions{24, 80};
    // Requests read and not yet handled start at m_consumed; the scanner has
    // followed the text up to m_scanned.
    String m_requests;
    ByteCount m_consumed = 0;
    ByteCount m_scanned = 0;
    JsonScanner m_scanner;
    // After a bad request, the rest of its line is dropped as it arrives.
    bool m_skipping_line = false;
    // Input read while requests are being handled.
    String m_incoming;
    bool m_handling = false;
    bool m_write_failed = false;
};

} // namespace Jexmire
