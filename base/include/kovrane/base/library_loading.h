// KvGetProcAddress: loading dynamic libraries, looking their exports up, unloading them, and the
// library search folder.
//
// A module handle and an export address are untyped pointers; null means none. A bare library
// name is looked for as the platform layer does it (an already loaded library of that base name,
// the library search folder, the program's folder, then the host's default search; never the
// current folder). Failures are reported only as null results; nothing is logged.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <kovrane/base/file_name.h>

class KvGetProcAddress {
 public:
  // Loads the library at `path` (or finds it, for a bare name). The module handle, or null.
  static void* LoadLibraryA(KvFileName const& path);
  // The address of the export `name` of `module`, or null when it has none.
  static void* GetProcAddress(void* module, const char* name);
  // Releases one load of `module`.
  static void UnloadLibrary(void* module);
  // Makes `folder` the library search folder (an empty name removes it) and puts the folder in
  // front of the process's PATH, every time it is called. PATH is the host's command search
  // list: the folder goes in in host form, followed by ":" when PATH held something (an unset
  // or empty PATH becomes the folder alone); an empty name, or one that names nothing on this
  // host, leaves PATH as it is. An empty entry would search the current folder, so none is ever
  // made. Process-wide and unguarded: call it from one thread.
  static void SetLibrarySearchPath(KvFileName const& folder);
};

namespace KovraneR0200 {
using ::KvGetProcAddress;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
