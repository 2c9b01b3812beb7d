// The ways KvStringUtilities::Stricmp compares ASCII text. The fastest one the processor has is
// chosen when the library is loaded; the benchmark and the tests choose each in turn.
#pragma once

#include <kovrane/platform/export.h>

// Exported for the tests and the benchmark of the paths, which link KovraneR02.dll.
namespace kvstricmp {

enum class Path {
  kAvx512,   // 32-byte blocks with AVX-512 byte masks
  kAvx2,     // 32-byte blocks with AVX2
  kSse2,     // 16-byte blocks with SSE2
  kGeneral,  // the general road (16-byte blocks that also look for non-ASCII bytes)
};

// The path chosen at load for this processor.
KOVRANE_EXPORT Path ChosenPath();

// Makes Stricmp use `path` from now on; false (nothing changes) when this processor or build
// lacks it. Not for use while other threads compare.
KOVRANE_EXPORT bool UsePath(Path path);

}  // namespace kvstricmp
