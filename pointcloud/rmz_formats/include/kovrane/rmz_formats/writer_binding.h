// The functions of the writer library "RMZWriterR02.dll" that RMZFormatsR02 binds by name at
// Initialize (26 of its ztio exports, 23 required and 3 optional). Until a binding has run every
// pointer is null; a failed binding leaves the pointers bound before the missing one set.
//
// Codes are the writer's: 1 is success, any other value a failure code passed on unchanged.
#pragma once

#include <kovrane/rmz_writer/ztio.h>

namespace zt_formats {

// The bound functions in binding order, each with whether the binding needs it. Every pointer
// has the type of the function that ztio.h declares.
#define ZT_WRITER_FUNCTIONS(X)                                                                     \
  X(ztioSetExporter, true)                                                                         \
  X(ztioSetExporterByExtension, true) X(ztioGetExporter, true) X(ztioGetExporterByExtension, true) \
      X(ztioGetExporterFileExtension, true) X(ztioGetNumExporterPasses, true) X(ztioSetPass, true) \
          X(ztioGetPass, true) X(ztioSetEPSGCode, false) X(ztioGetEPSGCode, false)                 \
              X(ztioSetEPSGCodeFromWKT, false) X(ztioStartStreamW, true) X(ztioEndStream, true)    \
                  X(ztioDiscardStream, true) X(ztioAddGroupW, true) X(ztioAddCloudW, true)         \
                      X(ztioAddPoint, true) X(ztioAddNullPoint, true)                              \
                          X(ztioSetCompressionTolerance, true) X(ztioSetNormalQuality, true)       \
                              X(ztioBuildRMZFile, true) X(ztioSetProgressCallbackW, true)          \
                                  X(ztioGetLastErrorW, true) X(ztioSpatialFiltering, true)         \
                                      X(ztioSetUserMetaTagW, true) X(ztioSetMetaTagW, true)

struct WriterFunctions {
#define ZT_WRITER_MEMBER(function, required) decltype(&::function) function = nullptr;
  ZT_WRITER_FUNCTIONS(ZT_WRITER_MEMBER)
#undef ZT_WRITER_MEMBER
};

// The bound functions of the process.
const WriterFunctions& BoundWriter();

}  // namespace zt_formats
