// The help entries of the console programs, laid out for a terminal.
#include <kovrane/affinity_host/help_text.h>

namespace {

constexpr size_t kWidth = 94;

// Appends the words of `text` to `out`, whose last line holds `lineLength` characters, wrapping
// at kWidth onto lines indented by `indent`.
void AppendWrapped(std::string& out, size_t& lineLength, const std::string& text, size_t indent) {
  bool lineEmpty = lineLength <= indent;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!lineEmpty && lineLength + 1 + word.size() > kWidth) {
      out += "\n";
      out.append(indent, ' ');
      lineLength = indent;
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
}

}  // namespace

std::string FormatHelpEntry(const char* term, const char* text, size_t column) {
  std::string out = "  ";
  size_t lineLength = 2;
  AppendWrapped(out, lineLength, term, 2);
  if (lineLength + 1 > column) {
    out += "\n";
    out.append(column, ' ');
  } else {
    out.append(column - lineLength, ' ');
  }
  lineLength = column;
  AppendWrapped(out, lineLength, text, column);
  return out + "\n";
}

std::string FormatHelpParagraph(const char* text) {
  std::string out;
  size_t lineLength = 0;
  AppendWrapped(out, lineLength, text, 0);
  return out + "\n";
}
