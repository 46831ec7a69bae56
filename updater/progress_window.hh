// The small GTK progress window of the main thread: shown only while a slow
// update runs, polled every 100 ms, closed when the update thread sets the
// done flag. Only the main thread calls these. Depends on GTK 3.
#pragma once

// Initialises the toolkit (may remove toolkit options from argv) and reads
// the window's title and info text from "<program>.ini" and its icon from
// "<patch directory>/icons/updater.png". False when no window is possible.
bool InitProgressUI(int* argc, char*** argv);

// Shows the window and runs the main loop until the done flag is set.
void ShowProgressUI();

// Frees what InitProgressUI kept.
void CleanupProgressUI();
