/*
 * Keeps files, connectors, models, attachments and affinities in one SQLite file and answers
 * lookups over them. Create builds the tables and stores a version mark; Open compares that mark
 * and upgrades an older minor version. The methods share the open database m_db, and most follow
 * one path: GetStatement, Bind, Step, then columns read by position. The FindOrInsert methods look
 * first and insert only when nothing is found, and no statement here updates a recorded row. Row
 * ids link the tables, so a file is recorded before its models and the models before their
 * attachments.
 */
#include "bridge_assign/affinity_db/affinity_db.h"

#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <kovrane/base/file_system.h>
#include <kovrane/logging/logger.h>
#include "bridge_assign/affinity_db/affinity_json.h"

using namespace KvSQLite;

namespace {

NativeLogging::ILogger* Log() { return NativeLogging::LoggingManager::GetLogger("TesmoBridge"); }

// Name and namespace together are the key under which the version is stored. With another key,
// CheckSchemaVersion would find no version in existing files and take them for 1.0.
constexpr const char kVersionName[] = "SchemaVersion";
constexpr const char kVersionNamespace[] = "kv_affinityDb";

// Opening looks at major and minor only. Another major makes CheckSchemaVersion refuse existing
// files; a higher minor sends them through UpgradeSchema, which then needs a step that brings them
// to the new form.
ProfileVersion CurrentVersion() { return ProfileVersion(1, 2, 0, 0); }

const PropertySpec& VersionSpec() {
  static const PropertySpec spec(kVersionName, kVersionNamespace);
  return spec;
}

// A table's name and the column and constraint text handed to CreateTable with it.
struct TableDef {
  const char* name;
  const char* columns;
};

// Stands apart from the list below because UpgradeSchema also creates this one table in older
// databases; sharing the definition keeps new and upgraded files alike.
constexpr TableDef kNonSpatialFileAttachment = {
    "NonSpatialFileAttachment",
    "Source INTEGER NOT NULL, Target INTEGER NOT NULL, FOREIGN KEY(Source) REFERENCES File(id), "
    "FOREIGN KEY(Target) REFERENCES File(id), UNIQUE(Source,Target)"};

// In the order they are created.
constexpr TableDef kTables[] = {
    {"File",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, Filename TEXT NOT NULL UNIQUE COLLATE NoCase, "
     "FromNonSpatial INT"},
    {"Model",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, File INTEGER NOT NULL, SourceIdentifier TEXT NOT "
     "NULL, Transform TEXT NOT NULL, Description TEXT, JsonData TEXT, FOREIGN KEY(File) "
     "REFERENCES File(id), UNIQUE(File,SourceIdentifier,Transform)"},
    {"RootModel",
     "File INTEGER NOT NULL, Model INTEGER NOT NULL, FOREIGN KEY(File) REFERENCES File(id), "
     "FOREIGN KEY(Model) REFERENCES Model(id), UNIQUE(File,Model)"},
    {"Bridge", "id INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT NOT NULL UNIQUE COLLATE NoCase"},
    {"Attachment",
     "Parent INTEGER NOT NULL, Child INTEGER NOT NULL, Name TEXT NOT NULL, JsonData TEXT, "
     "FOREIGN KEY(Parent) REFERENCES Model(id), FOREIGN KEY(Child) REFERENCES Model(id), "
     "UNIQUE(Parent,Child)"},
    kNonSpatialFileAttachment,
    {"Affinity",
     "File INTEGER NOT NULL, Bridge INTEGER NOT NULL, Level INTEGER NOT NULL, JsonData TEXT, "
     "FOREIGN KEY(File) REFERENCES File(id), FOREIGN KEY(Bridge) REFERENCES Bridge(id), "
     "UNIQUE(File,Bridge,Level)"},
};

// The text a JSON argument is stored as: none (NULL) when absent, else its compact text.
std::optional<Utf8String> JsonText(const Json::Value* json) {
  // An absent argument becomes NULL, while a JSON null becomes empty text. Both read back as
  // empty, and CheckJsonData treats both as a null value.
  if (json == nullptr) return std::nullopt;
  // Text of other bytes than UTF-8 is no JSON, and its compact text would be other text: it is
  // stored as the null value of JSON text that does not parse, never altered.
  if (!TesmoBridgeJson::IsUtf8Value(*json)) {
    Log()->MessagePrintf(NativeLogging::ERROR,
                         "JsonData holding text that is not UTF-8 is no JSON; stored as null");
    return Utf8String();
  }
  return TesmoBridgeJson::ToCompactText(*json);
}

// "%x" takes an unsigned int, so the result code is converted before it goes through the variable
// arguments.
unsigned Hex(DbResult rc) { return static_cast<unsigned>(rc); }

// The text form is part of a model's key: InsertModel stores it and FindModel compares it as text.
// If the form changed, transforms already stored would no longer be found, and FindOrInsertModel
// would add the same model a second time.
Utf8String TransformText(const Transform& transform) {
  Json::Value value;
  TesmoBridgeJson::PutTransform(value, transform);
  return TesmoBridgeJson::ToCompactText(value);
}

// Text that does not parse becomes a null value, which TransformFromJson reads as a transform of
// zeros, not as the identity.
Transform TransformOfText(const char* text) {
  return TesmoBridgeJson::TransformFromJson(TesmoBridgeJson::ParseJson(Utf8String(text)));
}

// Null and empty text both give the empty file name, which callers also get for a row that is
// absent.
KvFileName FileNameOfText(const char* text) {
  KvFileName name;
  if (text != nullptr && *text != '\0') name.SetNameUtf8(text);
  return name;
}

Utf8String VersionText(const ProfileVersion& v) {
  return Utf8PrintfString("%hu.%hu.%hu.%hu", v.GetMajor(), v.GetMinor(), v.GetSub1(), v.GetSub2());
}

}  // namespace

// ---- Life

TesmoBridgeAffinityDb::~TesmoBridgeAffinityDb() {
  // An object whose database was never opened, as after a failed CreateNewDb or OpenKvSQLiteDb,
  // has nothing to save. Saving has to come before closing, since insertions such as attachments
  // and affinities may still be pending.
  if (m_db.IsDbOpen()) m_db.SaveChanges();
  m_db.CloseDb();
}

RefCountedPtr<TesmoBridgeAffinityDb> TesmoBridgeAffinityDb::Create(const KvFileName& dbFile) {
  // An existing path is refused before anything is touched, so the deletion further down can only
  // hit a file that this call made.
  if (dbFile.empty() || KvFileName::DoesPathExist(dbFile.c_str())) return nullptr;
  const Utf8String path = dbFile.GetNameUtf8();
  RefCountedPtr<TesmoBridgeAffinityDb> db(new TesmoBridgeAffinityDb());
  if (db->m_db.CreateNewDb(path.c_str(), Db::CreateParams(4096), KvGuid()) != KV_SQLITE_OK)
    return nullptr;

  // The tables come first and the version last; a failure in either leads to the same clean-up
  // below.
  DbResult rc = db->CreateSchema();
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR,
                         "%s - TesmoBridgeAffinityDb::CreateSchema failed with %x",
                         db->m_db.GetDbFileName(), Hex(rc));
  } else {
    rc = db->SaveSchemaVersion();
  }
  if (rc != KV_SQLITE_OK) {
    // A half-made file must not be taken for a database later: close it and delete it.
    db = nullptr;
    Db::DeleteDbFile(path.c_str());
    return nullptr;
  }
  return db;
}

// Only the schema version is checked here. A file may open and still lack tables, which a reader
// of the whole database finds out through MissingTable.
RefCountedPtr<TesmoBridgeAffinityDb> TesmoBridgeAffinityDb::Open(const KvFileName& dbFile) {
  if (dbFile.empty()) return nullptr;
  RefCountedPtr<TesmoBridgeAffinityDb> db(new TesmoBridgeAffinityDb());
  const Utf8String path = dbFile.GetNameUtf8();
  if (db->m_db.OpenKvSQLiteDb(path.c_str(), Db::OpenParams(Db::OpenMode::ReadWrite)) !=
      KV_SQLITE_OK)
    return nullptr;
  // Returning drops the only reference, so the destructor closes the file again.
  if (db->CheckSchemaVersion() != KV_SQLITE_OK) return nullptr;
  return db;
}

// Walks the tables in their order of creation, so when several are missing the earliest in that
// order is named.
const char* TesmoBridgeAffinityDb::MissingTable() const {
  for (const TableDef& table : kTables) {
    if (!m_db.TableExists(table.name)) return table.name;
  }
  return nullptr;
}

// ---- Schema

DbResult TesmoBridgeAffinityDb::CreateSchema() {
  // Stops at the first table that fails; Create then deletes the file, so a partial schema does
  // not stay behind.
  for (const TableDef& table : kTables) {
    const DbResult rc = m_db.CreateTable(table.name, table.columns);
    if (rc != KV_SQLITE_OK) return rc;
  }
  return m_db.SaveChanges();
}

// Shared by Create and UpgradeSchema. The property is saved to the file only when storing it
// succeeded, and either failure is returned to the caller.
DbResult TesmoBridgeAffinityDb::SaveSchemaVersion() {
  DbResult rc = m_db.GetDbFile()->SaveProperty(VersionSpec(), CurrentVersion().ToJson().c_str(),
                                               nullptr, 0, 0, 0);
  if (rc == KV_SQLITE_OK) rc = m_db.SaveChanges();
  if (rc != KV_SQLITE_OK)
    Log()->MessagePrintf(NativeLogging::FATAL, "%s", Db::InterpretDbResult(rc).c_str());
  return rc;
}

DbResult TesmoBridgeAffinityDb::CheckSchemaVersion() {
  Utf8String json;
  const DbResult queried = m_db.GetDbFile()->QueryProperty(json, VersionSpec(), 0, 0);
  ProfileVersion stored;
  // No version is stored. A file with a File table is then taken for 1.0, the oldest form that
  // UpgradeSchema handles; without that table it is not an affinity database.
  if (queried == KV_SQLITE_DONE) {
    if (!m_db.TableExists("File")) return KV_SQLITE_ERROR;
    stored = ProfileVersion(1, 0, 0, 0);
  } else if (queried == KV_SQLITE_ROW) {
    stored.FromJson(json.c_str());
  } else {
    return queried;
  }

  const ProfileVersion required = CurrentVersion();
  // Version text that leaves `stored` empty is refused along with a foreign major version.
  if (stored.IsEmpty() || stored.GetMajor() != required.GetMajor()) {
    Log()->MessagePrintf(
        NativeLogging::FATAL, "%s - major version mismatch - stored = %s, required = %s",
        m_db.GetDbFileName(), VersionText(stored).c_str(), VersionText(required).c_str());
    return KV_SQLITE_ERROR_SchemaVersion;
  }
  if (stored.GetMinor() < required.GetMinor() && !m_db.IsReadonly()) return UpgradeSchema(stored);
  return KV_SQLITE_OK;
}

// Brings 1.0 and 1.1 files to the current form. A 1.0 file gets Model.Transform and
// Attachment.Name first; both versions then get File.FromNonSpatial and the
// NonSpatialFileAttachment table. Rows that exist already hold NULL in the added columns.
DbResult TesmoBridgeAffinityDb::UpgradeSchema(const ProfileVersion& stored) {
  // A statement that does not prepare (the change is there already) is skipped.
  auto run = [this](const char* sql) {
    RefCountedPtr<CachedStatement> stmt;
    // SQLite rejects adding a column that already exists while it prepares the statement. This
    // lets an upgrade that stopped half way be run again: the columns added the first time are
    // passed over.
    if (m_db.GetCachedStatement(stmt, sql, true) != KV_SQLITE_OK || !stmt) return KV_SQLITE_OK;
    const DbResult rc = stmt->Step();
    if (rc == KV_SQLITE_DONE) return KV_SQLITE_OK;
    Log()->MessagePrintf(NativeLogging::FATAL, "%s", Db::InterpretDbResult(rc).c_str());
    return rc;
  };
  DbResult rc;
  if (stored.GetMinor() == 0) {
    if ((rc = run("alter table Model add Transform TEXT")) != KV_SQLITE_OK) return rc;
    if ((rc = run("alter table Attachment add Name TEXT")) != KV_SQLITE_OK) return rc;
  }
  if ((rc = run("alter table File add FromNonSpatial INT")) != KV_SQLITE_OK) return rc;
  m_db.CreateTable(kNonSpatialFileAttachment.name, kNonSpatialFileAttachment.columns);
  // The version is written last. If a step above fails, the file keeps its old number and the next
  // Open tries the upgrade again.
  return SaveSchemaVersion();
}

// ---- Helpers

RefCountedPtr<CachedStatement> TesmoBridgeAffinityDb::GetStatement(const char* sql) {
  RefCountedPtr<CachedStatement> stmt;
  const DbResult rc = m_db.GetCachedStatement(stmt, sql, true);
  if (rc != KV_SQLITE_OK || !stmt) {
    // A call may report success and still hand back no statement; KV_SQLITE_ERROR then stands in,
    // so the message does not describe a success.
    Log()->MessagePrintf(NativeLogging::ERROR, "%s - cannot prepare [%s]: %s", m_db.GetDbFileName(),
                         sql,
                         Db::InterpretDbResult(rc != KV_SQLITE_OK ? rc : KV_SQLITE_ERROR).c_str());
    return RefCountedPtr<CachedStatement>();
  }
  return stmt;
}

// The caller reads the last row id as an argument, so before the save runs. A failed save turns it
// into 0, and callers treat the insertion as not done.
int64_t TesmoBridgeAffinityDb::SaveInsertion(const char* what, int64_t rowId) {
  const DbResult rc = m_db.SaveChanges();
  if (rc == KV_SQLITE_OK) return rowId;
  Log()->MessagePrintf(NativeLogging::ERROR, "%s failed with %x", what, Hex(rc));
  return 0;
}

// Compares parsed values, not texts, so the spacing and the order of object members make no
// difference. The FindOrInsert methods call it for its log message and drop the result: a
// difference does not make them fail.
KovraneStatus TesmoBridgeAffinityDb::CheckJsonData(const Utf8String& stored,
                                                   const Json::Value* newValue) {
  // Nothing recorded and nothing given is the common case and needs no parsing.
  if (newValue == nullptr && stored.empty()) return KovraneStatus::SUCCESS;
  // ParseJson also gives null for text that does not parse, so damaged stored text compares equal
  // to a given null.
  const Json::Value storedValue =
      stored.empty() ? Json::Value() : TesmoBridgeJson::ParseJson(stored);
  const Json::Value given = newValue != nullptr ? *newValue : Json::Value();
  if (storedValue == given) return KovraneStatus::SUCCESS;
  const std::string storedText = storedValue.toStyledString();
  const std::string givenText = given.toStyledString();
  Log()->MessagePrintf(NativeLogging::ERROR,
                       "Already recorded with JsonData=%s. Rejected attempt to update to %s.",
                       storedText.c_str(), givenText.c_str());
  // Values that print alike (1 and 1u), or text that prints altered, are told apart byte for byte.
  if (storedText == givenText || !TesmoBridgeJson::IsUtf8Value(storedValue) ||
      !TesmoBridgeJson::IsUtf8Value(given)) {
    Log()->MessagePrintf(NativeLogging::ERROR, "Recorded and rejected JsonData differ (%s).",
                         TesmoBridgeJson::FirstDifference(storedValue, given).c_str());
  }
  return KovraneStatus::ERROR;
}

// ---- Files

int64_t TesmoBridgeAffinityDb::FindFile(FileData* data, const KvFileName& fileName) {
  // The comparison ignores ASCII case through the NoCase collation declared on the Filename
  // column; nothing in the query shows it.
  auto stmt = GetStatement("select id, FromNonSpatial from File where Filename=?");
  if (!stmt) return 0;
  const DbResult rc = stmt->Bind(fileName.GetNameUtf8());
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR, "FindFile Bind failed with %x", Hex(rc));
    return 0;
  }
  // Any result but a row counts as absent, a failed step included. `data` is left untouched then.
  if (stmt->Step() != KV_SQLITE_ROW) return 0;
  // Rows from before the FromNonSpatial column hold NULL here, which SQLite reads as the integer
  // 0, so they count as spatial.
  if (data != nullptr) data->fromNonSpatial = stmt->GetValueInt(1) != 0;
  return stmt->GetValueInt64(0);
}

int64_t TesmoBridgeAffinityDb::FindFile(const KvFileName& fileName) {
  return FindFile(nullptr, fileName);
}

int64_t TesmoBridgeAffinityDb::InsertFile(const KvFileName& fileName, bool fromNonSpatial) {
  auto stmt = GetStatement("insert into File (Filename,FromNonSpatial) VALUES(?,?)");
  if (!stmt) return 0;
  DbResult rc = stmt->Bind(fileName.GetNameUtf8(), fromNonSpatial ? 1 : 0);
  if (rc == KV_SQLITE_OK) rc = stmt->Step();
  if (rc != KV_SQLITE_DONE) {
    Log()->MessagePrintf(NativeLogging::ERROR, "InsertFile failed with %x", Hex(rc));
    return 0;
  }
  // The file is saved at once, unlike attachments and affinities, so an id handed out here refers
  // to a row already in the file.
  return SaveInsertion("InsertFile", m_db.GetLastInsertRowId());
}

// 0 can mean "none" because AUTOINCREMENT ids start at 1. A lookup that fails also gives 0 and
// leads to an insertion; if the name is there after all, the UNIQUE constraint turns the insertion
// down and the result is 0.
int64_t TesmoBridgeAffinityDb::FindOrInsertFile(const KvFileName& fileName, bool fromNonSpatial) {
  const int64_t id = FindFile(fileName);
  return id != 0 ? id : InsertFile(fileName, fromNonSpatial);
}

// ---- Connectors

int64_t TesmoBridgeAffinityDb::FindBridge(const Utf8String& bridgeName) {
  // As with file names, case is ignored through the column's NoCase collation, so "Abc" finds a
  // connector recorded as "ABC".
  auto stmt = GetStatement("select id from Bridge where Name=?");
  if (!stmt) return 0;
  const DbResult rc = stmt->Bind(bridgeName);
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR, "FindBridge Bind failed with %x", Hex(rc));
    return 0;
  }
  return stmt->Step() == KV_SQLITE_ROW ? stmt->GetValueInt64(0) : 0;
}

int64_t TesmoBridgeAffinityDb::InsertBridge(const Utf8String& bridgeName) {
  auto stmt = GetStatement("insert into Bridge (Name) VALUES(?)");
  if (!stmt) return 0;
  DbResult rc = stmt->Bind(bridgeName);
  if (rc == KV_SQLITE_OK) rc = stmt->Step();
  if (rc != KV_SQLITE_DONE) {
    Log()->MessagePrintf(NativeLogging::ERROR, "InsertBridge failed with %x", Hex(rc));
    return 0;
  }
  return SaveInsertion("InsertBridge", m_db.GetLastInsertRowId());
}

int64_t TesmoBridgeAffinityDb::FindOrInsertBridge(const Utf8String& bridgeName) {
  const int64_t id = FindBridge(bridgeName);
  return id != 0 ? id : InsertBridge(bridgeName);
}

Utf8String TesmoBridgeAffinityDb::GetBridgename(int64_t bridgeId) {
  // ROWID is the same value as `id`, since an INTEGER PRIMARY KEY column is SQLite's alias for the
  // row id.
  auto stmt = GetStatement("select name from Bridge where ROWID=?");
  if (!stmt || stmt->Bind(bridgeId) != KV_SQLITE_OK || stmt->Step() != KV_SQLITE_ROW)
    return Utf8String();
  return Utf8String(stmt->GetValueText(0));
}

// ---- Models

int64_t TesmoBridgeAffinityDb::FindModel(ModelData* data, int64_t fileId,
                                         const Utf8String& sourceIdentifier,
                                         const Transform* transform) {
  RefCountedPtr<CachedStatement> stmt;
  DbResult rc;
  // Both queries select the same columns in the same order, so the code after the step serves
  // either. A change to one select list has to be made in the other and in the positions read
  // below.
  if (transform != nullptr) {
    stmt = GetStatement(
        "select id, Description, JsonData, Transform from Model where File=? and "
        "SourceIdentifier=? and Transform=?");
    if (!stmt) return 0;
    // The transform is turned into text exactly as InsertModel does it, so the match is exact: a
    // difference in one printed digit makes it another model.
    rc = stmt->Bind(fileId, sourceIdentifier, TransformText(*transform));
  } else {
    stmt = GetStatement(
        "select id, Description, JsonData, Transform from Model where File=? and "
        "SourceIdentifier=?");
    if (!stmt) return 0;
    rc = stmt->Bind(fileId, sourceIdentifier);
  }
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR, "FindModel Bind failed with %x", Hex(rc));
    return 0;
  }
  if (stmt->Step() != KV_SQLITE_ROW) return 0;
  if (data != nullptr) {
    data->file = fileId;
    data->sourceIdentifier = sourceIdentifier;
    data->description = stmt->GetValueText(1);
    data->jsonData = stmt->GetValueText(2);
    data->transform = TransformOfText(stmt->GetValueText(3));
  }
  return stmt->GetValueInt64(0);
}

// Column positions differ from the other lookup: here File is column 0 and the transform column 4.
// `data` is written only once a row was found.
KovraneStatus TesmoBridgeAffinityDb::FindModel(ModelData& data, int64_t modelId) {
  auto stmt = GetStatement(
      "select File, SourceIdentifier, description, jsonData, transform from Model where id=?");
  if (!stmt || stmt->Bind(modelId) != KV_SQLITE_OK || stmt->Step() != KV_SQLITE_ROW)
    return KovraneStatus::ERROR;
  data.file = stmt->GetValueInt64(0);
  data.sourceIdentifier = stmt->GetValueText(1);
  data.description = stmt->GetValueText(2);
  data.jsonData = stmt->GetValueText(3);
  data.transform = TransformOfText(stmt->GetValueText(4));
  return KovraneStatus::SUCCESS;
}

int64_t TesmoBridgeAffinityDb::FindModel(Utf8String* description, Utf8String* jsonData,
                                         int64_t fileId, const Utf8String& sourceIdentifier) {
  // Reads into a local record first, so the caller's outputs stay as they were when the model is
  // absent.
  ModelData data;
  const int64_t id = FindModel(&data, fileId, sourceIdentifier, nullptr);
  if (id == 0) return 0;
  if (description != nullptr) *description = data.description;
  if (jsonData != nullptr) *jsonData = data.jsonData;
  return id;
}

int64_t TesmoBridgeAffinityDb::InsertModel(int64_t fileId, const Utf8String& sourceIdentifier,
                                           const Transform& transform,
                                           const Utf8String& description,
                                           const Json::Value* jsonData) {
  auto stmt = GetStatement(
      "insert into Model (File,SourceIdentifier,Transform,Description,JsonData) VALUES(?,?,?,?,?)");
  if (!stmt) return 0;
  const DbResult rc = stmt->Bind(fileId, sourceIdentifier, TransformText(transform), description,
                                 JsonText(jsonData));
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR, "InsertModel Bind failed with %x", Hex(rc));
    return 0;
  }
  // Also the way out when the file already has a model with this identifier and transform, which
  // the UNIQUE constraint rejects.
  if (stmt->Step() != KV_SQLITE_DONE) return 0;
  return SaveInsertion("InsertModel", m_db.GetLastInsertRowId());
}

int64_t TesmoBridgeAffinityDb::FindOrInsertModel(int64_t fileId, const Utf8String& sourceIdentifier,
                                                 const Transform& transform,
                                                 const Utf8String& description,
                                                 const Json::Value* jsonData) {
  // The transform takes part in the search, so one source model attached under two transforms gets
  // two rows.
  const int64_t id = FindModel(nullptr, fileId, sourceIdentifier, &transform);
  return id != 0 ? id : InsertModel(fileId, sourceIdentifier, transform, description, jsonData);
}

int64_t TesmoBridgeAffinityDb::GetFileThatContainsModel(int64_t modelId) {
  // Joins to the file table instead of returning Model.File directly, so a model whose file row is
  // gone gives 0. Table names are written in lower case here; SQLite ignores case in names.
  auto stmt = GetStatement("select f.id from model m, file f where m.id=? and f.id=m.file");
  if (!stmt || stmt->Bind(modelId) != KV_SQLITE_OK || stmt->Step() != KV_SQLITE_ROW) return 0;
  return stmt->GetValueInt64(0);
}

KvFileName TesmoBridgeAffinityDb::GetFilename(int64_t fileId) {
  auto stmt = GetStatement("select Filename from File where id=?");
  if (!stmt || stmt->Bind(fileId) != KV_SQLITE_OK || stmt->Step() != KV_SQLITE_ROW)
    return KvFileName();
  return FileNameOfText(stmt->GetValueText(0));
}

KvFileName TesmoBridgeAffinityDb::GetNameOfFileThatContainsModel(int64_t modelId) {
  auto stmt = GetStatement("select f.filename from model m, file f where m.id=? and f.id=m.file");
  if (!stmt || stmt->Bind(modelId) != KV_SQLITE_OK || stmt->Step() != KV_SQLITE_ROW)
    return KvFileName();
  return FileNameOfText(stmt->GetValueText(0));
}

// ---- Root models

int64_t TesmoBridgeAffinityDb::GetRootModelForFile(int64_t fileId) {
  auto root = GetStatement("select Model from RootModel where File=?");
  // A failure to prepare, bind or step is handled like a file without a recorded root: the search
  // goes on with the file's models.
  if (root && root->Bind(fileId) == KV_SQLITE_OK && root->Step() == KV_SQLITE_ROW)
    return root->GetValueInt64(0);
  auto first = GetStatement("select id from Model where file=? limit 1");
  if (first && first->Bind(fileId) == KV_SQLITE_OK && first->Step() == KV_SQLITE_ROW)
    return first->GetValueInt64(0);
  return 0;
}

// Success is KV_SQLITE_DONE, not KV_SQLITE_OK, both for a root that was already set and for a new
// one. If file 3 has root 7, setting 7 again gives KV_SQLITE_DONE and setting 8 gives
// KV_SQLITE_CONSTRAINT_UNIQUE. A new row is not saved here.
DbResult TesmoBridgeAffinityDb::SetRootModelForFile(int64_t fileId, int64_t modelId) {
  // This lookup is what keeps a file to one root. The table's UNIQUE(File,Model) only stops the
  // same pair from being stored twice and would accept a second model for the file.
  auto root = GetStatement("select Model from RootModel where File=?");
  if (!root) return KV_SQLITE_ERROR;
  DbResult rc = root->Bind(fileId);
  if (rc != KV_SQLITE_OK) return rc;
  if (root->Step() == KV_SQLITE_ROW)
    return root->GetValueInt64(0) == modelId ? KV_SQLITE_DONE : KV_SQLITE_CONSTRAINT_UNIQUE;
  auto insert = GetStatement("insert into RootModel (File,Model) VALUES(?,?)");
  if (!insert) return KV_SQLITE_ERROR;
  rc = insert->Bind(fileId, modelId);
  return rc != KV_SQLITE_OK ? rc : insert->Step();
}

// ---- Attachments

KovraneStatus TesmoBridgeAffinityDb::FindAttachment(Utf8String* name, Utf8String* jsonData,
                                                    int64_t parentModelId, int64_t childModelId) {
  auto stmt = GetStatement("select Name, JsonData from Attachment where Parent=? and Child=?");
  if (!stmt) return KovraneStatus::ERROR;
  const DbResult rc = stmt->Bind(parentModelId, childModelId);
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR, "FindAttachment Bind failed with %x", Hex(rc));
    return KovraneStatus::ERROR;
  }
  // A missing row and a failed step both give ERROR, so callers cannot tell them apart;
  // FindOrInsertAttachment tries an insertion in either case.
  if (stmt->Step() != KV_SQLITE_ROW) return KovraneStatus::ERROR;
  if (name != nullptr) *name = stmt->GetValueText(0);
  if (jsonData != nullptr) *jsonData = stmt->GetValueText(1);
  return KovraneStatus::SUCCESS;
}

// Expects a pair that is not recorded yet, since UNIQUE(Parent,Child) makes the step fail for a
// second one. The row stays pending until a later save or the destructor.
KovraneStatus TesmoBridgeAffinityDb::InsertAttachment(int64_t parentModelId, int64_t childModelId,
                                                      const Utf8String& name,
                                                      const Json::Value* jsonData) {
  auto stmt =
      GetStatement("insert into Attachment (Parent, Child, Name, JsonData) VALUES(?,?,?,?)");
  if (!stmt) return KovraneStatus::ERROR;
  DbResult rc = stmt->Bind(parentModelId, childModelId, name, JsonText(jsonData));
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR, "InsertAttachment Bind failed with %x", Hex(rc));
    return KovraneStatus::ERROR;
  }
  rc = stmt->Step();
  if (rc != KV_SQLITE_DONE) {
    Log()->MessagePrintf(NativeLogging::ERROR, "InsertAttachment Insert Step failed with %x",
                         Hex(rc));
    return KovraneStatus::ERROR;
  }
  return KovraneStatus::SUCCESS;
}

KovraneStatus TesmoBridgeAffinityDb::FindOrInsertAttachment(int64_t parentModelId,
                                                            int64_t childModelId,
                                                            const Utf8String& name,
                                                            const Json::Value* jsonData) {
  // 0 is what the model lookups and insertions return on failure, so an id passed on unchecked is
  // stopped here before it becomes a row.
  if (parentModelId == 0 || childModelId == 0) {
    Log()->MessagePrintf(
        NativeLogging::ERROR,
        "TesmoBridgeAffinityDb::FindOrInsertAttachment(%lld, %lld) - Invalid argument",
        static_cast<long long>(parentModelId), static_cast<long long>(childModelId));
    return KovraneStatus::ERROR;
  }
  Utf8String storedName, storedJson;
  if (FindAttachment(&storedName, &storedJson, parentModelId, childModelId) !=
      KovraneStatus::SUCCESS)
    return InsertAttachment(parentModelId, childModelId, name, jsonData);
  // A difference in JSON or name is only logged. The caller gets SUCCESS because the attachment
  // exists, though perhaps with other data than it passed.
  CheckJsonData(storedJson, jsonData);
  if (storedName != name)
    Log()->MessagePrintf(NativeLogging::INFO,
                         "Already recorded attachment (%lld,%lld) with name=[%s]. Ignoring attempt "
                         "to update name to [%s].",
                         static_cast<long long>(parentModelId),
                         static_cast<long long>(childModelId), storedName.c_str(), name.c_str());
  return KovraneStatus::SUCCESS;
}

void TesmoBridgeAffinityDb::QueryAttachmentsToFile(int64_t fileId, const FileIdCallback& callback) {
  // Ids are collected before the first callback, so the query is finished and its statement
  // released when the caller's code runs; the set also puts them in ascending order. If models of
  // file 1 have children in files 3, 2 and 3, the callback gets 2, then 3.
  std::set<int64_t> files;
  {
    auto stmt = GetStatement(
        "select distinct child.File from Attachment a, Model parent, Model child "
        "where parent.File=? and a.Parent=parent.id and child.id=a.Child");
    // If the query cannot be prepared or bound, the callback is not called at all, just as for a
    // file without attachments.
    if (!stmt || stmt->Bind(fileId) != KV_SQLITE_OK) return;
    while (stmt->Step() == KV_SQLITE_ROW) files.insert(stmt->GetValueInt64(0));
  }
  for (const int64_t file : files) callback(file);
}

// ---- Non-spatial attachments

KovraneStatus TesmoBridgeAffinityDb::FindNonSpatialFileAttachment(int64_t sourceFileId,
                                                                  int64_t targetFileId) {
  auto stmt =
      GetStatement("select source from NonSpatialFileAttachment where Source=? and Target=?");
  if (!stmt) return KovraneStatus::ERROR;
  const DbResult rc = stmt->Bind(sourceFileId, targetFileId);
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR, "FindNonSpatialFileAttachment Bind failed with %x",
                         Hex(rc));
    return KovraneStatus::ERROR;
  }
  // Only the presence of a row matters; the selected column is not read.
  return stmt->Step() == KV_SQLITE_ROW ? KovraneStatus::SUCCESS : KovraneStatus::ERROR;
}

KovraneStatus TesmoBridgeAffinityDb::InsertNonSpatialFileAttachment(int64_t sourceFileId,
                                                                    int64_t targetFileId) {
  auto stmt = GetStatement("insert into NonSpatialFileAttachment (Source, Target) VALUES(?,?)");
  if (!stmt) return KovraneStatus::ERROR;
  DbResult rc = stmt->Bind(sourceFileId, targetFileId);
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR, "InsertNonSpatialFileAttachment Bind failed with %x",
                         Hex(rc));
    return KovraneStatus::ERROR;
  }
  rc = stmt->Step();
  if (rc != KV_SQLITE_DONE) {
    Log()->MessagePrintf(NativeLogging::ERROR,
                         "InsertNonSpatialFileAttachment Insert Step failed with %x", Hex(rc));
    return KovraneStatus::ERROR;
  }
  return KovraneStatus::SUCCESS;
}

// The pair has a direction: (1, 2) and (2, 1) are separate rows, and finding one says nothing
// about the other.
KovraneStatus TesmoBridgeAffinityDb::FindOrInsertNonSpatialFileAttachment(int64_t sourceFileId,
                                                                          int64_t targetFileId) {
  if (FindNonSpatialFileAttachment(sourceFileId, targetFileId) == KovraneStatus::SUCCESS)
    return KovraneStatus::SUCCESS;
  return InsertNonSpatialFileAttachment(sourceFileId, targetFileId);
}

// ---- Affinities

KovraneStatus TesmoBridgeAffinityDb::FindAffinity(TesmoBridgeAffinityLevel* level,
                                                  Utf8String* jsonData, int64_t fileId,
                                                  int64_t bridgeId) {
  // Looks by file and connector without the level, although the table's UNIQUE constraint includes
  // it. The answer is definite as long as each pair has one row, which holds when affinities are
  // added through FindOrInsertAffinity.
  auto stmt = GetStatement("select Level, JsonData from Affinity where File=? and Bridge=?");
  if (!stmt) return KovraneStatus::ERROR;
  const DbResult rc = stmt->Bind(fileId, bridgeId);
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR, "FindAffinity Bind failed with %x", Hex(rc));
    return KovraneStatus::ERROR;
  }
  if (stmt->Step() != KV_SQLITE_ROW) return KovraneStatus::ERROR;
  if (level != nullptr) *level = stmt->GetValueInt(0);
  if (jsonData != nullptr) *jsonData = stmt->GetValueText(1);
  return KovraneStatus::SUCCESS;
}

// Checks neither the range of the level nor an earlier affinity of the pair; FindOrInsertAffinity
// does both before it comes here. The row is left pending, not saved.
KovraneStatus TesmoBridgeAffinityDb::InsertAffinity(int64_t fileId, int64_t bridgeId,
                                                    TesmoBridgeAffinityLevel level,
                                                    const Json::Value* jsonData) {
  auto stmt = GetStatement("insert into Affinity (File,Bridge,Level,JsonData) VALUES(?,?,?,?)");
  if (!stmt) return KovraneStatus::ERROR;
  DbResult rc = stmt->Bind(fileId, bridgeId, static_cast<int>(level), JsonText(jsonData));
  if (rc != KV_SQLITE_OK) {
    Log()->MessagePrintf(NativeLogging::ERROR, "InsertAffinity Bind failed with %x", Hex(rc));
    return KovraneStatus::ERROR;
  }
  rc = stmt->Step();
  if (rc != KV_SQLITE_DONE) {
    Log()->MessagePrintf(
        NativeLogging::ERROR,
        "TesmoBridgeAffinityDb::InsertAffinity(%lld, %lld, %d) - failed with error %x",
        static_cast<long long>(fileId), static_cast<long long>(bridgeId), static_cast<int>(level),
        Hex(rc));
    return KovraneStatus::ERROR;
  }
  return KovraneStatus::SUCCESS;
}

KovraneStatus TesmoBridgeAffinityDb::FindOrInsertAffinity(int64_t fileId, int64_t bridgeId,
                                                          TesmoBridgeAffinityLevel level,
                                                          const Json::Value* jsonData) {
  // The cast makes one comparison cover both ends of the range: -1 becomes 4294967295 and is
  // refused like 6, while 0 to 5 pass.
  if (fileId == 0 || bridgeId == 0 || static_cast<uint32_t>(level) > 5) {
    Log()->MessagePrintf(
        NativeLogging::ERROR,
        "TesmoBridgeAffinityDb::FindOrInsertAffinity(%lld, %lld, %d) - Invalid argument",
        static_cast<long long>(fileId), static_cast<long long>(bridgeId), static_cast<int>(level));
    return KovraneStatus::ERROR;
  }
  TesmoBridgeAffinityLevel storedLevel = 0;
  Utf8String storedJson;
  if (FindAffinity(&storedLevel, &storedJson, fileId, bridgeId) != KovraneStatus::SUCCESS)
    return InsertAffinity(fileId, bridgeId, level, jsonData);
  // The first record wins. With level 2 stored and 4 given, the row keeps 2, a warning is logged
  // and the caller still gets SUCCESS.
  CheckJsonData(storedJson, jsonData);
  if (storedLevel != level)
    Log()->MessagePrintf(NativeLogging::WARNING,
                         u"TesmoBridgeAffinityDb::FindOrInsertAffinity(%lld, %lld) - previously "
                         u"recorded an affinity of %d but now seeing an affinity of %d. The "
                         u"previously recorded affinity will be retained.",
                         static_cast<long long>(fileId), static_cast<long long>(bridgeId),
                         static_cast<int>(storedLevel), static_cast<int>(level));
  return KovraneStatus::SUCCESS;
}

// The JSON hangs on the file, not on the model, so all models of one file give the same parameters
// for a connector.
Utf8String TesmoBridgeAffinityDb::GetBridgeParms(const Utf8String& bridgeName, uint64_t modelId) {
  const int64_t bridge = FindBridge(bridgeName);
  const int64_t file = GetFileThatContainsModel(static_cast<int64_t>(modelId));
  Utf8String json;
  if (bridge == 0 || file == 0 ||
      FindAffinity(nullptr, &json, file, bridge) != KovraneStatus::SUCCESS)
    return Utf8String();
  return json;
}

// SQLite takes the plain columns of a query with a single max() from the row that holds the
// maximum, so the name belongs to the highest level. With connector A at 2 and B at 4 for a file,
// the one call names B and 4. Which name comes out of a tie is not fixed; FindDuplicateAffinities
// reports ties.
void TesmoBridgeAffinityDb::ComputeAssignments(const AssignmentCallback& callback) {
  // The range test keeps levels within 32 bits, because SQLite's 32-bit read keeps only the low
  // bits: 4294967297 would come out as 1.
  auto stmt = GetStatement(
      "select bridge.name, file.filename, max(level) from affinity, file, bridge where "
      "affinity.bridge=bridge.id and affinity.file=file.id and typeof(level)='integer' and "
      "level between -2147483648 and 2147483647 group by file");
  if (!stmt) return;
  // The callback runs between steps of the open query, unlike in QueryAttachmentsToFile. Whether
  // the rest of the loop sees affinities it changes is not defined by SQLite.
  while (stmt->Step() == KV_SQLITE_ROW)
    callback(FileNameOfText(stmt->GetValueText(1)), Utf8String(stmt->GetValueText(0)),
             stmt->GetValueInt(2));
}

// Works in two stages: the outer query finds each (file, level) with more than one row, the inner
// one gathers its connectors. If connectors 1 and 2 both claim file 4 at level 3, the callback
// gets 4, 3 and the ids 1 and 2 in one call.
void TesmoBridgeAffinityDb::FindDuplicateAffinities(const DuplicateAffinityCallback& callback) {
  auto groups = GetStatement(
      "select File, Level, COUNT(*) c FROM Affinity WHERE typeof(Level)='integer' and "
      "Level between -2147483648 and 2147483647 GROUP BY File, Level "
      "HAVING c > 1");
  if (!groups) return;
  while (groups->Step() == KV_SQLITE_ROW) {
    const int64_t file = groups->GetValueInt64(0);
    const TesmoBridgeAffinityLevel level = groups->GetValueInt(1);
    std::vector<int64_t> bridges;
    {
      auto claims = GetStatement("select bridge from Affinity where File=? and Level=?");
      // A group whose connectors cannot be queried is passed over, and the remaining groups are
      // still reported.
      if (!claims || claims->Bind(file, static_cast<int>(level)) != KV_SQLITE_OK) continue;
      while (claims->Step() == KV_SQLITE_ROW) bridges.push_back(claims->GetValueInt64(0));
    }
    // The inner statement has gone out of scope by now, but the outer query is still open while
    // the callback runs.
    callback(file, level, bridges);
  }
}

// Takes three passes: this connector's own claims, the matching claims of others, then the
// deletions. If connector 1 holds file 4 at level 3, and connector 2 holds file 4 at level 3 and
// file 5 at level 1, only the first row of connector 2 goes. Claims on the same file at another
// level stay.
void TesmoBridgeAffinityDb::DeleteCompetingAffinities(int64_t bridgeId) {
  // These statements are local objects, not taken from the cache through GetStatement, so failures
  // to prepare are logged here in the same form.
  auto prepare = [this](Statement& stmt, const char* sql) {
    const DbResult rc = stmt.Prepare(m_db, sql);
    if (rc == KV_SQLITE_OK) return true;
    Log()->MessagePrintf(NativeLogging::ERROR, "%s - cannot prepare [%s]: %s", m_db.GetDbFileName(),
                         sql, Db::InterpretDbResult(rc).c_str());
    return false;
  };

  // Files grouped by level, so that a foreign claim is checked with two lookups instead of a query
  // of its own.
  std::map<TesmoBridgeAffinityLevel, std::set<int64_t>> own;
  {
    Statement stmt;
    if (!prepare(stmt,
                 "SELECT Level, File from Affinity where Bridge=? and typeof(Level)='integer' and "
                 "Level between -2147483648 and 2147483647") ||
        stmt.Bind(bridgeId) != KV_SQLITE_OK)
      return;
    while (stmt.Step() == KV_SQLITE_ROW) own[stmt.GetValueInt(0)].insert(stmt.GetValueInt64(1));
  }
  // Without claims of its own the connector competes with nobody, and the scan of all other
  // affinities is spared.
  if (own.empty()) return;

  // Rows to delete are gathered first, so the table does not change under the query that is
  // reading it.
  std::vector<std::tuple<int64_t, int64_t, TesmoBridgeAffinityLevel>> competing;
  {
    Statement stmt;
    if (!prepare(stmt,
                 "SELECT Level, File, Bridge from Affinity where Bridge != ? and "
                 "typeof(Level)='integer' "
                 "and Level between -2147483648 and 2147483647") ||
        stmt.Bind(bridgeId) != KV_SQLITE_OK)
      return;
    while (stmt.Step() == KV_SQLITE_ROW) {
      const TesmoBridgeAffinityLevel level = stmt.GetValueInt(0);
      const int64_t file = stmt.GetValueInt64(1);
      const auto files = own.find(level);
      // Level and file both have to match; the same file at another level is no competition.
      if (files != own.end() && files->second.count(file) != 0)
        competing.emplace_back(file, stmt.GetValueInt64(2), level);
    }
  }

  Statement remove;
  if (!prepare(remove, "delete from Affinity WHERE File=? AND Bridge=? AND Level=?")) return;
  for (const auto& [file, bridge, level] : competing) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before Bind in each pass. On the first pass it has no effect.
    remove.Reset();
    remove.ClearBindings();
    // A row that cannot be bound or deleted is passed over and the loop goes on. The deletions
    // stay pending until the owner saves or the database is closed.
    if (remove.Bind(file, bridge, static_cast<int>(level)) == KV_SQLITE_OK) remove.Step();
  }
}
