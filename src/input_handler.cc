// The input handler and its modes: the mode stack, key mappings, macro and
// last-insertion recording, normal mode (counts, registers, the key table),
// next-key mode, insert mode, mouse handling, the prompt and its line editor.

#include "input_handler.hh"

#include "buffer.hh"
#include "command_manager.hh"
#include "completion.hh"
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
#include "utf8.hh"
#include "client.hh"
#include "window.hh"
#include "word_db.hh"

#include <chrono>

namespace Jexmire
{

namespace
{

// Draft contexts have no user waiting at them: the modes below test this to leave their idle and
// file check timers unarmed or without a callback.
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

// Logs the message, shows it in the status line, then runs the RuntimeError hook with the message
// as its parameter, so hooks run after the user interface has been told.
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
    // The main index is shown counted from one: three selections with the first as main give "3
    // sels (1)".
    if (selections.size() == 1) return format("{} sel", 1);
    return format("{} sels ({})", selections.size(), selections.main_index() + 1);
}

} // namespace

// --- InputMode -----------------------------------------------------------

Context& InputMode::context() const
{
    return m_input_handler.context();
}

// A mode counts as enabled while it is on top of the stack. One that is covered by a pushed mode
// is still alive but not enabled.
bool InputMode::enabled() const
{
    return &m_input_handler.current_mode() == this;
}

// on_key may pop this mode, which drops the reference held by the stack. The extra reference lets
// the rest of on_key go on using its members.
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

// Puts the whole content in front of each selection and then selects what was inserted. Errors,
// running out of memory included, end here in report_error and do not reach the caller.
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
                // The inserted range excludes its end while a selection includes its last
                // character, hence the step back. Empty content gives an empty range, and the
                // selection collapses onto its begin.
                set_range(sel, range.begin,
                          range.end > range.begin ? buffer.char_prev(range.end) : range.begin);
            });
    }
    catch (runtime_error& error)
    {
        report_error(context, error);
    }
    catch (const std::bad_alloc&)
    {
        report_error(context, runtime_error("out of memory"));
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
    // SingleCommand leaves the mode after one command. PopOnEnabled is the state it takes when
    // that command pushed another mode: this one cannot be popped from the middle of the stack, so
    // it waits until it is on top again.
    enum class State
    {
        Normal,
        SingleCommand,
        PopOnEnabled
    };

    // Both timers start at the latest possible date and wait for on_enabled to arm them. In a
    // draft context they also get an empty callback.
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
        // The mode pushed by the single command has ended, so this one goes too. The return must
        // follow at once, since pop_mode may have released the last reference to this object.
        if (m_state == State::PopOnEnabled)
        {
            pop_mode();
            return;
        }
        if (not is_draft(context()))
        {
            if (context().has_client()) context().client().check_if_buffer_needs_reloading();
            m_fs_check_timer.set_next_date(after_ms(get_fs_check_timeout(context())));
            m_idle_timer.set_next_date(after_ms(get_idle_timeout(context())));
        }
        // Coming back from a mode that the last command pushed ends the effect of the backslash
        // prefix. Inside on_key this is left to the scope guard there, which runs after the
        // NormalKey hook.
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
        // When another mode merely covers this one, hooks stay disabled, as the prefixed command
        // is still going on in the new mode. When this mode is popped for good its hold has to be
        // released here.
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

    // Hands over the count and clears it, so that the keys replayed by an atomic mapping do not
    // apply it a second time. No count gives 1. The pending register is kept.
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
        size_t hidden = 0;
        if (context.has_window())
        {
            // A cursor without a display position in the window counts as hidden. The text then
            // reads "1 sel (hidden)" or, for five selections with three out of view, "5 sels (2)
            // (3 hidden)".
            for (const Selection& sel : selections)
                hidden += not context.window().display_coord(sel.cursor());
        }
        String count_text = selection_count_text(selections);
        if (selections.size() == 1 and hidden != 0)
            count_text += " (hidden)";
        else if (hidden != 0)
            count_text += format(" ({} hidden)", hidden);
        atoms.push_back(info_atom(context, std::move(count_text)));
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
        // The hook commands may pop this mode, so it is kept alive until the callback returns.
        RefPtr<InputMode> keep_alive{this};
        if (context().has_client()) context().client().clear_pending();
        context().hooks().run_hook(Hook::NormalIdle, "", context());
    }

    void on_fs_check()
    {
        if (context().has_client()) context().client().check_if_buffer_needs_reloading();
        // Arms itself again, so the check repeats for as long as nothing disables the timer. The
        // idle callback does not do this.
        m_fs_check_timer.set_next_date(after_ms(get_fs_check_timeout(context())));
    }

    // Zero in either field means that no count or no register has been given.
    NormalParams m_params{0, 0};
    // True while this mode holds one set() on the context's hooks_disabled. Whoever clears it must
    // also call unset() once, or hooks would stay off.
    bool m_hooks_disabled = false;
    // Nested, because a command may replay keys and enter on_key of the same mode again. The flag
    // then holds until the outermost call ends.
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

// Waits for a register name; `func` gets the mode and the name's code point,
// unless the key types none or is Escape.
template <typename Func>
void on_register_name(InputMode& mode, StringView title, Func func)
{
    // Captured by the callback below, so the mode outlives the wait for the next key even if it
    // has been removed from the stack by then.
    RefPtr<InputMode> self{&mode};
    on_next_key_with_autoinfo(
        mode.context(), "register", KeymapMode::None,
        [self, func](Key key, Context& context)
        {
            const auto cp = key.codepoint();
            if (not cp or key == Key{Key::Escape}) return;
            func(*self, *cp, context);
        },
        title.str(), register_help.str());
}

// Sorts the key into mouse event, count digit, count correction, backslash prefix, register prefix
// or command. The first five only gather state in the mode, apart from what the mouse does. A
// command consumes that state. Unless an error leaves first, the NormalKey hook then runs for the
// key, whichever kind it was.
void Normal::on_key(Key key)
{
    ScopedSetBool in_on_key{m_in_on_key};
    Context& context = this->context();
    const bool transient = is_draft(context);
    bool should_clear = false;
    bool do_restore_hooks = false;
    // Runs when on_key is left, after the NormalKey hook, so the prefix covers that hook as well.
    // Digits and register names do not set do_restore_hooks, so hooks stay off until a command has
    // been reached. If the command left another mode on top, on_enabled restores them later.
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
        // Computed in a wider type so that the overflow is seen before it is stored: 214748364
        // followed by 8 would be 2147483648, one above the largest int, and the old count is kept.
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
        // A second backslash changes nothing, so there is one set() to be matched by one unset().
        if (not m_hooks_disabled)
        {
            m_hooks_disabled = true;
            context.hooks_disabled().set();
        }
    }
    else if (key == Key{'"'})
    {
        on_register_name(*this, "enter target register",
                         [](InputMode& self, Codepoint cp, Context& context)
                         {
                             // The register is stored in a char, so names beyond ASCII are
                             // refused. The cast holds because the mode handed in is the one that
                             // asked for the key.
                             if (cp <= 127)
                                 static_cast<Normal&>(self).m_params.reg = (char)cp;
                             else
                                 context.print_status(
                                     {format("invalid register '{}'", String{cp, CharCount{1}}),
                                      context.faces()["Error"]});
                         });
    }
    else
    {
        // Codes from 127 to 255 are read as Alt with the low seven bits: 233 becomes Alt with 105,
        // the letter i. The rewritten key is also the one reported to the NormalKey hook.
        if (key.key >= 127 and key.key <= 255)
            key = Key{Key::Modifiers::Alt, key.key & 0x7F};

        // A guard, so it also acts when the command throws or when the key has no command: a
        // single-command mode ends in those cases too.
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

        // Copied and cleared before the command runs, since the command may send keys to this same
        // mode, and an error must not leave an old count for the next key. A key without a command
        // drops the count as well.
        const NormalParams params = m_params;
        m_params = {0, 0};
        if (auto command = get_normal_command(key))
        {
            show_auto_info_ifn(to_string(key), command->docstring, AutoInfo::Normal, context);
            command->func(context, params);
        }
    }

    // The command may have popped this mode. Its members are still usable because handle_key holds
    // a reference, but the idle timer below is armed only if the mode is still on top.
    context.hooks().run_hook(Hook::NormalKey, to_string(key), context);
    if (should_clear and not is_draft(context) and context.has_client())
        context.client().schedule_clear();
    if (enabled() and not transient) m_idle_timer.set_next_date(after_ms(get_idle_timeout(context)));
}

// --- next-key mode ---------------------------------------------------------

class NextKey : public InputMode
{
public:
    // The idle timer is armed on construction. What happens when no key arrives in time is up to
    // the callback given by the caller.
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
        // Popping enables the mode below, and normal mode then drops its own hold on disabled
        // hooks. This second hold keeps them disabled while the callback handles the key.
        ScopedSetBool disable_hooks{context.hooks_disabled(), (bool)context.hooks_disabled()};
        // Popped before the callback so that the callback finds the mode that asked on top and may
        // push modes itself. m_callback is still valid since handle_key keeps this object alive.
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
    // Makes the whole entry into insert mode: takes the edition scopes, notes how the insertion
    // began so that it can be repeated, and places the selections. The caller pushes the mode
    // afterwards.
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
        // Comes before the record of the last insertion is cleared, so a refused insertion leaves
        // the previous one available for repeating. The members built so far are released by their
        // destructors.
        context().buffer().throw_if_read_only();
        // Null for a replayed insertion and for one started from nested keys. Neither may
        // overwrite the record of what the user typed.
        if (m_last_insert)
        {
            // From here record_key collects the keys typed at the outer level. on_disabled unsets
            // it when the mode is popped. The key that started the insertion was offered for
            // recording earlier and is therefore not in the list.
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
        // A mode pushed on top, such as the wait for a register name, interrupts the insertion
        // without ending it, so recording and the cursor are left as they are.
        if (from_push) return;
        if (m_last_insert) m_last_insert->recording.unset();
        // Appending keeps the cursor one character past the selection. Stepping back makes the
        // selection end on the last character again. A cursor that is not beyond its anchor stays,
        // so the selection does not turn around.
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
        // A candidate under selection is settled first, so the pasted text is added after it and
        // not taken as part of the completion.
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
        // The InsertIdle hook may run commands that end the insertion, so the mode is kept alive.
        // Completions are updated before that hook runs.
        RefPtr<InputMode> keep_alive{this};
        if (context().has_client()) context().client().clear_pending();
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
                // With two strings and three selections the third one gets the second string
                // again. At least one string is required.
                const String& text = strings[std::min(index, strings.size() - 1)];
                // Qualified because the insert members of this class hide the function of the same
                // name in the namespace.
                Jexmire::insert(buffer, sel, sel.cursor(), text);
            });
    }

    // Used for typed characters. The InsertChar hook runs once per character, not per selection,
    // and after the text is in the buffer. Pasted text and register contents use the other
    // overload and do not run it.
    void insert(Codepoint c)
    {
        const String text{c, CharCount{1}};
        insert(ConstArrayView<String>{text});
        context().hooks().run_hook(Hook::InsertChar, text, context());
    }

    // The new list carries the buffer's current timestamp, so the positions passed in must already
    // take account of the changes made to the buffer.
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

    // These two scopes last as long as the mode, so they span the whole insertion. Declared first,
    // they are destroyed last, after the completer.
    ScopedEdition m_edition;
    ScopedSelectionEdition m_selection_edition;
    InsertCompleter m_completer;
    InputHandler::Insertion* m_last_insert;
    const bool m_restore_cursor;
    // Starts from the autocomplete option and is toggled with Ctrl-o for this insertion alone. The
    // option itself is not changed.
    bool m_auto_complete;
    Timer m_idle_timer;
    MouseHandler m_mouse_handler;
    // Takes its own hold if hooks were disabled when the mode was created, so they stay disabled
    // for the whole insertion even after normal mode has released its hold.
    ScopedSetBool m_disable_hooks;
};

// Turns the selections into the cursors where text will go. The cases that leave through the end
// of the function change the selections in place. Replace and the two open-line cases return early
// because their list is settled in another way.
void Insert::prepare(InsertMode mode, int count)
{
    Buffer& buffer = context().buffer();
    SelectionList& selections = context().selections();
    const size_t main = selections.main_index();

    // The list is rewritten in place (copying a million selections with their
    // captures costs more than the rest of the preparation) and then stamped
    // as right for the buffer as it is now.
    switch (mode)
    {
    case InsertMode::Insert:
        for (Selection& sel : selections)
        {
            // Both ends are read before either is written, since min() and max() are worked out
            // from the anchor and the cursor. The cursor goes to the front, so the text is typed
            // before the selection.
            const BufferCoord min = sel.min(), max = sel.max();
            sel.anchor() = max;
            sel.cursor() = BufferCoordAndTarget{min};
        }
        break;
    case InsertMode::Append:
    {
        bool at_end = false;
        for (Selection& sel : selections)
        {
            const BufferCoord min = sel.min(), max = sel.max();
            sel.anchor() = min;
            // Text is typed at the cursor, so it has to stand one character after the selection.
            // on_disabled takes that step back.
            sel.cursor() = BufferCoordAndTarget{buffer.char_next(max)};
            at_end |= buffer.is_end(sel.cursor());
        }
        // The cursor needs a line to stand on when the selection reached the end of the buffer.
        // One newline is enough for however many selections are there, and as it is added at the
        // end, the positions set above stay right.
        if (at_end) buffer.insert(buffer.end_coord(), "\n");
        break;
    }
    case InsertMode::Replace:
        // Returns before the common tail, so the list keeps the timestamp and the main index that
        // erase() left.
        selections.erase();
        return;
    case InsertMode::InsertAtLineBegin:
        for (Selection& sel : selections)
        {
            const LineCount line = sel.min().line;
            const StringView text = buffer[line];
            ByteCount column = 0;
            while (column < text.length() and (text[column] == ' ' or text[column] == '\t'))
                ++column;
            // The scan stopped at the newline, so the line is blank and the cursor goes to its
            // start. For four spaces and a newline the length is 5 and the scan stops at 4, giving
            // column 0. With a letter after two spaces it stays at 2.
            if (column == text.length() - 1) column = 0;
            sel = Selection{BufferCoord{line, column}};
        }
        break;
    case InsertMode::AppendAtLineEnd:
        for (Selection& sel : selections)
        {
            const LineCount line = sel.max().line;
            // The last byte of a line is its newline, and typing there adds to the end of the
            // text: "abc" with its newline has length 4, so the cursor goes to column 3, after the
            // c.
            sel = Selection{BufferCoord{line, buffer[line].length() - 1}};
        }
        break;
    case InsertMode::OpenLineBelow:
    case InsertMode::OpenLineAbove:
    {
        const bool below = mode == InsertMode::OpenLineBelow;
        // A count of zero still opens one line.
        const int n = std::max(count, 1);
        const String newlines{U'\n', CharCount{n}};
        int inserted = 0;
        SelectionList::Selections opened;
        opened.reserve(selections.size() * (size_t)n);
        for (const Selection& sel : selections)
        {
            const LineCount line =
                below ? sel.max().line + 1 + inserted : sel.min().line + inserted;
            buffer.insert({line, 0}, newlines);
            for (int i = 0; i < n; ++i) opened.push_back(Selection{BufferCoord{line + i, 0}});
            inserted += n;
        }
        // The main selection becomes the last line opened for the old main one: with index 1 and
        // two lines each, (1 + 1) * 2 - 1 = 3, the fourth entry.
        set_selections(std::move(opened), (main + 1) * n - 1);
        // Runs once for the whole operation, and after the selections are in place, so hook
        // commands such as indentation work on the new lines.
        context().hooks().run_hook(Hook::InsertChar, "\n", context());
        return;
    }
    }
    selections.force_timestamp(buffer.timestamp());
    selections.set_main_index(main);
}

// Erases through a list of its own, so the context's selections are not what gets erased. An empty
// list returns early, which happens when the one cursor stands at the start of the buffer and
// Backspace is typed.
void Insert::erase_at(SelectionList::Selections one_char_selections)
{
    if (one_char_selections.empty()) return;
    Buffer& buffer = context().buffer();
    SelectionList erased{buffer, std::move(one_char_selections), buffer.timestamp()};
    erased.erase();
}

// Moves by lines if lines is not zero and by characters otherwise, so the two are never combined.
// Selections collapse to their cursor.
void Insert::move(LineCount lines, CharCount chars)
{
    const ColumnCount tabstop = context().options()["tabstop"].get<int>();
    Buffer& buffer = context().buffer();
    SelectionList& selections = context().selections();
    for (Selection& sel : selections)
    {
        // The vertical move is given the cursor with its target column and the tab width, so that
        // the column can be kept across shorter lines. A horizontal move starts a new target.
        BufferCoordAndTarget pos = lines != 0
                                       ? buffer.offset_coord(sel.cursor(), lines, tabstop)
                                       : BufferCoordAndTarget{buffer.offset_coord(sel.cursor(), chars)};
        sel.anchor() = pos;
        sel.cursor() = pos;
    }
    // Cursors may meet, for example when several reach the start of the buffer. Merging them
    // prevents typed text from being inserted twice at the same place.
    selections.sort_and_merge_overlapping();
}

// Handles the key in one branch and then, except after Alt-;, runs the InsertKey hook for it. Keys
// that manage completion themselves clear update_completions, so the idle timer is not pushed back
// by them.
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
        // The mode is popped here but the function goes on: the InsertKey hook also runs for the
        // key that ends the insertion. The enabled() test below then keeps the timer of the popped
        // mode off.
        m_completer.reset();
        pop_mode();
    }
    else if (key == Key{Key::Backspace} or key == Key{Key::Modifiers::Shift, Key::Backspace})
    {
        SelectionList::Selections before;
        Optional<String> deleted;
        SelectionList& selections = context.selections();
        // Positions are gathered for every cursor before anything is erased, as the first erasure
        // would shift the ones behind it. A cursor at the start of the buffer has nothing before
        // it and is passed over.
        for (const Selection& sel : selections)
        {
            if (sel.cursor() == BufferCoord{0, 0}) continue;
            before.push_back(Selection{buffer.char_prev(sel.cursor())});
        }
        const BufferCoord main_cursor = selections.main().cursor();
        // Read before the erasure, while the character still exists. The InsertDelete hook
        // receives the character of the main selection only and does not run when that one is at
        // the start of the buffer.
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
        // The text comes later, from the callback, once the register name has been typed. The
        // next-key mode is on top by the time the rest of this function runs.
        update_completions = false;
        on_register_name(*this, "enter register name",
                         [](InputMode& self, Codepoint cp, Context& context) {
                             static_cast<Insert&>(self).insert(
                                 RegisterManager::instance()[cp].get(context));
                         });
    }
    else if (key == ctrl(Key{'n'}) or key == ctrl(Key{'p'}) or
             key.modifiers == Key::Modifiers::MenuSelect)
    {
        update_completions = false;
        // Recording Ctrl-n would make a replay depend on the candidates offered at that time. The
        // key is taken back and the completer is given record_key to put other keys in its place.
        drop_last_recorded_key();
        const bool menu = key.modifiers == Key::Modifiers::MenuSelect;
        // A menu selection carries the index of the entry in the key code and is passed as
        // absolute. Ctrl-n and Ctrl-p pass steps of 1 and -1, marked as relative by the second
        // argument.
        const int index = menu ? (int)key.key : key == ctrl(Key{'n'}) ? 1 : -1;
        m_completer.select(index, not menu, [this](Key key) { record_key(key); });
    }
    else if (key == ctrl(Key{'x'}))
    {
        update_completions = false;
        // The callback runs after on_key has returned, so it holds a reference to the mode instead
        // of a bare pointer.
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
        // The list on display is dropped in both directions. When completion has just been turned
        // on, the idle timer armed at the end of this function brings the new one.
        m_auto_complete = not m_auto_complete;
        m_completer.reset();
    }
    else if (key == ctrl(Key{'u'}))
    {
        // Closes the undo group in the middle of the insertion, so the text typed so far can be
        // undone apart from what follows.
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
                // Control keys are turned into control characters here, so Ctrl-a inserts the
                // character 1. A key that gives none inserts nothing.
                auto cp = get_raw_codepoint(key);
                if (not cp) return;
                Insert& insert_mode = static_cast<Insert&>(*self);
                insert_mode.insert(*cp);
                // on_key has already reported the Ctrl-v itself, so the key typed after it needs
                // its own InsertKey run here. The same goes for the timer, which on_key left alone
                // for this case.
                context.hooks().run_hook(Hook::InsertKey, to_string(key), context);
                if (insert_mode.enabled() and not transient)
                    insert_mode.m_idle_timer.set_next_date(after_ms(get_idle_timeout(context)));
            },
            "raw insert", "enter key to insert");
    }
    else if (key == alt(Key{';'}))
    {
        // Gives one normal mode command and then comes back. The early return leaves out the
        // InsertKey hook, and the timer is armed by on_enabled when the pushed mode ends.
        push_mode(new Normal(input_handler(), true));
        return;
    }

    context.hooks().run_hook(Hook::InsertKey, to_string(key), context);
    if (moved) context.hooks().run_hook(Hook::InsertMove, to_string(key), context);
    if (update_completions and enabled() and not transient)
        m_idle_timer.set_next_date(after_ms(get_idle_timeout(context)));
}

// --- mouse -----------------------------------------------------------------

bool MouseHandler::handle_key(Key key, Context& context)
{
    using Modifiers = Key::Modifiers;
    // Without a window there are no positions to map to the buffer. The key is reported as not
    // handled and goes through the mode's other branches.
    if (not context.has_window()) return false;

    const auto outside = [&]
    {
        // Keeps the view where the user put it rather than on the cursor.
        context.ensure_cursor_visible = false;
        return true;
    };
    Buffer& buffer = context.buffer();
    // Empty if the coordinates are not over a position in the buffer. The button and drag cases
    // then change no selection and end in outside().
    const Optional<BufferCoord> pos = context.window().buffer_coord(key.coord());
    const bool with_control = (bool)(key.modifiers & Modifiers::Control);
    // Replaces the main selection and then merges, so it may swallow others that it now overlaps.
    auto set_main = [&](BufferCoord anchor, BufferCoord cursor)
    {
        SelectionList& selections = context.selections();
        selections.main() = Selection{anchor, cursor};
        selections.sort_and_merge_overlapping();
    };

    // Leaves just the bits that tell the kind of event, so a held Control or the button number
    // does not disturb the switch. Window resizes and menu selections match no case and return
    // false, for the mode to handle.
    const auto kind = key.modifiers & (Modifiers::MousePress | Modifiers::MouseRelease |
                                       Modifiers::MousePos | Modifiers::Scroll |
                                       Modifiers::Resize | Modifiers::MenuSelect);
    switch (kind)
    {
    case Modifiers::MousePress:
        switch (key.mouse_button())
        {
        case Key::MouseButton::Left:
        {
            // Two steps on purpose: reset(new ...) by itself would open the new selection edition
            // before the old one is closed.
            m_dragging.reset();
            m_dragging.reset(new ScopedSelectionEdition{context});
            if (not pos) return outside();
            m_anchor = *pos;
            // A plain click starts over with one selection. With Control the click adds a
            // selection to those that exist.
            if (not with_control)
                context.selections_write_only() = SelectionList{buffer, Selection{m_anchor}};
            else
            {
                SelectionList& selections = context.selections();
                selections.push_back(Selection{m_anchor});
                selections.sort_and_merge_overlapping();
            }
            return true;
        }
        case Key::MouseButton::Right:
        {
            // The right button extends instead of starting a drag: the anchor stays and the cursor
            // moves to the click. With Control the anchor comes from the first selection and the
            // others are dropped.
            m_dragging.reset();
            if (not pos) return outside();
            ScopedSelectionEdition edition{context};
            SelectionList& selections = context.selections();
            if (with_control)
            {
                // Copied before the assignment, which replaces the list the anchor belongs to.
                const BufferCoord anchor = selections[0].anchor();
                selections = SelectionList{buffer, Selection{anchor, *pos}};
            }
            else
                set_main(selections.main().anchor(), *pos);
            return true;
        }
        case Key::MouseButton::Middle:
            return true;
        }
        return true;
    case Modifiers::MousePos:
        if (not m_dragging or not pos) return outside();
        // The buffer may have changed since the button went down, so the remembered anchor is
        // brought back into it before use.
        set_main(buffer.clamp(m_anchor), *pos);
        return true;
    case Modifiers::MouseRelease:
        if (not m_dragging or not pos) return outside();
        set_main(buffer.clamp(m_anchor), *pos);
        m_dragging.reset();
        return true;
    case Modifiers::Scroll:
        // During a drag the cursor follows the view, which extends the selection beyond what fits
        // in the window. Otherwise the wheel moves the view and leaves the selections alone.
        scroll_window(context, key.scroll_amount(),
                      m_dragging ? OnHiddenCursor::MoveCursor : OnHiddenCursor::PreserveSelections);
        return true;
    default:
        return false;
    }
}

// --- prompt mode -----------------------------------------------------------

namespace
{

// The code-point index of byte offset `pos` in `line`.
CharCount char_index(StringView line, ByteCount pos)
{
    // The offset is limited to the line first, so a completer's start that lies outside the text
    // gives one of its ends.
    return utf8::distance(line.begin(), line.begin() + (int)std::clamp(pos, ByteCount{0}, line.length()));
}

} // namespace

class Prompt : public InputMode
{
public:
    Prompt(InputHandler& input_handler, StringView prompt, String initstr, String emptystr,
           Face face, PromptFlags flags, char history_register, PromptCompleter completer,
           PromptCallback callback)
        : InputMode(input_handler), m_callback(std::move(callback)),
          m_completer(std::move(completer)), m_prompt(prompt.str()), m_prompt_face(face),
          m_empty_text(std::move(emptystr)), m_line_editor{context().faces(false)},
          m_flags(flags), m_history{RegisterManager::instance()[history_register]},
          m_auto_complete{(bool)(context().options()["autocomplete"].get<AutoComplete>() &
                                 AutoComplete::Prompt)},
          m_idle_timer{TimePoint::max(),
                       context().flags() & Context::Flags::Draft
                           ? Timer::Callback{}
                           : Timer::Callback{[this](Timer&) { on_idle(); }}}
    {
        // Puts the cursor after the initial text, ready to be continued.
        m_line_editor.reset(std::move(initstr), m_empty_text);
    }

    // Keys that end the prompt or push another mode return early. The others meet at changed(),
    // which redraws and arms the idle timer. refresh tells whether the completions have to be
    // computed anew: it is cleared by keys that leave the list valid or deal with it themselves.
    void on_key(Key key) override
    {
        using Mod = Key::Modifiers;
        const bool line_empty = m_line_editor.line().empty();
        bool refresh = true;

        if (key == Key::Return)
        {
            // A completion that asks for it is taken over by Return alone, without the user having
            // selected it.
            insert_first_candidate_ifn();
            end_prompt(PromptEvent::Validate, true);
            return;
        }
        if (key == Key::Escape or key == Key{Mod::Control, 'c'})
        {
            end_prompt(PromptEvent::Abort, true);
            return;
        }
        // Backspace on an empty line leaves the prompt. The emptiness was noted before the key was
        // handled, so deleting the last character does not do it, but the next Backspace does.
        if (line_empty and (key == Key::Backspace or key == Key{Mod::Shift, Key::Backspace} or
                            key == Key{Mod::Control, 'h'}))
        {
            end_prompt(PromptEvent::Abort, false);
            return;
        }
        if (key == Key{Mod::Control, 'r'})
        {
            insert_register();
            // The text arrives later through the callback, which marks the line as changed.
            // Redrawing puts the prompt back into the status line for the wait.
            display();
            return;
        }
        if (key == Key{Mod::Control, 'v'})
        {
            insert_raw_key();
            display();
            return;
        }
        if (key == Key::Up or key == Key{Mod::Control, 'p'})
            history_older();
        else if (key == Key::Down or key == Key{Mod::Control, 'n'})
            refresh = history_newer();
        else if (key.modifiers == Mod::MenuSelect or key == Key::Tab or
                 key == Key{Mod::Shift, Key::Tab})
        {
            if (not select_candidate(key)) return;
            // The list must survive while the user cycles through it. Computing it again from the
            // inserted candidate would narrow it to that one.
            refresh = false;
        }
        else if (key == Key{Mod::Control, 'x'})
        {
            choose_explicit_completer();
            refresh = false;
        }
        else if (key == Key{Mod::Control, 'o'})
        {
            toggle_auto_complete();
            refresh = false;
        }
        else if (key == Key{Mod::Alt, '!'})
        {
            try
            {
                // The expansion replaces the line on success. An error is shown in the status line
                // and the text stays as typed.
                m_line_editor.reset(expand(m_line_editor.line(), context(), ShellContext{}),
                                    m_empty_text);
            }
            catch (runtime_error& error)
            {
                context().print_status(DisplayLine{error.what().str(), context().faces()["Error"]});
                return;
            }
            refresh = false;
        }
        else if (key == Key{Mod::Alt, ';'})
        {
            push_mode(new InputModes::Normal(context().input_handler(), true));
            return;
        }
        else
        {
            // A space ends the word, so a pending first candidate is put in before it. Inside
            // quotes a space can belong to the word, and nothing is taken over.
            if ((key == Key::Space or key == Key{Mod::Shift, Key::Space}) and
                not(m_completions.flags & Completions::Flags::Quoted))
                insert_first_candidate_ifn();
            m_line_editor.handle_key(key);
            // The candidates were made for the line as it was before this key. They are computed
            // again on the idle timer, not here, which keeps fast typing cheap.
            clear_completions();
        }

        if (refresh) m_refresh_completion_pending = true;
        changed();
    }

    void paste(StringView content) override
    {
        m_line_editor.insert(content);
        clear_completions();
        m_refresh_completion_pending = true;
        display();
        m_line_changed = true;
        arm_idle_timer();
    }

    // Called by handle_key for keys that are not synthesized. A prompt filled by replayed keys
    // therefore stays out of the history.
    void on_raw_key() override { m_was_interactive = true; }

    void on_enabled(bool from_pop) override
    {
        display();
        // on_disabled hid the menu when another mode was pushed. Coming back shows the same
        // candidates again with the same entry selected.
        if (from_pop and context().has_client() and not m_completions.candidates.empty())
        {
            show_completions();
            if (m_current_completion != -1)
                menu_select(m_current_completion);
            else if (m_completions.flags & Completions::Flags::Menu)
                menu_select(0);
        }
        arm_idle_timer();
    }

    void on_disabled(bool from_push) override
    {
        // A prompt that is merely covered leaves its line on the screen.
        if (not from_push) context().print_status(DisplayLine{});
        m_idle_timer.disable();
        menu_hide();
    }

    void refresh_ifn() override
    {
        // Refreshing would take away a candidate the user has cycled to. The last entry does not
        // count if it is the user's own text, which refresh_completions appends and selects by
        // itself.
        const bool explicit_selection =
            m_current_completion != -1 and
            (not m_prefix_in_completions or
             m_current_completion != (int)m_completions.candidates.size() - 1);
        if (explicit_selection or not enabled() or
            (context().flags() & Context::Flags::Draft))
            return;
        const TimePoint date = Clock::now() + std::chrono::milliseconds{get_idle_timeout(context())};
        // The timer may be brought forward but not pushed back, so frequent calls cannot keep
        // postponing the refresh.
        if (date < m_idle_timer.next_date()) m_idle_timer.set_next_date(date);
        m_refresh_completion_pending = true;
    }

    ModeInfo mode_info() const override
    {
        return {DisplayLine{"prompt", context().faces()["StatusLineMode"]}, {}};
    }

    KeymapMode keymap_mode() const override { return KeymapMode::Prompt; }
    StringView name() const override { return "prompt"; }

    void set_prompt_face(Face face)
    {
        if (face == m_prompt_face) return;
        m_prompt_face = face;
        display();
    }

private:
    // The common tail of every key that may change the line.
    void changed()
    {
        display();
        m_line_changed = true;
        // The key may have pushed a mode, as Ctrl-x does, and the timer was then disabled.
        // on_enabled arms it when the prompt is on top again.
        if (enabled()) arm_idle_timer();
    }

    void arm_idle_timer()
    {
        // The Change event comes from the idle callback alone, so a prompt in a draft context
        // gives its callback nothing but the final Validate or Abort.
        if (context().flags() & Context::Flags::Draft) return;
        m_idle_timer.set_next_date(Clock::now() +
                                   std::chrono::milliseconds{get_idle_timeout(context())});
    }

    void on_idle()
    {
        RefPtr<InputMode> keep_alive{this};
        // Completions come before the Change callback, which is therefore called once typing
        // pauses and not for each key. The mode is kept alive because both the callback and the
        // hook may end it.
        if (m_auto_complete and m_refresh_completion_pending) refresh_completions();
        if (m_line_changed)
        {
            m_callback(m_line_editor.line(), PromptEvent::Change, context());
            m_line_changed = false;
        }
        context().hooks().run_hook(Hook::PromptIdle, "", context());
    }

    // Saves the history, clears the screen, pops the mode and then reports the event. By that time
    // the mode below is on top, so the callback can run commands or open a new prompt.
    void end_prompt(PromptEvent event, bool record)
    {
        if (record) record_history();
        context().print_status(DisplayLine{});
        menu_hide();

        Context& ctx = context();
        // Popping lets normal mode give up its hold on disabled hooks. This extra hold carries the
        // disabled state over into the callback and is released after it, also on an error.
        const bool hooks_were_disabled = (bool)ctx.hooks_disabled();
        if (hooks_were_disabled) ctx.hooks_disabled().set();
        auto restore_hooks = on_scope_end([&] {
            if (hooks_were_disabled) ctx.hooks_disabled().unset();
        });
        // The callback may push modes or outlive this mode's place on the
        // stack: it is moved out first, the line copied.
        const String line = m_line_editor.line();
        PromptCallback callback = std::move(m_callback);
        pop_mode();
        callback(line, event, ctx);
    }

    void record_history()
    {
        const String& line = m_line_editor.line();
        if (line.empty() or not m_was_interactive) return;
        // With this flag a line that starts with a blank is left out of the history. The emptiness
        // test above makes reading its first byte valid.
        if ((m_flags & PromptFlags::DropHistoryEntriesWithBlankPrefix) and
            (line[ByteCount{0}] == '\t' or line[ByteCount{0}] == '\f' or line[ByteCount{0}] == ' '))
            return;
        m_history.set(context(), ConstArrayView<String>{line}, false);
    }

    // Index -1 stands for the user's own line and higher indices lie further back. Browsing steps
    // through the entries that start with the text typed before it began: with "w" typed and the
    // history "quit", "write", "w", the first step goes to index 1 and the second to index 2. If
    // nothing matches, the line stays.
    void history_older()
    {
        const auto history = m_history.get(context());
        const int size = (int)history.size();
        // The register may have become shorter since the last step. An empty history gives -1, as
        // if browsing had not begun.
        m_current_history = std::min(size - 1, m_current_history);
        if (m_current_history == -1) m_prefix = m_line_editor.line();
        for (int index = m_current_history + 1; index < size; ++index)
        {
            if (history[index].starts_with(m_prefix))
            {
                m_current_history = index;
                m_line_editor.reset(history[index], m_empty_text);
                break;
            }
        }
        clear_completions();
    }

    // False when browsing had not started: nothing changed.
    bool history_newer()
    {
        const auto history = m_history.get(context());
        const int size = (int)history.size();
        m_current_history = std::min(size - 1, m_current_history);
        if (m_current_history < 0) return false;
        for (int index = m_current_history - 1; index >= 0; --index)
        {
            if (history[index].starts_with(m_prefix))
            {
                m_current_history = index;
                m_line_editor.reset(history[index], m_empty_text);
                clear_completions();
                return true;
            }
        }
        // There is no newer match left, so the line goes back to what was typed before browsing.
        m_current_history = -1;
        m_line_editor.reset(m_prefix, m_empty_text);
        clear_completions();
        return true;
    }

    void insert_register()
    {
        // The pushed mode is popped before the callback runs, which arms the prompt's idle timer
        // through on_enabled. Setting the two flags is therefore enough to have the inserted text
        // reported and completed.
        on_next_key_with_autoinfo(
            context(), "register", KeymapMode::None,
            [this](Key key, Context& ctx) {
                // Alt inserts the register's values joined with spaces instead of the main
                // selection's value, and Control quotes them. Both modifiers are then removed,
                // because the code point of the bare key is the register name.
                const bool joined = (bool)(key.modifiers & Key::Modifiers::Alt);
                const bool quoted = (bool)(key.modifiers & Key::Modifiers::Control);
                key.modifiers &= ~(Key::Modifiers::Alt | Key::Modifiers::Control);
                const auto cp = key.codepoint();
                if (not cp or key == Key::Escape) return;

                String text;
                if (not joined)
                {
                    String name;
                    utf8::dump(std::back_inserter(name), *cp);
                    const StringView value = ctx.main_sel_register_value(name);
                    text = quoted ? quote(value) : value.str();
                }
                else
                {
                    for (auto& value : RegisterManager::instance()[*cp].get(ctx))
                    {
                        if (not text.empty()) text += ' ';
                        text += quoted ? quote(value) : value;
                    }
                }
                m_line_editor.insert(text);
                display();
                m_line_changed = true;
                m_refresh_completion_pending = true;
            },
            "enter register name", register_help.str());
    }

    void insert_raw_key()
    {
        on_next_key_with_autoinfo(
            context(), "raw-key", KeymapMode::None,
            [this](Key key, Context&) {
                Optional<Codepoint> cp = key.codepoint();
                if (not cp and key.modifiers == Key::Modifiers::Control)
                {
                    Codepoint c = key.key;
                    // Letters are folded to upper case so that they fall into the range 0x40 to
                    // 0x5F, and 64 is taken off: Ctrl-i becomes I, 73, and then 9, a tab.
                    if (c >= 'a' and c <= 'z') c = c - 'a' + 'A';
                    if (c >= 0x40 and c <= 0x5F) cp = c - 64;
                }
                if (not cp) return;
                m_line_editor.insert(*cp);
                display();
                m_line_changed = true;
                m_refresh_completion_pending = true;
            },
            "raw insert", "enter key to insert");
    }

    // ---- completion ----

    void clear_completions()
    {
        // Start and flags of the last result are left in place. Their users have to look at the
        // candidates as well.
        m_current_completion = -1;
        m_completions.candidates.clear();
    }

    void refresh_completions()
    {
        // Cleared before the completer runs, so one that throws is not tried again until the line
        // changes.
        m_refresh_completion_pending = false;
        auto& completer = m_explicit_completer ? m_explicit_completer : m_completer;
        if (not completer) return;
        m_current_completion = -1;
        try
        {
            const String& line = m_line_editor.line();
            const CharCount cursor = m_line_editor.cursor_pos();
            // The editor counts the cursor in code points while completers work with byte offsets.
            const ByteCount byte_cursor =
                (int)(utf8::advance(line.begin(), line.end(), cursor) - line.begin());
            m_completions = completer(context(), line, byte_cursor);
            // Without a client the result is still stored, so candidates can be selected by
            // replayed keys, but nothing is drawn.
            if (not context().has_client()) return;
            if (m_completions.candidates.empty())
            {
                menu_hide();
                return;
            }
            show_completions();
            if (m_completions.flags & Completions::Flags::Menu) menu_select(0);

            // The offsets come from the completer and are fitted to the line: a start outside is
            // clamped, and an end that makes no sense gives the text up to the end of the line.
            const ByteCount start = std::clamp(m_completions.start, ByteCount{0}, line.length());
            const ByteCount end = m_completions.end;
            const StringView token = end > line.length() or end < start
                                         ? line.substr(start)
                                         : line.substr(start, end - start);
            const auto& candidates = m_completions.candidates;
            if (not(m_completions.flags & Completions::Flags::Menu) and
                std::find(candidates.begin(), candidates.end(), token) == candidates.end())
            {
                // The typed text becomes the last candidate, so cycling passes through it and the
                // user can get back to it. With three candidates it gets index 3, from where Tab
                // goes on to 0 and Shift-Tab to 2. The menu is already on display by now and does
                // not list it.
                m_current_completion = (int)candidates.size();
                m_completions.candidates.push_back(token.str());
                m_prefix_in_completions = true;
            }
            else
                m_prefix_in_completions = false;
        }
        catch (runtime_error&)
        {
        }
    }

    // False when the key only showed the candidates.
    bool select_candidate(Key key)
    {
        // A key typed just before Tab may not have reached the idle timer yet, and the old list
        // would not fit the line.
        if (m_auto_complete and m_refresh_completion_pending) refresh_completions();
        auto& candidates = m_completions.candidates;
        if (candidates.empty())
        {
            refresh_completions();
            const int count = (int)candidates.size();
            // With a real choice the first key shows the list and selects nothing. A single
            // candidate, not counting the user's own text, is put in at once. The typed text adds
            // one to the count, hence the two limits.
            if ((m_prefix_in_completions and count > 2) or
                (not m_prefix_in_completions and count > 1) or count == 0)
                return false;
        }
        const int count = (int)candidates.size();
        // Tab and Shift-Tab wrap around at the ends: with four entries, Tab goes from 3 to 0 and
        // Shift-Tab from 0 to 3. An index from the menu is limited to the list instead.
        int index;
        if (key.modifiers == Key::Modifiers::MenuSelect)
            index = (int)key.key < 0 ? 0 : std::min((int)key.key, count - 1);
        else if (key == Key{Key::Modifiers::Shift, Key::Tab})
            index = m_current_completion - 1 < 0 ? count - 1 : m_current_completion - 1;
        else
            index = m_current_completion + 1 >= count ? 0 : m_current_completion + 1;

        m_current_completion = index;
        menu_select(index);
        const String candidate = candidates[index];
        // Replaces the text from the start of the completion up to the cursor and leaves the
        // cursor behind it, so the next key replaces this candidate and does not add to it.
        m_line_editor.insert_from(char_index(m_line_editor.line(), m_completions.start), candidate);
        // Nothing is left to cycle through, so the list is dropped and computed anew. After a
        // directory name, for example, the next one can offer what is inside.
        if (count == 1 or (m_prefix_in_completions and count == 2))
        {
            clear_completions();
            m_refresh_completion_pending = true;
        }
        changed();
        return true;
    }

    void insert_first_candidate_ifn()
    {
        const String& line = m_line_editor.line();
        const ByteCount cursor = (int)(utf8::advance(line.begin(), line.end(),
                                                     m_line_editor.cursor_pos()) -
                                       line.begin());
        // Acts just for completions flagged as a menu, with nothing selected yet and the cursor at
        // the end of the line. NoEmpty further forbids it when no part of the word has been typed,
        // so that a bare Return does not pick something.
        if (not(m_completions.flags & Completions::Flags::Menu) or
            m_completions.candidates.empty() or m_current_completion != -1 or
            cursor != line.length() or
            ((m_completions.flags & Completions::Flags::NoEmpty) and
             m_completions.start == cursor))
            return;
        const String candidate = m_completions.candidates[0];
        m_line_editor.insert_from(char_index(line, m_completions.start), candidate);
    }

    void choose_explicit_completer()
    {
        on_next_key_with_autoinfo(
            context(), "explicit-completion", KeymapMode::None,
            [this](Key key, Context&) {
                // Any key other than f and w therefore leaves the prompt with its own completer
                // again.
                m_explicit_completer = PromptCompleter{};
                if (key.key == 'f')
                    use_explicit_completer([](const Context& ctx, StringView token) {
                        return complete_filename(token, ctx.options()["ignored_files"].get<Regex>(),
                                                 token.length(), FilenameFlags::Expand);
                    });
                else if (key.key == 'w')
                    use_explicit_completer([](const Context& ctx, StringView token) {
                        auto matches = get_word_db(ctx.buffer()).find_matching(token);
                        CandidateList result;
                        // The comparison is reversed because the heap functions put the greatest
                        // element first and the smallest by operator< is wanted. Taking up to 100
                        // from the heap gives them in order without sorting the whole list of
                        // matches.
                        auto compare = [](const RankedMatch& lhs, const RankedMatch& rhs) {
                            return rhs < lhs;
                        };
                        std::make_heap(matches.begin(), matches.end(), compare);
                        while (result.size() < 100 and not matches.empty())
                        {
                            std::pop_heap(matches.begin(), matches.end(), compare);
                            result.push_back(matches.back().candidate().str());
                            matches.pop_back();
                        }
                        return result;
                    });
                if (m_explicit_completer) refresh_completions();
            },
            "enter completion type", "f: filename\nw: buffer word\n");
    }

    // Turns a function from a word to candidates into a full completer: it splits the line up to
    // the cursor into tokens and passes on the last one.
    template <typename Source>
    void use_explicit_completer(Source source)
    {
        m_explicit_completer = [source](const Context& ctx, StringView line, ByteCount cursor_pos) {
            const StringView before = line.substr(0, cursor_pos);
            CommandParser parser{before};
            Optional<Token> last;
            while (auto token = parser.read_token(false)) last = std::move(token);
            // A token that ends before the cursor is already finished, and a new empty one begins.
            // For "edit fo" with the cursor at 7, the last token covers 5 to 7 and is completed.
            // For "edit " with the cursor at 5, the token ends at 4 and is dropped, so the start
            // is 5.
            if (last and last->pos + last->content.length() < cursor_pos) last.reset();
            const ByteCount start = last ? last->pos : cursor_pos;
            const String token = last ? last->content : String{};
            return Completions{start, cursor_pos, source(ctx, token)};
        };
    }

    void toggle_auto_complete()
    {
        // Toggling also ends an explicit completion chosen with Ctrl-x.
        m_explicit_completer = PromptCompleter{};
        m_auto_complete = not m_auto_complete;
        if (m_auto_complete)
            refresh_completions();
        else if (context().has_client())
        {
            clear_completions();
            menu_hide();
        }
    }

    void display()
    {
        if (not context().has_client()) return;
        // A password prompt sends an empty line in place of the text, so what is typed does not
        // appear on the screen.
        DisplayLine content = m_flags & PromptFlags::Password
                                  ? DisplayLine{}
                                  : m_line_editor.build_display_line();
        const StatusStyle style = m_flags & PromptFlags::Search    ? StatusStyle::Search
                                  : m_flags & PromptFlags::Command ? StatusStyle::Command
                                                                   : StatusStyle::Prompt;
        context().print_status(DisplayLine{m_prompt, m_prompt_face}, std::move(content),
                               m_line_editor.cursor_display_column(), style);
    }

    // Menus are drawn by clients: without one, candidates are computed but
    // nothing is shown.
    void show_completions()
    {
        if (not context().has_client()) return;
        Vector<DisplayLine> items;
        for (const String& candidate : m_completions.candidates)
            items.push_back(DisplayLine{candidate, Face{}});
        context().client().menu_show(std::move(items), BufferCoord{0, 0},
                                     m_flags & PromptFlags::Search ? MenuStyle::Search
                                                                   : MenuStyle::Prompt);
    }
    void menu_select(int index)
    {
        if (context().has_client()) context().client().menu_select(index);
    }
    void menu_hide()
    {
        if (context().has_client()) context().client().menu_hide();
    }

    PromptCallback m_callback;
    PromptCompleter m_completer;
    PromptCompleter m_explicit_completer;
    const String m_prompt;
    Face m_prompt_face;
    Completions m_completions;
    // Index into the candidates, -1 while none is selected.
    int m_current_completion = -1;
    // True when the last candidate is the user's own text and not a result of the completer.
    bool m_prefix_in_completions = false;
    // The line as it was when history browsing began. It filters the entries and is put back at
    // the end.
    String m_prefix;
    String m_empty_text;
    LineEditor m_line_editor;
    bool m_line_changed = false;
    PromptFlags m_flags;
    bool m_was_interactive = false;
    Register& m_history;
    int m_current_history = -1;
    bool m_auto_complete;
    // Set from the start, so the first idle period offers completions before a key has been typed.
    bool m_refresh_completion_pending = true;
    Timer m_idle_timer;
};


} // namespace InputModes

Optional<Codepoint> get_raw_codepoint(Key key)
{
    if (auto cp = key.codepoint()) return cp;
    // Control with @ to _ or a letter gives the control character 64 below the upper-case code:
    // Ctrl-a is 65 - 64 = 1 and Ctrl-[ is 91 - 64 = 27. Other special keys give nothing.
    if (key.modifiers == Key::Modifiers::Control and
        ((key.key >= '@' and key.key <= '_') or (key.key >= 'a' and key.key <= 'z')))
        return to_upper(key.key) - '@';
    return {};
}

// --- InputHandler ----------------------------------------------------------

InputHandler::InputHandler(SelectionList selections, Context::Flags flags, String name)
    : m_context{*this, std::move(selections), flags, std::move(name)}
{
    // The base mode is put in place by hand, since push_mode needs a current mode to disable, and
    // no ModeChange hook runs for it. It is created in the body because its constructor already
    // uses m_context.
    m_mode_stack.push_back(RefPtr<InputMode>{new InputModes::Normal(*this)});
    current_mode().on_enabled(false);
}

InputHandler::~InputHandler()
{
    m_recorded_keys.clear();
    m_last_insert.keys.clear();
    // The modes hold editions and other scopes on the context, so they are released here, while
    // the members of the handler are still there.
    m_mode_stack.clear();
}

// Takes over the new mode: the stack holds the reference. The old mode is disabled first with
// from_push set, telling it that it will come back. The hook runs last, with the new mode in
// force, for example with "push:normal:insert".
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
    // Modes are popped from the top only. The one at the bottom has to stay, because the lines
    // below need a current mode.
    jex_assert(&current_mode() == mode);
    RefPtr<InputMode> keep_alive{mode};
    const String popped{mode->name()};
    mode->on_disabled(false);
    m_mode_stack.pop_back();
    // May pop further modes: a normal mode that waited for the end of its single command leaves
    // right here. The hook below therefore asks for the name of the current mode afterwards.
    current_mode().on_enabled(true);
    m_context.hooks().run_hook(Hook::ModeChange, format("pop:{}:{}", popped, current_mode().name()),
                               m_context);
}

// Pops one mode at a time, so that each is disabled properly and reported to the hook. The size is
// read again in each round as one pop may take several modes with it.
void InputHandler::reset_normal_mode()
{
    while (m_mode_stack.size() > 1) pop_mode(&current_mode());
}

// Replays of mappings and user modes nest handle_key calls.
constexpr int max_handle_key_depth = 100;

// Records the key, or the keys it is mapped to, and passes them to the current mode. Commands that
// replay keys come back in here, so m_handle_key_level tells typed keys (level 1) from nested
// ones.
void InputHandler::handle_key(Key key, bool synthesized)
{
    if (not is_valid(key)) return;

    // Mappings and user modes replay keys through here: bound the nesting so
    // that a replay reaching itself fails instead of exhausting the stack.
    if (m_handle_key_level >= max_handle_key_depth)
        throw runtime_error("maximum nested key handling depth hit");
    ++m_handle_key_level;
    auto end_key = on_scope_end(
        [this]
        {
            // A recording begun by a key at level 2 should also end at that level. When the key at
            // level 1 is done, 1 < 2 shows that the replay is over, and the recording is dropped.
            // One begun at level 1 passes this test and goes on with the next typed key.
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
        // Copied because the keys may change or remove the mapping they come from.
        const KeyList keys = mapping->keys;
        // An atomic mapping takes the count for itself and replays the whole sequence that often.
        // Without it the count stays in the mode and applies to the first command of the sequence.
        const int passes = mapping->atomic ? current_mode().take_pending_count() : 1;
        for (int pass = 0; pass < passes; ++pass)
        {
            for (Key k : keys)
            {
                // The mapped keys are recorded instead of the one typed. They go directly to the
                // mode, so they are not mapped once more.
                record_key(k);
                // Asked for again with each key, since the one before may have changed the mode.
                RefPtr<InputMode> mode{&current_mode()};
                fail_on_exhaustion([&] { mode->handle_key(k); });
            }
        }
    }
    else
    {
        // Recording has to come before handling. Escape is thus still added to the last insertion
        // before the mode ends, which is what makes a replay leave insert mode, and stop_recording
        // can count on its own key being the last one.
        record_key(key);
        RefPtr<InputMode> mode{&current_mode()};
        // What a key runs fails alone when memory runs out.
        fail_on_exhaustion([&] { mode->handle_key(key); });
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
    // The constructor does the preparation and may throw, for a read-only buffer for instance, in
    // which case no mode has been pushed. Insertions from nested keys are not kept for repeating.
    RefPtr<InputMode> insert_mode{new InputModes::Insert(
        *this, mode, count, m_handle_key_level <= 1 ? &m_last_insert : nullptr)};
    push_mode(insert_mode.get());
}

void InputHandler::repeat_last_insert()
{
    if (m_last_insert.keys.empty()) return;
    // Needs normal mode on top, and refuses to run during an insertion being recorded or a repeat
    // already in progress, as it would then read a list still being written or repeat itself.
    if (not dynamic_cast<InputModes::Normal*>(&current_mode()) or m_last_insert.recording or
        m_last_insert.repeating)
        throw runtime_error("repeating last insert not available in this context");

    // Brings back the hook state of the original insertion, so that one made with hooks disabled
    // is repeated that way.
    ScopedSetBool disable_hooks{m_context.hooks_disabled(), m_last_insert.disable_hooks};
    m_last_insert.repeating = true;
    auto end = on_scope_end([this] { m_last_insert.repeating = false; });

    // The null pointer keeps the replay from clearing the record it is made from.
    RefPtr<InputMode> insert_mode{
        new InputModes::Insert(*this, m_last_insert.mode, m_last_insert.count, nullptr)};
    push_mode(insert_mode.get());
    // Works on a copy, as the keys may run hooks and commands with access to this handler. The
    // recorded Escape ends the pushed mode.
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
    // Remembers the nesting at which recording began. Keys replayed at a deeper level are the
    // effect of recorded ones and would otherwise be in the macro twice.
    m_recording_level = m_handle_key_level;
    m_recorded_keys.clear();
    m_recording_reg = reg;
}

void InputHandler::stop_recording()
{
    if (not m_recorded_keys.empty())
    {
        // The key that stops the recording was added before it was handled, so it is taken off.
        // Stopped from another nesting level, that key was not recorded and the last one is kept.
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
    // Two independent recordings: the last insertion takes keys of the outermost level, the macro
    // those of the level it was started at.
    if (m_last_insert.recording and m_handle_key_level <= 1) m_last_insert.keys.push_back(key);
    if (m_recording_reg != 0 and m_recording_level == m_handle_key_level)
        m_recorded_keys.push_back(key);
}

// Tests the same conditions as record_key, so it takes back what that call added for the key being
// handled and nothing from a recording that did not see it.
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
    // A single mode on the stack is the normal mode made by the constructor and is used as it is.
    // Otherwise a new one is pushed, and m_mode remembers it for the destructor.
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
    // If the mode is on top it is popped in the usual way. If the commands left another mode above
    // it, it is taken out of the stack without on_disabled or a hook, as the mode on top does not
    // change. If it is already gone, nothing happens.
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

void InputHandler::prompt(StringView prompt, String initstr, String emptystr, Face prompt_face,
                          PromptFlags flags, char history_register, PromptCompleter completer,
                          PromptCallback callback)
{
    push_mode(new InputModes::Prompt(*this, prompt, std::move(initstr), std::move(emptystr),
                                     prompt_face, flags, history_register, std::move(completer),
                                     std::move(callback)));
}

void InputHandler::set_prompt_face(Face face)
{
    // Does nothing unless a prompt is on top, so it may be called after the prompt has ended.
    if (auto* prompt = dynamic_cast<InputModes::Prompt*>(&current_mode()))
        prompt->set_prompt_face(face);
}


// --- help boxes and scrolling ----------------------------------------------

bool should_show_info(AutoInfo mask, const Context& context)
{
    return context.has_client() and (bool)(context.options()["autoinfo"].get<AutoInfo>() & mask);
}

// The result belongs to hide_auto_info_ifn: true means that a box was shown, and so that the
// context has a client.
bool show_auto_info_ifn(StringView title, StringView info, AutoInfo mask, const Context& context)
{
    if (not should_show_info(mask, context)) return false;
    context.client().info_show(title, info, BufferCoord{0, 0}, InfoStyle::Prompt);
    return true;
}

void hide_auto_info_ifn(const Context& context, bool hide)
{
    // hide must be the result of show_auto_info_ifn, because the client is used without asking
    // whether there is one.
    if (hide) context.client().info_hide();
}

void scroll_window(Context& context, LineCount offset, OnHiddenCursor on_hidden_cursor)
{
    Window& window = context.window();
    Buffer& buffer = context.buffer();
    const LineCount line_count = buffer.line_count();
    DisplayCoord win_pos = window.position();
    const DisplayCoord win_dim = window.dimensions();

    // Set before the early return, so scrolling against an edge does not make the view jump back
    // to the cursor either.
    if (on_hidden_cursor == OnHiddenCursor::PreserveSelections)
        context.ensure_cursor_visible = false;
    if ((offset < 0 and win_pos.line == 0) or (offset > 0 and win_pos.line == line_count - 1))
        return;

    // The margin is limited to half the window so that the upper and the lower one cannot cross: a
    // window of 24 lines allows (24 - 1) / 2 = 11.
    const DisplayCoord max_offset{(win_dim.line - 1) / 2, (win_dim.column - 1) / 2};
    const DisplayCoord margin =
        std::min(context.options()["scrolloff"].get<DisplayCoord>(), max_offset);
    // Added in a wider type, so a huge offset cannot overflow before it is clamped to the lines of
    // the buffer.
    const long long top = (long long)(int)win_pos.line + (int)offset;
    win_pos.line = (int)std::clamp(top, 0LL, (long long)(int)line_count - 1);
    window.set_position(win_pos);
    if (on_hidden_cursor == OnHiddenCursor::PreserveSelections) return;

    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    Selection& main = selections.main();
    const BufferCoord anchor = main.anchor();
    const BufferCoordAndTarget cursor = main.cursor();
    // Read back instead of reusing win_pos, in case the window settled on another position.
    const LineCount new_top = window.position().line;
    LineCount line = cursor.line + (win_pos.line - new_top);
    if (line < new_top + margin.line)
        line = new_top + margin.line;
    else
        line = std::min(line, new_top + win_dim.line - 1 - margin.line);
    const ColumnCount tabstop = context.options()["tabstop"].get<int>();
    const BufferCoordAndTarget new_cursor = buffer.offset_coord(cursor, line - cursor.line, tabstop);
    // MoveCursor keeps the anchor, so the selection stretches. The remaining choice collapses it
    // onto the new cursor.
    main = on_hidden_cursor == OnHiddenCursor::MoveCursor ? Selection{anchor, new_cursor}
                                                          : Selection{new_cursor, new_cursor};
    selections.sort_and_merge_overlapping();
}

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
    // The extra entry means that even an empty line has one offset, so size() - 1 is the number of
    // code points. A one-byte character followed by a two-byte one gives 0, 1, 3.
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
    // Whatever is neither a word character nor blank, so each code point falls into exactly one of
    // the three classes.
    return not is_prompt_word(c) and not is_blank(c);
}

// A WORD is a run without blanks. A Word also ends at punctuation, which the motions below treat
// as a run of its own.
template <WordType word_type>
bool in_word(Codepoint c)
{
    return word_type == WORD ? not is_blank(c) : is_prompt_word(c);
}

} // namespace

// Leaves the run under the cursor, then the blanks after it. In "foo.bar baz" from 0, Word stops
// at 3, the dot, and WORD at 8. In the last word it ends at the length of the line, one past the
// last character, which is a valid cursor position.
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

// Stops on the last character of a word, not after it. In "foo bar" it goes from 0 to 2 and from
// there to 6.
template <WordType word_type>
void to_next_word_end(CharCount& pos, StringView line)
{
    const auto cps = codepoints(line);
    const int len = (int)cps.size();
    int p = (int)pos;
    if (p + 1 >= len) return;
    // Steps off the current character first, otherwise a cursor already at the end of a word would
    // not move on.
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

// Goes back over blanks and then to the start of the run before them. In "foo bar" from 7 it reads
// the r at 6, runs back to the blank at 3 and ends at 4.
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
        // The loop ends either one character before the run or at position 0 while still in it.
        // Only in the first case is a step forward needed.
        if (not is_prompt_punctuation(cps[p])) ++p;
    }
    else if (in_word<word_type>(cps[p]))
    {
        while (p != 0 and in_word<word_type>(cps[p])) --p;
        if (not in_word<word_type>(cps[p])) ++p;
    }
    pos = p;
}

// The definitions are in this source file, so the variants used elsewhere have to be instantiated
// here or linking would fail.
template void to_next_word_begin<Word>(CharCount&, StringView);
template void to_next_word_begin<WORD>(CharCount&, StringView);
template void to_next_word_end<Word>(CharCount&, StringView);
template void to_next_word_end<WORD>(CharCount&, StringView);
template void to_prev_word_begin<Word>(CharCount&, StringView);
template void to_prev_word_begin<WORD>(CharCount&, StringView);

// Keeps a reference, so the registry must outlive the editor.
LineEditor::LineEditor(const FaceRegistry& faces) : m_faces{faces} {}

void LineEditor::reset(String line, StringView empty_text)
{
    m_line = std::move(line);
    m_empty_text = empty_text;
    // The cursor counts code points from 0 to the length of the line, and this is its highest
    // value. The clipboard is not touched, so cut text can be put into the new line.
    m_cursor_pos = (int)char_offsets(m_line).size() - 1;
}

ColumnCount LineEditor::cursor_display_column() const
{
    const auto offsets = char_offsets(m_line);
    ColumnCount column = 0;
    for (int i = 0; i < (int)m_cursor_pos; ++i)
    {
        const char* begin = m_line.begin() + (int)offsets[i];
        // Sums the display widths of the characters before the cursor, so wide ones move it by
        // more than one column.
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

// Replaces the text between start and the cursor, which is how a completion takes the place of the
// typed word. In "edit fo" with the cursor at 7, start 5 and "foo.txt" give "edit foo.txt" and a
// cursor at 12.
void LineEditor::insert_from(CharCount start, StringView text)
{
    const auto offsets = char_offsets(m_line);
    // A start behind the cursor is moved to it, which makes the call a plain insertion.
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
    // Offsets of the line before the key is applied. Each branch works out its byte positions from
    // them, so they must not be used on the line after it has been changed.
    const auto offsets = char_offsets(m_line);
    const CharCount length = (int)offsets.size() - 1;
    auto byte = [&](CharCount pos) { return offsets[(int)pos]; };
    auto is = [&](Mod modifiers, Codepoint c) { return key == Key{modifiers, c}; };
    // Runs the motion on a copy of the cursor and cuts whatever lies between the two, in either
    // direction. In "foo bar" with the cursor at the end, going back one word gives 4 and 7: "bar"
    // goes to the clipboard and the cursor to 4. A motion that does not move leaves an empty
    // clipboard.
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
            // Removes a whole code point, however many bytes it has, as byte() yields the offsets
            // of its two ends.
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
        // The text before the cursor is gone, so what the cursor stood on is now the first
        // character.
        m_cursor_pos = 0;
    }
    else if (is(Mod::Control, 'y'))
    {
        m_line = m_line.substr(0, byte(m_cursor_pos)) + m_clipboard +
                 m_line.substr(byte(m_cursor_pos));
        // The clipboard is measured in code points like the cursor, which ends up after the pasted
        // text.
        m_cursor_pos += (int)char_offsets(m_clipboard).size() - 1;
    }
    else if (auto cp = key.codepoint())
        insert(*cp);
}

DisplayLine LineEditor::build_display_line() const
{
    // An empty line shows the placeholder text instead, with its own face. The cursor is then at 0
    // and is drawn on the first character of the placeholder.
    const bool show_empty_text = m_line.empty();
    const StringView text = show_empty_text ? m_empty_text : StringView{m_line};
    const Face line_face = m_faces[show_empty_text ? "StatusLineInfo" : "StatusLine"];
    const Face cursor_face = m_faces["StatusCursor"];

    const auto offsets = char_offsets(text);
    const int length = (int)offsets.size() - 1;
    DisplayLine result;
    // There is no character under the cursor at the end of the text, so a space is added to carry
    // the cursor face.
    if ((int)m_cursor_pos >= length)
    {
        result.push_back(DisplayAtom{text.str(), line_face});
        result.push_back(DisplayAtom{" ", cursor_face});
        return result;
    }
    // Split around the cursor: "abc" with the cursor at 1 gives "a", "b" with the cursor face, and
    // "c". With the cursor at 0 the first atom is empty.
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
