// The input handler and its modes: the mode stack, key mappings, macro and
// last-insertion recording, normal mode (counts, registers, the key table),
// next-key mode, insert mode and mouse handling.

#include "input_handler.hh"

#include "buffer.hh"
#include "debug.hh"
#include "face_registry.hh"
#include "format.hh"
#include "hook_manager.hh"
#include "assert.hh"
#include "insert_completer.hh"
#include "on_scope_end.hh"
#include "option_manager.hh"
#include "register_manager.hh"
#include "scope.hh"

#include <chrono>

namespace Jexmire
{

namespace
{

bool is_draft(const Context& context)
{
    return (bool)(context.flags() & Context::Flags::Draft);
}

TimePoint after_ms(int milliseconds)
{
    return Clock::now() + std::chrono::milliseconds{milliseconds};
}

// Plain modifiers with a code point past Unicode: nothing a terminal sends.
bool is_valid(Key key)
{
    return (int)key.modifiers > 7 or key.key <= 0x10FFFF;
}

void report_error(Context& context, const runtime_error& error)
{
    write_to_debug_buffer(format("Error: {}", error.what()));
    context.print_status({String{error.what()}, context.faces()["Error"]});
    context.hooks().run_hook(Hook::RuntimeError, error.what(), context);
}

DisplayAtom info_atom(const Context& context, String text)
{
    return {std::move(text), context.faces()["StatusLineInfo"]};
}

// The selection count part of the mode line.
String selection_count_text(const SelectionList& selections)
{
    if (selections.size() == 1) return format("{} sel", 1);
    return format("{} sels ({})", selections.size(), selections.main_index() + 1);
}

} // namespace

// --- InputMode -----------------------------------------------------------

Context& InputMode::context() const
{
    return m_input_handler.context();
}

bool InputMode::enabled() const
{
    return &m_input_handler.current_mode() == this;
}

void InputMode::handle_key(Key key)
{
    RefPtr<InputMode> keep_alive{this};
    on_key(key);
}

void InputMode::pop_mode()
{
    m_input_handler.pop_mode(this);
}

void InputMode::push_mode(InputMode* new_mode)
{
    m_input_handler.push_mode(new_mode);
}

void InputMode::record_key(Key key)
{
    m_input_handler.record_key(key);
}

void InputMode::drop_last_recorded_key()
{
    m_input_handler.drop_last_recorded_key();
}

void InputMode::paste(StringView content)
{
    Context& context = this->context();
    try
    {
        const bool linewise = not content.empty() and content.back() == '\n';
        ScopedEdition edition{context};
        ScopedSelectionEdition selection_edition{context};
        Buffer& buffer = context.buffer();
        context.selections().for_each(
            [&](size_t, Selection& sel)
            {
                const BufferCoord min = sel.min();
                const BufferRange range =
                    buffer.insert(linewise ? BufferCoord{min.line, 0} : min, content);
                const BufferCoord last =
                    range.end > range.begin ? buffer.char_prev(range.end) : range.begin;
                sel.min() = range.begin;
                sel.max() = last;
            });
    }
    catch (runtime_error& error)
    {
        report_error(context, error);
    }
}

namespace InputModes
{

int get_idle_timeout(const Context& context)
{
    return context.options()["idle_timeout"].get<int>();
}

int get_fs_check_timeout(const Context& context)
{
    return context.options()["fs_check_timeout"].get<int>();
}

// --- normal mode -----------------------------------------------------------

class Normal : public InputMode
{
public:
    enum class State
    {
        Normal,
        SingleCommand,
        PopOnEnabled
    };

    explicit Normal(InputHandler& input_handler, bool single_command = false)
        : InputMode(input_handler),
          m_idle_timer{TimePoint::max(),
                       is_draft(context()) ? Timer::Callback{}
                                           : Timer::Callback{[this](Timer&) { on_idle(); }}},
          m_fs_check_timer{TimePoint::max(),
                           is_draft(context()) ? Timer::Callback{}
                                               : Timer::Callback{[this](Timer&) { on_fs_check(); }}},
          m_state{single_command ? State::SingleCommand : State::Normal}
    {
    }

    void on_enabled(bool) override
    {
        if (m_state == State::PopOnEnabled)
        {
            pop_mode();
            return;
        }
        if (not is_draft(context()))
        {
            m_fs_check_timer.set_next_date(after_ms(get_fs_check_timeout(context())));
            m_idle_timer.set_next_date(after_ms(get_idle_timeout(context())));
        }
        if (m_hooks_disabled and not m_in_on_key)
        {
            context().hooks_disabled().unset();
            m_hooks_disabled = false;
        }
    }

    void on_disabled(bool from_push) override
    {
        m_idle_timer.disable();
        m_fs_check_timer.disable();
        if (not from_push and m_hooks_disabled)
        {
            context().hooks_disabled().unset();
            m_hooks_disabled = false;
        }
    }

    void paste(StringView content) override
    {
        InputMode::paste(content);
        if (not is_draft(context())) m_idle_timer.set_next_date(after_ms(get_idle_timeout(context())));
    }

    int take_pending_count() override
    {
        const int count = m_params.count > 0 ? m_params.count : 1;
        m_params.count = 0;
        return count;
    }

    ModeInfo mode_info() const override
    {
        const Context& context = this->context();
        AtomList atoms;
        const SelectionList& selections = context.selections();
        // Hidden selections need a window, which no context carries yet.
        atoms.push_back(info_atom(context, selection_count_text(selections)));
        const Face value_face = context.faces()["StatusLineValue"];
        if (m_params.count != 0)
        {
            atoms.push_back(info_atom(context, " param="));
            atoms.push_back({to_string(m_params.count), value_face});
        }
        if (m_params.reg != 0)
        {
            atoms.push_back(info_atom(context, " reg="));
            atoms.push_back({String{(Codepoint)m_params.reg, CharCount{1}}, value_face});
        }
        return {DisplayLine{std::move(atoms)}, m_params};
    }

    KeymapMode keymap_mode() const override { return KeymapMode::Normal; }
    StringView name() const override { return "normal"; }

    void set_params(NormalParams params) { m_params = params; }

protected:
    void on_key(Key key) override;

private:
    void on_idle()
    {
        RefPtr<InputMode> keep_alive{this};
        context().hooks().run_hook(Hook::NormalIdle, "", context());
    }

    void on_fs_check()
    {
        m_fs_check_timer.set_next_date(after_ms(get_fs_check_timeout(context())));
    }

    NormalParams m_params{0, 0};
    bool m_hooks_disabled = false;
    NestedBool m_in_on_key;
    Timer m_idle_timer;
    Timer m_fs_check_timer;
    MouseHandler m_mouse_handler;
    State m_state;
};

constexpr StringView register_help = "Special registers:\n"
                                     "[0-9]: selections capture group\n"
                                     "%:     buffer name\n"
                                     ".:     selection contents\n"
                                     "#:     selection index\n"
                                     "_:     null register\n"
                                     "\":     default yank/paste register\n"
                                     "@:     default macro register\n"
                                     "/:     default search register\n"
                                     "^:     default mark register\n"
                                     "|:     default shell command register\n"
                                     "::     last entered command\n";

void Normal::on_key(Key key)
{
    ScopedSetBool in_on_key{m_in_on_key};
    Context& context = this->context();
    const bool transient = is_draft(context);
    bool should_clear = false;
    bool do_restore_hooks = false;
    auto restore_hooks = on_scope_end(
        [&, this]
        {
            if (m_hooks_disabled and enabled() and do_restore_hooks)
            {
                context.hooks_disabled().unset();
                m_hooks_disabled = false;
            }
        });

    const auto codepoint = key.codepoint();
    if (m_mouse_handler.handle_key(key, context))
    {
        should_clear = true;
        if (not transient) m_idle_timer.set_next_date(after_ms(get_idle_timeout(context)));
    }
    else if (codepoint and key.modifiers == Key::Modifiers::None and *codepoint >= '0' and
             *codepoint <= '9')
    {
        const long long count = (long long)m_params.count * 10 + (*codepoint - '0');
        if (count > std::numeric_limits<int>::max())
            context.print_status({"parameter overflowed", context.faces()["Error"]});
        else
            m_params.count = (int)count;
    }
    else if (key == Key{Key::Backspace})
        m_params.count /= 10;
    else if (key == Key{'\\'})
    {
        if (not m_hooks_disabled)
        {
            m_hooks_disabled = true;
            context.hooks_disabled().set();
        }
    }
    else if (key == Key{'"'})
    {
        RefPtr<InputMode> self{this};
        on_next_key_with_autoinfo(
            context, "register", KeymapMode::None,
            [self](Key key, Context& context)
            {
                const auto cp = key.codepoint();
                if (not cp or key == Key{Key::Escape}) return;
                if (*cp <= 127)
                    static_cast<Normal&>(*self).m_params.reg = (char)*cp;
                else
                    context.print_status(
                        {format("invalid register '{}'", String{*cp, CharCount{1}}),
                         context.faces()["Error"]});
            },
            "enter target register", register_help.str());
    }
    else
    {
        if (key.key >= 127 and key.key <= 255)
            key = Key{Key::Modifiers::Alt, key.key & 0x7F};

        auto end_command = on_scope_end(
            [&, this]
            {
                if (m_state == State::SingleCommand)
                {
                    if (enabled())
                        pop_mode();
                    else
                        m_state = State::PopOnEnabled;
                }
                should_clear = true;
                do_restore_hooks = true;
            });

        const NormalParams params = m_params;
        m_params = {0, 0};
        if (auto command = get_normal_command(key))
        {
            show_auto_info_ifn(to_string(key), command->docstring, AutoInfo::Normal, context);
            command->func(context, params);
        }
    }

    context.hooks().run_hook(Hook::NormalKey, to_string(key), context);
    (void)should_clear; // Clearing the status needs a client.
    if (enabled() and not transient) m_idle_timer.set_next_date(after_ms(get_idle_timeout(context)));
}

// --- next-key mode ---------------------------------------------------------

class NextKey : public InputMode
{
public:
    NextKey(InputHandler& handler, String name, KeymapMode keymap_mode, KeyCallback callback,
            Timer::Callback idle_callback)
        : InputMode(handler), m_name{std::move(name)}, m_callback{std::move(callback)},
          m_keymap_mode{keymap_mode},
          m_idle_timer{after_ms(get_idle_timeout(context())), std::move(idle_callback)}
    {
    }

    ModeInfo mode_info() const override
    {
        return {DisplayLine{"enter key", context().faces()["StatusLineMode"]}, {}};
    }
    KeymapMode keymap_mode() const override { return m_keymap_mode; }
    StringView name() const override { return m_name; }

protected:
    void on_key(Key key) override
    {
        Context& context = this->context();
        ScopedSetBool disable_hooks{context.hooks_disabled(), (bool)context.hooks_disabled()};
        pop_mode();
        m_callback(key, context);
    }

private:
    String m_name;
    KeyCallback m_callback;
    KeymapMode m_keymap_mode;
    Timer m_idle_timer;
};

// --- insert mode -----------------------------------------------------------

class Insert : public InputMode
{
public:
    Insert(InputHandler& handler, InsertMode mode, int count,
           InputHandler::Insertion* last_insert)
        : InputMode(handler), m_edition{context()}, m_selection_edition{context()},
          m_completer{context()}, m_last_insert{last_insert},
          m_restore_cursor{mode == InsertMode::Append},
          m_auto_complete{(bool)(context().options()["autocomplete"].get<AutoComplete>() &
                                 AutoComplete::Insert)},
          m_idle_timer{TimePoint::max(),
                       is_draft(context()) ? Timer::Callback{}
                                           : Timer::Callback{[this](Timer&) { on_idle(); }}},
          m_disable_hooks{context().hooks_disabled(), (bool)context().hooks_disabled()}
    {
        context().buffer().throw_if_read_only();
        if (m_last_insert)
        {
            m_last_insert->recording.set();
            m_last_insert->mode = mode;
            m_last_insert->keys.clear();
            m_last_insert->disable_hooks = (bool)context().hooks_disabled();
            m_last_insert->count = count;
        }
        prepare(mode, count);
    }

    void on_enabled(bool) override
    {
        if (not is_draft(context())) m_idle_timer.set_next_date(after_ms(get_idle_timeout(context())));
    }

    void on_disabled(bool from_push) override
    {
        m_idle_timer.disable();
        if (from_push) return;
        if (m_last_insert) m_last_insert->recording.unset();
        if (m_restore_cursor)
        {
            Buffer& buffer = context().buffer();
            for (Selection& sel : context().selections())
            {
                if (sel.cursor() > sel.anchor())
                    sel.cursor() = BufferCoordAndTarget{buffer.char_prev(sel.cursor())};
            }
        }
    }

    void paste(StringView content) override
    {
        m_completer.try_accept();
        insert(ConstArrayView<String>{String{content}});
        m_idle_timer.set_next_date(after_ms(get_idle_timeout(context())));
    }

    ModeInfo mode_info() const override
    {
        const Context& context = this->context();
        AtomList atoms;
        atoms.push_back({"insert", context.faces()["StatusLineMode"]});
        atoms.push_back({" ", context.faces()["StatusLine"]});
        atoms.push_back(info_atom(context, selection_count_text(context.selections())));
        return {DisplayLine{std::move(atoms)}, {}};
    }

    KeymapMode keymap_mode() const override { return KeymapMode::Insert; }
    StringView name() const override { return "insert"; }

protected:
    void on_key(Key key) override;

private:
    void on_idle()
    {
        RefPtr<InputMode> keep_alive{this};
        m_completer.update(m_auto_complete);
        context().hooks().run_hook(Hook::InsertIdle, "", context());
    }

    // The i-th selection gets the i-th string, the last one when past the end.
    void insert(ConstArrayView<String> strings)
    {
        Buffer& buffer = context().buffer();
        context().selections().for_each(
            [&](size_t index, Selection& sel)
            {
                const String& text = strings[std::min(index, strings.size() - 1)];
                Jexmire::insert(buffer, sel, sel.cursor(), text);
            });
    }

    void insert(Codepoint c)
    {
        const String text{c, CharCount{1}};
        insert(ConstArrayView<String>{text});
        context().hooks().run_hook(Hook::InsertChar, text, context());
    }

    void set_selections(SelectionList::Selections selections, size_t main)
    {
        Buffer& buffer = context().buffer();
        SelectionList& list = context().selections_write_only();
        list = SelectionList{buffer, std::move(selections), buffer.timestamp()};
        list.set_main_index(main);
    }

    void prepare(InsertMode mode, int count);
    void erase_at(SelectionList::Selections one_char_selections);
    void move(LineCount lines, CharCount chars);

    ScopedEdition m_edition;
    ScopedSelectionEdition m_selection_edition;
    InsertCompleter m_completer;
    InputHandler::Insertion* m_last_insert;
    const bool m_restore_cursor;
    bool m_auto_complete;
    Timer m_idle_timer;
    MouseHandler m_mouse_handler;
    ScopedSetBool m_disable_hooks;
};

void Insert::prepare(InsertMode mode, int count)
{
    Buffer& buffer = context().buffer();
    SelectionList& selections = context().selections();
    SelectionList::Selections result;
    for (const Selection& sel : selections) result.push_back(sel);
    const size_t main = selections.main_index();

    switch (mode)
    {
    case InsertMode::Insert:
        for (Selection& sel : result)
        {
            const BufferCoord min = sel.min(), max = sel.max();
            sel.anchor() = max;
            sel.cursor() = BufferCoordAndTarget{min};
        }
        break;
    case InsertMode::Append:
    {
        bool at_end = false;
        for (Selection& sel : result)
        {
            const BufferCoord min = sel.min(), max = sel.max();
            sel.anchor() = min;
            sel.cursor() = BufferCoordAndTarget{buffer.char_next(max)};
            at_end |= buffer.is_end(sel.cursor());
        }
        if (at_end) buffer.insert(buffer.end_coord(), "\n");
        break;
    }
    case InsertMode::Replace:
        selections.erase();
        return;
    case InsertMode::InsertAtLineBegin:
        for (Selection& sel : result)
        {
            const LineCount line = sel.min().line;
            const StringView text = buffer[line];
            ByteCount column = 0;
            while (column < text.length() and (text[column] == ' ' or text[column] == '\t'))
                ++column;
            if (column == text.length() - 1) column = 0;
            sel = Selection{BufferCoord{line, column}};
        }
        break;
    case InsertMode::AppendAtLineEnd:
        for (Selection& sel : result)
        {
            const LineCount line = sel.max().line;
            sel = Selection{BufferCoord{line, buffer[line].length() - 1}};
        }
        break;
    case InsertMode::OpenLineBelow:
    case InsertMode::OpenLineAbove:
    {
        const bool below = mode == InsertMode::OpenLineBelow;
        const int n = std::max(count, 1);
        const String newlines{U'\n', CharCount{n}};
        int inserted = 0;
        SelectionList::Selections opened;
        for (const Selection& sel : result)
        {
            const LineCount line =
                below ? sel.max().line + 1 + inserted : sel.min().line + inserted;
            buffer.insert({line, 0}, newlines);
            for (int i = 0; i < n; ++i) opened.push_back(Selection{BufferCoord{line + i, 0}});
            inserted += n;
        }
        set_selections(std::move(opened), (main + 1) * n - 1);
        context().hooks().run_hook(Hook::InsertChar, "\n", context());
        return;
    }
    }
    set_selections(std::move(result), main);
}

void Insert::erase_at(SelectionList::Selections one_char_selections)
{
    if (one_char_selections.empty()) return;
    Buffer& buffer = context().buffer();
    SelectionList erased{buffer, std::move(one_char_selections), buffer.timestamp()};
    erased.erase();
}

void Insert::move(LineCount lines, CharCount chars)
{
    const ColumnCount tabstop = context().options()["tabstop"].get<int>();
    Buffer& buffer = context().buffer();
    SelectionList& selections = context().selections();
    for (Selection& sel : selections)
    {
        BufferCoordAndTarget pos = lines != 0
                                       ? buffer.offset_coord(sel.cursor(), lines, tabstop)
                                       : BufferCoordAndTarget{buffer.offset_coord(sel.cursor(), chars)};
        sel.anchor() = pos;
        sel.cursor() = pos;
    }
    selections.sort_and_merge_overlapping();
}

void Insert::on_key(Key key)
{
    Context& context = this->context();
    const bool transient = is_draft(context);
    bool update_completions = true;
    bool moved = false;
    Buffer& buffer = context.buffer();

    auto collapse_each = [&](auto position)
    {
        SelectionList& selections = context.selections();
        for (Selection& sel : selections) sel = Selection{position(sel.cursor())};
        selections.sort_and_merge_overlapping();
    };

    if (m_mouse_handler.handle_key(key, context))
    {
        if (not transient) m_idle_timer.set_next_date(after_ms(get_idle_timeout(context)));
    }
    else if (key == Key{Key::Escape} or key == ctrl(Key{'c'}))
    {
        m_completer.reset();
        pop_mode();
    }
    else if (key == Key{Key::Backspace} or key == Key{Key::Modifiers::Shift, Key::Backspace})
    {
        SelectionList::Selections before;
        Optional<String> deleted;
        SelectionList& selections = context.selections();
        for (const Selection& sel : selections)
        {
            if (sel.cursor() == BufferCoord{0, 0}) continue;
            before.push_back(Selection{buffer.char_prev(sel.cursor())});
        }
        const BufferCoord main_cursor = selections.main().cursor();
        if (main_cursor != BufferCoord{0, 0})
            deleted = buffer.string(buffer.char_prev(main_cursor), main_cursor);
        erase_at(std::move(before));
        if (deleted) context.hooks().run_hook(Hook::InsertDelete, *deleted, context);
        context.selections_write_only().update(false);
    }
    else if (key == Key{Key::Delete})
    {
        SelectionList::Selections at;
        for (const Selection& sel : context.selections())
            at.push_back(Selection{BufferCoord{sel.cursor()}});
        erase_at(std::move(at));
    }
    else if (key == Key{Key::Left} or key == Key{Key::Right})
    {
        move(0, key == Key{Key::Left} ? -1 : 1);
        moved = true;
    }
    else if (key == Key{Key::Up} or key == Key{Key::Down})
    {
        move(key == Key{Key::Up} ? -1 : 1, 0);
        moved = true;
    }
    else if (key == Key{Key::Home})
        collapse_each([](BufferCoord pos) { return BufferCoord{pos.line, 0}; });
    else if (key == Key{Key::End})
        collapse_each([&](BufferCoord pos)
                      { return buffer.clamp({pos.line, buffer[pos.line].length()}); });
    else if (auto cp = key.codepoint())
    {
        m_completer.try_accept();
        insert(*cp);
    }
    else if (key == ctrl(Key{'r'}))
    {
        m_completer.try_accept();
        update_completions = false;
        RefPtr<InputMode> self{this};
        on_next_key_with_autoinfo(
            context, "register", KeymapMode::None,
            [self](Key key, Context& context)
            {
                const auto cp = key.codepoint();
                if (not cp or key == Key{Key::Escape}) return;
                static_cast<Insert&>(*self).insert(RegisterManager::instance()[*cp].get(context));
            },
            "enter register name", register_help.str());
    }
    else if (key == ctrl(Key{'n'}) or key == ctrl(Key{'p'}) or
             key.modifiers == Key::Modifiers::MenuSelect)
    {
        update_completions = false;
        drop_last_recorded_key();
        const bool menu = key.modifiers == Key::Modifiers::MenuSelect;
        const int index = menu ? (int)key.key : key == ctrl(Key{'n'}) ? 1 : -1;
        m_completer.select(index, not menu, [this](Key key) { record_key(key); });
    }
    else if (key == ctrl(Key{'x'}))
    {
        update_completions = false;
        RefPtr<InputMode> self{this};
        on_next_key_with_autoinfo(
            context, "explicit-completion", KeymapMode::None,
            [self](Key key, Context&)
            {
                InsertCompleter& completer = static_cast<Insert&>(*self).m_completer;
                switch (key.key)
                {
                case 'f': completer.explicit_file_complete(); break;
                case 'w': completer.explicit_word_buffer_complete(); break;
                case 'W': completer.explicit_word_all_complete(); break;
                case 'l': completer.explicit_line_buffer_complete(); break;
                case 'L': completer.explicit_line_all_complete(); break;
                default: break;
                }
            },
            "enter completion type",
            "f: filename\nw: word (current buffer)\nW: word (all buffers)\n"
            "l: line (current buffer)\nL: line (all buffers)\n");
    }
    else if (key == ctrl(Key{'o'}))
    {
        m_auto_complete = not m_auto_complete;
        m_completer.reset();
    }
    else if (key == ctrl(Key{'u'}))
    {
        buffer.commit_undo_group();
        context.print_status(
            {format("committed change #{}", (size_t)buffer.current_history_id()),
             context.faces()["Information"]});
    }
    else if (key == ctrl(Key{'v'}))
    {
        m_completer.try_accept();
        update_completions = false;
        RefPtr<InputMode> self{this};
        on_next_key_with_autoinfo(
            context, "raw-insert", KeymapMode::None,
            [self, transient](Key key, Context& context)
            {
                auto cp = get_raw_codepoint(key);
                if (not cp) return;
                Insert& insert_mode = static_cast<Insert&>(*self);
                insert_mode.insert(*cp);
                context.hooks().run_hook(Hook::InsertKey, to_string(key), context);
                if (insert_mode.enabled() and not transient)
                    insert_mode.m_idle_timer.set_next_date(after_ms(get_idle_timeout(context)));
            },
            "raw insert", "enter key to insert");
    }
    else if (key == alt(Key{';'}))
    {
        push_mode(new Normal(input_handler(), true));
        return;
    }

    context.hooks().run_hook(Hook::InsertKey, to_string(key), context);
    if (moved) context.hooks().run_hook(Hook::InsertMove, to_string(key), context);
    if (update_completions and enabled() and not transient)
        m_idle_timer.set_next_date(after_ms(get_idle_timeout(context)));
}

// --- mouse -----------------------------------------------------------------

bool MouseHandler::handle_key(Key, Context& context)
{
    // Mouse positions map to buffer positions through a window.
    if (not context.has_window()) return false;
    return false;
}

} // namespace InputModes

Optional<Codepoint> get_raw_codepoint(Key key)
{
    if (auto cp = key.codepoint()) return cp;
    if (key.modifiers == Key::Modifiers::Control and
        ((key.key >= '@' and key.key <= '_') or (key.key >= 'a' and key.key <= 'z')))
        return to_upper(key.key) - '@';
    return {};
}

// --- InputHandler ----------------------------------------------------------

InputHandler::InputHandler(SelectionList selections, Context::Flags flags, String name)
    : m_context{*this, std::move(selections), flags, std::move(name)}
{
    m_mode_stack.push_back(RefPtr<InputMode>{new InputModes::Normal(*this)});
    current_mode().on_enabled(false);
}

InputHandler::~InputHandler()
{
    m_recorded_keys.clear();
    m_last_insert.keys.clear();
    m_mode_stack.clear();
}

void InputHandler::push_mode(InputMode* new_mode)
{
    const String previous{current_mode().name()};
    current_mode().on_disabled(true);
    m_mode_stack.push_back(RefPtr<InputMode>{new_mode});
    new_mode->on_enabled(false);
    m_context.hooks().run_hook(Hook::ModeChange, format("push:{}:{}", previous, new_mode->name()),
                               m_context);
}

void InputHandler::pop_mode(InputMode* mode)
{
    jex_assert(&current_mode() == mode);
    RefPtr<InputMode> keep_alive{mode};
    const String popped{mode->name()};
    mode->on_disabled(false);
    m_mode_stack.pop_back();
    current_mode().on_enabled(true);
    m_context.hooks().run_hook(Hook::ModeChange, format("pop:{}:{}", popped, current_mode().name()),
                               m_context);
}

void InputHandler::reset_normal_mode()
{
    while (m_mode_stack.size() > 1) pop_mode(&current_mode());
}

void InputHandler::handle_key(Key key, bool synthesized)
{
    if (not is_valid(key)) return;

    ++m_handle_key_level;
    auto end_key = on_scope_end(
        [this]
        {
            if (m_handle_key_level < m_recording_level)
            {
                write_to_debug_buffer("Macro recording started but not finished");
                m_recording_reg = 0;
                m_recording_level = -1;
            }
            --m_handle_key_level;
        });

    if (not synthesized) current_mode().on_raw_key();

    const KeymapMode keymap_mode = current_mode().keymap_mode();
    const auto* mapping = m_context.keymaps().get_mapping(key, keymap_mode);
    if (mapping and not m_context.keymaps_disabled())
    {
        const KeyList keys = mapping->keys;
        const int passes = mapping->atomic ? current_mode().take_pending_count() : 1;
        for (int pass = 0; pass < passes; ++pass)
        {
            for (Key k : keys)
            {
                record_key(k);
                RefPtr<InputMode> mode{&current_mode()};
                mode->handle_key(k);
            }
        }
    }
    else
    {
        record_key(key);
        RefPtr<InputMode> mode{&current_mode()};
        mode->handle_key(key);
    }
}

void InputHandler::paste(StringView content)
{
    RefPtr<InputMode> mode{&current_mode()};
    mode->paste(content);
}

void InputHandler::refresh_ifn()
{
    current_mode().refresh_ifn();
}

ModeInfo InputHandler::mode_info() const
{
    return current_mode().mode_info();
}

void InputHandler::insert(InsertMode mode, int count)
{
    RefPtr<InputMode> insert_mode{new InputModes::Insert(
        *this, mode, count, m_handle_key_level <= 1 ? &m_last_insert : nullptr)};
    push_mode(insert_mode.get());
}

void InputHandler::repeat_last_insert()
{
    if (m_last_insert.keys.empty()) return;
    if (not dynamic_cast<InputModes::Normal*>(&current_mode()) or m_last_insert.recording or
        m_last_insert.repeating)
        throw runtime_error("repeating last insert not available in this context");

    ScopedSetBool disable_hooks{m_context.hooks_disabled(), m_last_insert.disable_hooks};
    m_last_insert.repeating = true;
    auto end = on_scope_end([this] { m_last_insert.repeating = false; });

    RefPtr<InputMode> insert_mode{
        new InputModes::Insert(*this, m_last_insert.mode, m_last_insert.count, nullptr)};
    push_mode(insert_mode.get());
    const Vector<Key, MemoryDomain::Client> keys = m_last_insert.keys;
    for (Key key : keys) handle_key(key, true);
}

void InputHandler::on_next_key(StringView mode_name, KeymapMode keymap_mode,
                               InputModes::KeyCallback callback, Timer::Callback idle_callback)
{
    RefPtr<InputMode> mode{new InputModes::NextKey(*this, format("next-key[{}]", mode_name),
                                                   keymap_mode, std::move(callback),
                                                   std::move(idle_callback))};
    push_mode(mode.get());
}

void InputHandler::start_recording(char reg)
{
    m_recording_level = m_handle_key_level;
    m_recorded_keys.clear();
    m_recording_reg = reg;
}

void InputHandler::stop_recording()
{
    if (not m_recorded_keys.empty())
    {
        if (m_recording_level == m_handle_key_level) m_recorded_keys.pop_back();
        String keys;
        for (Key key : m_recorded_keys) keys += to_string(key);
        const String values[] = {std::move(keys)};
        RegisterManager::instance()[m_recording_reg].set(m_context, values, false);
    }
    m_recording_reg = 0;
    m_recording_level = -1;
}

void InputHandler::record_key(Key key)
{
    if (m_last_insert.recording and m_handle_key_level <= 1) m_last_insert.keys.push_back(key);
    if (m_recording_reg != 0 and m_recording_level == m_handle_key_level)
        m_recorded_keys.push_back(key);
}

void InputHandler::drop_last_recorded_key()
{
    if (m_last_insert.recording and m_handle_key_level <= 1 and not m_last_insert.keys.empty())
        m_last_insert.keys.pop_back();
    if (m_recording_reg != 0 and m_recording_level == m_handle_key_level and
        not m_recorded_keys.empty())
        m_recorded_keys.pop_back();
}

InputHandler::ScopedForceNormal::ScopedForceNormal(InputHandler& handler, NormalParams params)
    : m_handler{handler}
{
    if (handler.m_mode_stack.size() != 1)
    {
        RefPtr<InputMode> mode{new InputModes::Normal(handler)};
        handler.push_mode(mode.get());
        m_mode = mode.get();
    }
    static_cast<InputModes::Normal&>(handler.current_mode()).set_params(params);
}

InputHandler::ScopedForceNormal::~ScopedForceNormal()
{
    if (not m_mode) return;
    if (&m_handler.current_mode() == m_mode)
    {
        m_handler.pop_mode(m_mode);
        return;
    }
    auto& stack = m_handler.m_mode_stack;
    auto it = std::find_if(stack.begin(), stack.end(),
                           [this](const RefPtr<InputMode>& mode) { return mode.get() == m_mode; });
    if (it != stack.end()) stack.erase(it);
}

// --- help boxes and scrolling ----------------------------------------------

bool should_show_info(AutoInfo mask, const Context& context)
{
    return context.has_client() and (bool)(context.options()["autoinfo"].get<AutoInfo>() & mask);
}

bool show_auto_info_ifn(StringView, StringView, AutoInfo mask, const Context& context)
{
    if (not should_show_info(mask, context)) return false;
    return true;
}

void hide_auto_info_ifn(const Context& context, bool hide)
{
    if (hide and not context.has_client()) throw runtime_error("no client in context");
}

void scroll_window(Context& context, LineCount, OnHiddenCursor)
{
    if (not context.has_window()) throw runtime_error("no window in context");
}

} // namespace Jexmire
