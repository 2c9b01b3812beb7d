// Code pages: the system code page of the 8-bit ("A") text forms, conversions between a code page
// and UTF-16 in the manner of the Windows calls MultiByteToWideChar and WideCharToMultiByte (no
// flags), and the user's decimal separator.
//
// The system code page is 65001 (UTF-8) unless the setting KOVRANE_SYSTEM_CODE_PAGE (read once, on
// first use) or SetSystemCodePage names another. Code page N other than UTF-8 is converted by ICU's
// converter for "windows-N" (or "cpN", "ibm-N"). Bytes that are not valid in the source code page
// become U+FFFD for UTF-8 (one per maximal ill-formed subsequence) or the converter's substitute;
// characters that the target cannot represent become "?" (a lone surrogate in UTF-8 output becomes
// EF BF BD). No best-fit mapping is applied.
//
// All functions are thread-safe; SetSystemCodePage must not race with conversions that rely on it.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr uint32_t kCodePageUtf8 = 65001;
// As in the Windows calls, code page 0 names the system code page.
inline constexpr uint32_t kCodePageSystem = 0;

// The system code page: the setting, or 65001.
uint32_t GetSystemCodePage();
// Replaces the system code page (meant for tests); 0 goes back to the setting.
void SetSystemCodePage(uint32_t codePage);
// True when text in `codePage` can be converted (0 is not a code page of its own: false).
bool IsValidCodePage(uint32_t codePage);

// Converts `length` bytes of `text` in `codePage` to UTF-16. With `capacity` 0 returns the number
// of units the conversion needs and writes nothing. Else writes the units into `out` and returns
// their number; returns 0 when they do not all fit (the contents of `out` are then undefined), when
// the code page is unknown or when `length` is 0.
size_t MultiByteToWideChar(uint32_t codePage, const char* text, size_t length, char16_t* out,
                           size_t capacity);
// Converts `length` UTF-16 units to `codePage`; the same contract as MultiByteToWideChar in bytes.
size_t WideCharToMultiByte(uint32_t codePage, const char16_t* text, size_t length, char* out,
                           size_t capacity);

// The decimal separator of the user's locale, named by LC_ALL, LC_NUMERIC or LANG (the first one
// set and not empty; "C"/"POSIX" or none give "."), taken from ICU's number symbols so it does not
// depend on the locales installed in the C library. Returns false (and ".") when it cannot be told.
bool GetUserDecimalSeparator(std::u16string& separator);

}  // namespace platform

KOVRANE_EXPORTS_END
