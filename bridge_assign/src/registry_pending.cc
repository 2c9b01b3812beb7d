// Operations of the registry whose work lives with the host client (affinity requests and
// disclosures in host processes) and with the connector discovery from the Windows registry.
// Until those are linked in they report failure and do nothing.
#include "bridge_assign/registry.h"

int TesmoBridgeRegistryBase::DiscloseExternalSources(const KvFileName&, const KvFileName&,
                                                     const KvFileName&, const KvFileName&,
                                                     const WString&) {
  return -1;
}

int TesmoBridgeRegistry::DiscoverInstalledBridges(const WString*) { return 0; }

KovraneStatus TesmoBridgeRegistry::ReadBridgeRegistryEntry(WString&, WString&, const WString&) {
  return KovraneStatus::ERROR;
}
