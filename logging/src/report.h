// Lines that logging writes about itself to standard error: a log file that cannot be used, lines
// that are being lost. Each is written whole, in one write, so that lines of several processes
// sharing standard error do not cut into each other.
#pragma once

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>

#include <kovrane/base/types.h>

namespace KovraneR0200 {
namespace NativeLogging {

// Writes the parts, then a line feed, to standard error. Never throws; a line longer than 2 KiB
// is cut.
void ReportLine(std::initializer_list<std::string_view> parts) noexcept;

// UTF-8 text of wide text for a report (a lone surrogate shows as U+FFFD).
std::string ReportText(const WChar* text);

// Counts what a layer loses and reports it once per stretch: the first loss after a working
// stretch writes its line, later losses only count, and the next success reports the count.
// Thread-safe.
class LossReport {
 public:
  // Returns true when this loss starts a new stretch (the caller then writes its line).
  bool NoteLoss() noexcept;
  // Returns the number of losses of the stretch that a success ends (0 when none).
  unsigned long long NoteSuccess() noexcept;

 private:
  std::atomic<unsigned long long> m_lost{0};
};

}  // namespace NativeLogging
}  // namespace KovraneR0200
