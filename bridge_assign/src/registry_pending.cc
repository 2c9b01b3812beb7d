// Operations of the registry whose work lives with the host client (affinity requests and
// disclosures in host processes). Until those are linked in they report failure and do nothing.
#include "bridge_assign/registry.h"

int TesmoBridgeRegistryBase::DiscloseExternalSources(const KvFileName&, const KvFileName&,
                                                     const KvFileName&, const KvFileName&,
                                                     const WString&) {
  return -1;
}

