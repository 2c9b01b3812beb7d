// The RMZ reader: the file-type handler of RMZ scans ("rmz"), which reads them through the
// point-cloud SDK "VextrelZelkorAPIR02.dll". The SDK is loaded at run time and bound by its 16
// entry points; once bound it stays loaded for the life of the process.
//
// For each scan the handler opens the scan in the SDK (or uses the scene the SDK has open
// already), announces one cloud to the writer library with ztioAddCloudW, queries the points in
// blocks of at most kBlockPoints and passes each through the batch's points filter to ztioAddPoint
// or ztioAddNullPoint, reporting progress every feedback count points and honouring cancel. In
// batch mode 1 it also opens, ends and builds the scan's own output.
//
// The handler, its SDK binding and its points filter are process-wide: one read at a time.
#pragma once

#include <cstdint>

#include <kovrane/rmz_formats/conversion.h>
#include "zelkor_api/zelkor_api.h"

namespace zt_formats {

// The SDK binding: the module (null until bound), whether this library loaded it, and one
// pointer per entry point, in binding order.
struct ZelkorApi {
  void* module = nullptr;
  bool loadedHere = false;
#define ZT_FORMATS_ZELKOR_MEMBER(name) decltype(&::name) name = nullptr;
  ZT_ENTRY_POINTS(ZT_FORMATS_ZELKOR_MEMBER)
#undef ZT_FORMATS_ZELKOR_MEMBER
};

class RMZHandler : public FileTypeHandler {
 public:
  // Points per block of a query.
  static constexpr uint32_t kBlockPoints = 500000;

  RMZHandler();

  FormatID formatID() const override { return FormatIDRMZ; }
  // "rmz" or "RMZ" (no other mix of case).
  bool canHandle(const WChar* extension) const override;
  // Reads the scan into the writer library; true when every point was passed on. Loads the SDK
  // from the program's folder when it is not bound yet.
  bool read(ImportBatch* batch, ScanInfo* scan) override;

  // Binds the SDK unless it is bound: the module already loaded under the SDK's file name, else
  // the library `path` (null: "VextrelZelkorAPIR02.dll" in the program's folder). A failed
  // binding unloads what it loaded, so a later call starts again. ResultSuccess or ResultFailure.
  Result loadApi(const WChar* path);
  bool apiBound() const { return api_.module != nullptr; }

  // The handler of the process, registered by Initialize.
  static RMZHandler& Instance();

 private:
  void passPoint(double* xyz, uint8_t* rgb, int16_t intensity, uint8_t classification) const;

  ZelkorApi api_;
};

}  // namespace zt_formats
