#include "provider_library.h"

#include <string>

#include "platform/library.h"

namespace KovraneR0200 {
namespace NativeLogging {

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

}  // namespace NativeLogging
}  // namespace KovraneR0200
