#include <kovrane/halvorn_system_runtime/console.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace halvorn_system_runtime {

namespace {

int64_t systemTicks() {
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Timer::Clock timerClock = systemTicks;
// The first call's time in whole milliseconds: differences of whole numbers stay exact, where a
// difference of two doubles of some 1.8e9 seconds is not a whole number of milliseconds.
bool timerStarted = false;
int64_t timerStartMs = 0;

void writeLine(const String& line) {
  std::string text = Strings::toUtf8(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

double Timer::getSeconds() {
  // 100-nanosecond ticks since 1970, truncated to whole milliseconds.
  const int64_t ms = timerClock() / 10000;
  if (timerStarted) return static_cast<double>(ms - timerStartMs) / 1000.0;
  timerStarted = true;
  timerStartMs = ms;
  return 0.0;
}

void Timer::setClock(Clock clock) { timerClock = clock != nullptr ? clock : systemTicks; }

String Console::timePrefix() {
  // The seconds are whole milliseconds / 1000.0, so rounding gives those milliseconds back
  // (flooring would show n - 1 for many n, 1001 among them). A clock set back shows as 0.
  const double ms = std::round(Timer::getSeconds() * 1000.0);
  const uint64_t whole = ms > 0.0 ? static_cast<uint64_t>(ms) : 0;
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
