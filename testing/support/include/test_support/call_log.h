// The call log of a recording double: one line per call, in order, read back as text or lines.
// Thread-safe.
#pragma once

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The lines of `text` ("\n" ends each; a last line without one counts too).
inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that begin with one of `prefixes`, in order.
inline std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                                  const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    for (const std::string& prefix : prefixes) {
      if (line.rfind(prefix, 0) == 0) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

class CallLog {
 public:
  // A line that would take the text past `limit` bytes is dropped, so that a double called
  // without end stays bounded.
  explicit CallLog(size_t limit = std::string::npos) : limit_(limit) {}

  void Add(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (line.size() + 1 > limit_ - std::min(limit_, text_.size())) return;
    text_.append(line);
    text_.push_back('\n');
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The text for a C caller: valid until the next call of CText.
  const char* CText() {
    std::lock_guard lock(mutex_);
    copy_ = text_;
    return copy_.c_str();
  }
  std::vector<std::string> Lines() const { return SplitLines(Text()); }

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::string text_;
  std::string copy_;
};

}  // namespace test_support
