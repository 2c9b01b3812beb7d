// The registry's way to the connectors: affinity queries through the pooled affinity hosts and
// disclosures in a host of their own.
#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/registry/registry.h"

void TesmoBridgeRegistryBase::FindAffinityHostProgram(KvFileName& host, const KvFileName& library) {
  // The pointer from c_str() is good only until this statement ends, so SetName has to be done
  // with it by then.
  host.SetName(bridge_client::FindAffinityHostProgram(library).c_str());
}

// The query fills a local answer first, and the result is assigned only after SUCCESS. On ERROR
// the caller's earlier name and affinity therefore remain.
KovraneStatus TesmoBridgeRegistryBase::ComputeBridgeAffinityToDocument(
    TesmoBridgeWithAffinity& result, const KvFileName& affinityLibrary,
    const KvFileName& document) {
  bridge_client::AffinityAnswer answer;
  if (bridge_client::ComputeAffinityToDocument(answer, affinityLibrary, document) !=
      KovraneStatus::SUCCESS)
    return KovraneStatus::ERROR;
  result.bridgeName = answer.connectorName;
  result.affinity = answer.affinity;
  return KovraneStatus::SUCCESS;
}

int TesmoBridgeRegistryBase::DiscloseFilesAndAffinities(const KvFileName& affinityDb,
                                                        const KvFileName& library,
                                                        const KvFileName& assetsDir,
                                                        const KvFileName& inputFile,
                                                        const WString& connectorName) {
  // The host's exit code is passed on unchanged, so 2 from the host is 2 here; -1 comes back when
  // no host program is found or the host outlasts the disclosure time-out.
  return bridge_client::DiscloseFilesAndAffinitiesInHost(affinityDb, library, assetsDir, inputFile,
                                                         connectorName);
}
