/*
 * Checks object names for path tricks and strips URLs of user info and query. The two name checks
 * work on a form with encoded dots, separators and NULs decoded, so a plain and an encoded
 * spelling get the same answer.
 */
#include <kovrane/data_sources/object_names.h>

#include <algorithm>
#include <string>

namespace {

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

// `text` with the percent-encoded dots, separators and NULs decoded; other escapes stay.
std::u16string decodeDotsAndSeparators(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign, so a trailing "%2" is copied as it
    // is. Decoding is a single pass: "%252e" stays unchanged.
    if (text[i] == u'%' && i + 2 < text.size()) {
      const char16_t high = text[i + 1];
      const char16_t low = lowerAscii(text[i + 2]);
      char16_t decoded = 0;
      bool known = true;
      if (high == u'2' && low == u'e') {
        decoded = u'.';
      } else if (high == u'2' && low == u'f') {
        decoded = u'/';
      } else if (high == u'5' && low == u'c') {
        decoded = u'\\';
      } else if (high == u'0' && low == u'0') {
        decoded = u'\0';
      } else {
        known = false;
      }
      if (known) {
        out += decoded;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace

namespace {

// hasDotSegmentOrNul of a text with its escapes decoded.
bool hasDecodedDotSegmentOrNul(std::u16string_view decoded) {
  if (decoded.find(u'\0') != std::u16string_view::npos) return true;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < decoded.size() && !isSeparator(decoded[end])) ++end;
    const std::u16string_view segment = decoded.substr(start, end - start);
    // Only whole segments count: "a/%2e%2e/b" is caught as "a/../b", while "a..b" and the empty
    // segment in "a//b" pass.
    if (segment == u"." || segment == u"..") return true;
    if (end == decoded.size()) return false;
    start = end + 1;
  }
}

}  // namespace

bool hasDotSegmentOrNul(std::u16string_view text) {
  // A text without escapes is its own decoded form.
  if (text.find(u'%') == std::u16string_view::npos) return hasDecodedDotSegmentOrNul(text);
  return hasDecodedDotSegmentOrNul(decodeDotsAndSeparators(text));
}

bool leavesAccountRoot(std::u16string_view name) {
  if (hasDotSegmentOrNul(name)) return true;
  // Three characters are enough to hold one encoded separator, such as "%2F".
  const std::u16string decoded = decodeDotsAndSeparators(name.substr(0, 3));
  return !decoded.empty() && isSeparator(decoded[0]);
}

std::u16string withoutCredentialsAndQuery(std::u16string_view url, std::u16string* tail) {
  // npos is the largest value, so min picks the earlier mark, or the whole URL if neither occurs.
  const size_t cut = std::min(url.find(u'?'), url.find(u'#'));
  if (tail != nullptr)
    *tail = cut == std::u16string_view::npos ? u"" : std::u16string(url.substr(cut));
  std::u16string kept(url.substr(0, cut));
  const size_t scheme = kept.find(u"://");
  if (scheme == std::u16string::npos) return kept;
  const size_t host = scheme + 3;
  const size_t at = kept.substr(0, kept.find(u'/', host)).rfind(u'@');
  if (at != std::u16string::npos && at >= host) kept.erase(host, at + 1 - host);
  return kept;
}
