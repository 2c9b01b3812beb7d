// The parts of --help after the option table, from the tables of exit codes, settings, files and
// signals.
#include <string>

#include "bridge_assign/program/exit_codes.h"
#include "bridge_assign/program/help_sections.h"

Utf8String HelpNotes() {
  Utf8String text = FormatHelpSection("Other options", kAssignOtherOptions) + "\nExit codes:\n";
  for (const AssignExitCode& exit : kAssignExitCodes) {
    const std::string code = std::to_string(ShellExitCode(exit.code));
    const std::string meaning =
        exit.code < 0 ? "(" + std::to_string(exit.code) + ") " + exit.meaning : exit.meaning;
    text += FormatHelpEntry(code.c_str(), meaning.c_str(), 7);
  }
  text += "\n" + FormatHelpSection("Signals", kAssignSignals);
  text += "\n" + FormatHelpSection("Settings (environment variables)", kAssignSettings);
  text += "\n" + FormatHelpSection("Files", kAssignFiles);
  return text;
}
