#include "halvorn_system_runtime/console.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace halvorn_system_runtime {

namespace {

double timerStart = 0.0;

void writeLine(const String& line) {
  std::string text = Strings::toUtf8(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

double Timer::getSeconds() {
  // 100-nanosecond ticks since 1970, truncated to whole milliseconds.
  auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  double seconds = static_cast<double>(ticks / 10000) / 1000.0;
  if (timerStart != 0.0) return seconds - timerStart;
  timerStart = seconds;
  return 0.0;
}

String Console::timePrefix() {
  double ms = std::floor(Timer::getSeconds() * 1000.0);
  // A clock set back gives a negative difference; it shows as 0.
  uint64_t whole = ms > 0.0 ? static_cast<uint64_t>(ms) : 0;
  return u"t:" + Strings::fromUnsignedLong(whole) + u" ";
}

void Console::println(const String& module, const String& message) {
  if (!logging) return;
  writeLine(timePrefix() + module + u" : " + message);
}

void Console::printWarning(const String& module, const String& message) {
  if (!logging) return;
  writeLine(timePrefix() + u"WARNING: " + module + u" : " + message);
}

}  // namespace halvorn_system_runtime
