// Plug-ins that the writer library must skip: built with NO_ENTRY it exports no "GetModule";
// otherwise its "GetModule" returns null. Built with ENTRY_DEPENDENCY it is no plug-in but a
// library whose "GetModule" returns a record without exporter, for a plug-in that links it and
// has no "GetModule" of its own.
#include <kovrane/exporter_interface/point_cloud_exporter.h>

#if defined(NO_ENTRY)
EXPORTER_PLUGIN_ENTRY int GetModuleVersion() { return 1; }
#elif defined(ENTRY_DEPENDENCY)
EXPORTER_PLUGIN_ENTRY ExporterModule* GetModule() {
  static ExporterModule record{u"DependencyModule", u"", nullptr};
  return &record;
}
#else
EXPORTER_PLUGIN_ENTRY ExporterModule* GetModule() { return nullptr; }
#endif
