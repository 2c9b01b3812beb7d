// Wildcard patterns of file names.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>

class FileNamePattern {
 public:
  // Splits `path` into a folder and a file pattern, without normalising: at the last "\"
  // ("C:\data\x?.txt" gives "C:\data" and "x?.txt"); else after a drive colon ("C:x?.txt" gives
  // "C:" and "x?.txt"); else a text with "*" or "?" gives folder "." and the whole text, and any
  // other text gives the text as the folder and pattern "*".
  static void Parse(KvFileName& folder, WString& pattern, KvFileName const& path);

  // True when the whole text of `name` matches `pattern`: "*" matches any run of characters
  // (separators included), "?" any one character, letters compare ignoring case. A pattern may
  // list several patterns separated by ";" (blanks after a ";" are skipped); "*.*" matches any
  // text.
  static bool MatchesGlob(KvFileName const& name, const WChar* pattern);
};

namespace KovraneR0200 {
using ::FileNamePattern;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
