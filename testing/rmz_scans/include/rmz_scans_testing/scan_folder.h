// A fresh temporary folder for tests that read scans, removed at the end, whose files are named
// in Windows form ("C:\tmp\kv_rmz_...\scans\a.rmz"). It needs the platform layer only.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/files.h"
#include "test_support/temp_folder.h"

namespace rmz_scans_testing {

class ScanFolder {
 public:
  ScanFolder() : folder_("kv_rmz_"), host_(folder_.path()) {}
  ScanFolder(const ScanFolder&) = delete;
  ScanFolder& operator=(const ScanFolder&) = delete;

  // Creates the file `relative` ("sub/a.rmz"), with its folders.
  void AddFile(const std::string& relative, const std::string& content = "scan") const {
    const std::filesystem::path path = host_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void AddFolder(const std::string& relative) const {
    std::filesystem::create_directories(host_ / relative);
  }
  // The Windows form of the folder, or of `relative` below it ("sub/a.rmz" or "sub\a.rmz").
  std::u16string Windows(const std::string& relative = "") const {
    std::u16string path = platform::FromHostPath(host_.string());
    if (!relative.empty()) {
      std::u16string tail = platform::Utf8ToUtf16(relative);
      for (auto& c : tail) c = c == u'/' ? u'\\' : c;
      path += u"\\" + tail;
    }
    return path;
  }
  std::string Utf8(const std::string& relative = "") const {
    return platform::Utf16ToUtf8(Windows(relative));
  }
  const std::filesystem::path& host() const { return host_; }
  std::string Read(const std::string& relative) const {
    return test_support::ReadFile(host_ / relative);
  }

 private:
  test_support::TempFolder folder_;
  std::filesystem::path host_;
};

}  // namespace rmz_scans_testing
