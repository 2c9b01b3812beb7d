/*
 * Builds new PATH values by putting one folder at a time in front of the inherited ones, taking a
 * connector's helper folders from a fixed place and a listing.
 */
#include "connector_folders.h"

#include <kovrane/base/directory_iterator.h>
#include <kovrane/base/file_system.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>

namespace affinity_host {

void PrependToPath(const KvFileName& folder) {
  std::string value = platform::ToHostPath(std::u16string_view(folder));
  if (value.empty()) return;
  std::optional<std::string> current = platform::GetEnv("PATH");
  // An unset or empty PATH gets no colon, which would leave an empty entry behind.
  if (current && !current->empty()) value += ":" + *current;
  platform::SetEnv("PATH", value);
}

void AddConnectorFoldersToPath(const KvFileName& connectorFolder) {
  KvFileName asNeeded = connectorFolder.Combine({u"VqmSys", u"AsNeeded"});
  if (KvFileName::DoesPathExist(asNeeded.c_str())) PrependToPath(asNeeded);
  KvDirectoryIterator handlers(connectorFolder.Combine({u"VqmSys", u"Filehandler"}));
  KvFileName entry;
  bool isFolder = false;
  while (handlers.GetCurrentEntry(entry, isFolder, true) == 0) {
    if (isFolder) PrependToPath(entry);
    // Moves on for plain files too; otherwise the loop would not end.
    handlers.ToNext();
  }
}

}  // namespace affinity_host
