// Row operations of the registry: assignments, installed connectors, document properties and
// recommendations.

#include <optional>

#include <kovrane/base/string_utilities.h>
#include "bridge_assign/registry/registry_rows.h"
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/registry/run_db.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

constexpr KovraneStatus kOk = KovraneStatus::SUCCESS;
constexpr KovraneStatus kError = KovraneStatus::ERROR;

}  // namespace

// ---- Assignments

KovraneStatus RunDb::QueryFileAssignment(TesmoBridgeWithAffinity* assignment,
                                         const KvFileName& file) {
  return QueryFileAssignment(assignment, file.GetNameUtf8());
}

// The join needs both rows, so an assignment whose Bridge matches no installed row counts as none.
// kError stands for "no assignment" as well as for a statement that cannot be prepared. With a
// null `assignment` the call is a plain existence test.
KovraneStatus RunDb::QueryFileAssignment(TesmoBridgeWithAffinity* assignment,
                                         const Utf8String& path) {
  auto stmt = GetCachedStatementOrNull(
      m_stateDb,
      "SELECT b.Name, a.Affinity FROM fwk_BridgeAssignments a, fwk_InstalledBridges b WHERE "
      "(a.SourceFile=?) AND (b.ROWID = a.Bridge)");
  if (!stmt) return kError;
  stmt->Bind(path);
  if (stmt->Step() != KV_SQLITE_ROW) return kError;
  if (assignment != nullptr) {
    assignment->bridgeName = Widen(stmt->GetValueText(0));
    assignment->affinity = stmt->GetValueInt(1);
  }
  return kOk;
}

// Here too a statement that cannot be prepared looks the same as "not assigned".
bool RunDb::IsFileAssignedToBridge(const KvFileName& file, const WChar* bridgeName) {
  auto stmt = GetCachedStatementOrNull(
      m_stateDb,
      "SELECT b.ROWID BridgeLibraryPath FROM fwk_BridgeAssignments a, fwk_InstalledBridges b WHERE "
      "(b.ROWID = a.Bridge) AND (a.SourceFile=?) AND (b.Name=?)");
  if (!stmt) return false;
  stmt->Bind(file.GetNameUtf8(), ToUtf8(bridgeName));
  return stmt->Step() == KV_SQLITE_ROW;
}

// Appends to `files` without clearing it, so entries already there stay in front. If the statement
// cannot be prepared, the vector is left as it was.
void RunDb::QueryAllFilesAssignedToBridge(std::vector<KvFileName>& files, const WChar* bridgeName) {
  auto stmt =
      GetCachedStatementOrNull(m_stateDb,
                               "SELECT a.SourceFile FROM fwk_BridgeAssignments a, "
                               "fwk_InstalledBridges b WHERE (b.ROWID = a.Bridge) AND (b.Name=?)");
  if (!stmt) return;
  stmt->Bind(ToUtf8(bridgeName));
  while (stmt->Step() == KV_SQLITE_ROW) {
    KvFileName file;
    file.SetNameUtf8(stmt->GetValueText(0));
    files.push_back(file);
  }
}

// Refuses a file that already has an assignment, looks up the rowid of the bridge, inserts the
// assignment, makes sure the document has a properties row and saves. To move a file to another
// bridge, RemoveFileAssignment has to come first.
KovraneStatus RunDb::AssignFileToBridge(const KvFileName& file, const WChar* bridgeName,
                                        const KvGuid* guid) {
  // A null name becomes empty text, because the name is both looked up and printed with %ls below.
  const WChar* name = bridgeName != nullptr ? bridgeName : u"";
  {
    // The block limits the life of this statement, so its reference is released before the insert
    // begins.
    auto assigned = GetCachedStatementOrNull(
        m_stateDb,
        "SELECT b.ROWID BridgeLibraryPath FROM fwk_BridgeAssignments a, fwk_InstalledBridges b "
        "WHERE (b.ROWID = a.Bridge) AND (a.SourceFile=?)");
    if (assigned) {
      assigned->Bind(file.GetNameUtf8());
      if (assigned->Step() == KV_SQLITE_ROW) {
        RegistryLog(Severity::ERROR,
                    "File %ls cannot be assigned to %ls . Since it already has an assignment",
                    file.c_str(), name);
        return kError;
      }
    }
  }
  // FindInstalledBridgeRowId reports a missing bridge as 0, so 0 must not reach the insert as a
  // Bridge value.
  const int64_t rowId = FindInstalledBridgeRowId(name);
  if (rowId == 0) {
    RegistryLog(Severity::ERROR, "Bridge %ls cannot be found in the list of installed bridges.",
                name);
    return kError;
  }
  auto insert = BindAssignmentRow(m_stateDb, false, file, rowId, 4);
  if (!insert) {
    RegistryLog(Severity::ERROR, "%ls - incompatible schema", m_stateFileName.c_str());
    return kError;
  }
  if (insert->Step() != KV_SQLITE_DONE) {
    RegistryLog(Severity::ERROR,
                "File %ls cannot be assigned to %ls . Error inserting into the database",
                file.c_str(), name);
    return kError;
  }
  // Releases the insert statement before the properties are written and the changes are saved.
  insert = nullptr;
  RegistryLog(Severity::TRACE, "File %ls assigned to %ls .", file.c_str(), name);
  // A failure to write the properties is noted in m_failedWrites and does not change the result:
  // the assignment still stands and kOk is returned.
  EnsureDocumentProperties(file, guid);
  m_stateDb.SaveChanges();
  return kOk;
}

// Deletes the properties row first, then the assignment. A DELETE that matches nothing also ends
// with KV_SQLITE_DONE, so a file without either row gives kOk. Nothing is saved here, unlike in
// AssignFileToBridge: the deletions stay pending until a later SaveChanges, at the latest the one
// in the destructor.
KovraneStatus RunDb::RemoveFileAssignment(const KvFileName& file) {
  const Utf8String path = file.GetNameUtf8();
  auto properties =
      GetCachedStatementOrNull(m_stateDb, "DELETE FROM DocumentProperties WHERE (LocalFilePath=?)");
  if (!properties) return kError;
  properties->Bind(path);
  if (properties->Step() != KV_SQLITE_DONE) return kError;
  auto assignment = GetCachedStatementOrNull(
      m_stateDb, "DELETE FROM fwk_BridgeAssignments WHERE (SourceFile = ?)");
  if (!assignment) return kError;
  assignment->Bind(path);
  return assignment->Step() == KV_SQLITE_DONE ? kOk : kError;
}

// ---- Installed connectors

KvFileName RunDb::FindInstalledBridge(int64_t* rowId, const WChar* bridgeName) {
  // Stays empty unless a row is found, which is how callers recognise a missing bridge. `rowId` is
  // written only on a match, so a caller that reads it regardless must set it beforehand.
  KvFileName libraryPath;
  auto stmt = GetCachedStatementOrNull(
      m_stateDb, "SELECT ROWID, BridgeLibraryPath FROM fwk_InstalledBridges WHERE Name=?");
  if (!stmt) return libraryPath;
  stmt->Bind(ToUtf8(bridgeName));
  if (stmt->Step() != KV_SQLITE_ROW) return libraryPath;
  if (rowId != nullptr) *rowId = stmt->GetValueInt64(0);
  libraryPath.SetNameUtf8(stmt->GetValueText(1));
  return libraryPath;
}

// Returns 0 when the bridge is missing or the statement cannot be prepared. This works as a marker
// because SQLite numbers rows from 1 unless told otherwise.
int64_t RunDb::FindInstalledBridgeRowId(const WChar* bridgeName) {
  auto stmt =
      GetCachedStatementOrNull(m_stateDb, "SELECT ROWID FROM fwk_InstalledBridges WHERE Name=?");
  if (!stmt) return 0;
  stmt->Bind(ToUtf8(bridgeName));
  return stmt->Step() == KV_SQLITE_ROW ? stmt->GetValueInt64(0) : 0;
}

// Uses a statement of its own instead of a cached one. The fields are filled only when a row
// matches; otherwise the definition is returned as it was constructed.
InstalledBridgeDefinition RunDb::GetBridgeDefinition(const Utf8String& bridgeName) {
  InstalledBridgeDefinition definition;
  Statement stmt;
  if (stmt.Prepare(
          m_stateDb,
          "select BridgeLibraryPath, BridgeAssetsDir from fwk_InstalledBridges WHERE Name=?") !=
      KV_SQLITE_OK)
    return definition;
  stmt.Bind(bridgeName);
  if (stmt.Step() == KV_SQLITE_ROW) {
    definition.name = Widen(bridgeName.c_str());
    definition.libraryPath.SetNameUtf8(stmt.GetValueText(0));
    definition.assetsDir.SetNameUtf8(stmt.GetValueText(1));
  }
  stmt.Finalize();
  return definition;
}

// ---- Document properties

void RunDb::EnsureDocumentProperties(const KvFileName& file, const KvGuid* guid) {
  if (file.empty()) return;  // a document without a path has no row
  EnsureDocumentProperties(file, file.GetNameUtf8(), guid);
}

// Adds a row only where none exists: a stored row is left untouched, even when `guid` differs from
// the one in it. SetDocumentProperties is the method that overwrites.
void RunDb::EnsureDocumentProperties(const KvFileName& file, const Utf8String& path,
                                     const KvGuid* guid) {
  if (file.empty()) return;
  TesmoBridgeDocumentProperties existing;
  if (ReadDocumentProperties(existing, path) == kOk) return;
  // Only the path and the guid are bound; the other four listed columns start as empty text.
  // ChangeHistoryJSON is not listed and so gets the default of its column.
  auto stmt = GetCachedStatementOrNull(m_stateDb,
                                       "INSERT INTO DocumentProperties "
                                       "(LocalFilePath,DocGuid,DesktopURN,WebURN,AttributesJSON,"
                                       "SpatialRootTransformJSON) VALUES(?,?,'', '', '', '')");
  if (!stmt) {
    NoteFailedPropertiesWrite(file, KV_SQLITE_ERROR);
    return;
  }
  // The text stays unset when the pointer is null or when either m_guid[0] or m_guid[1] is zero,
  // so both parts must be non-zero for a guid to be stored.
  std::optional<Utf8String> guidText;
  if (guid != nullptr && guid->m_guid[0] != 0 && guid->m_guid[1] != 0)
    guidText = guid->ToString();
  else
    RegistryLog(Severity::TRACE, "no guid for %ls", file.c_str());
  stmt->Bind(path, guidText);
  const DbResult rc = stmt->Step();
  stmt = nullptr;
  // A clash with a row that another run wrote meanwhile leaves the table as it was, and the
  // document has its row.
  if (rc != KV_SQLITE_DONE && ReadDocumentProperties(existing, path) != kOk)
    NoteFailedPropertiesWrite(file, rc);
}

// Writes the complete row from `props`, so fields left empty there replace stored values. To
// change one field, read the row with GetDocumentProperties, alter it and pass the whole back. The
// change is not saved here.
void RunDb::SetDocumentProperties(const TesmoBridgeDocumentProperties& props,
                                  const KvFileName& file) {
  // The change history is stored with the rest, so that replacing a row keeps it. An empty guid
  // is stored as NULL: the column is unique, and empty text would make one document's row
  // replace another's.
  auto stmt = GetCachedStatementOrNull(
      m_stateDb,
      "INSERT OR REPLACE INTO DocumentProperties "
      "(LocalFilePath,DocGuid,DesktopURN,WebURN,AttributesJSON,SpatialRootTransformJSON,"
      "ChangeHistoryJSON) VALUES(?,?,?, ?, ?, ?, ?)");
  if (!stmt) {
    NoteFailedPropertiesWrite(file, KV_SQLITE_ERROR);
    return;
  }
  // The values are bound by position and must keep the order of the column list above.
  stmt->Bind(file.GetNameUtf8(), Statement::TextOrNull{props.docGuid}, props.desktopURN,
             props.webURN, props.attributesJSON, props.spatialRootTransformJSON,
             props.changeHistoryJSON);
  const DbResult rc = stmt->Step();
  if (rc != KV_SQLITE_DONE) NoteFailedPropertiesWrite(file, rc);
}

// Both writers of document properties return void, so their failures are passed on here, together
// with m_failedWrites, instead of through a result.
void RunDb::NoteFailedPropertiesWrite(const KvFileName& file, DbResult rc) {
  NoteFailedWrite(m_failedWrites, "%ls - the document properties could not be written: %s",
                  file.c_str(), Db::InterpretDbResult(rc).c_str());
}

KovraneStatus RunDb::GetDocumentProperties(TesmoBridgeDocumentProperties& props,
                                           const KvFileName& file) {
  return ReadDocumentProperties(props, file.GetNameUtf8());
}

// `props` is changed only when a row is found; on kError it keeps its former contents. The column
// numbers below follow the order of the SELECT list. EnsureDocumentProperties relies on this
// method both to find an existing row and to check again after a failed insert.
KovraneStatus RunDb::ReadDocumentProperties(TesmoBridgeDocumentProperties& props,
                                            const Utf8String& path) {
  // Without the table the statement cannot be prepared.
  auto stmt = GetCachedStatementOrNull(
      m_stateDb,
      "SELECT docGuid, DesktopURN, WebURN, AttributesJSON, SpatialRootTransformJSON, "
      "ChangeHistoryJSON FROM DocumentProperties WHERE (LocalFilePath=?)");
  if (!stmt) return kError;
  stmt->Bind(path);
  if (stmt->Step() != KV_SQLITE_ROW) return kError;
  props.docGuid = stmt->GetValueText(0);
  props.desktopURN = stmt->GetValueText(1);
  props.webURN = stmt->GetValueText(2);
  props.attributesJSON = stmt->GetValueText(3);
  props.spatialRootTransformJSON = stmt->GetValueText(4);
  props.changeHistoryJSON = stmt->GetValueText(5);
  return kOk;
}

// The reverse lookup: finds the path and properties that belong to a guid. `props` and `file` are
// left alone when nothing matches.
KovraneStatus RunDb::GetDocumentPropertiesByGuid(TesmoBridgeDocumentProperties& props,
                                                 KvFileName& file, const KvGuid& guid) {
  if (!m_stateDb.TableExists("DocumentProperties")) return kError;
  auto stmt = GetCachedStatementOrNull(
      m_stateDb,
      "SELECT LocalFilePath, DesktopURN, WebURN, AttributesJSON, SpatialRootTransformJSON, "
      "ChangeHistoryJSON FROM DocumentProperties WHERE (docGuid=?)");
  if (!stmt) return kError;
  Utf8String guidText = guid.ToString();
  // The search uses the lower-case form of the guid text, while props.docGuid below receives the
  // text just as ToString() gives it.
  stmt->Bind(ToLowerUtf8(guidText));
  if (stmt->Step() != KV_SQLITE_ROW) return kError;
  props.docGuid = guid.ToString();
  file.SetNameUtf8(stmt->GetValueText(0));
  props.desktopURN = stmt->GetValueText(1);
  props.webURN = stmt->GetValueText(2);
  props.attributesJSON = stmt->GetValueText(3);
  props.spatialRootTransformJSON = stmt->GetValueText(4);
  props.changeHistoryJSON = stmt->GetValueText(5);
  return kOk;
}

// ---- Recommendations

void RunDb::WriteRecommendations(const KvFileName& file, std::vector<WString>& bridgeNames) {
  // The names are moved out before anything else, so the caller's vector is empty afterwards in
  // every case, even when the table does not exist or an insert fails. A repeated call with the
  // same vector therefore writes nothing twice.
  std::vector<WString> names;
  names.swap(bridgeNames);
  if (names.empty() || !m_stateDb.TableExists("Recommendations")) return;
  const Utf8String path = file.GetNameUtf8();
  for (const WString& name : names) {
    auto stmt = GetCachedStatementOrNull(
        m_stateDb, "INSERT INTO Recommendations (LocalFilePath,Bridge) VALUES(?,?)");
    // Starts as an error, so that a statement that could not be prepared is noted in the same way
    // as a failed insert. Either way the loop goes on with the next name.
    DbResult rc = KV_SQLITE_ERROR;
    if (stmt) {
      stmt->Bind(path, ToUtf8(name.c_str()));
      rc = stmt->Step();
    }
    if (rc != KV_SQLITE_DONE)
      NoteFailedWrite(m_failedWrites, "Insert recommendation %ls -> %ls failed with %lx",
                      name.c_str(), file.c_str(), static_cast<long>(rc));
  }
}
