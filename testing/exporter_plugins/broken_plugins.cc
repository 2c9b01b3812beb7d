// Plug-ins that the writer library must skip: built with NO_ENTRY it exports no "GetModule";
// otherwise its "GetModule" returns null.
#include "exporter_interface/point_cloud_exporter.h"

#ifdef NO_ENTRY
EXPORTER_PLUGIN_ENTRY int GetModuleVersion() { return 1; }
#else
EXPORTER_PLUGIN_ENTRY ExporterModule* GetModule() { return nullptr; }
#endif
