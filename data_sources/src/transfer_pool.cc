#include "data_sources/transfer_pool.h"

#include <atomic>
#include <cassert>
#include <list>

#include "base/mutex.h"
#include "kv_curl/curl_setup.h"

// One pooled easy handle. An entry lent while the pool is shut down leaves the pool at once and
// its easy handle is cleaned up when the handle comes back. `retired` and `easy` change under the
// pool's mutex; `busy` lends the entry to one handle at a time.
struct PoolEntry {
  std::atomic<bool> busy{false};
  bool retired = false;
  CURL* easy = nullptr;
};

namespace {

struct Pool {
  KvPlainMutex mutex;
  // In the order they were made.
  std::list<std::shared_ptr<PoolEntry>> entries KV_GUARDED_BY(mutex);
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
  pool.entries.clear();
  pool.initialized = false;
}

size_t pooledCURLHandleCount() {
  Pool& pool = ThePool();
  KvPlainLock guard(pool.mutex);
  return pool.entries.size();
}
