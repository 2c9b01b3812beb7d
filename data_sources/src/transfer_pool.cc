#include <kovrane/data_sources/transfer_pool.h>

#include <atomic>
#include <cassert>
#include <list>
#include <vector>

#include <kovrane/base/mutex.h>
#include "KvHttpR02/curl_setup/curl_setup.h"

// One pooled easy handle. An entry lent while the pool is shut down leaves the pool at once and
// its easy handle is cleaned up when the handle comes back. `retired` and `easy` change under the
// pool's mutex; `busy` lends the entry to one handle at a time.
struct PoolEntry {
  std::atomic<bool> busy{false};
  bool retired = false;
  CURL* easy = nullptr;
};

// One pooled multi handle and the easy handles its ranges ran on, likewise.
struct MultiPoolEntry {
  std::atomic<bool> busy{false};
  bool retired = false;
  CURLM* multi = nullptr;
  std::vector<CURL*> easies;

  // Outside the pool mutex: it may close connections.
  static void CleanUp(CURLM* multi, const std::vector<CURL*>& easies) {
    if (multi != nullptr) curl_multi_cleanup(multi);
    for (CURL* easy : easies) curl_easy_cleanup(easy);
  }
};

namespace {

// The connections a pooled multi handle keeps open, and the easy handles it keeps.
constexpr size_t kKeptConnections = 64;

// A multi handle that keeps its connections also while fewer transfers run than it had before.
CURLM* NewMulti() {
  CURLM* multi = curl_multi_init();
  if (multi != nullptr) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kKeptConnections));
  }
  return multi;
}

struct Pool {
  KvPlainMutex mutex;
  // In the order they were made.
  std::list<std::shared_ptr<PoolEntry>> entries KV_GUARDED_BY(mutex);
  std::list<std::shared_ptr<MultiPoolEntry>> multiEntries KV_GUARDED_BY(mutex);
  bool initialized KV_GUARDED_BY(mutex) = false;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: handles may be returned during exit
  return *pool;
}

}  // namespace

CURLHandle::~CURLHandle() {
  if (m_headers != nullptr) curl_slist_free_all(m_headers);
  m_headers = nullptr;
  m_easy = nullptr;
  if (m_entry == nullptr) return;
  KvPlainLock guard(ThePool().mutex);
  if (m_entry->retired) {
    curl_easy_cleanup(m_entry->easy);
  } else {
    // A handle returns only the entry lent to it.
    assert(m_entry->busy.load(std::memory_order_relaxed));
    m_entry->busy.store(false, std::memory_order_release);
  }
}

void CURLHandle::renew() {
  if (m_entry == nullptr || m_easy == nullptr) return;
  CURL* fresh = curl_easy_init();
  if (fresh == nullptr) return;
  CURL* old = nullptr;
  {
    KvPlainLock guard(ThePool().mutex);
    old = m_entry->easy;
    m_entry->easy = fresh;
    m_easy = fresh;
  }
  curl_easy_cleanup(old);  // outside the pool mutex: it may close a connection
}

std::shared_ptr<CURLHandle> getCURLHandle() {
  Pool& pool = ThePool();
  KvPlainLock guard(pool.mutex);
  auto handle = std::make_shared<CURLHandle>();
  if (!pool.initialized) {
    kv_curl::GlobalInit();
    pool.initialized = true;
  }
  for (const std::shared_ptr<PoolEntry>& entry : pool.entries) {
    bool expected = false;
    if (entry->busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      handle->m_easy = entry->easy;
      handle->m_entry = entry;
      curl_easy_reset(entry->easy);
      return handle;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy != nullptr) {
    auto entry = std::make_shared<PoolEntry>();
    entry->easy = easy;
    entry->busy.store(true);
    pool.entries.push_back(entry);
    handle->m_easy = easy;
    handle->m_entry = entry;
  }
  return handle;
}

CURLMultiHandle::~CURLMultiHandle() {
  m_multi = nullptr;
  if (m_entry == nullptr) return;
  // A read of very many ranges leaves only the first easy handles in the pool.
  std::vector<CURL*>& easies = m_entry->easies;
  while (easies.size() > kKeptConnections) {
    curl_easy_cleanup(easies.back());
    easies.pop_back();
  }
  bool retired = false;
  {
    KvPlainLock guard(ThePool().mutex);
    retired = m_entry->retired;
    if (!retired) m_entry->busy.store(false, std::memory_order_release);
  }
  if (retired) MultiPoolEntry::CleanUp(m_entry->multi, m_entry->easies);
}

CURL* CURLMultiHandle::easy(size_t index) {
  if (m_entry == nullptr) return nullptr;
  // Only the borrower touches the entry's easy handles while it is lent.
  std::vector<CURL*>& easies = m_entry->easies;
  while (easies.size() <= index) {
    CURL* made = curl_easy_init();
    if (made == nullptr) return nullptr;
    easies.push_back(made);
  }
  curl_easy_reset(easies[index]);
  return easies[index];
}

void CURLMultiHandle::renew() {
  if (m_entry == nullptr) return;
  CURLM* fresh = NewMulti();
  if (fresh == nullptr) return;
  CURLM* old = nullptr;
  std::vector<CURL*> oldEasies;
  {
    KvPlainLock guard(ThePool().mutex);
    old = m_entry->multi;
    oldEasies.swap(m_entry->easies);
    m_entry->multi = fresh;
    m_multi = fresh;
  }
  MultiPoolEntry::CleanUp(old, oldEasies);
}

std::shared_ptr<CURLMultiHandle> getCURLMultiHandle() {
  Pool& pool = ThePool();
  KvPlainLock guard(pool.mutex);
  auto handle = std::make_shared<CURLMultiHandle>();
  if (!pool.initialized) {
    kv_curl::GlobalInit();
    pool.initialized = true;
  }
  for (const std::shared_ptr<MultiPoolEntry>& entry : pool.multiEntries) {
    bool expected = false;
    if (entry->busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      handle->m_multi = entry->multi;
      handle->m_entry = entry;
      return handle;
    }
  }
  CURLM* multi = NewMulti();
  if (multi != nullptr) {
    auto entry = std::make_shared<MultiPoolEntry>();
    entry->multi = multi;
    entry->busy.store(true);
    pool.multiEntries.push_back(entry);
    handle->m_multi = multi;
    handle->m_entry = entry;
  }
  return handle;
}

void shutdownCURLHandles() {
  Pool& pool = ThePool();
  KvPlainLock guard(pool.mutex);
  for (const std::shared_ptr<PoolEntry>& entry : pool.entries) {
    // A handle still lent is cleaned up when it comes back, never under its transfer.
    if (entry->busy.load(std::memory_order_acquire)) {
      entry->retired = true;
    } else {
      curl_easy_cleanup(entry->easy);
    }
  }
  for (const std::shared_ptr<MultiPoolEntry>& entry : pool.multiEntries) {
    if (entry->busy.load(std::memory_order_acquire)) {
      entry->retired = true;
    } else {
      MultiPoolEntry::CleanUp(entry->multi, entry->easies);
    }
  }
  pool.entries.clear();
  pool.multiEntries.clear();
  pool.initialized = false;
}

size_t pooledCURLHandleCount() {
  Pool& pool = ThePool();
  KvPlainLock guard(pool.mutex);
  return pool.entries.size();
}

size_t pooledCURLMultiHandleCount() {
  Pool& pool = ThePool();
  KvPlainLock guard(pool.mutex);
  return pool.multiEntries.size();
}
