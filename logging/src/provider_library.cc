#include "provider_library.h"

#include <string>

#if __has_include("platform/library.h")
#include "platform/library.h"
#define KOVRANE_HAVE_LIBRARY_LOADER 1
#endif

namespace KovraneR0200 {
namespace NativeLogging {

#if KOVRANE_HAVE_LIBRARY_LOADER
namespace {

// The folder part of a Windows-form file name, with its trailing separator; empty when none.
std::u16string FolderOf(const std::u16string& file) {
  size_t end = file.find_last_of(u"\\/");
  return end == std::u16string::npos ? std::u16string() : file.substr(0, end + 1);
}

platform::ModuleHandle LoadFrom(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return nullptr;
  return platform::LoadLibrary(folder + name);
}

}  // namespace

void* GetProviderLibraryFunction(const WChar* moduleName, const char* exportName) {
  std::u16string name(moduleName);
  platform::ModuleHandle module = platform::LoadLibrary(name);
  if (module == nullptr) {
    static const int anchor = 0;
    platform::ModuleHandle self = platform::GetModuleFromAddress(&anchor);
    module = LoadFrom(FolderOf(platform::GetModuleFileName(self)), name);
  }
  if (module == nullptr) module = LoadFrom(FolderOf(platform::GetProgramFile()), name);
  if (module == nullptr) return nullptr;
  return platform::GetProcAddress(module, exportName);
}
#else
void* GetProviderLibraryFunction(const WChar*, const char*) { return nullptr; }
#endif

}  // namespace NativeLogging
}  // namespace KovraneR0200
