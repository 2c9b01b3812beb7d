// Statements and the statement cache.
#include <algorithm>
#include <cstring>
#include <vector>

#include <sqlite3.h>

#include "KvSQLiteR02/KvSQLite.h"
#include "internal.h"

namespace KvSQLite {

namespace {
// The type name under which a VirtualSet travels as an SQL pointer value.
constexpr const char kVirtualSetType[] = "KvSQLite::VirtualSet";

// InVirtualSet(set, value...): 1 when the set bound to the first argument holds the values.
void InVirtualSet(sqlite3_context* context, int argc, sqlite3_value** argv) {
  // The function is registered for any number of arguments, so SQLite does not check the count and
  // it is done here.
  if (argc < 2) {
    sqlite3_result_error(context, "InVirtualSet takes a set and at least one value", -1);
    return;
  }
  // SQLite hands the pointer out only if it was bound under the same type name. An unbound
  // parameter, a plain number or a text gives null and ends in the error below.
  const auto* set = static_cast<const VirtualSet*>(sqlite3_value_pointer(argv[0], kVirtualSetType));
  if (set == nullptr) {
    sqlite3_result_error(context, "InVirtualSet: no set is bound to the first argument", -1);
    return;
  }
  // The wrapped values belong to SQLite and last only for this call. With argc 3 the set sees two
  // values, argv[1] and argv[2].
  std::vector<DbValue> values;
  values.reserve(static_cast<size_t>(argc - 1));
  for (int i = 1; i < argc; ++i) values.emplace_back(argv[i]);
  sqlite3_result_int(context, set->IsInSet(argc - 1, values.data()) ? 1 : 0);
}

}  // namespace

// Functions belong to one connection, so each connection whose SQL uses InVirtualSet needs this
// call. The -1 accepts any argument count.
int RegisterFunctions(sqlite3* sqlDb) {
  return sqlite3_create_function_v2(sqlDb, "InVirtualSet", -1, SQLITE_UTF8, nullptr, InVirtualSet,
                                    nullptr, nullptr, nullptr);
}

DbResult Statement::Prepare(const Db& db, const char* sql) {
  // The old statement goes first, so after any failure below the object is unprepared and does not
  // still run its former SQL.
  Finalize();
  DbFile* file = db.GetDbFile();
  if (file == nullptr) return KV_SQLITE_ERROR_NotOpen;
  if (sql == nullptr) return KV_SQLITE_MISUSE;
  sqlite3_stmt* prepared = nullptr;
  const int rc = sqlite3_prepare_v2(file->m_sqlDb, sql, -1, &prepared, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(prepared);
    return static_cast<DbResult>(rc);
  }
  // SQLite reports success with a null statement for text that is empty or holds only comments.
  if (prepared == nullptr) return KV_SQLITE_MISUSE;  // no statement in the text
  m_stmt = prepared;
  m_dbFile = file;
  // The file knows this object by its address from here until Finalize takes it out again.
  file->m_uncached.insert(this);
  return KV_SQLITE_OK;
}

// Does nothing on an unprepared statement, so it may be called repeatedly. The file's set is
// updated before m_dbFile is cleared, since that pointer is the way to it.
void Statement::Finalize() {
  if (m_stmt == nullptr) return;
  if (m_dbFile != nullptr) m_dbFile->m_uncached.erase(this);
  sqlite3_finalize(m_stmt);
  m_stmt = nullptr;
  m_dbFile = nullptr;
}

// Steps through the file's StepWrite and not through SQLite directly, so the file takes part in
// every step made here.
DbResult Statement::Step() {
  if (m_stmt == nullptr || m_dbFile == nullptr) return KV_SQLITE_MISUSE;
  return m_dbFile->StepWrite(m_stmt);
}

DbResult Statement::Reset() {
  if (m_stmt == nullptr) return KV_SQLITE_MISUSE;
  return static_cast<DbResult>(sqlite3_reset(m_stmt));
}

DbResult Statement::ClearBindings() {
  if (m_stmt == nullptr) return KV_SQLITE_MISUSE;
  return static_cast<DbResult>(sqlite3_clear_bindings(m_stmt));
}

// A null text binds SQL NULL. A negative byteCount makes SQLite read up to the terminating zero.
// Without a copy, the text must stay alive and unchanged until the parameter is bound anew or
// cleared, or the statement is finalized.
DbResult Statement::BindText(int index, const char* text, MakeCopy makeCopy, int byteCount) {
  if (m_stmt == nullptr) return KV_SQLITE_MISUSE;
  if (text == nullptr) return BindNull(index);
  return static_cast<DbResult>(
      sqlite3_bind_text(m_stmt, index, text, byteCount,
                        makeCopy == MakeCopy::Yes ? SQLITE_TRANSIENT : SQLITE_STATIC));
}

DbResult Statement::BindInt(int index, int value) {
  if (m_stmt == nullptr) return KV_SQLITE_MISUSE;
  return static_cast<DbResult>(sqlite3_bind_int(m_stmt, index, value));
}

DbResult Statement::BindInt64(int index, int64_t value) {
  if (m_stmt == nullptr) return KV_SQLITE_MISUSE;
  return static_cast<DbResult>(sqlite3_bind_int64(m_stmt, index, value));
}

DbResult Statement::BindDouble(int index, double value) {
  if (m_stmt == nullptr) return KV_SQLITE_MISUSE;
  return static_cast<DbResult>(sqlite3_bind_double(m_stmt, index, value));
}

DbResult Statement::BindNull(int index) {
  if (m_stmt == nullptr) return KV_SQLITE_MISUSE;
  return static_cast<DbResult>(sqlite3_bind_null(m_stmt, index));
}

// Binds only the address, with no destructor, so the caller keeps ownership and the set must
// outlive the steps that use it. The type name must be the one InVirtualSet asks for.
DbResult Statement::BindVirtualSet(int index, const VirtualSet& set) {
  if (m_stmt == nullptr) return KV_SQLITE_MISUSE;
  return static_cast<DbResult>(
      sqlite3_bind_pointer(m_stmt, index, const_cast<VirtualSet*>(&set), kVirtualSetType, nullptr));
}

int Statement::GetColumnCount() const {
  return m_stmt == nullptr ? 0 : sqlite3_column_count(m_stmt);
}

bool Statement::IsColumnNull(int column) const {
  return m_stmt == nullptr || sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

// SQL NULL and empty text both come back as ""; IsColumnNull tells them apart. The pointer is
// SQLite's and ends with the next step, reset or finalize, or when the column is read as another
// type.
const char* Statement::GetValueText(int column) const {
  if (m_stmt == nullptr) return "";
  const unsigned char* text = sqlite3_column_text(m_stmt, column);
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

int Statement::GetValueInt(int column) const {
  return m_stmt == nullptr ? 0 : sqlite3_column_int(m_stmt, column);
}

int64_t Statement::GetValueInt64(int column) const {
  return m_stmt == nullptr ? 0 : sqlite3_column_int64(m_stmt, column);
}

double Statement::GetValueDouble(int column) const {
  return m_stmt == nullptr ? 0.0 : sqlite3_column_double(m_stmt, column);
}

const char* Statement::GetSql() const { return m_stmt == nullptr ? "" : sqlite3_sql(m_stmt); }

bool DbValue::IsNull() const { return sqlite3_value_type(m_value) == SQLITE_NULL; }
int DbValue::GetValueInt() const { return sqlite3_value_int(m_value); }
int64_t DbValue::GetValueInt64() const { return sqlite3_value_int64(m_value); }
double DbValue::GetValueDouble() const { return sqlite3_value_double(m_value); }
const char* DbValue::GetValueText() const {
  const unsigned char* text = sqlite3_value_text(m_value);
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

uint32_t CachedStatement::AddRef() const { return ++m_refCount; }

// At zero a cached statement stays in its cache as an idle entry, while one without a cache is
// deleted. The cache's destructor clears m_cache to switch a held statement to the second way.
uint32_t CachedStatement::Release() const {
  const uint32_t count = --m_refCount;
  if (count != 0) return count;
  auto* self = const_cast<CachedStatement*>(this);
  if (m_cache != nullptr)
    m_cache->Returned(*self);
  else
    delete self;
  return 0;
}

StatementCache::~StatementCache() {
  for (CachedStatement* stmt : m_entries) {
    if (stmt->m_refCount == 0) {
      delete stmt;
    } else {
      // Still held by a caller: it can no longer run, and its last release frees it.
      sqlite3_finalize(stmt->m_stmt);
      stmt->m_stmt = nullptr;
      stmt->m_dbFile = nullptr;
      stmt->m_cache = nullptr;
    }
  }
}

DbResult StatementCache::Get(RefCountedPtr<CachedStatement>& out, const char* sql) {
  // This releases what the caller held before the search, so a statement of this very cache can
  // become idle and be found again below.
  out = nullptr;
  if (sql == nullptr) return KV_SQLITE_MISUSE;
  // The same address may hold another text by now: the text decides.
  const Recent& recent = m_recent[SlotOf(sql)];
  // The address is compared first, which is cheap, and the slot's statement is looked at only when
  // it matches.
  if (recent.sql == sql && recent.stmt->m_refCount == 0 &&
      strcmp(sqlite3_sql(recent.stmt->m_stmt), sql) == 0) {
    Take(out, recent.stmt, sql);
    return KV_SQLITE_OK;
  }
  for (CachedStatement* stmt : m_entries) {
    // Statements in use are passed over, so a nested query with the same text gets its own;
    // several entries may therefore share one text.
    if (stmt->m_refCount == 0 && strcmp(sqlite3_sql(stmt->m_stmt), sql) == 0) {
      Take(out, stmt, sql);
      return KV_SQLITE_OK;
    }
  }
  sqlite3_stmt* prepared = nullptr;
  const int rc =
      sqlite3_prepare_v3(m_file.m_sqlDb, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
  if (rc != SQLITE_OK || prepared == nullptr) {
    sqlite3_finalize(prepared);
    return rc != SQLITE_OK ? static_cast<DbResult>(rc) : KV_SQLITE_MISUSE;
  }
  // Room is made only after the text has compiled, so a faulty text costs no cached entry.
  if (m_entries.size() >= m_capacity) {
    // Drop the least recently used idle statement; when all are in use the cache grows.
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      // Of idle entries last used at 5, 2 and 9, the one at 2 is dropped.
      if ((*it)->m_refCount == 0 &&
          (oldest == m_entries.end() || (*it)->m_lastUsed < (*oldest)->m_lastUsed))
        oldest = it;
    }
    if (oldest != m_entries.end()) {
      // Must come before the delete, or a slot would keep a pointer to freed memory and Get would
      // follow it.
      Forget(*oldest);
      delete *oldest;
      m_entries.erase(oldest);
    }
  }
  auto* stmt = new CachedStatement();
  stmt->m_stmt = prepared;
  stmt->m_dbFile = &m_file;
  stmt->m_cache = this;
  m_entries.push_back(stmt);
  Take(out, stmt, sql);
  return KV_SQLITE_OK;
}

void StatementCache::Take(RefCountedPtr<CachedStatement>& out, CachedStatement* stmt,
                          const char* sql) {
  // The clock counts statements handed out, not time, so no two uses share a value.
  stmt->m_lastUsed = ++m_clock;
  m_recent[SlotOf(sql)] = {sql, stmt};
  out = stmt;
}

// An entry taken through texts at different addresses can sit in several slots, so all of them are
// searched.
void StatementCache::Forget(const CachedStatement* stmt) {
  for (Recent& recent : m_recent) {
    if (recent.stmt == stmt) recent = Recent();
  }
}

// The reset ends a query left halfway but keeps bindings, hence the second call. It also drops
// addresses of sets and uncopied texts that may die once the caller is done.
void StatementCache::Returned(CachedStatement& stmt) {
  sqlite3_reset(stmt.m_stmt);
  sqlite3_clear_bindings(stmt.m_stmt);
}

}  // namespace KvSQLite
