// Exporters that do nothing, for measuring the cost of the writer library's forwarding:
//   QuietExporter.dll    module "QuietExporter", extension "zfa": addPoint returns 1 at once;
//   DefaultExporter.dll  (built with DEFAULTS_ONLY) module "DefaultExporter", extension "plx":
//                        every operation is the base default (1 with "No Error").
// Both leave a small file under the output name when a stream of pass 1 ends, as the driver
// lists only outputs that stand on disk.
#include <kovrane/exporter_interface/point_cloud_exporter.h>
#include "output_file.h"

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
  int addPoint(const double*, const uint8_t*, int16_t, const float*, uint8_t) override {
    return kSuccess;
  }
#endif
  int endStream() override {
    if (getPass() == 1) test_exporters::WriteOutputFile(getOutputPath(), "quiet\n");
    return PointCloudExporterBase::endStream();
  }
  const char16_t* getExporter() override { return kName; }
  const char16_t* getExporterFileExtension() override { return kExtension; }
};

}  // namespace

EXPORTER_PLUGIN_ENTRY ExporterModule* GetModule() {
  static ExporterModule record;
  return PublishNewExporter<QuietExporter>(record, kName);
}
