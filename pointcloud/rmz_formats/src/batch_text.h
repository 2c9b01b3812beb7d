// Text helpers of the import batches.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/strings.h"

namespace zt_formats::internal {

// Replaces `field` by `text` (null is empty) when it holds at most kMaxBatchText units; false
// and `field` unchanged otherwise.
bool StoreBatchText(WString& field, const WChar* text);

// The wide form of UTF-8 text (null is empty).
WString WideFromUtf8(const char* text);

// The characters of `path` after its last "\" up to its last "." when that dot comes after the
// last "\" ("C:\scans\site 1.rmz" gives "site 1", "C:\a.b\scan" gives "scan").
WString BaseName(std::u16string_view path);

// The decimal digits of `value` ("-" first when negative).
WString Decimal(int64_t value);

// folder + "\" + name (no second "\" after a folder ending in one); the name alone when the
// folder is empty.
WString JoinPath(std::u16string_view folder, std::u16string_view name);

}  // namespace zt_formats::internal
