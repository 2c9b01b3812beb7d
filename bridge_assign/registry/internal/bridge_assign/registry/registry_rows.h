// Row rules the registry's roads share: the failed-row report, the assignment row, the installed
// connectors a host is started for, and the first installed connector of tied ones.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <kovrane/base/file_name.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include "KvSQLiteR02/KvSQLite.h"

class RunDb;

// Counts a row of the run that could not be written in `failedWrites` and logs the error line
// that names it (a format as RegistryLog takes).
void NoteFailedWrite(uint32_t& failedWrites, const char* format, ...);

// The statement that writes the document's assignment row, bound: an insert, or with `update`
// the update of its stored row. Empty when it cannot be prepared.
RefCountedPtr<KvSQLite::CachedStatement> BindAssignmentRow(const KvSQLite::Db& stateDb, bool update,
                                                           const KvFileName& document,
                                                           int64_t rowId, int affinity);
// The same for the document whose UTF-8 name is `path`.
RefCountedPtr<KvSQLite::CachedStatement> BindAssignmentRow(const KvSQLite::Db& stateDb, bool update,
                                                           const Utf8String& path, int64_t rowId,
                                                           int affinity);
// That statement stepped: its result, KV_SQLITE_ERROR when it cannot be prepared.
KvSQLite::DbResult WriteAssignmentRow(const KvSQLite::Db& stateDb, bool update,
                                      const KvFileName& document, int64_t rowId, int affinity);
KvSQLite::DbResult WriteAssignmentRow(const KvSQLite::Db& stateDb, bool update,
                                      const Utf8String& path, int64_t rowId, int affinity);

// An installed connector as a host is started for it.
struct HostedConnector {
  Utf8String name;
  KvFileName library;  // the affinity library when one is stored, else the connector library
  KvFileName storedAssetsDir;  // empty when none is stored
  bool isObrenicBased = false;
};
// The installed connectors that have a library, in the table's order.
std::vector<HostedConnector> ReadHostedConnectors(const KvSQLite::Db& stateDb);

// ReadHostedConnectors with a filter, for a reader that asks again and again: every read steps
// the table's rows anew, and the list is made again only when a column of theirs (or the filter)
// differs from the last read.
class HostedConnectorRows {
 public:
  // The installed connectors that have a library and that the filter (lower-case names; empty:
  // all) lets through, in the table's order. The list handed out stays as it is when a later
  // read makes a new one.
  std::shared_ptr<const std::vector<HostedConnector>> Read(const KvSQLite::Db& stateDb,
                                                           const std::set<Utf8String>& filter);

 private:
  struct Columns {
    std::string library;
    std::string affinityLibrary;
    std::string assetsDir;
    std::string name;
    int isObrenicBased = 0;
  };
  std::vector<Columns> m_rows;
  std::set<Utf8String> m_filter;
  std::shared_ptr<const std::vector<HostedConnector>> m_connectors;
};
// The stored assets folder, else the default one (empty, after an error line, when it cannot be
// formed).
KvFileName AssetsFolderOf(const HostedConnector& connector);

// The index of the first of `names`, in their order, that is installed, with its ROWID in rowId;
// -1, with rowId as it was, when none is.
int FirstInstalled(RunDb& registry, int64_t& rowId, const std::vector<WString>& names);
