// What --help of TesmoBridgeAssign.exe says after its option table, and its manual page in the
// same words: the other options, signals, settings and files (the exit codes are in
// exit_codes.h).
#pragma once

#include <kovrane/affinity_host/help_text.h>
#include <kovrane/base/strings.h>

// Each entry pairs a term with its description. The 0 named here is kExitCompleted in
// exit_codes.h, written as a digit, so the two must be kept in step by hand.
inline constexpr HelpEntry kAssignOtherOptions[] = {
    {"--version", "Print the program's version and end with 0"},
};

// Adjacent string literals are joined with nothing between them, so each continued piece has to
// carry its own space, as "registry.reg; " does before "it must". The defaults, such as 600 and
// 1800 seconds, are plain text here: changing one where it is applied does not change the help.
// Where variables belong together, one entry names them all, separated by commas.
inline constexpr HelpEntry kAssignSettings[] = {
    {"KOVRANE_REGISTRY_FILE",
     "the registry file that names the installed connectors (default /etc/kovrane/registry.reg; "
     "it must not be writable by group or others)"},
    {"KOVRANE_AFFINITY_REPLY_TIMEOUT_SECONDS",
     "how long an affinity host may take to answer (default 600; 0 waits without limit)"},
    {"KOVRANE_DISCLOSE_TIMEOUT_SECONDS",
     "how long a disclose host may run (default 1800; 0 waits without limit)"},
    {"KOVRANE_DRIVE_MAP, KOVRANE_UNC_MAP",
     "folders that drive letters (\"D=/srv/d\") and shares (\"server\\share=/srv/share\") name; "
     "paths may also be given as POSIX paths"},
    {"EMERGENCY_LOGGING, EMERGENCY_LOGGING_SEVERITY",
     "log of the affinity hosts: CONSOLE or FILE:<path>, from the severity given (default "
     "WARNING)"},
    {"KOVRANE_SPLIT_CONSOLE_LOG, KOVRANE_SPLIT_CONSOLE_TITLE, "
     "KOVRANE_SPLIT_CONSOLE_SHOW_SEQUENCE, KOVRANE_SPLIT_CONSOLE_MAX_WIDTH",
     "the console log split into panes by namespace"},
};

// The database name has to agree with what MakeDbName in registry.h builds. With the folder
// /srv/reg and the repository Main, the entry describes /srv/reg/Main.fwk-registry.db and, beside
// it, /srv/reg/Main.fwk-registry.db.lock. A bridge list in the making would be called, for
// example, bridges.txt.0123456789abcdef.tmp.
inline constexpr HelpEntry kAssignFiles[] = {
    {"<registry-dir>/<server-repository>.fwk-registry.db",
     "the registry database (in the staging folder when no --registry-dir is given), with "
     "\"<database>.lock\" beside it while a run checks or creates it"},
    {"bridges.txt, bridgeDetails.txt",
     "the bridge lists, beside the database; each is written to \"<list>.<16 hex digits>.tmp\" "
     "beside it and takes its place when complete; a later run removes such a file when the run "
     "that wrote it was killed (only a regular file of the user who runs)"},
    {"kovranelog4cxxR02.dll",
     "beside the program: the log provider that --fwk-logging-config-file configures (otherwise "
     "the log goes to standard output)"},
    {"TesmoBridgeGetAffinityHost.exe",
     "the affinity host: beside each connector library, else in the folder "
     "\"TesmoBridgeGetAffinityHost\" beside the program"},
};

// The 9 is kExitStopped in exit_codes.h, whose own text names the same four signals; a change to
// the signals handled or to the code has to reach both places. The second entry has a condition as
// its term, not a signal name, because a lost reader is noticed at the next write.
inline constexpr HelpEntry kAssignSignals[] = {
    {"SIGINT, SIGTERM, SIGHUP, SIGPIPE",
     "the first stops the run in order: the hosts are ended, what was assigned is saved, the "
     "bridge lists are written, and the run ends with 9; a second Ctrl-C or SIGTERM ends the "
     "program at once, a repeated SIGHUP or SIGPIPE changes nothing; SIGHUP stays ignored when "
     "the program was started with it ignored (nohup)"},
    {"standard output gone",
     "a standard output whose reader went away (a pipe into head, a pager quit) counts as "
     "SIGPIPE at the next line written to it; the log then goes to standard error (one line "
     "says so), or nowhere when that is gone too; while the run stops, so does a standard output "
     "that takes nothing for a second (a pager showing its first screen)"},
};

// What --help prints after the option table.
Utf8String HelpNotes();
