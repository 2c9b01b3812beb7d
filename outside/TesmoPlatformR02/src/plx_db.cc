/*
 * Stores elements, relationships and classes in three SQLite tables and gives each imported class
 * a view over its own and its derived classes' rows. CreatePlxDb makes the tables first, then
 * imports the core classes, and saves only when every step succeeded; OpenPlxDb accepts a file
 * only when it finds those tables and the schema property. Reading an element goes from its row
 * through the factory registry to an object of the matching C++ class. Relationship look-ups query
 * the table by exact class name, while GetElementIds goes through the view and so includes derived
 * classes.
 */
#include "TesmoPlatformR02/PlxDb.h"

#include <map>
#include <set>

#include <kovrane/base/mutex.h>
#include <kovrane/logging/logger.h>

using KvSQLite::DbResult;
using KvSQLite::Statement;

namespace {

// GetElement reads these columns by position, 0 for XqInstanceId up to 8 for JsonProperties, so a
// change of order here must be made there too. The element views expose the same list.
constexpr const char* kElementColumns =
    "XqInstanceId,XqClassName,Identifier,UserLabel,Kind,Repository,Root,Url,JsonProperties";
constexpr const char* kRelationshipColumns =
    "XqInstanceId,XqClassName,SourceXqInstanceId,TargetXqInstanceId";

// Written by CreatePlxDb and looked for by OpenPlxDb, which tests that the property is there and
// does not compare its text.
const KvSQLite::PropertySpec kSchemaVersion("SchemaVersion", "plx_Platform");
constexpr const char* kSchemaVersionText = "1.0.0.0";

// The element factories by class name.
struct FactoryRegistry {
  KvPlainMutex mutex;
  std::map<Utf8String, PlxElementFactory> factories KV_GUARDED_BY(mutex);
};

// A function-local static is built at its first use, so factories can be registered from static
// initializers of other source files, whatever order those run in.
FactoryRegistry& Factories() {
  static FactoryRegistry registry;
  return registry;
}

// Class names contain a dot, and without quotes SQLite would read Schema.Class as a table in a
// database called Schema. A quote inside the name is doubled: a"b becomes "a""b".
Utf8String QuotedName(const Utf8String& name) {
  Utf8String out("\"");
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// SQLite allows no bound parameters in a view definition, so RebuildView has to write class names
// into the SQL as literals. A single quote is doubled: a'b becomes 'a''b'.
Utf8String QuotedLiteral(const Utf8String& text) {
  Utf8String out("'");
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Callers pass const char* names too, which become temporary strings that end with this call,
// before the statement is stepped. The binding therefore needs its own copy.
void BindText(Statement& stmt, int index, const Utf8String& text) {
  stmt.BindText(index, text, Statement::MakeCopy::Yes);
}

// Id 0 means no element and is stored as NULL, which SQLite reads back as integer 0.
void BindId(Statement& stmt, int index, PlxElementId id) {
  if (id == 0) {
    stmt.BindNull(index);
  } else {
    stmt.BindInt64(index, static_cast<int64_t>(id));
  }
}

// The statement must come with its parameters bound and the id in column 0.
std::vector<PlxElementId> ReadIds(Statement& stmt) {
  std::vector<PlxElementId> ids;
  while (stmt.Step() == KvSQLite::KV_SQLITE_ROW) {
    ids.push_back(static_cast<PlxElementId>(stmt.GetValueInt64(0)));
  }
  return ids;
}

// The look-ups of elements by URL and by repository and identifier, and of relationships by
// source, so that a database filled (or emptied) one element at a time does not read all
// elements of the class, or all relationships, for each. Made when missing.
void EnsureLookupIndexes(KvSQLite::Db& db) {
  {
    // The probe has its own block so that the statement is finished before the indexes are
    // created. A count below 3, say 2, goes on to the CREATE statements, where IF NOT EXISTS
    // passes over the two that are there.
    Statement probe;
    if (probe.Prepare(db,
                      "SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN "
                      "('plx_ElementUrl','plx_ElementRepository','plx_RelationshipSource')") ==
            KvSQLite::KV_SQLITE_OK &&
        probe.Step() == KvSQLite::KV_SQLITE_ROW && probe.GetValueInt(0) == 3)
      return;
  }
  // The result is not passed on: the indexes change how fast the look-ups are, not which rows they
  // find.
  db.ExecuteSql(
      "CREATE INDEX IF NOT EXISTS plx_ElementUrl ON plx_Element(XqClassName,Url);"
      "CREATE INDEX IF NOT EXISTS plx_ElementRepository ON "
      "plx_Element(XqClassName,Repository,Identifier);"
      "CREATE INDEX IF NOT EXISTS plx_RelationshipSource ON plx_Relationship(SourceXqInstanceId);");
}

// Sets status only on failure; on success the caller's next step fills it.
bool PlatformReady(DbResult& status) {
  if (PlxPlatformLib::IsInitialized()) return true;
  status = KvSQLite::KV_SQLITE_MISUSE;
  return false;
}

}  // namespace

// ---- Elements

PlxElement::PlxElement(PlxDb& db, PlxElementId id, const Utf8String& className,
                       const PlxElementProps& props)
    : m_db(&db), m_id(id), m_className(className), m_props(props) {}

PlxElement::~PlxElement() = default;

// A second registration for the same name replaces the first. Elements that were already made keep
// their type.
void PlxElement::RegisterFactory(const char* className, PlxElementFactory factory) {
  FactoryRegistry& registry = Factories();
  KvPlainLock lock(registry.mutex);
  registry.factories[Utf8String(className)] = factory;
}

RefCountedCPtr<PlxElement> PlxElements::GetElement(PlxElementId id) const {
  Statement stmt;
  if (stmt.Prepare(
          m_db, (Utf8String("SELECT ") + kElementColumns + " FROM plx_Element WHERE XqInstanceId=?")
                    .c_str()) != KvSQLite::KV_SQLITE_OK)
    return nullptr;
  stmt.BindInt64(1, static_cast<int64_t>(id));
  if (stmt.Step() != KvSQLite::KV_SQLITE_ROW) return nullptr;
  Utf8String className(stmt.GetValueText(1));
  PlxElementProps props;
  props.m_identifier = stmt.GetValueText(2);
  props.m_userLabel = stmt.GetValueText(3);
  props.m_kind = stmt.GetValueText(4);
  props.m_repository = static_cast<PlxElementId>(stmt.GetValueInt64(5));
  props.m_root = static_cast<PlxElementId>(stmt.GetValueInt64(6));
  props.m_url = stmt.GetValueText(7);
  props.m_jsonProperties = stmt.GetValueText(8);
  // The factory is copied out under the lock and called after it is released, so the lock is not
  // held while the factory's code runs.
  PlxElementFactory factory = nullptr;
  {
    FactoryRegistry& registry = Factories();
    KvPlainLock lock(registry.mutex);
    auto found = registry.factories.find(className);
    if (found != registry.factories.end()) factory = found->second;
  }
  // The look-up uses the element's own class name and does not try its bases. An element of a
  // derived class without a factory of its own is therefore a plain PlxElement, even when its base
  // class has one.
  if (factory != nullptr) return factory(m_db, id, className, props);
  return RefCountedPtr<PlxElement>(new PlxElement(m_db, id, className, props));
}

// The class name is stored as given and not checked against plx_Class. The views compare it with
// case, so it must be spelled as it was in ImportClass for the element to appear in them.
PlxElementId PlxElements::InsertElement(const char* className, const PlxElementProps& props) {
  Statement stmt;
  if (stmt.Prepare(m_db,
                   "INSERT INTO plx_Element(XqClassName,Identifier,UserLabel,Kind,"
                   "Repository,Root,Url,JsonProperties) VALUES(?,?,?,?,?,?,?,?)") !=
      KvSQLite::KV_SQLITE_OK)
    return 0;
  BindText(stmt, 1, className);
  BindText(stmt, 2, props.m_identifier);
  BindText(stmt, 3, props.m_userLabel);
  BindText(stmt, 4, props.m_kind);
  BindId(stmt, 5, props.m_repository);
  BindId(stmt, 6, props.m_root);
  BindText(stmt, 7, props.m_url);
  BindText(stmt, 8, props.m_jsonProperties);
  if (stmt.Step() != KvSQLite::KV_SQLITE_DONE) return 0;
  // Must be read before another insert on this connection changes it. Ids start at 1, which leaves
  // 0 free to mean failure.
  return static_cast<PlxElementId>(m_db.GetLastInsertRowId());
}

DbResult PlxElements::UpdateJsonProperties(PlxElementId id, const Utf8String& json) {
  Statement stmt;
  DbResult result =
      stmt.Prepare(m_db, "UPDATE plx_Element SET JsonProperties=? WHERE XqInstanceId=?");
  if (result != KvSQLite::KV_SQLITE_OK) return result;
  BindText(stmt, 1, json);
  stmt.BindInt64(2, static_cast<int64_t>(id));
  result = stmt.Step();
  // An id without a row also ends in KV_SQLITE_DONE, so updating a missing element returns
  // KV_SQLITE_OK.
  return result == KvSQLite::KV_SQLITE_DONE ? KvSQLite::KV_SQLITE_OK : result;
}

// The tables declare no foreign keys, so the relationships have to be deleted explicitly. They go
// first: when that step fails, the element is still there. The ?1 form lets one binding serve both
// places in the first statement. Repository and Root values in other elements that name this id
// are left as they are.
DbResult PlxElements::DeleteElement(PlxElementId id) {
  for (const char* sql : {"DELETE FROM plx_Relationship WHERE SourceXqInstanceId=?1 OR "
                          "TargetXqInstanceId=?1",
                          "DELETE FROM plx_Element WHERE XqInstanceId=?1"}) {
    Statement stmt;
    DbResult result = stmt.Prepare(m_db, sql);
    if (result != KvSQLite::KV_SQLITE_OK) return result;
    stmt.BindInt64(1, static_cast<int64_t>(id));
    result = stmt.Step();
    if (result != KvSQLite::KV_SQLITE_DONE) return result;
  }
  return KvSQLite::KV_SQLITE_OK;
}

// ---- The database

PlxDb::PlxDb() : m_elements(*this) {}
PlxDb::~PlxDb() = default;

RefCountedPtr<PlxDb> PlxDb::CreatePlxDb(DbResult& status, const KvFileName& path) {
  if (!PlatformReady(status)) return nullptr;
  RefCountedPtr<PlxDb> db(new PlxDb());
  status = db->CreateNewDb(path.GetNameUtf8().c_str());
  // This returns without deleting the file, because creation also fails when a file already exists
  // at the path, and that file must stay.
  if (status != KvSQLite::KV_SQLITE_OK) return nullptr;
  // AUTOINCREMENT keeps the id of a deleted row from being given to a later one. Class names are
  // unique without regard to case. The UNIQUE constraint on relationships is what makes the INSERT
  // OR IGNORE in InsertRelationship drop repeated pairs.
  status = db->ExecuteSql(
      "CREATE TABLE plx_Class(Name TEXT PRIMARY KEY COLLATE NOCASE,BaseName TEXT,"
      "IsRelationship INTEGER NOT NULL);"
      "CREATE TABLE plx_Element(XqInstanceId INTEGER PRIMARY KEY AUTOINCREMENT,"
      "XqClassName TEXT NOT NULL,Identifier TEXT,UserLabel TEXT,Kind TEXT,Repository INTEGER,"
      "Root INTEGER,Url TEXT,JsonProperties TEXT);"
      "CREATE INDEX plx_ElementClass ON plx_Element(XqClassName);"
      "CREATE TABLE plx_Relationship(XqInstanceId INTEGER PRIMARY KEY AUTOINCREMENT,"
      "XqClassName TEXT NOT NULL,SourceXqInstanceId INTEGER NOT NULL,"
      "TargetXqInstanceId INTEGER NOT NULL,"
      "UNIQUE(XqClassName,SourceXqInstanceId,TargetXqInstanceId));"
      "CREATE INDEX plx_RelationshipTarget ON plx_Relationship(TargetXqInstanceId);");
  if (status == KvSQLite::KV_SQLITE_OK) EnsureLookupIndexes(*db);
  // From here each step runs only while status is KV_SQLITE_OK, so the first error reaches the
  // caller unchanged.
  if (status == KvSQLite::KV_SQLITE_OK) {
    status = db->GetDbFile()->SaveProperty(kSchemaVersion, kSchemaVersionText, nullptr, 0);
  }
  using namespace PlxCoreClasses;
  const struct {
    const char* name;
    const char* base;
    bool relationship;
  } coreClasses[] = {
      {kRepositoryLink, nullptr, false},
      {kExternalSource, nullptr, false},
      {kSynchronizationConfigLink, nullptr, false},
      {kSpecifiesRootSources, nullptr, true},
      {kProcessesSources, nullptr, true},
      {kExternalSourceAttachment, nullptr, true},
  };
  // ImportClass needs plx_Class for its row and the other two tables for the views, so this has to
  // follow the table creation. An entry with a base would have to stand after that base.
  for (const auto& c : coreClasses) {
    if (status == KvSQLite::KV_SQLITE_OK) status = db->ImportClass(c.name, c.base, c.relationship);
  }
  if (status == KvSQLite::KV_SQLITE_OK) status = db->SaveChanges();
  if (status != KvSQLite::KV_SQLITE_OK) {
    db->CloseAndDeleteFile();
    return nullptr;
  }
  return db;
}

RefCountedPtr<PlxDb> PlxDb::OpenPlxDb(DbResult& status, const KvFileName& path, bool readonly) {
  if (!PlatformReady(status)) return nullptr;
  RefCountedPtr<PlxDb> db(new PlxDb());
  status = db->OpenKvSQLiteDb(
      path.GetNameUtf8().c_str(),
      KvSQLite::Db::OpenParams(readonly ? OpenMode::Readonly : OpenMode::ReadWrite));
  if (status != KvSQLite::KV_SQLITE_OK) return nullptr;
  Utf8String version;
  // Any SQLite file can be opened up to this point; the three tables and the schema property tell
  // a database of the platform from others. The open itself succeeded, so status has to be set
  // here.
  if (!db->TableExists("plx_Element") || !db->TableExists("plx_Relationship") ||
      !db->TableExists("plx_Class") ||
      db->GetDbFile()->QueryProperty(version, kSchemaVersion) != KvSQLite::KV_SQLITE_ROW) {
    status = KvSQLite::KV_SQLITE_NOTADB;
    return nullptr;
  }
  // A database of an earlier build gets the indexes here; they are kept when the caller saves.
  if (!readonly) EnsureLookupIndexes(*db);
  return db;
}

RefCountedPtr<CachedXqSqlStatement> PlxDb::GetPreparedXqSqlStatement(const char* xqSql,
                                                                     bool logErrors) const {
  RefCountedPtr<CachedXqSqlStatement> stmt;
  DbResult result = CachedXqSqlStatement::Get(stmt, *this, xqSql);
  // With logErrors false a caller can try a query that may not fit this database without filling
  // the log.
  if (result != KvSQLite::KV_SQLITE_OK && logErrors) {
    KovraneR0200::NativeLogging::LoggingManager::GetLogger("TesmoPlatform")
        ->ErrorPrintf("%s - cannot be prepared: %s", xqSql != nullptr ? xqSql : "",
                      InterpretDbResult(result).c_str());
  }
  return stmt;
}

// The Name column is declared NOCASE, so a name matches in any case of its ASCII letters. A failed
// prepare counts as not found.
bool PlxDb::HasClass(const char* className) const {
  Statement stmt;
  if (stmt.Prepare(*this, "SELECT 1 FROM plx_Class WHERE Name=?") != KvSQLite::KV_SQLITE_OK)
    return false;
  BindText(stmt, 1, className);
  return stmt.Step() == KvSQLite::KV_SQLITE_ROW;
}

DbResult PlxDb::ImportClass(const char* className, const char* baseClass, bool relationship) {
  if (className == nullptr || *className == '\0') return KvSQLite::KV_SQLITE_MISUSE;
  // An existing class is left alone, even when baseClass or relationship differs from what is
  // stored.
  if (HasClass(className)) return KvSQLite::KV_SQLITE_OK;
  // A base must be imported before its derived classes. Because a class is not yet present when
  // its own base is checked, it cannot name itself, and base chains built here contain no loops.
  if (baseClass != nullptr && !HasClass(baseClass)) return KvSQLite::KV_SQLITE_ERROR;
  {
    Statement stmt;
    DbResult result =
        stmt.Prepare(*this, "INSERT INTO plx_Class(Name,BaseName,IsRelationship) VALUES(?,?,?)");
    if (result != KvSQLite::KV_SQLITE_OK) return result;
    BindText(stmt, 1, className);
    if (baseClass != nullptr) {
      BindText(stmt, 2, baseClass);
    } else {
      stmt.BindNull(2);
    }
    stmt.BindInt(3, relationship ? 1 : 0);
    result = stmt.Step();
    if (result != KvSQLite::KV_SQLITE_DONE) return result;
  }
  // The class and each of its bases see the new class's rows.
  Utf8String current(className);
  std::set<Utf8String> seen;
  // Walks up from the new class. With C derived from B and B from A, importing C rebuilds the
  // views of C, B and A in turn; the walk ends at A, which has no base. The set ends it as well if
  // a name comes up twice.
  while (!current.empty() && seen.insert(current).second) {
    DbResult result = RebuildView(current);
    if (result != KvSQLite::KV_SQLITE_OK) return result;
    Statement base;
    result = base.Prepare(*this, "SELECT BaseName FROM plx_Class WHERE Name=?");
    if (result != KvSQLite::KV_SQLITE_OK) return result;
    BindText(base, 1, current);
    current =
        base.Step() == KvSQLite::KV_SQLITE_ROW ? Utf8String(base.GetValueText(0)) : Utf8String();
  }
  return KvSQLite::KV_SQLITE_OK;
}

// Replaces the view of one class with one over the rows of the class and everything derived from
// it, however deep. The class's own IsRelationship flag picks the table and columns for the whole
// view, so derived classes must be of the same kind.
DbResult PlxDb::RebuildView(const Utf8String& className) {
  // The class and all classes derived from it.
  std::vector<Utf8String> members{className};
  bool relationship = false;
  {
    Statement kind;
    DbResult result = kind.Prepare(*this, "SELECT IsRelationship FROM plx_Class WHERE Name=?");
    if (result != KvSQLite::KV_SQLITE_OK) return result;
    BindText(kind, 1, className);
    if (kind.Step() == KvSQLite::KV_SQLITE_ROW) relationship = kind.GetValueInt(0) != 0;
  }
  // The list grows while it is walked, so it goes by index; iterators would become invalid when
  // the vector reallocates. If B and C derive from A, and D from B, the list grows from A to A, B,
  // C and then to A, B, C, D. It ends because base chains have no loops.
  for (size_t i = 0; i < members.size(); ++i) {
    Statement derived;
    // BaseName keeps the spelling passed to ImportClass and its column has no NOCASE of its own,
    // so the comparison asks for it.
    DbResult result =
        derived.Prepare(*this, "SELECT Name FROM plx_Class WHERE BaseName=? COLLATE NOCASE");
    if (result != KvSQLite::KV_SQLITE_OK) return result;
    BindText(derived, 1, members[i]);
    while (derived.Step() == KvSQLite::KV_SQLITE_ROW) members.emplace_back(derived.GetValueText(0));
  }
  Utf8String list;
  // For S.A with the derived class S.B this gives 'S.A','S.B'. The class itself is in members from
  // the start, so the list is not empty.
  for (const Utf8String& member : members) {
    if (!list.empty()) list += ",";
    list += QuotedLiteral(member);
  }
  Utf8String sql =
      "DROP VIEW IF EXISTS " + QuotedName(className) + ";CREATE VIEW " + QuotedName(className) +
      " AS SELECT " + (relationship ? kRelationshipColumns : kElementColumns) + " FROM " +
      (relationship ? "plx_Relationship" : "plx_Element") + " WHERE XqClassName IN (" + list + ")";
  return ExecuteSql(sql.c_str());
}

// A pair that is already stored is ignored and reported as KV_SQLITE_OK, so callers need no check
// with HasRelationship first. The ids are not checked against plx_Element.
DbResult PlxDb::InsertRelationship(const char* className, PlxElementId source,
                                   PlxElementId target) {
  Statement stmt;
  DbResult result = stmt.Prepare(*this,
                                 "INSERT OR IGNORE INTO plx_Relationship(XqClassName,"
                                 "SourceXqInstanceId,TargetXqInstanceId) VALUES(?,?,?)");
  if (result != KvSQLite::KV_SQLITE_OK) return result;
  BindText(stmt, 1, className);
  stmt.BindInt64(2, static_cast<int64_t>(source));
  stmt.BindInt64(3, static_cast<int64_t>(target));
  result = stmt.Step();
  return result == KvSQLite::KV_SQLITE_DONE ? KvSQLite::KV_SQLITE_OK : result;
}

bool PlxDb::HasRelationship(const char* className, PlxElementId source, PlxElementId target) const {
  Statement stmt;
  if (stmt.Prepare(*this,
                   "SELECT 1 FROM plx_Relationship WHERE XqClassName=? AND "
                   "SourceXqInstanceId=? AND TargetXqInstanceId=?") != KvSQLite::KV_SQLITE_OK)
    return false;
  BindText(stmt, 1, className);
  stmt.BindInt64(2, static_cast<int64_t>(source));
  stmt.BindInt64(3, static_cast<int64_t>(target));
  return stmt.Step() == KvSQLite::KV_SQLITE_ROW;
}

// Matches the class name exactly, with case, so relationships of derived classes are not included.
// ORDER BY 1 sorts by the first result column, the target id.
std::vector<PlxElementId> PlxDb::GetTargets(const char* className, PlxElementId source) const {
  Statement stmt;
  if (stmt.Prepare(*this,
                   "SELECT TargetXqInstanceId FROM plx_Relationship WHERE XqClassName=? "
                   "AND SourceXqInstanceId=? ORDER BY 1") != KvSQLite::KV_SQLITE_OK)
    return {};
  BindText(stmt, 1, className);
  stmt.BindInt64(2, static_cast<int64_t>(source));
  return ReadIds(stmt);
}

std::vector<PlxElementId> PlxDb::GetSources(const char* className, PlxElementId target) const {
  Statement stmt;
  if (stmt.Prepare(*this,
                   "SELECT SourceXqInstanceId FROM plx_Relationship WHERE XqClassName=? "
                   "AND TargetXqInstanceId=? ORDER BY 1") != KvSQLite::KV_SQLITE_OK)
    return {};
  BindText(stmt, 1, className);
  stmt.BindInt64(2, static_cast<int64_t>(target));
  return ReadIds(stmt);
}

std::vector<PlxElementId> PlxDb::GetElementIds(const char* className) const {
  // The name becomes part of the SQL text below, so it must first be known as a class; an unknown
  // one gives an empty list.
  if (!HasClass(className)) return {};
  Statement stmt;
  if (stmt.Prepare(*this,
                   ("SELECT XqInstanceId FROM " + QuotedName(className) + " ORDER BY 1").c_str()) !=
      KvSQLite::KV_SQLITE_OK)
    return {};
  return ReadIds(stmt);
}

void PlxDb::CloseAndDeleteFile() {
  // The name is copied before closing because it is still needed afterwards. Closing comes before
  // deleting, since Windows normally refuses to delete a file that is open.
  const Utf8String file(GetDbFileName());
  CloseDb();
  KvSQLite::Db::DeleteDbFile(file.c_str());
}
