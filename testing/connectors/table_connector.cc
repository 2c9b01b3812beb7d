// Answers from a table beside the library: "<library path>.table", UTF-8 lines of
//   <pattern> TAB <affinity> TAB <connector name>
// The first row whose pattern matches the document's file name (ASCII case ignored, "*" matches
// any run of characters) gives the answer; lines beginning with "#" are skipped. No table or no
// matching row: nothing is written.
#include <cstdlib>

#include <kovrane/platform/version_info.h>
#include "connector_support.h"

KOVRANE_EMBED_VERSION_INFO(2, 5, 0, 17);

namespace {

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; }

bool Matches(std::u16string_view pattern, std::u16string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == u'*') {
    for (size_t skip = 0; skip <= name.size(); ++skip) {
      if (Matches(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  return !name.empty() && Lower(pattern[0]) == Lower(name[0]) &&
         Matches(pattern.substr(1), name.substr(1));
}

}  // namespace

extern "C" KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t* connectorName,
                                                                 int capacity, int* affinity,
                                                                 const char16_t* library,
                                                                 const char16_t* document) {
  std::u16string tablePath(test_connector::Text(library));
  tablePath += u".table";
  std::u16string table = platform::Utf8ToUtf16(test_connector::ReadFile(tablePath));
  std::u16string_view fileName = test_connector::FileNameOf(test_connector::Text(document));
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find(u'\n', start);
    if (end == std::u16string::npos) end = table.size();
    std::u16string_view row(table.data() + start, end - start);
    start = end + 1;
    if (!row.empty() && row.back() == u'\r') row.remove_suffix(1);
    if (row.empty() || row[0] == u'#') continue;
    size_t tab1 = row.find(u'\t');
    size_t tab2 = tab1 == std::u16string_view::npos ? tab1 : row.find(u'\t', tab1 + 1);
    if (tab2 == std::u16string_view::npos) continue;
    if (!Matches(row.substr(0, tab1), fileName)) continue;
    std::string level = platform::Utf16ToUtf8(row.substr(tab1 + 1, tab2 - tab1 - 1));
    *affinity = std::atoi(level.c_str());
    test_connector::WriteName(connectorName, capacity, row.substr(tab2 + 1));
    return;
  }
}
