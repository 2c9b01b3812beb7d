#include "connector_folders.h"

#include "base/string_utilities.h"
#include "base_services.h"
#include "platform/environment.h"

namespace affinity_host {

namespace {

WString Join(const WString& folder, const WChar* component) {
  WString out = folder;
  if (!out.empty() && out.back() != u'\\') out.push_back(u'\\');
  return out + component;
}

}  // namespace

void PrependToPath(const WString& folder) {
  Utf8String value;
  KvStringUtilities::WCharToUtf8(value, folder.c_str(), folder.size());
  value += ';';
  value += platform::GetEnv("PATH").value_or(std::string());
  platform::SetEnv("PATH", value);
}

void AddConnectorFoldersToPath(const WString& connectorFolder) {
  WString vqmSys = Join(connectorFolder, u"VqmSys");
  WString asNeeded = Join(vqmSys, u"AsNeeded");
  if (DoesPathExist(asNeeded)) PrependToPath(asNeeded);
  for (const WString& handler : ListSubfolders(Join(vqmSys, u"Filehandler"))) {
    PrependToPath(handler);
  }
}

}  // namespace affinity_host
