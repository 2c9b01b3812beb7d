/*
 * Turns failed conditions into exceptions: isTrue and isFalse both end in fail, which throws with
 * the narrowed message.
 */
#include <kovrane/halvorn_system_runtime/checks.h>

#include <cstdio>
#include <stdexcept>

namespace halvorn_system_runtime {

namespace {
constexpr size_t kMaxMessageBytes = 2047;
}

std::string wide2narrow(const String& message) {
  std::fputs("Calling wide2narrow method\n", stdout);
  std::fflush(stdout);
  return narrowText(message);
}

std::string narrowText(const String& message) {
  String text = message.substr(0, message.find(u'\0'));
  std::string out = Strings::toUtf8(text);
  if (out.size() > kMaxMessageBytes) {
    // out[cut] is the first byte dropped. If a three-byte character fills bytes 2045 to 2047, cut
    // steps from 2047 back to its lead byte at 2045, and the whole character goes.
    size_t cut = kMaxMessageBytes;
    // Step back over continuation bytes so the cut falls between characters.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

void Assert::fail(const String& message) { throw std::runtime_error(wide2narrow(message)); }

void Assert::isTrue(bool condition, const String& message) {
  if (!condition) fail(message);
}

void Assert::isFalse(bool condition, const String& message) {
  if (condition) fail(message);
}

}  // namespace halvorn_system_runtime
