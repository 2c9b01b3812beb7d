// Disclosure of one master file by one connector, in a host process of its own.
#include "base/file_system.h"
#include "bridge_assign/registry_services.h"
#include "bridge_assign_external_source_road/external_sources.h"
#include "bridge_assign_hosts/affinity_hosts.h"
#include "bridge_assign_hosts/child_process.h"
#include "platform/env.h"

int TesmoBridgeRegistryBase::DiscloseExternalSources(const KvFileName& graphDb,
                                                     const KvFileName& library,
                                                     const KvFileName& assetsDir,
                                                     const KvFileName& masterFile,
                                                     const WString& connectorName) {
  return DiscloseExternalSourcesInHost(graphDb, library, assetsDir, masterFile, connectorName,
                                       m_loggingConfigFile);
}

int TesmoBridgeRegistryBase::DiscloseExternalSourcesInHost(const KvFileName& graphDb,
                                                           const KvFileName& library,
                                                           const KvFileName& assetsDir,
                                                           const KvFileName& masterFile,
                                                           const WString& connectorName,
                                                           const KvFileName& loggingConfigFile) {
  KvFileName hostProgram;
  FindAffinityHostProgram(hostProgram, library);
  if (hostProgram.empty() || !KvFileSystem::DoesPathExist(hostProgram.c_str())) return -1;

  WString quoted[5] = {graphDb, library, assetsDir, masterFile, connectorName};
  for (WString& argument : quoted) QuoteString(argument);
  // An empty logging configuration is left out: the host then sees five arguments.
  const WChar* arguments[] = {hostProgram.c_str(),
                              quoted[0].c_str(),
                              quoted[1].c_str(),
                              quoted[2].c_str(),
                              quoted[3].c_str(),
                              quoted[4].c_str(),
                              loggingConfigFile.empty() ? nullptr : loggingConfigFile.c_str(),
                              nullptr};
  RegistryLog(RegistryLogSeverity::TRACE, "%ls <-discloseExternalSources- (%ls,%ls,%ls)",
              graphDb.c_str(), library.c_str(), connectorName.c_str(), masterFile.c_str());

  if (platform::StopRequestSignal() != 0) return -1;
  platform::Status status;
  ChildProcess* host = StartChildProcess(arguments, false, false, false, &status);
  if (host == nullptr) {
    RegistryLog(RegistryLogSeverity::ERROR, "%ls - its host %ls cannot be started: %s",
                library.c_str(), hostProgram.c_str(), status.ToString().c_str());
    return -1;
  }
  // A hung connector must not hang the run: past the disclose time-out the host is ended.
  return bridge_client::WaitForDiscloseHost(host, library, masterFile);
}
