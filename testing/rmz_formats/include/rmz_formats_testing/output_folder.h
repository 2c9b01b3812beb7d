// A real output folder for a test whose expectations name it "C:\out": Out() turns such a name
// into one in the folder, Shown() writes the folder back as "C:\out" in a text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/temp_folder.h"

namespace rmz_formats_testing {

class OutputFolder {
 public:
  OutputFolder() { std::filesystem::create_directories(host()); }
  std::filesystem::path host() const { return temp_.path() / "out"; }
  std::u16string win() const { return platform::FromHostPath(host().string()); }
  // `name` ("C:\out\all.tzv") in the real folder.
  std::u16string Out(std::u16string_view name) const {
    std::u16string out(name);
    if (out.rfind(u"C:\\out", 0) == 0) out.replace(0, 6, win());
    return out;
  }
  // The real folder written "C:\out".
  std::string Shown(std::string text) const {
    const std::string folder = platform::Utf16ToUtf8(win());
    for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at + 6)) {
      text.replace(at, folder.size(), "C:\\out");
    }
    return text;
  }

 private:
  test_support::TempFolder temp_{"conversion_"};
};

}  // namespace rmz_formats_testing
