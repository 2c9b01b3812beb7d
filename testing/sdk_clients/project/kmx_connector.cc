// KmxConnector.dll: a connector library that takes ".kmx" documents (affinity 4) and no others.
#include <string_view>

#include <kovrane/affinity_host/connector_entry_points.h>

namespace {

constexpr std::u16string_view kName = u"KmxConnector";

// Compares the last four characters, ignoring ASCII case: "plan.KMX" matches. The length check
// comes first because the subtraction would wrap for a path such as "kmx".
bool EndsWithKmx(std::u16string_view path) {
  constexpr std::u16string_view kExtension = u".kmx";
  if (path.size() < kExtension.size()) return false;
  path.remove_prefix(path.size() - kExtension.size());
  for (size_t i = 0; i < kExtension.size(); ++i) {
    char16_t c = path[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t* connectorName,
                                                                 int capacity, int* affinity,
                                                                 const char16_t*,
                                                                 const char16_t* documentPath) {
  // The name has 12 characters and needs a terminating zero, so a capacity of 12 is refused and 13
  // is enough. On refusal neither output is written.
  if (connectorName == nullptr || affinity == nullptr || capacity <= static_cast<int>(kName.size()))
    return;
  // copy adds no terminator, so the next line does.
  kName.copy(connectorName, kName.size());
  connectorName[kName.size()] = 0;
  *affinity = documentPath != nullptr && EndsWithKmx(documentPath) ? 4 : 0;
}
