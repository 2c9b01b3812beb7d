// Loading a library the way the product line's libraries load their plug-ins and outside
// libraries: through the export "LoadLibrarySecureW" of the platform library "PlxPlatform5.dll"
// when that library is already loaded in the process and has that export, otherwise with the
// ordinary loader (KvGetProcAddress::LoadLibraryA). Thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <kovrane/base/types.h>

class KvSecureLibraryLoading {
 public:
  // The module handle of the loaded library `path`, or null when it cannot be loaded (an
  // exception raised by "LoadLibrarySecureW" counts as a failed load).
  static void* Load(const WChar* path);
};

namespace KovraneR0200 {
using ::KvSecureLibraryLoading;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
