// Normal-mode commands: the constant key table that turns keys into commands,
// the parameters every command gets, the help text of next-key menus, and the
// helpers that apply a selector to every selection.
// Depends on contexts, selections, keys and key mappings.
#pragma once

#include "array_view.hh"
#include "context.hh"
#include "hash_map.hh"
#include "regex.hh"
#include "exception.hh"
#include "keymap_manager.hh"
#include "keys.hh"
#include "optional.hh"
#include "selectors.hh"
#include "string.hh"

namespace Jexmire
{

// The count (0: none typed) and register (0: none chosen) typed before a
// command.
struct NormalParams
{
    int count;
    char reg;

    friend bool operator==(const NormalParams&, const NormalParams&) = default;
};

struct NormalCmd
{
    StringView docstring;
    void (*func)(Context& context, NormalParams params);
};

// The table row of `key`, or nothing.
Optional<NormalCmd> get_normal_command(Key key);

// One line of a next-key menu's help.
struct KeyInfo
{
    ConstArrayView<Key> keys;
    StringView docstring;
};

// The menu's own lines without the keys the user mapped in `mode`, then the
// user's mappings of `mode` (sharing a line when the docstrings are equal),
// aligned after the widest keys text.
String build_autoinfo_for_mapping(const Context& context, KeymapMode mode,
                                  ConstArrayView<KeyInfo> built_ins);

// The command of "<space>": the user-mappings menu.
void exec_user_mappings(Context& context, NormalParams params);

struct no_selections_remaining : runtime_error
{
    no_selections_remaining() : runtime_error("no selections remaining") {}
};

enum class SelectMode
{
    Replace,
    Extend,
    Append,
};

// "replace", "extend" or "append".
String option_to_string(SelectMode mode);

// For Extend: keeps the far end of the old selection as the anchor while the
// cursor takes the new one's place.
void merge_selections(Selection& sel, const Selection& new_sel);

// Applies `func` (context, selection -> optional selection) to the
// selections as one step of the selection history. Replace and Extend drop
// the selections it finds nothing for and raise no_selections_remaining when
// none is left (changing nothing); Append adds what it finds for the main
// selection as the new main one.
template <typename Func>
void select(Context& context, SelectMode mode, Func func)
{
    ScopedSelectionEdition edition{context};
    SelectionList& selections = context.selections();
    if (mode == SelectMode::Append)
    {
        auto& main = selections.main();
        if (auto res = func(context, main))
        {
            if (res->captures().empty()) res->captures() = main.captures();
            selections.push_back(std::move(*res));
        }
    }
    else
    {
        // One pass into the new list: with a selection per line, a list of
        // what was found beside it would double the memory each key touches.
        Vector<Selection, MemoryDomain::Selections> result;
        result.reserve(selections.size());
        // A dropped main selection hands its role to the kept one before
        // it, or to the first kept when none is.
        const size_t old_main = selections.main_index();
        size_t main = 0;
        for (size_t i = 0; i < selections.size(); ++i)
        {
            Optional<Selection> found = func(context, selections[i]);
            if (not found) continue;
            if (i <= old_main) main = result.size();
            Selection sel = selections[i];
            Selection& res = *found;
            if (mode == SelectMode::Replace)
            {
                sel.anchor() = res.anchor();
                sel.cursor() = res.cursor();
            }
            else
                merge_selections(sel, res);
            if (not res.captures().empty()) sel.captures() = std::move(res.captures());
            result.push_back(std::move(sel));
        }
        if (result.empty()) throw no_selections_remaining{};

        const size_t timestamp = selections.timestamp();
        selections = SelectionList{selections.buffer(), std::move(result), timestamp};
        selections.set_main_index(main);
    }
    selections.sort_and_merge_overlapping();
}

// Stores the application as the context's last select, then performs it.
template <typename Func>
void select_and_set_last(Context& context, SelectMode mode, Func func)
{
    context.set_last_select([mode, func](Context& context) { select(context, mode, func); });
    select(context, mode, func);
}

enum class PasteMode
{
    Append,
    Insert,
    Replace
};

// Where text pasted around the selection [min, max] goes.
BufferCoord paste_pos(Buffer& buffer, BufferCoord min, BufferCoord max, PasteMode mode,
                      bool linewise);

// Gives `sel` the range [first, last] keeping its direction: the lower end
// (the anchor on equality) takes `first`. Target columns are cleared.
void set_range(Selection& sel, BufferCoord first, BufferCoord last);

Codepoint swap_case(Codepoint c);

// ---- Objects, character find and whitespace commands ---------------------------

enum class SelectFlags
{
    None = 0,
    Reverse = 1,
    Inclusive = 2,
    Extend = 4,
};

constexpr bool with_bit_ops(Meta::Type<SelectFlags>)
{
    return true;
}

// Waits for a character, then moves (Extend: extends) every selection to
// its count-th occurrence after the cursor (Reverse: before it), onto it
// with Inclusive; stored as the last select.
void select_to_next_char(Context& context, NormalParams params, SelectFlags flags);

// The object menu: the next key names an object (word, pair, custom regex
// pair...) found around every selection at level count - 1, or, with Nested,
// every such object inside the selections; stored as the last select.
void select_object(Context& context, NormalParams params, ObjectFlags flags, SelectMode mode);

// ---- end of objects, character find and whitespace commands ---------------------

// ---- Combining selections and selections stored in registers ------------------

enum class CombineOp
{
    Append,
    Union,
    Intersect,
    SelectLeftmostCursor,
    SelectRightmostCursor,
    SelectLongest,
    SelectShortest,
};

// By the key's code point alone (modifiers ignored): "a" "u" "i" "<" ">" "+"
// "-". Throws "no such combine operator: '<c>'".
CombineOp key_to_combine_op(Key key);

// Combines `other` into `sel` in place. Union and Intersect give a forward
// selection from one start to one end (an Intersect of selections that do
// not overlap runs backward over the gap between them); the other operations
// copy `other` over `sel` when it wins strictly; Append changes nothing.
// `buffer` only measures lengths.
void combine_selection(const Buffer& buffer, Selection& sel, const Selection& other, CombineOp op);

// The selections stored in register `reg` (a letter or '^') as
// "<buffer>@<timestamp>@<main index>" then one description per selection,
// brought up to the named buffer's present. Throws runtime_error, changing
// nothing, on a bad register, a malformed value or an unknown buffer.
SelectionList read_selections_from_register(char reg, const Context& context);

// ---- end of combining and stored selections ------------------------------------

// ---- Text rewriting --------------------------------------------------------------

// Rewrites the text the buffer holds from `pos` on, which must be the
// concatenation of `lines_before` (each one line with its '\n', the last
// maybe without), into `after`, touching only the lines that differ. Only
// that text changes, except that a buffer left without a final end of line
// gets one. Returns the range the new text covers.
BufferRange apply_diff(Buffer& buffer, BufferCoord pos, ConstArrayView<StringView> lines_before,
                       StringView after);

// ---- end of text rewriting ---------------------------------------------------------

// ---- Regex prompts, searching and the command prompt ----------------------------------

// No flags forwards; backwards, compiled for backward matching only.
RegexCompileFlags direction_flags(RegexMode mode);

// Each selection becomes its next match in `mode` (count times, at least
// once), keeping its direction; sorted and merged after each pass. Throws
// "no matches found: '<regex>'".
void select_next_matches(Context& context, const Regex& regex, RegexMode mode, int count);
// Each selection extends to its next match; one whose search wraps is
// dropped. Throws "All selections wrapped" when none is left.
void extend_to_next_matches(Context& context, const Regex& regex, RegexMode mode, int count);

using EnvVarMap = HashMap<String, String, MemoryDomain::EnvVars>;

// Opens the ':' prompt; its line runs with `env_vars` as shell-context values.
// `reg` (0 for ':') gives the line run when nothing is typed. Throws
// "commands are not supported" without a command manager.
void command(const Context& context, EnvVarMap env_vars, char reg = 0);

// ---- end of regex prompts, searching and the command prompt --------------------------

} // namespace Jexmire
