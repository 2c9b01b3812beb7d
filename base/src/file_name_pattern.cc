/*
 * Splits a path into a folder and a wildcard pattern, and tests names against semicolon-separated
 * wildcard lists, trying the patterns from left to right until one fits.
 */
#include <kovrane/base/file_name_pattern.h>

#include <string_view>

#include <kovrane/base/string_utilities.h>

namespace {

using View = std::u16string_view;

// The whole of `name` against one pattern: greedy, back-tracking to the last "*" seen.
bool MatchesOne(View name, View pattern) {
  // Needs its own case, as the loop would demand a literal dot and so refuse "readme".
  if (pattern == u"*.*") return true;
  size_t n = 0, p = 0;
  size_t starP = View::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' || KvStringUtilities::Wcsnicmp(&pattern[p], &name[n], 1) == 0)) {
      ++p;
      ++n;
    } else if (starP != View::npos) {
      // The last "*" takes one more character: "*ab" on "aab" fails at the second "a", restarts
      // from there and matches.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

}  // namespace

void FileNamePattern::Parse(KvFileName& folder, WString& pattern, KvFileName const& path) {
  const View text = path;
  const size_t sep = text.rfind(u'\\');
  if (sep != View::npos) {
    folder.assign(text.substr(0, sep));
    pattern.assign(text.substr(sep + 1));
    return;
  }
  const size_t colon = text.find(u':');
  if (colon != View::npos) {
    // The colon stays with the folder: "c:*.txt" gives "c:" and "*.txt".
    folder.assign(text.substr(0, colon + 1));
    pattern.assign(text.substr(colon + 1));
    return;
  }
  if (text.find_first_of(u"*?") != View::npos) {
    folder.SetName(u".");
    pattern.assign(text);
    return;
  }
  folder = path;
  pattern.assign(u"*");
}

bool FileNamePattern::MatchesGlob(KvFileName const& name, const WChar* pattern) {
  if (pattern == nullptr) return false;
  View rest(pattern);
  for (;;) {
    while (!rest.empty() && rest.front() == u' ') rest.remove_prefix(1);
    const size_t end = rest.find(u';');
    // Only leading spaces were skipped; a space before ";" still counts as part of the pattern.
    if (MatchesOne(name, rest.substr(0, end))) return true;
    if (end == View::npos) return false;
    rest.remove_prefix(end + 1);
  }
}
