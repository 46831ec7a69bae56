// The updater's entry: command-line checks, cryptography, log and window set
// up, the update thread, and the launch of the callback program.
// Depends on every part of the updater.
#pragma once

// Runs the whole program; returns the exit status (or does not return when
// the callback program replaces the process).
int UpdaterMain(int argc, char** argv);

// A command-line path is valid when absolute, at most 4095 bytes, and free
// of "/../" and a final "/..".
bool IsValidFullPath(const char* path);

// True when the two directories are the same or one lies inside the other.
bool PathsOverlap(const char* a, const char* b);
// Whether the working directory is the installation's "updated" directory,
// the one place inside the installation where a staged update may be built.
bool IsStagingDirOfInstall(const char* workingDir, const char* installDir);
