// Reads arbitrary text as a date-time. Short texts are also matched against the forms written as
// regular expressions, and both must agree field for field; a valid result must read back the
// same from its own text. Long texts (fractions of thousands of digits) must just come back,
// valid or not, without running out of stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include <kovrane/base/date_time.h>

namespace {

// The forms as regular expressions: a date, optionally with a time and a zone; or a time of day.
const std::regex& DateForm() {
  static const std::regex form(
      R"(^([+-]?[\d]{4})-?(1[0-2]|0[1-9])-?(3[0-1]|0[1-9]|[1-2][\d]))"
      R"((?:[T ](2[0-4]|[0-1][\d]):?([0-5][\d])(?::?([0-5][\d])(\.[\d]+)?)?)"
      R"((Z|[+-](?:2[0-3]|[0-1][\d]):?[0-5][\d])?)?$)");
  return form;
}

const std::regex& TimeForm() {
  static const std::regex form(R"(^(2[0-4]|[0-1][\d]):?([0-5][\d])(?::?([0-5][\d])(\.[\d]+)?)?$)");
  return form;
}

int Number(const std::cmatch& m, size_t i) {
  return m[i].matched ? std::atoi(m[i].str().c_str()) : 0;
}

uint16_t Millis(const std::cmatch& m, size_t i) {
  if (!m[i].matched) return 0;
  const auto ms = static_cast<int>(std::strtod(m[i].str().c_str(), nullptr) * 1000 + 0.5);
  return static_cast<uint16_t>(ms >= 1000 ? 999 : ms);
}

DateTime Expected(const char* text) {
  std::cmatch m;
  if (std::regex_match(text, m, DateForm())) {
    const auto year = static_cast<int16_t>(Number(m, 1));
    const auto month = static_cast<uint8_t>(Number(m, 2));
    const auto day = static_cast<uint8_t>(Number(m, 3));
    if (!m[4].matched) return DateTime(year, month, day);
    DateTime::ZoneKind kind = DateTime::Unzoned;
    if (m[8].matched) kind = m[8].str()[0] == 'Z' ? DateTime::Utc : DateTime::Local;
    return DateTime(kind, year, month, day, static_cast<uint8_t>(Number(m, 4)),
                    static_cast<uint8_t>(Number(m, 5)), static_cast<uint8_t>(Number(m, 6)),
                    Millis(m, 7));
  }
  if (std::regex_match(text, m, TimeForm())) {
    return DateTime(static_cast<uint8_t>(Number(m, 1)), static_cast<uint8_t>(Number(m, 2)),
                    static_cast<uint8_t>(Number(m, 3)), Millis(m, 4));
  }
  return DateTime();
}

bool SameFields(const DateTime& a, const DateTime& b) {
  if (a.IsValid() != b.IsValid()) return false;
  if (!a.IsValid()) return true;
  return a.GetKind() == b.GetKind() && a.GetValueParts() == b.GetValueParts() &&
         a.GetYear() == b.GetYear() && a.GetMonth() == b.GetMonth() && a.GetDay() == b.GetDay() &&
         a.GetHour() == b.GetHour() && a.GetMinute() == b.GetMinute() &&
         a.GetSecond() == b.GetSecond() && a.GetMillisecond() == b.GetMillisecond();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as C text
  const DateTime value = DateTime::FromString(text.c_str());
  if (size <= 80 && !SameFields(value, Expected(text.c_str()))) __builtin_trap();
  if (value.IsValid()) {
    const Utf8String shown = value.ToString();
    DateTime back = DateTime::FromString(shown.c_str());
    // The text of a Local value has no zone: it reads back unzoned.
    if (value.GetKind() == DateTime::Local && back.IsValid()) {
      back = DateTime(DateTime::Local, back.GetYear(), back.GetMonth(), back.GetDay(),
                      back.GetHour(), back.GetMinute(), back.GetSecond(), back.GetMillisecond());
    }
    if (!SameFields(value, back)) __builtin_trap();
  }
  return 0;
}
