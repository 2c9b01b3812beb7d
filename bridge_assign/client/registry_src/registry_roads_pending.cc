// The affinity-database road and the external-source road are not in this build yet: choosing
// one reports it and assigns nothing.
#include "bridge_assign/registry.h"
#include "bridge_assign/registry_services.h"

KovraneStatus TesmoBridgeRegistryBase::DiscloseFilesAndComputeAssignments() {
  RegistryLog(RegistryLogSeverity::ERROR, "DiscloseFilesAndComputeAssignments - not available");
  return KovraneStatus::ERROR;
}

KovraneStatus TesmoBridgeRegistryBase::DiscloseExternalSourcesAndComputeSubsets() {
  RegistryLog(RegistryLogSeverity::ERROR, "DiscloseExternalSourcesAndComputeSubsets - not available");
  return KovraneStatus::ERROR;
}
