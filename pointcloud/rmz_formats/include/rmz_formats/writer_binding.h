// The functions of the writer library "RMZWriterR02.dll" that RMZFormatsR02 binds by name at
// Initialize (26 of its ztio exports, 23 required and 3 optional). Until a binding has run every
// pointer is null; a failed binding leaves the pointers bound before the missing one set.
//
// Codes are the writer's: 1 is success, any other value a failure code passed on unchanged.
#pragma once

#include <cstdint>

#include "base/types.h"

namespace zt_formats {

// The writer's progress callback: the fraction done, 0 to 1.
using ztioProgressCallback = void (*)(float fraction);

struct WriterFunctions {
  int (*ztioSetExporter)(const WChar* moduleName);
  const WChar* (*ztioSetExporterByExtension)(const WChar* extension);
  const WChar* (*ztioGetExporter)();
  const WChar* (*ztioGetExporterByExtension)(const WChar* extension);
  const WChar* (*ztioGetExporterFileExtension)();
  int (*ztioGetNumExporterPasses)();
  bool (*ztioSetPass)(int pass);
  int (*ztioGetPass)();
  bool (*ztioSetEPSGCode)(int code);                 // optional
  int (*ztioGetEPSGCode)();                          // optional
  int (*ztioSetEPSGCodeFromWKT)(const WChar* wkt);   // optional
  int (*ztioStartStreamW)(const WChar* outputPath);
  int (*ztioEndStream)();
  int (*ztioDiscardStream)();
  int (*ztioAddGroupW)(uint32_t groupFlags, const WChar* name);
  int (*ztioAddCloudW)(uint32_t cloudFlags, const WChar* name, const double* transform,
                       int32_t value1, uint32_t value2);
  int (*ztioAddPoint)(const double* xyz, const uint8_t* rgb, int16_t intensity,
                      const float* normal, uint8_t classification);
  int (*ztioAddNullPoint)();
  int (*ztioSetCompressionTolerance)(float tolerance);
  int (*ztioSetNormalQuality)(float quality);
  int (*ztioBuildRMZFile)();
  int (*ztioSetProgressCallbackW)(ztioProgressCallback callback);
  const WChar* (*ztioGetLastErrorW)();
  int (*ztioSpatialFiltering)(float spacing, uint32_t mode);
  int (*ztioSetUserMetaTagW)(const WChar* name, const WChar* value);
  int (*ztioSetMetaTagW)(const WChar* name, const WChar* value);
};

// The bound functions of the process.
const WriterFunctions& BoundWriter();

}  // namespace zt_formats
