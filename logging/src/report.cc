/*
 * Puts messages about logging itself together in a fixed stack buffer, and counts losses in one
 * atomic that a success reads and clears.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <kovrane/platform/unicode.h>

namespace KovraneR0200 {
namespace NativeLogging {

void ReportLine(std::initializer_list<std::string_view> parts) noexcept {
  char line[2048];
  size_t length = 0;
  for (std::string_view part : parts) {
    // One byte is held back for the line feed: a first part of 3000 bytes is cut to 2047, and
    // later parts then add 0.
    const size_t n = std::min(part.size(), sizeof line - 1 - length);
    std::memcpy(line + length, part.data(), n);
    length += n;
  }
  line[length++] = '\n';
  std::fwrite(line, 1, length, stderr);
  std::fflush(stderr);
}

std::string ReportText(const WChar* text) {
  try {
    return platform::Utf16ToUtf8(std::u16string_view(text != nullptr ? text : u""));
  } catch (...) {
    return std::string();
  }
}

bool LossReport::NoteLoss() noexcept { return m_lost.fetch_add(1, std::memory_order_relaxed) == 0; }

unsigned long long LossReport::NoteSuccess() noexcept {
  // The plain load spares the usual case a write to shared memory; the exchange hands each count
  // to one caller only.
  if (m_lost.load(std::memory_order_relaxed) == 0) return 0;
  return m_lost.exchange(0, std::memory_order_relaxed);
}

}  // namespace NativeLogging
}  // namespace KovraneR0200
