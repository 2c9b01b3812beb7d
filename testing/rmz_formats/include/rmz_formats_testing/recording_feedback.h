// A Feedback that records every progress and error report as one line of text:
//   "progress <file> <total> <file percent> <index> <phase>"
//   "error <file> <result> <index> <phase>"
// and may run an action on each progress report (to cancel from within a conversion).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/unicode.h"
#include "rmz_formats/import_batch.h"

namespace rmz_formats_testing {

class RecordingFeedback : public zt_formats::Feedback {
 public:
  void progress(zt_formats::ImportBatch* batch, const WChar* fileName, int totalPercent,
                int filePercent, int fileIndex, zt_formats::ConvertPhase phase) override {
    lines.push_back("progress " + Text(fileName) + " " + std::to_string(totalPercent) + " " +
                    std::to_string(filePercent) + " " + std::to_string(fileIndex) + " " +
                    std::to_string(phase));
    if (onProgress) onProgress(batch);
  }
  void error(zt_formats::ImportBatch*, const WChar* fileName, zt_formats::Result result,
             int fileIndex, zt_formats::ConvertPhase phase) override {
    lines.push_back("error " + Text(fileName) + " " + std::to_string(result) + " " +
                    std::to_string(fileIndex) + " " + std::to_string(phase));
  }

  // The recorded lines that begin with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> lines;
  std::function<void(zt_formats::ImportBatch*)> onProgress;

 private:
  static std::string Text(const WChar* text) {
    return text == nullptr ? "(null)" : platform::Utf16ToUtf8(text);
  }
};

}  // namespace rmz_formats_testing
