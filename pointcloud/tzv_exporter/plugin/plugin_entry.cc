// The entry of "PointCloudExporterKovraneTZVR02.dll": GetModule, its one export. Every call makes
// a new exporter and puts it into the plug-in's one module record; earlier exporters stay alive.
// (A Windows build also has the library entry, which only turns off thread notifications; a
// shared object needs none.)
#include "exporter_kovrane_tzv.h"

EXPORTER_PLUGIN_ENTRY ExporterModule* GetModule() {
  static ExporterModule record;
  return PublishNewExporter<halvorn_pointcloud_format_tzv::ExporterKovraneTZV>(
      record, halvorn_pointcloud_format_tzv::ExporterKovraneTZV::kModuleName);
}
