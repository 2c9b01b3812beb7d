/*
 * Forwards library loading and symbol lookup to the platform, turning away null modules and names,
 * and puts a search folder in front of PATH as well.
 */
#include <kovrane/base/library_loading.h>

#include <string>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>

void* KvGetProcAddress::LoadLibraryA(KvFileName const& path) { return platform::LoadLibrary(path); }

void* KvGetProcAddress::GetProcAddress(void* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return platform::GetProcAddress(module, name);
}

void KvGetProcAddress::UnloadLibrary(void* module) {
  if (module != nullptr) platform::FreeLibrary(module);
}

void KvGetProcAddress::SetLibrarySearchPath(KvFileName const& folder) {
  platform::SetLibrarySearchFolder(folder);
  // An empty folder is still passed to the platform above, but leaves PATH alone.
  if (folder.empty()) return;
  const std::string hostFolder = platform::ToHostPath(std::u16string_view(folder));
  if (hostFolder.empty()) return;
  std::string path = hostFolder;
  const auto current = platform::GetEnv("PATH");
  // "/a" with a PATH of "/b:/c" gives "/a:/b:/c". An unset or empty PATH gives just "/a", without
  // a trailing colon, which would add an empty entry.
  if (current && !current->empty()) path += ":" + *current;
  platform::SetEnv("PATH", path);
}
