/*
 * Connects accounts and data sources for HTTP and Azure blob storage to the caching layer below
 * them. The accounts validate and keep credentials, proxy and certificate settings, and make the
 * data sources; a data source normalizes and checks its URL, then leaves opening to
 * DataSourceCached. Range reads and size queries go back to the account, so a derived account
 * decides how they are done. The Azure endpoint domain is shared by the whole process and guarded
 * by a mutex of its own.
 */
#include <kovrane/data_sources/data_source_curl.h>

#include <kovrane/base/mutex.h>
#include <kovrane/data_sources/object_names.h>

namespace {

constexpr char16_t kCurlServiceName[] = u"DataSourceServiceCURL";
constexpr char16_t kAzureServiceName[] = u"DataSourceServiceAzureCURL";

KvPlainMutex g_domainMutex;
// One value for the process, not one per account: a change made through any account class call is
// what each later getBlobEndpointDomain returns.
std::u16string g_blobEndpointDomain KV_GUARDED_BY(g_domainMutex) = u"blob.core.windows.net";

}  // namespace

// ---- DataSourceAccountCURL

DataSourceAccountCURL::DataSourceAccountCURL(const std::u16string& accountName,
                                             const std::u16string& identifier,
                                             const std::u16string& key)
    : DataSourceAccountCURL(accountName.empty() ? u"" : kCurlServiceName, accountName, identifier,
                            key) {}

// Lets a derived account bring its own service name, as the Azure account does. The base
// constructor drops name, identifier and key when that name is empty.
DataSourceAccountCURL::DataSourceAccountCURL(const std::u16string& serviceName,
                                             const std::u16string& accountName,
                                             const std::u16string& identifier,
                                             const std::u16string& key)
    : DataSourceAccountCached(serviceName, accountName, identifier, key) {}

DataSourceAccountCURL::~DataSourceAccountCURL() = default;

DataSourceStatus DataSourceAccountCURL::setAccount(const std::u16string& accountName,
                                                   const std::u16string& identifier,
                                                   const std::u16string& key) {
  // Checked before any assignment, so a refused call leaves the account as it was.
  if (accountName.empty()) return DataSourceStatus::Status_Error_Account_Invalid;
  // Set here as well as in the constructor, because an account built without a name has no service
  // name yet.
  m_serviceName = kCurlServiceName;
  m_accountName = accountName;
  m_identifier = identifier;
  m_key = key;
  return DataSourceStatus::Status_OK;
}

std::shared_ptr<DataSource> DataSourceAccountCURL::makeDataSource(
    std::shared_ptr<DataSourceAccount> self, const DataSourceSession& session) {
  return std::make_shared<DataSourceCURL>(std::move(self), session);
}

DataSourceStatus DataSourceAccountCURL::destroyDataSource(std::shared_ptr<DataSource> dataSource) {
  // Does not go to the manager, as the base method does: it only reports whether it was given a
  // data source, and its own reference ends with the call.
  return dataSource != nullptr ? DataSourceStatus::Status_OK : DataSourceStatus::Status_Error;
}

void DataSourceAccountCURL::setProxy(const Utf8String& user, const Utf8String& password,
                                     const Utf8String& proxyUrl) {
  m_proxyUser = user;
  m_proxyPassword = password;
  m_proxyUrl = proxyUrl;
}

void DataSourceAccountCURL::setCertificateAuthoritiesUrl(const Utf8String& file) {
  m_caFile = file;
}

// ---- DataSourceAccountAzureCURL

DataSourceAccountAzureCURL::DataSourceAccountAzureCURL(const std::u16string& accountName,
                                                       const std::u16string& identifier,
                                                       const std::u16string& key)
    : DataSourceAccountCURL(accountName.empty() || identifier.empty() ? u"" : kAzureServiceName,
                            accountName, identifier, key) {
  m_kind = KindAzureBlob;
}

DataSourceStatus DataSourceAccountAzureCURL::setAccount(const std::u16string& accountName,
                                                        const std::u16string& identifier,
                                                        const std::u16string& key) {
  // Stricter than the plain CURL account: the identifier is required too, but an empty key is
  // accepted.
  if (accountName.empty() || identifier.empty()) {
    return DataSourceStatus::Status_Error_Account_Invalid;
  }
  m_serviceName = kAzureServiceName;
  m_accountName = accountName;
  m_identifier = identifier;
  m_key = key;
  return DataSourceStatus::Status_OK;
}

void DataSourceAccountAzureCURL::setBlobEndpointDomain(const std::u16string& domain) {
  KvPlainLock guard(g_domainMutex);
  g_blobEndpointDomain = domain;
}

std::u16string DataSourceAccountAzureCURL::getBlobEndpointDomain() {
  KvPlainLock guard(g_domainMutex);
  // The copy is made while the lock is held, so a concurrent setBlobEndpointDomain cannot change
  // the string during it.
  return g_blobEndpointDomain;
}

// ---- DataSourceCURL

DataSourceCURL::DataSourceCURL(std::shared_ptr<DataSourceAccount> account,
                               const DataSourceSession& session)
    : DataSourceCloud(std::move(account), session) {}

DataSourceStatus DataSourceCURL::open(const DataSourceURL& url, DataSourceMode mode) {
  DataSourceURL normalized(url);
  // Must precede the check below, which judges the path as it will be used. The cache names copies
  // after this path too, so spellings that normalize alike share one copy.
  normalized.normalize();
  // The server, or libcurl itself, would resolve what normalize leaves.
  if (leavesAccountRoot(normalized.getPath())) {
    // Locked only on this branch: DataSourceCached::open takes m_stateMutex itself.
    KvPlainLock guard(m_stateMutex);
    m_readWhole = false;  // the object opened before is no longer this one's
    openOnNothing();
    return DataSourceStatus::Status_Error_Open;
  }
  return DataSourceCached::open(normalized, mode);
}

DataSourceStatus DataSourceCURL::readRange(DataSourceRange& range) {
  if (m_account == nullptr) return DataSourceStatus::Status_Error;
  return m_account->downloadRange(*this, range);
}

DataSourceStatus DataSourceCURL::readRanges(std::vector<DataSourceRange>& ranges) {
  if (m_account == nullptr) return DataSourceStatus::Status_Error;
  return m_account->downloadRanges(*this, ranges);
}

uint64_t DataSourceCURL::getSize() {
  // Zero also means "no account", so it does not prove that the object is empty.
  return m_account != nullptr ? m_account->getDataSourceSize(*this) : 0;
}
