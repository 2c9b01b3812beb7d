// Loading provider libraries by module name.
#pragma once

#include <kovrane/base/types.h>

namespace KovraneR0200 {
namespace NativeLogging {

// The address of the export `exportName` of the library `moduleName`, which is looked for by the
// ordinary search, then in the folder of the module holding this code, then in the program's
// folder; null when no library loads or it lacks the export. The library is never unloaded.
void* GetProviderLibraryFunction(const WChar* moduleName, const char* exportName);

}  // namespace NativeLogging
}  // namespace KovraneR0200
