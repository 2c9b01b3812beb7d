// The help of TesmoBridgeGetAffinityHost: what --help prints and its manual page says, in the same
// words.
#pragma once

#include <kovrane/affinity_host/help_text.h>

// The forms of the command line, each with what it does.
inline constexpr HelpEntry kHostUsage[] = {
    {"TesmoBridgeGetAffinityHost affinityLibraryPath",
     "Affinity mode: loads the connector's affinity library and answers each line of standard "
     "input (a document path, in double quotes) with two lines on standard output: the affinity "
     "(0 to 5) and the connector's name. Ends when standard input ends."},
    {"TesmoBridgeGetAffinityHost targetDb connectorLibrary assetsFolder document connectorName "
     "[loggingConfigFile]",
     "Disclose mode: loads the connector library and runs its disclosure into the target "
     "database: TesmoBridge_discloseFilesAndAffinities for a target whose extension is \"db\", "
     "else TesmoBridge_discloseExternalSources."},
    {"TesmoBridgeGetAffinityHost --help | --version",
     "Prints this help, or the product line's version, and ends with 0."},
};

// The text is split at blanks and wrapped again when printed, so the breaks between these literals
// don't show, but each literal must keep the blank at its end.
inline constexpr char kHostDescription[] =
    "TesmoBridgeAssign.exe starts this program for each connector; paths may be given in the "
    "Windows form or as POSIX paths.";

// A result of -1 shows as 255 because an exit status keeps the low 8 bits. Printed with the text
// at column 7: "255" ends at column 5 and shares its line with the text, while "other" ends at
// column 7 and pushes its text to the next line.
inline constexpr HelpEntry kHostExitCodes[] = {
    {"0", "affinity mode: standard input ended"},
    {"255",
     "(-1) the affinity library does not exist, cannot be loaded or lacks "
     "TesmoBridge_getAffinity; the disclosure entry point is missing; a wrong number of "
     "arguments"},
    {"other",
     "disclose mode: the result of the disclosure entry point (128 when it does not fit in the "
     "8 bits of an exit code)"},
};

// Printed with the default text column of 32, so "PATH" is padded up to it, while the two entries
// with paired names are longer and get their text on a line of its own.
inline constexpr HelpEntry kHostSettings[] = {
    {"PATH",
     "the connector's folder and the folders \"VqmSys/AsNeeded\" and \"VqmSys/Filehandler/*\" "
     "beside the connector library are put in front of it"},
    {"EMERGENCY_LOGGING, EMERGENCY_LOGGING_SEVERITY",
     "the program's log: CONSOLE (standard output, where it takes the place of replies) or "
     "FILE:<path>, from the severity given (default WARNING); no log otherwise"},
    {"KOVRANE_DRIVE_MAP, KOVRANE_UNC_MAP", "folders that drive letters and shares name"},
};

// Holds because both modes load through GetBridgeFunction, which drops the module handle, so
// nothing is left to unload it with.
inline constexpr HelpEntry kHostFiles[] = {
    {"the connector library", "loaded by its path; it stays loaded until the program ends"},
};
