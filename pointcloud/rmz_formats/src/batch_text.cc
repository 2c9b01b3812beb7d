#include "batch_text.h"

#include <charconv>

#include "base/string_utilities.h"
#include "rmz_formats/import_batch.h"

namespace zt_formats::internal {

bool StoreBatchText(WString& field, const WChar* text) {
  const std::u16string_view view = text != nullptr ? std::u16string_view(text) : std::u16string_view();
  if (view.size() > kMaxBatchText) return false;
  field.assign(view);
  return true;
}

WString WideFromUtf8(const char* text) {
  WString wide;
  KvStringUtilities::Utf8ToWChar(wide, text);
  return wide;
}

WString BaseName(std::u16string_view path) {
  // A slash separates too: a host may name its scans with POSIX paths.
  const size_t separator = path.find_last_of(u"\\/");
  const size_t start = separator == std::u16string_view::npos ? 0 : separator + 1;
  const size_t dot = path.rfind(u'.');
  const size_t end = (dot != std::u16string_view::npos && dot >= start) ? dot : path.size();
  return WString(path.substr(start, end - start));
}

WString Decimal(int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return WString(digits, end);
}

WString JoinPath(std::u16string_view folder, std::u16string_view name) {
  WString joined(folder);
  if (!joined.empty() && joined.back() != u'\\') joined += u'\\';
  joined += name;
  return joined;
}

}  // namespace zt_formats::internal
