// Test helpers of the TZV library: a fresh folder per test, byte strings built field by field
// (little-endian, as the files hold them), and capture of the console log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <kovrane/halvorn_system_runtime/abuffer.h>
#include <kovrane/halvorn_system_runtime/console.h>
#include <kovrane/halvorn_system_runtime/strings.h>
#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/env.h>
#include "../../runtime/tests/check_failure.h"

namespace tzv_test {

using halvorn_system_runtime::ABuffer;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;

// Bytes in file order, appended field by field.
struct Bytes {
  std::string data;

  Bytes& u8(int v) {
    data.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  Bytes& u16(int v) { return u8(v).u8(v >> 8); }
  Bytes& i32(int32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<int>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& i64(int64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<int>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return i32(static_cast<int32_t>(bits));
  }
  Bytes& f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return i64(static_cast<int64_t>(bits));
  }
  // The codec's string: int32 count of UTF-16 units, then the units.
  Bytes& str(const String& text) {
    i32(static_cast<int32_t>(text.size()));
    for (char16_t unit : text) u16(unit);
    return *this;
  }
  Bytes& nullStr() { return i32(-1); }
  Bytes& raw(const std::string& bytes) {
    data += bytes;
    return *this;
  }
  Bytes& tag() { return raw("TZV3"); }
  size_t size() const { return data.size(); }
};

inline std::unique_ptr<ABuffer> bufferOf(const std::string& bytes) {
  auto buffer = std::make_unique<ABuffer>(static_cast<int>(bytes.size()));
  if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

inline std::string textOf(const ABuffer* buffer) {
  return std::string(reinterpret_cast<const char*>(buffer->data()),
                     static_cast<size_t>(buffer->size()));
}

// What `fn` writes to the console log while logging is switched on.
inline std::string consoleLog(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  halvorn_system_runtime::Console::logging = true;
  try {
    fn();
  } catch (...) {
    halvorn_system_runtime::Console::logging = false;
    testing::internal::GetCapturedStdout();
    throw;
  }
  halvorn_system_runtime::Console::logging = false;
  return testing::internal::GetCapturedStdout();
}

// A fresh folder under the temporary folder, removed with its files at the end.
class TempFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Env* env = platform::Env::Default();
    ASSERT_TRUE(env->GetTempFolder(&folder_));
    folder_ += u"tzv_" + Strings::fromInt(static_cast<int>(std::random_device()() & 0x7FFFFFFF));
    ASSERT_TRUE(env->CreateFolder(folder_));
  }
  void TearDown() override {
    platform::Env* env = platform::Env::Default();
    for (const String& name : names()) env->DeleteFile(path(name));
    env->RemoveFolder(folder_);
  }

  String path(const String& name) const { return folder_ + u"\\" + name; }

  void put(const String& name, const std::string& bytes) {
    halvorn_system_storage::CppFS fs;
    fs.writeFile(path(name), bufferOf(bytes).get());
  }

  // The whole file, or "<missing>".
  std::string get(const String& name) {
    halvorn_system_storage::CppFS fs;
    const int64_t length = fs.getFileLength(path(name)).value();
    if (length < 0) return "<missing>";
    std::unique_ptr<ABuffer> bytes(fs.readFilePart(path(name), 0, static_cast<int>(length)));
    return textOf(bytes.get());
  }

  bool exists(const String& name) { return platform::Env::Default()->PathExists(path(name)); }

  // The names in the folder, in listing order.
  std::vector<String> names() const {
    std::vector<String> out;
    platform::FolderListing listing;
    if (platform::Env::Default()->ListFolder(folder_, &listing)) {
      for (const auto& entry : listing.entries) out.push_back(entry.name);
    }
    return out;
  }

  String folder_;
};

}  // namespace tzv_test
