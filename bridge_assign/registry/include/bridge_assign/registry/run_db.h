// The run's database: the fwk registry's SQLite file with the installed connectors, the connector
// assigned to each source document, document properties and recommendations. RunDb holds the
// connection, opens, validates, upgrades or creates the file, and offers the rows; it knows
// nothing of the registry class that the program shows to others.
//
// One object per run, used on one thread. Row operations do not save; the run saves at its end,
// except AssignFileToBridge and schema creation and upgrade, which save at once.
#pragma once

#include <cstdint>
#include <vector>

#include <kovrane/base/file_name.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>
#include <kovrane/platform/registry.h>
#include "KvSQLiteR02/KvSQLite.h"

// A connector name and an affinity (a TesmoBridgeAffinityLevel).
struct TesmoBridgeWithAffinity {
  WString bridgeName;
  int affinity = 0;
};

// The text fields of one DocumentProperties row; NULL columns read as empty text.
struct TesmoBridgeDocumentProperties {
  Utf8String docGuid;
  Utf8String webURN;
  Utf8String desktopURN;
  Utf8String attributesJSON;
  Utf8String spatialRootTransformJSON;
  Utf8String changeHistoryJSON;
};

// An installed connector's name and the two paths stored for it; all empty when it is not
// installed.
struct InstalledBridgeDefinition {
  WString name;
  KvFileName libraryPath;
  KvFileName assetsDir;
};

// The registry database's busy handler: waits one second per call, logging as it goes, and gives
// up after 601 waits.
class RegistryBusyHandler : public KvSQLite::BusyRetry {
 public:
  int OnBusy(int count) const override;
};

// The statement of db for sql from its statement cache; empty when it cannot be prepared.
RefCountedPtr<KvSQLite::CachedStatement> GetCachedStatementOrNull(const KvSQLite::Db& db,
                                                                  const char* sql);

// Reads the value `valueName` of the open key as text (UTF-16, up to its first null) into
// `value`, whatever its type. `value` is first set to `defaultValue`, which stays when the value
// is absent or longer than 4096 bytes. Returns the registry status (0 on success).
int32_t QueryRegistryString(WString& value, platform::RegistryKey key, const WChar* valueName,
                            const WChar* defaultValue);

// The library path and assets folder of the connector's sub-key of the Windows registry (each
// empty when absent); ERROR when the sub-key cannot be opened.
KovraneStatus ReadBridgeRegistryEntry(WString& libraryPath, WString& assetsDir,
                                      const WString& connectorName);

class RunDb {
 public:
  explicit RunDb(const KvFileName& path);
  // Saves the pending changes of a database still open, then closes it.
  ~RunDb();
  RunDb(const RunDb&) = delete;
  RunDb& operator=(const RunDb&) = delete;

  // folder, one separator, the repository name and ".fwk-registry.db". A repository name that
  // holds "\", "/", ":" or ".." would place the file elsewhere: it is refused with an error line
  // and the result is empty.
  static KvFileName MakeDbName(const KvFileName& folder, const Utf8String& repositoryName);
  // True when the repository name names a file in a folder (see MakeDbName).
  static bool IsPlainRepositoryName(const Utf8String& name);

  KvSQLite::Db& Connection() { return m_stateDb; }
  const KvSQLite::Db& Connection() const { return m_stateDb; }
  const KvFileName& Path() const { return m_stateFileName; }

  // Opens the database at the path, validating and upgrading it, or creates it.
  KvSQLite::DbResult OpenOrCreateStateDb();
  KvSQLite::DbResult UpgradeStateDb(const KvSQLite::ProfileVersion& storedVersion);

  // Assignments.
  KovraneStatus QueryFileAssignment(TesmoBridgeWithAffinity* assignment, const KvFileName& file);
  // The same for the file whose UTF-8 name is `path`.
  KovraneStatus QueryFileAssignment(TesmoBridgeWithAffinity* assignment, const Utf8String& path);
  bool IsFileAssignedToBridge(const KvFileName& file, const WChar* bridgeName);
  void QueryAllFilesAssignedToBridge(std::vector<KvFileName>& files, const WChar* bridgeName);
  KovraneStatus AssignFileToBridge(const KvFileName& file, const WChar* bridgeName,
                                   const KvSQLite::KvGuid* guid);
  KovraneStatus RemoveFileAssignment(const KvFileName& file);
  // Installed connectors: the library path of the named connector (empty when not installed);
  // *rowId gets its ROWID when found and is otherwise left as it was.
  KvFileName FindInstalledBridge(int64_t* rowId, const WChar* bridgeName);
  // The ROWID of the named connector's row alone; 0 when it is not installed.
  int64_t FindInstalledBridgeRowId(const WChar* bridgeName);
  InstalledBridgeDefinition GetBridgeDefinition(const Utf8String& bridgeName);
  // How many rows the run could not write (assignments, document properties, recommendations,
  // ties, reference attachments, connectors that do not disclose): each row operation that
  // leaves its result unreported counts its failures here.
  uint32_t FailedWrites() const { return m_failedWrites; }
  uint32_t& FailedWriteCount() { return m_failedWrites; }
  // Document properties.
  void EnsureDocumentProperties(const KvFileName& file, const KvSQLite::KvGuid* guid);
  // The same for `file` whose UTF-8 name `path` the caller made.
  void EnsureDocumentProperties(const KvFileName& file, const Utf8String& path,
                                const KvSQLite::KvGuid* guid);
  KovraneStatus GetDocumentProperties(TesmoBridgeDocumentProperties& props, const KvFileName& file);
  // GetDocumentProperties for the file whose UTF-8 name is `path`.
  KovraneStatus ReadDocumentProperties(TesmoBridgeDocumentProperties& props,
                                       const Utf8String& path);
  KovraneStatus GetDocumentPropertiesByGuid(TesmoBridgeDocumentProperties& props, KvFileName& file,
                                            const KvSQLite::KvGuid& guid);
  void SetDocumentProperties(const TesmoBridgeDocumentProperties& props, const KvFileName& file);
  // Recommendations: one row per name, in list order; the list is emptied.
  void WriteRecommendations(const KvFileName& file, std::vector<WString>& bridgeNames);

  // Connector discovery from the Windows registry: with no name, inserts every connector found;
  // with a name, updates the stored row of that one connector. The registry status when the
  // connectors' key cannot be opened, else 0.
  int DiscoverInstalledBridges(const WString* connectorName);
  // The stored connectors one of whose three paths is missing, in table order.
  std::vector<WString> BridgesWithMissingPaths();

 private:
  // A connector of a full discovery whose insert failed with `rc`: quiet when its row is stored
  // already; otherwise a warning naming the connector that holds its library path, or an error
  // (counted as a failed write) for any other failure.
  void NoteNotInstalled(const WString& name, const WString& libraryPath,
                        const WString& affinityPath, KvSQLite::DbResult rc);
  // Counts a DocumentProperties row of `file` that could not be written, with an error line.
  void NoteFailedPropertiesWrite(const KvFileName& file, KvSQLite::DbResult rc);

  KvSQLite::Db m_stateDb;
  RefCountedPtr<RegistryBusyHandler> m_busyRetry;
  KvFileName m_stateFileName;
  uint32_t m_failedWrites = 0;
};
