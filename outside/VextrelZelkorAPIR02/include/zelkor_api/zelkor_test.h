// Test controls of the stand-in SDK "VextrelZelkorAPIR02.dll": exports outside its 16 entry
// points, for tests only. Look them up by name in the loaded library, as the entry points.
// Thread-safe.
#pragma once

#include <cstdint>

#include "zelkor_api/zelkor_api.h"

extern "C" {

// The calls of the 16 entry points since the last clear, one line each in UTF-8:
//   <entry point> <arguments> -> <result>
// Handles and numbers in decimal (floats in their shortest form), texts in double quotes,
// buffers as "buf" or "null", no result for none. Valid until the next call of this function.
// The log keeps its first 1 MiB; later lines are dropped.
ZT_API const char* ztTestCallLog();
ZT_API void ztTestClearCallLog();
// Forces a failure until cleared: "open-fails" (ztOpenRMZ gives 0), "zero-points" (ztSceneInfo
// and ztCloudInfo report 0 points while queries still return the points); "" clears. 1, or 0 for
// an unknown name (nothing changes).
ZT_API int32_t ztTestSetFault(const char* fault);
// The number of queries not deleted yet.
ZT_API int32_t ztTestNumQueries();

}  // extern "C"
