/*
 * Converts text between numbered code pages and UTF-16 through ICU, and finds the decimal
 * separator of the user's locale. Both conversions first resolve the system code page to a
 * concrete number, then use ICU's own functions for UTF-8 and a cached converter for other pages.
 * A capacity of zero asks for the length needed, and a result of zero means failure as well as
 * empty input. The override is shared by the whole process, while converters belong to one thread,
 * so no lock is taken.
 */
#include <kovrane/platform/codepage.h>

#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>

#include <kovrane/platform/environment.h>

namespace platform {

namespace {

// Zero means no override, so storing zero brings back the environment's setting.
std::atomic<uint32_t> g_override{0};

uint32_t SettingCodePage() {
  // Read once, at the first call; later changes to the variable have no effect.
  static const uint32_t value = [] {
    auto text = GetEnv("KOVRANE_SYSTEM_CODE_PAGE");
    if (!text || text->empty()) return kCodePageUtf8;
    char* end = nullptr;
    unsigned long n = std::strtoul(text->c_str(), &end, 10);
    // The whole text must be a nonzero number of 32 bits: "1252" gives 1252, but "1252x" and "0"
    // give UTF-8.
    if (*end != '\0' || n == 0 || n > UINT32_MAX) return kCodePageUtf8;
    return static_cast<uint32_t>(n);
  }();
  return value;
}

uint32_t Resolve(uint32_t codePage) {
  return codePage == kCodePageSystem ? GetSystemCodePage() : codePage;
}

UConverter* OpenConverter(uint32_t codePage) {
  const std::string n = std::to_string(codePage);
  // The first name that ICU can open wins, so the order matters: 1252 tries "windows-1252", then
  // "cp1252", then "ibm-1252".
  const std::string names[] = {"windows-" + n, "cp" + n, "ibm-" + n};
  for (const auto& name : names) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(name.c_str(), &err);
    if (U_FAILURE(err)) continue;
    err = U_ZERO_ERROR;
    // Characters that the page lacks come out as "?" instead of the converter's own substitute.
    ucnv_setSubstChars(conv, "?", 1, &err);
    return conv;
  }
  return nullptr;
}

// One converter per code page and thread (ICU converters are not thread-safe), closed when the
// thread ends.
struct ConverterCache {
  // A null entry records a page that ICU could not open, so the three names are not tried again on
  // this thread.
  std::map<uint32_t, UConverter*> converters;
  ~ConverterCache() {
    for (auto& [cp, conv] : converters) {
      if (conv != nullptr) ucnv_close(conv);
    }
  }
  UConverter* Get(uint32_t codePage) {
    auto it = converters.find(codePage);
    if (it != converters.end()) return it->second;
    UConverter* conv = OpenConverter(codePage);
    converters.emplace(codePage, conv);
    return conv;
  }
};

// The cache keeps ownership: callers must neither close the converter nor pass it to another
// thread.
UConverter* ConverterFor(uint32_t codePage) {
  thread_local ConverterCache cache;
  return cache.Get(codePage);
}

// ICU takes lengths as int32_t, so a longer input is refused before the casts below could cut it.
bool FitsIcu(size_t n) { return n <= static_cast<size_t>(INT32_MAX); }

}  // namespace

uint32_t GetSystemCodePage() {
  // Relaxed order is enough because the number stands alone and publishes no other data.
  uint32_t cp = g_override.load(std::memory_order_relaxed);
  return cp != 0 ? cp : SettingCodePage();
}

void SetSystemCodePage(uint32_t codePage) { g_override.store(codePage, std::memory_order_relaxed); }

bool IsValidCodePage(uint32_t codePage) {
  if (codePage == kCodePageSystem) return false;
  if (codePage == kCodePageUtf8) return true;
  // The test opens the converter and leaves it cached for later conversions on this thread.
  return ConverterFor(codePage) != nullptr;
}

size_t MultiByteToWideChar(uint32_t codePage, const char* text, size_t length, char16_t* out,
                           size_t capacity) {
  codePage = Resolve(codePage);
  if (text == nullptr || length == 0 || !FitsIcu(length)) return 0;
  const auto cap = static_cast<int32_t>(capacity < INT32_MAX ? capacity : INT32_MAX);
  UErrorCode err = U_ZERO_ERROR;
  int32_t produced = 0;
  if (codePage == kCodePageUtf8) {
    // Malformed bytes become U+FFFD instead of failing the call. With no capacity the buffer is
    // null and ICU only counts.
    u_strFromUTF8WithSub(capacity == 0 ? nullptr : reinterpret_cast<UChar*>(out), cap, &produced,
                         text, static_cast<int32_t>(length), 0xFFFD, nullptr, &err);
  } else {
    UConverter* conv = ConverterFor(codePage);
    if (conv == nullptr) return 0;
    produced = ucnv_toUChars(conv, capacity == 0 ? nullptr : reinterpret_cast<UChar*>(out), cap,
                             text, static_cast<int32_t>(length), &err);
  }
  if (capacity == 0) {
    // When only counting, ICU reports an overflow yet still sets the full length, so here an
    // overflow is a success.
    return (err == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(err)) ? static_cast<size_t>(produced) : 0;
  }
  // With a real buffer an overflow fails. An exact fit passes, since ICU only warns that no
  // terminating null was written; callers must rely on the returned length.
  if (U_FAILURE(err) || static_cast<size_t>(produced) > capacity) return 0;
  return static_cast<size_t>(produced);
}

// The mirror of MultiByteToWideChar, with lengths counted in bytes on the output side: U+20AC
// needs three bytes in UTF-8 and one in windows-1252.
size_t WideCharToMultiByte(uint32_t codePage, const char16_t* text, size_t length, char* out,
                           size_t capacity) {
  codePage = Resolve(codePage);
  if (text == nullptr || length == 0 || !FitsIcu(length)) return 0;
  const auto cap = static_cast<int32_t>(capacity < INT32_MAX ? capacity : INT32_MAX);
  UErrorCode err = U_ZERO_ERROR;
  int32_t produced = 0;
  if (codePage == kCodePageUtf8) {
    u_strToUTF8WithSub(capacity == 0 ? nullptr : out, cap, &produced,
                       reinterpret_cast<const UChar*>(text), static_cast<int32_t>(length), 0xFFFD,
                       nullptr, &err);
  } else {
    UConverter* conv = ConverterFor(codePage);
    if (conv == nullptr) return 0;
    produced =
        ucnv_fromUChars(conv, capacity == 0 ? nullptr : out, cap,
                        reinterpret_cast<const UChar*>(text), static_cast<int32_t>(length), &err);
  }
  if (capacity == 0) {
    return (err == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(err)) ? static_cast<size_t>(produced) : 0;
  }
  if (U_FAILURE(err) || static_cast<size_t>(produced) > capacity) return 0;
  return static_cast<size_t>(produced);
}

bool GetUserDecimalSeparator(std::u16string& separator) {
  // Set before anything can fail, so the caller has a usable separator even when the result is
  // false.
  separator = u".";
  std::string name;
  // The first variable that is set and not empty decides, in the order POSIX gives them.
  for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    auto value = GetEnv(var);
    if (value && !value->empty()) {
      name = *value;
      break;
    }
  }
  // "de_DE.UTF-8@euro" names the ICU locale "de_DE".
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return true;
  icu::Locale locale(name.c_str());
  if (locale.isBogus()) return false;
  UErrorCode err = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(locale, err);
  if (U_FAILURE(err)) return false;
  const icu::UnicodeString& sep =
      symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol);
  if (sep.isEmpty() || sep.length() > 3) return false;
  separator.assign(reinterpret_cast<const char16_t*>(sep.getBuffer()),
                   static_cast<size_t>(sep.length()));
  return true;
}

}  // namespace platform
