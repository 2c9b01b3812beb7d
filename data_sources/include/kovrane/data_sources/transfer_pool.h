// The process-wide pools of libcurl handles: easy handles that whole-object transfers borrow,
// and multi handles that ranged reads borrow. A pooled handle serves one transfer at a time and
// keeps its connections for the next one; a pool grows when every handle is busy and never
// shrinks before shutdownCURLHandles.
//
// Internal to StrevaloR02.dll: installed because data_source_curl.h names these types. Hosts
// neither borrow handles nor shut the pools down; DataSourceManager::Shutdown does.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <vector>

#include <kovrane/data_sources/export.h>

struct PoolEntry;
struct MultiPoolEntry;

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

// One pooled multi handle lent to one ranged read, with the easy handles its ranges run on.
// The multi handle keeps the connections of its transfers, so the next read that borrows it
// reuses them. Dropping the last reference gives it back to the pool.
class CURLMultiHandle {
 public:
  CURLMultiHandle() = default;
  CURLMultiHandle(const CURLMultiHandle&) = delete;
  CURLMultiHandle& operator=(const CURLMultiHandle&) = delete;
  ~CURLMultiHandle();

  // Null when libcurl could not make one (the read then fails).
  CURLM* getHandle() const { return m_multi; }
  // The easy handle of range `index` of this read, options reset; made when the pooled multi
  // handle has fewer. Null when libcurl cannot make one.
  CURL* easy(size_t index);
  // After a failed read: the multi handle and its easy handles are replaced by fresh ones, so
  // that nothing libcurl kept of the failure reaches the next read. The read's easy handles
  // must be removed from the multi handle first.
  void renew();

 private:
  friend std::shared_ptr<CURLMultiHandle> getCURLMultiHandle();

  CURLM* m_multi = nullptr;
  std::shared_ptr<MultiPoolEntry> m_entry;
};

// A free pooled handle (options reset), or a new one added to the pool. libcurl's global
// initialisation runs on first use.
std::shared_ptr<CURLHandle> getCURLHandle();
// A free pooled multi handle, or a new one added to its pool.
std::shared_ptr<CURLMultiHandle> getCURLMultiHandle();
// Cleans up every pooled handle and empties the pools; a handle still lent is cleaned up when
// it comes back.
void shutdownCURLHandles();
// Internal, for tests: the handles in the pools.
size_t pooledCURLHandleCount();
size_t pooledCURLMultiHandleCount();
