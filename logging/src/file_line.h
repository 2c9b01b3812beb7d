// The bytes of a file provider's line, made straight from the message: severity and namespace
// columns, then the text as UTF-8. Narrow text that is valid UTF-8 is copied as it is; a byte
// sequence that is not is written as U+FFFD, as the conversion to wide text and back would write
// it, and wide text is converted once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <kovrane/base/types.h>
#include <kovrane/logging/log_provider.h>

namespace KovraneR0200 {
namespace NativeLogging {
namespace Provider {

// The severity column: the name left-aligned in 8 columns and one space ("(null)" for a value
// outside TRACE..FATAL, as the wide format prints a null name).
std::string_view SeverityColumn(SEVERITY severity);

// The namespace column: the name as UTF-8, left-aligned in 20 columns (counted in UTF-16 units,
// as the wide format counts them), and one space.
std::string NameSpaceColumn(const WChar* nameSpace);

// The most bytes the text of `units` narrow bytes or wide units can take as UTF-8.
constexpr size_t MaxUtf8Bytes(size_t units) { return units * 3; }

// Writes `length` bytes of UTF-8 text to `out` (room for MaxUtf8Bytes(length)), each ill-formed
// sequence as U+FFFD; returns the bytes written.
size_t PutRepairedUtf8(char* out, const char* text, size_t length);
// Writes `length` UTF-16 units to `out` (room for MaxUtf8Bytes(length)) as UTF-8, a lone
// surrogate as U+FFFD; returns the bytes written.
size_t PutUtf16AsUtf8(char* out, const WChar* text, size_t length);

}  // namespace Provider
}  // namespace NativeLogging
}  // namespace KovraneR0200
