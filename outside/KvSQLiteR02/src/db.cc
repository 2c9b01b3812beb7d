// Connections, transactions and properties.
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include <kovrane/base/clock.h>
#include <kovrane/base/duration.h>
#include <kovrane/platform/database_files.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include "KvSQLiteR02/KvSQLite.h"
#include "internal.h"

namespace KvSQLite {

namespace {

// Capacity handed to the StatementCache of each connection, not a total for the process.
constexpr size_t kStatementCacheSize = 60;

// Where properties live: one row per (namespace, name, id, sub-id).
constexpr const char kCreatePropertyTable[] =
    "CREATE TABLE IF NOT EXISTS kv_Prop (Namespace TEXT NOT NULL, Name TEXT NOT NULL, "
    "Id INTEGER NOT NULL, SubId INTEGER NOT NULL, StrData TEXT, Data BLOB, "
    "PRIMARY KEY(Namespace, Name, Id, SubId))";

// Built on first use, so it does not depend on the order in which static objects of different
// sources are initialised.
const PropertySpec& DbGuidProperty() {
  static const PropertySpec spec("DbGuid", "kv_Db");
  return spec;
}

// The count comes from SQLite and is the number of earlier calls for the same lock, so it starts
// at 0 for each new wait.
int BusyCallback(void* retry, int count) {
  return static_cast<const BusyRetry*>(retry)->OnBusy(count);
}

// The name is pasted into SQL where a parameter cannot stand, so only ASCII letters, digits and
// underscores pass, with no digit first: "t1" passes, "1t", "a b" and an empty name do not.
bool IsPlainIdentifier(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(p != name && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// SQLite's answer to one statement with no rows wanted.
int StepOnce(sqlite3* sqlDb, const char* sql) {
  return sqlite3_exec(sqlDb, sql, nullptr, nullptr, nullptr);
}

// ---- The file layer: SQLite's own for this system, opening files through the platform's
// database open (no waiting on a FIFO; trusted files only where asked).

constexpr const char kTrustedVfsName[] = "kovrane-trusted";
// No lock: set once by InstallFileLayer (call_once), which every open runs before it opens.
sqlite3_vfs* g_hostVfs = nullptr;
// Static storage matters: SQLite keeps the pointer it is given at registration and does not copy
// the struct.
sqlite3_vfs g_trustedVfs;

// Opens a database or journal under the trusted-file rules.
int TrustedOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  // Never read, but its lifetime must span the host's xOpen below; removing it as an unused
  // variable would drop the rules for that open.
  platform::TrustedDatabaseFiles trusted;
  return g_hostVfs->xOpen(g_hostVfs, name, file, flags, outFlags);
}

// The full name with the folders' links resolved but not a link at the name itself, which the
// open then refuses (SQLite's own resolves every link, so a link would lead the open elsewhere).
int TrustedFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  // Example: if /data/link leads to /srv, "/data/link/a.db" is split into the folder "/data/link"
  // and the base "a.db", and comes out as "/srv/a.db".
  const std::string_view text(name);
  const size_t slash = text.find_last_of('/');
  const std::string base(slash == std::string_view::npos ? text : text.substr(slash + 1));
  // These forms leave no file name to keep apart from its folder, so the host resolves the whole
  // text.
  if (base.empty() || base == "." || base == "..")
    return g_hostVfs->xFullPathname(g_hostVfs, name, size, out);
  // A bare name such as "a.db" belongs to the current folder, and "/a.db" to the root, where
  // cutting at the slash would leave an empty folder.
  const std::string folder(slash == std::string_view::npos ? std::string_view(".")
                           : slash == 0                    ? std::string_view("/")
                                                           : text.substr(0, slash));
  int rc = g_hostVfs->xFullPathname(g_hostVfs, folder.c_str(), size, out);
  // SQLITE_OK_SYMLINK is a success code: a link among the folders was followed, which is allowed
  // here.
  if (rc != SQLITE_OK && rc != SQLITE_OK_SYMLINK) return rc;
  const size_t length = std::strlen(out);
  // The root already ends in a slash, so adding another would give "//a.db".
  const bool separator = length == 0 || out[length - 1] != '/';
  // The last 1 is for the terminating zero: "/srv" and "a.db" need 4 + 1 + 4 + 1 = 10 bytes.
  if (length + (separator ? 1 : 0) + base.size() + 1 > static_cast<size_t>(size))
    return SQLITE_CANTOPEN;
  if (separator) out[length] = '/';
  std::memcpy(out + length + (separator ? 1 : 0), base.c_str(), base.size() + 1);
  return SQLITE_OK;
}

// Runs once per process and is called from both Initialize and DoOpen, so an open works whichever
// comes first. Without a host VFS nothing is registered, and an open that asks for the trusted VFS
// by name then fails.
void InstallFileLayer() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_hostVfs = sqlite3_vfs_find(nullptr);
    if (g_hostVfs == nullptr) return;
    if (g_hostVfs->iVersion >= 3 && g_hostVfs->xSetSystemCall != nullptr)
      g_hostVfs->xSetSystemCall(g_hostVfs, "open",
                                reinterpret_cast<sqlite3_syscall_ptr>(&platform::OpenDatabaseFile));
    // The copy keeps the host's file-object size and private data, which the host's xOpen relies
    // on when TrustedOpen passes the file on. Only the name, the list link and two methods differ.
    g_trustedVfs = *g_hostVfs;
    g_trustedVfs.zName = kTrustedVfsName;
    g_trustedVfs.pNext = nullptr;
    g_trustedVfs.xOpen = TrustedOpen;
    g_trustedVfs.xFullPathname = TrustedFullPathname;
    // The 0 leaves the default VFS as it was, so only opens that name this one get its rules.
    sqlite3_vfs_register(&g_trustedVfs, 0);
  });
}

}  // namespace

// Returning 0 makes SQLite give up with a busy error, 1 makes it try again. With m_retries at 3,
// counts 0, 1 and 2 sleep and count 3 gives up.
int BusyRetry::OnBusy(int count) const {
  if (count >= m_retries) return 0;
  // Widened before the multiplication: a timeout of 5000 gives 5,000,000,000, which does not fit
  // in 32 bits.
  KvClock::Get().Sleep(KvDuration(static_cast<int64_t>(m_timeout) * 1000000));
  return 1;
}

// ---- DbFile

DbFile::DbFile(sqlite3* sqlDb, const char* fileName, bool readonly)
    : m_sqlDb(sqlDb),
      m_fileName(fileName),
      m_readonly(readonly),
      m_statements(std::make_unique<StatementCache>(*this, kStatementCacheSize)) {}

// Work not committed by SaveChanges is lost here. Statements go before the connection, and the
// loop ends only because Finalize takes each statement out of m_uncached.
DbFile::~DbFile() {
  if (!sqlite3_get_autocommit(m_sqlDb)) StepOnce(m_sqlDb, "ROLLBACK");
  while (!m_uncached.empty()) (*m_uncached.begin())->Finalize();
  m_statements.reset();
  // The v2 form accepts statements that callers still hold: SQLite then frees the connection once
  // the last of them is finalised.
  sqlite3_close_v2(m_sqlDb);
}

// Opens the implicit transaction that lasts until SaveChanges or AbandonChanges. A read-only
// connection gets OK without one, leaving SQLite to refuse the write itself.
DbResult DbFile::BeginWriteIfNeeded() {
  if (m_readonly || !sqlite3_get_autocommit(m_sqlDb)) return KV_SQLITE_OK;
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not halfway
  // through the transaction.
  const int rc = StepOnce(m_sqlDb, "BEGIN IMMEDIATE");
  // SQLite's change counter runs for the whole life of the connection and does not fall on
  // rollback, so this baseline is needed to count the changes of one transaction.
  if (rc == SQLITE_OK) m_changesAtBegin = sqlite3_total_changes64(m_sqlDb);
  return static_cast<DbResult>(rc);
}

// Returns the raw step result, so success is KV_SQLITE_ROW or KV_SQLITE_DONE, not KV_SQLITE_OK.
DbResult DbFile::StepWrite(sqlite3_stmt* stmt) {
  if (!sqlite3_stmt_readonly(stmt)) {
    const DbResult rc = BeginWriteIfNeeded();
    if (rc != KV_SQLITE_OK) return rc;
  }
  // Both values must be read before the step, since a failure may end the transaction. With a
  // baseline of 10 and a count of 14 before the step, a full rollback adds 4 lost changes; the
  // failed statement is not counted.
  const bool inTransaction = !sqlite3_get_autocommit(m_sqlDb);
  const int64_t before = sqlite3_total_changes64(m_sqlDb);
  const int rc = sqlite3_step(stmt);
  // A failure such as a full disk may roll the whole transaction back, not only this statement.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && inTransaction && sqlite3_get_autocommit(m_sqlDb))
    m_rolledBack += static_cast<uint64_t>(before - m_changesAtBegin);
  return static_cast<DbResult>(rc);
}

// Runs each statement in the text and discards its rows. It stops at the first failure, but the
// work of earlier statements stays in the open transaction, and even on success nothing is
// committed until SaveChanges.
DbResult DbFile::ExecuteSql(const char* sql) {
  if (sql == nullptr) return KV_SQLITE_MISUSE;
  const char* rest = sql;
  while (*rest != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Prepared one at a time, after the previous statement has run, so a later one can use a table
    // created earlier in the same text.
    int rc = sqlite3_prepare_v2(m_sqlDb, rest, -1, &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return static_cast<DbResult>(rc);
    }
    rest = tail;
    if (stmt == nullptr) continue;  // white space or a comment
    do {
      rc = StepWrite(stmt);
    } while (rc == SQLITE_ROW);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return static_cast<DbResult>(rc);
  }
  return KV_SQLITE_OK;
}

// KV_SQLITE_ROW means found and KV_SQLITE_DONE means no such property; value is set only in the
// first case. A stored NULL reads as an empty string.
DbResult DbFile::QueryProperty(Utf8String& value, const PropertySpec& spec, uint64_t id,
                               uint64_t subId) const {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(
      m_sqlDb, "SELECT StrData FROM kv_Prop WHERE Namespace=? AND Name=? AND Id=? AND SubId=?", -1,
      &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    // A database without the property table holds no property; any other failure is reported.
    if (rc == SQLITE_ERROR) {
      sqlite3_stmt* probe = nullptr;
      int probeRc = sqlite3_prepare_v2(
          m_sqlDb, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='kv_Prop'", -1, &probe,
          nullptr);
      if (probeRc == SQLITE_OK) probeRc = sqlite3_step(probe);
      sqlite3_finalize(probe);
      // The probe found no row, so the table does not exist. If it does find the table, the first
      // error had another cause and is returned below.
      if (probeRc == SQLITE_DONE) return KV_SQLITE_DONE;
      if (probeRc != SQLITE_ROW) return static_cast<DbResult>(probeRc);
    }
    return static_cast<DbResult>(rc);
  }
  sqlite3_bind_text(stmt, 1, spec.GetNamespace(), -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, spec.GetName(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 3, static_cast<int64_t>(id));
  sqlite3_bind_int64(stmt, 4, static_cast<int64_t>(subId));
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    // The text belongs to the statement and is gone after sqlite3_finalize, so value is set first.
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    value = text == nullptr ? "" : reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  return static_cast<DbResult>(rc);
}

// Replaces the whole row: a null text or blob is left unbound and stored as NULL, even over an
// earlier value. The row stays in the open transaction until SaveChanges.
DbResult DbFile::SaveProperty(const PropertySpec& spec, const char* text, const void* blob,
                              uint32_t blobSize, uint64_t id, uint64_t subId) {
  DbResult rc = ExecuteSql(kCreatePropertyTable);
  if (rc != KV_SQLITE_OK) return rc;
  sqlite3_stmt* stmt = nullptr;
  int prc =
      sqlite3_prepare_v2(m_sqlDb,
                         "INSERT OR REPLACE INTO kv_Prop (Namespace,Name,Id,SubId,StrData,Data) "
                         "VALUES(?,?,?,?,?,?)",
                         -1, &stmt, nullptr);
  if (prc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return static_cast<DbResult>(prc);
  }
  sqlite3_bind_text(stmt, 1, spec.GetNamespace(), -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, spec.GetName(), -1, SQLITE_STATIC);
  // Ids of 2^63 and above become negative in the column; QueryProperty casts the same way, so the
  // keys still match.
  sqlite3_bind_int64(stmt, 3, static_cast<int64_t>(id));
  sqlite3_bind_int64(stmt, 4, static_cast<int64_t>(subId));
  if (text != nullptr) sqlite3_bind_text(stmt, 5, text, -1, SQLITE_STATIC);
  if (blob != nullptr) sqlite3_bind_blob(stmt, 6, blob, static_cast<int>(blobSize), SQLITE_STATIC);
  rc = StepWrite(stmt);
  sqlite3_finalize(stmt);
  return rc == KV_SQLITE_DONE ? KV_SQLITE_OK : rc;
}

// ---- Db

Db::~Db() { CloseDb(); }

// May fail with m_dbFile already set, so both callers close the Db on failure.
DbResult Db::DoOpen(const char* dbName, bool create, const OpenParams& params) {
  if (IsDbOpen()) return KV_SQLITE_ERROR_AlreadyOpen;
  if (dbName == nullptr || *dbName == '\0') return KV_SQLITE_CANTOPEN;
  const std::string hostPath = platform::ToHostPath(std::string_view(dbName));
  if (hostPath.empty()) return KV_SQLITE_CANTOPEN;
  WString widePath(dbName, true);
  // SQLITE_OPEN_CREATE alone would quietly open a database that already exists.
  if (create && platform::Env::Current()->PathExists(widePath)) return KV_SQLITE_ERROR_FileExists;

  const bool readonly = !create && params.m_openMode == OpenMode::Readonly;
  int flags = readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (create) flags |= SQLITE_OPEN_CREATE;
  InstallFileLayer();
  sqlite3* sqlDb = nullptr;
  int rc = sqlite3_open_v2(hostPath.c_str(), &sqlDb, flags,
                           params.m_trustedFilesOnly ? kTrustedVfsName : nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a connection even when the open fails, and it must still be closed.
    sqlite3_close_v2(sqlDb);
    return static_cast<DbResult>(rc);
  }
  // Later errors carry the detailed code, such as SQLITE_CONSTRAINT_UNIQUE (2067) in place of
  // SQLITE_CONSTRAINT (19).
  sqlite3_extended_result_codes(sqlDb, 1);
  rc = RegisterFunctions(sqlDb);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(sqlDb);
    return static_cast<DbResult>(rc);
  }
  // DbFile owns the connection from here on, so the paths below no longer close it by hand.
  m_dbFile.reset(new DbFile(sqlDb, dbName, readonly));
  if (params.m_busyRetry != nullptr) {
    m_dbFile->m_retry = params.m_busyRetry;
    // SQLite keeps only the raw pointer, so the BusyRetry must live as long as the connection.
    sqlite3_busy_handler(sqlDb, BusyCallback, params.m_busyRetry);
  }

  if (create) {
    // The cast holds because CreateNewDb is the one caller that passes create as true, and it
    // passes CreateParams.
    const auto& createParams = static_cast<const CreateParams&>(params);
    const std::string pageSize = "PRAGMA page_size=" + std::to_string(createParams.m_pageSize);
    // Must precede the first table, since the page size is fixed once the database has content.
    rc = StepOnce(sqlDb, pageSize.c_str());
    if (rc == SQLITE_OK) rc = m_dbFile->ExecuteSql(kCreatePropertyTable);
    return static_cast<DbResult>(rc);
  }
  // Reading the schema tells a database from any other file, and writes nothing.
  return static_cast<DbResult>(StepOnce(sqlDb, "SELECT count(*) FROM sqlite_master"));
}

DbResult Db::OpenKvSQLiteDb(const char* dbName, const OpenParams& params) {
  // Checked here as well as in DoOpen: otherwise the failure path below would close the connection
  // already in use.
  if (IsDbOpen()) return KV_SQLITE_ERROR_AlreadyOpen;
  const DbResult rc = DoOpen(dbName, false, params);
  if (rc != KV_SQLITE_OK) CloseDb();
  return rc;
}

DbResult Db::CreateNewDb(const char* dbName, const CreateParams& params, KvGuid dbGuid) {
  if (IsDbOpen()) return KV_SQLITE_ERROR_AlreadyOpen;
  DbResult rc = DoOpen(dbName, true, params);
  // In these cases the file was there before or could not be opened, so it must not reach the
  // DeleteDbFile below.
  if (rc == KV_SQLITE_ERROR_FileExists || rc == KV_SQLITE_CANTOPEN) {
    CloseDb();
    return rc;
  }
  if (rc == KV_SQLITE_OK) {
    if (!dbGuid.IsValid()) dbGuid = KvGuid::Create();
    rc = m_dbFile->SaveProperty(DbGuidProperty(), dbGuid.ToString().c_str(), nullptr, 0);
  }
  // The property table and the guid are still in one open transaction; closing without this commit
  // would roll them back.
  if (rc == KV_SQLITE_OK) rc = SaveChanges();
  if (rc != KV_SQLITE_OK) {
    CloseDb();
    DeleteDbFile(dbName);
  }
  return rc;
}

void Db::CloseDb() { m_dbFile.reset(); }

bool Db::IsReadonly() const { return m_dbFile != nullptr && m_dbFile->m_readonly; }

sqlite3* Db::GetSqlDb() const { return m_dbFile ? m_dbFile->m_sqlDb : nullptr; }

// Only the table name is checked. The column definitions enter the statement as given, so they
// must be SQL the caller composed.
DbResult Db::CreateTable(const char* tableName, const char* columnDefinitions) {
  if (!IsDbOpen()) return KV_SQLITE_ERROR_NotOpen;
  if (!IsPlainIdentifier(tableName) || columnDefinitions == nullptr)
    return KV_SQLITE_ERROR_InvalidName;
  Utf8String sql = "CREATE TABLE ";
  sql += tableName;
  sql += " (";
  sql += columnDefinitions;
  sql += ")";
  return m_dbFile->ExecuteSql(sql.c_str());
}

// NOCASE follows SQLite's own rule for table names, so "ITEMS" finds "items". Views are not
// matched, and an error also reads as false.
bool Db::TableExists(const char* tableName) const {
  if (!IsDbOpen() || tableName == nullptr) return false;
  // Prepared once per connection; SQLite prepares it again after a change of the schema.
  RefCountedPtr<CachedStatement> stmt;
  if (m_dbFile->m_statements->Get(
          stmt, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE") !=
      KV_SQLITE_OK)
    return false;
  stmt->BindText(1, tableName, Statement::MakeCopy::No);
  return stmt->Step() == KV_SQLITE_ROW;
}

// With no transaction open there is nothing to save, and that counts as success.
DbResult Db::SaveChanges(const char*) {
  if (!IsDbOpen()) return KV_SQLITE_ERROR_NotOpen;
  if (sqlite3_get_autocommit(m_dbFile->m_sqlDb)) return KV_SQLITE_OK;
  // Taken before the COMMIT, because UnsavedChanges returns 0 once the transaction has ended.
  const uint64_t unsaved = UnsavedChanges();
  const int rc = StepOnce(m_dbFile->m_sqlDb, "COMMIT");
  // A failed COMMIT may leave the transaction open, for instance when the database is busy; the
  // changes are then still pending and SaveChanges can be called again. They count as lost only if
  // the transaction is gone.
  if (rc != SQLITE_OK && sqlite3_get_autocommit(m_dbFile->m_sqlDb))
    m_dbFile->m_rolledBack += unsaved;
  return static_cast<DbResult>(rc);
}

// Rows changed since BeginWriteIfNeeded took its baseline: a baseline of 10 and a counter at 17
// give 7.
uint64_t Db::UnsavedChanges() const {
  if (!IsDbOpen() || sqlite3_get_autocommit(m_dbFile->m_sqlDb)) return 0;
  return static_cast<uint64_t>(sqlite3_total_changes64(m_dbFile->m_sqlDb) -
                               m_dbFile->m_changesAtBegin);
}

// Reading resets the count, so each loss is reported once. Closing the Db discards a count not yet
// taken.
uint64_t Db::TakeRolledBackChanges() {
  if (!IsDbOpen()) return 0;
  const uint64_t rolledBack = m_dbFile->m_rolledBack;
  m_dbFile->m_rolledBack = 0;
  return rolledBack;
}

// A rollback asked for here is not added to m_rolledBack, which holds only changes lost to
// failures.
DbResult Db::AbandonChanges() {
  if (!IsDbOpen()) return KV_SQLITE_ERROR_NotOpen;
  if (sqlite3_get_autocommit(m_dbFile->m_sqlDb)) return KV_SQLITE_OK;
  return static_cast<DbResult>(StepOnce(m_dbFile->m_sqlDb, "ROLLBACK"));
}

DbResult Db::ExecuteSql(const char* sql) {
  if (!IsDbOpen()) return KV_SQLITE_ERROR_NotOpen;
  return m_dbFile->ExecuteSql(sql);
}

// The pointer is into the DbFile and is good only until CloseDb.
const char* Db::GetDbFileName() const { return m_dbFile ? m_dbFile->m_fileName.c_str() : ""; }

int64_t Db::GetLastInsertRowId() const {
  return m_dbFile ? sqlite3_last_insert_rowid(m_dbFile->m_sqlDb) : 0;
}

// Returns a default-constructed guid when the Db is closed or the property cannot be read.
KvGuid Db::GetDbGuid() const {
  KvGuid guid;
  Utf8String text;
  if (m_dbFile && m_dbFile->QueryProperty(text, DbGuidProperty()) == KV_SQLITE_ROW)
    guid.FromString(text.c_str());
  return guid;
}

DbResult Db::GetCachedStatement(RefCountedPtr<CachedStatement>& stmt, const char* sql, bool) const {
  // Cleared first, so a closed Db leaves the caller with null and not with an earlier statement.
  stmt = nullptr;
  if (!IsDbOpen()) return KV_SQLITE_ERROR_NotOpen;
  return m_dbFile->m_statements->Get(stmt, sql);
}

DbResult Db::DeleteDbFile(const char* dbName) {
  if (dbName == nullptr || *dbName == '\0') return KV_SQLITE_ERROR_FileNotFound;
  platform::Env* env = platform::Env::Current();
  const WString path(dbName, true);
  const platform::Status status = env->DeleteFile(path);
  if (status.cause() == platform::ErrorCause::kNotFound) return KV_SQLITE_ERROR_FileNotFound;
  if (!status.ok()) return KV_SQLITE_IOERR;
  // Only once the database itself is gone: a hot journal must never lose its database.
  DbResult rc = KV_SQLITE_OK;
  // A companion that does not exist is normal. Another failure is remembered, but the remaining
  // files are still tried.
  for (const char16_t* suffix : {u"-journal", u"-wal", u"-shm"}) {
    const platform::Status companion = env->DeleteFile(path + suffix);
    if (!companion.ok() && companion.cause() != platform::ErrorCause::kNotFound)
      rc = KV_SQLITE_IOERR;
  }
  return rc;
}

DbResult KvSQLiteLib::Initialize(const WString& tempDir, int) {
  const int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return static_cast<DbResult>(rc);
  InstallFileLayer();
  const std::string hostDir = platform::ToHostPath(std::u16string_view(tempDir));
  if (!hostDir.empty()) {
    // SQLite requires this global to hold memory from its own allocator, hence sqlite3_mprintf,
    // and the old value is freed first. It should be set before connections are open; an empty
    // path leaves SQLite's own choice of folder.
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = sqlite3_mprintf("%s", hostDir.c_str());
  }
  return KV_SQLITE_OK;
}

}  // namespace KvSQLite
