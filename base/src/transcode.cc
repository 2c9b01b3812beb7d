// KvStringUtilities::TranscodeStringDirect: direct UTF-8/UTF-16LE/UTF-32LE pairs, ICU for the rest.
#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstring>
#include <vector>

#include <kovrane/base/string_utilities.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The match is exact and case-sensitive, so "utf-8" is not recognised and leads to the ICU path.
bool IsUtf8Name(const char* name) {
  return std::strcmp(name, "UTF-8") == 0 || std::strcmp(name, "CP65001") == 0;
}

void AppendUtf8(Bytes& out, UChar32 c) {
  uint8_t bytes[4];
  int32_t n = 0;
  // The macro does not check c, so callers must pass a code point up to 0x10FFFF that is no
  // surrogate. Four bytes hold the longest result.
  U8_APPEND_UNSAFE(bytes, n, c);
  out.insert(out.end(), bytes, bytes + n);
}

// Low byte first: 0x20AC is stored as AC 20.
void AppendLe16(Bytes& out, uint16_t unit) {
  out.push_back(static_cast<uint8_t>(unit & 0xFF));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

// Lowest byte first: 0x1F600 is stored as 00 F6 01 00.
void AppendLe32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Decodes validated UTF-8 code points; false on the first invalid or cut sequence.
template <typename Emit>
bool DecodeWellFormedUtf8(const uint8_t* in, size_t size, Emit emit) {
  const auto n = static_cast<int64_t>(size);
  for (int64_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(in, i, n, c);
    // U8_NEXT sets c negative for an ill-formed sequence. Earlier code points have already been
    // emitted by then, so the output must be discarded on false.
    if (c < 0) return false;
    emit(c);
  }
  return true;
}

bool Utf32LeToUtf8(Bytes& out, const uint8_t* in, size_t size) {
  // One to three bytes left over at the end are ignored: a size of 10 decodes two code points.
  for (size_t i = 0; i + 4 <= size; i += 4) {
    // The top byte is widened to unsigned first, because 0x80 or more shifted by 24 does not fit
    // in an int.
    const uint32_t c = in[i] | (in[i + 1] << 8) | (in[i + 2] << 16) | (uint32_t{in[i + 3]} << 24);
    // This check meets the precondition of AppendUtf8.
    if (c > 0x10FFFF || U_IS_SURROGATE(c)) return false;
    AppendUtf8(out, static_cast<UChar32>(c));
  }
  return true;
}

bool Utf16LeToUtf8(Bytes& out, const uint8_t* in, size_t size) {
  // An odd last byte is ignored: a size of 5 gives two units.
  const size_t units = size / 2;
  auto unit = [&](size_t k) { return static_cast<uint16_t>(in[2 * k] | (in[2 * k + 1] << 8)); };
  for (size_t k = 0; k < units; ++k) {
    const uint16_t u = unit(k);
    // A trail unit that belongs to a pair is consumed together with its lead below, so one met
    // here is unpaired.
    if (U16_IS_TRAIL(u)) return false;
    if (U16_IS_LEAD(u)) {
      // The bound is tested first so that unit(k + 1) cannot read past the input.
      if (k + 1 >= units || !U16_IS_TRAIL(unit(k + 1))) return false;
      // For example, D83D DE00 combines to 0x1F600, which is written as F0 9F 98 80.
      AppendUtf8(out, U16_GET_SUPPLEMENTARY(u, unit(k + 1)));
      ++k;
    } else {
      AppendUtf8(out, u);
    }
  }
  return true;
}

bool Utf8ToUtf32Le(Bytes& out, const uint8_t* in, size_t size) {
  return DecodeWellFormedUtf8(in, size,
                              [&](UChar32 c) { AppendLe32(out, static_cast<uint32_t>(c)); });
}

bool Utf8ToUtf16Le(Bytes& out, const uint8_t* in, size_t size) {
  return DecodeWellFormedUtf8(in, size, [&](UChar32 c) {
    // Code points above 0xFFFF need a surrogate pair. Lone surrogates cannot arrive here, as the
    // decoder rejects them.
    if (c >= 0x10000) {
      AppendLe16(out, U16_LEAD(c));
      AppendLe16(out, U16_TRAIL(c));
    } else {
      AppendLe16(out, static_cast<uint16_t>(c));
    }
  });
}

// Converts in two steps, source to UTF-16 and UTF-16 to target, doubling each buffer until the
// result fits. On failure out stays empty.
KovraneStatus ThroughIcu(Bytes& out, const char* target, const uint8_t* input, size_t inputSize,
                         const char* source) {
  out.clear();
  // ICU takes lengths as int32_t. Half the maximum leaves the UTF-16 buffer room for one doubling.
  if (inputSize > static_cast<size_t>(INT32_MAX / 2)) return KovraneStatus::ERROR;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* from = ucnv_open(source, &err);
  if (U_FAILURE(err)) return KovraneStatus::ERROR;
  UConverter* to = ucnv_open(target, &err);
  if (U_FAILURE(err)) {
    ucnv_close(from);
    return KovraneStatus::ERROR;
  }
  KovraneStatus status = KovraneStatus::ERROR;
  // One unit per input byte is the first guess. The minimum of 1 matters because doubling a size
  // of 0 would never grow it.
  std::vector<UChar> units(inputSize > 0 ? inputSize : 1);
  int32_t unitCount = 0;
  for (;;) {
    // ICU calls do nothing when err already holds a failure, so it is reset before each attempt.
    // Each call resets the converter and starts again from the beginning of the input.
    err = U_ZERO_ERROR;
    unitCount =
        ucnv_toUChars(from, units.data(), static_cast<int32_t>(units.size()),
                      reinterpret_cast<const char*>(input), static_cast<int32_t>(inputSize), &err);
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
    units.resize(units.size() * 2);
  }
  if (U_SUCCESS(err)) {
    Bytes bytes(unitCount > 0 ? static_cast<size_t>(unitCount) : 1);
    int32_t written = 0;
    for (;;) {
      err = U_ZERO_ERROR;
      written = ucnv_fromUChars(to, reinterpret_cast<char*>(bytes.data()),
                                static_cast<int32_t>(bytes.size()), units.data(), unitCount, &err);
      if (err != U_BUFFER_OVERFLOW_ERROR) break;
      bytes.resize(bytes.size() * 2);
    }
    if (U_SUCCESS(err)) {
      // Cuts the buffer down to the bytes actually written.
      bytes.resize(static_cast<size_t>(written));
      out = std::move(bytes);
      status = KovraneStatus::SUCCESS;
    }
  }
  ucnv_close(from);
  ucnv_close(to);
  return status;
}

}  // namespace

KovraneStatus KvStringUtilities::TranscodeStringDirect(std::vector<uint8_t>& out,
                                                       const char* targetEncoding,
                                                       const uint8_t* input, size_t inputSize,
                                                       const char* sourceEncoding) {
  // Cleared before the input is read, so input must not point into out.
  out.clear();
  if (targetEncoding == nullptr || sourceEncoding == nullptr) return KovraneStatus::ERROR;
  // A null input counts as empty, whatever size was passed.
  if (input == nullptr) inputSize = 0;
  const bool fromUtf8 = IsUtf8Name(sourceEncoding), toUtf8 = IsUtf8Name(targetEncoding);
  const bool from32 = std::strcmp(sourceEncoding, "UTF-32LE") == 0;
  const bool from16 = std::strcmp(sourceEncoding, "UTF-16LE") == 0;
  const bool to32 = std::strcmp(targetEncoding, "UTF-32LE") == 0;
  const bool to16 = std::strcmp(targetEncoding, "UTF-16LE") == 0;
  // The direct paths write to result, so partial output from a failed conversion never reaches the
  // caller.
  Bytes result, utf8;
  bool ok = true;
  if (from32 && toUtf8) {
    ok = Utf32LeToUtf8(result, input, inputSize);
  } else if (fromUtf8 && to32) {
    ok = Utf8ToUtf32Le(result, input, inputSize);
  } else if (from32 && to16) {
    // Goes by way of UTF-8. The second step is skipped when the first one fails.
    ok = Utf32LeToUtf8(utf8, input, inputSize) && Utf8ToUtf16Le(result, utf8.data(), utf8.size());
  } else if (from16 && toUtf8) {
    ok = Utf16LeToUtf8(result, input, inputSize);
  } else if (fromUtf8 && std::strcmp(targetEncoding, "UTF-16") == 0) {
    // Writes little-endian units and adds no byte order mark.
    ok = Utf8ToUtf16Le(result, input, inputSize);
  } else if (from16 && to32) {
    ok = Utf16LeToUtf8(utf8, input, inputSize) && Utf8ToUtf32Le(result, utf8.data(), utf8.size());
  } else {
    // ICU does not know "CP65001": it is asked for UTF-8 by that name.
    return ThroughIcu(out, toUtf8 ? "UTF-8" : targetEncoding, input, inputSize,
                      fromUtf8 ? "UTF-8" : sourceEncoding);
  }
  if (!ok) return KovraneStatus::ERROR;
  out = std::move(result);
  return KovraneStatus::SUCCESS;
}
