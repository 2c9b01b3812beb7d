// Pieces shared by the sources of the wrapper.
#pragma once

#include <cstdint>
#include <vector>

#include "KvSQLiteR02/KvSQLite.h"

namespace KvSQLite {

// The cached statements of one connection. A caller mostly asks again with the same SQL text at
// the same address: the entry last taken for an address is tried first (its text still
// compared), before the search of every entry.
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
  // The entry last taken for a text address, in the slot the address hashes to.
  struct Recent {
    const char* sql = nullptr;
    CachedStatement* stmt = nullptr;
  };
  static constexpr size_t kRecentSlots = 64;
  static size_t SlotOf(const char* sql) {
    const auto address = reinterpret_cast<uintptr_t>(sql);
    return (address ^ (address >> 6) ^ (address >> 12)) % kRecentSlots;
  }
  // An entry handed out: remembered for its text address.
  void Take(RefCountedPtr<CachedStatement>& out, CachedStatement* stmt, const char* sql);
  // An entry about to be freed: forgotten by the slots.
  void Forget(const CachedStatement* stmt);

  DbFile& m_file;
  size_t m_capacity;
  uint64_t m_clock = 0;
  std::vector<CachedStatement*> m_entries;
  Recent m_recent[kRecentSlots];
};

// Registers the SQL functions of the wrapper (InVirtualSet) on a new connection.
int RegisterFunctions(sqlite3* sqlDb);

}  // namespace KvSQLite
