// What a disclosure adds to the SQLite database its host writes into, so that the rows of a
// disclosure that failed (a host that crashed, ran out of time or exited with an error) can be
// taken out again before anything reads them.
//
// The database is opened only while no host writes into it: before the host starts (Take) and
// after it has ended (DropAddedRows). Hosts only add rows, so the rows of one disclosure are
// those whose row id lies above the largest of its table before it ran, and every row of a table
// it made. The wrapper's own property table ("kv_Prop", where a host records a schema upgrade)
// is left alone: an upgrade stays, as the schema changes it made do.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>
#include "KvSQLiteR02/KvSQLite.h"

class DisclosureCheckpoint {
 public:
  // Notes the largest row id of every table of the database at `path`. KV_SQLITE_OK, or the
  // error when the database cannot be opened or read, or holds a table whose name is not a plain
  // identifier (letters, digits, "_"); nothing is then noted.
  KvSQLite::DbResult Take(const KvFileName& path);
  bool IsTaken() const { return m_taken; }
  // Deletes, in one transaction, the rows added to the database at `path` since Take: in noted
  // tables those above the noted row id, in tables made since all rows. KV_SQLITE_OK, or the
  // error (nothing is then deleted); KV_SQLITE_MISUSE when no checkpoint was taken.
  KvSQLite::DbResult DropAddedRows(const KvFileName& path) const;

 private:
  // The largest row id of each table (0 for an empty one), by name.
  static KvSQLite::DbResult ReadTables(const KvSQLite::Db& db,
                                       std::map<std::string, int64_t>& tables);

  std::map<std::string, int64_t> m_tables;
  bool m_taken = false;
};

// After the disclosure of `document` by `connector` failed: takes the rows it added out of the
// database at `path`, with a TRACE line. False, after a FATAL line, when they cannot be taken
// out; false without a line when no checkpoint was taken (the database could not be read before
// the host ran, and the road's own open of it reports why; when that open succeeds all the same,
// LogUncheckedDisclosure says why the road cannot go on).
bool DropRowsOfFailedDisclosure(const DisclosureCheckpoint& checkpoint, const KvFileName& path,
                                const WString& connector, const KvFileName& document);
void LogUncheckedDisclosure(const KvFileName& path, const WString& connector,
                            const KvFileName& document);
