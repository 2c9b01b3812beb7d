/*
 * Gives accounts their default behaviour: it keeps the names, identifier, key and prefix path, and
 * answers transfer and cache calls with an error status, a zero, a null or no effect, so that a
 * derived account overrides what it can do. Data sources are made and destroyed through the
 * DataSourceManager singleton, which is asked for the account by m_accountName, so a name it does
 * not find yields no data source. releaseAll tears down in a fixed order: data sources first, then
 * the cache account, then the cache writer.
 */
#include <kovrane/data_sources/data_source_account.h>

#include <charconv>

#include <kovrane/base/threads.h>
#include <kovrane/data_sources/cache_writer.h>
#include <kovrane/data_sources/data_source_manager.h>

DataSourceAccount::DataSourceAccount() = default;

DataSourceAccount::DataSourceAccount(const std::u16string& serviceName,
                                     const std::u16string& accountName)
    : m_serviceName(serviceName) {
  // Without a service name the account name is not kept, and the longer constructor takes the
  // empty m_accountName as its cue to keep no credentials.
  if (!serviceName.empty()) m_accountName = accountName;
}

DataSourceAccount::DataSourceAccount(const std::u16string& serviceName,
                                     const std::u16string& accountName,
                                     const std::u16string& identifier, const std::u16string& key)
    : DataSourceAccount(serviceName, accountName) {
  // Tests the member, not the parameter: with an empty service name and the account name "media",
  // the delegated constructor left m_accountName empty, so identifier and key are dropped too.
  if (!m_accountName.empty()) {
    m_identifier = identifier;
    m_key = key;
  }
}

DataSourceAccount::~DataSourceAccount() = default;

DataSourceStatus DataSourceAccount::setAccount(const std::u16string& accountName,
                                               const std::u16string& identifier,
                                               const std::u16string& key) {
  // Refused before anything is assigned, so the old name, identifier and key stay together.
  // m_serviceName is not touched in either case.
  if (accountName.empty()) return DataSourceStatus::Status_Error;
  m_accountName = accountName;
  m_identifier = identifier;
  m_key = key;
  return DataSourceStatus::Status_OK;
}

void DataSourceAccount::setHGQTokenGetterCallback(const std::function<std::string()>&) {}

DataSourceStatus DataSourceAccount::destroyDataSource(std::shared_ptr<DataSource> dataSource) {
  DataSourceManager::Get().destroyDataSource(std::move(dataSource));
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceAccount::uploadDataSource(DataSource&) {
  return DataSourceStatus::Status_Error;
}

DataSourceStatus DataSourceAccount::downloadDataSource(DataSource&) {
  return DataSourceStatus::Status_Error;
}

// Zero stands for "no answer" here, so a caller cannot tell it from an empty object.
uint64_t DataSourceAccount::getSize(const DataSourceURL&, const DataSourceSession&) { return 0; }

uint64_t DataSourceAccount::getDataSourceSize(DataSource&) { return 0; }

DataSourceStatus DataSourceAccount::downloadRange(DataSource&, DataSourceRange&) {
  return DataSourceStatus::Status_Error;
}

DataSourceStatus DataSourceAccount::downloadRanges(DataSource&, std::vector<DataSourceRange>&) {
  return DataSourceStatus::Status_Error;
}

DataSourceStatus DataSourceAccount::downloadBlobSync(const DataSourceURL&,
                                                     std::shared_ptr<DataSourceBuffer>,
                                                     const DataSourceSession&,
                                                     std::shared_ptr<CURLHandle>) {
  return DataSourceStatus::Status_Error_Not_Supported;
}

DataSourceStatus DataSourceAccount::downloadBlob(DataSource&, std::shared_ptr<DataSourceBuffer>,
                                                 std::shared_ptr<CURLHandle>) {
  return DataSourceStatus::Status_Error_Not_Supported;
}

DataSourceStatus DataSourceAccount::uploadBlobSync(const DataSourceURL&,
                                                   std::shared_ptr<DataSourceBuffer>,
                                                   std::shared_ptr<CURLHandle>) {
  return DataSourceStatus::Status_Error_Not_Supported;
}

DataSourceStatus DataSourceAccount::uploadFileSync(const DataSourceURL&, const std::u16string&,
                                                   std::shared_ptr<DataSourceBuffer>,
                                                   std::shared_ptr<CURLHandle>) {
  return DataSourceStatus::Status_Error_Not_Supported;
}

DataSourceStatus DataSourceAccount::uploadBlob(DataSource&, std::shared_ptr<DataSourceBuffer>,
                                               std::shared_ptr<CURLHandle>) {
  return DataSourceStatus::Status_Error_Not_Supported;
}

DataSourceStatus DataSourceAccount::downloadBlobsSync(const DataSourceURL&,
                                                      std::vector<DataSourceRange>&,
                                                      const DataSourceSession&) {
  return DataSourceStatus::Status_Error;
}

DataSourceStatus DataSourceAccount::setCacheAccount(std::shared_ptr<DataSourceAccount>) {
  return DataSourceStatus::Status_Error_Not_Supported;
}

void DataSourceAccount::assignCacheAccount(std::shared_ptr<DataSourceAccount>) {}

// Null means no cache: a DataSourceCached made on such an account starts with its cache off, and
// releaseAll skips the cache part.
std::shared_ptr<DataSourceAccount> DataSourceAccount::getCacheAccount() { return nullptr; }

// Stored unchecked; DataSourceAccountCached::getCacheURL tests it for dot segments when it builds
// the name of a copy.
void DataSourceAccount::setPrefixPath(const DataSourceURL& prefix) { m_prefixPath = prefix; }

DataSourceStatus DataSourceAccount::getCacheURL(const DataSourceURL&, DataSourceURL&) {
  return DataSourceStatus::Status_Error_Not_Supported;
}

std::shared_ptr<DataSource> DataSourceAccount::createDataSource(const std::u16string& name,
                                                                const DataSourceSession& session) {
  DataSourceManager& manager = DataSourceManager::Get();
  // The manager is given the account as a shared pointer, which its lookup by name supplies.
  // Callers must be ready for null when the name is not found.
  auto account = manager.findAccount(m_accountName);
  if (account == nullptr) return nullptr;
  return manager.createDataSource(name, account, session);
}

std::shared_ptr<DataSource> DataSourceAccount::getOrCreateDataSource(
    const std::u16string& name, const DataSourceSession& session) {
  DataSourceManager& manager = DataSourceManager::Get();
  auto account = manager.findAccount(m_accountName);
  if (account == nullptr) return nullptr;
  return manager.getOrCreateDataSource(name, account, session);
}

std::shared_ptr<DataSource> DataSourceAccount::getOrCreateThreadDataSource(
    const DataSourceSession& session) {
  DataSourceManager& manager = DataSourceManager::Get();
  auto account = manager.findAccount(m_accountName);
  if (account == nullptr) return nullptr;
  // A 64-bit number takes at most 20 characters, sign included, so 24 are enough. to_chars writes
  // no terminator, hence the explicit end.
  char digits[24];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, KvThreadUtilities::GetCurrentThreadId()).ptr;
  // Account "media" on thread 42 gives "media_thread-42": a thread that asks again gets the same
  // name, and other threads get names of their own.
  std::u16string name = m_accountName + u"_thread-";
  name.append(digits, end);
  return manager.getOrCreateDataSource(name, account, session);
}

bool DataSourceAccount::releaseAll() {
  DataSourceManager& manager = DataSourceManager::Get();
  // Data sources go first because cached ones may have companions on the cache account. If this
  // fails, the cache account stays attached and the call can be repeated.
  if (!manager.destroyDataSources(*this).isOK()) return false;
  auto cacheAccount = getCacheAccount();
  if (cacheAccount != nullptr) {
    // Service and name are fetched while the local reference still exists; both are needed after
    // it is reset.
    auto service = manager.getService(cacheAccount->getServiceName());
    const std::u16string cacheName = cacheAccount->getAccountName();
    cacheAccount.reset();  // the account's own reference is the one the release counts
    if (service != nullptr) service->releaseAccount(cacheName);
    // Comes after releaseAccount, which counts this reference. Once it is cleared, a second
    // releaseAll finds no cache account and does not release the writer again.
    assignCacheAccount(nullptr);
    CacheWriter::release();
  }
  return true;
}
