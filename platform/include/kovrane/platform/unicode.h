// Lossless-where-possible conversions between UTF-8 and UTF-16 for the platform layer's own use
// (paths, environment values, names the host hands us). Invalid input is carried as U+FFFD, so
// these never fail. Thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <string>
#include <string_view>

namespace platform {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace platform

KOVRANE_EXPORTS_END
