// The files the updater leaves for the program that started it:
// "update.status" in the patch directory and the telemetry file in the
// installation directory. Both are replaced whole, atomically.
// Depends on file_ops and update_log.
#pragma once

// Writes "update.status" with exactly this text. False (logged) on failure.
bool WriteToFile(const char* status);

// Writes "update_telemetry.json" with the install time; silent on failure.
void WriteTelemetry();

// Removes from the installation directory the temporary files of telemetry
// writes that were killed before their rename: "temp.XXXXXX", a regular file
// of mode 0600 holding nothing but the start of a telemetry text. Anything
// else of that name is left alone. Each removal is logged.
void RemoveLeftoverTelemetryTemporaries();
