#include "data_sources/transfer_pool.h"

#include <list>
#include <mutex>

namespace {

struct PoolEntry {
  std::atomic<bool> busy{false};
  CURL* easy = nullptr;
};

struct Pool {
  std::mutex mutex;
  std::list<PoolEntry> entries;  // stable addresses, in the order they were made
  bool initialized = false;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: handles may be returned during exit
  return *pool;
}

std::once_flag g_globalInit;

}  // namespace

void ensureCurlInitialized() {
  std::call_once(g_globalInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

CURLHandle::~CURLHandle() {
  if (m_headers != nullptr) curl_slist_free_all(m_headers);
  m_headers = nullptr;
  m_easy = nullptr;
  if (m_busy != nullptr) m_busy->store(false, std::memory_order_release);
}

std::shared_ptr<CURLHandle> getCURLHandle() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  auto handle = std::make_shared<CURLHandle>();
  if (!pool.initialized) {
    ensureCurlInitialized();
    pool.initialized = true;
  }
  for (PoolEntry& entry : pool.entries) {
    bool expected = false;
    if (entry.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      handle->m_easy = entry.easy;
      handle->m_busy = &entry.busy;
      curl_easy_reset(entry.easy);
      return handle;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy != nullptr) {
    PoolEntry& entry = pool.entries.emplace_back();
    entry.easy = easy;
    entry.busy.store(true);
    handle->m_easy = easy;
    handle->m_busy = &entry.busy;
  }
  return handle;
}

void shutdownCURLHandles() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  for (PoolEntry& entry : pool.entries) curl_easy_cleanup(entry.easy);
  pool.entries.clear();
  pool.initialized = false;
}

size_t pooledCURLHandleCount() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  return pool.entries.size();
}
