// The host protocol's lines: an affinity request names one document, an affinity reply gives the
// connector's affinity and name.
#pragma once

#include <string>
#include <string_view>

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>

namespace affinity_host {

// The document path of one request line (UTF-8, line end included or not): white space around
// it removed, then one leading and one trailing double quote, then normalised as a file name.
// Empty when the line names no usable path.
KvFileName DocumentPathFromRequest(std::string_view line);

// The reply "<affinity>\n<name>\n". The name is the text of `nameBuffer` up to its first zero
// unit, at most `capacity` units, in UTF-8; a line break in it would split the reply, so each
// becomes a space.
std::string FormatAffinityReply(int affinity, const WChar* nameBuffer, size_t capacity);

}  // namespace affinity_host
