// Stateless helpers over a buffer shared by several subsystems: display
// columns (tabs and wide characters), selection lengths, word boundaries, a
// replace of many ranges in one pass, and the text form of the undo history.
// Depends on the buffer, change tracking and selections.
#pragma once

#include "buffer.hh"
#include "function.hh"
#include "selection.hh"

#include <sys/stat.h>

namespace Jexmire
{

// Display column of `coord` in its line: tabs advance to the next multiple
// of `tabstop` (which must be positive), other code points take their
// terminal width (ASCII and unprintable ones 1). A code point starting
// before the coordinate counts whole.
ColumnCount get_column(const Buffer& buffer, ColumnCount tabstop, BufferCoord coord);
// Width of the whole line, its '\n' counting one.
ColumnCount column_length(const Buffer& buffer, ColumnCount tabstop, LineCount line);
// Byte offset of the code point covering display column `coord.column`; the
// line's length (its '\n' included) past its end.
ByteCount get_byte_to_column(const Buffer& buffer, ColumnCount tabstop, DisplayCoord coord);

// Code points from the selection's start through the one at its end.
CharCount char_length(const Buffer& buffer, const Selection& sel);

// Word starts and ends; words are letters, digits and '_'. `coord` must lie in
// the buffer (is_eow also accepts the end coordinate).
bool is_bow(const Buffer& buffer, BufferCoord coord);
bool is_eow(const Buffer& buffer, BufferCoord coord);

// Replaces each range, given in buffer order, by string i (the last string
// serving the rest; nothing given: erases). Each range is set to its new text.
void replace(Buffer& buffer, ArrayView<BufferRange> ranges, ConstArrayView<String> strings);

// "-" for Invalid, else the number.
String to_string(Buffer::HistoryId id);
// Per node: parent, commit time in whole seconds of the steady clock, redo
// child, then one "+line.column|text" or "-line.column|text" per modification.
Vector<String> history_as_strings(ConstArrayView<Buffer::HistoryNode> history);
Vector<String> undo_group_as_strings(const Buffer::UndoGroup& undo_group);

enum class WriteFlags
{
    None = 0,
    Force = 1, // write even without the owner's write permission
    Sync = 2,  // flush to the device before closing
};
constexpr bool with_bit_ops(Meta::Type<WriteFlags>)
{
    return true;
}

// Text files: UTF-8 with an optional byte-order mark, LF or CR LF line ends
// and an optional final line end, all detected on reading and reproduced on
// writing from the buffer's "BOM", "eolformat" and "finaleol", so a file read
// and written back unchanged keeps its bytes. Reads are all or nothing and
// throw file_access_error or runtime_error ("too many lines", "line is too
// long").
Buffer* open_file_buffer(StringView filename, Buffer::Flags flags);
// An empty New buffer when no file exists at the expanded name.
Buffer* open_or_create_file_buffer(StringView filename, Buffer::Flags flags);
// Replaces the text through a line diff; the buffer loses New.
void reload_file_buffer(Buffer& buffer);

// The buffer's text in its file format; `finaleol` overrides the option. The
// descriptor stays open.
void write_buffer_to_fd(Buffer& buffer, int fd, Optional<FinalEol> finaleol = {});
// Overwrite writes into the file, keeping its inode, owner, mode and links;
// a non-empty regular file's text is first copied to a hidden file beside it
// (".NAME.jex-old.XXXXXX", NAME cut to fit a directory entry; synced to disk
// with Sync), put back into the file when the write fails (whatever the
// error) and removed once it succeeds, so a kill part-way leaves the copy;
// when no copy can be made nothing is written. Replace writes a hidden file
// beside the name given and renames it over that name. The copy and the
// replacement are readable by no one the file keeps out (owner, group, mode
// and access ACL carried over, as far as the process may). Force adds the
// owner's write permission for the write. Success, and only success, marks a
// buffer written to its own file as saved; any failure throws, restores the
// file's mode and removes the temporary file and every descriptor it opened.
void write_buffer_to_file(Buffer& buffer, StringView filename, WriteMethod method, WriteFlags flags,
                          Optional<FinalEol> finaleol = {});
// A complete file or none at `filename`: `write_text` fills a hidden file
// beside it, which then replaces whatever entry stands at the name (a link is
// replaced, never followed). It gets the permission bits of `like`, and its
// owner and group as far as the process may set them, and its access ACL
// (else only its owner may read it), `like` being the status of the file
// `like_name`. Throws file_access_error naming `filename`, leaving the entry
// as it was.
void write_file_aside(StringView filename, StringView like_name, const struct stat& like,
                      FunctionRef<void(int fd)> write_text);
// An emergency backup of the buffer's text: a new hidden file
// ".NAME.jex.XXXXXX" (mode 0600) beside its file's real path, or, when none
// can be made there or it cannot be written whole (it is then removed), in
// the temporary directory. Never throws for a failed backup. Returns a line
// for the user: empty when the backup is beside the file, else where it went
// and why, or that none could be made.
String write_buffer_to_backup_file(Buffer& buffer);

// A buffer of `data` split at each '\n' (carriage returns kept), with the
// default file properties and no file status; throws as create_buffer does.
Buffer* create_buffer_from_string(String name, Buffer::Flags flags, StringView data);

// Whether windows follow the growing end of a fifo buffer: No appends each
// portion after the text; Yes inserts it before the final line end, which
// stays last; NotInitially appends the first portion, then as Yes.
enum class AutoScroll
{
    No,
    NotInitially,
    Yes
};

// A buffer fed from `fd` (made close-on-exec, closed when the stream ends)
// by the event loop, at most 2 MiB per wake-up, with the hooks BufOpenFifo,
// BufReadFifo (the range read) and BufCloseFifo. An existing buffer of that
// name is emptied and reused, unless it is a modified file buffer: "buffer
// '<name>' is modified".
Buffer* create_fifo_buffer(String name, int fd, Buffer::Flags flags, AutoScroll scroll);

// The pattern formatted with 0, 1, 2... until no buffer has that name; needs
// the buffer manager.
String generate_buffer_name(StringView pattern);

} // namespace Jexmire
