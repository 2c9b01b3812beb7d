/*
 * Finds an exported function by trying up to three places for its library, each later place only
 * when the ones before gave no module, and then asking the loaded module for the export.
 */
#include "provider_library.h"

#include <kovrane/base/file_system.h>
#include <kovrane/base/library_loading.h>

namespace KovraneR0200 {
namespace NativeLogging {

namespace {

void* LoadFrom(const KvFileName& folder, const WChar* name) {
  // An empty folder counts as a place where nothing loads, so the caller goes on to the next one.
  if (folder.empty()) return nullptr;
  KvFileName path(folder);
  path.AppendToPath(name);
  return KvGetProcAddress::LoadLibraryA(path);
}

}  // namespace

void* GetProviderLibraryFunction(const WChar* moduleName, const char* exportName) {
  KvFileName name;
  name.SetName(moduleName);
  void* module = KvGetProcAddress::LoadLibraryA(name);
  // The folder of the module holding this code, then the program's folder.
  if (module == nullptr) module = LoadFrom(Desktop::FileSystem::GetLibraryDir(), moduleName);
  if (module == nullptr)
    module = LoadFrom(Desktop::FileSystem::GetExecutableDir(nullptr), moduleName);
  if (module == nullptr) return nullptr;
  return KvGetProcAddress::GetProcAddress(module, exportName);
}

}  // namespace NativeLogging
}  // namespace KovraneR0200
