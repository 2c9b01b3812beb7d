#include "request_line.h"

#include <charconv>

#include <kovrane/base/string_utilities.h>

namespace affinity_host {

KvFileName DocumentPathFromRequest(std::string_view line) {
  WString text;
  KvStringUtilities::Utf8ToWChar(text, line.data(), line.size());
  text.Trim();
  // The quotes go before the name is normalised: a quoted text counts as a relative name, which
  // normalisation refuses from 260 characters on.
  if (!text.empty() && text.front() == u'"') {
    text.erase(0, 1);
    if (!text.empty() && text.back() == u'"') text.pop_back();
  }
  KvFileName document;
  document.SetName(text.c_str());
  return document;
}

std::string FormatAffinityReply(int affinity, const WChar* nameBuffer, size_t capacity) {
  char number[16];
  auto [last, ec] = std::to_chars(number, number + sizeof number, affinity);
  (void)ec;
  Utf8String name;
  KvStringUtilities::WCharToUtf8(name, nameBuffer, capacity);
  for (char& c : name) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string reply(number, last);
  reply += '\n';
  reply += name;
  reply += '\n';
  return reply;
}

}  // namespace affinity_host
