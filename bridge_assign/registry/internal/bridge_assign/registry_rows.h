// Row rules the registry's roads share: the failed-row report, the assignment row, the installed
// connectors a host is started for, and the first installed connector of tied ones.
#pragma once

#include <cstdint>
#include <vector>

#include "KvSQLiteR02/KvSQLite.h"
#include "base/file_name.h"
#include "base/refcounted.h"
#include "base/strings.h"

class TesmoBridgeRegistryBase;

// Counts a row of the run that could not be written in `failedWrites` and logs the error line
// that names it (a format as RegistryLog takes).
void NoteFailedWrite(uint32_t& failedWrites, const char* format, ...);

// The statement that writes the document's assignment row, bound: an insert, or with `update`
// the update of its stored row. Empty when it cannot be prepared.
RefCountedPtr<KvSQLite::CachedStatement> BindAssignmentRow(const KvSQLite::Db& stateDb, bool update,
                                                           const KvFileName& document,
                                                           int64_t rowId, int affinity);
// That statement stepped: its result, KV_SQLITE_ERROR when it cannot be prepared.
KvSQLite::DbResult WriteAssignmentRow(const KvSQLite::Db& stateDb, bool update,
                                      const KvFileName& document, int64_t rowId, int affinity);

// An installed connector as a host is started for it.
struct HostedConnector {
  Utf8String name;
  KvFileName library;  // the affinity library when one is stored, else the connector library
  KvFileName storedAssetsDir;  // empty when none is stored
  bool isObrenicBased = false;
};
// The installed connectors that have a library, in the table's order.
std::vector<HostedConnector> ReadHostedConnectors(const KvSQLite::Db& stateDb);
// The stored assets folder, else the default one (empty, after an error line, when it cannot be
// formed).
KvFileName AssetsFolderOf(const HostedConnector& connector);

// The index of the first of `names`, in their order, that is installed, with its ROWID in rowId;
// -1, with rowId as it was, when none is.
int FirstInstalled(TesmoBridgeRegistryBase& registry, int64_t& rowId,
                   const std::vector<WString>& names);
