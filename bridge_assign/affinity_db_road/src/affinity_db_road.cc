// The affinity-database road: every installed connector discloses the input document and its
// references into the affinity database, each in a host of its own; then document properties,
// equal affinities, assignments, the reference graph and, on request, subtree assignments are
// written into the registry database.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kovrane/base/file_system.h>
#include <kovrane/base/string_utilities.h>
#include "bridge_assign/affinity_db/affinity_db.h"
#include "bridge_assign/affinity_db/affinity_json.h"
#include "bridge_assign/affinity_db_road/affinity_db_road.h"
#include "bridge_assign/affinity_db_road/subtrees.h"
#include "bridge_assign/registry/disclosure_checkpoint.h"
#include "bridge_assign/registry/registry_rows.h"
#include "bridge_assign/registry/registry_schema.h"
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/registry/room_status.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

constexpr KovraneStatus kOk = KovraneStatus::SUCCESS;

// The subtree rows of one run: written inside one savepoint of the run's write transaction, so
// that a failure takes back every row of the run and leaves what an earlier run wrote.
class SubtreeSavepoint {
 public:
  explicit SubtreeSavepoint(Db& db) : m_db(db) {
    // A savepoint outside a transaction would commit on release; the run saves once at its end.
    if (sqlite3_get_autocommit(m_db.GetSqlDb()) != 0) m_result = m_db.ExecuteSql("BEGIN IMMEDIATE");
    if (m_result == KV_SQLITE_OK) m_result = m_db.ExecuteSql("SAVEPOINT SubTreeAssignments");
    m_open = m_result == KV_SQLITE_OK;
  }
  ~SubtreeSavepoint() {
    if (m_open) m_db.ExecuteSql("ROLLBACK TO SubTreeAssignments; RELEASE SubTreeAssignments");
  }
  DbResult Result() const { return m_result; }
  DbResult Release() {
    const DbResult rc = m_db.ExecuteSql("RELEASE SubTreeAssignments");
    if (rc == KV_SQLITE_OK) m_open = false;
    return rc;
  }

 private:
  Db& m_db;
  DbResult m_result = KV_SQLITE_OK;
  bool m_open = false;
};

// Logs every affinity whose level is no whole number, or one that does not fit an affinity (32
// bits); the choice leaves such rows out.
void LogAffinitiesWithoutLevel(TesmoBridgeAffinityDb& db) {
  auto stmt = GetCachedStatementOrNull(
      db.GetDb(),
      "select f.filename, b.name, quote(a.level), typeof(a.level) = 'integer' from Affinity a, "
      "File f, Bridge b "
      "where a.file = f.id and a.bridge = b.id and (typeof(a.level) != 'integer' or "
      "a.level not between -2147483648 and 2147483647)");
  while (stmt && stmt->Step() == KV_SQLITE_ROW) {
    RegistryLog(Severity::ERROR,
                "\"%s\" - the affinity of %s has the level %s, which is %s: skipped",
                stmt->GetValueText(0), stmt->GetValueText(1), stmt->GetValueText(2),
                stmt->GetValueInt(3) != 0 ? "out of the range of an affinity" : "no whole number");
  }
}

// Whether every connector parameter text can be read into a subset: false, after an ERROR line
// for each, when one nests too deep for JSON to be read. Text that is no JSON at all stays
// usable; its subsets get null parameters.
bool AffinityParametersReadable(TesmoBridgeAffinityDb& db) {
  bool readable = true;
  auto stmt = GetCachedStatementOrNull(
      db.GetDb(),
      "select f.filename, b.name, a.JsonData from Affinity a, File f, Bridge b "
      "where a.file = f.id and a.bridge = b.id and a.JsonData is not null");
  while (stmt && stmt->Step() == KV_SQLITE_ROW) {
    Json::Value value;
    std::string error;
    if (TesmoBridgeJson::ParseJson(stmt->GetValueText(2), value, &error) !=
        TesmoBridgeJson::JsonParseResult::kTooDeep)
      continue;
    RegistryLog(Severity::ERROR, "\"%s\" - the parameters of %s cannot be read: %s",
                stmt->GetValueText(0), stmt->GetValueText(1), error.c_str());
    readable = false;
  }
  return readable;
}

// Depth first over the attachments from `fileId`, each file entered once (through `visited`) and
// without recursion, so that a long chain of references cannot exhaust the stack. For each
// attachment, `visit(childId, state)` gets the state its parent was entered with, and gives the
// one the child is entered with, or nothing to leave the child out.
template <typename State, typename Visit>
void WalkAttachments(TesmoBridgeAffinityDb& affinityDb, std::set<int64_t>& visited, int64_t fileId,
                     State root, Visit visit) {
  // Each frame holds one file of the walk's path and its attachments still to be walked.
  struct Frame {
    State state;
    std::vector<int64_t> children;
    size_t next = 0;
  };
  std::vector<Frame> frames;
  auto enter = [&](int64_t id, State state) {
    if (!visited.insert(id).second) return;
    Frame frame{std::move(state), {}};
    affinityDb.QueryAttachmentsToFile(id,
                                      [&frame](int64_t child) { frame.children.push_back(child); });
    frames.push_back(std::move(frame));
  };
  enter(fileId, std::move(root));
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.children.size()) {
      frames.pop_back();
      continue;
    }
    const int64_t childId = frame.children[frame.next++];
    std::optional<State> child = visit(childId, frame.state);
    if (child) enter(childId, std::move(*child));  // `frame` does not outlive this push
  }
}

// The affinity database's path: the name as given when it names a folder, else the name in the
// registry folder. A failure, after a FATAL line, when there is no registry folder or the path
// cannot be formed.
platform::Status PlaceAffinityDb(KvFileName& dbPath, const KvFileName& name,
                                 const KvFileName& registryDir) {
  dbPath = name;
  WString device;
  WString directory;
  KvFileName::ParseName(&device, &directory, nullptr, nullptr, name.c_str());
  if (!device.empty() || !directory.empty()) return platform::Status::Ok();
  if (registryDir.empty()) {
    RegistryLog(Severity::FATAL,
                "If you do not supply a full path to the --affinity-db-name, then you must supply "
                "a value for the --registry-dir argument.");
    return RoomFailure();
  }
  dbPath = registryDir;
  dbPath.AppendToPath(name.c_str());
  if (dbPath.empty()) {
    RegistryLog(Severity::FATAL,
                "%ls - the affinity database %ls cannot be placed in this folder: the path cannot "
                "be formed",
                registryDir.c_str(), name.c_str());
    return RoomFailure();
  }
  return platform::Status::Ok();
}

// The affinity database after the disclosures, open and checked; its unusable affinities are
// logged. Empty, after an error line, when it cannot be opened, a disclosure failed on it while it
// could not be read before, or it is no affinity database.
RefCountedPtr<TesmoBridgeAffinityDb> OpenDisclosedDb(const KvFileName& dbPath,
                                                     const std::vector<WString>& unchecked,
                                                     const KvFileName& inputFile) {
  RefCountedPtr<TesmoBridgeAffinityDb> affinityDb = TesmoBridgeAffinityDb::Open(dbPath);
  if (!affinityDb) {
    RegistryLog(Severity::ERROR, "%ls - not found or could not be opened", dbPath.c_str());
    return RefCountedPtr<TesmoBridgeAffinityDb>();
  }
  if (!unchecked.empty()) {
    LogUncheckedDisclosure(dbPath, unchecked.front(), inputFile);
    return RefCountedPtr<TesmoBridgeAffinityDb>();
  }
  if (const char* missing = affinityDb->MissingTable()) {
    RegistryLog(Severity::ERROR, "%ls - no affinity database: the table %s is missing",
                dbPath.c_str(), missing);
    return RefCountedPtr<TesmoBridgeAffinityDb>();
  }
  LogAffinitiesWithoutLevel(*affinityDb);
  return affinityDb;
}

// A DocumentProperties row for every disclosed file with a usable affinity, and for the input.
void EnsureDisclosedDocumentProperties(RunDb& registry, TesmoBridgeAffinityDb& db,
                                       const KvFileName& inputFile) {
  if (auto stmt =
          GetCachedStatementOrNull(db.GetDb(),
                                   "select f.filename, a.level, a.bridge from File f,  Affinity a "
                                   "where a.file = f.id and a.level > 0 "
                                   "and typeof(a.level) = 'integer' and a.level <= 2147483647")) {
    while (stmt->Step() == KV_SQLITE_ROW) {
      KvFileName file;
      if (!DisclosedFileName(file, stmt->GetValueText(0))) continue;
      registry.EnsureDocumentProperties(file, nullptr);
    }
  }
  registry.EnsureDocumentProperties(inputFile, nullptr);
}

// An EqualAffinities row for each connector of each tie in the affinity database, and a warning
// per tie; the number of rows that could not be written.
uint32_t RecordEqualAffinities(const Db& stateDb, TesmoBridgeAffinityDb& db) {
  uint32_t failed = 0;
  db.FindDuplicateAffinities([&](int64_t fileId, int level, const std::vector<int64_t>& bridgeIds) {
    const KvFileName file = db.GetFilename(fileId);
    if (file.empty()) return;  // no path to record; the assignment step logs it
    const Utf8String path = file.GetNameUtf8();
    Utf8String names;
    for (int64_t bridgeId : bridgeIds) {
      const Utf8String name = db.GetBridgename(bridgeId);
      DbResult rc = KV_SQLITE_ERROR;
      if (auto insert = GetCachedStatementOrNull(
              stateDb,
              "INSERT INTO EqualAffinities (Bridge,LocalFilePath,Affinity) VALUES(?,?,?)")) {
        insert->Bind(name, path, level);
        rc = insert->Step();
      }
      if (rc != KV_SQLITE_DONE)
        NoteFailedWrite(failed, "Insert EqualAffinities %s %ls %d failed with %x", name.c_str(),
                        file.c_str(), level, static_cast<unsigned>(rc));
      if (!names.empty()) names += ", ";
      names += name;
    }
    RegistryLog(Severity::WARNING, "EqualAffinities file=%ls, bridges=%s, affinity=%d",
                file.c_str(), names.c_str(), level);
  });
  return failed;
}

std::vector<KvFileName> ReadDocumentPaths(const Db& stateDb) {
  std::vector<KvFileName> documents;
  if (auto stmt =
          GetCachedStatementOrNull(stateDb, "SELECT LocalFilePath from DocumentProperties")) {
    while (stmt->Step() == KV_SQLITE_ROW) {
      KvFileName document;
      document.SetNameUtf8(stmt->GetValueText(0));
      documents.push_back(std::move(document));
    }
  }
  return documents;
}

// The first installed connector of those tied with `level` for `file`: its ROWID into rowId and
// its name into bridgeName. False when none is installed.
bool FindInstalledOfTie(int64_t& rowId, WString& bridgeName, RunDb& registry, const Db& stateDb,
                        const KvFileName& file, int level) {
  std::vector<WString> tied;
  if (auto stmt = GetCachedStatementOrNull(
          stateDb, "SELECT Bridge FROM EqualAffinities WHERE (LocalFilePath=? AND Affinity=?)")) {
    stmt->Bind(file.GetNameUtf8(), level);
    while (stmt->Step() == KV_SQLITE_ROW) tied.push_back(Widen(stmt->GetValueText(0)));
  }
  const int found = FirstInstalled(registry, rowId, tied);
  if (found < 0) return false;
  bridgeName = tied[found];
  return true;
}

}  // namespace

// The steps of the affinity-database road that use the registry's own state.
struct AffinityDbRoadSteps {
  // Each installed connector with an assets folder discloses the input into the database at
  // dbPath, in a host of its own. A failure when what a failed host left could not be taken out;
  // a connector that failed on a database that could not be read before goes into `unchecked`.
  static platform::Status DiscloseInput(AffinityDbRoad& r, std::vector<WString>& unchecked,
                                        const KvFileName& dbPath) {
    for (const HostedConnector& connector : ReadHostedConnectors(r.m_stateDb)) {
      // A connector without an assets folder is not run: the host would look for its assets
      // in the working folder.
      const WString name = Widen(connector.name);
      const KvFileName assetsDir = AssetsFolderOf(connector);
      if (assetsDir.empty()) {
        if (!r.m_settings.m_subtreeAssignments) r.RecordDiscloseNotSupported(ToUtf8(name));
        continue;
      }
      // What a host that fails leaves in the database is taken out again: none of it is chosen.
      DisclosureCheckpoint checkpoint;
      checkpoint.Take(dbPath);  // a database that cannot be read is reported after the disclosures
      const int exitCode = r.m_connectors.DiscloseFilesAndAffinities(
          dbPath, connector.library, assetsDir, r.m_settings.m_inputFile, name);
      if (exitCode == 0) continue;
      RegistryLog(
          Severity::ERROR,
          "Connector %ls (%ls) - DiscloseFilesAndAffinities file = %ls failed with status=0x%lx",
          name.c_str(), connector.library.c_str(), r.m_settings.m_inputFile.c_str(),
          static_cast<unsigned long>(static_cast<uint32_t>(exitCode)));
      if (!r.m_settings.m_subtreeAssignments) r.RecordDiscloseNotSupported(ToUtf8(name));
      if (!DropRowsOfFailedDisclosure(checkpoint, dbPath, name, r.m_settings.m_inputFile)) {
        if (checkpoint.IsTaken()) return RoomFailure();
        unchecked.push_back(name);
      }
    }
    return platform::Status::Ok();
  }

  // The subtree branch: the reference graph, every document searched again, then the subtrees
  // written; when they cannot be, the assignments as without subtrees.
  static platform::Status AssignSubtrees(AffinityDbRoad& r, TesmoBridgeAffinityDb& db,
                                         const KvFileName& dbPath) {
    const int64_t inputId = db.FindFile(r.m_settings.m_inputFile);
    {
      std::set<int64_t> visited;
      r.RecordFileReferenceAttachments(db, visited, inputId, inputId);
    }
    r.m_search.m_updateAssignments = true;
    for (const KvFileName& document : ReadDocumentPaths(r.m_stateDb)) {
      WString ignored;
      r.m_search.SearchForBridgeToAssignToDocument(ignored, document,
                                                   WString());  // an empty one is refused
    }

    const int64_t rootModel = db.GetRootModelForFile(inputId);
    if (rootModel == 0) return platform::Status::Ok();
    if (!AffinityParametersReadable(db)) {
      RegistryLog(Severity::FATAL,
                  "%ls - the subtrees cannot be made: connector parameters cannot be read",
                  dbPath.c_str());
      return RoomFailure();
    }
    TesmoBridgeAffinityDb::ModelData root;
    db.FindModel(root, rootModel);
    SubtreeAssignmentMap subtrees;
    r.BuildSubTrees(db, 0, subtrees, {rootModel}, {root.description});
    SubtreeAssignmentList records;
    for (auto& entry : subtrees) records.push_back(std::move(entry.second));
    r.AssignSheetsToAllSubTrees(db, records);

    const platform::Status written = WriteSubtrees(r, records);
    if (written.ok()) return written;
    RegistryLog(Severity::ERROR,
                "Failed to write subtrees with status=%d. Falling back on old assignments.",
                static_cast<int>(ToDbResult(written)));
    return r.ComputeAssignmentsFromAffinityDb(db);
  }

  // The SubTreeAssignment rows replaced by `records`: success when every row is written; else
  // the first failing result (DbStatus), with the run's rows taken back.
  static platform::Status WriteSubtrees(AffinityDbRoad& r, const SubtreeAssignmentList& records) {
    SubtreeSavepoint savepoint(r.m_stateDb);
    if (savepoint.Result() != KV_SQLITE_OK) return DbStatus(savepoint.Result());
    const registry_schema::TableDefinition& table = registry_schema::kSubTreeAssignment;
    if (!r.m_stateDb.TableExists(table.name)) {
      const DbResult rc = r.m_stateDb.CreateTable(table.name, table.columns);
      if (rc != KV_SQLITE_OK) {
        RegistryLog(Severity::ERROR, "Failed to create SubTreeAssignment table with error=%d", rc);
        return DbStatus(rc);
      }
    } else {
      // A run replaces the subtrees of the run before.
      const DbResult rc = r.m_stateDb.ExecuteSql("DELETE FROM SubTreeAssignment");
      if (rc != KV_SQLITE_OK) return DbStatus(rc);
    }
    for (const SubtreeAssignmentRecord& record : records) {
      const platform::Status written =
          DbStatus(r.WriteSubtreeAssignmentRecord(record), KV_SQLITE_DONE);
      if (!written.ok()) return written;
    }
    return DbStatus(savepoint.Release());
  }
};

AffinityDbRoad::AffinityDbRoad(RunDb& db, const RunSettings& settings, SearchRun& search,
                               ConnectorCalls& connectors)
    : m_db(db),
      m_stateDb(db.Connection()),
      m_settings(settings),
      m_search(search),
      m_connectors(connectors) {}

platform::Status AffinityDbRoad::DiscloseFilesAndComputeAssignments() {
  if (m_settings.m_inputFile.empty() || m_settings.m_affinityDbName.empty()) return RoomFailure();
  RegistryLog(Severity::TRACE, "DiscloseFilesAndComputeAssignments %ls",
              m_settings.m_inputFile.c_str());

  // The host runs the affinity disclosure only for a database named "*.db"; any other name would
  // make it run the external-source disclosure into that file.
  if (!SameIgnoringCase(m_settings.m_affinityDbName.GetExtension(), u"db")) {
    RegistryLog(Severity::FATAL, "The --affinity-db-name %ls must have the extension db.",
                m_settings.m_affinityDbName.c_str());
    return RoomFailure();
  }
  KvFileName dbPath;
  if (platform::Status placed =
          PlaceAffinityDb(dbPath, m_settings.m_affinityDbName, m_settings.m_registryDir);
      !placed.ok())
    return placed;
  // Made and closed again before any connector writes into it.
  if (!KvFileName::DoesPathExist(dbPath.c_str())) TesmoBridgeAffinityDb::Create(dbPath);

  std::vector<WString> unchecked;  // failed on a database that could not be read before
  if (platform::Status disclosed = AffinityDbRoadSteps::DiscloseInput(*this, unchecked, dbPath);
      !disclosed.ok())
    return disclosed;
  RefCountedPtr<TesmoBridgeAffinityDb> affinityDb =
      OpenDisclosedDb(dbPath, unchecked, m_settings.m_inputFile);
  if (!affinityDb) return RoomFailure();
  TesmoBridgeAffinityDb& db = *affinityDb;
  EnsureDisclosedDocumentProperties(m_db, db, m_settings.m_inputFile);
  m_db.FailedWriteCount() += RecordEqualAffinities(m_stateDb, db);

  if (!m_settings.m_subtreeAssignments) return ComputeAssignmentsFromAffinityDb(db);
  return AffinityDbRoadSteps::AssignSubtrees(*this, db, dbPath);
}

platform::Status AffinityDbRoad::ComputeAssignmentsFromAffinityDb(
    TesmoBridgeAffinityDb& affinityDb) {
  // The built-in connector wins every tie it takes part in.
  if (const int64_t builtIn = affinityDb.FindBridge("TesmoBridgeForQelt"); builtIn != 0)
    affinityDb.DeleteCompetingAffinities(builtIn);

  affinityDb.ComputeAssignments([&](const KvFileName& file, const Utf8String& reported, int level) {
    if (file.empty()) {
      RegistryLog(Severity::ERROR,
                  "A disclosed file without a path cannot be assigned to %s: skipped",
                  reported.c_str());
      return;
    }
    if (m_db.QueryFileAssignment(nullptr, file) == kOk) return;  // never replaced on this road
    WString bridgeName = Widen(reported.c_str());
    int64_t rowId = 0;
    m_db.FindInstalledBridge(&rowId, bridgeName.c_str());
    if (rowId == 0 && !FindInstalledOfTie(rowId, bridgeName, m_db, m_stateDb, file, level)) {
      RegistryLog(Severity::TRACE, "%ls - no installed bridge can convert this document",
                  file.c_str());
      std::vector<WString> recommended{Widen(reported.c_str())};
      m_db.WriteRecommendations(file, recommended);
      return;
    }
    const DbResult rc = WriteAssignmentRow(m_stateDb, false, file, rowId, level);
    // A clash with a row that another run wrote meanwhile: that assignment stands.
    if (rc != KV_SQLITE_DONE && IsConstraintClash(rc) &&
        m_db.QueryFileAssignment(nullptr, file) == kOk)
      return;
    if (rc != KV_SQLITE_DONE) {
      NoteFailedWrite(m_db.FailedWriteCount(),
                      "%ls - the assignment to %ls could not be written: %s", file.c_str(),
                      bridgeName.c_str(), Db::InterpretDbResult(rc).c_str());
      return;
    }
    RegistryLog(Severity::TRACE, "%ls := (%ls,%d)", file.c_str(), bridgeName.c_str(), level);
  });

  const int64_t inputId = affinityDb.FindFile(m_settings.m_inputFile);
  TesmoBridgeWithAffinity assignment;
  if (m_db.QueryFileAssignment(&assignment, m_settings.m_inputFile) == kOk) {
    std::set<int64_t> propagated;
    PropagateBridgeToReferences(affinityDb, propagated, inputId, assignment);
    std::set<int64_t> recorded;
    RecordFileReferenceAttachments(affinityDb, recorded, inputId, inputId);
  }
  return platform::Status::Ok();
}

void AffinityDbRoad::RecordDiscloseNotSupported(const Utf8String& bridgeName) {
  RegistryLog(Severity::TRACE, "%s -> BridgeDoesNotDiscloseFiles", bridgeName.c_str());
  DbResult rc = KV_SQLITE_ERROR;
  if (auto stmt = GetCachedStatementOrNull(
          m_stateDb, "INSERT OR IGNORE INTO DiscloseNotSupported (Bridge) VALUES(?)")) {
    stmt->Bind(bridgeName);
    rc = stmt->Step();
  }
  if (rc != KV_SQLITE_DONE)
    NoteFailedWrite(m_db.FailedWriteCount(), "Insert BridgeDoesNotDiscloseFiles %s failed with %lx",
                    bridgeName.c_str(), static_cast<long>(rc));
}

void AffinityDbRoad::RecordFileReferenceAttachments(TesmoBridgeAffinityDb& affinityDb,
                                                    std::set<int64_t>& visited, int64_t fileId,
                                                    int64_t masterFileId) {
  WalkAttachments(
      affinityDb, visited, fileId, affinityDb.GetFilename(fileId),
      [&](int64_t childId, const KvFileName& parent) -> std::optional<KvFileName> {
        KvFileName child = affinityDb.GetFilename(childId);
        TesmoBridgeDocumentProperties properties;
        if (m_db.GetDocumentProperties(properties, child) != kOk) return std::nullopt;
        DbResult rc = KV_SQLITE_ERROR;
        if (auto insert =
                GetCachedStatementOrNull(m_stateDb,
                                         "INSERT INTO FileReferenceAttachments "
                                         "(Parent,Child,isCycleToMasterfile) VALUES(?,?,?)")) {
          insert->Bind(parent.GetNameUtf8(), child.GetNameUtf8(), childId == masterFileId ? 1 : 0);
          rc = insert->Step();
        }
        // A pair recorded before (an earlier run) stays as it was.
        if (rc != KV_SQLITE_DONE && rc != KV_SQLITE_CONSTRAINT_UNIQUE)
          NoteFailedWrite(m_db.FailedWriteCount(),
                          "Insert FileReferenceAttachments %ls -> %ls failed with %x",
                          parent.c_str(), child.c_str(), static_cast<unsigned>(rc));
        return child;
      });
}

void AffinityDbRoad::PropagateBridgeToReferences(TesmoBridgeAffinityDb& affinityDb,
                                                 std::set<int64_t>& visited, int64_t fileId,
                                                 const TesmoBridgeWithAffinity& preferred) {
  // Each file is entered with the connector preferred for its attachments.
  WalkAttachments(
      affinityDb, visited, fileId, preferred,
      [&](int64_t childId, const TesmoBridgeWithAffinity& parentPreferred)
          -> std::optional<TesmoBridgeWithAffinity> {
        const KvFileName child = affinityDb.GetFilename(childId);
        TesmoBridgeDocumentProperties properties;
        if (m_db.GetDocumentProperties(properties, child) != kOk) return std::nullopt;
        TesmoBridgeWithAffinity record;
        WString stored;
        if (m_db.QueryFileAssignment(&record, child) == kOk) {
          stored = record.bridgeName;
          SearchRun::ApplyPreferredBridge(record, false, parentPreferred.bridgeName);
        } else {
          record = TesmoBridgeWithAffinity();
        }
        if (!SameIgnoringCase(record.bridgeName, stored)) {
          int64_t rowId = 0;
          m_db.FindInstalledBridge(&rowId, record.bridgeName.c_str());
          DbResult rc = KV_SQLITE_ERROR;
          if (auto update = GetCachedStatementOrNull(
                  m_stateDb, "UPDATE fwk_BridgeAssignments SET Bridge=? WHERE SourceFile=?")) {
            update->Bind(rowId, child.GetNameUtf8());
            rc = update->Step();
          }
          if (rc != KV_SQLITE_DONE)
            NoteFailedWrite(m_db.FailedWriteCount(),
                            "%ls - the assignment to %ls could not be written: %s", child.c_str(),
                            record.bridgeName.c_str(), Db::InterpretDbResult(rc).c_str());
        }
        return record;
      });
}
