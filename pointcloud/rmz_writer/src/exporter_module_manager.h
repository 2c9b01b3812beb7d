// The list of loaded exporter plug-ins of the writer library, and the search for their files.
#pragma once

#include <vector>

#include "base/file_name.h"
#include "exporter_interface/point_cloud_exporter.h"

namespace rmz_writer {

// Appends to `found` the full path of every entry of `folder` whose name and extension match
// `pattern` (FileNamePattern::MatchesGlob), in the order of the folder listing; with `recursive`
// a sub-folder is searched the same way at once, before the next entry. A folder that its group
// or others may write (or that belongs to another user) is not searched, and the reason goes to
// standard error once per process; a folder reached a second time (through a link) is not
// searched again.
void findFiles(const KvFileName& folder, const WChar* pattern, bool recursive,
               std::vector<KvFileName>& found);

// The loaded modules, in load order. The list only grows; plug-ins are never unloaded and their
// exporters never deleted.
class ExporterModuleManager {
 public:
  // What became of one plug-in file.
  enum LoadResult {
    kLoaded = 0,
    kLoadFailed = 2,  // the library did not load (or is not trusted)
    kNoEntry = 3,     // no export "GetModule"
    kNoModule = 4,    // "GetModule" returned null
    kCopyFailed = 5,  // the record could not be copied
  };

  // 1 at once when a module is loaded already; else loads every "*.dll" found at any depth under
  // `folder` and returns 1 when at least one loaded, else 2.
  int Initialize(const KvFileName& folder);
  // Loads one plug-in file and appends a copy of its record, with its path set to `path`.
  LoadResult LoadPlugin(const KvFileName& path);

  // The first module whose name equals `name` code unit for code unit, or null.
  const ExporterModule* Find(const WChar* name) const;
  const std::vector<ExporterModule>& modules() const { return m_modules; }

 private:
  std::vector<ExporterModule> m_modules;
};

}  // namespace rmz_writer
