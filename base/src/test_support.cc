#include "base/test_support.h"

#include <cstring>

#include "base/strings.h"
#include "base_log.h"
#include "platform/debug_output.h"
#include "platform/debugger.h"

void KvTest::BreakInDebugger(const char* file, const char* line) {
  WString text(file != nullptr ? file : "", KovraneCharEncoding::Utf8);
  text += u":";
  text += WString(line != nullptr ? line : "", KovraneCharEncoding::Utf8);
  platform::OutputDebugString(text);
  platform::BreakIntoDebugger();
}

void KvTest::Log(const char* nameSpace, LogPriority priority, const char* message) {
  base_log::Printf(nameSpace, static_cast<base_log::Severity>(priority), "%s", message);
}

void KvTest::ReadTestList(Utf8String& out, FILE* file) {
  if (file == nullptr) return;
  char line[512];  // lines of at most 511 bytes; a longer one is read in pieces
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const char* start = line;
    while (*start == ' ' || *start == '\r' || *start == '\n' || *start == '\t') ++start;
    if (*start == '\0' || *start == '#') continue;
    const size_t length = std::strcspn(start, " \t\r\n#");
    if (!out.empty()) out += ':';
    out.append(start, length);
  }
}
