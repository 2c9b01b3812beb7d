// The external-source graph: a database of the platform (PlxDb.h) that connectors fill with the
// sources of a set of master files (repositories, models, sheets, their attachments and the root
// sources of the synchronization configuration), and the subsets built from it. A subset
// ("ExternalSourceGraph.Subset", itself an external source) is one unit of conversion by one
// connector: a root source and the sources grouped with it.
//
// Building subsets (XsgSubset::MakeSubsetsFromRoot): the attachment graph below a root source is
// walked depth first, each source's attachments in id order; a source reached again (by another
// path or a cycle) is not walked again. A source whose repository gets no connector from the
// callback is left out with all below it; sheets are left for XsgSubset::PutSheetsIntoSubsets. The
// root starts a subset; below it a source starts a new subset when its connector differs from that
// of the subset it would join, or when its depth equals the nest level and its repository differs
// from its parent's; otherwise it joins the subset of its parent. The subsets an earlier call made
// from the same root are replaced.
//
// Sheets (XsgSubset::PutSheetsIntoSubsets): the subsets of sheets an earlier call made are
// replaced; then every sheet that is in no subset and whose repository
// gets a connector joins the first subset (lowest id) that holds a source attaching the sheet and
// has the same connector; otherwise it becomes the root of a subset of its own.
//
// The callback is asked once per repository and builder call, on the calling thread.
#pragma once

#include <cstdint>
#include <functional>

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>
#include "TesmoPlatformR02/PlxDb.h"

namespace ExternalSourceGraphClasses {
inline constexpr const char* kSubset = "ExternalSourceGraph.Subset";
inline constexpr const char* kSubsetGroupsSources = "ExternalSourceGraph.SubsetGroupsSources";
}  // namespace ExternalSourceGraphClasses

// Answers which connector converts a repository.
class IAssignConnectorToRepository {
 public:
  // connectorName = the connector for the repository of `source` (empty: none). 0 on success.
  virtual int AssignConnector(Utf8String& connectorName, const ExternalSource& source,
                              const RepositoryLink& repository) = 0;

 protected:
  virtual ~IAssignConnectorToRepository() = default;
};

struct ExternalSourceGraphDomain {
  // A new graph database at the path with its synchronization configuration, saved; null when
  // the platform is not initialised or the file cannot be made. The assets folder is not used.
  static RefCountedPtr<PlxDb> CreateDb(const KvFileName& path, const KvFileName& assetsDir);
  // Opens a graph database; null when it does not exist, cannot be opened or is no graph
  // database, or when the platform is not initialised. The assets folder may be null.
  static RefCountedPtr<PlxDb> OpenDb(const KvFileName& path, bool readonly,
                                     const KvFileName* assetsDir);
  // The database's synchronization configuration; null when it has none.
  static RefCountedCPtr<SynchronizationConfigLink> GetSynchronizationConfigLink(PlxDb& db);
};

class XsgSubset : public ExternalSource {
 public:
  struct SubsetBuilderParams {
    uint32_t m_nestLevel = 4294967295u;
    IAssignConnectorToRepository* m_assigner = nullptr;
    SubsetBuilderParams() = default;
    SubsetBuilderParams(uint32_t nestLevel, IAssignConnectorToRepository* assigner)
        : m_nestLevel(nestLevel), m_assigner(assigner) {}
  };

  // What a subset records about itself.
  struct Properties {
    Utf8String m_connector;
    // The root source of the MakeSubsetsFromRoot call that made it; 0 for the sheet pass.
    PlxElementId m_buildRoot = 0;
  };

  using ExternalSource::ExternalSource;

  Properties GetProperties() const;
  // The root source; null when it no longer exists.
  RefCountedCPtr<ExternalSource> GetRoot() const;
  // Calls `callback` for each source of the subset, by ascending id, while it answers true.
  void ForEachExternalSource(const std::function<bool(const ExternalSource&)>& callback) const;

  // See the top of this file. 0 on success; 0x8000 when the params have no callback or the
  // database could not be written.
  static int MakeSubsetsFromRoot(const ExternalSource& root, const SubsetBuilderParams& params);
  static int PutSheetsIntoSubsets(PlxDb& db, const SubsetBuilderParams& params);
};

struct TesmoBridge {
  // The file of a repository: its URL as a file name.
  static KvFileName GetRepositoryFilename(const RepositoryLink& repository);
};
