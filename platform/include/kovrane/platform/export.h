// What KovraneR02.dll exports. The library is built with hidden visibility: only what its public
// headers declare between KOVRANE_EXPORTS_BEGIN and KOVRANE_EXPORTS_END, or mark KOVRANE_EXPORT,
// is reachable from other modules, and the library binds calls of its own functions to itself,
// so that no function a host program defines can take the place of one of the library's.
#pragma once

#define KOVRANE_EXPORT __attribute__((visibility("default")))
#define KOVRANE_EXPORTS_BEGIN _Pragma("GCC visibility push(default)")
#define KOVRANE_EXPORTS_END _Pragma("GCC visibility pop")
