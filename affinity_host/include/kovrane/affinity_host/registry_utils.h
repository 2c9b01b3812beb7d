// Loading connector libraries: exported from the affinity host program, so the connectors it
// loads can use it too.
#pragma once

#include <utility>

#include <kovrane/base/file_name.h>

namespace Plx {

class TesmoBridgeRegistryUtils {
 public:
  TesmoBridgeRegistryUtils() = delete;

  // Makes the library's folder the library search folder (in front of PATH), loads the library
  // by its full path and returns the address of `exportName`, or null when the export is missing
  // or the library cannot be loaded (logged at FATAL). The library is never unloaded.
  static void* GetBridgeFunction(KvFileName const& library, char const* exportName);
  // The same steps; returns the module and the export's address. Both are null when the library
  // cannot be loaded; the address alone is null when the export is missing.
  static std::pair<void*, void*> LoadBridgeAndGetFunction(KvFileName const& library,
                                                          char const* exportName);
  // Unloads a library loaded by LoadBridgeAndGetFunction.
  static void ReleaseBridge(void* module);
};

}  // namespace Plx
