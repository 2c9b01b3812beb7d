// The parts of --help after the option table, from the tables of exit codes, settings, files and
// signals.
#include <string>

#include "bridge_assign/program/exit_codes.h"
#include "bridge_assign/program/help_sections.h"

namespace {

constexpr size_t kWidth = 94;

template <size_t N>
Utf8String Section(const char* title, const HelpEntry (&entries)[N]) {
  Utf8String text = Utf8String(title) + ":\n";
  for (const HelpEntry& entry : entries) text += FormatHelpEntry(entry.term, entry.text);
  return text;
}

}  // namespace

Utf8String FormatHelpEntry(const char* term, const char* text, size_t column) {
  Utf8String out = "  ";
  const std::string terms(term);
  size_t lineStart = 0;
  for (size_t at = 0; at < terms.size();) {
    size_t end = terms.find(", ", at);
    end = end == std::string::npos ? terms.size() : end + 1;  // the comma stays with its piece
    if (at != 0) {
      if (out.size() - lineStart + 1 + (end - at) > kWidth) {
        out += "\n";
        lineStart = out.size();
        out += "  ";
      } else {
        out += ' ';
      }
    }
    out += terms.substr(at, end - at);
    at = end + 1;
  }
  if (out.size() - lineStart + 1 > column) {
    out += "\n";
    out.append(column, ' ');
  } else {
    out.append(column - (out.size() - lineStart), ' ');
  }
  size_t lineLength = column;
  bool lineEmpty = true;
  const std::string words(text);
  for (size_t at = 0; at < words.size();) {
    size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!lineEmpty && lineLength + 1 + word.size() > kWidth) {
      out += "\n";
      out.append(column, ' ');
      lineLength = column;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++lineLength;
    }
    out += word;
    lineLength += word.size();
    lineEmpty = false;
  }
  return out + "\n";
}

Utf8String HelpNotes() {
  Utf8String text = "Other options:\n" +
                    FormatHelpEntry("--version",
                                    "Print the program's version and end "
                                    "with 0") +
                    "\nExit codes:\n";
  for (const AssignExitCode& exit : kAssignExitCodes) {
    const std::string code = std::to_string(ShellExitCode(exit.code));
    const std::string meaning =
        exit.code < 0 ? "(" + std::to_string(exit.code) + ") " + exit.meaning : exit.meaning;
    text += FormatHelpEntry(code.c_str(), meaning.c_str(), 7);
  }
  text += "\n" + Section("Signals", kAssignSignals);
  text += "\n" + Section("Settings (environment variables)", kAssignSettings);
  text += "\n" + Section("Files", kAssignFiles);
  return text;
}
