// Normal-mode commands.

#include "normal.hh"

#include "context.hh"
#include "diff.hh"
#include "shell_manager.hh"
#include "utf8.hh"

namespace Jexmire
{

// ---- Text rewriting --------------------------------------------------------------

BufferRange apply_diff(Buffer& buffer, BufferCoord pos, ConstArrayView<StringView> lines_before,
                       StringView after)
{
    Vector<StringView> lines_after;
    for (const char* it = after.begin(); it != after.end();)
    {
        const char* eol = std::find(it, after.end(), '\n');
        const char* line_end = eol == after.end() ? eol : eol + 1;
        lines_after.push_back({it, line_end});
        it = line_end;
    }

    const BufferCoord first = pos;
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
                          if (buffer.is_end(pos)) tried_to_erase_final_newline = false;
                          const char* begin = lines_after[b].begin();
                          const char* end = lines_after[b + len - 1].end();
                          pos = buffer.insert(pos, StringView{begin, end}).end;
                          b += len;
                          break;
                      }
                      case DiffOp::Remove:
                      {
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
        storage.push_back(buffer.line_storage(line));
        const StringView text = storage.back()->strview();
        const ByteCount begin = line == first.line ? first.column : 0;
        ByteCount end = text.length();
        if (line == last.line and last.column < text.length())
            end = (int)(utf8::next(text.begin() + (int)last.column, text.end()) - text.begin());
        views.push_back(text.substr(begin, end - begin));
    }
}

bool holds_text_at(const Buffer& buffer, BufferCoord pos, ConstArrayView<StringView> lines)
{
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
    buffer.throw_if_read_only();
    ScopedEdition edition{context};

    SelectionList& current = context.selections();
    Selections sels{current.begin(), current.end()};
    size_t main = current.main_index();
    size_t timestamp = buffer.timestamp();
    auto restore_selections = [&] {
        follow_changes(buffer, sels, main, timestamp);
        context.selections_write_only().set(sels, main);
    };

    for (size_t i = 0; i < sels.size(); ++i)
    {
        follow_changes(buffer, sels, main, timestamp);
        BufferCoord first = sels[i].min();
        const BufferCoord last = sels[i].max();

        Vector<StringDataPtr> storage;
        Vector<StringView> lines;
        input_lines(buffer, first, last, storage, lines);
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
            first = sels[i].min();
            if (not holds_text_at(buffer, first, lines))
            {
                context.selections_write_only().set(sels, main);
                throw_buffer_changed();
            }
        }

        if (not input_ends_line and not output.empty() and output.back() == '\n')
            output = output.substr(0, output.length() - 1).str();

        const BufferRange range = apply_diff(buffer, first, lines, output);
        follow_changes(buffer, sels, main, timestamp);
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
        if (not new_main and i >= main) new_main = kept.size() - 1;
    });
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
    const size_t original_main = main;
    size_t timestamp = buffer.timestamp();

    for (size_t i = 0; i < sels.size(); ++i)
    {
        follow_changes(buffer, sels, main, timestamp);
        {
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
        const BufferCoord pos = append ? (buffer.is_end(buffer.char_next(sels[i].max()))
                                              ? buffer.end_coord()
                                              : buffer.char_next(sels[i].max()))
                                       : sels[i].min();
        const BufferRange range = buffer.insert(pos, output);
        follow_changes(buffer, sels, main, timestamp);
        const BufferCoord last = range.end != range.begin ? buffer.char_prev(range.end)
                                                          : range.begin;
        sels[i] = directed_as(sels[i], range.begin, last);
    }
    context.selections_write_only().set(sels, original_main);
}

} // namespace

// ---- end of shell pipes --------------------------------------------------------------

} // namespace Jexmire
