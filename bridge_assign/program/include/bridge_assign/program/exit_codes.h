// The exit codes of TesmoBridgeAssign.exe, in one table: --help is written from it, and a test
// holds the operators' documentation to it.
#pragma once

#include <kovrane/platform/status.h>

inline constexpr int kExitCompleted = 0;
inline constexpr int kExitBadSettings = -1;  // exits as 255
inline constexpr int kExitDbFailed = 4;
inline constexpr int kExitSaveFailed = 5;
inline constexpr int kExitBridgeListsFailed = 6;
inline constexpr int kExitRoadFailed = 7;
inline constexpr int kExitHostsFailed = 8;
inline constexpr int kExitStopped = 9;

struct AssignExitCode {
  int code;             // as AssignMain returns it
  const char* name;     // the constant's name
  const char* meaning;  // one sentence, without its full stop
};

inline constexpr AssignExitCode kAssignExitCodes[] = {
    {kExitCompleted, "kExitCompleted", "the run completed"},
    {kExitBadSettings, "kExitBadSettings",
     "a bad option, an argument that belongs to no option, an option given twice with different "
     "values, a staging folder that is missing or does not exist, or no server repository name; "
     "nothing is written"},
    {kExitDbFailed, "kExitDbFailed",
     "the registry database cannot be opened, upgraded or created: its folder does not exist, or "
     "it, its journal, its lock file or the registry store is refused (a FATAL or ERROR line "
     "names the file and why)"},
    {kExitSaveFailed, "kExitSaveFailed",
     "the run's assignments, or some rows of the run, could not be saved (the FATAL line at the "
     "end gives the number of rows missing)"},
    {kExitBridgeListsFailed, "kExitBridgeListsFailed", "a bridge list could not be written"},
    {kExitRoadFailed, "kExitRoadFailed", "the affinity-database or external-source road failed"},
    {kExitHostsFailed, "kExitHostsFailed",
     "a connector's affinity host could not be started at all (no descriptors, processes or "
     "memory left); the documents decided before are saved"},
    {kExitStopped, "kExitStopped",
     "the run was stopped by Ctrl-C (SIGINT), SIGTERM, SIGHUP (its terminal closed) or SIGPIPE "
     "(its standard output went away); what it assigned until then is saved"},
};

// The exit code of a step of the run that gave `status` (the room's result): kExitCompleted for
// success, `failedCode` for a failure.
inline int ExitCodeFor(const platform::Status& status, int failedCode) {
  return status.ok() ? kExitCompleted : failedCode;
}

// The 8-bit code the shell sees for `code` (-1 is 255).
constexpr int ShellExitCode(int code) { return code & 0xFF; }
