// A Feedback that records every progress and error report as one line of text:
//   "progress <file> <total> <file percent> <index> <phase>"
//   "error <file> <result> <index> <phase>"
// and may run an action on each progress report (to cancel from within a conversion). A folder
// given to ShowFolderAs is written in the lines under another name (a test's real output folder
// as "C:\out").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_formats/import_batch.h>

namespace rmz_formats_testing {

class RecordingFeedback : public zt_formats::Feedback {
 public:
  void progress(zt_formats::ImportBatch* batch, const WChar* fileName, int totalPercent,
                int filePercent, int fileIndex, zt_formats::ConvertPhase phase) override {
    lines.push_back("progress " + Shown(Text(fileName)) + " " + std::to_string(totalPercent) + " " +
                    std::to_string(filePercent) + " " + std::to_string(fileIndex) + " " +
                    std::to_string(phase));
    if (onProgress) onProgress(batch);
  }
  void error(zt_formats::ImportBatch*, const WChar* fileName, zt_formats::Result result,
             int fileIndex, zt_formats::ConvertPhase phase) override {
    lines.push_back("error " + Shown(Text(fileName)) + " " + std::to_string(result) + " " +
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

  void ShowFolderAs(std::string folder, std::string shown) {
    folder_ = std::move(folder);
    shown_ = std::move(shown);
  }
  // `text` with the folder written as ShowFolderAs asked.
  std::string Shown(std::string text) const {
    if (folder_.empty()) return text;
    for (size_t at = text.find(folder_); at != std::string::npos;
         at = text.find(folder_, at + shown_.size())) {
      text.replace(at, folder_.size(), shown_);
    }
    return text;
  }

  std::vector<std::string> lines;
  std::function<void(zt_formats::ImportBatch*)> onProgress;

 private:
  std::string folder_;
  std::string shown_;

  static std::string Text(const WChar* text) {
    return text == nullptr ? "(null)" : platform::Utf16ToUtf8(text);
  }
};

}  // namespace rmz_formats_testing
