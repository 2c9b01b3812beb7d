// The local cache of web and Azure data sources. A cloud account names a cache account (normally
// a local file account); each caching data source reads its copy through a companion data source
// of that account, named after itself with "-Cache", and hands new copies to the process's cache
// writer, a background thread that writes them in arrival order. Copies never expire.
#pragma once

#include <cstddef>
#include <memory>

#include "data_sources/data_source.h"
#include "data_sources/data_source_account.h"

class DataSourceAccountCached : public DataSourceAccount {
 public:
  using DataSourceAccount::DataSourceAccount;

  DataSourceStatus setCacheAccount(std::shared_ptr<DataSourceAccount> account) override;
  void assignCacheAccount(std::shared_ptr<DataSourceAccount> account) override;
  std::shared_ptr<DataSourceAccount> getCacheAccount() override;
  // out := account name / prefix path / url. A NUL or a dot segment anywhere (the rule of
  // object_names.h), or a drive or stream name (":") in url, is refused with Status_Error, so no
  // copy lands outside the cache folder.
  DataSourceStatus getCacheURL(const DataSourceURL& url, DataSourceURL& out) override;

 protected:
  std::shared_ptr<DataSourceAccount> m_cacheAccount;
};

class DataSourceCached : public DataSourceBuffered {
 public:
  // Enabled with caching, the open computes the object's cache URL: session key / object name,
  // where a web URL's folder has "/" and ":" turned into "-".
  DataSourceStatus open(const DataSourceURL& url, DataSourceMode mode) override;
  DataSourceStatus close() override;
  // Enabled with caching: served from the copy when there is a whole copy of this object (see
  // CacheCopy), else downloaded and a copy queued for the cache writer. Status_Error, with no
  // copy read, when not opened for reading.
  DataSourceStatus read(std::shared_ptr<DataSourceBuffer> buffer) override;
  void setCacheEnabled(bool enabled) override { m_cacheEnabled = enabled; }
  bool getCacheEnabled() override { return m_cacheEnabled; }
  void setWriteToCache() override { m_writeToCache = true; }
  std::shared_ptr<DataSource> getCacheDataSource() override { return m_cacheDataSource; }

  const DataSourceURL& getCacheURL() const { return m_cacheURL; }

  DataSourceStatus readFromCache(std::shared_ptr<DataSourceBuffer> buffer);
  // Queues a copy of the buffer's bytes from `from` on.
  DataSourceStatus writeToCache(std::shared_ptr<DataSourceBuffer> buffer, size_t from = 0);

 protected:
  DataSourceCached(std::shared_ptr<DataSourceAccount> account, const DataSourceSession& session);

  bool m_cacheEnabled = false;
  DataSourceURL m_cacheURL;
  bool m_writeToCache = false;
  std::shared_ptr<DataSource> m_cacheDataSource;
  // Where the last read's bytes begin in the buffer it filled.
  size_t m_readStart = 0;
};

class DataSourceCloud : public DataSourceCached {
 protected:
  using DataSourceCached::DataSourceCached;
};
