/*
 * Records how far each table of a database had grown, and later deletes the rows added beyond that
 * point. Take stores the largest rowid of each table, and DropAddedRows reads the tables again and
 * removes rows with a higher rowid. Both open the database by path and close it before returning,
 * so the checkpoint itself holds no connection. The two free functions at the end turn the outcome
 * into log lines that name the database, the connector and the document.
 */
#include "bridge_assign/registry/disclosure_checkpoint.h"

#include "bridge_assign/registry/registry_services.h"

using namespace KvSQLite;

namespace {

// The wrapper's property table: a host's schema upgrade is recorded there.
constexpr const char* kPropertyTable = "kv_Prop";

// Accepts ASCII letters, digits and underscores, with no digit in front: "Parts_2" passes, while
// "2Parts", "a-b" and an empty name fail.
bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

DbResult Open(Db& db, const KvFileName& path) {
  return db.OpenKvSQLiteDb(path.GetNameUtf8().c_str(), Db::OpenParams(Db::OpenMode::ReadWrite));
}

}  // namespace

// Works in two passes: the names go into the map first, then each gets its largest rowid. A
// failure can leave the map half filled, so callers pass a local map and use it only on
// KV_SQLITE_OK.
DbResult DisclosureCheckpoint::ReadTables(const Db& db, std::map<std::string, int64_t>& tables) {
  Statement names;
  DbResult rc = names.Prepare(db,
                              "SELECT name FROM sqlite_master WHERE type='table' AND "
                              "substr(name,1,7) != 'sqlite_' AND name != ?");
  if (rc != KV_SQLITE_OK) return rc;
  names.Bind(Utf8String(kPropertyTable));
  while ((rc = names.Step()) == KV_SQLITE_ROW) tables[names.GetValueText(0)] = 0;
  // Any end other than KV_SQLITE_DONE means the list is incomplete. A table missing from a
  // checkpoint would later count as new and lose all its rows.
  if (rc != KV_SQLITE_DONE) return rc;
  for (auto& [name, maxRowId] : tables) {
    // Table names cannot be bound; only plain identifiers are written into the statement.
    if (!IsPlainIdentifier(name)) return KV_SQLITE_ERROR;
    Statement largest;
    rc = largest.Prepare(db, ("SELECT max(rowid) FROM \"" + name + "\"").c_str());
    if (rc != KV_SQLITE_OK) return rc;
    rc = largest.Step();
    if (rc != KV_SQLITE_ROW) return rc;
    // max() over an empty table still yields one row, holding NULL, which is noted as 0.
    maxRowId = largest.IsColumnNull(0) ? 0 : largest.GetValueInt64(0);
  }
  return KV_SQLITE_OK;
}

// The old checkpoint is discarded first, so after a failed Take the object counts as not taken and
// DropAddedRows answers KV_SQLITE_MISUSE.
DbResult DisclosureCheckpoint::Take(const KvFileName& path) {
  m_tables.clear();
  m_taken = false;
  Db db;
  DbResult rc = Open(db, path);
  std::map<std::string, int64_t> tables;
  if (rc == KV_SQLITE_OK) rc = ReadTables(db, tables);
  db.CloseDb();
  if (rc != KV_SQLITE_OK) return rc;
  m_tables = std::move(tables);
  m_taken = true;
  return KV_SQLITE_OK;
}

DbResult DisclosureCheckpoint::DropAddedRows(const KvFileName& path) const {
  if (!m_taken) return KV_SQLITE_MISUSE;
  Db db;
  // Opening rolls back what a host left half written.
  DbResult rc = Open(db, path);
  std::map<std::string, int64_t> tables;
  if (rc == KV_SQLITE_OK) rc = ReadTables(db, tables);
  for (auto table = tables.begin(); rc == KV_SQLITE_OK && table != tables.end(); ++table) {
    const auto noted = m_tables.find(table->first);
    // With 40 noted and 43 found, rows 41 to 43 go. A table created since the checkpoint has no
    // entry, so it keeps 0: it is emptied but not dropped.
    const int64_t keep = noted == m_tables.end() ? 0 : noted->second;
    if (table->second <= keep) continue;
    Statement drop;
    rc = drop.Prepare(db, ("DELETE FROM \"" + table->first + "\" WHERE rowid > ?").c_str());
    if (rc == KV_SQLITE_OK) rc = drop.Bind(keep);
    if (rc == KV_SQLITE_OK) rc = drop.Step();
    // A finished DELETE reports KV_SQLITE_DONE, while the loop and the save below go on only with
    // KV_SQLITE_OK.
    if (rc == KV_SQLITE_DONE) rc = KV_SQLITE_OK;
  }
  if (rc == KV_SQLITE_OK) rc = db.SaveChanges();
  // The deletions are saved together or abandoned together. The database may not be open here,
  // since a failed Open also arrives at this point.
  if (rc != KV_SQLITE_OK && db.IsDbOpen()) db.AbandonChanges();
  db.CloseDb();
  return rc;
}

// Returns true only when the added rows were deleted and saved. A checkpoint that was not taken
// gives false without a log line; LogUncheckedDisclosure has the message for that case.
bool DropRowsOfFailedDisclosure(const DisclosureCheckpoint& checkpoint, const KvFileName& path,
                                const WString& connector, const KvFileName& document) {
  if (!checkpoint.IsTaken()) return false;
  const DbResult rc = checkpoint.DropAddedRows(path);
  if (rc == KV_SQLITE_OK) {
    RegistryLog(RegistryLogSeverity::TRACE,
                "%ls - what %ls disclosed of %ls before it failed is left out", path.c_str(),
                connector.c_str(), document.c_str());
    return true;
  }
  RegistryLog(
      RegistryLogSeverity::FATAL,
      "%ls - what %ls disclosed of %ls before it failed cannot be taken out of this database (%s)",
      path.c_str(), connector.c_str(), document.c_str(), Db::InterpretDbResult(rc).c_str());
  return false;
}

void LogUncheckedDisclosure(const KvFileName& path, const WString& connector,
                            const KvFileName& document) {
  RegistryLog(
      RegistryLogSeverity::FATAL,
      "%ls - what %ls disclosed of %ls before it failed cannot be told apart: the database could "
      "not be read before the disclosure",
      path.c_str(), connector.c_str(), document.c_str());
}
