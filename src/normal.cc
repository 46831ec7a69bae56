// Normal-mode commands and the constant key table binding them. The table is
// laid out while compiling: fixed arrays of 512 items and index entries, so
// no code runs and nothing is allocated for it at start-up.

#include "normal.hh"

#include "buffer.hh"
#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "command_manager.hh"
#include "diff.hh"
#include "event_manager.hh"
#include "face_registry.hh"
#include "file.hh"
#include "format.hh"
#include "input_handler.hh"
#include "on_scope_end.hh"
#include "option_manager.hh"
#include "register_manager.hh"
#include "selectors.hh"
#include "shell_manager.hh"
#include "string_utils.hh"
#include "word_db.hh"
#include "utf8.hh"
#include "client.hh"
#include "window.hh"

#include <algorithm>
#include <limits>

namespace Jexmire
{

namespace
{

using Selections = SelectionList::Selections;

Face information_face(const Context& context)
{
    return context.faces()["Information"];
}

// A count of zero or below counts as not given. Commands that repeat or scale by the count pass 1
// as the fallback and duplicate_selections passes 2, so the result is positive for each caller
// here. Commands that read params.count directly see the raw number, zero included.
int count_or(NormalParams params, int fallback)
{
    return params.count > 0 ? params.count : fallback;
}

char register_or_default(NormalParams params)
{
    return params.reg != 0 ? params.reg : '"';
}

// --- movement, history, insertion and macros -------------------------------

template <typename Type, Direction direction, SelectMode mode>
void move_cursor(Context& context, NormalParams params)
{
    // The direction acts as the sign of the offset, so one body serves both ways: a count of 3
    // with Backward gives -3. Type decides whether that offset is measured in lines or in
    // characters.
    const int offset = direction * count_or(params, 1);
    const ColumnCount tabstop = context.options()["tabstop"].get<int>();
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    const Buffer& buffer = selections.buffer();
    for (Selection& sel : selections)
    {
        BufferCoordAndTarget pos;
        // A line move goes through the tabstop, since the column to land on must be compared
        // across lines that may hold tabs, and its result carries the column target. A character
        // move wraps a bare coordinate, so a target remembered from earlier vertical moves is not
        // taken along.
        if constexpr (std::is_same_v<Type, LineCount>)
            pos = buffer.offset_coord(sel.cursor(), LineCount{offset}, tabstop);
        else
            pos = BufferCoordAndTarget{buffer.offset_coord(sel.cursor(), CharCount{offset})};
        // Replace moves the anchor onto the cursor's new place, which leaves a selection of one
        // character. In the extending mode the anchor stays and the selection stretches to the new
        // cursor.
        if (mode == SelectMode::Replace) sel.anchor() = pos;
        sel.cursor() = pos;
    }
    // Cursors that start apart can end on the same character, for example when several of them
    // stop at the edge of the buffer. The list has to be ordered and free of overlaps again before
    // other commands see it.
    selections.sort_and_merge_overlapping();
}

template <Direction direction, bool half>
void scroll(Context& context, NormalParams params)
{
    const Window& window = context.window();
    const long long lines = (int)context.buffer().line_count();
    // A page is the window's height less two lines, so a window of 42 lines scrolls by 40, and a
    // half page by 20; a count of 3 on half pages gives 60. The floor of zero matters for windows
    // of one line or none, where a negative page would turn the direction round.
    long long page = std::max((int)window.dimensions().line - 2, 0);
    if (half) page /= 2;
    // A count times a page can exceed every line there is: clamped, it
    // still reaches the buffer's end without overflowing.
    const long long offset = std::clamp(direction * (long long)count_or(params, 1) * page,
                                        -lines, lines);
    scroll_window(context, LineCount{(int)offset}, OnHiddenCursor::MoveCursorAndAnchor);
}

template <Direction direction>
void jump(Context& context, NormalParams params)
{
    const int count = count_or(params, 1);
    JumpList& jump_list = context.jump_list();
    // The entry is held by value, so the selections to restore stay at hand while the context's
    // own buffer and selections are changed below.
    SelectionList jump = direction == Forward ? jump_list.forward(context, count)
                                              : jump_list.backward(context, count);
    [[maybe_unused]] Buffer& previous = context.buffer();
    ScopedSelectionEdition edition{context};
    // The buffer is switched before the selections are written. The list in hand belongs to the
    // jump's buffer, and putting it in place while another buffer is current would pair
    // coordinates with the wrong text.
    if (&jump.buffer() != &context.buffer()) context.change_buffer(jump.buffer());
    context.selections_write_only() = std::move(jump);
}

template <bool redo>
void walk_history(Context& context, NormalParams params)
{
    Buffer& buffer = context.buffer();
    // Taken before the history moves, this timestamp marks where the comparison starts:
    // compute_modified_ranges later looks at the changes made after it, which are those of the
    // undo or redo itself.
    const size_t timestamp = buffer.timestamp();
    const size_t count = (size_t)count_or(params, 1);
    if (not(redo ? buffer.redo(count) : buffer.undo(count)))
        throw runtime_error(redo ? "nothing left to redo" : "nothing left to undo");

    Selections ranges = compute_modified_ranges(buffer, timestamp);
    // A step that leaves no modified range keeps the selections as they are; an empty list would
    // also make the main index below wrap round. Otherwise the modified ranges replace the
    // selections and the last of them becomes the main one.
    if (ranges.empty()) return;
    const size_t main = ranges.size() - 1;
    context.selections_write_only().set(std::move(ranges), main);
}

void undo(Context& context, NormalParams params)
{
    walk_history<false>(context, params);
}

void redo(Context& context, NormalParams params)
{
    walk_history<true>(context, params);
}

template <Direction direction>
void undo_selection_change(Context& context, NormalParams params)
{
    // The key table uses Backward for undoing a selection change and Forward for redoing one. The
    // steps are taken singly, so a count of 3 walks three entries.
    for (int i = 0; i < count_or(params, 1); ++i) context.undo_selection_change<direction>();
}

template <InsertMode mode>
void enter_insert_mode(Context& context, NormalParams params)
{
    // The raw count is handed on, not count_or's result, so insert mode can tell a count that was
    // not given, which arrives as zero, from an explicit 1.
    context.input_handler().insert(mode, params.count);
}

void repeat_last_insert(Context& context, NormalParams)
{
    context.input_handler().repeat_last_insert();
}

// Gives the register a macro lives in: '@' when none was typed, and letters folded to lower case,
// so 'Q' and 'q' name the same macro. The result is one of 27 characters, 'a' to 'z' or '@', and
// replay_macro depends on that when it turns it into an index.
char macro_register(NormalParams params)
{
    const char reg = params.reg;
    if (reg == 0) return '@';
    if (reg >= 'A' and reg <= 'Z') return reg - 'A' + 'a';
    if ((reg >= 'a' and reg <= 'z') or reg == '@') return reg;
    throw runtime_error("macros can only use the '@' and alphabetic registers");
}

void start_or_end_macro_recording(Context& context, NormalParams params)
{
    InputHandler& handler = context.input_handler();
    // One key both starts and stops a recording. While one is running, the register typed with the
    // key is not looked at, so a register that macro_register would refuse still ends it.
    if (handler.is_recording())
    {
        handler.stop_recording();
        return;
    }
    handler.start_recording(macro_register(params));
}

// One entry per macro register ('a' to 'z', then '@'), set while it replays.
bool running_macros[27] = {};

void replay_macro(Context& context, NormalParams params)
{
    const char reg = macro_register(params);
    // Maps the register to its entry in running_macros: 'a' gives 0, 'c' gives 2, 'z' gives 25 and
    // '@' takes the last one, 26. The range holds because macro_register has already refused any
    // other character.
    const size_t guard = reg == '@' ? 26 : (size_t)(reg - 'a');
    // The entry is up while that macro replays, so a macro that calls itself, directly or through
    // another macro, ends here with an error in place of recursing without end. Different macros
    // may still call each other as long as no cycle forms.
    if (running_macros[guard]) throw runtime_error("recursive macros call detected");

    const ConstArrayView<String> values = RegisterManager::instance()[(Codepoint)reg].get(context);
    if (values.empty() or values[0].empty())
        throw runtime_error(format("register '{}' is empty", String{(Codepoint)reg, CharCount{1}}));

    // Raised after the checks that can throw for a bad or empty register, and lowered by the scope
    // guard on each way out, including an exception thrown by one of the replayed keys. Without
    // that guard a macro that failed once could not be run again.
    running_macros[guard] = true;
    auto clear_guard = on_scope_end([guard] { running_macros[guard] = false; });

    // The text is parsed once into a list of its own before any key is handled. Keys that change
    // the register during the replay therefore affect the next replay and not this one.
    const KeyList keys = parse_keys(values[0]);
    ScopedEdition edition{context};
    ScopedSelectionEdition selection_edition{context};
    // The replayed keys are to mean the built-in commands whatever the user has mapped. The flag
    // counts how often it was raised, so when a macro runs another one, the end of the inner one
    // does not switch the mappings back on for the rest of the outer one.
    ScopedSetBool disable_keymaps{context.keymaps_disabled()};
    InputHandler& handler = context.input_handler();
    for (int i = 0; i < count_or(params, 1); ++i)
    {
        for (Key key : keys) handler.handle_key(key, true);
    }
}

void force_redraw(Context& context, NormalParams)
{
    // Redrawing is the client's, and a context without one has nothing to draw.
    if (not context.has_client()) return;
    context.client().force_redraw(true);
    context.client().redraw_ifn();
}

// --- helpers bound through templates ---------------------------------------

template <void (*command)(Context&, NormalParams)>
void repeated(Context& context, NormalParams params)
{
    // Both editions are opened around the loop, so all the repetitions fall inside one pair of
    // them. The commands open their own as well, nested in these.
    ScopedEdition edition{context};
    ScopedSelectionEdition selection_edition{context};
    // The test comes after the call, so a count of 0 or 1 runs the command once and a count of 3
    // runs it three times. The command receives the count as it goes down, 3, 2, 1; the ones bound
    // through this wrapper do not read it, and a command that does would act on shrinking values.
    do
        command(context, params);
    while (--params.count > 0);
}

template <SelectMode mode, auto func>
void select(Context& context, NormalParams)
{
    // The name must be qualified: inside this template a plain select would find the template
    // itself. Taking the selector as a template argument turns each pairing of mode and selector
    // into a separate plain function, which is the form the key table stores.
    Jexmire::select(context, mode, func);
}

// The word motions: every selection shares the context's options, so
// "extra_word_chars" is read once for all of them.
template <SelectMode mode, auto motion>
void select_words(Context& context, NormalParams)
{
    const ConstArrayView<Codepoint> extra = get_extra_word_chars(context);
    Jexmire::select(context, mode, [extra](const Context& context, const Selection& selection)
                    { return motion(context.buffer(), selection, extra); });
}

void repeat_last_select(Context& context, NormalParams)
{
    context.repeat_last_select();
}

// --- yank, paste, erase, change, replace and case --------------------------

void yank_to(Context& context, char reg)
{
    // One string for each selection, in list order. The order matters later: paste gives value i
    // to selection i, so yanking and pasting with the same number of selections puts each text
    // back in its own place.
    const Vector<String> contents = context.selections_content();
    RegisterManager::instance()[(Codepoint)reg].set(context, contents, false);
}

void yank(Context& context, NormalParams params)
{
    const char reg = register_or_default(params);
    yank_to(context, reg);
    context.print_status({format("yanked {} selections to register {}",
                                 context.selections().size(), String{(Codepoint)reg, CharCount{1}}),
                          information_face(context)});
}

template <bool yank>
void erase_selections(Context& context, NormalParams params)
{
    // The yank comes first because the text is gone after the erase. The form without yanking
    // leaves the registers untouched.
    if (yank) yank_to(context, register_or_default(params));
    ScopedEdition edition{context};
    ScopedSelectionEdition selection_edition{context};
    context.selections().erase();
}

template <bool yank>
void change(Context& context, NormalParams params)
{
    // Nothing is erased here; the selected text is yanked while it is still in the buffer, and
    // insert mode is then entered in its Replace mode with the raw count. Yanking after that call
    // would read changed selections.
    if (yank) yank_to(context, register_or_default(params));
    context.input_handler().insert(InsertMode::Replace, params.count);
}

// For a linewise paste after the selections: whether each selection ends on
// the line where the one before it ends. Its text then goes right after that
// one's: the list's iteration carries a selection across the edits made
// after earlier selections, not across one made after its own start.
Vector<bool> ends_on_line_of_previous(const SelectionList& selections, PasteMode mode,
                                      bool linewise)
{
    Vector<bool> follows(selections.size(), false);
    // Inserting, replacing and characterwise pastes get a list of false, so callers can index the
    // result for each selection without testing the mode.
    if (mode != PasteMode::Append or not linewise) return follows;
    for (size_t i = 1; i < selections.size(); ++i)
        follows[i] = selections[i].max().line == selections[i - 1].max().line;
    return follows;
}

template <PasteMode mode>
void paste(Context& context, NormalParams params)
{
    const ConstArrayView<String> view =
        RegisterManager::instance()[(Codepoint)register_or_default(params)].get(context);
    // The values are copied out of the register before the edits begin. The view refers to what
    // the register holds, and the copies keep the texts fixed whatever happens to that register
    // while the buffer changes.
    const Vector<String> strings{view.begin(), view.end()};
    // A paste is linewise when each value ends with an end of line. One value without it, or an
    // empty one, makes the whole paste characterwise, so all selections are treated alike even
    // when they receive different values.
    const bool linewise = std::all_of(strings.begin(), strings.end(), [](const String& s)
                                      { return not s.empty() and s.back() == '\n'; });

    ScopedEdition edition{context};
    ScopedSelectionEdition selection_edition{context};
    Buffer& buffer = context.buffer();
    SelectionList& selections = context.selections();
    const Vector<bool> follows = ends_on_line_of_previous(selections, mode, linewise);
    BufferCoord last{0, 0};
    selections.for_each(
        [&](size_t index, Selection& sel)
        {
            // Values are dealt out in turn and start again when they run out: two values over five
            // selections go out as 0, 1, 0, 1, 0. Values beyond the number of selections are not
            // used by this command.
            const String& text = strings[index % strings.size()];
            // Both ends are copied before the buffer is edited, since the selection is rewritten
            // from the new range afterwards. The upper end is the start of the last selected
            // character, which is why replacing needs char_next to take that character in.
            const BufferCoord lower = sel.min(), upper = sel.max();
            BufferRange range;
            if (mode == PasteMode::Replace)
                range = buffer.replace(lower, buffer.char_next(upper), text);
            else if (mode == PasteMode::Insert)
                range = buffer.insert(paste_pos(buffer, lower, upper, mode, linewise), text);
            else
                range = buffer.insert(paste_pos(buffer, lower,
                                                follows[index] ? last : std::max(upper, last),
                                                mode, linewise),
                                      text);
            // Ranges end one past their text while selections end on their last character, so the
            // end is stepped back by one character. An empty text leaves nothing to step back
            // over, and the selection then rests on the place of the paste.
            const BufferCoord new_upper =
                range.end > range.begin ? buffer.char_prev(range.end) : range.begin;
            set_range(sel, range.begin, new_upper);
            // Remembers the last character pasted so far. The next append goes after the later of
            // this place and its own selection's end, so texts pasted for selections that share a
            // line come out in selection order.
            if (mode == PasteMode::Append) last = new_upper;
        },
        mode == PasteMode::Append);
}

void replace_with_char(Context& context, NormalParams)
{
    on_next_key_with_autoinfo(
        context, "replace-char", KeymapMode::None,
        [](Key key, Context& context)
        {
            // Keys that stand for no character, and Escape, cancel without touching the buffer.
            // Escape is tested on its own since having a code point is not enough to make a key a
            // replacement.
            const auto cp = key.codepoint();
            if (not cp or key == Key{Key::Escape}) return;
            ScopedEdition edition{context};
            ScopedSelectionEdition selection_edition{context};
            Buffer& buffer = context.buffer();
            SelectionList& selections = context.selections();
            // Overlaps are merged first so that each character is covered by one selection. Each
            // replacement is sized from its own selection, and a character counted in two of them
            // would be replaced twice.
            selections.merge_overlapping();
            selections.for_each(
                [&](size_t, Selection& sel)
                {
                    // The text is the typed character repeated as many times as the selection has
                    // characters, so a selection of five characters replaced with x becomes xxxxx.
                    // Characters are counted, not bytes, and ends of line inside the selection are
                    // replaced like the rest.
                    replace(buffer, sel, String{*cp, char_length(buffer, sel)});
                },
                true);
        },
        "replace with char", "enter char to replace with\n");
}

// Applies `func` to every complete UTF-8 sequence of `text`; bytes that start
// no complete sequence are kept as they are, so nothing is lost or joined.
template <Codepoint (*func)(Codepoint)>
String map_codepoints(StringView text)
{
    String result;
    const char* it = text.begin();
    const char* end = text.end();
    while (it != end)
    {
        const unsigned char lead = (unsigned char)*it;
        const int size = (int)utf8::codepoint_size(*it);
        // A lead byte of 0x80 or above whose size comes out as 1 starts no sequence, and a
        // sequence must also fit in what is left of the text. The loop then checks that each
        // following byte has the form 10xxxxxx. For 0xC3 followed by the letter a, 0x61 masked
        // with 0xC0 is 0x40 and not 0x80, so 0xC3 is kept as it is.
        bool complete = (lead < 0x80 or size > 1) and end - it >= size;
        for (int i = 1; complete and i < size; ++i)
            complete = ((unsigned char)it[i] & 0xC0) == 0x80;
        if (not complete)
        {
            // One byte is copied and the scan resumes at the very next one. Skipping the whole
            // claimed length would swallow a good character that follows a broken lead byte.
            result += StringView{it, it + 1};
            ++it;
            continue;
        }
        const char* next = it;
        const Codepoint cp = utf8::read_codepoint(next, end);
        // The mapped character may take more or fewer bytes than the one read, so the result's
        // length says nothing about the source's. The scan moves on by what was read, not by what
        // was written.
        result += String{func(cp), CharCount{1}};
        it = next;
    }
    return result;
}

// Past the last byte of the character at `coord`: continuation bytes are
// only taken while they follow, so a lone lead byte ends there.
// Read through line access: these run once per selection between edits,
// where an iterator would need the whole line array each time.
BufferCoord end_of_char(const Buffer& buffer, BufferCoord coord)
{
    BufferCoord next = buffer.next(coord);
    // The step went past the last byte of the buffer, so there is no line to look at and the
    // position is already the end.
    if (next.line == buffer.line_count()) return next;
    const StringView line = buffer[next.line];
    // Stops at the end of the line at the latest, so a damaged sequence never draws in bytes of
    // the next line. For a character of two bytes at column 4, the first step gives 5, a
    // continuation byte, and the loop ends at 6.
    while (next.column < line.length() and not utf8::is_character_start(line[next.column]))
        ++next.column;
    return next;
}

// The start of the last character of [begin, end), or `begin` when empty.
BufferCoord last_char_start(const Buffer& buffer, BufferCoord begin, BufferCoord end)
{
    if (end <= begin) return begin;
    // Starts on the last byte of the range and walks back over continuation bytes, never before
    // the range's start. For an ASCII letter followed by a character of two bytes at columns 0 to
    // 2, the walk starts at column 2, sees a continuation byte and ends at column 1.
    BufferCoord pos = buffer.prev(end);
    while (pos != begin and not utf8::is_character_start(buffer.byte_at(pos)))
        pos = buffer.prev(pos);
    return pos;
}

template <Codepoint (*func)(Codepoint)>
void for_each_codepoint(Context& context, NormalParams)
{
    ScopedEdition edition{context};
    ScopedSelectionEdition selection_edition{context};
    Buffer& buffer = context.buffer();
    context.selections().for_each(
        [&](size_t, Selection& sel)
        {
            const BufferCoord begin = sel.min();
            // The end is found by looking at the bytes that are there, as map_codepoints does, so
            // both agree on where the last character stops even when the text is not well-formed
            // UTF-8.
            const BufferCoord end = end_of_char(buffer, sel.max());
            const String text = map_codepoints<func>(buffer.string(begin, end));
            const BufferRange range = buffer.replace(begin, end, text);
            // Changing case can change the number of bytes, so the upper end is looked up in the
            // text just written and not derived from the old one. The selection keeps its
            // direction.
            set_range(sel, range.begin, last_char_start(buffer, range.begin, range.end));
        });
}

// Has exactly the signature that for_each_codepoint takes as a template argument; upper_case does
// the same for the other conversion.
Codepoint lower_case(Codepoint c)
{
    return to_lower(c);
}

Codepoint upper_case(Codepoint c)
{
    return to_upper(c);
}

template <bool above>
void add_empty_line(Context& context, NormalParams params)
{
    const int count = count_or(params, 1);
    const String new_lines{U'\n', CharCount{count}};
    ScopedSelectionEdition selection_edition{context};
    // Works on a copy of the selections as they stood before any edit. Their line numbers are
    // corrected by hand with the offset below, so they must not also be moved by the insertions.
    const Selections selections{context.selections().begin(), context.selections().end()};
    ScopedEdition edition{context};
    Buffer& buffer = context.buffer();
    int offset = 0;
    for (const Selection& sel : selections)
    {
        const LineCount line = above ? std::min(sel.anchor().line, sel.cursor().line)
                                     : std::max(sel.anchor().line, sel.cursor().line) + 1;
        buffer.insert({line + offset, 0}, new_lines);
        offset += count;
    }
}

// --- selection-list commands -----------------------------------------------

void clear_selections(Context& context, NormalParams)
{
    ScopedSelectionEdition edition{context};
    for (Selection& sel : context.selections()) sel.anchor() = sel.cursor();
}

void flip_selections(Context& context, NormalParams)
{
    ScopedSelectionEdition edition{context};
    for (Selection& sel : context.selections())
    {
        // The old anchor has to be saved before it is overwritten. It becomes the cursor as a bare
        // coordinate, so the column target kept by the former cursor is dropped.
        const BufferCoord anchor = sel.anchor();
        sel.anchor() = sel.cursor();
        sel.cursor() = BufferCoordAndTarget{anchor};
    }
}

void ensure_forward(Context& context, NormalParams)
{
    ScopedSelectionEdition edition{context};
    for (Selection& sel : context.selections())
    {
        // Both ends are read into values first, because which of anchor and cursor is the lower
        // one can change as soon as either is written.
        const BufferCoord min = sel.min(), max = sel.max();
        sel.anchor() = min;
        sel.cursor() = BufferCoordAndTarget{max};
    }
}

template <bool consecutive>
void merge_selections_command(Context& context, NormalParams params)
{
    ScopedSelectionEdition edition{context};
    // Turning the selections forward first gives both merges a list in which each anchor is at the
    // lower end, whatever direction the selections had before.
    ensure_forward(context, params);
    if (consecutive)
        context.selections().merge_consecutive();
    else
        context.selections().merge_overlapping();
}

void split_lines(Context& context, NormalParams params)
{
    const LineCount count = count_or(params, 1);
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    const Buffer& buffer = selections.buffer();
    Selections result;
    for (Selection& sel : selections)
    {
        // A selection within one line needs no cutting and is passed through whole, which also
        // keeps its captures and its column target.
        if (sel.anchor().line == sel.cursor().line)
        {
            result.push_back(std::move(sel));
            continue;
        }
        const BufferCoord min = sel.min(), max = sel.max();
        for (LineCount line = min.line; line <= max.line; line += count)
        {
            const LineCount last_line = std::min(line + count, buffer.line_count()) - 1;
            // The outer pieces are cut at the selection's own ends and the ones between run from
            // column 0 to the end of line of their last line. Each piece then points the way the
            // original selection pointed.
            const BufferCoord first = std::max(min, BufferCoord{line, 0});
            const BufferCoord last =
                std::min(max, BufferCoord{last_line, buffer[last_line].length() - 1});
            result.push_back(keep_direction(Selection{first, last}, sel));
        }
    }
    selections = std::move(result);
}

void select_boundaries(Context& context, NormalParams)
{
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    Selections result;
    for (const Selection& sel : selections)
    {
        result.push_back(Selection{sel.min()});
        // A selection of one character has the same position at both ends, so it gives a single
        // boundary and not the same one twice.
        if (sel.anchor() != sel.cursor()) result.push_back(Selection{sel.max()});
    }
    selections = std::move(result);
}

void trim_selections(Context& context, NormalParams)
{
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    const Buffer& buffer = selections.buffer();
    Vector<size_t, MemoryDomain::Selections> to_remove;
    // The new ends are collected before anything is written. If it turns out that no selection
    // would be left, the error below is thrown with the list still as it was.
    Vector<std::pair<BufferCoord, BufferCoord>, MemoryDomain::Selections> trimmed;
    for (size_t i = 0; i < selections.size(); ++i)
    {
        const Selection& sel = selections[i];
        BufferIterator beg = buffer.iterator_at(sel.min());
        BufferIterator end = buffer.iterator_at(sel.max());
        const BufferIterator buffer_end = buffer.end();
        const BufferIterator buffer_begin = buffer.begin();
        auto at = [&](const BufferIterator& it) { return utf8::codepoint(it, buffer_end); };
        while (beg != end and is_blank(at(beg))) utf8::to_next(beg, buffer_end);
        while (end != beg and is_blank(at(end))) utf8::to_previous(end, buffer_begin);
        // When both scans meet on a blank, the selection held nothing but blanks. If they meet on
        // some other character, the selection shrinks to that character and is kept.
        if (beg == end and is_blank(at(beg)))
            to_remove.push_back(i);
        trimmed.push_back({beg.coord(), end.coord()});
    }
    if (to_remove.size() == selections.size()) throw no_selections_remaining{};
    for (size_t i = 0; i < selections.size(); ++i)
    {
        Selection& sel = selections[i];
        // The lower end is written first. It moves up no further than the trimmed upper end, which
        // is not beyond the old one, so asking for the upper end afterwards still gives the right
        // side of the selection.
        sel.min() = trimmed[i].first;
        sel.max() = trimmed[i].second;
    }
    // Removing from the back keeps the remaining indices valid, since taking out an element shifts
    // the ones after it. The indices were collected in rising order, so walking them in reverse is
    // enough.
    for (auto it = to_remove.rbegin(); it != to_remove.rend(); ++it) selections.remove(*it);
}

template <Direction direction>
void rotate_selections(Context& context, NormalParams params)
{
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    const size_t count = (size_t)count_or(params, 1);
    const size_t n = selections.size();
    const size_t main = selections.main_index();
    // The count is reduced modulo the size before it is added or subtracted, which keeps the
    // unsigned arithmetic from wrapping. With 5 selections and main 1, going back by 7 gives 5 - 2
    // + 1 = 4; going forward by 4 from main 3 gives 7 modulo 5 = 2.
    if (direction == Forward)
        selections.set_main_index((main + count % n) % n);
    else
        selections.set_main_index((n - count % n + main) % n);
}

void duplicate_selections(Context& context, NormalParams params)
{
    // Without a count each selection becomes two.
    const int count = count_or(params, 2);
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    Selections result;
    size_t main = 0;
    const Selection* previous = nullptr;
    for (size_t i = 0; i < selections.size(); ++i)
    {
        const Selection& sel = selections[i];
        // A selection equal to the one before it is taken for a copy made earlier and is added
        // once more only, not multiplied. With the default count the list A becomes A, A, and
        // running the command again gives A, A, A and not four of them. Column targets do not take
        // part in the comparison.
        const bool same = previous and previous->anchor() == sel.anchor() and
                          BufferCoord{previous->cursor()} == BufferCoord{sel.cursor()};
        for (int copy = 0; copy < (same ? 1 : count); ++copy) result.push_back(sel);
        // The last copy made for the old main selection becomes the new main one.
        if (i == selections.main_index()) main = result.size() - 1;
        previous = &sel;
    }
    selections.set(std::move(result), main);
}

size_t selection_index(const SelectionList& selections, NormalParams params)
{
    // Counts are 1-based for the user, so 3 means index 2, while no count means the main
    // selection. The range check covers the count; the main index is within the list.
    const size_t index =
        params.count > 0 ? (size_t)params.count - 1 : selections.main_index();
    if (index >= selections.size())
        throw runtime_error(format("invalid selection index: {}", index));
    return index;
}

void remove_selection(Context& context, NormalParams params)
{
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    const size_t index = selection_index(selections, params);
    // A selection list must keep at least one selection, so removing the last one is refused. The
    // index has been checked by then, so a wrong count is reported as such even on a list of one.
    if (selections.size() == 1) throw no_selections_remaining{};
    selections.remove(index);
}

void keep_selection(Context& context, NormalParams params)
{
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    const size_t index = selection_index(selections, params);
    Buffer& buffer = selections.buffer();
    // The chosen selection is moved into a new list, which is complete before it replaces the old
    // one, and is stamped with the buffer's current timestamp as its coordinates are up to date.
    selections = SelectionList{buffer, std::move(selections[index]), buffer.timestamp()};
}

void select_whole_buffer(Context& context, NormalParams)
{
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    Buffer& buffer = selections.buffer();
    const BufferCoord last = buffer.back_coord();
    selections = SelectionList{
        buffer,
        Selection{{0, 0}, BufferCoordAndTarget{last, std::numeric_limits<int>::max(), -1}},
        buffer.timestamp()};
}

} // namespace

// ---- Text rewriting --------------------------------------------------------------

BufferRange apply_diff(Buffer& buffer, BufferCoord pos, ConstArrayView<StringView> lines_before,
                       StringView after)
{
    // Rewrites the text at pos from lines_before into after by touching the lines that differ, so
    // positions in unchanged lines survive. The buffer must hold exactly lines_before at pos: kept
    // and removed stretches are measured with those lengths and not compared with the buffer
    // again.
    Vector<StringView> lines_after;
    for (const char* it = after.begin(); it != after.end();)
    {
        const char* eol = std::find(it, after.end(), '\n');
        // Each line keeps its end of line, so a last line without one differs from the same line
        // with one. An empty text gives no lines at all, and the diff then consists of removals.
        const char* line_end = eol == after.end() ? eol : eol + 1;
        lines_after.push_back({it, line_end});
        it = line_end;
    }

    const BufferCoord first = pos;
    // These count the lines used up on the old and the new side, while pos is the matching place
    // in the buffer as edited so far. For x, y turned into x, z: Keep moves pos over x, Remove
    // erases y at pos, and Add puts z there and moves pos behind it.
    int a = 0;
    int b = 0;
    bool tried_to_erase_final_newline = false;
    auto byte_length = [](auto lines, int from, int count) {
        ByteCount length = 0;
        for (int i = from; i < from + count; ++i) length += lines[i].length();
        return length;
    };

    for_each_diff(lines_before.begin(), (int)lines_before.size(), lines_after.begin(),
                  (int)lines_after.size(), [&](DiffOp op, int len) {
                      switch (op)
                      {
                      case DiffOp::Keep:
                          pos = buffer.advance(pos, byte_length(lines_before, a, len));
                          a += len;
                          b += len;
                          break;
                      case DiffOp::Add:
                      {
                          // Text added at the buffer's end brings the end of line that the buffer
                          // needs there, so an earlier removal that reached the end leaves nothing
                          // extra to clean up.
                          if (buffer.is_end(pos)) tried_to_erase_final_newline = false;
                          // The lines are neighbouring slices of one text, so the bytes from the
                          // first one's start to the last one's end form a single piece and go in
                          // with one insertion.
                          const char* begin = lines_after[b].begin();
                          const char* end = lines_after[b + len - 1].end();
                          pos = buffer.insert(pos, StringView{begin, end}).end;
                          b += len;
                          break;
                      }
                      case DiffOp::Remove:
                      {
                          // Where the removed lines end is worked out before the erase, both
                          // because the coordinates change with it and to note whether the removal
                          // reaches the end of the buffer.
                          const BufferCoord end =
                              buffer.advance(pos, byte_length(lines_before, a, len));
                          if (buffer.is_end(end)) tried_to_erase_final_newline = true;
                          pos = buffer.erase(pos, end);
                          a += len;
                          break;
                      }
                      }
                  });

    // A removal that reached the buffer's end left the final end of line the
    // buffer keeps; when the new text already ends a line, that one is extra.
    if (tried_to_erase_final_newline and pos.column == 0 and pos.line > 0 and
        pos.line == buffer.line_count() - 1 and buffer[pos.line] == "\n")
        buffer.erase(pos, buffer.end_coord());

    // An insertion at the buffer's end may have brought its own end of line:
    // the range covers the new text only.
    return {first, buffer.advance(first, after.length())};
}

// ---- end of text rewriting ---------------------------------------------------------

// ---- Shell pipes ------------------------------------------------------------------

namespace
{

using Selections = Vector<Selection, MemoryDomain::Selections>;

// Moves `sels` (sorted) through every buffer change since `timestamp`, ours
// or anyone's, and brings `timestamp` up to date.
void follow_changes(const Buffer& buffer, Selections& sels, size_t& main, size_t& timestamp)
{
    update_selections(sels, main, buffer, timestamp, false);
    timestamp = buffer.timestamp();
}

// The selection pointing the way `ref` points, over [first, last].
Selection directed_as(const Selection& ref, BufferCoord first, BufferCoord last)
{
    // A reference of a single character counts as forward. The cursor of the result is built from
    // a bare coordinate, so no column target comes along.
    const bool forward = ref.anchor() <= ref.cursor();
    return forward ? Selection{first, BufferCoordAndTarget{last}}
                   : Selection{last, BufferCoordAndTarget{first}};
}

void set_single_selection(Context& context, Selection sel)
{
    context.selections_write_only() = SelectionList{context.buffer(), std::move(sel)};
}

// The text from `first` through the character at `last`, as views of lines
// that `storage` keeps alive; a view never runs past its line.
void input_lines(const Buffer& buffer, BufferCoord first, BufferCoord last,
                 Vector<StringDataPtr>& storage, Vector<StringView>& views)
{
    for (LineCount line = first.line; line <= last.line and line < buffer.line_count(); ++line)
    {
        // The line's storage is held through a shared pointer, which lets the views outlive an
        // edit of the buffer while a command is still reading them.
        storage.push_back(buffer.line_storage(line));
        const StringView text = storage.back()->strview();
        const ByteCount begin = line == first.line ? first.column : 0;
        ByteCount end = text.length();
        // The last line is cut after the whole character that starts at last.column, not after its
        // first byte. If a character of two bytes starts at column 1, the cut falls at 3. When the
        // selection starts and ends on one line both cuts apply to it, hence the subtraction of
        // begin below.
        if (line == last.line and last.column < text.length())
            end = (int)(utf8::next(text.begin() + (int)last.column, text.end()) - text.begin());
        views.push_back(text.substr(begin, end - begin));
    }
}

bool holds_text_at(const Buffer& buffer, BufferCoord pos, ConstArrayView<StringView> lines)
{
    // Compares byte for byte across line borders, as the lines carry their own ends of line.
    // Reaching the buffer's end early counts as a mismatch.
    BufferIterator it = buffer.iterator_at(pos);
    for (auto& line : lines)
    {
        for (char c : line)
        {
            if (it == buffer.end() or *it != c) return false;
            ++it;
        }
    }
    return true;
}

[[noreturn]] void throw_buffer_changed()
{
    throw runtime_error("buffer changed while the command was running");
}

// Replaces each selection's text by the output of `cmdline` fed that text.
void pipe_replace(Context& context, StringView cmdline)
{
    Buffer& buffer = context.buffer();
    // Checked before the first command runs, so that a read-only buffer does not cost a command
    // whose output could not be written.
    buffer.throw_if_read_only();
    ScopedEdition edition{context};

    SelectionList& current = context.selections();
    // The context shows a single selection while each command runs, so the complete list lives
    // here. It is moved through the buffer's changes with follow_changes, and timestamp always
    // tells up to which change it has been moved.
    Selections sels{current.begin(), current.end()};
    size_t main = current.main_index();
    size_t timestamp = buffer.timestamp();
    // Used when a command fails: the results already written stay in the buffer, and the full
    // list, moved past them, is put back in place of the single selection that was showing.
    auto restore_selections = [&] {
        follow_changes(buffer, sels, main, timestamp);
        context.selections_write_only().set(sels, main);
    };

    for (size_t i = 0; i < sels.size(); ++i)
    {
        // The output written for the earlier selections has shifted the later ones, so the list is
        // brought up to date before the ends of this one are read.
        follow_changes(buffer, sels, main, timestamp);
        BufferCoord first = sels[i].min();
        const BufferCoord last = sels[i].max();

        Vector<StringDataPtr> storage;
        Vector<StringView> lines;
        input_lines(buffer, first, last, storage, lines);
        // Noted now because it decides what happens to the end of line at the end of the output,
        // after the command has run.
        const bool input_ends_line = not lines.empty() and not lines.back().empty() and
                                     lines.back().back() == '\n';

        set_single_selection(context, directed_as(sels[i], first, last));
        size_t next_line = 0;
        String output;
        try
        {
            output = ShellManager::instance()
                         .eval(cmdline, context,
                               [&]() -> StringView {
                                   // Hands out one line at each call and an empty view once they
                                   // are used up. The lines stay valid through the whole command,
                                   // since storage holds them.
                                   return next_line < lines.size() ? lines[next_line++]
                                                                   : StringView{};
                               },
                               ShellManager::Flags::WaitForStdout)
                         .first;
        }
        catch (...)
        {
            restore_selections();
            throw;
        }

        // Someone may have edited the buffer while the command ran.
        if (buffer.timestamp() != timestamp)
        {
            follow_changes(buffer, sels, main, timestamp);
            // The selection may have moved, so its start is read again. If the text there is still
            // what the command was given, the output is applied at the new place; otherwise it
            // answers a text that is gone, and the command stops with the selections restored.
            first = sels[i].min();
            if (not holds_text_at(buffer, first, lines))
            {
                context.selections_write_only().set(sels, main);
                throw_buffer_changed();
            }
        }

        // Many commands end their output with an end of line that the input did not have. For a
        // selection of foo answered with FOO and an end of line, that one is dropped, so the
        // following text stays on the same line. If the input ended a line, the output is left
        // alone.
        if (not input_ends_line and not output.empty() and output.back() == '\n')
            output = output.substr(0, output.length() - 1).str();

        const BufferRange range = apply_diff(buffer, first, lines, output);
        // Brings the list past the edit just made before this selection is set. The new
        // coordinates for selection i are then already in the current state and are not moved a
        // second time at the start of the next round.
        follow_changes(buffer, sels, main, timestamp);
        // The selection covers the new text. With empty output there is nothing to cover, so it
        // goes to the character before the place, or stays at the very start of the buffer, where
        // there is none before it.
        if (range.begin != range.end)
            sels[i] = directed_as(sels[i], range.begin, buffer.char_prev(range.end));
        else
        {
            const BufferCoord pos =
                range.end == BufferCoord{0, 0} ? range.end : buffer.char_prev(range.end);
            sels[i] = directed_as(sels[i], pos, pos);
        }
    }
    context.selections_write_only().set(sels, main);
}

// Runs `cmdline` once per selection, the selection as main and its text on
// standard input; `on_status` gets each selection's index and exit status.
template <typename Func>
void pipe_each(Context& context, StringView cmdline, Func on_status)
{
    SelectionList& sels = context.selections();
    const size_t main = sels.main_index();
    for (size_t i = 0; i < sels.size(); ++i)
    {
        // The running command sees the context with this selection as the main one. The old main
        // index is put back at the end and also before an exception is passed on.
        sels.set_main_index(i);
        const auto& sel = sels[i];
        const String content = context.buffer().string(
            sel.min(), context.buffer().char_next(sel.max()));
        int status = 0;
        try
        {
            status = ShellManager::instance().eval(cmdline, context, content).second;
        }
        catch (...)
        {
            context.selections().set_main_index(main);
            throw;
        }
        // Called while selection i is still the main one, so a callback that needs the original
        // main index must have read it before the loop, as keep_pipe_selections does.
        on_status(i, status);
    }
    context.selections().set_main_index(main);
}

void pipe_to(Context& context, StringView cmdline)
{
    pipe_each(context, cmdline, [](size_t, int) {});
}

void keep_pipe_selections(Context& context, StringView cmdline)
{
    const size_t main = context.selections().main_index();
    Selections kept;
    Optional<size_t> new_main;
    pipe_each(context, cmdline, [&](size_t i, int status) {
        if (status != 0) return;
        kept.push_back(context.selections()[i]);
        // The new main selection is the first kept one at or after the old main. With main 2 and
        // selections 0, 3 and 4 kept, that is selection 3, index 1 in the new list. If none at or
        // after it was kept, the last kept one is taken.
        if (not new_main and i >= main) new_main = kept.size() - 1;
    });
    // The list is replaced after all the commands have run, so if none succeeded the selections
    // are still complete when this is thrown.
    if (kept.empty()) throw runtime_error("no selections remaining");
    const size_t kept_main = new_main ? *new_main : kept.size() - 1;
    context.selections_write_only().set(std::move(kept), kept_main);
}

// Inserts the output of `cmdline`, fed each selection's text, before each
// selection or after it, and selects what was inserted.
void insert_output_of(Context& context, StringView cmdline, bool append)
{
    Buffer& buffer = context.buffer();
    ScopedEdition edition{context};

    SelectionList& current = context.selections();
    Selections sels{current.begin(), current.end()};
    size_t main = current.main_index();
    // Kept apart from main, which is handed to the calls that follow the buffer's changes. The
    // list is put back under the index it had at the start.
    const size_t original_main = main;
    size_t timestamp = buffer.timestamp();

    for (size_t i = 0; i < sels.size(); ++i)
    {
        follow_changes(buffer, sels, main, timestamp);
        {
            // Unlike pipe_replace, the command here sees the whole list, with the current
            // selection as main. A copy is handed over, since sels goes on being updated.
            Selections shown = sels;
            context.selections_write_only().set(std::move(shown), i);
        }
        const String content = buffer.string(sels[i].min(), buffer.char_next(sels[i].max()));
        String output;
        try
        {
            output = ShellManager::instance()
                         .eval(cmdline, context, content, ShellManager::Flags::WaitForStdout)
                         .first;
        }
        catch (...)
        {
            follow_changes(buffer, sels, main, timestamp);
            context.selections_write_only().set(sels, original_main);
            throw;
        }
        // Insert where the selection is now, whatever changed meanwhile.
        follow_changes(buffer, sels, main, timestamp);
        // Appending goes after the whole last character. When that is the end of the buffer, the
        // position is taken from end_coord, so that the insertion gets the buffer's own form of
        // its end.
        const BufferCoord pos = append ? (buffer.is_end(buffer.char_next(sels[i].max()))
                                              ? buffer.end_coord()
                                              : buffer.char_next(sels[i].max()))
                                       : sels[i].min();
        const BufferRange range = buffer.insert(pos, output);
        follow_changes(buffer, sels, main, timestamp);
        // An insertion at the buffer's end may bring its own end of line: the
        // selection covers the output only.
        const BufferCoord output_end = buffer.advance(range.begin, output.length());
        // The selection ends on the last character of the output, or rests on the place of
        // insertion when the output is empty. sels[i] is set after follow_changes, so its
        // coordinates already belong to the current state.
        const BufferCoord last = output.empty() ? range.begin : buffer.char_prev(output_end);
        sels[i] = directed_as(sels[i], range.begin, last);
    }
    context.selections_write_only().set(sels, original_main);
}

} // namespace

// ---- end of shell pipes --------------------------------------------------------------

// ---- Regex prompts and searching ---------------------------------------------------

RegexCompileFlags direction_flags(RegexMode mode)
{
    // A search in one direction needs the expression compiled for that direction. For a backward
    // search the forward form is left out, so a Regex built with these flags cannot be used to
    // search forward.
    return mode & RegexMode::Forward ? RegexCompileFlags::None
                                     : RegexCompileFlags::Backward | RegexCompileFlags::NoForward;
}

void select_next_matches(Context& context, const Regex& regex, RegexMode mode, int count)
{
    // A count of 0, meaning none was given, still makes one pass. Each pass starts from the
    // matches of the one before.
    do
    {
        auto& selections = context.selections();
        for (auto& sel : selections)
        {
            bool wrapped = false;
            Selection found = find_next_match(context, sel, regex, mode, wrapped);
            // The match is turned to point the way the selection pointed, so a backward selection
            // stays backward. Its captures are carried over when anchor and cursor are swapped.
            // Whether the search wrapped makes no difference here, unlike in
            // extend_to_next_matches.
            const bool forward = sel.anchor() <= sel.cursor();
            sel = forward == (found.anchor() <= found.cursor())
                      ? found
                      : Selection{found.cursor(), BufferCoordAndTarget{found.anchor()},
                                  std::move(found.captures())};
        }
        // Several selections can find the same match, above all when matches are few. They are
        // merged after each pass, so the next pass may have fewer selections to move.
        selections.sort_and_merge_overlapping();
    } while (--count > 0);
}

void extend_to_next_matches(Context& context, const Regex& regex, RegexMode mode, int count)
{
    do
    {
        auto& selections = context.selections();
        // Selections whose search went round the buffer are dropped, since extending to a match on
        // the far side would cover text in the wrong direction. The survivors are collected here,
        // and the list is replaced at the end of each pass.
        Vector<Selection, MemoryDomain::Selections> kept;
        size_t main = selections.main_index();
        for (auto& sel : selections)
        {
            bool wrapped = false;
            Selection found = find_next_match(context, sel, regex, mode, wrapped);
            if (not wrapped)
            {
                kept.push_back(sel);
                // Stretches the copy to the match's cursor; its anchor also moves out if the match
                // starts further back in the same direction.
                merge_selections(kept.back(), found);
            }
            else if (main >= kept.size() and main > 0)
                --main;
        }
        // The pass that loses every selection throws before it changes the list. Passes that had
        // already completed keep their effect at this point.
        if (kept.empty()) throw runtime_error("All selections wrapped");
        selections.set(std::move(kept), main);
    } while (--count > 0);
}

namespace
{

// The words of the buffer completing the word before the cursor, at most
// 100, best first.
Completions complete_regex_word(const Context& context, StringView regex, ByteCount pos_in_token)
{
    const StringView text = pos_in_token >= 0 and pos_in_token <= regex.length()
                                ? regex.substr(0, pos_in_token)
                                : regex;
    auto is_word_byte = [](char c) {
        return (c >= 'a' and c <= 'z') or (c >= 'A' and c <= 'Z') or (c >= '0' and c <= '9') or
               c == '_';
    };
    ByteCount word_start = text.length();
    while (word_start > 0 and is_word_byte(text[word_start - 1])) --word_start;
    // Letters after a backslash may belong to an escape and not to a word. An odd number of
    // backslashes means the first letter is escaped and is skipped: for \bfoo the word is foo.
    // After two backslashes, which stand for a literal one, the whole of bfoo is the word.
    if (word_start != text.length() and word_start > 0)
    {
        int backslashes = 0;
        for (ByteCount i = word_start; i > 0 and text[i - 1] == '\\'; --i) ++backslashes;
        if (backslashes % 2 == 1) ++word_start;
    }
    const StringView word = text.substr(word_start);

    auto matches = get_word_db(context.buffer()).find_matching(word);
    // The standard heap keeps its largest element on top. With the arguments swapped, the match
    // that orders first comes out first, and up to 100 can be taken without sorting all of them.
    auto compare = [](const RankedMatch& lhs, const RankedMatch& rhs) { return rhs < lhs; };
    std::make_heap(matches.begin(), matches.end(), compare);
    CandidateList candidates;
    while (candidates.size() < 100 and not matches.empty())
    {
        std::pop_heap(matches.begin(), matches.end(), compare);
        candidates.push_back(matches.back().candidate().str());
        matches.pop_back();
    }
    return {word_start, pos_in_token, std::move(candidates)};
}

char pattern_register(NormalParams params)
{
    // Without a register the pattern lives in '/'. Letters are folded to lower case, so 'A' and
    // 'a' reach the same pattern.
    const char reg = params.reg ? params.reg : '/';
    return reg >= 'A' and reg <= 'Z' ? reg - 'A' + 'a' : reg;
}

template <typename Func>
void regex_prompt(Context& context, String prompt, char reg, RegexMode mode, Func func)
{
    const DisplayCoord position = context.has_window() ? context.window().position()
                                                       : DisplayCoord{};
    Register& pattern_reg = RegisterManager::instance()[reg];

    // The prompt's callback runs after this function has returned, so all it needs is gathered in
    // one object of its own. This includes what is required to undo a search in progress: the
    // register's old content, the selections and the window's position.
    struct State
    {
        Func func;
        Register::RestoreInfo saved_reg;
        ScopedSelectionEdition selection_edition;
        SelectionList selections;
        DisplayCoord position;
        char reg;
        String default_regex;
        RegexMode mode;
    };
    auto state = std::make_unique<State>(State{
        std::move(func), pattern_reg.save(context), ScopedSelectionEdition{context},
        context.selections(), position, reg,
        pattern_reg.get_main(context, context.selections().main_index()), mode});

    // This view points into the state on the heap, which does not move when its owner is handed to
    // the callback. It can therefore be used in the same call that moves the pointer.
    const StringView default_regex = state->default_regex;
    context.input_handler().prompt(
        prompt, {}, default_regex.str(), context.faces()["Prompt"], PromptFlags::Search, reg,
        complete_regex_word,
        [state = std::move(state)](StringView text, PromptEvent event, Context& context) {
            Register& pattern_reg = RegisterManager::instance()[state->reg];
            try
            {
                if (event != PromptEvent::Change)
                    hide_auto_info_ifn(context, context.has_client());

                const bool incsearch = context.options()["incsearch"].get<bool>();
                // Each event goes back to the starting point before searching again. After typing
                // f, then o, the second search starts where the prompt was opened and not at the
                // match for f. Restoring the register likewise removes the half-typed pattern
                // saved by the event before.
                if (incsearch)
                {
                    // The saved selections are first moved past whatever changed in the buffer
                    // since the prompt was opened, as they are about to be put in place.
                    state->selections.update();
                    context.selections_write_only() = state->selections;
                    if (context.has_window()) context.window().set_position(state->position);
                    context.input_handler().set_prompt_face(context.faces()["Prompt"]);
                    pattern_reg.restore(context, state->saved_reg);
                }
                // An abort stops here with everything restored. Without incremental search a
                // change of the text does nothing, so the selections have not moved before
                // validation and there is nothing to take back.
                if (event == PromptEvent::Abort or (event == PromptEvent::Change and not incsearch))
                    return;

                // An empty text leaves the register alone, and the regex below then comes from the
                // default read when the prompt was opened.
                if (not text.empty())
                    pattern_reg.set(context, ConstArrayView<String>{text.str()}, false);
                // Done when the search is accepted and before the selections move, so that jumping
                // back leads to where the search began and not to an intermediate match.
                if (event == PromptEvent::Validate) context.push_jump();

                const Regex regex{text.empty() ? StringView{state->default_regex} : text,
                                  direction_flags(state->mode)};
                state->func(regex, event, context);
            }
            catch (regex_error&)
            {
                // A pattern is often incomplete while it is being typed, for example after an
                // opening parenthesis. That shows in the prompt's colour alone; the error is
                // reported when such a pattern is accepted.
                if (event == PromptEvent::Validate) throw;
                context.input_handler().set_prompt_face(context.faces()["Error"]);
            }
            catch (runtime_error&)
            {
                // The action may have failed after moving some selections, so the saved list is
                // put back in both cases. During typing the failure stays silent, since the next
                // key may well make the pattern match.
                context.selections_write_only() = state->selections;
                if (event == PromptEvent::Validate) throw;
            }
        });
}

} // namespace

template <SelectMode mode, RegexMode regex_mode>
void search(Context& context, NormalParams params)
{
    static constexpr StringView prompts[] = {"search:", "search (extend):", "reverse search:",
                                             "reverse search (extend):"};
    const bool forward = (bool)(regex_mode & RegexMode::Forward);
    // The index is 0 or 2 for the direction plus 1 for extending, so a reverse search that extends
    // takes entry 3. The order of the prompts must stay in step with this sum.
    const StringView prompt = prompts[(forward ? 0 : 2) + (mode == SelectMode::Extend ? 1 : 0)];
    const int count = params.count;
    regex_prompt(context, prompt.str(), pattern_register(params), regex_mode,
                 [count](const Regex& regex, PromptEvent, Context& context) {
                     if (regex.str().empty()) return;
                     if (mode == SelectMode::Extend)
                         extend_to_next_matches(context, regex, regex_mode, count);
                     else
                         select_next_matches(context, regex, regex_mode, count);
                 });
}

template <SelectMode mode, RegexMode regex_mode>
void search_next(Context& context, NormalParams params)
{
    const char reg = pattern_register(params);
    // Reads the first value of the register, the one regex_prompt writes. The expression is
    // compiled anew for this command's direction, so a pattern typed for a forward search also
    // serves a backward one.
    const String pattern = RegisterManager::instance()[reg].get(context)[0];
    if (pattern.empty()) throw runtime_error("no search pattern");
    const Regex regex{pattern, direction_flags(regex_mode)};
    ScopedSelectionEdition selection_edition{context};
    bool main_wrapped = false;
    int count = params.count;
    do
    {
        auto& selections = context.selections();
        bool wrapped = false;
        const Selection& main = selections.main();
        // The match is searched from the main selection and is complete before the list changes.
        // This matters because main refers into the list, and adding an element below may move the
        // list's storage.
        Selection found = find_next_match(context, main, regex, regex_mode, wrapped);
        if ((main.anchor() <= main.cursor()) != (found.anchor() <= found.cursor()))
            found = Selection{found.cursor(), BufferCoordAndTarget{found.anchor()},
                              std::move(found.captures())};
        main_wrapped = main_wrapped or wrapped;
        // Append adds the match as a new selection and makes it the main one, so the next round of
        // the count goes on from there and a count of 3 adds three matches. Otherwise the main
        // selection alone moves and the rest stay where they are.
        if (mode == SelectMode::Append)
        {
            selections.push_back(std::move(found));
            selections.set_main_index(selections.size() - 1);
        }
        else
            selections.main() = std::move(found);
        selections.sort_and_merge_overlapping();
    } while (--count > 0);

    // Wrapping is remembered over all the rounds and reported once, after the last one.
    if (main_wrapped)
        context.print_status(DisplayLine{"main selection search wrapped around buffer",
                                         context.faces()["Information"]});
}

// The pieces found in each selection in turn, as the new list. Overlapping
// selections (duplicates) give their pieces out of order: the list sorts them,
// as its edits rely on.
void set_in_order(Context& context, Vector<Selection, MemoryDomain::Selections> pieces)
{
    SelectionList list{context.buffer(), std::move(pieces)};
    // Sorted without merging, so pieces that touch or repeat each other are still separate
    // selections afterwards.
    list.sort();
    context.selections_write_only() = std::move(list);
}

void select_regex(Context& context, NormalParams params)
{
    // The count is no repetition here but the number of the capture to select, with 0 standing for
    // the whole match. The prompt names the capture when there is one. split_regex reads its count
    // in the same way.
    const int capture = params.count;
    String prompt = capture ? format("select (capture {}):", capture) : String{"select:"};
    regex_prompt(context, std::move(prompt), pattern_register(params), RegexMode::Forward,
                 [capture](const Regex& regex, PromptEvent, Context& context) {
                     if (regex.str().empty()) return;
                     auto& selections = context.selections();
                     auto result = select_matches(selections.buffer(), selections, regex, capture);
                     set_in_order(context, std::move(result));
                 });
}

void split_regex(Context& context, NormalParams params)
{
    const int capture = params.count;
    String prompt = capture ? format("split (on capture {}):", capture) : String{"split:"};
    regex_prompt(context, std::move(prompt), pattern_register(params), RegexMode::Forward,
                 [capture](const Regex& regex, PromptEvent, Context& context) {
                     if (regex.str().empty()) return;
                     auto& selections = context.selections();
                     auto result =
                         split_on_matches(selections.buffer(), selections, regex, capture);
                     set_in_order(context, std::move(result));
                 });
}

template <bool matching>
void keep(Context& context, NormalParams params)
{
    // The edition cannot be copied, so the callback shares ownership of it. It stays open from the
    // moment the prompt appears until the callback is destroyed, over all the trial runs in
    // between.
    auto keep_edition = std::make_shared<ScopedSelectionEdition>(context);
    regex_prompt(context, matching ? "keep matching:" : "keep not matching:",
                 pattern_register(params), RegexMode::Forward,
                 [keep_edition](const Regex& regex, PromptEvent, Context& context) {
                     if (regex.str().empty()) return;
                     const Buffer& buffer = context.buffer();
                     auto& selections = context.selections();
                     // One machine for every selection: setting one up costs
                     // more than searching a short selection.
                     ThreadedRegexVM<BufferIterator, RegexMode::Forward | RegexMode::Search |
                                                         RegexMode::AnyMatch | RegexMode::NoSaves>
                         vm{*regex.impl()};
                     Vector<Selection, MemoryDomain::Selections> kept;
                     for (auto& sel : selections)
                     {
                         const BufferCoord begin = sel.min();
                         const BufferCoord end = buffer.char_next(sel.max());
                         // The machine gets the selection's own range as its whole text and cannot
                         // see what surrounds it. Whether the range starts a line, and whether its
                         // ends fall on word boundaries, is therefore looked up in the buffer and
                         // passed in as flags.
                         const auto flags = match_flags(begin.column == 0, false,
                                                        is_bow(buffer, begin), is_eow(buffer, end));
                         const BufferIterator first = buffer.iterator_at(begin);
                         const BufferIterator last = buffer.iterator_at(end);
                         // The template argument picks the side: with false, the selections
                         // without a match are the ones kept. Each starts from the list
                         // regex_prompt has put back, so a longer pattern can bring back a
                         // selection that a shorter one dropped.
                         if (vm.exec(first, last, first, last, flags,
                                     EventManager::handle_urgent_events) == matching)
                             kept.push_back(sel);
                     }
                     if (kept.empty()) throw no_selections_remaining();
                     const size_t main = kept.size() - 1;
                     selections.set(std::move(kept), main);
                 });
}

// ---- end of regex prompts and searching ----------------------------------------------

// ---- Command prompt and shell prompts ------------------------------------------------

void command(const Context& context, EnvVarMap env_vars, char reg)
{
    if (not CommandManager::has_instance()) throw runtime_error("commands are not supported");
    // The name is a string of one character with its terminating zero, the register given or ':'
    // when there is none. Its value becomes the line that is run when the user accepts an empty
    // prompt.
    const char name[] = {reg ? reg : ':', 0};
    String default_line = context.main_sel_register_value(name).str();
    // One completer per prompt, so that a command completer's state lasts
    // while its arguments are edited.
    auto completer = std::make_shared<CommandManager::Completer>();
    String empty_text = default_line;
    context.input_handler().prompt(
        ":", {}, std::move(empty_text), context.faces()["Prompt"],
        PromptFlags::DropHistoryEntriesWithBlankPrefix | PromptFlags::Command, ':',
        [completer](const Context& context, StringView line, ByteCount cursor_pos) {
            return (*completer)(context, line, cursor_pos);
        },
        [env_vars = std::move(env_vars), default_line = std::move(default_line)](
            StringView line, PromptEvent event, Context& context) {
            hide_auto_info_ifn(context, context.has_client());
            if (event == PromptEvent::Change)
            {
                if (not context.has_client()) return;
                auto info = CommandManager::instance().command_info(context, line);
                // The prompt takes the error colour as soon as the line names no known command. An
                // empty line is not an error, since accepting it runs the default.
                context.input_handler().set_prompt_face(
                    context.faces()[info or line.empty() ? "Prompt" : "Error"]);
                // A lone blank is the moment to explain what a leading blank does; any further
                // character replaces this hint with the command's own help. The previous hint was
                // hidden above, so at most one is visible.
                if (line.char_length() == 1 and is_horizontal_blank(line[CharCount{0}]))
                    show_auto_info_ifn("prompt",
                                       "commands preceded by a blank wont be saved to history",
                                       AutoInfo::Command, context);
                else if (info and not info->info.empty())
                    show_auto_info_ifn(info->name, info->info, AutoInfo::Command, context);
                return;
            }
            if (event != PromptEvent::Validate) return;
            ShellContext shell_context;
            // The variables are copied into a fresh context for the run, because the callback
            // holds them as constants. They reach the shell expansions of the command through it.
            shell_context.env_vars = env_vars;
            CommandManager::instance().execute(line.empty() ? StringView{default_line} : line,
                                               context, shell_context);
        });
}

namespace
{

void command(Context& context, NormalParams params)
{
    EnvVarMap env_vars;
    // The count and register typed before the key are passed on as variables for the command to
    // use. A count that was not given arrives as 0. The register does double duty: its value is
    // also the line run when nothing is typed.
    env_vars.insert({"count", to_string(params.count)});
    env_vars.insert({"register", String{params.reg}});
    command(context, std::move(env_vars), params.reg);
}

// Opens a shell-command prompt whose validated command (or the register's
// value when nothing is typed) goes to `run`.
template <typename Run>
void shell_prompt(Context& context, NormalParams params, StringView prompt, Run run)
{
    const char name[] = {params.reg ? params.reg : '|', 0};
    String default_command = context.main_sel_register_value(name).str();
    // Shared with the callback, so the selection edition spans the time the prompt is open and the
    // run of the command that follows.
    auto selection_edition = std::make_shared<ScopedSelectionEdition>(context);
    String empty_text = default_command;
    context.input_handler().prompt(
        prompt, {}, std::move(empty_text), context.faces()["Prompt"],
        PromptFlags::DropHistoryEntriesWithBlankPrefix, '|', shell_complete,
        [default_command = std::move(default_command), selection_edition,
         run = std::move(run)](StringView line, PromptEvent event, Context& context) {
            if (event != PromptEvent::Validate) return;
            // An empty line falls back on the register's value. If that is empty too there is no
            // command to run, and the selections and the buffer stay as they are.
            const StringView cmdline = line.empty() ? StringView{default_command} : line;
            if (cmdline.empty()) return;
            run(context, cmdline);
        });
}

template <bool replace>
void pipe(Context& context, NormalParams params)
{
    shell_prompt(context, params, replace ? "pipe:" : "pipe-to:",
                 replace ? pipe_replace : pipe_to);
}

template <PasteMode mode>
void insert_output(Context& context, NormalParams params)
{
    shell_prompt(context, params, mode == PasteMode::Append ? "append-output:" : "insert-output:",
                 [](Context& context, StringView cmdline) {
                     insert_output_of(context, cmdline, mode == PasteMode::Append);
                 });
}

void keep_pipe(Context& context, NormalParams params)
{
    shell_prompt(context, params, "keep pipe:", keep_pipe_selections);
}

} // namespace

// ---- end of command prompt and shell prompts -----------------------------------------

// ---- Objects, character find and whitespace commands ---------------------------

String option_to_string(SelectMode mode)
{
    switch (mode)
    {
    // These words are handed to shell commands in the select_mode variable set by select_object,
    // so changing one changes what users' scripts receive.
    case SelectMode::Replace: return "replace";
    case SelectMode::Extend: return "extend";
    case SelectMode::Append: return "append";
    }
    return {};
}

void select_to_next_char(Context& context, NormalParams params, SelectFlags flags)
{
    // Puts the title together from the flags: Reverse with Inclusive gives "select onto previous
    // char", and Extend alone gives "extend to next char".
    const String title = format("{} {} {} char", flags & SelectFlags::Extend ? "extend" : "select",
                                flags & SelectFlags::Inclusive ? "onto" : "to",
                                flags & SelectFlags::Reverse ? "previous" : "next");
    on_next_key_with_autoinfo(
        context, "to-char", KeymapMode::None,
        [params, flags](Key key, Context& context)
        {
            const Optional<Codepoint> c = key.codepoint();
            // Escape and keys without a character cancel, and the last selection stored for
            // repeating stays the one from before.
            if (not c or key == Key::Escape) return;
            const SelectMode mode = flags & SelectFlags::Extend ? SelectMode::Extend
                                                                : SelectMode::Replace;
            const bool inclusive = (bool)(flags & SelectFlags::Inclusive);
            const bool reverse = (bool)(flags & SelectFlags::Reverse);
            // Besides selecting now, this stores the function for the repeat key. The character,
            // the count and the flags are captured by value, so repeating needs no further input
            // and the parameters may be gone by then.
            select_and_set_last(
                context, mode,
                [c = *c, count = params.count, inclusive, reverse](const Context& context,
                                                                   const Selection& sel)
                {
                    return reverse ? select_to_reverse(context, sel, c, count, inclusive)
                                   : select_to(context, sel, c, count, inclusive);
                });
        },
        title, "enter char to select to");
}

namespace
{

using ObjectSelector = Optional<Selection> (*)(const Context&, const Selection&, int, ObjectFlags);
using NestedSelector = NestedSelections (*)(const Context&, int, ObjectFlags);

// Ties a key to the two ways of selecting an object: func starts from one selection and may find
// nothing, while nested_func gets the context and returns all the objects found. select_object
// picks one of them by the Nested flag.
struct ObjectType
{
    Key key;
    ObjectSelector func;
    NestedSelector nested_func;
};

constexpr ObjectType object_types[] = {
    {'w', select_word<Word>, select_nested_words<Word>},
    {{Key::Modifiers::Alt, 'w'}, select_word<WORD>, select_nested_words<WORD>},
    {'s', select_sentence, select_nested_sentences},
    {'p', select_paragraph, select_nested_paragraphs},
    {Key::Space, select_whitespaces, select_nested_whitespaces},
    {'i', select_indent, select_nested_indents},
    {'n', select_number, select_nested_numbers},
    {'u', select_argument, select_nested_arguments},
};

// Opening character, closing character, name key.
constexpr char surrounding_pairs[] = "(){}[]<>\"\"''``";
// Runs in step with surrounding_pairs: the name at index i belongs to the characters at 2i and 2i
// + 1, so 'r' at index 2 stands for the pair at 4 and 5, the square brackets. The terminating zero
// ends the loop that reads it, so a new pair must be added to both strings at the same place.
constexpr char surrounding_names[] = "bBraQqg";

// These arrays give the help entries below something lasting to refer to. Each lists the keys that
// lead to the same object.
constexpr Key parens_keys[] = {'b', '(', ')'};
constexpr Key braces_keys[] = {'B', '{', '}'};
constexpr Key brackets_keys[] = {'r', '[', ']'};
constexpr Key angles_keys[] = {'a', '<', '>'};
constexpr Key dquote_keys[] = {'"', 'Q'};
constexpr Key quote_keys[] = {'\'', 'q'};
constexpr Key grave_keys[] = {'`', 'g'};
constexpr Key word_keys[] = {'w'};
constexpr Key big_word_keys[] = {{Key::Modifiers::Alt, 'w'}};
constexpr Key sentence_keys[] = {'s'};
constexpr Key paragraph_keys[] = {'p'};
constexpr Key space_keys[] = {Key::Space};
constexpr Key indent_keys[] = {'i'};
constexpr Key argument_keys[] = {'u'};
constexpr Key number_keys[] = {'n'};
constexpr Key custom_keys[] = {'c'};
constexpr Key command_keys[] = {{Key::Modifiers::Alt, ';'}};

// Text for the help box. Adding a row does not make a key work: select_object tests keys against
// object_types, the pair strings and its own special cases, and this table has to be kept in step
// with them by hand.
const KeyInfo object_menu_info[] = {
    {parens_keys, "parenthesis block"},
    {braces_keys, "brace block"},
    {brackets_keys, "bracket block"},
    {angles_keys, "angle block"},
    {dquote_keys, "double quote string"},
    {quote_keys, "single quote string"},
    {grave_keys, "grave quote string"},
    {word_keys, "word"},
    {big_word_keys, "WORD"},
    {sentence_keys, "sentence"},
    {paragraph_keys, "paragraph"},
    {space_keys, "whitespaces"},
    {indent_keys, "indent"},
    {argument_keys, "argument"},
    {number_keys, "number"},
    {custom_keys, "custom object desc"},
    {command_keys, "run command in object context"},
};

// Makes `select_nested` the last select and runs it once: it replaces all
// selections with every object found, the last one main.
template <typename SelectNested>
void set_last_nested_select(Context& context, SelectNested select_nested)
{
    auto func = [select_nested](Context& context)
    {
        ScopedSelectionEdition edition{context};
        NestedSelections objects = select_nested(context);
        const size_t main = objects.size() - 1;
        SelectionList& selections = context.selections_write_only();
        selections.set(std::move(objects), main);
        selections.merge_overlapping();
    };
    // Stored before it is run, so the repeat key has it even when this first run throws for want
    // of an object.
    context.set_last_select(func);
    func(context);
}

void select_pair(Context& context, StringView opening, StringView closing, int level,
                 ObjectFlags flags, SelectMode mode)
{
    // For a surrounding object both expressions are compiled to search backward, as the search
    // starts at the selection and looks for the opening before it. Nested objects are collected
    // going forward and use the plain form built further down.
    if (not(flags & ObjectFlags::Nested))
    {
        Regex opening_re{opening, RegexCompileFlags::Backward};
        Regex closing_re{closing, RegexCompileFlags::Backward};
        select_and_set_last(context, mode,
                            [opening_re, closing_re, level, flags](const Context& context,
                                                                   const Selection& sel)
                            {
                                return select_surrounding(context, sel, opening_re, closing_re,
                                                          level, flags);
                            });
        return;
    }
    Regex opening_re{opening};
    Regex closing_re{closing};
    // With equal delimiters, such as quotes, an opening cannot be told from a closing, so there
    // are no levels. That case goes to the form with one expression, which takes no level.
    if (opening == closing)
        set_last_nested_select(context, [opening_re, flags](const Context& context)
                               { return regex_select_nested(context, opening_re, flags); });
    else
        set_last_nested_select(context,
                               [opening_re, closing_re, level, flags](const Context& context) {
                                   return regex_select_nested(context, opening_re, closing_re,
                                                              level, flags);
                               });
}

// "<open>,<close>": commas split unless a backslash escapes them; the
// backslashes before a comma or a backslash go, the others stay for the
// regexes.
std::pair<String, String> parse_object_desc(StringView desc)
{
    Vector<String> parts(1);
    for (auto it = desc.begin(); it != desc.end(); ++it)
    {
        if (*it == '\\' and it + 1 != desc.end())
        {
            const char next = *(it + 1);
            // The backslash is dropped before a comma or another backslash and the character after
            // it is taken as text, so a\,b,c gives a,b and c. Before anything else it is kept:
            // \(,\) gives \( and \), still escaped for the regex. A backslash at the very end is
            // ordinary text.
            if (next == ',' or next == '\\')
            {
                parts.back() += String{next};
                ++it;
                continue;
            }
        }
        else if (*it == ',')
        {
            parts.emplace_back();
            continue;
        }
        parts.back() += String{*it};
    }
    // There must be exactly two parts and neither may be empty, so a missing comma, an unescaped
    // extra one and a lone comma all end here.
    if (parts.size() != 2 or parts[0].empty() or parts[1].empty())
        throw runtime_error("desc parsing failed, expected <open>,<close>");
    return {std::move(parts[0]), std::move(parts[1])};
}

void custom_object_prompt(Context& context, int level, ObjectFlags flags, SelectMode mode)
{
    const bool info_shown = show_auto_info_ifn(
        "Enter object desc", "format: <open regex>,<close regex>\n        escape commas with '\\'",
        AutoInfo::Command, context);
    context.input_handler().prompt(
        "object desc:", {}, {}, context.faces()["Prompt"], PromptFlags::None, '_',
        [](const Context&, StringView, ByteCount) { return Completions{}; },
        [info_shown, level, flags, mode](StringView text, PromptEvent event, Context& context)
        {
            // The description is parsed once it is accepted, so a half-typed one causes no error.
            // The help is hidden on accepting and on aborting alike.
            if (event == PromptEvent::Change) return;
            hide_auto_info_ifn(context, info_shown);
            if (event != PromptEvent::Validate) return;
            const auto [opening, closing] = parse_object_desc(text);
            select_pair(context, opening, closing, level, flags, mode);
        });
}

} // namespace

void select_object(Context& context, NormalParams params, ObjectFlags flags, SelectMode mode)
{
    const bool to_begin = (bool)(flags & ObjectFlags::ToBegin);
    const bool to_end = (bool)(flags & ObjectFlags::ToEnd);
    // With both ends wanted the words for a direction drop out, giving for example "select inner
    // surrounding object". With ToEnd alone the title reads "select to surrounding object end".
    const String title = format(
        "{} {}{}{} object{}", mode == SelectMode::Extend ? "extend" : "select",
        to_begin and to_end ? "" : "to ", flags & ObjectFlags::Inner ? "inner " : "",
        flags & ObjectFlags::Nested ? "nested" : "surrounding",
        to_begin and not to_end ? " begin" : (to_end and not to_begin ? " end" : ""));
    // The count is 1-based and the level 0-based: no count and 1 both mean the innermost object,
    // and 3 gives level 2, two further out.
    const int level = params.count > 1 ? params.count - 1 : 0;

    // The key is matched in a fixed order: Escape, the command key, the table of objects, the
    // custom object, the named pairs and last any other punctuation. A key found early never
    // reaches the later rules, so a new object's key takes precedence over a pair's.
    on_next_key_with_autoinfo(
        context, "text-object", KeymapMode::Object,
        [params, flags, mode, level](Key key, Context& context)
        {
            if (key == Key::Escape) return;
            if (key == Key{Key::Modifiers::Alt, ';'})
            {
                // The command runs with the pending object selection described in its variables,
                // so a script can carry it out with the same count, mode and flags.
                EnvVarMap env_vars;
                env_vars.insert({"count", to_string(params.count)});
                env_vars.insert({"register", String{params.reg}});
                env_vars.insert({"select_mode", option_to_string(mode)});
                env_vars.insert({"object_flags", option_to_string(flags)});
                command(context, std::move(env_vars));
                return;
            }
            for (const ObjectType& type : object_types)
            {
                if (key != type.key) continue;
                if (flags & ObjectFlags::Nested)
                    set_last_nested_select(context,
                                           [func = type.nested_func, level, flags](
                                               const Context& context)
                                           { return func(context, level, flags); });
                else
                    select_and_set_last(context, mode,
                                        [func = type.func, level, flags](const Context& context,
                                                                         const Selection& sel)
                                        { return func(context, sel, level, flags); });
                return;
            }
            if (key == Key{'c'})
            {
                custom_object_prompt(context, level, flags, mode);
                return;
            }
            // Pairs need a plain key. The opening character, the closing one and the name are
            // equal in effect, so '(', ')' and 'b' select the same block.
            if (key.modifiers == Key::Modifiers::None)
            {
                for (size_t i = 0; surrounding_names[i]; ++i)
                {
                    const char opening = surrounding_pairs[2 * i];
                    const char closing = surrounding_pairs[2 * i + 1];
                    if (key.key != (Codepoint)opening and key.key != (Codepoint)closing and
                        key.key != (Codepoint)surrounding_names[i])
                        continue;
                    // The \Q prefix makes the regex take what follows literally, which characters
                    // such as '(' and '[' need.
                    select_pair(context, format("\\Q{}", String{opening}),
                                format("\\Q{}", String{closing}), level, flags, mode);
                    return;
                }
            }
            const Optional<Codepoint> c = key.codepoint();
            // Any other character may serve as its own delimiter on both sides, except blanks,
            // letters and digits. ASCII is tested with the basic functions and the rest with
            // iswalnum, whose answer depends on the locale. With '|' the text between two bars is
            // selected.
            if (not c or is_blank(*c) or (*c < 128 ? is_basic_alpha(*c) or is_basic_digit(*c)
                                                   : (bool)iswalnum((wint_t)*c)))
                return;
            const String delimiter = format("\\Q{}", String{*c, CharCount{1}});
            select_pair(context, delimiter, delimiter, level, flags, mode);
        },
        title, build_autoinfo_for_mapping(context, KeymapMode::Object, object_menu_info));
}

namespace
{

template <SelectFlags flags>
void select_to_next_char(Context& context, NormalParams params)
{
    // Gives the function that takes flags the signature of a key command, with the flags fixed for
    // each row of the key table. The qualified name reaches the outer function, and select_object
    // below is adapted in the same way.
    Jexmire::select_to_next_char(context, params, flags);
}

template <ObjectFlags flags, SelectMode mode>
void select_object(Context& context, NormalParams params)
{
    Jexmire::select_object(context, params, flags, mode);
}

void push_selections(Context& context, NormalParams)
{
    context.push_jump(true);
    context.print_status({format("saved {} selections", context.selections().size()),
                          information_face(context)});
}

bool is_horizontal_blank_byte(char c)
{
    // The end of line is not among these, so scans for leading blanks stop at the end of a line
    // that holds nothing else.
    return c == ' ' or c == '\t' or c == '\f';
}

// One byte past the selection's upper end.
BufferIterator after_upper_end(const Buffer& buffer, const Selection& sel)
{
    // The step is one byte, not one character. If the last character takes several bytes the range
    // ends inside it, which does not matter to the scans for tabs and spaces: no continuation byte
    // equals either of them.
    return buffer.iterator_at(sel.max()) + 1;
}

void tabs_to_spaces(Context& context, NormalParams params)
{
    const int opt_tabstop = context.options()["tabstop"].get<int>();
    // There are two widths at work: columns in the buffer are measured with the tabstop option,
    // while a count sets the stops that the spaces are filled up to.
    const int tabstop = params.count != 0 ? params.count : opt_tabstop;
    ScopedSelectionEdition selection_edition{context};
    ScopedEdition edition{context};
    Buffer& buffer = context.buffer();
    Selections tabs;
    Vector<String> spaces;
    for (const Selection& sel : context.selections(true))
    {
        for (auto it = buffer.iterator_at(sel.min()), end = after_upper_end(buffer, sel);
             it != end; ++it)
        {
            if (*it != '\t') continue;
            const int col = (int)get_column(buffer, opt_tabstop, it.coord());
            // The tab reaches to the next stop after its column. With stops every 8 columns, a tab
            // at column 3 ends at 8 and becomes 5 spaces, and one at column 8 ends at 16 and
            // becomes 8.
            const int end_col = (col / tabstop + 1) * tabstop;
            // Tabs are gathered first and replaced together afterwards, since an edit during the
            // scan would invalidate the iterators and shift the columns still to be measured. Each
            // tab has its own string at the same index.
            tabs.push_back(Selection{it.coord()});
            spaces.push_back(String{Codepoint(' '), CharCount{end_col - col}});
        }
    }
    if (not tabs.empty()) SelectionList{buffer, std::move(tabs)}.replace(spaces);
}

void spaces_to_tabs(Context& context, NormalParams params)
{
    const int opt_tabstop = context.options()["tabstop"].get<int>();
    const int tabstop = params.count != 0 ? params.count : opt_tabstop;
    ScopedSelectionEdition selection_edition{context};
    ScopedEdition edition{context};
    Buffer& buffer = context.buffer();
    Selections runs;
    for (const Selection& sel : context.selections(true))
    {
        const BufferIterator end = after_upper_end(buffer, sel);
        BufferIterator it = buffer.iterator_at(sel.min());
        while (it != end)
        {
            if (*it != ' ')
            {
                ++it;
                continue;
            }
            const BufferIterator spaces_beg = it;
            BufferIterator spaces_end = it + 1;
            // Here col is the column reached after the spaces so far, and a run is closed when it
            // falls on a stop. With stops every 4 columns, six spaces from column 0 give one run
            // of four; the other two end at column 6 and stay spaces.
            int col = (int)get_column(buffer, opt_tabstop, spaces_end.coord());
            while (spaces_end != end and *spaces_end == ' ' and col % tabstop != 0)
            {
                ++spaces_end;
                ++col;
            }
            if (col % tabstop == 0)
                runs.push_back(Selection{spaces_beg.coord(), (spaces_end - 1).coord()});
            else if (spaces_end != end and *spaces_end == '\t')
                runs.push_back(Selection{spaces_beg.coord(), spaces_end.coord()});
            it = spaces_end;
        }
    }
    // A single string is given for all the runs, so each one becomes one tab. The replacement
    // waits until the scan is over, as it changes the text the iterators walk on.
    if (not runs.empty()) SelectionList{buffer, std::move(runs)}.replace({String{"\t"}});
}

void copy_indent(Context& context, NormalParams params)
{
    ScopedSelectionEdition selection_edition{context};
    SelectionList& selections = context.selections();
    Buffer& buffer = context.buffer();
    Vector<LineCount> lines;
    // A line can be listed more than once when selections share it. The repeat changes nothing, as
    // the line then already has the indentation that would be put there.
    for (const Selection& sel : selections)
        for (LineCount line = sel.min().line; line <= sel.max().line; ++line)
            lines.push_back(line);

    if (params.count > (int)selections.size()) throw runtime_error("invalid selection index");
    const Selection& reference =
        params.count > 0 ? selections[(size_t)params.count - 1] : selections.main();
    // The count chooses the reference selection, counted from 1, and the main one serves without a
    // count. Of a selection over several lines the first gives the indentation.
    const LineCount ref_line = reference.min().line;
    auto leading_blanks = [&](LineCount line)
    {
        const StringView text = buffer[line];
        ByteCount count = 0;
        while (count < text.length() and is_horizontal_blank_byte(text[count])) ++count;
        return count;
    };
    // Copied out of the line, as the edits below could leave a view pointing at text that has
    // changed.
    const String indent = buffer[ref_line].substr(0, leading_blanks(ref_line)).str();

    ScopedEdition edition{context};
    for (LineCount line : lines)
    {
        if (line == ref_line) continue;
        // Replaces the line's own leading blanks, which may also be none, so the text after them
        // stays. No end of line is added or removed, so the line numbers collected above remain
        // right.
        buffer.replace({line, 0}, {line, leading_blanks(line)}, indent);
    }
}

void align(Context& context, NormalParams)
{
    ScopedSelectionEdition selection_edition{context};
    SelectionList& selections = context.selections();
    Buffer& buffer = context.buffer();
    const int tabstop = context.options()["tabstop"].get<int>();

    // Indices rather than pointers: the list is brought up to date between
    // columns, without merging, so that an index names the same selection
    // throughout (the pads move no selection onto another).
    Vector<Vector<size_t>> columns;
    LineCount last_line = -1;
    size_t column = 0;
    for (size_t i = 0; i < selections.size(); ++i)
    {
        const Selection& sel = selections[i];
        const LineCount line = sel.cursor().line;
        // Thrown while the selections are being sorted into columns, before any padding has gone
        // in, so the buffer is untouched.
        if (sel.anchor().line != line)
            throw runtime_error("align cannot work with multi line selections");
        column = line == last_line ? column + 1 : 0;
        if (columns.size() <= column) columns.resize(column + 1);
        columns[column].push_back(i);
        last_line = line;
    }

    const bool use_tabs = context.options()["aligntab"].get<bool>();
    // Columns are handled from left to right, since padding one pushes the later ones on its line
    // to the right. Their positions are measured after that has happened.
    for (const auto& col : columns)
    {
        int maxcol = 0;
        for (size_t i : col)
            if (i < selections.size())
                maxcol = std::max(maxcol, (int)get_column(buffer, tabstop, selections[i].cursor()));
        for (size_t i : col)
        {
            if (i >= selections.size()) continue;
            const Selection& sel = selections[i];
            const BufferCoord insert_coord = sel.min();
            const int lastcol = (int)get_column(buffer, tabstop, sel.cursor());
            String padstr;
            // Cursors are brought to the rightmost one of the column: with that at 12 and this one
            // at 9, three spaces go in. They are put before the selection's lower end, so the
            // whole selection shifts and keeps its text.
            if (not use_tabs)
                padstr = String{Codepoint(' '), CharCount{maxcol - lastcol}};
            else
            {
                const int inscol = (int)get_column(buffer, tabstop, insert_coord);
                // The column at which the selection must start for its cursor to reach maxcol.
                // Tabs are counted from the stop at or before the insertion. With a tabstop of 8,
                // a start at 5 and a target of 18 that gives two tabs, to 8 and 16, and 2 spaces;
                // if no stop lies between, as from 5 to 7, spaces alone are used.
                const int targetcol = maxcol - (lastcol - inscol);
                const int tabcol = inscol - (inscol % tabstop);
                const int tabs = (targetcol - tabcol) / tabstop;
                const int spaces = tabs != 0 ? targetcol - (tabcol + tabs * tabstop)
                                             : targetcol - inscol;
                padstr = String{Codepoint('\t'), CharCount{tabs}} +
                         String{Codepoint(' '), CharCount{spaces}};
            }
            if (not padstr.empty()) buffer.insert(insert_coord, padstr);
        }
        selections.update(false);
    }
    selections.merge_overlapping();
}

void join_lines_select_spaces(Context& context, NormalParams)
{
    ScopedSelectionEdition selection_edition{context};
    Buffer& buffer = context.buffer();
    const LineCount last_line = buffer.line_count() - 1;
    Selections joins;
    for (const Selection& sel : context.selections())
    {
        const LineCount min_line = sel.min().line;
        const LineCount max_line = sel.max().line;
        const LineCount end_line = std::min(min_line == max_line ? max_line + 1 : max_line, last_line);
        for (LineCount line = min_line; line < end_line; ++line)
        {
            // A join covers the line's end of line, which is its last byte, and the blanks that
            // start the next line.
            const BufferCoord begin{line, buffer[line].length() - 1};
            BufferIterator end = buffer.iterator_at({line + 1, 0});
            while (end != buffer.end() and is_horizontal_blank_byte(*end)) ++end;
            joins.push_back(Selection{begin, (end - 1).coord()});
        }
    }
    if (joins.empty()) return;

    SelectionList& selections = context.selections_write_only();
    const size_t main = joins.size() - 1;
    selections.set(std::move(joins), main);
    // Around an empty or blank line the joins touch each other. Merged, they become a single space
    // between the two texts, not one for each line crossed. The spaces stay selected, as the
    // command promises when it is used directly.
    selections.merge_consecutive();
    ScopedEdition edition{context};
    selections.replace({String{" "}});
}

void join_lines(Context& context, NormalParams params)
{
    ScopedSelectionEdition selection_edition{context};
    // A copy from before the joins, still tied to that state of the buffer. Its update in the
    // guard below moves it over the edits, so it ends up on the same text after the lines have
    // been joined.
    SelectionList kept = context.selections();
    // The selections stay on their text also when joining fails half way.
    auto restore = on_scope_end(
        [&]
        {
            kept.update();
            context.selections_write_only() = std::move(kept);
        });
    join_lines_select_spaces(context, params);
}

} // namespace

// ---- end of objects, character find and whitespace commands ---------------------

// ---- Paste of every value, search pattern, indentation, menus, history moves,
// ---- rotation of contents, copies on neighbouring lines and marks

namespace
{

// Every non-empty value at once at each selection, each value selected.
template <PasteMode mode>
void paste_all(Context& context, NormalParams params)
{
    const ConstArrayView<String> strings =
        RegisterManager::instance()[(Codepoint)register_or_default(params)].get(context);
    String all;
    // Per value: the offset of its last character, and its length.
    Vector<std::pair<ByteCount, ByteCount>, MemoryDomain::Selections> offsets;
    bool linewise = true;
    for (const String& str : strings)
    {
        // An empty value adds no text and gets no selection, but it makes the paste characterwise,
        // as it does in paste.
        if (str.empty())
        {
            linewise = false;
            continue;
        }
        if (str.back() != '\n') linewise = false;
        // Goes back from the last byte to the start of the character it belongs to, since a
        // selection's cursor must sit on the start of a character.
        ByteCount cursor = str.length() - 1;
        while (cursor > 0 and not utf8::is_character_start(str[cursor])) --cursor;
        offsets.push_back({cursor, str.length()});
        all += str;
    }
    // Covers both a register without values and one with empty values alone. It also guarantees
    // that each selection below yields at least one result, which the main index and the use of
    // the last result depend on.
    if (offsets.empty()) throw runtime_error("nothing to paste");

    ScopedSelectionEdition selection_edition{context};
    SelectionList& selections = context.selections();
    Buffer& buffer = context.buffer();
    Selections result;
    {
        ScopedEdition edition{context};
        // Pastes after selections sharing a line keep their order: a later
        // one goes after the text pasted for an earlier one.
        const Vector<bool> follows = ends_on_line_of_previous(selections, mode, linewise);
        BufferCoord last{0, 0};
        selections.for_each(
            [&](size_t index, Selection& sel)
            {
                const BufferCoord lower = sel.min(), upper = sel.max();
                BufferRange range;
                if (mode == PasteMode::Replace)
                    range = buffer.replace(lower, buffer.char_next(upper), all);
                else if (mode == PasteMode::Insert)
                    range = buffer.insert(paste_pos(buffer, lower, upper, mode, linewise), all);
                else
                    range = buffer.insert(
                        paste_pos(buffer, lower, follows[index] ? last : std::max(upper, last),
                                  mode, linewise),
                        all);
                BufferCoord pos = range.begin;
                // Walks through the pasted text value by value. For ab and cde the pairs are 1, 2
                // and 2, 3: the first selection covers bytes 0 to 1, the step of one byte leads to
                // 2, and the second covers 2 to 4.
                for (auto [cursor, length] : offsets)
                {
                    const BufferCoord cursor_pos = buffer.advance(pos, cursor);
                    result.push_back(Selection{pos, BufferCoordAndTarget{cursor_pos}});
                    pos = buffer.advance(cursor_pos, length - cursor);
                }
                if (mode == PasteMode::Append) last = result.back().cursor();
            },
            mode == PasteMode::Append);
    }
    const size_t main = result.size() - 1;
    selections.set(std::move(result), main);
}

// The selected texts, each once, as alternatives of the search pattern.
template <bool smart>
void use_selection_as_search_pattern(Context& context, NormalParams params)
{
    const char reg = pattern_register(params);
    Register& pattern_reg = RegisterManager::instance()[(Codepoint)reg];
    const Buffer& buffer = context.buffer();
    // A set, so a text selected several times gives one alternative. Its iteration order decides
    // the order of the alternatives in the pattern.
    HashSet<String, MemoryDomain::Undefined> alternatives;
    for (const Selection& sel : context.selections())
    {
        const BufferCoord begin = sel.min();
        const BufferCoord end = buffer.char_next(sel.max());
        // The selected text is to be found literally, so the characters that mean something in a
        // regex are escaped first. The word boundaries added afterwards must stay unescaped.
        const String text = escape(buffer.string(begin, end), "^$\\.*+?()[]{}|", '\\');
        // A boundary is added on a side where the selection really starts or ends a word. With foo
        // selected as a whole word the pattern is \bfoo\b and does not match inside foobar;
        // selecting just the oo of foo gives oo\b.
        const bool prefix = smart and is_bow(buffer, begin);
        const bool suffix = smart and is_eow(buffer, end);
        String alternative = format("{}{}{}", prefix ? "\\b" : "", text, suffix ? "\\b" : "");
        alternatives.insert(std::move(alternative));
    }
    String pattern;
    for (const String& alternative : alternatives)
    {
        if (not pattern.empty()) pattern += "|";
        pattern += alternative;
    }
    context.print_status({format("register '{}' set to '{}'", String{(Codepoint)reg, CharCount{1}},
                                 pattern),
                          information_face(context)});
    pattern_reg.set(context, ConstArrayView<String>{pattern}, false);
    if (context.has_client()) context.client().force_redraw(false);
}

// Calls `func(line)` once for every line one of the selections touches.
template <typename Func>
void for_each_selected_line(const SelectionList& selections, Func func)
{
    LineCount next = 0;
    for (const Selection& sel : selections)
    {
        const LineCount last = sel.max().line;
        for (LineCount line = std::max(next, sel.min().line); line <= last; ++line) func(line);
        next = std::max(next, last + 1);
    }
}

template <bool indent_empty>
void indent(Context& context, NormalParams params)
{
    const long long count = count_or(params, 1);
    const long long indent_width = context.options()["indentwidth"].get<int>();
    // Widths and counts have no upper bound: the width is checked against
    // what a line can hold, and the whole growth against what a buffer can
    // hold, before anything is built or changed.
    const long long width = (indent_width == 0 ? 1 : indent_width) * count;
    const SelectionList& selections = context.selections();
    const Buffer& buffer = context.buffer();
    constexpr long long size_limit = std::numeric_limits<int>::max();
    long long growth = 0;
    // This first pass reads and checks without changing anything, so an indentation that is too
    // wide is refused with the buffer intact. The test subtracts the length from the limit, which
    // keeps the comparison itself from overflowing.
    for_each_selected_line(selections, [&](LineCount line) {
        const long long length = (int)buffer[line].length();
        if (width > size_limit - length) throw runtime_error("indentation too wide for a line");
        // A line holding nothing but its end of line has length 1 and is passed over unless empty
        // lines are wanted. The second pass below must use the same condition, or the growth
        // checked here would not be the one that happens.
        if (indent_empty or length > 1) growth += width;
        if (growth > size_limit) throw runtime_error("indentation too wide for the buffer");
    });
    // An indent width of 0 means one tab for each count. With a width of 4 and a count of 2 the
    // text is 8 spaces.
    const String indent = indent_width == 0 ? String{'\t', CharCount{(int)count}}
                                            : String{' ', CharCount{(int)width}};

    ScopedEdition edition{context};
    ScopedSelectionEdition selection_edition{context};
    Buffer& target = context.buffer();
    for_each_selected_line(context.selections(), [&](LineCount line) {
        if (indent_empty or target[line].length() > 1) target.insert({line, 0}, indent);
    });
}

template <bool deindent_incomplete>
void deindent(Context& context, NormalParams params)
{
    const long long count = count_or(params, 1);
    const long long tabstop = context.options()["tabstop"].get<int>();
    const long long indent_width = context.options()["indentwidth"].get<int>();
    // With an indent width of 0 one level is a tab, so it is measured as a whole tabstop here,
    // where indent counted it as a single byte.
    const long long width = (indent_width == 0 ? tabstop : indent_width) * count;

    // The erasures join the buffer's open undo group.
    ScopedSelectionEdition selection_edition{context};
    Buffer& buffer = context.buffer();
    for_each_selected_line(context.selections(), [&](LineCount line) {
        const StringView content = buffer[line];
        long long column_width = 0;
        // Adds up the display width of the leading blanks until it reaches the width to remove. A
        // tab moves to the next stop, so with a tabstop of 8 and a width of 4 a leading tab gives
        // 8, and the whole tab is erased although it is wider than asked.
        for (ByteCount column = 0; column < content.length(); ++column)
        {
            const char c = content[column];
            if (c == '\t')
                column_width = (column_width / tabstop + 1) * tabstop;
            else if (c == ' ')
                ++column_width;
            else
            {
                // Text begins before the full width was reached. The blanks so far are removed
                // only by the form that accepts an incomplete indent: with a width of 4 and two
                // leading spaces, it erases both and the other one leaves the line alone. The end
                // of line of a blank line also leads here.
                if (deindent_incomplete and column_width != 0)
                    buffer.erase({line, 0}, {line, column});
                return;
            }
            if (column_width >= width)
            {
                // The erased part includes the blank that reached the width, hence the added 1.
                // The view of the line is not used again after the erase, as the function returns
                // for this line at once.
                buffer.erase({line, 0}, {line, column + 1});
                return;
            }
        }
    });
}

// --- goto menu ---

template <SelectMode mode>
void select_coord(Context& context, BufferCoord coord)
{
    ScopedSelectionEdition edition{context};
    Buffer& buffer = context.buffer();
    // A line past the end stands for the last line, at the column asked.
    coord.line = std::min(coord.line, buffer.line_count() - 1);
    // The column asked for may lie beyond the line or inside a character, so the coordinate is
    // brought to a valid place before any selection uses it.
    coord = buffer.clamp(coord);
    if (mode == SelectMode::Replace)
    {
        // Replacing leaves a single selection at the target, however many there were. When
        // extending, each keeps its anchor and takes the same cursor, so they now overlap and are
        // merged below.
        context.selections_write_only() = SelectionList{buffer, Selection{coord}, buffer.timestamp()};
        return;
    }
    SelectionList& selections = context.selections();
    for (Selection& sel : selections) sel.cursor() = BufferCoordAndTarget{coord};
    selections.sort_and_merge_overlapping();
}

// Moves every selection `offset` display lines, on the window's display where
// the cursor and its target are shown, else on buffer lines.
void move_display_lines(Context& context, int offset)
{
    const ColumnCount tabstop = context.options()["tabstop"].get<int>();
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    const Buffer& buffer = selections.buffer();
    Window* window = context.has_window() ? &context.window() : nullptr;
    for (Selection& sel : selections)
    {
        BufferCoordAndTarget& cursor = sel.cursor();
        if (window)
        {
            if (auto shown = window->display_coord(cursor))
            {
                // The display column is remembered on the first move and reused by the following
                // ones, so passing over a short line does not pull the cursor left for good.
                // Horizontal moves drop it again by setting a bare coordinate.
                if (cursor.display_target == -1) cursor.display_target = shown->column;
                // Summed in a wider type, and then checked to be a valid row before it is turned
                // back into a line number. A row above the window's top falls through to the move
                // by buffer lines.
                const long long line = (long long)(int)shown->line + offset;
                if (line >= 0 and line <= std::numeric_limits<int>::max())
                {
                    if (auto target = window->buffer_coord({LineCount{(int)line}, cursor.display_target}))
                    {
                        // The new selection is built in full from target and display_target before
                        // it is stored, since cursor refers into the selection being overwritten.
                        // Both ends are on the target, so this move also drops what an extending
                        // goto had selected.
                        sel = Selection{*target, BufferCoordAndTarget{*target, -1, cursor.display_target}};
                        continue;
                    }
                }
            }
        }
        const BufferCoordAndTarget pos = buffer.offset_coord(cursor, LineCount{offset}, tabstop);
        sel = Selection{pos, pos};
    }
    selections.sort_and_merge_overlapping();
}

// Opens the file each selection names; the main selection's is shown.
void goto_files(Context& context)
{
    const auto& paths = context.options()["path"].get<Vector<String, MemoryDomain::Options>>();
    Buffer& buffer = context.buffer();
    const SelectionList& selections = context.selections();
    // A quote, a backslash or a NUL byte.
    constexpr char forbidden[] = {'\'', '\\', '\0'};
    Buffer* target = nullptr;
    for (size_t i = 0; i < selections.size(); ++i)
    {
        // All names are read from the current buffer before any switch takes place. An unusable
        // name stops the command without switching, though files opened for earlier selections
        // stay open.
        const Selection& sel = selections[i];
        const String name = buffer.string(sel.min(), buffer.char_next(sel.max()));
        if (std::find_first_of(name.begin(), name.end(), std::begin(forbidden),
                               std::end(forbidden)) != name.end())
            throw runtime_error(format("filename contains invalid characters: '{}'", name));
        const String path = find_file(name, split_path(buffer.name()).first, paths);
        if (path.empty()) throw runtime_error(format("unable to find file '{}'", name));
        // A file that already has a buffer is reused, with any unsaved changes it holds, and not
        // read a second time.
        Buffer* file_buffer = BufferManager::instance().get_buffer_ifp(path);
        if (not file_buffer)
        {
            file_buffer = open_file_buffer(path, context.hooks_disabled()
                                                     ? Buffer::Flags::NoHooks
                                                     : Buffer::Flags::None);
            // The flag is meant for the opening alone. Clearing it afterwards lets hooks run for
            // this buffer later on, even if they were disabled in the context that opened it.
            file_buffer->flags() &= ~Buffer::Flags::NoHooks;
        }
        if (i == selections.main_index()) target = file_buffer;
    }
    if (target and target != &buffer)
    {
        context.push_jump();
        context.change_buffer(*target);
    }
}

template <SelectMode mode>
void goto_key(Key key, Context& context)
{
    const auto cp = key.codepoint();
    if (not cp or key == Key{Key::Escape}) return;
    Buffer& buffer = context.buffer();
    auto select_with = [&](auto selector) { Jexmire::select(context, mode, selector); };
    // Shared by the three places measured from the window. Without a window, or when the function
    // it is given finds no line, the key does nothing. The line may lie past the buffer's end in a
    // window that is not full; select_coord limits it.
    auto window_line = [&](auto line_of) {
        if (not context.has_window()) return;
        const Window& window = context.window();
        if (auto line = line_of(window.position().line, window.dimensions().line))
            select_coord<mode>(context, {*line, 0});
    };
    // Letters work in either case, which suits the extending menu, opened with a shifted key. The
    // keys that leave for a distant place record a jump first; those that move within the line or
    // the window do not.
    switch (to_lower(*cp))
    {
    case 'g':
    case 'k':
        context.push_jump();
        select_coord<mode>(context, {0, 0});
        break;
    case 'j':
        context.push_jump();
        select_coord<mode>(context, {buffer.line_count() - 1, 0});
        break;
    case 'e':
        context.push_jump();
        select_coord<mode>(context, buffer.back_coord());
        break;
    case 'h': select_with(select_to_line_begin<true>); break;
    case 'l': select_with(select_to_line_end<true>); break;
    case 'i': select_with(select_to_first_non_blank); break;
    case 't': window_line([](LineCount top, LineCount) { return Optional<LineCount>{top}; }); break;
    case 'b':
        // A window without lines has no bottom line to go to.
        window_line([](LineCount top, LineCount height) {
            return height > 0 ? Optional<LineCount>{top + height - 1} : Optional<LineCount>{};
        });
        break;
    case 'c':
        window_line([](LineCount top, LineCount height) { return Optional<LineCount>{top + height / 2}; });
        break;
    case 'u': move_display_lines(context, -1); break;
    case 'd': move_display_lines(context, 1); break;
    case 'a':
    {
        Buffer* last = context.last_buffer();
        // Checked before the jump is recorded, so a failed attempt leaves no entry in the jump
        // list.
        if (not last) throw runtime_error("no last buffer");
        context.push_jump();
        context.change_buffer(*last);
        break;
    }
    case 'f': goto_files(context); break;
    case '.':
    {
        context.push_jump();
        const auto pos = buffer.last_modification_coord();
        if (not pos) throw runtime_error("no last modification position");
        // The remembered place may since have come to lie beyond the text, when what followed was
        // erased, so the last character of the buffer is the limit.
        select_coord<mode>(context, std::min(*pos, buffer.back_coord()));
        break;
    }
    default: throw runtime_error("key not mapped");
    }
}

template <SelectMode mode>
void goto_commands(Context& context, NormalParams params)
{
    // A count is a line number starting at 1 and skips the menu: 42 goes to line index 41. The
    // window is then centred on that line.
    if (params.count != 0)
    {
        context.push_jump();
        select_coord<mode>(context, {params.count - 1, 0});
        if (context.has_window()) context.window().center_line(params.count - 1);
        return;
    }
    static constexpr Key top[] = {'g', 'k'}, line_end[] = {'l'}, line_begin[] = {'h'},
                         up[] = {'u'}, down[] = {'d'}, non_blank[] = {'i'}, bottom[] = {'j'},
                         end[] = {'e'}, window_top[] = {'t'}, window_bottom[] = {'b'},
                         window_center[] = {'c'}, last_buffer[] = {'a'}, file[] = {'f'},
                         last_change[] = {'.'};
    // Descriptions for the help box, while goto_key decides what each key does. A key added in one
    // place has to be added in the other.
    static constexpr KeyInfo infos[] = {
        {top, "buffer top"},
        {line_end, "line end"},
        {line_begin, "line begin"},
        {up, "up display line"},
        {down, "down display line"},
        {non_blank, "line non blank start"},
        {bottom, "buffer bottom"},
        {end, "buffer end"},
        {window_top, "window top"},
        {window_bottom, "window bottom"},
        {window_center, "window center"},
        {last_buffer, "last buffer"},
        {file, "file"},
        {last_change, "last buffer change"},
    };
    on_next_key_with_autoinfo(context, "goto", KeymapMode::Goto, goto_key<mode>,
                              mode == SelectMode::Extend ? "goto (extend to)" : "goto",
                              build_autoinfo_for_mapping(context, KeymapMode::Goto, infos));
}

// --- view menu ---

template <bool lock>
void view_commands(Context& context, NormalParams params)
{
    static constexpr Key center[] = {'v', 'c'}, center_h[] = {'m'}, top[] = {'t'},
                         bottom[] = {'b'}, left[] = {'<'}, right[] = {'>'}, scroll_left[] = {'h'},
                         scroll_down[] = {'j'}, scroll_up[] = {'k'}, scroll_right[] = {'l'};
    static constexpr KeyInfo infos[] = {
        {center, "center cursor (vertically)"},
        {center_h, "center cursor (horizontally)"},
        {top, "cursor on top"},
        {bottom, "cursor on bottom"},
        {left, "cursor on left"},
        {right, "cursor on right"},
        {scroll_left, "scroll left"},
        {scroll_down, "scroll down"},
        {scroll_up, "scroll up"},
        {scroll_right, "scroll right"},
    };
    const int count = params.count;
    on_next_key_with_autoinfo(
        context, "view", KeymapMode::View,
        [count](Key key, Context& context)
        {
            context.ensure_cursor_visible = false;
            if (key == Key{Key::Escape}) return;
            // The locked menu opens itself again before this key is handled, and Escape has
            // already returned above, so it stays until Escape is pressed. A key that is not
            // mapped throws further down, with the next menu already waiting. The count is passed
            // on, so it applies to each key.
            if (lock) view_commands<true>(context, {count, 0});
            const auto cp = key.codepoint();
            if (not cp or not context.has_window()) return;

            const BufferCoord cursor = context.selections().main().cursor();
            Window& window = context.window();
            window.update_display_buffer(context);
            if (context.has_client()) context.client().force_redraw(false);

            const DisplayCoord scrolloff = context.options()["scrolloff"].get<DisplayCoord>();
            const LineCount height = window.dimensions().line;
            const ColumnCount width = window.dimensions().column;
            // The margin is held to less than half the window, so the one at the top and the one
            // at the bottom cannot cross. With a height of 10 and a scrolloff of 8 it is 4.
            const LineCount line_margin = std::min(scrolloff.line, (height - 1) / 2);
            const ColumnCount column_margin = std::min(scrolloff.column, (width - 1) / 2);
            const StringView line = context.buffer()[cursor.line];
            const ColumnCount column =
                utf8::column_distance(line.begin(), line.begin() + (int)cursor.column);
            const int steps = count_or(NormalParams{count, 0}, 1);
            switch (*cp)
            {
            case 'v':
            case 'c': window.center_line(cursor.line); break;
            case 'm': window.center_column(column); break;
            case 't': window.display_line_at(cursor.line, line_margin); break;
            // Rows count from 0, so the last one is height - 1. With a height of 40 and a margin
            // of 3, the top key puts the cursor's line on row 3 and this one on row 36.
            case 'b': window.display_line_at(cursor.line, height - 1 - line_margin); break;
            case '<': window.display_column_at(column, column_margin); break;
            case '>': window.display_column_at(column, width - 1 - column_margin); break;
            case 'h': window.scroll(ColumnCount{-steps}); break;
            case 'l': window.scroll(ColumnCount{steps}); break;
            // Scrolling by lines goes through scroll_window with the selections preserved, whereas
            // the page commands ask it to move cursor and anchor along.
            case 'j': scroll_window(context, LineCount{steps}, OnHiddenCursor::PreserveSelections); break;
            case 'k': scroll_window(context, LineCount{-steps}, OnHiddenCursor::PreserveSelections); break;
            default: throw runtime_error("key not mapped");
            }
        },
        lock ? "view (lock)" : "view", build_autoinfo_for_mapping(context, KeymapMode::View, infos));
}

// --- history by change number, rotation of contents, copies on other lines ---

template <Direction direction>
void move_in_history(Context& context, NormalParams params)
{
    Buffer& buffer = context.buffer();
    const size_t timestamp = buffer.timestamp();
    // Worked out in signed numbers, since history ids are unsigned and stepping back beyond the
    // first would otherwise wrap to a huge id and not to a negative one that can be refused.
    const long long target =
        (long long)(size_t)buffer.current_history_id() + direction * (long long)count_or(params, 1);
    const long long highest = (long long)buffer.history().size() - 1;
    // The range is tested before move_to is called, so the conversion back to an id never sees a
    // negative number. The message names both the change asked for and the highest there is.
    if (target < 0 or target > highest or not buffer.move_to((Buffer::HistoryId)target))
        throw runtime_error(format("no such change: #{} ({})", target, highest));

    Selections ranges = compute_modified_ranges(buffer, timestamp);
    if (not ranges.empty())
    {
        const size_t main = ranges.size() - 1;
        context.selections_write_only().set(std::move(ranges), main);
    }
    context.print_status({format("moved to change #{} ({})", target, highest),
                          information_face(context)});
}

template <Direction direction>
void rotate_selections_content(Context& context, NormalParams params)
{
    Vector<String> strings = context.selections_content();
    ScopedEdition edition{context};
    ScopedSelectionEdition selection_edition{context};
    const size_t n = strings.size();
    // The count is the size of the groups to rotate within. No count, or one larger than the list,
    // makes a single group of all the selections.
    const size_t group =
        params.count <= 0 or (size_t)params.count > n ? n : (size_t)params.count;
    // Texts move by one place, or by none in groups of a single selection.
    const size_t step = 1 % group;
    // Each group turns on its own, and the last may be shorter. Five texts a, b, c, d, e in groups
    // of 2 going forward become b, a, d, c, e.
    for (size_t start = 0; start < n; start += group)
    {
        const auto first = strings.begin() + start;
        const auto last = strings.begin() + std::min(start + group, n);
        if (direction == Forward)
            std::rotate(first, last - std::min<size_t>(step, last - first), last);
        else
            std::rotate(first, first + std::min<size_t>(step, last - first), last);
    }
    SelectionList& selections = context.selections();
    const size_t main = selections.main_index();
    // The main selection follows its text. With groups of 2 and main 1 the group starts at 0 and
    // has size 2, so going forward the new index is (1 + 1) modulo 2 = 0, where that text now
    // stands. The size is the real one of the group, which matters for a shorter last one.
    const size_t start = main / group * group;
    const size_t size = std::min(start + group, n) - start;
    const size_t moved = step % size;
    const size_t new_main = start + (direction == Forward ? (main - start + moved) % size
                                                          : (main - start + size - moved) % size);
    selections.replace(strings);
    selections.set_main_index(new_main);
}

template <Direction direction>
void copy_selections_on_next_lines(Context& context, NormalParams params)
{
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    const Buffer& buffer = selections.buffer();
    const ColumnCount tabstop = context.options()["tabstop"].get<int>();
    const long long line_count = (int)buffer.line_count();
    const int wanted = count_or(params, 1);
    Selections result;
    size_t main = 0;
    for (size_t i = 0; i < selections.size(); ++i)
    {
        const Selection sel = selections[i];
        const bool is_main = i == selections.main_index();
        // Columns are measured as displayed and turned back into bytes on each target line, so
        // copies line up on screen also when lines hold tabs or characters of several bytes.
        const ColumnCount anchor_column = get_column(buffer, tabstop, sel.anchor());
        const ColumnCount cursor_column = get_column(buffer, tabstop, sel.cursor());
        if (is_main) main = result.size();
        result.push_back(sel);

        const long long height = std::abs((int)(sel.anchor().line - sel.cursor().line)) + 1;
        const long long step = direction * height;
        long long anchor_line = (int)sel.anchor().line, cursor_line = (int)sel.cursor().line;
        for (int copies = 0; copies < wanted;)
        {
            anchor_line += step;
            cursor_line += step;
            if (anchor_line < 0 or cursor_line < 0 or anchor_line >= line_count or
                cursor_line >= line_count)
                break;
            const LineCount a_line{(int)anchor_line}, c_line{(int)cursor_line};
            const ByteCount anchor_byte = get_byte_to_column(buffer, tabstop, {a_line, anchor_column});
            const ByteCount cursor_byte = get_byte_to_column(buffer, tabstop, {c_line, cursor_column});
            // A line too short to have both columns is passed over and does not count as a copy,
            // so the search goes on further until enough copies are made or the buffer's edge is
            // reached.
            if (anchor_byte == buffer[a_line].length() or cursor_byte == buffer[c_line].length())
                continue;
            // The main index follows to the copy made last, so the main selection ends up furthest
            // in the chosen direction. When copying upwards the results come out in falling order,
            // and the sort below puts them right.
            if (is_main) main = result.size();
            result.push_back(Selection{{a_line, anchor_byte},
                                       BufferCoordAndTarget{{c_line, cursor_byte}, sel.cursor().target}});
            ++copies;
        }
    }
    selections.set(std::move(result), main);
    selections.sort_and_merge_overlapping();
}

// --- marks and the combine menu ---

// '^' without one; letters folded to lower case. Saving refuses any other
// register at once; restoring leaves that to the reading of the mark.
char mark_register(NormalParams params, bool saving)
{
    const char reg = params.reg;
    if (reg == 0) return '^';
    if (reg >= 'A' and reg <= 'Z') return reg - 'A' + 'a';
    if (saving and reg != '^' and not(reg >= 'a' and reg <= 'z'))
        throw runtime_error("selections can only be saved to the '^' and alphabetic registers");
    return reg;
}

String register_text(char reg)
{
    return String{(Codepoint)reg, CharCount{1}};
}

// Writes the mark of `selections` (of the context's buffer, up to date) into
// `reg`: "<buffer>@<timestamp>@<main index>", then one description each.
void save_mark(Context& context, char reg, const SelectionList& selections, StringView verb)
{
    const Buffer& buffer = context.buffer();
    const ColumnCount tabstop = context.options()["tabstop"].get<int>();
    Vector<String> mark;
    mark.reserve(selections.size() + 1);
    // A header such as notes.txt@57@0 names the buffer, the state its coordinates belong to and
    // the main selection. The timestamp is what lets a later reader move the selections over edits
    // made since.
    mark.push_back(format("{}@{}@{}", buffer.name(), buffer.timestamp(), selections.main_index()));
    // Columns are written as bytes, the same form read_selections_from_register asks for. The two
    // must agree or the marks would come back in the wrong columns.
    for (const Selection& sel : selections)
        mark.push_back(selection_to_string(ColumnType::Byte, buffer, sel, tabstop));
    RegisterManager::instance()[(Codepoint)reg].set(context, mark, false);
    context.print_status({format("{} {} selections to register '{}'", verb, selections.size(),
                                 register_text(reg)),
                          information_face(context)});
}

// Waits for an operator key, then hands `action` the saved list combined with
// the current one. The combined list is sorted and merged, as every list is.
template <typename Action>
void combine_menu(Context& context, SelectionList saved, String title, Action action)
{
    static constexpr Key append[] = {'a'}, union_[] = {'u'}, intersection[] = {'i'},
                         leftmost[] = {'<'}, rightmost[] = {'>'}, longest[] = {'+'},
                         shortest[] = {'-'};
    static constexpr KeyInfo infos[] = {
        {append, "append lists"},
        {union_, "union"},
        {intersection, "intersection"},
        {leftmost, "select leftmost cursor"},
        {rightmost, "select rightmost cursor"},
        {longest, "select longest"},
        {shortest, "select shortest"},
    };
    String help = build_autoinfo_for_mapping(context, KeymapMode::Combine, infos);
    on_next_key_with_autoinfo(
        context, "combine-selections", KeymapMode::Combine,
        [saved = std::move(saved), action](Key key, Context& context)
        {
            if (key == Key{Key::Escape}) return;
            const CombineOp op = key_to_combine_op(key);
            ScopedSelectionEdition edition{context};
            const SelectionList& current = context.selections();
            // The callback holds the saved list as a constant, so it works on a copy. That copy is
            // then moved over any change made to the buffer while the menu was waiting for a key.
            SelectionList combined = saved;
            combined.update();
            if (op == CombineOp::Append)
            {
                // The current selections are added behind the saved ones, so the current main
                // index moves up by the size of the saved list: with 3 saved and main 1 it is 4.
                // It is computed before the loop makes the list grow.
                const size_t main = current.main_index() + combined.size();
                for (const Selection& sel : current) combined.push_back(sel);
                combined.set_main_index(main);
            }
            else
            {
                // Operators other than append pair the selections by position, so both lists need
                // the same length. The check comes before any pair is combined.
                if (combined.size() != current.size())
                    throw runtime_error(format(
                        "the two selection lists don't have the same number of elements ({} vs {})",
                        combined.size(), current.size()));
                for (size_t i = 0; i < combined.size(); ++i)
                    combine_selection(combined.buffer(), combined[i], current[i], op);
                combined.set_main_index(current.main_index());
            }
            combined.sort_and_merge_overlapping();
            action(context, combined);
        },
        std::move(title), std::move(help));
}

void throw_if_other_buffer(const SelectionList& saved, const Context& context)
{
    if (&saved.buffer() != &context.buffer())
        throw runtime_error("cannot combine selections from different buffers");
}

template <bool combine>
void save_selections(Context& context, NormalParams params)
{
    const char reg = mark_register(params, true);
    if (not combine)
    {
        save_mark(context, reg, context.selections(), "Saved");
        return;
    }
    const ConstArrayView<String> content = RegisterManager::instance()[(Codepoint)reg].get(context);
    // A register without values or with a single empty one holds no mark yet. There is nothing to
    // combine with, so the current selections are saved as they are and no menu is opened.
    if (content.empty() or (content.size() == 1 and content[0].empty()))
    {
        save_mark(context, reg, context.selections(), "Combined");
        return;
    }
    ScopedSelectionEdition edition{context};
    SelectionList saved = read_selections_from_register(reg, context);
    throw_if_other_buffer(saved, context);
    // The result goes to the register and the selections in the context stay as they were. The
    // restoring command uses the same menu but puts the result into the context and leaves the
    // register alone.
    combine_menu(context, std::move(saved), "combine selections to register",
                 [reg](Context& context, const SelectionList& combined)
                 { save_mark(context, reg, combined, "Combined"); });
}

template <bool combine>
void restore_selections(Context& context, NormalParams params)
{
    const char reg = mark_register(params, false);
    // Reading also checks the register's name and content, so anything unusable throws before the
    // buffer or the selections are changed.
    SelectionList saved = read_selections_from_register(reg, context);
    ScopedSelectionEdition edition{context};
    if (combine)
    {
        throw_if_other_buffer(saved, context);
        combine_menu(context, std::move(saved), "combine selections from register",
                     [reg](Context& context, const SelectionList& combined)
                     {
                         context.selections_write_only() = combined;
                         context.print_status(
                             {format("Combined {} selections from register '{}'", combined.size(),
                                     register_text(reg)),
                              information_face(context)});
                     });
        return;
    }
    // A plain restore follows the mark to its buffer, and has to switch before the selections are
    // written because they belong there. Combining is refused across buffers instead, as
    // coordinates of two texts cannot be merged.
    if (&saved.buffer() != &context.buffer()) context.change_buffer(saved.buffer());
    // The size is taken before the list is moved away, for use in the message.
    const size_t count = saved.size();
    context.selections_write_only() = std::move(saved);
    context.print_status({format("Restored {} selections from register '{}'", count,
                                 register_text(reg)),
                          information_face(context)});
}

} // namespace

// ---- end of paste of every value, search pattern, indentation, menus, history moves,
// ---- rotation of contents, copies on neighbouring lines and marks


namespace
{

// --- the key table ---------------------------------------------------------

template <typename T, MemoryDomain domain>
struct KeymapBackend : private Array<T, 512>
{
    using Base = Array<T, 512>;
    using iterator = T*;
    using const_iterator = const T*;

    // Gives a fixed array the interface of a growing one, so that a HashMap can keep its items and
    // its index in it while compiling. The array is inherited privately to hide its own size,
    // which is always 512; size here is the number in use, whereas begin and end are the array's
    // own and span all 512 elements.
    constexpr KeymapBackend() : Base{} {}
    constexpr explicit KeymapBackend(size_t size) : Base{}, m_size{size} {}
    constexpr KeymapBackend(std::initializer_list<T> items) : Base{}, m_size{items.size()}
    {
        std::copy(items.begin(), items.end(), Base::begin());
    }

    using Base::begin;
    using Base::end;
    using Base::operator[];

    constexpr size_t size() const { return m_size; }
    constexpr bool empty() const { return m_size == 0; }
    // Changes the number in use and leaves the elements alone, so ones that come into use again
    // show what they held before. Neither this nor push_back tests against 512; the table must
    // stay below it.
    constexpr void resize(size_t size) { m_size = size; }
    constexpr void push_back(const T& value) { (*this)[m_size++] = value; }

private:
    size_t m_size = 0;
};

using enum Key::Modifiers;
constexpr Key alt_key(Codepoint c)
{
    return {Alt, c};
}
constexpr Key ctrl_key(Codepoint c)
{
    return {Control, c};
}

using KeymapItem = HashItem<Key, NormalCmd>;

// clang-format off
constexpr HashMap<Key, NormalCmd, MemoryDomain::Undefined, KeymapBackend> keymap = {
    {'h', {"move left", move_cursor<CharCount, Backward, SelectMode::Replace>}},
    {'j', {"move down", move_cursor<LineCount, Forward, SelectMode::Replace>}},
    {'k', {"move up", move_cursor<LineCount, Backward, SelectMode::Replace>}},
    {'l', {"move right", move_cursor<CharCount, Forward, SelectMode::Replace>}},
    {'H', {"extend left", move_cursor<CharCount, Backward, SelectMode::Extend>}},
    {'J', {"extend down", move_cursor<LineCount, Forward, SelectMode::Extend>}},
    {'K', {"extend up", move_cursor<LineCount, Backward, SelectMode::Extend>}},
    {'L', {"extend right", move_cursor<CharCount, Forward, SelectMode::Extend>}},

    {'t', {"select to next character", select_to_next_char<SelectFlags::None>}},
    {'f', {"select to next character included", select_to_next_char<SelectFlags::Inclusive>}},
    {'T', {"extend to next character", select_to_next_char<SelectFlags::Extend>}},
    {'F', {"extend to next character included", select_to_next_char<SelectFlags::Extend | SelectFlags::Inclusive>}},
    {alt_key('t'), {"select to previous character", select_to_next_char<SelectFlags::Reverse>}},
    {alt_key('f'), {"select to previous character included", select_to_next_char<SelectFlags::Reverse | SelectFlags::Inclusive>}},
    {alt_key('T'), {"extend to previous character", select_to_next_char<SelectFlags::Extend | SelectFlags::Reverse>}},
    {alt_key('F'), {"extend to previous character included", select_to_next_char<SelectFlags::Extend | SelectFlags::Reverse | SelectFlags::Inclusive>}},

    {'d', {"erase selected text", erase_selections<true>}},
    {alt_key('d'), {"erase selected text, without yanking", erase_selections<false>}},
    {'c', {"change selected text", change<true>}},
    {alt_key('c'), {"change selected text, without yanking", change<false>}},
    {'i', {"insert before selected text", enter_insert_mode<InsertMode::Insert>}},
    {'I', {"insert at line begin", enter_insert_mode<InsertMode::InsertAtLineBegin>}},
    {'a', {"insert after selected text", enter_insert_mode<InsertMode::Append>}},
    {'A', {"insert at line end", enter_insert_mode<InsertMode::AppendAtLineEnd>}},
    {'o', {"insert on new line below", enter_insert_mode<InsertMode::OpenLineBelow>}},
    {'O', {"insert on new line above", enter_insert_mode<InsertMode::OpenLineAbove>}},
    {'r', {"replace with character", replace_with_char}},

    {alt_key('o'), {"add a new empty line below", add_empty_line<false>}},
    {alt_key('O'), {"add a new empty line above", add_empty_line<true>}},

    {'g', {"go to location", goto_commands<SelectMode::Replace>}},
    {'G', {"extend to location", goto_commands<SelectMode::Extend>}},

    {'v', {"move view", view_commands<false>}},
    {'V', {"move view (locked)", view_commands<true>}},

    {'y', {"yank selected text", yank}},
    {'p', {"paste after selected text", repeated<paste<PasteMode::Append>>}},
    {'P', {"paste before selected text", repeated<paste<PasteMode::Insert>>}},
    {alt_key('p'), {"paste every yanked selection after selected text", paste_all<PasteMode::Append>}},
    {alt_key('P'), {"paste every yanked selection before selected text", paste_all<PasteMode::Insert>}},
    {'R', {"replace selected text with yanked text", paste<PasteMode::Replace>}},
    {alt_key('R'), {"replace selected text with every yanked text", paste_all<PasteMode::Replace>}},

    {'s', {"select regex matches in selected text", select_regex}},
    {'S', {"split selected text on regex matches", split_regex}},
    {alt_key('s'), {"split selected text on line ends", split_lines}},
    {alt_key('S'), {"select selection boundaries", select_boundaries}},

    {'.', {"repeat last insert command", repeat_last_insert}},
    {alt_key('.'), {"repeat last object select/character find", repeat_last_select}},

    {'%', {"select whole buffer", select_whole_buffer}},

    {':', {"enter command prompt", command}},
    {'|', {"pipe each selection through filter and replace with output", pipe<true>}},
    {alt_key('|'), {"pipe each selection through command and ignore output", pipe<false>}},
    {'!', {"insert command output", insert_output<PasteMode::Insert>}},
    {alt_key('!'), {"append command output", insert_output<PasteMode::Append>}},

    {',', {"remove all selections except main", keep_selection}},
    {alt_key(','), {"remove main selection", remove_selection}},
    {';', {"reduce selections to their cursor", clear_selections}},
    {alt_key(';'), {"swap selections cursor and anchor", flip_selections}},
    {alt_key(':'), {"ensure selection cursor is after anchor", ensure_forward}},
    {alt_key('_'), {"merge consecutive selections", merge_selections_command<true>}},
    {'+', {"duplicate each selection", duplicate_selections}},
    {alt_key('+'), {"merge overlapping selections", merge_selections_command<false>}},

    {'w', {"select to next word start", repeated<select_words<SelectMode::Replace, word_start_after<Word>>>}},
    {'e', {"select to next word end", repeated<select_words<SelectMode::Replace, word_end_after<Word>>>}},
    {'b', {"select to previous word start", repeated<select_words<SelectMode::Replace, word_start_before<Word>>>}},
    {'W', {"extend to next word start", repeated<select_words<SelectMode::Extend, word_start_after<Word>>>}},
    {'E', {"extend to next word end", repeated<select_words<SelectMode::Extend, word_end_after<Word>>>}},
    {'B', {"extend to previous word start", repeated<select_words<SelectMode::Extend, word_start_before<Word>>>}},
    {alt_key('w'), {"select to next WORD start", repeated<select_words<SelectMode::Replace, word_start_after<WORD>>>}},
    {alt_key('e'), {"select to next WORD end", repeated<select_words<SelectMode::Replace, word_end_after<WORD>>>}},
    {alt_key('b'), {"select to previous WORD start", repeated<select_words<SelectMode::Replace, word_start_before<WORD>>>}},
    {alt_key('W'), {"extend to next WORD start", repeated<select_words<SelectMode::Extend, word_start_after<WORD>>>}},
    {alt_key('E'), {"extend to next WORD end", repeated<select_words<SelectMode::Extend, word_end_after<WORD>>>}},
    {alt_key('B'), {"extend to previous WORD start", repeated<select_words<SelectMode::Extend, word_start_before<WORD>>>}},

    {alt_key('l'), {"select to line end", repeated<select<SelectMode::Replace, select_to_line_end<false>>>}},
    {alt_key('L'), {"extend to line end", repeated<select<SelectMode::Extend, select_to_line_end<false>>>}},
    {alt_key('h'), {"select to line begin", repeated<select<SelectMode::Replace, select_to_line_begin<false>>>}},
    {alt_key('H'), {"extend to line begin", repeated<select<SelectMode::Extend, select_to_line_begin<false>>>}},

    {'x', {"extend selections to whole lines", select<SelectMode::Replace, select_lines>}},
    {alt_key('x'), {"crop selections to whole lines", select<SelectMode::Replace, trim_partial_lines>}},

    {'m', {"select to matching character", select<SelectMode::Replace, select_matching<true>>}},
    {alt_key('m'), {"backward select to matching character", select<SelectMode::Replace, select_matching<false>>}},
    {'M', {"extend to matching character", select<SelectMode::Extend, select_matching<true>>}},
    {alt_key('M'), {"backward extend to matching character", select<SelectMode::Extend, select_matching<false>>}},

    {'/', {"select next given regex match", search<SelectMode::Replace, RegexMode::Forward>}},
    {'?', {"extend with next given regex match", search<SelectMode::Extend, RegexMode::Forward>}},
    {alt_key('/'), {"select previous given regex match", search<SelectMode::Replace, RegexMode::Backward>}},
    {alt_key('?'), {"extend with previous given regex match", search<SelectMode::Extend, RegexMode::Backward>}},
    {'n', {"select next current search pattern match", search_next<SelectMode::Replace, RegexMode::Forward>}},
    {'N', {"extend with next current search pattern match", search_next<SelectMode::Append, RegexMode::Forward>}},
    {alt_key('n'), {"select previous current search pattern match", search_next<SelectMode::Replace, RegexMode::Backward>}},
    {alt_key('N'), {"extend with previous current search pattern match", search_next<SelectMode::Append, RegexMode::Backward>}},
    {'*', {"set search pattern to main selection content", use_selection_as_search_pattern<true>}},
    {alt_key('*'), {"set search pattern to main selection content, do not detect words", use_selection_as_search_pattern<false>}},

    {'u', {"undo", undo}},
    {'U', {"redo", redo}},
    {ctrl_key('k'), {"move backward in history", move_in_history<Backward>}},
    {ctrl_key('j'), {"move forward in history", move_in_history<Forward>}},
    {alt_key('u'), {"undo selection change", undo_selection_change<Backward>}},
    {alt_key('U'), {"redo selection change", undo_selection_change<Forward>}},

    {alt_key('i'), {"select inner object", select_object<ObjectFlags::ToBegin | ObjectFlags::ToEnd | ObjectFlags::Inner, SelectMode::Replace>}},
    {alt_key('a'), {"select whole object", select_object<ObjectFlags::ToBegin | ObjectFlags::ToEnd, SelectMode::Replace>}},
    {'[', {"select to object start", select_object<ObjectFlags::ToBegin, SelectMode::Replace>}},
    {']', {"select to object end", select_object<ObjectFlags::ToEnd, SelectMode::Replace>}},
    {'{', {"extend to object start", select_object<ObjectFlags::ToBegin, SelectMode::Extend>}},
    {'}', {"extend to object end", select_object<ObjectFlags::ToEnd, SelectMode::Extend>}},
    {alt_key('['), {"select to inner object start", select_object<ObjectFlags::ToBegin | ObjectFlags::Inner, SelectMode::Replace>}},
    {alt_key(']'), {"select to inner object end", select_object<ObjectFlags::ToEnd | ObjectFlags::Inner, SelectMode::Replace>}},
    {alt_key('{'), {"extend to inner object start", select_object<ObjectFlags::ToBegin | ObjectFlags::Inner, SelectMode::Extend>}},
    {alt_key('}'), {"extend to inner object end", select_object<ObjectFlags::ToEnd | ObjectFlags::Inner, SelectMode::Extend>}},
    {alt_key('I'), {"select nested objects", select_object<ObjectFlags::ToBegin | ObjectFlags::ToEnd | ObjectFlags::Inner | ObjectFlags::Nested, SelectMode::Replace>}},
    {alt_key('A'), {"select nested objects", select_object<ObjectFlags::ToBegin | ObjectFlags::ToEnd | ObjectFlags::Nested, SelectMode::Replace>}},

    {alt_key('j'), {"join lines", join_lines}},
    {alt_key('J'), {"join lines and select spaces", join_lines_select_spaces}},

    {alt_key('k'), {"keep selections matching given regex", keep<true>}},
    {alt_key('K'), {"keep selections not matching given regex", keep<false>}},
    {'$', {"pipe each selection through shell command and keep the ones whose command succeed", keep_pipe}},

    {'<', {"deindent", deindent<true>}},
    {'>', {"indent", indent<false>}},
    {alt_key('>'), {"indent, including empty lines", indent<true>}},
    {alt_key('<'), {"deindent, not including incomplete indent", deindent<false>}},

    {ctrl_key('i'), {"jump forward in jump list", jump<Forward>}},
    {ctrl_key('o'), {"jump backward in jump list", jump<Backward>}},
    {ctrl_key('s'), {"push current selections in jump list", push_selections}},

    {')', {"rotate main selection forward", rotate_selections<Forward>}},
    {'(', {"rotate main selection backward", rotate_selections<Backward>}},
    {alt_key(')'), {"rotate selections content forward", rotate_selections_content<Forward>}},
    {alt_key('('), {"rotate selections content backward", rotate_selections_content<Backward>}},

    {'q', {"replay recorded macro", replay_macro}},
    {'Q', {"start or end macro recording", start_or_end_macro_recording}},

    {'`', {"convert to lower case in selections", for_each_codepoint<lower_case>}},
    {'~', {"convert to upper case in selections", for_each_codepoint<upper_case>}},
    {alt_key('`'), {"swap case in selections", for_each_codepoint<swap_case>}},

    {'&', {"align selection cursors", align}},
    {alt_key('&'), {"copy indentation", copy_indent}},

    {'@', {"convert tabs to spaces in selections", tabs_to_spaces}},
    {alt_key('@'), {"convert spaces to tabs in selections", spaces_to_tabs}},

    {'_', {"trim selections", trim_selections}},

    {'C', {"duplicate selections on the lines that follow them.", copy_selections_on_next_lines<Forward>}},
    {alt_key('C'), {"duplicate selections on the lines that precede them.", copy_selections_on_next_lines<Backward>}},

    {Key::Space, {"user mappings", exec_user_mappings}},

    {Key::PageUp, {"scroll one page up", scroll<Backward, false>}},
    {Key::PageDown, {"scroll one page down", scroll<Forward, false>}},
    {ctrl_key('b'), {"scroll one page up", scroll<Backward, false>}},
    {ctrl_key('f'), {"scroll one page down", scroll<Forward, false>}},
    {ctrl_key('u'), {"scroll half a page up", scroll<Backward, true>}},
    {ctrl_key('d'), {"scroll half a page down", scroll<Forward, true>}},

    {'z', {"restore selections from register", restore_selections<false>}},
    {alt_key('z'), {"combine selections from register", restore_selections<true>}},
    {'Z', {"save selections to register", save_selections<false>}},
    {alt_key('Z'), {"combine selections to register", save_selections<true>}},

    {ctrl_key('l'), {"force redraw", force_redraw}},
};
// clang-format on

static_assert(keymap.size() == 150);

// Every row sits in its home slot or the next one, and none runs past the
// last slot: the non-wrapping lookup finds them all within two probes.
constexpr bool rows_near_home()
{
    const auto& index = keymap.index();
    int placed = 0;
    for (size_t slot = 0; slot < index.probe_end(); ++slot)
    {
        const auto& entry = index[slot];
        if (entry.index < 0) continue;
        // The low 9 bits of the hash give the home slot, as the index has 512 slots. An entry
        // counts as near when it sits there or one slot further on.
        const size_t home = entry.hash & 511;
        if (slot > 511 or slot < home or slot > home + 1) return false;
        ++placed;
    }
    // Also checks that all 150 rows were met and that the probe range ends with the array, so no
    // row was lost. Adding or removing a binding means changing the 150 here and in the assertion
    // above. A new key that lands more than one slot from home stops the build.
    return placed == 150 and index.probe_end() == 512;
}
static_assert(rows_near_home());

} // namespace

Optional<NormalCmd> get_normal_command(Key key)
{
    // A key without a binding gives an empty result, which callers must check. Modifiers are part
    // of the key, so the same letter with and without Alt are separate rows.
    const int index = keymap.find_index(key);
    if (index < 0) return {};
    return keymap.item((size_t)index).value;
}

void merge_selections(Selection& sel, const Selection& new_sel)
{
    // The selection takes the new cursor, and its anchor moves outward only when both point the
    // same way or the old one is a single character. A forward selection from 5 to 8 merged with
    // one from 3 to 12 gives 3 to 12. If the directions differ, or the new selection is a single
    // character, the anchor stays.
    const bool old_forward = sel.anchor() < sel.cursor();
    const bool old_backward = sel.cursor() < sel.anchor();
    const bool old_point = not old_forward and not old_backward;
    const bool new_forward = new_sel.anchor() < new_sel.cursor();
    const bool new_backward = new_sel.cursor() < new_sel.anchor();
    if (new_forward and (old_forward or old_point))
        sel.anchor() = std::min(sel.anchor(), new_sel.anchor());
    else if (new_backward and (old_backward or old_point))
        sel.anchor() = std::max(sel.anchor(), new_sel.anchor());
    sel.cursor() = new_sel.cursor();
}

BufferCoord paste_pos(Buffer& buffer, BufferCoord min, BufferCoord max, PasteMode mode,
                      bool linewise)
{
    switch (mode)
    {
    case PasteMode::Append:
        // At the end of the buffer there is no character or line to step over, so the position is
        // used as it is.
        if (buffer.is_end(max)) return max;
        // A linewise paste goes to the start of the line after the selection's last one, so it
        // does not cut a line in two. Otherwise it goes after the whole last character. Inserting
        // does the same on the other side, at the start of the first line or at the first
        // character.
        return linewise ? BufferCoord{max.line + 1, 0} : buffer.char_next(max);
    case PasteMode::Insert:
        return linewise ? BufferCoord{min.line, 0} : min;
    default:
        // Replacing has no place of its own to compute: the paste commands handle that mode
        // themselves and do not ask here.
        return {0, 0};
    }
}

void set_range(Selection& sel, BufferCoord first, BufferCoord last)
{
    // The direction is read once, before either end is written, and decides which end the cursor
    // takes. A selection of one character counts as forward. first must not lie after last, or the
    // direction would turn round.
    if (sel.anchor() <= sel.cursor())
    {
        sel.anchor() = first;
        sel.cursor() = BufferCoordAndTarget{last};
    }
    else
    {
        sel.anchor() = last;
        sel.cursor() = BufferCoordAndTarget{first};
    }
}

Codepoint swap_case(Codepoint c)
{
    const Codepoint lower = to_lower(c);
    // If lowering changes the character it was upper case and the lowered form is the answer;
    // otherwise it is raised. So A becomes a, a becomes A, and a digit, which neither function
    // changes, stays the same.
    return lower != c ? lower : to_upper(c);
}

CombineOp key_to_combine_op(Key key)
{
    // Looks at the key's character and not at its modifiers. Throwing for an unknown key happens
    // before the lists are touched, as combine_menu asks for the operator first.
    switch (key.key)
    {
    case 'a': return CombineOp::Append;
    case 'u': return CombineOp::Union;
    case 'i': return CombineOp::Intersect;
    case '<': return CombineOp::SelectLeftmostCursor;
    case '>': return CombineOp::SelectRightmostCursor;
    case '+': return CombineOp::SelectLongest;
    case '-': return CombineOp::SelectShortest;
    }
    throw runtime_error(format("no such combine operator: '{}'", String{key.key, CharCount{1}}));
}

void combine_selection(const Buffer& buffer, Selection& sel, const Selection& other, CombineOp op)
{
    switch (op)
    {
    case CombineOp::Append:
        // Appending works on whole lists and is done in combine_menu, so there is nothing to do
        // for a single pair.
        break;
    case CombineOp::Union:
        // A selection is one stretch, so the union also takes in whatever lies between the two: 2
        // to 4 with 8 to 10 gives 2 to 10.
        sel.set(std::min(sel.min(), other.min()), std::max(sel.max(), other.max()));
        break;
    case CombineOp::Intersect:
        sel.set(std::max(sel.min(), other.min()), std::min(sel.max(), other.max()));
        break;
    case CombineOp::SelectLeftmostCursor:
        // On a tie sel is kept, here and in the other three choices below. In combine_menu that is
        // the saved selection, with the current one as other.
        if (other.cursor() < sel.cursor()) sel = other;
        break;
    case CombineOp::SelectRightmostCursor:
        if (sel.cursor() < other.cursor()) sel = other;
        break;
    case CombineOp::SelectLongest:
        // Lengths are compared in characters, so a short text of characters with several bytes
        // does not win over a longer plain one.
        if (char_length(buffer, other) > char_length(buffer, sel)) sel = other;
        break;
    case CombineOp::SelectShortest:
        if (char_length(buffer, other) < char_length(buffer, sel)) sel = other;
        break;
    }
}

namespace
{

struct selections_desc_error : runtime_error
{
    selections_desc_error() : runtime_error("expected <buffer>@<timestamp>@main_index") {}
};

// The byte offset of the last '@' before `end`, or -1.
int last_at_before(StringView text, ByteCount end)
{
    // Searches backward and excludes end itself, so passing the position of one '@' finds the one
    // before it.
    for (int i = (int)end - 1; i >= 0; --i)
        if (text[ByteCount{i}] == '@') return i;
    return -1;
}

} // namespace

SelectionList read_selections_from_register(char reg, const Context& context)
{
    const bool letter = (reg >= 'a' and reg <= 'z') or (reg >= 'A' and reg <= 'Z');
    if (not letter and reg != '^')
        throw runtime_error("selections can only be saved to the '^' and alphabetic registers");

    const ConstArrayView<String> values = RegisterManager::instance()[(Codepoint)reg].get(context);
    // A mark is a header followed by at least one selection, so fewer than two values cannot be
    // one. An ordinary yank of several texts gets past this test and is refused by the header's
    // form.
    if (values.size() < 2)
        throw runtime_error(format("register '{}' does not contain a selections desc",
                                   String{(Codepoint)reg, CharCount{1}}));

    const StringView header = values[0];
    const int last_at = last_at_before(header, header.length());
    const int name_end = last_at < 0 ? -1 : last_at_before(header, ByteCount{last_at});
    if (name_end < 0) throw selections_desc_error{};

    const int main = str_to_int(header.substr(ByteCount{last_at + 1}));
    const int timestamp =
        str_to_int(header.substr(ByteCount{name_end + 1}, ByteCount{last_at - name_end - 1}));
    Buffer& buffer = BufferManager::instance().get_buffer(header.substr(0, ByteCount{name_end}));
    // A negative timestamp names no state of the buffer; a negative main
    // index is out of range like one past the list.
    if (timestamp < 0) throw runtime_error(format("invalid timestamp '{}'", timestamp));
    // The timestamp goes along with the descriptions, since they refer to the buffer as it was
    // when the mark was saved, which may be many edits ago.
    return selection_list_from_strings(buffer, ColumnType::Byte, values.subrange(1),
                                       (size_t)timestamp, (size_t)main,
                                       context.options()["tabstop"].get<int>());
}

String build_autoinfo_for_mapping(const Context& context, KeymapMode mode,
                                  ConstArrayView<KeyInfo> built_ins)
{
    const KeymapManager& keymaps = context.keymaps();
    Vector<std::pair<String, StringView>> lines;
    for (const KeyInfo& info : built_ins)
    {
        String keys;
        for (Key key : info.keys)
        {
            // A built-in key that the user has mapped in this mode no longer does what the
            // description says, so it is left out. If that happens to all the keys of a row, the
            // row disappears.
            if (keymaps.get_mapping(key, mode)) continue;
            if (not keys.empty()) keys += ",";
            keys += to_string(key);
        }
        if (not keys.empty()) lines.emplace_back(std::move(keys), info.docstring);
    }

    for (Key key : keymaps.get_mapped_keys(mode))
    {
        const auto* mapping = keymaps.get_mapping(key, mode);
        // A mapping with neither keys nor a description has nothing to show, yet it still hides
        // the built-in meaning of its key above.
        if (mapping->keys.empty() and mapping->docstring.empty()) continue;
        // A mapping described with the same words as an existing row joins that row, so several
        // keys for one action share a line. This also holds among the user's own mappings.
        auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& line)
                               { return line.second == mapping->docstring; });
        if (it != lines.end())
            it->first += "," + to_string(key);
        else
            lines.emplace_back(to_string(key), mapping->docstring);
    }

    if (lines.empty()) return {};
    ColumnCount width = 0;
    // The widest key list sets the column at which the descriptions start. With g,k as the widest
    // at 3 columns, a row for h gets 3 - 1 + 1 = 3 spaces after its colon and the widest row gets
    // 1. Widths are in display columns, as keys need not be ASCII.
    for (const auto& line : lines) width = std::max(width, line.first.column_length());
    String result;
    for (const auto& line : lines)
        result += format("{}:{}{}\n", line.first,
                         String{U' ', CharCount{(int)(width - line.first.column_length()) + 1}},
                         line.second);
    return result;
}

void exec_user_mappings(Context& context, NormalParams params)
{
    on_next_key_with_autoinfo(
        context, "user-mapping", KeymapMode::None,
        [params](Key key, Context& context)
        {
            const auto* mapping = context.keymaps().get_mapping(key, KeymapMode::User);
            // A key without a user mapping is ignored and not treated as an error.
            if (not mapping) return;
            // The keys of the mapping are to be read as built-in ones, so a mapping cannot expand
            // into another or into itself. The flag counts, so it works inside a macro that has
            // already raised it.
            ScopedSetBool disable_keymaps{context.keymaps_disabled()};
            InputHandler::ScopedForceNormal force_normal{context.input_handler(), params};
            ScopedEdition edition{context};
            ScopedSelectionEdition selection_edition{context};
            // Copied before the first key is handled: one of the keys may run a command that
            // redefines or removes this very mapping, and the loop must not depend on it.
            const KeyList keys = mapping->keys;
            for (Key k : keys) context.input_handler().handle_key(k, true);
        },
        "user mapping", build_autoinfo_for_mapping(context, KeymapMode::User, {}));
}

} // namespace Jexmire
