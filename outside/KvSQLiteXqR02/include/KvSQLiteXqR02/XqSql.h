// KvSQLiteXq: statements in the platform's query language over a KvSQLite database.
//
// The query language is SQL in which a class is named by its schema and class name,
// "Schema.Class" (e.g. "QorCore.ExternalSource"). A database stores each class as a table or view
// whose name is that text; preparing a statement replaces every qualified name that names such a
// table or view (letter case ignored) by that table or view, and leaves all other text as written
// ("alias.column" stays a column reference). String literals and quoted names are never changed.
//
// Statements are used by one thread at a time, as their Db is.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include "KvSQLiteR02/KvSQLite.h"

// One column of the current row of a statement. Valid until the statement steps again, is reset
// or ends.
class IXqSqlValue {
 public:
  virtual bool IsNull() const = 0;
  virtual int GetInt() const = 0;
  virtual int64_t GetInt64() const = 0;
  virtual double GetDouble() const = 0;
  // UTF-8; NULL reads as empty text.
  virtual const char* GetText() const = 0;

 protected:
  virtual ~IXqSqlValue() = default;
};

class XqSqlStatement {
 public:
  XqSqlStatement();
  XqSqlStatement(const XqSqlStatement&) = delete;
  XqSqlStatement& operator=(const XqSqlStatement&) = delete;
  virtual ~XqSqlStatement();

  // Prepares the query on the open db. KV_SQLITE_OK, or the error of preparing the translated
  // text (the statement is then empty).
  KvSQLite::DbResult Prepare(const KvSQLite::Db& db, const char* xqSql);
  bool IsPrepared() const { return m_statement != nullptr; }

  // KV_SQLITE_ROW (100) while a row is ready, KV_SQLITE_DONE (101) at the end, or an error
  // (KV_SQLITE_MISUSE when not prepared).
  KvSQLite::DbResult Step();
  KvSQLite::DbResult Reset();
  // Parameters count from 1.
  KvSQLite::DbResult BindInt64(int index, int64_t value);
  KvSQLite::DbResult BindText(int index, const Utf8String& text);
  KvSQLite::DbResult BindNull(int index);

  int GetColumnCount() const;
  // Column from 0; a column that does not exist reads as NULL.
  const IXqSqlValue& GetValue(int column) const;
  // The SQL text that runs; empty when not prepared.
  const char* GetNativeSql() const;

  // The SQL text for a query on db: qualified class names become the names of their tables or
  // views (quoted). Text without such names comes back unchanged.
  static Utf8String TranslateToSql(const KvSQLite::Db& db, const char* xqSql);

 protected:
  // Runs on `statement`, which the caller keeps alive while this one uses it.
  void Attach(KvSQLite::Statement* statement);
  void Detach();

 private:
  class Value;
  KvSQLite::Statement* m_statement = nullptr;
  std::unique_ptr<KvSQLite::Statement> m_own;
  mutable std::vector<std::unique_ptr<Value>> m_values;
};

// A statement that runs on a statement of its Db's statement cache, handed out in a
// RefCountedPtr. Dropping the last reference (Release) returns that statement to the cache.
class CachedXqSqlStatement : public RefCountedBase, public XqSqlStatement {
 public:
  // stmt = a statement for the query, ready to step. KV_SQLITE_OK, or the error of preparing it
  // (stmt is then empty).
  static KvSQLite::DbResult Get(RefCountedPtr<CachedXqSqlStatement>& stmt, const KvSQLite::Db& db,
                                const char* xqSql);

 private:
  CachedXqSqlStatement() = default;
  ~CachedXqSqlStatement() override;
  RefCountedPtr<KvSQLite::CachedStatement> m_cached;
};
