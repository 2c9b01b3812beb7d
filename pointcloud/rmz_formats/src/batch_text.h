// Text helpers of the import batches.
#pragma once

#include <cstdint>
#include <string_view>

#include <kovrane/base/strings.h>
#include <kovrane/rmz_writer/text_bounds.h>

namespace zt_formats::internal {

// The longest path or name a batch takes, in units (bytes for UTF-8).
inline constexpr size_t kMaxPathUnits = rmz_text::kMaxTextUnits;
using rmz_text::BoundedLength;

// Replaces `field` by `text` (null is empty) when it holds at most kMaxBatchText units (read no
// further than that) and, with `path`, no lone surrogate; false and `field` unchanged otherwise.
bool StoreBatchText(WString& field, const WChar* text, bool path = false);

// The wide form of UTF-8 text (null is empty), read no further than kMaxPathUnits bytes: false
// when it is longer.
bool WideFromUtf8(const char* text, WString* wide);

// True when `text` (null is empty) has at most kMaxPathUnits units and no lone surrogate; *view
// is then the text. Otherwise a short line on standard error says what `function` refused.
bool TakePath(const WChar* text, const char* function, std::u16string_view* view);

// The characters of `path` after its last "\" up to its last "." when that dot comes after the
// last "\" ("C:\scans\site 1.rmz" gives "site 1", "C:\a.b\scan" gives "scan").
WString BaseName(std::u16string_view path);

// The decimal digits of `value` ("-" first when negative).
WString Decimal(int64_t value);

// folder + "\" + name (no second "\" after a folder ending in one); the name alone when the
// folder is empty.
WString JoinPath(std::u16string_view folder, std::u16string_view name);

}  // namespace zt_formats::internal
