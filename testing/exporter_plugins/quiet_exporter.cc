// Exporters that do nothing, for measuring the cost of the writer library's forwarding:
//   QuietExporter.dll    module "QuietExporter", extension "zfa": addPoint returns 1 at once;
//   DefaultExporter.dll  (built with DEFAULTS_ONLY) module "DefaultExporter", extension "plx":
//                        every operation is the base default (1 with "No Error").
#include "exporter_interface/point_cloud_exporter.h"

namespace {

#ifdef DEFAULTS_ONLY
constexpr const char16_t* kName = u"DefaultExporter";
constexpr const char16_t* kExtension = u"plx";
#else
constexpr const char16_t* kName = u"QuietExporter";
constexpr const char16_t* kExtension = u"zfa";
#endif

class QuietExporter : public PointCloudExporterBase {
 public:
#ifndef DEFAULTS_ONLY
  int addPoint(const double*, const uint8_t*, int16_t, const float*, uint8_t) override { return kSuccess; }
#endif
  const char16_t* getExporter() override { return kName; }
  const char16_t* getExporterFileExtension() override { return kExtension; }
};

}  // namespace

EXPORTER_PLUGIN_ENTRY ExporterModule* GetModule() {
  static ExporterModule record;
  return PublishNewExporter<QuietExporter>(record, kName);
}
