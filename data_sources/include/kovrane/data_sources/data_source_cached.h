// The local cache of web and Azure data sources. A cloud account names a cache account (normally
// a local file account); each caching data source reads its copy through a companion data source
// of that account, named after itself with "-Cache", and hands new copies to the process's cache
// writer, a background thread that writes them in arrival order. Copies never expire.
#pragma once

#include <cstddef>
#include <memory>

#include <kovrane/base/mutex.h>
#include <kovrane/data_sources/data_source.h>
#include <kovrane/data_sources/data_source_account.h>
#include <kovrane/data_sources/export.h>

class STREVALO_EXPORT DataSourceAccountCached : public DataSourceAccount {
 public:
  using DataSourceAccount::DataSourceAccount;

  DataSourceStatus setCacheAccount(std::shared_ptr<DataSourceAccount> account) override;
  void assignCacheAccount(std::shared_ptr<DataSourceAccount> account) override;
  std::shared_ptr<DataSourceAccount> getCacheAccount() override;
  // out := account name / prefix path / url, the prefix path without credentials and with a
  // query kept as its digest, as object names are (see DataSourceCached::open). A NUL or a dot
  // segment anywhere (the rule of object_names.h), or a drive or stream name (":") in url, is
  // refused with Status_Error, so no copy lands outside the cache folder.
  DataSourceStatus getCacheURL(const DataSourceURL& url, DataSourceURL& out) override;

 protected:
  // Guards the pointer: an account may be released on one thread while another reads.
  mutable KvPlainMutex m_cacheAccountMutex;
  std::shared_ptr<DataSourceAccount> m_cacheAccount KV_GUARDED_BY(m_cacheAccountMutex);
};

class STREVALO_EXPORT DataSourceCached : public DataSourceBuffered {
 public:
  // Enabled with caching, the open computes the object's cache URL: session key / object name,
  // where a web URL's folder has "/" and ":" turned into "-". No URL's credentials
  // ("user:password@") or query (an access signature) go into the name: a query is replaced by
  // a folder before the name's last segment, "q-" and 32 hexadecimal digits of the query's
  // SHA-256, which keeps objects apart ("c/full.bin?sv=1&sig=x" has the copy
  // "c/q-<digest>/full.bin"; "https://u:p@host/c/full.bin" the copy "https---host-c/full.bin").
  // The copy's record (see CacheCopy) names the object in the same way, its query as
  // "?q-<digest>"; objects whose URLs differ only in their credentials share a copy.
  DataSourceStatus open(const DataSourceURL& url, DataSourceMode mode) override;
  DataSourceStatus close() override;
  DataSourceStatus write(std::shared_ptr<DataSourceBuffer> buffer) override;
  // Enabled with caching: served from the copy when there is a whole copy of this object (see
  // CacheCopy), else downloaded and a copy queued for the cache writer. Status_Error, with no
  // copy read, when not opened for reading. Only a whole download of a data source that was not
  // destroyed meanwhile becomes a copy.
  //
  // The data source may be closed or destroyed on another thread while it reads: the read keeps
  // its own reference to the companion it reads the copy through, and ends with its bytes or a
  // failure status.
  DataSourceStatus read(std::shared_ptr<DataSourceBuffer> buffer) override;
  void setCacheEnabled(bool enabled) override;
  bool getCacheEnabled() override;
  void setWriteToCache() override;
  std::shared_ptr<DataSource> getCacheDataSource() override;

  const DataSourceURL& getCacheURL() const { return m_cacheURL; }

  // Reads a whole copy of the object opened into the buffer; an error leaves the buffer as it was.
  DataSourceStatus readFromCache(std::shared_ptr<DataSourceBuffer> buffer);
  // Queues a copy of the buffer's bytes from `from` on.
  DataSourceStatus writeToCache(std::shared_ptr<DataSourceBuffer> buffer, size_t from = 0);

 protected:
  DataSourceCached(std::shared_ptr<DataSourceAccount> account, const DataSourceSession& session);

  // The base's state mutex guards these too. The cache URL is the reading thread's own.
  bool m_cacheEnabled KV_GUARDED_BY(m_stateMutex) = false;
  DataSourceURL m_cacheURL;
  // The object URL (path) the last caching open named a copy for, and the copy's name below the
  // session key: the same URL opened again takes the name as it is. The opening thread's own.
  std::u16string m_namedObject;
  std::u16string m_copyName;
  bool m_writeToCache KV_GUARDED_BY(m_stateMutex) = false;
  std::shared_ptr<DataSource> m_cacheDataSource KV_GUARDED_BY(m_stateMutex);
  // Where the last read's bytes begin in the buffer it filled.
  size_t m_readStart KV_GUARDED_BY(m_stateMutex) = 0;
  // The last read ended with the whole object (false while a read runs): only then may close
  // queue the own buffer's bytes.
  bool m_readWhole KV_GUARDED_BY(m_stateMutex) = false;

 private:
  // The companion, made through the cache account on first use; null (and why in `status`)
  // without one.
  std::shared_ptr<DataSource> companion(DataSourceStatus& status);
  // readFromCache for the object of full name `object`.
  DataSourceStatus readFromCache(std::shared_ptr<DataSourceBuffer> buffer,
                                 const std::u16string& object);
  // Queues a copy of `bytes` from `from` on, at the companion's URL, as the copy of the object of
  // full name `object`; nothing without a companion.
  DataSourceStatus queueCopy(const std::shared_ptr<DataSource>& cache,
                             const std::shared_ptr<DataSourceBuffer::Bytes>& bytes, size_t from,
                             const std::u16string& object);
};

class STREVALO_EXPORT DataSourceCloud : public DataSourceCached {
 protected:
  using DataSourceCached::DataSourceCached;
};
