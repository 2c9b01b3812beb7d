/*
 * Loads a library by wide path through a secure loader looked up at run time, or through the
 * platform's ordinary one when that lookup yields null.
 */
#include <kovrane/base/secure_library_loading.h>

#include <string_view>

#include <kovrane/platform/library.h>

namespace {

// "LoadLibrarySecureW": a wide path in, a module handle out (null on failure).
using LoadLibrarySecureFunction = void* (*)(const char16_t* path);

LoadLibrarySecureFunction SecureLoader() {
  platform::ModuleHandle platformLibrary = platform::GetModuleHandle(u"PlxPlatform5.dll");
  if (platformLibrary == nullptr) return nullptr;
  return reinterpret_cast<LoadLibrarySecureFunction>(
      platform::GetProcAddress(platformLibrary, "LoadLibrarySecureW"));
}

}  // namespace

void* KvSecureLibraryLoading::Load(const WChar* path) {
  if (path == nullptr) return nullptr;
  try {
    // A null from secureLoad is final: the ordinary loader isn't tried after it.
    if (LoadLibrarySecureFunction secureLoad = SecureLoader()) return secureLoad(path);
    return platform::LoadLibrary(std::u16string_view(path));
  } catch (...) {
    // Callers see a throw as null too.
    return nullptr;
  }
}
