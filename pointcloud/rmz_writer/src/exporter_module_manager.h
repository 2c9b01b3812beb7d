// The list of loaded exporter plug-ins of the writer library, and the search for their files.
#pragma once

#include <set>
#include <vector>

#include <kovrane/base/file_name.h>
#include <kovrane/exporter_interface/point_cloud_exporter.h>
#include <kovrane/platform/load_trust.h>

namespace rmz_writer {

// Appends to `found` the full path of every entry of `folder` whose name and extension match
// `pattern` (FileNamePattern::MatchesGlob), in the order of the folder listing; with `recursive`
// a sub-folder is searched the same way at once, before the next entry. A folder that its group
// or others may write (or that belongs to another user), or with such a folder above it up to
// the root or where its links lead, is not searched, and the reason goes to standard error once
// per process; so does an entry whose path is too long for a file name. A folder reached a
// second time (through a link) is not searched again.
void findFiles(const KvFileName& folder, const WChar* pattern, bool recursive,
               std::vector<KvFileName>& found);

// The loaded modules, in load order. The list only grows; plug-ins are never unloaded and their
// exporters never deleted.
class ExporterModuleManager {
 public:
  // What became of one plug-in file.
  enum LoadResult {
    kLoaded = 0,
    kLoadFailed = 2,   // the library did not load (or is not trusted)
    kNoEntry = 3,      // no export "GetModule"
    kNoModule = 4,     // "GetModule" returned null
    kCopyFailed = 5,   // the record could not be copied
    kTriedBefore = 6,  // the file (by identity) was tried before in this process
  };

  // 1 at once when a module is loaded already; else loads every "*.dll" found at any depth under
  // `folder` that was not tried before, and returns 1 when at least one loaded, else 2. Two
  // modules of one name or one extension are told on standard error, with the one that is used.
  int Initialize(const KvFileName& folder);
  // Loads one plug-in file and appends a copy of its record, with its path set to `path`. Each
  // file is tried once per process: it must be trusted (every folder from the root down to it,
  // and where its links lead) and be a whole library file (platform::CheckLibraryFile), else the
  // reason goes to standard error once. The file is named on standard error before it is loaded,
  // so that a plug-in that ends the process as it loads names itself.
  LoadResult LoadPlugin(const KvFileName& path);

  // The first module whose name equals `name` code unit for code unit, or null.
  const ExporterModule* Find(const WChar* name) const;
  const std::vector<ExporterModule>& modules() const { return m_modules; }

 private:
  // Tells, once each, the modules that share a name or an extension with an earlier one.
  void ReportDuplicates() const;

  std::vector<ExporterModule> m_modules;
  std::set<platform::FileIdentity> m_tried;
};

}  // namespace rmz_writer
