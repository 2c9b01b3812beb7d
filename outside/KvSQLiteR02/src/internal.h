// Pieces shared by the sources of the wrapper.
#pragma once

#include <cstdint>
#include <vector>

#include "KvSQLiteR02/KvSQLite.h"

namespace KvSQLite {

// The cached statements of one connection, most recently used last.
class StatementCache {
 public:
  StatementCache(DbFile& file, size_t capacity) : m_file(file), m_capacity(capacity) {}
  // Frees the idle statements; those still referenced are finalised and freed by their last
  // release.
  ~StatementCache();
  DbResult Get(RefCountedPtr<CachedStatement>& stmt, const char* sql);
  // The last reference to a statement was dropped.
  void Returned(CachedStatement& stmt);

 private:
  DbFile& m_file;
  size_t m_capacity;
  uint64_t m_clock = 0;
  std::vector<CachedStatement*> m_entries;
};

// Registers the SQL functions of the wrapper (InVirtualSet) on a new connection.
int RegisterFunctions(sqlite3* sqlDb);

}  // namespace KvSQLite
