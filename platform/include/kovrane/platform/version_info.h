// File version resources, shaped like the Windows calls the system makes
// (GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW on the root block "\").
//
// A library carries its version as a VS_VERSION_INFO block: the 16-bit fields length, value
// length and type (0, binary), the UTF-16 key "VS_VERSION_INFO" with its null, padding to a
// 32-bit boundary from the block's start, then the fixed file-information block (52 bytes,
// signature 0xFEEF04BD), all little-endian. The block is found by its key wherever it lies in the
// file, so Windows libraries and ELF libraries that embed it (KOVRANE_EMBED_VERSION_INFO) both
// work. All functions are thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <string_view>

namespace platform {

inline constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

// VS_FIXEDFILEINFO.
struct FixedFileInfo {
  uint32_t signature;
  uint32_t structVersion;
  uint32_t fileVersionMS;  // major << 16 | minor
  uint32_t fileVersionLS;  // build << 16 | revision
  uint32_t productVersionMS;
  uint32_t productVersionLS;
  uint32_t fileFlagsMask;
  uint32_t fileFlags;
  uint32_t fileOS;
  uint32_t fileType;
  uint32_t fileSubtype;
  uint32_t fileDateMS;
  uint32_t fileDateLS;
};
static_assert(sizeof(FixedFileInfo) == 52);

// The size in bytes of the version block of the file `path` (Windows form), 0 when the file
// cannot be read or holds no well-formed block.
uint32_t GetFileVersionInfoSize(std::u16string_view path);
// Copies the version block of `path` into `data` (`size` bytes, as GetFileVersionInfoSize gave).
// False when the file cannot be read, holds no block, or `size` is too small.
bool GetFileVersionInfo(std::u16string_view path, uint32_t size, void* data);
// For the sub-block "\" of a block copied by GetFileVersionInfo: *value points at its fixed
// file-information block inside `block` and *length is its size. False for any other sub-block
// or a block without a fixed part. The signature is not checked: callers look at it.
bool VerQueryValue(const void* block, std::u16string_view subBlock, const void** value,
                   uint32_t* length);

// A version block with a fixed part and no children, as a library embeds it.
struct VersionInfoBlock {
  uint16_t length;
  uint16_t valueLength;
  uint16_t type;
  char16_t key[16];
  uint16_t padding;
  FixedFileInfo value;
};
static_assert(sizeof(VersionInfoBlock) == 92);

constexpr VersionInfoBlock MakeVersionInfoBlock(uint16_t major, uint16_t minor, uint16_t build,
                                                uint16_t revision) {
  const uint32_t ms = static_cast<uint32_t>(major) << 16 | minor;
  const uint32_t ls = static_cast<uint32_t>(build) << 16 | revision;
  return VersionInfoBlock{
      sizeof(VersionInfoBlock),
      sizeof(FixedFileInfo),
      0,
      u"VS_VERSION_INFO",
      0,
      {kFixedFileInfoSignature, 0x00010000, ms, ls, ms, ls, 0x3F, 0, 0x40004, 2, 0, 0, 0}};
}

}  // namespace platform

// Embeds a version block with the file and product version major.minor.build.revision in the
// library or program being built (one use per library, at namespace scope).
#define KOVRANE_EMBED_VERSION_INFO(major, minor, build, revision)                                 \
  __attribute__((used, section(".rsrc"),                                                          \
                 aligned(4))) static const ::platform::VersionInfoBlock kovraneVersionInfoBlock = \
      ::platform::MakeVersionInfoBlock(major, minor, build, revision)

KOVRANE_EXPORTS_END
