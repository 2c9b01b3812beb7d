// The affinity-database road is not in this build yet: choosing it reports it and assigns
// nothing.
#include "bridge_assign/registry.h"
#include "bridge_assign/registry_services.h"

KovraneStatus TesmoBridgeRegistryBase::DiscloseFilesAndComputeAssignments() {
  RegistryLog(RegistryLogSeverity::ERROR, "DiscloseFilesAndComputeAssignments - not available");
  return KovraneStatus::ERROR;
}
