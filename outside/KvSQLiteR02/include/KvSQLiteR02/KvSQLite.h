// KvSQLite: the product line's layer over SQLite 3.
//
// A Db is one connection to one database file. Paths are UTF-8 text in the system's Windows form;
// they reach sqlite3 through the platform path mapping.
//
// Rules every caller relies on:
//   - Opening writes nothing, but it reads the schema, so a file that is no database fails at
//     open (KV_SQLITE_NOTADB).
//   - Writes run in one transaction, begun (BEGIN IMMEDIATE) by the first statement that writes,
//     and committed by Db::SaveChanges. The busy handler of the connection (BusyRetry) is
//     consulted whenever another connection holds a lock, the begin of that transaction included.
//   - Db::CloseDb and the destructor of Db roll back what was not saved.
//   - Db::GetCachedStatement hands out a statement ready to step, without bindings. When every
//     cached statement for that SQL text is in use, a new independent one is handed out, so a
//     caller may hold one while asking for the same SQL again. Releasing the last reference
//     returns it to the cache, reset and with its bindings cleared.
//   - The SQL function InVirtualSet(?, value...) holds when the VirtualSet bound to its first
//     argument (Statement::BindVirtualSet) contains the values. It is registered on every
//     connection, whether or not KvSQLiteLib::Initialize ran.
//   - Results are DbResult values: SQLite's result codes with its extended codes (2067 for a
//     UNIQUE constraint), and a few codes of this layer (see DbResult).
//   - SQLite opens every file of a database through the platform's database open
//     (platform/database_files.h): a FIFO or a socket at a database's or a journal's name is
//     refused, never waited on. OpenParams::m_trustedFilesOnly asks more of them.
//
// A Db and its statements are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace KvSQLite {

enum DbResult : int {
  KV_SQLITE_OK = 0,
  KV_SQLITE_ERROR = 1,
  KV_SQLITE_INTERNAL = 2,
  KV_SQLITE_PERM = 3,
  KV_SQLITE_ABORT = 4,
  KV_SQLITE_BUSY = 5,
  KV_SQLITE_LOCKED = 6,
  KV_SQLITE_NOMEM = 7,
  KV_SQLITE_READONLY = 8,
  KV_SQLITE_INTERRUPT = 9,
  KV_SQLITE_IOERR = 10,
  KV_SQLITE_CORRUPT = 11,
  KV_SQLITE_NOTFOUND = 12,
  KV_SQLITE_FULL = 13,
  KV_SQLITE_CANTOPEN = 14,
  KV_SQLITE_PROTOCOL = 15,
  KV_SQLITE_SCHEMA = 17,
  KV_SQLITE_TOOBIG = 18,
  KV_SQLITE_CONSTRAINT = 19,
  KV_SQLITE_MISMATCH = 20,
  KV_SQLITE_MISUSE = 21,
  KV_SQLITE_RANGE = 25,
  KV_SQLITE_NOTADB = 26,
  KV_SQLITE_ROW = 100,
  KV_SQLITE_DONE = 101,
  KV_SQLITE_CONSTRAINT_PRIMARYKEY = 1555,
  KV_SQLITE_CONSTRAINT_UNIQUE = 2067,

  // Codes of this layer: KV_SQLITE_IOERR with a reason in the high byte.
  KV_SQLITE_ERROR_FileExists = 0x0100000A,     // CreateNewDb on a path that exists
  KV_SQLITE_ERROR_FileNotFound = 0x0200000A,   // no file at the path
  KV_SQLITE_ERROR_AlreadyOpen = 0x0300000A,    // the Db is open already
  KV_SQLITE_ERROR_NotOpen = 0x0400000A,        // the Db is not open
  KV_SQLITE_ERROR_InvalidName = 0x0500000A,    // a table name that is no plain identifier
  KV_SQLITE_ERROR_SchemaVersion = 0x0A00000A,  // the stored schema version cannot be used
};

// True when a constraint of the table refused the row: KV_SQLITE_CONSTRAINT or one of its
// extended codes (a UNIQUE or PRIMARY KEY clash, a NOT NULL column, a foreign key).
inline bool IsConstraintClash(DbResult rc) {
  return (static_cast<int>(rc) & 0xFF) == KV_SQLITE_CONSTRAINT;
}

// A 128-bit identifier held as two 64-bit halves. All-zero is "no guid".
struct KvGuid {
  uint64_t m_guid[2] = {0, 0};

  KvGuid() = default;
  KvGuid(uint64_t high, uint64_t low) : m_guid{high, low} {}
  bool IsValid() const { return m_guid[0] != 0 || m_guid[1] != 0; }
  bool operator==(const KvGuid& other) const {
    return m_guid[0] == other.m_guid[0] && m_guid[1] == other.m_guid[1];
  }
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hexadecimal: the first half gives the
  // first 16 digits, the second half the last 16, most significant digit first.
  Utf8String ToString() const;
  // Parses the form ToString writes (either case). False, and the guid unchanged, otherwise.
  bool FromString(const char* text);
  // A new random guid (never all-zero).
  static KvGuid Create();
};

// A schema version: four unsigned 16-bit numbers.
class ProfileVersion {
 public:
  ProfileVersion() = default;
  ProfileVersion(uint16_t major, uint16_t minor, uint16_t sub1, uint16_t sub2)
      : m_major(major), m_minor(minor), m_sub1(sub1), m_sub2(sub2) {}
  uint16_t GetMajor() const { return m_major; }
  uint16_t GetMinor() const { return m_minor; }
  uint16_t GetSub1() const { return m_sub1; }
  uint16_t GetSub2() const { return m_sub2; }
  // 0.0.0.0 means "no version".
  bool IsEmpty() const { return m_major == 0 && m_minor == 0 && m_sub1 == 0 && m_sub2 == 0; }
  // {"major":1,"minor":4,"sub1":0,"sub2":0}
  Utf8String ToJson() const;
  // Reads the numbers of a JSON object as ToJson writes it. Text that is no such object leaves
  // the version unchanged and gives KV_SQLITE_ERROR; a member that is missing or no number in
  // 0..65535 leaves that number unchanged.
  DbResult FromJson(const char* json);

 private:
  uint16_t m_major = 0;
  uint16_t m_minor = 0;
  uint16_t m_sub1 = 0;
  uint16_t m_sub2 = 0;
};

// Names one stored property: a name within a namespace.
class PropertySpec {
 public:
  PropertySpec(const char* name, const char* nameSpace) : m_name(name), m_namespace(nameSpace) {}
  const char* GetName() const { return m_name.c_str(); }
  const char* GetNamespace() const { return m_namespace.c_str(); }

 private:
  Utf8String m_name;
  Utf8String m_namespace;
};

// Decides whether to wait when SQLite reports the database busy (locked by another connection).
// The wrapper calls OnBusy with the number of earlier calls for the same wait (from 0): non-zero
// retries, 0 gives up and the waiting call fails with KV_SQLITE_BUSY.
class BusyRetry : public RefCountedBase {
 public:
  // timeout: milliseconds slept between tries; retries: tries before giving up.
  explicit BusyRetry(int timeout = 1000, int retries = 5)
      : m_timeout(timeout), m_retries(retries) {}
  // Sleeps `timeout` milliseconds on the process clock (KvClock) and retries while count is
  // below `retries`.
  virtual int OnBusy(int count) const;

 protected:
  int m_timeout;
  int m_retries;
};

// One argument of an SQL function.
class DbValue {
 public:
  explicit DbValue(sqlite3_value* value) : m_value(value) {}
  bool IsNull() const;
  int GetValueInt() const;
  int64_t GetValueInt64() const;
  double GetValueDouble() const;
  // UTF-8; NULL reads as empty text.
  const char* GetValueText() const;

 private:
  sqlite3_value* m_value;
};

// A set that SQL asks about through InVirtualSet(?, value...).
class VirtualSet {
 public:
  // True when the values (the arguments after the set) are in the set.
  virtual bool IsInSet(int nVals, const DbValue* values) const = 0;
  virtual ~VirtualSet() = default;
};

class Db;
class DbFile;

// A prepared statement. Parameters count from 1, columns from 0.
class Statement {
 public:
  enum class MakeCopy { No = 0, Yes = 1 };

  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { Finalize(); }

  // Prepares sql on the open db (finalising what this statement held). KV_SQLITE_OK, or the
  // error (the statement is then empty).
  DbResult Prepare(const Db& db, const char* sql);
  void Finalize();
  bool IsPrepared() const { return m_stmt != nullptr; }

  // KV_SQLITE_ROW (a row is ready), KV_SQLITE_DONE, or an error. A statement that writes first
  // begins the connection's write transaction when none is open.
  DbResult Step();
  DbResult Reset();
  DbResult ClearBindings();

  // Text is UTF-8; byteCount -1 means up to the terminating zero. Without a copy the text must
  // live until the statement is reset or bound again. Null text binds NULL.
  DbResult BindText(int index, const char* text, MakeCopy makeCopy, int byteCount = -1);
  DbResult BindText(int index, const Utf8String& text, MakeCopy makeCopy) {
    return BindText(index, text.c_str(), makeCopy, static_cast<int>(text.size()));
  }
  DbResult BindInt(int index, int value);
  DbResult BindInt64(int index, int64_t value);
  DbResult BindDouble(int index, double value);
  DbResult BindNull(int index);
  // The set must live while the statement may be stepped with this binding.
  DbResult BindVirtualSet(int index, const VirtualSet& set);

  // Text bound as NULL when it is empty.
  struct TextOrNull {
    const Utf8String& text;
  };
  // Binds the values to the parameters 1, 2, ... in order: int and int64_t as integers, text
  // (Utf8String) as a copy, a TextOrNull, and an absent std::optional as NULL. KV_SQLITE_OK,
  // or the first failing result (the later parameters are then left unbound).
  template <typename... Values>
  DbResult Bind(const Values&... values) {
    DbResult rc = KV_SQLITE_OK;
    int index = 0;
    ((rc = rc == KV_SQLITE_OK ? BindValue(++index, values) : rc), ...);
    return rc;
  }

  int GetColumnCount() const;
  bool IsColumnNull(int column) const;
  // UTF-8; NULL reads as empty text. Valid until the next step, reset or finalize.
  const char* GetValueText(int column) const;
  int GetValueInt(int column) const;
  int64_t GetValueInt64(int column) const;
  double GetValueDouble(int column) const;
  const char* GetSql() const;

 private:
  DbResult BindValue(int index, int value) { return BindInt(index, value); }
  DbResult BindValue(int index, int64_t value) { return BindInt64(index, value); }
  DbResult BindValue(int index, const Utf8String& text) {
    return BindText(index, text, MakeCopy::Yes);
  }
  DbResult BindValue(int index, const TextOrNull& value) {
    return value.text.empty() ? BindNull(index) : BindValue(index, value.text);
  }
  template <typename Value>
  DbResult BindValue(int index, const std::optional<Value>& value) {
    return value ? BindValue(index, *value) : BindNull(index);
  }

  friend class DbFile;
  friend class StatementCache;
  sqlite3_stmt* m_stmt = nullptr;
  DbFile* m_dbFile = nullptr;
};

class StatementCache;

// A statement of a Db's statement cache, handed out in a RefCountedPtr.
class CachedStatement : public Statement {
 public:
  uint32_t AddRef() const;
  // Dropping the last reference resets the statement, clears its bindings and returns it to the
  // cache (or frees it when its Db has been closed meanwhile).
  uint32_t Release() const;

 private:
  friend class StatementCache;
  CachedStatement() = default;
  mutable uint32_t m_refCount = 0;
  mutable StatementCache* m_cache = nullptr;
  uint64_t m_lastUsed = 0;
};

// The open connection of a Db: properties and transaction state.
class DbFile {
 public:
  DbFile(const DbFile&) = delete;
  DbFile& operator=(const DbFile&) = delete;
  ~DbFile();

  // value = the text of the property. KV_SQLITE_ROW when it exists, KV_SQLITE_DONE when it does
  // not (value then unchanged), any other result when it could not be read.
  DbResult QueryProperty(Utf8String& value, const PropertySpec& spec, uint64_t id = 0,
                         uint64_t subId = 0) const;
  // Stores text and/or a blob (either may be null) under the property, replacing what was there.
  // Part of the write transaction. KV_SQLITE_OK or the error.
  DbResult SaveProperty(const PropertySpec& spec, const char* text, const void* blob,
                        uint32_t blobSize, uint64_t id = 0, uint64_t subId = 0);

 private:
  friend class Db;
  friend class Statement;
  friend class StatementCache;
  DbFile(sqlite3* sqlDb, const char* fileName, bool readonly);
  DbResult BeginWriteIfNeeded();
  DbResult StepWrite(sqlite3_stmt* stmt);
  DbResult ExecuteSql(const char* sql);

  sqlite3* m_sqlDb;
  Utf8String m_fileName;
  bool m_readonly;
  int64_t m_changesAtBegin = 0;  // the connection's change count when the transaction began
  uint64_t m_rolledBack = 0;     // rows that rollbacks after failures undid, not yet taken
  std::unique_ptr<StatementCache> m_statements;
  std::set<Statement*> m_uncached;  // prepared Statements, finalised when the connection closes
  RefCountedPtr<BusyRetry> m_retry;
};

class Db {
 public:
  enum class OpenMode { Readonly = 1, ReadWrite = 2 };

  struct OpenParams {
    OpenMode m_openMode;
    BusyRetry* m_busyRetry;  // null: no busy handler (a busy database fails at once)
    // The database and its journals must be trusted files (platform/database_files.h): no link
    // at their names is followed, and each must belong to root or to this user with no one
    // else allowed to write it. A file refused so fails its open (KV_SQLITE_CANTOPEN) or the
    // statement that needed it; platform::TakeDatabaseFileRefusal says which and why.
    bool m_trustedFilesOnly;
    explicit OpenParams(OpenMode openMode, BusyRetry* busyRetry = nullptr,
                        bool trustedFilesOnly = false)
        : m_openMode(openMode), m_busyRetry(busyRetry), m_trustedFilesOnly(trustedFilesOnly) {}
  };

  // Read-write-create.
  struct CreateParams : OpenParams {
    int m_pageSize;
    explicit CreateParams(int pageSize = 4096, BusyRetry* busyRetry = nullptr,
                          bool trustedFilesOnly = false)
        : OpenParams(OpenMode::ReadWrite, busyRetry, trustedFilesOnly), m_pageSize(pageSize) {}
  };

  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens an existing database file and reads its schema. KV_SQLITE_OK, or the error
  // (KV_SQLITE_CANTOPEN for a missing file, KV_SQLITE_NOTADB for a file that is no database,
  // KV_SQLITE_BUSY when the handler gave up); the Db is then closed.
  DbResult OpenKvSQLiteDb(const char* dbName, const OpenParams& params);
  // Creates a new database file with the page size, stores its guid (all-zero: a new random
  // one) and saves. KV_SQLITE_ERROR_FileExists when something exists at the path. A failed
  // create removes the file it made.
  DbResult CreateNewDb(const char* dbName, const CreateParams& params = CreateParams(),
                       KvGuid dbGuid = KvGuid());
  void CloseDb();
  bool IsDbOpen() const { return m_dbFile != nullptr; }
  bool IsReadonly() const;

  // CREATE TABLE name (columnDefinitions), in the write transaction.
  DbResult CreateTable(const char* tableName, const char* columnDefinitions);
  bool TableExists(const char* tableName) const;
  // Commits the write transaction, if one is open. KV_SQLITE_OK or the error (the transaction
  // then stays open). The name is not used.
  DbResult SaveChanges(const char* changesetName = nullptr);
  // Rolls the write transaction back.
  DbResult AbandonChanges();
  // Rows (inserted, updated or deleted) in the open write transaction; 0 when none is open.
  uint64_t UnsavedChanges() const;
  // The rows that the database undid since the last call because a failure (a full disk, an I/O
  // error) rolled the whole write transaction back, commit included; 0 when none. Statements
  // after such a rollback begin a new transaction.
  uint64_t TakeRolledBackChanges();
  // Runs SQL text (one or more statements without results), in the write transaction.
  DbResult ExecuteSql(const char* sql);

  // The path given at open or create; empty when closed.
  const char* GetDbFileName() const;
  int64_t GetLastInsertRowId() const;
  // The guid stored at create; all-zero when there is none.
  KvGuid GetDbGuid() const;

  // stmt = a cached statement for sql. KV_SQLITE_OK, or the error of preparing it (stmt is then
  // empty). logErrors is accepted for the callers' sake; errors are reported by the result.
  DbResult GetCachedStatement(RefCountedPtr<CachedStatement>& stmt, const char* sql,
                              bool logErrors = true) const;

  DbFile* GetDbFile() const { return m_dbFile.get(); }
  sqlite3* GetSqlDb() const;

  // A short English text for a result.
  static Utf8String InterpretDbResult(DbResult result);
  // Deletes a database file with its "-journal", "-wal" and "-shm" companions. KV_SQLITE_OK when
  // the file was deleted, KV_SQLITE_ERROR_FileNotFound when there was none, else KV_SQLITE_IOERR
  // (companions that cannot be deleted give KV_SQLITE_IOERR too). The database must be closed.
  static DbResult DeleteDbFile(const char* dbName);

 private:
  DbResult DoOpen(const char* dbName, bool create, const OpenParams& params);
  std::unique_ptr<DbFile> m_dbFile;
};

struct KvSQLiteLib {
  // Once, before the first database opens: starts SQLite and gives it the temporary folder
  // (Windows form) for its temporary files. The second argument is not used.
  static DbResult Initialize(const WString& tempDir, int reserved = 0);
};

}  // namespace KvSQLite
