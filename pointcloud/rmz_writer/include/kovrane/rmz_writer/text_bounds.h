// Texts that callers hand to the writer and import-batch libraries are read only up to a bound,
// so a text without its terminator, or one of a hundred million units, is refused after at most
// kMaxTextUnits + 1 units instead of being read to its end. Header only; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace rmz_text {

// The longest text taken, in code units: the longest path Windows names (32767 UTF-16 units).
inline constexpr size_t kMaxTextUnits = 32767;

enum class TextCheck {
  kOk,
  kTooLong,        // no terminator within kMaxTextUnits units (or `limit`)
  kLoneSurrogate,  // a UTF-16 surrogate without its partner: no file name can carry it
};

// The length of `text` when its terminator comes within `limit` units; `limit` + 1 otherwise.
// Null has length 0.
template <typename Char>
size_t BoundedLength(const Char* text, size_t limit = kMaxTextUnits) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n <= limit && text[n] != Char{}) ++n;
  return n;
}

// True when `text` holds a high surrogate not followed by a low one, or a low one alone.
inline bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// Checks `text` (null counts as empty) and sets *view to it when it is taken. Lone surrogates
// are looked for only with `path`.
inline TextCheck CheckText(const char16_t* text, bool path, std::u16string_view* view,
                           size_t limit = kMaxTextUnits) {
  const size_t length = BoundedLength(text, limit);
  if (length > limit) return TextCheck::kTooLong;
  const std::u16string_view taken =
      text != nullptr ? std::u16string_view(text, length) : std::u16string_view();
  if (path && HasLoneSurrogate(taken)) return TextCheck::kLoneSurrogate;
  if (view != nullptr) *view = taken;
  return TextCheck::kOk;
}

}  // namespace rmz_text
