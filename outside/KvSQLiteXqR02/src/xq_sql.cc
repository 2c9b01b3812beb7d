/*
 * Turns query text with qualified class names into SQL for one database and runs it on a KvSQLite
 * statement. TranslateToSql rewrites the text first; Prepare then keeps a statement of its own,
 * while CachedXqSqlStatement::Get borrows one from the Db's cache. Both end in Attach, which sets
 * m_statement, the pointer that stepping, binding and column reads go through. Detach clears that
 * pointer before the statement behind it goes away.
 */
#include "KvSQLiteXqR02/XqSql.h"

#include <cctype>
#include <string_view>

using KvSQLite::DbResult;

// Holds no data: a read asks the owner's current statement, so the same object shows the new row
// after a Step. Outside the column range, or with nothing attached, it answers NULL, 0, 0.0 or "".
class XqSqlStatement::Value : public IXqSqlValue {
 public:
  Value(const XqSqlStatement& owner, int column) : m_owner(owner), m_column(column) {}
  bool IsNull() const override { return !Valid() || m_owner.m_statement->IsColumnNull(m_column); }
  int GetInt() const override { return Valid() ? m_owner.m_statement->GetValueInt(m_column) : 0; }
  int64_t GetInt64() const override {
    return Valid() ? m_owner.m_statement->GetValueInt64(m_column) : 0;
  }
  double GetDouble() const override {
    return Valid() ? m_owner.m_statement->GetValueDouble(m_column) : 0.0;
  }
  const char* GetText() const override {
    return Valid() ? m_owner.m_statement->GetValueText(m_column) : "";
  }

 private:
  bool Valid() const {
    return m_owner.m_statement != nullptr && m_column >= 0 &&
           m_column < m_owner.m_statement->GetColumnCount();
  }
  const XqSqlStatement& m_owner;
  int m_column;
};

namespace {

// The cast matters where char is signed: a negative value passed to isalpha is undefined. Bytes
// from 0x80 up belong to multi-byte UTF-8 characters and count as letters.
bool IsIdentifierStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentifierPart(char c) {
  return IsIdentifierStart(c) || std::isdigit(static_cast<unsigned char>(c));
}

// The stored name of the table or view called `name` (letter case ignored); empty when none.
Utf8String FindStoredTable(const KvSQLite::Db& db, const Utf8String& name) {
  // A fresh lookup runs for each candidate name, so a table or view created since the last
  // translation is found. NOCASE folds ASCII letters only.
  KvSQLite::Statement find;
  if (find.Prepare(db,
                   "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND "
                   "name=?1 COLLATE NOCASE") != KvSQLite::KV_SQLITE_OK)
    return Utf8String();
  // No copy is needed, because name outlives find.
  find.BindText(1, name, KvSQLite::Statement::MakeCopy::No);
  return find.Step() == KvSQLite::KV_SQLITE_ROW ? Utf8String(find.GetValueText(0)) : Utf8String();
}

// Doubles inner quotes, so a"b becomes "a""b".
Utf8String Quoted(const Utf8String& name) {
  Utf8String out("\"");
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

}  // namespace

XqSqlStatement::XqSqlStatement() = default;
// Defined here, where Value is complete; the unique_ptr elements of m_values cannot be destroyed
// with the header's forward declaration alone.
XqSqlStatement::~XqSqlStatement() = default;

// Scans once from left to right. For "t.label" with no such table, "t" is copied, then the dot,
// then "label" by itself; for "a.b.c" the lookup tries "a.b" and, failing that, "b.c".
Utf8String XqSqlStatement::TranslateToSql(const KvSQLite::Db& db, const char* xqSql) {
  std::string_view text(xqSql != nullptr ? xqSql : "");
  Utf8String out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      // A literal or quoted name, copied as it stands; a doubled quote stays inside it.
      char close = c == '[' ? ']' : c;
      size_t end = i + 1;
      while (end < text.size()) {
        if (text[end] == close) {
          // In 'it''s' the middle pair moves end on by 2, so the literal closes at the last quote.
          // Brackets have no doubled form.
          if (close != ']' && end + 1 < text.size() && text[end + 1] == close) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      // Without a closing quote, the rest of the text is copied unchanged.
      end = end < text.size() ? end + 1 : end;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      size_t end = text.find('\n', i);
      end = end == std::string_view::npos ? text.size() : end;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    // A name must not begin inside another word: in "1abc.d" the "a" follows a digit, so "abc.d"
    // is never looked up.
    if (IsIdentifierStart(c) && (i == 0 || !IsIdentifierPart(text[i - 1]))) {
      size_t end = i;
      while (end < text.size() && IsIdentifierPart(text[end])) ++end;
      if (end + 1 < text.size() && text[end] == '.' && IsIdentifierStart(text[end + 1])) {
        size_t second = end + 1;
        while (second < text.size() && IsIdentifierPart(text[second])) ++second;
        Utf8String qualified(text.substr(i, second - i));
        Utf8String stored = FindStoredTable(db, qualified);
        if (!stored.empty()) {
          out += Quoted(stored);
          i = second;
          continue;
        }
      }
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

DbResult XqSqlStatement::Prepare(const KvSQLite::Db& db, const char* xqSql) {
  // Dropping the old statement first leaves this one empty if preparing fails.
  Detach();
  auto statement = std::make_unique<KvSQLite::Statement>();
  DbResult result = statement->Prepare(db, TranslateToSql(db, xqSql).c_str());
  if (result != KvSQLite::KV_SQLITE_OK) return result;
  m_own = std::move(statement);
  Attach(m_own.get());
  return KvSQLite::KV_SQLITE_OK;
}

void XqSqlStatement::Attach(KvSQLite::Statement* statement) {
  m_statement = statement;
  m_values.clear();
}

// The pointer and the values go before m_own, so nothing here refers to a destroyed statement.
void XqSqlStatement::Detach() {
  m_statement = nullptr;
  m_values.clear();
  m_own.reset();
}

DbResult XqSqlStatement::Step() {
  return m_statement != nullptr ? m_statement->Step() : KvSQLite::KV_SQLITE_MISUSE;
}

DbResult XqSqlStatement::Reset() {
  return m_statement != nullptr ? m_statement->Reset() : KvSQLite::KV_SQLITE_MISUSE;
}

DbResult XqSqlStatement::BindInt64(int index, int64_t value) {
  return m_statement != nullptr ? m_statement->BindInt64(index, value) : KvSQLite::KV_SQLITE_MISUSE;
}

DbResult XqSqlStatement::BindText(int index, const Utf8String& text) {
  // The copy lets the caller's text end before Step runs.
  return m_statement != nullptr
             ? m_statement->BindText(index, text, KvSQLite::Statement::MakeCopy::Yes)
             : KvSQLite::KV_SQLITE_MISUSE;
}

DbResult XqSqlStatement::BindNull(int index) {
  return m_statement != nullptr ? m_statement->BindNull(index) : KvSQLite::KV_SQLITE_MISUSE;
}

int XqSqlStatement::GetColumnCount() const {
  return m_statement != nullptr ? m_statement->GetColumnCount() : 0;
}

const IXqSqlValue& XqSqlStatement::GetValue(int column) const {
  // Column 0 uses slot 1 and column 5 uses slot 6; negative columns share slot 0. Values are made
  // on first use and held by pointer, so a reference handed out earlier survives the vector
  // growing.
  size_t slot = column >= 0 ? static_cast<size_t>(column) + 1 : 0;  // slot 0: no column
  if (m_values.size() <= slot) m_values.resize(slot + 1);
  if (!m_values[slot]) m_values[slot] = std::make_unique<Value>(*this, column >= 0 ? column : -1);
  return *m_values[slot];
}

const char* XqSqlStatement::GetNativeSql() const {
  return m_statement != nullptr ? m_statement->GetSql() : "";
}

// Must run before m_cached is released, since the base class still points at the cached statement.
CachedXqSqlStatement::~CachedXqSqlStatement() { Detach(); }

DbResult CachedXqSqlStatement::Get(RefCountedPtr<CachedXqSqlStatement>& stmt,
                                   const KvSQLite::Db& db, const char* xqSql) {
  stmt = nullptr;
  RefCountedPtr<KvSQLite::CachedStatement> cached;
  DbResult result = db.GetCachedStatement(cached, TranslateToSql(db, xqSql).c_str(), true);
  // An OK result without a statement becomes an error, so callers can rely on stmt being set
  // whenever they get KV_SQLITE_OK.
  if (result != KvSQLite::KV_SQLITE_OK || !cached) {
    return result != KvSQLite::KV_SQLITE_OK ? result : KvSQLite::KV_SQLITE_ERROR;
  }
  RefCountedPtr<CachedXqSqlStatement> made(new CachedXqSqlStatement());
  made->m_cached = std::move(cached);
  made->Attach(made->m_cached.get());
  stmt = std::move(made);
  return KvSQLite::KV_SQLITE_OK;
}
