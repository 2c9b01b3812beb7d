// Names and paths as Windows treats them: the listing order of NTFS, the search patterns of
// FindFirstFileExW and full path names.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <string>
#include <string_view>

#include <kovrane/platform/status.h>

namespace platform {

class Env;

// Compares two names as NTFS orders a listing: ordinal after upper-casing each UTF-16 unit
// (ties, such as "a" and "A" side by side on Linux, fall back to plain ordinal order).
bool LessInListingOrder(std::u16string_view a, std::u16string_view b);

// True when the folder-entry name `name` matches the search pattern `pattern` as
// FindFirstFileExW matches it: letters compare ignoring case; "*" matches any run; "?" matches one
// character, or none at a "." or at the end of the name ("????.txt" matches "ab.txt"); a "*"
// just before a "." stops short of the name's last "." ("*.txt"); a "." before "*", "?" or at the
// end of the pattern also matches the end of the name ("a.*" and "a." match "a"); "*.*" matches
// every name.
bool MatchesFindPattern(std::u16string_view name, std::u16string_view pattern);

// The full path of `path` as GetFullPathNameW gives it: a relative path, a rooted path without a
// drive ("\x") and a drive-relative path ("C:x") are completed from `env`'s working folder,
// forward slashes become backslashes, repeated separators collapse (the leading pair of a UNC
// path stays), "." and ".." segments are resolved (never above the root), a trailing separator
// stays. A path with the "\\?\" prefix is returned unchanged. kInvalidName for an empty path
// or one holding a null; the working folder's error when it cannot be read.
Status GetFullPathName(Env* env, std::u16string_view path, std::u16string* fullPath);

}  // namespace platform

KOVRANE_EXPORTS_END
