// The help of the system's console programs (the affinity host and the assignment program): its
// sections are tables of terms and their texts, from which --help and the manual pages are both
// written.
#pragma once

#include <string>

struct HelpEntry {
  const char* term;
  const char* text;
};

// One entry of --help: the term from column 2, the text from `column` (on a line of its own when
// the term reaches it), both wrapped at blanks within 94 columns.
std::string FormatHelpEntry(const char* term, const char* text, size_t column = 32);
// A paragraph wrapped at blanks within 94 columns.
std::string FormatHelpParagraph(const char* text);

// A section of --help: its title, a colon, and its entries.
template <size_t N>
std::string FormatHelpSection(const char* title, const HelpEntry (&entries)[N],
                              size_t column = 32) {
  std::string text = std::string(title) + ":\n";
  for (const HelpEntry& entry : entries) text += FormatHelpEntry(entry.term, entry.text, column);
  return text;
}
