/*
 * Tests the lookup of a version block in files of arbitrary bytes. The cases write a 92-byte
 * block, whole, damaged or absent, to a temporary file and ask for its size by path. A whole block
 * is then loaded and its fixed part queried. A size of 0 stands for no usable block, whether the
 * file is damaged or missing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <kovrane/platform/paths.h>
#include <kovrane/platform/version_info.h>
#include "test_support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::string Bytes(const platform::VersionInfoBlock& block) {
  return std::string(reinterpret_cast<const char*>(&block), sizeof block);
}

class VersionInfoTest : public ::testing::Test {
 protected:
  std::u16string File(const std::string& name, const std::string& bytes) {
    std::ofstream(host_ / name, std::ios::binary) << bytes;
    return platform::FromHostPath((host_ / name).string());
  }

  test_support::TempFolder folder_{"kv_version_"};
  // Declared after `folder_`, because its initialiser reads that member.
  fs::path host_ = folder_.path();
};

}  // namespace

TEST_F(VersionInfoTest, FindsTheBlockByItsKey) {
  const std::string block = Bytes(platform::MakeVersionInfoBlock(2, 5, 0, 17));
  // A key without a well-formed header before it (wrong type) does not count.
  std::string decoy = block;
  decoy[4] = 1;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The good block starts at offset 0, at 4 + 1001 = 1005 and at 7 + 92 = 99, so the search can
  // neither count on alignment nor stop at the first key it meets.
  const Case cases[] = {
      {"plain", block},
      {"inside", std::string("\x7f"
                             "ELF",
                             4) +
                     std::string(1001, '\0') + block + std::string(50, 'z')},
      {"after a decoy", std::string(7, 'a') + decoy + block},
  };
  for (const Case& c : cases) {
    const std::u16string path = File(c.name, c.bytes);
    ASSERT_EQ(92u, platform::GetFileVersionInfoSize(path)) << c.name;
    std::vector<uint8_t> data(92);
    ASSERT_TRUE(platform::GetFileVersionInfo(path, 92, data.data())) << c.name;
    EXPECT_EQ(0, std::memcmp(data.data(), block.data(), block.size())) << c.name;
    const void* value = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(platform::VerQueryValue(data.data(), u"\\", &value, &length));
    ASSERT_EQ(52u, length);
    platform::FixedFileInfo info;
    std::memcpy(&info, value, sizeof info);
    EXPECT_EQ(platform::kFixedFileInfoSignature, info.signature);
    // Two version numbers share a word: 2 << 16 | 5 here, and 0 << 16 | 17 in the next one.
    EXPECT_EQ(0x00020005u, info.fileVersionMS);
    EXPECT_EQ(0x00000011u, info.fileVersionLS);
    EXPECT_FALSE(platform::VerQueryValue(data.data(), u"\\StringFileInfo", &value, &length));
    EXPECT_FALSE(platform::GetFileVersionInfo(path, 91, data.data())) << "too small";
  }
}

TEST_F(VersionInfoTest, FilesWithoutAUsableBlock) {
  const std::string block = Bytes(platform::MakeVersionInfoBlock(1, 0, 0, 0));
  std::string shortValue = block;  // a value length below the fixed block's size
  // The low byte of the value length, which is 52 in a good block.
  shortValue[2] = 51;
  std::string pastTheEnd = block;  // a block length that runs past the end of the file
  // One more than the 92 bytes the file holds.
  pastTheEnd[0] = 93;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // In "cut" the header still declares 92 bytes, but 60 are there.
  const Case cases[] = {
      {"empty", ""},
      {"no key", std::string(500, 'x')},
      {"short value", shortValue},
      {"past the end", pastTheEnd},
      {"cut", block.substr(0, 60)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(0u, platform::GetFileVersionInfoSize(File(c.name, c.bytes))) << c.name;
  EXPECT_EQ(0u,
            platform::GetFileVersionInfoSize(platform::FromHostPath((host_ / "missing").string())));
  uint8_t data[92];
  EXPECT_FALSE(
      platform::GetFileVersionInfo(platform::FromHostPath((host_ / "missing").string()), 92, data));
}
