// The external-source road is not in this build yet: choosing it reports it and assigns nothing.
#include "bridge_assign/registry.h"
#include "bridge_assign/registry_services.h"

KovraneStatus TesmoBridgeRegistryBase::DiscloseExternalSourcesAndComputeSubsets() {
  RegistryLog(RegistryLogSeverity::ERROR, "DiscloseExternalSourcesAndComputeSubsets - not available");
  return KovraneStatus::ERROR;
}
