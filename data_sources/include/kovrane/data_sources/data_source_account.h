// DataSourceAccount: an account of a service. It makes the data sources of its objects and moves
// their bytes; this base class offers no transfers (they answer Status_Error or
// Status_Error_Not_Supported), the account classes of each service override what they serve.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/data_sources/data_source.h>
#include <kovrane/data_sources/export.h>

class STREVALO_EXPORT DataSourceAccount : public DataSourceTypes {
 public:
  // Account kinds: plain, or Azure blob addressing (the container leads the full URL).
  static constexpr int32_t KindPlain = 0;
  static constexpr int32_t KindAzureBlob = 1;

  DataSourceAccount();
  // The account name is taken only with a service name, identifier and key only with an account
  // name.
  DataSourceAccount(const std::u16string& serviceName, const std::u16string& accountName);
  DataSourceAccount(const std::u16string& serviceName, const std::u16string& accountName,
                    const std::u16string& identifier, const std::u16string& key);
  DataSourceAccount(const DataSourceAccount&) = delete;
  DataSourceAccount& operator=(const DataSourceAccount&) = delete;

  virtual ~DataSourceAccount();
  // Status_Error for an empty name, else sets the three fields.
  virtual DataSourceStatus setAccount(const std::u16string& accountName,
                                      const std::u16string& identifier, const std::u16string& key);
  // Accepted and ignored.
  virtual void setHGQTokenGetterCallback(const std::function<std::string()>& getter);
  virtual std::shared_ptr<DataSource> makeDataSource(std::shared_ptr<DataSourceAccount> self,
                                                     const DataSourceSession& session) = 0;
  // Unregisters the data source (DataSourceManager::destroyDataSource); Status_OK.
  virtual DataSourceStatus destroyDataSource(std::shared_ptr<DataSource> dataSource);
  virtual DataSourceStatus uploadDataSource(DataSource& dataSource);
  virtual DataSourceStatus downloadDataSource(DataSource& dataSource);
  virtual uint64_t getSize(const DataSourceURL& url, const DataSourceSession& session);
  virtual uint64_t getDataSourceSize(DataSource& dataSource);
  virtual DataSourceStatus downloadRange(DataSource& dataSource, DataSourceRange& range);
  virtual DataSourceStatus downloadRanges(DataSource& dataSource,
                                          std::vector<DataSourceRange>& ranges);
  virtual DataSourceStatus downloadBlobSync(const DataSourceURL& url,
                                            std::shared_ptr<DataSourceBuffer> buffer,
                                            const DataSourceSession& session,
                                            std::shared_ptr<CURLHandle> handle);
  virtual DataSourceStatus downloadBlob(DataSource& dataSource,
                                        std::shared_ptr<DataSourceBuffer> buffer,
                                        std::shared_ptr<CURLHandle> handle);
  virtual DataSourceStatus uploadBlobSync(const DataSourceURL& url,
                                          std::shared_ptr<DataSourceBuffer> buffer,
                                          std::shared_ptr<CURLHandle> handle);
  virtual DataSourceStatus uploadFileSync(const DataSourceURL& url, const std::u16string& name,
                                          std::shared_ptr<DataSourceBuffer> buffer,
                                          std::shared_ptr<CURLHandle> handle);
  virtual DataSourceStatus uploadBlob(DataSource& dataSource,
                                      std::shared_ptr<DataSourceBuffer> buffer,
                                      std::shared_ptr<CURLHandle> handle);
  virtual DataSourceStatus downloadBlobsSync(const DataSourceURL& url,
                                             std::vector<DataSourceRange>& ranges,
                                             const DataSourceSession& session);
  virtual DataSourceStatus setCacheAccount(std::shared_ptr<DataSourceAccount> account);
  virtual void assignCacheAccount(std::shared_ptr<DataSourceAccount> account);
  virtual std::shared_ptr<DataSourceAccount> getCacheAccount();
  virtual void setPrefixPath(const DataSourceURL& prefix);
  virtual DataSourceStatus getCacheURL(const DataSourceURL& url, DataSourceURL& out);

  const std::u16string& getServiceName() const { return m_serviceName; }
  const std::u16string& getAccountName() const { return m_accountName; }
  const std::u16string& getAccountIdentifier() const { return m_identifier; }
  DataSourceURL getPrefixPath() const { return m_prefixPath; }
  int32_t getAccountKind() const { return m_kind; }
  void setCachingEnabled(bool enabled) { m_caching = enabled; }
  bool getCachingEnabled() const { return m_caching; }
  void setAccountSSLCertificatePath(const std::string& path) { m_sslCertificatePath = path; }

  // Registry look-ups under this account's name (DataSourceServiceManager::findAccount): a new
  // data source (replacing one of that name), the registered one or a new one, and the calling
  // thread's own one ("<account>_thread-<thread id>"). Empty when no account of the name is
  // registered.
  std::shared_ptr<DataSource> createDataSource(const std::u16string& name,
                                               const DataSourceSession& session);
  std::shared_ptr<DataSource> getOrCreateDataSource(const std::u16string& name,
                                                    const DataSourceSession& session);
  std::shared_ptr<DataSource> getOrCreateThreadDataSource(const DataSourceSession& session);

  // Run when the account leaves its service: its data sources are destroyed, its cache account
  // is released through that account's service and the cache writer is released. False when the
  // data sources could not be destroyed.
  bool releaseAll();

 protected:
  std::u16string m_serviceName;
  std::u16string m_accountName;
  std::u16string m_identifier;
  std::u16string m_key;
  std::string m_sslCertificatePath;
  DataSourceURL m_prefixPath;
  int32_t m_kind = KindPlain;
  bool m_caching = false;
};
