#include "request_line.h"

#include <charconv>

#include "base/string_utilities.h"

namespace affinity_host {

namespace {

bool IsBlank(WChar c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

KvFileName DocumentPathFromRequest(std::string_view line) {
  WString text;
  KvStringUtilities::Utf8ToWChar(text, line.data(), line.size());
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  // The quotes go before the name is normalised: a quoted text counts as a relative name, which
  // normalisation refuses from 260 characters on.
  if (begin < end && text[begin] == u'"') {
    ++begin;
    if (begin < end && text[end - 1] == u'"') --end;
  }
  KvFileName document;
  document.SetName(text.substr(begin, end - begin).c_str());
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
