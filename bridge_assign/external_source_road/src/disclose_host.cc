// Disclosure of one master file by one connector, in a host process of its own.
#include "bridge_assign/external_source_road/external_sources.h"
#include "bridge_assign/hosts/affinity_hosts.h"

// Static, so it needs no road object: the host is a separate process, and all it is told to work
// with comes in through these arguments. The rows it discloses reach this program through the
// graph database file, not the return value.
int ExternalSourceRoad::DiscloseExternalSourcesInHost(const KvFileName& graphDb,
                                                      const KvFileName& library,
                                                      const KvFileName& assetsDir,
                                                      const KvFileName& masterFile,
                                                      const WString& connectorName,
                                                      const KvFileName& loggingConfigFile) {
  return bridge_client::RunDiscloseHost("discloseExternalSources", graphDb, library, assetsDir,
                                        masterFile, connectorName, loggingConfigFile);
}
