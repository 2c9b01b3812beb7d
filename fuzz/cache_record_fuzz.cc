// Checks cache copies against arbitrary records. The input is cut into a record, a copy's bytes
// and an object name (UTF-16 units, lone surrogates included). An arbitrary record may match
// only bytes and a name it was made from; the record made of the bytes and the name always
// matches them, and never another name or bytes of another length.
#include <cstddef>
#include <cstdint>
#include <string>

#include <kovrane/data_sources/cache_copy.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 16)) return 0;
  // Two cut points from the first two bytes.
  const size_t rest = size - 2;
  const size_t recordSize = data[0] % (rest + 1);
  const size_t contentSize = data[1] % (rest - recordSize + 1);
  const uint8_t* record = data + 2;
  const uint8_t* content = record + recordSize;
  const uint8_t* nameBytes = content + contentSize;
  std::u16string name;
  for (size_t i = 0; i + 1 < size_t(data + size - nameBytes); i += 2) {
    name.push_back(static_cast<char16_t>(nameBytes[i] | (nameBytes[i + 1] << 8)));
  }

  const std::string given(reinterpret_cast<const char*>(record), recordSize);
  const bool matched = CacheCopy::matches(given, content, contentSize, name);
  const std::string made = CacheCopy::record(content, contentSize, name);
  if (made.empty()) {
    // No record keeps a name that is no well-formed UTF-16: none matches it.
    if (matched) __builtin_trap();
    return 0;
  }
  if (!CacheCopy::matches(made, content, contentSize, name)) __builtin_trap();
  // A record that matches is the one these bytes and this name make.
  if (matched && given != made) __builtin_trap();
  if (CacheCopy::matches(made, content, contentSize == 0 ? 0 : contentSize - 1, name) &&
      contentSize != 0) {
    __builtin_trap();
  }
  if (CacheCopy::matches(made, content, contentSize, name + u"x")) __builtin_trap();
  if (!name.empty() && CacheCopy::matches(made, content, contentSize, name.substr(1))) {
    __builtin_trap();
  }
  return 0;
}
