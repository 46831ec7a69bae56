// The update thread: a replace request, or an archive-driven update (verify,
// check channel and version, stage, parse the manifest, run the phases),
// then the status file, the log and the done flag. Depends on every other
// part of the updater except the driver and the window.
#pragma once

// Thread entry; reads the process-wide state of updater_state.hh.
void UpdateThreadFunc();

// The update proper; 0 or the first error number.
int DoUpdate();

// -1, 0 or 1 as version a is older than, equal to or newer than b.
int CompareVersions(const char* a, const char* b);

// The product version this updater belongs to.
extern const char kRunningProductVersion[];
