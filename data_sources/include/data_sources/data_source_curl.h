// Web and Azure blob accounts and their data sources. Web accounts address an object as the
// prefix path joined with the object URL ("https://host/base" + "dir/file.bin"); Azure accounts
// as "https://<identifier>.<blob endpoint domain>/<container/object, percent-encoded>" with the
// query text of the session's key-remap function.
#pragma once

#include <memory>
#include <string>

#include "base/strings.h"
#include "data_sources/data_source.h"
#include "data_sources/data_source_cached.h"

class DataSourceAccountCURL : public DataSourceAccountCached {
 public:
  DataSourceAccountCURL(const std::u16string& accountName, const std::u16string& identifier,
                        const std::u16string& key);
  ~DataSourceAccountCURL() override;

  // Status_Error_Account_Invalid for an empty name.
  DataSourceStatus setAccount(const std::u16string& accountName, const std::u16string& identifier,
                              const std::u16string& key) override;
  std::shared_ptr<DataSource> makeDataSource(std::shared_ptr<DataSourceAccount> self,
                                             const DataSourceSession& session) override;
  // Drops the reference it was given: Status_OK, Status_Error for an empty pointer.
  DataSourceStatus destroyDataSource(std::shared_ptr<DataSource> dataSource) override;

  // The proxy of every transfer, and its credentials when user and password are both set.
  void setProxy(const Utf8String& user, const Utf8String& password, const Utf8String& proxyUrl);
  // The certificate-authority bundle file that server certificates are verified against.
  void setCertificateAuthoritiesUrl(const Utf8String& file);

  const Utf8String& getProxyUrl() const { return m_proxyUrl; }
  const Utf8String& getCertificateAuthoritiesFile() const { return m_caFile; }

 protected:
  DataSourceAccountCURL(const std::u16string& serviceName, const std::u16string& accountName,
                        const std::u16string& identifier, const std::u16string& key);

  Utf8String m_proxyUser;
  Utf8String m_proxyPassword;
  Utf8String m_proxyUrl;
  Utf8String m_caFile;
};

class DataSourceAccountAzureCURL : public DataSourceAccountCURL {
 public:
  DataSourceAccountAzureCURL(const std::u16string& accountName, const std::u16string& identifier,
                             const std::u16string& key);

  // Status_Error_Account_Invalid for an empty name or identifier.
  DataSourceStatus setAccount(const std::u16string& accountName, const std::u16string& identifier,
                              const std::u16string& key) override;

  // The blob endpoint domain of every Azure account of the process ("host" or "host:port");
  // a storage account's blob host is "<identifier>.<domain>".
  static void setBlobEndpointDomain(const std::u16string& domain);
  static std::u16string getBlobEndpointDomain();
};

class DataSourceCURL : public DataSourceCloud {
 public:
  DataSourceCURL(std::shared_ptr<DataSourceAccount> account, const DataSourceSession& session);

  // Opens a normalised copy of the URL (backslashes become "/", ".." segments resolved).
  DataSourceStatus open(const DataSourceURL& url, DataSourceMode mode) override;
  // Range reads go to the account and bypass the cache; Status_Error without an account.
  DataSourceStatus readRange(DataSourceRange& range) override;
  DataSourceStatus readRanges(std::vector<DataSourceRange>& ranges) override;
  // The object's size from the server; 0 without an account.
  uint64_t getSize() override;
};
