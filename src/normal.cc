// Normal-mode commands.

#include "normal.hh"

#include "diff.hh"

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

} // namespace Jexmire
