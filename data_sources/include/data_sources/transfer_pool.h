// The process-wide pool of libcurl easy handles that whole-object transfers borrow, and the
// lent handle. A pooled handle serves one transfer at a time and keeps its connection for the
// next one; the pool grows when every handle is busy and never shrinks before
// shutdownCURLHandles.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>

#include "data_sources/export.h"

struct PoolEntry;

// One pooled easy handle lent to one transfer. Dropping the last reference frees the custom
// header list and gives the easy handle back to the pool.
class STREVALO_EXPORT CURLHandle {
 public:
  CURLHandle() = default;
  CURLHandle(const CURLHandle&) = delete;
  CURLHandle& operator=(const CURLHandle&) = delete;
  ~CURLHandle();

  // Null when libcurl could not make a handle (the transfer then fails).
  CURL* getHandle() const { return m_easy; }
  // The custom header list of this transfer (empty when lent).
  curl_slist*& headers() { return m_headers; }
  // After a failed transfer: the pool entry gets a fresh easy handle in place of this one, so
  // that nothing libcurl kept of the failure reaches the next transfer. When libcurl cannot make
  // one, the old handle stays (it is reset before each transfer).
  void renew();

  // The flag that stops this transfer when it is set (a data source destroyed while it reads);
  // none by default.
  void setStopFlag(std::shared_ptr<const std::atomic<bool>> flag) { m_stop = std::move(flag); }
  bool stopRequested() const { return m_stop != nullptr && m_stop->load(); }

 private:
  friend std::shared_ptr<CURLHandle> getCURLHandle();

  CURL* m_easy = nullptr;
  std::shared_ptr<PoolEntry> m_entry;
  curl_slist* m_headers = nullptr;
  std::shared_ptr<const std::atomic<bool>> m_stop;
};

// A free pooled handle (options reset), or a new one added to the pool. libcurl's global
// initialisation runs on first use.
std::shared_ptr<CURLHandle> getCURLHandle();
// Cleans up every pooled handle and empties the pool; a handle still lent is cleaned up when
// it comes back.
void shutdownCURLHandles();
// Handles in the pool (for tests).
size_t pooledCURLHandleCount();
