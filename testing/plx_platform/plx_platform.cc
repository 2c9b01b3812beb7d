// A stand-in "PlxPlatform5.dll" with the one export the writer library uses, "LoadLibrarySecureW"
// (a wide path in, a module handle out, null on failure). It loads through the ordinary loader and
// counts what it loaded, for the tests: PlxTestSecureLoadCount and PlxTestLastSecureLoad.
#include <string>

#include <kovrane/platform/library.h>

namespace {
int g_count = 0;
std::u16string g_last;
}  // namespace

extern "C" __attribute__((visibility("default"))) void* LoadLibrarySecureW(const char16_t* path) {
  if (path == nullptr) return nullptr;
  void* module = platform::LoadLibrary(path);
  if (module != nullptr) {
    ++g_count;
    g_last = path;
  }
  return module;
}

extern "C" __attribute__((visibility("default"))) int PlxTestSecureLoadCount() { return g_count; }

extern "C" __attribute__((visibility("default"))) const char16_t* PlxTestLastSecureLoad() {
  return g_last.c_str();
}
