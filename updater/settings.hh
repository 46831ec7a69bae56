// Reader of the updater's INI files: the window strings of the program's
// ".ini" file and the accepted channels of "update-settings.ini".
// Depends on file_ops for opening the files.
#pragma once

#include <memory>

// keys: NUL-terminated keys one after the other, ended by an empty key.
// values[j] receives key j's value (an earlier value there is replaced).
// section null means "Strings". Returns 0 when exactly count values were
// stored, 5 when another number was, 6 when the file is unreadable, empty or
// not a regular file (a pipe is refused without waiting on it).
int ReadStrings(const char* path, const char* keys, unsigned int count,
                std::unique_ptr<char[]>* values, const char* section = nullptr);
