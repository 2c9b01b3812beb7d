/*
 * Loads a connector library, prepares its logging and PATH, then hands the whole disclosure to one
 * of two entry points. The target's extension decides which one, and that entry point's result
 * becomes the mode's result. Each look-up goes through GetBridgeFunction, so a missing export
 * shows up as a null pointer.
 */
#include <kovrane/affinity_host/connector_entry_points.h>
#include <kovrane/affinity_host/registry_utils.h>
#include "connector_folders.h"
#include "host_modes.h"
#include "host_services.h"

namespace affinity_host {

namespace {

// The length is tested first, which keeps both index accesses in range; "db", "DB" and "Db" all
// match.
bool IsDatabaseExtension(const WString& extension) {
  return extension.size() == 2 && (extension[0] == u'd' || extension[0] == u'D') &&
         (extension[1] == u'b' || extension[1] == u'B');
}

}  // namespace

int RunDiscloseMode(const std::vector<WString>& arguments) {
  using Plx::TesmoBridgeRegistryUtils;
  // The normalised name serves for loading and messages; the entry points receive the arguments as
  // given.
  KvFileName library;
  library.SetName(arguments[1].c_str());

  // The first look-up loads the library.
  auto initializeLogging = reinterpret_cast<TesmoBridge_initializeLoggingForDisclose_t>(
      TesmoBridgeRegistryUtils::GetBridgeFunction(library, kInitializeLoggingForDiscloseExport));
  // This export is optional: without it the disclosure still runs.
  if (initializeLogging != nullptr) {
    initializeLogging(arguments.size() >= 6 ? arguments[5].c_str() : nullptr);
  }

  // Must come before the disclosure call, which then runs with the helper folders already on PATH.
  AddConnectorFoldersToPath(KvFileName(KvFileName::PartDeviceAndDirectory, library.c_str()));

  KvFileName target;
  target.SetName(arguments[0].c_str());
  if (IsDatabaseExtension(target.GetExtension())) {
    auto disclose = reinterpret_cast<TesmoBridge_discloseFilesAndAffinities_t>(
        TesmoBridgeRegistryUtils::GetBridgeFunction(library, kDiscloseFilesAndAffinitiesExport));
    if (disclose == nullptr) {
      RegistryLogger()->WarningPrintf(
          u"%ls - does not export the TesmoBridge_discloseFilesAndAffinities "
          u"function. This bridge should be upgraded to implement that function.",
          library.c_str());
      return -1;
    }
    return disclose(arguments[0].c_str(), arguments[1].c_str(), arguments[2].c_str(),
                    arguments[3].c_str(), arguments[4].c_str());
  }
  auto disclose = reinterpret_cast<TesmoBridge_discloseExternalSources_t>(
      TesmoBridgeRegistryUtils::GetBridgeFunction(library, kDiscloseExternalSourcesExport));
  if (disclose == nullptr) {
    RegistryLogger()->WarningPrintf(
        u"%ls - does not export the TesmoBridge_discloseExternalSources function. "
        u"This bridge should be upgraded to implement that function.",
        library.c_str());
    return -1;
  }
  return disclose(arguments[0].c_str(), arguments[1].c_str(), arguments[2].c_str(),
                  arguments[3].c_str(), arguments[4].c_str());
}

}  // namespace affinity_host
