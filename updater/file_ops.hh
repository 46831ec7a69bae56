// The updater's file-system primitives: manifest path checks, renames with
// parent creation, removals of write-protected files and trees, tree copies
// for staged updates, backups and drafts, permission-checked opens, atomic
// file creation and whole-file reads. Failures are error numbers
// (error_numbers.hh) with lines in the update log. Depends on update_log.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

// Takes the next double-quoted path from *line (cut in place) and checks it
// is relative and free of "..". Directory paths must end in "/", which is
// removed. Returns a pointer into the text, or null (logged). *line moves
// past the closing quote, or becomes null when there is none.
char* get_valid_path(char** line, bool isdir = false);

// Moves source over destination, creating the destination's parents and
// removing an existing destination file first. A symbolic link is moved as
// the link, whether its target exists or not. With strict, a source that is
// neither a regular file nor a directory (nor a link to one) is refused (48).
int rename_file(const char* spath, const char* dpath, bool strict = false);

// Creates every missing parent directory of path (mode 0755).
int ensure_parent_dir(const char* path);

// Adds the owner-write bit to path when it lacks it. Never follows a
// symbolic link and never changes a link. Failures are ignored.
void ensure_write_permissions(const char* path);

// Removes one file (made user-writable first); logs and returns the result
// of remove() on failure.
int ensure_remove(const char* path);

// Removes path and everything beneath it, links included but never what
// they point to. Non-zero on failure (the failing call's result).
int ensure_remove_recursive(const char* path, bool continueThroughFailure = false);

// Copies a tree, keeping symbolic links as links, leaving out draft files
// and the (up to two, may be null) skip paths compared without case.
int ensure_copy(const char* path, const char* dest, const char* const skiplist[2]);
int ensure_copy_symlink(const char* path, const char* dest);

// "%s.vtl-backup" / "%s.vtl-draft" of path. The draft name is refused
// (false) when it needs 4096 bytes or more.
std::string backup_name(const char* path);
bool draft_name(const char* path, std::string& out);

// Moves path aside to its backup name; logs and returns the error number.
int backup_create(const char* path);
// With a failure status puts the backup back (only when this action made
// it); with status 0 removes the backup. Problems are only logged.
void backup_restore(const char* path, const char* relPath, int status, bool backupMade);
// Removes a leftover draft of path.
int draft_discard(const char* path, const char* relPath);
// Puts back, beneath base, every backup whose file is missing: what an
// update killed between moving a file aside and putting its new version in
// place (or its old one back) leaves. A file that exists is never replaced,
// and links are not followed. Each restored file is logged; 7 when a backup
// cannot be put back (logged), after trying all of them.
int restore_leftover_backups(const char* base);

// Opens path with a stdio mode; path must be a regular file (or, for
// writing, not exist yet). A final symbolic link is never followed and a pipe
// or device is refused without waiting on it: null, with errno set. Reading
// changes nothing; for writing modes the file gets exactly the permission
// bits given (verified), else the stream is closed and null returned.
FILE* ensure_open(const char* path, const char* flags, unsigned int options);

// True when everything written to stream has reached its file: the buffer
// is flushed and no write failed. close_written also closes the stream (in
// every case) and counts a failing close as a failed write (logged).
bool flush_written(FILE* stream);
bool close_written(FILE* stream);
// Flushes a directory's entries (renames, new and removed names) to the
// disk; false (logged) on failure.
bool sync_directory(const char* path);

// Closes a stream that was only read, logging a failing close; null is let be.
void close_logged(FILE* stream);

// The blanks between a manifest's or settings file's words.
inline bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Creates path's contents under a temporary name in its directory. The
// caller writes to the stream and then calls close_atomic, which flushes,
// syncs and renames it into place; on any failure the temporary file is
// removed and the old file at path stays as it was.
struct AtomicFile
{
    FILE* stream = nullptr;
    std::string tempPath;
    std::string path;
};
bool open_atomic(const char* path, AtomicFile& out);
bool close_atomic(AtomicFile& file);
void discard_atomic(AtomicFile& file);

// Reads a whole regular file into a NUL-terminated buffer; null on failure
// (logged).
std::unique_ptr<char[]> GetManifestContents(const char* path);

// Checks that a manifest path, relative to base, names nothing outside
// base: no directory component may be a symbolic link (components that do
// not exist yet are fine). Logs and returns false otherwise.
bool path_beneath(const char* base, const char* relPath);

// Base directory + "/" + relative manifest path.
std::string full_action_path(const char* relPath);
