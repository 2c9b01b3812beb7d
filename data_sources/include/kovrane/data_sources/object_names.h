// Names joined to a root (an account's prefix path, the cache folder) stay below it: one rule
// for the object names of every account and for the names of cache copies.
#pragma once

#include <string>
#include <string_view>

// True when `text` holds a NUL, or a "." or ".." segment between separators of either kind
// ("/" and "\"), a dot, a separator or the NUL also written as "%2e", "%2f", "%5c" or "%00"
// in any case (servers decode them before they resolve the path).
bool hasDotSegmentOrNul(std::u16string_view text);

// True when the object name `name` could leave the root it is joined to: it holds a NUL or a
// dot segment (see hasDotSegmentOrNul), or it begins with a separator.
bool leavesAccountRoot(std::u16string_view name);

// `url` without what no name made of it (a cache copy's, a log line's) may hold: the query or
// fragment from the first "?" or "#" on, handed back in *tail when `tail` is not null, and the
// credentials ("user:password@") before the host of a "scheme://" URL.
std::u16string withoutCredentialsAndQuery(std::u16string_view url, std::u16string* tail);
