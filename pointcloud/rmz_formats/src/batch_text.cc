/*
 * Text helpers that check, convert and compose the names a batch works with. Incoming texts are
 * measured against a limit before they are stored or converted, and a refusal is a false return
 * that leaves the stored or converted target as it was. The remaining helpers build new strings
 * from their arguments and share no state.
 */
#include "batch_text.h"

#include <charconv>
#include <cstdio>

#include <kovrane/base/string_utilities.h>
#include <kovrane/rmz_formats/import_batch.h>

namespace zt_formats::internal {

bool StoreBatchText(WString& field, const WChar* text, bool path) {
  std::u16string_view view;
  if (rmz_text::CheckText(text, path, &view, kMaxBatchText) != rmz_text::TextCheck::kOk) {
    return false;
  }
  field.assign(view);
  return true;
}

bool WideFromUtf8(const char* text, WString* wide) {
  // A null text passes this check and gives an empty result with true.
  const size_t length = BoundedLength(text, kMaxPathUnits);
  if (length > kMaxPathUnits) return false;
  wide->clear();
  if (text != nullptr) KvStringUtilities::Utf8ToWChar(*wide, text, length);
  return true;
}

bool TakePath(const WChar* text, const char* function, std::u16string_view* view) {
  const rmz_text::TextCheck check = rmz_text::CheckText(text, true, view, kMaxPathUnits);
  if (check == rmz_text::TextCheck::kOk) return true;
  std::fprintf(stderr, "RMZFormatsR02: %s: the path is refused: %s\n", function,
               check == rmz_text::TextCheck::kTooLong
                   ? "it has more than 32767 units"
                   : "it holds a lone surrogate (a UTF-16 unit without its partner), which no file "
                     "name can carry");
  std::fflush(stderr);
  return false;
}

WString BaseName(std::u16string_view path) {
  // A slash separates too: a host may name its scans with POSIX paths.
  const size_t separator = path.find_last_of(u"\\/");
  const size_t start = separator == std::u16string_view::npos ? 0 : separator + 1;
  const size_t dot = path.rfind(u'.');
  // A dot before the last separator belongs to a folder: "C:\v1.2\scan" gives "scan", while
  // "a.b.rmz" loses only its last extension and gives "a.b".
  const size_t end = (dot != std::u16string_view::npos && dot >= start) ? dot : path.size();
  return WString(path.substr(start, end - start));
}

WString Decimal(int64_t value) {
  // The longest int64_t value takes 20 characters with its sign, so the conversion always fits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return WString(digits, end);
}

WString JoinPath(std::u16string_view folder, std::u16string_view name) {
  WString joined(folder);
  // An empty folder gets no separator, so the name stays relative.
  if (!joined.empty() && joined.back() != u'\\') joined += u'\\';
  joined += name;
  return joined;
}

}  // namespace zt_formats::internal
