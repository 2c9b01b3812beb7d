// What the test exporters leave under the output name when their last pass ends, as a real
// exporter leaves its file: a small file, written beside the name and renamed over it, so that
// each export makes a new file. Nothing when the name or its folder cannot be written.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include <kovrane/platform/paths.h>

namespace test_exporters {

inline void WriteOutputFile(const char16_t* windowsPath, const char* content) {
  if (windowsPath == nullptr || *windowsPath == 0) return;
  const std::string path = platform::ToHostPath(std::u16string_view(windowsPath));
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!(out << content)) return;
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) std::remove(part.c_str());
}

}  // namespace test_exporters
