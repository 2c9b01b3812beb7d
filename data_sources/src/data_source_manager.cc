/*
 * Keeps three levels of named objects: services, the accounts registered in a service, and data
 * sources made through an account. A request for a data source reuses the one of that name or has
 * the account build it and then registers it in the map behind dataSources(). Teardown runs the
 * other way: an account's data sources go, each after its cache source, before the account leaves
 * its service. Creating through getOrCreateAccount and releasing share the service's m_mutex, so
 * they exclude each other.
 */
#include <kovrane/data_sources/data_source_manager.h>

#include <new>

#include <kovrane/data_sources/cache_writer.h>
#include <kovrane/data_sources/data_source_curl.h>
#include <kovrane/data_sources/data_source_file.h>
#include <kovrane/data_sources/transfer_pool.h>

void finishManaged(DataSource& dataSource) { dataSource.destroy(); }
void finishManaged(DataSourceService& service) { service.destroyAll(); }
void finishManaged(DataSourceAccount& account) { account.releaseAll(); }

// ---- Services

DataSourceService::DataSourceService(const std::u16string& name) : m_serviceName(name) {}

DataSourceService::~DataSourceService() = default;

// Lookup and creation happen under one lock, so two threads asking for the same new name cannot
// both create it. For a name already present, the identifier and key passed in are ignored.
std::shared_ptr<DataSourceAccount> DataSourceService::getOrCreateAccount(
    const std::u16string& name, std::u16string identifier, const std::u16string& key) {
  KvPlainLock guard(m_mutex);
  auto account = get(name);
  if (account != nullptr) return account;
  return createAccount(name, identifier, key);
}

// Unregisters the account only when nobody but the caller still uses it. With one more holder the
// count is 4, so the account stays registered and the result is still OK.
DataSourceStatus DataSourceService::releaseAccount(const std::u16string& name) {
  std::shared_ptr<DataSourceAccount> account;
  {
    KvPlainLock guard(m_mutex);
    account = get(name);
    if (account == nullptr) return DataSourceStatus::Status_Error;
    // The map's reference, this call's and the caller's.
    if (account.use_count() > 3) return DataSourceStatus::Status_OK;
    // Done with m_mutex held, so getOrCreateAccount cannot hand this account out while its data
    // sources are being destroyed.
    DataSourceManager::Get().destroyDataSources(*account);
    if (m_lock.lockWithin(m_timeoutMs)) {
      ManagerLockHeld held(m_lock);
      auto it = m_map.find(name);
      // Compares the pointer as well as the name, so a different account registered under this
      // name is left alone.
      if (it != m_map.end() && it->second == account) m_map.erase(it);
    }
  }
  // Outside the service's mutex: the cache account may belong to this very service.
  account->releaseAll();
  return DataSourceStatus::Status_OK;
}

namespace {

// Turns running out of memory into null, which the createAccount methods pass on; other exceptions
// go through.
template <typename Account, typename... Args>
std::shared_ptr<DataSourceAccount> makeAccount(Args&&... args) {
  try {
    return std::make_shared<Account>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

DataSourceServiceFile::DataSourceServiceFile(const std::u16string& name)
    : DataSourceService(name) {}

// Called by getOrCreateAccount with m_mutex held. The file account takes the service name as an
// extra first argument, unlike the two CURL-based ones.
std::shared_ptr<DataSourceAccount> DataSourceServiceFile::createAccount(
    const std::u16string& name, const std::u16string& identifier, const std::u16string& key) {
  auto account = makeAccount<DataSourceAccountFile>(
      std::u16string(DataSourceServiceManager::kFileServiceName), name, identifier, key);
  if (account == nullptr) return nullptr;
  return add(name, account);
}

DataSourceServiceAzureCURL::DataSourceServiceAzureCURL(const std::u16string& name)
    : DataSourceService(name) {}

std::shared_ptr<DataSourceAccount> DataSourceServiceAzureCURL::createAccount(
    const std::u16string& name, const std::u16string& identifier, const std::u16string& key) {
  auto account = makeAccount<DataSourceAccountAzureCURL>(name, identifier, key);
  if (account == nullptr) return nullptr;
  return add(name, account);
}

DataSourceServiceCURL::DataSourceServiceCURL(const std::u16string& name)
    : DataSourceService(name) {}

std::shared_ptr<DataSourceAccount> DataSourceServiceCURL::createAccount(
    const std::u16string& name, const std::u16string& identifier, const std::u16string& key) {
  auto account = makeAccount<DataSourceAccountCURL>(name, identifier, key);
  if (account == nullptr) return nullptr;
  return add(name, account);
}

// ---- DataSourceServiceManager

DataSourceServiceManager::DataSourceServiceManager() { initializeServices(); }

std::shared_ptr<DataSourceService> DataSourceServiceManager::getService(
    const std::u16string& name) {
  return get(name);
}

// Registers the built-in services that are not there yet, so it can run again after the
// constructor's call. On failure it stops at once and leaves the earlier ones registered: if the
// second allocation fails, the file service stays.
DataSourceStatus DataSourceServiceManager::initializeServices() {
  struct Builtin {
    const char16_t* name;
    DataSourceStatus createFailure;
  };
  // Both cloud services share one failure status, so the result does not tell which of them
  // failed.
  const Builtin builtins[] = {
      {kFileServiceName, DataSourceStatus::Status_Error_File_Service_Create},
      {kAzureServiceName, DataSourceStatus::Status_Error_Cloud_Service_Create},
      {kCurlServiceName, DataSourceStatus::Status_Error_Cloud_Service_Create},
  };
  for (const Builtin& builtin : builtins) {
    const std::u16string name(builtin.name);
    if (getService(name) != nullptr) continue;
    std::shared_ptr<DataSourceService> service;
    try {
      if (name == kFileServiceName) {
        service = std::make_shared<DataSourceServiceFile>(name);
      } else if (name == kAzureServiceName) {
        service = std::make_shared<DataSourceServiceAzureCURL>(name);
      } else {
        service = std::make_shared<DataSourceServiceCURL>(name);
      }
    } catch (const std::bad_alloc&) {
      return builtin.createFailure;
    }
    const DataSourceStatus status = addService(service);
    if (!status.isOK()) return status;
  }
  return DataSourceStatus::Status_OK;
}

// A name already taken gets its own status, Status_Error_Service_Exists; a null service or a
// failed add gives the general error.
DataSourceStatus DataSourceServiceManager::addService(std::shared_ptr<DataSourceService> service) {
  if (service == nullptr) return DataSourceStatus::Status_Error;
  if (getService(service->getServiceName()) != nullptr) {
    return DataSourceStatus::Status_Error_Service_Exists;
  }
  if (add(service->getServiceName(), service) == nullptr) return DataSourceStatus::Status_Error;
  return DataSourceStatus::Status_OK;
}

std::shared_ptr<DataSourceAccount> DataSourceServiceManager::findAccount(
    const std::u16string& accountName) {
  std::shared_ptr<DataSourceAccount> found;
  // Returning false ends the walk, so the first service that knows the name wins.
  forEach([&](std::shared_ptr<DataSourceService> service) {
    found = service->get(accountName);
    return found == nullptr;
  });
  return found;
}

// ---- DataSourceManager

namespace {

// Built when the library is loaded.
[[maybe_unused]] DataSourceManager& g_builtAtLoad = DataSourceManager::Get();

}  // namespace

DataSourceManager::DataSourceManager() = default;

DataSourceManager::~DataSourceManager() = default;

// The local static is built once, on the first call, even when threads race for it.
DataSourceManager& DataSourceManager::Get() {
  static DataSourceManager manager;
  return manager;
}

bool DataSourceManager::Initialize() { return Get().initializeServices().isOK(); }

// Services are destroyed before the CURL pool is emptied. A handle still lent at that point is
// retired and cleaned up when it comes back.
void DataSourceManager::Shutdown() {
  Get().destroyAll();
  shutdownCURLHandles();
  CacheWriter::release();
}

// The qualified name is needed: an unqualified call would recurse into this method.
bool DataSourceManager::destroyAll() { return Manager<DataSourceService>::destroyAll(); }

// A source found by name takes over the given session, and the account's prefix if there is an
// account. With a null account an unknown name yields null, since nothing can build the source.
std::shared_ptr<DataSource> DataSourceManager::getOrCreateDataSource(
    const std::u16string& name, std::shared_ptr<DataSourceAccount> account,
    const DataSourceSession& session) {
  // Changed under the map's lock: a destroy walking the map on another thread reads sessions.
  const DataSourceURL prefix = account != nullptr ? account->getPrefixPath() : DataSourceURL();
  auto existing = dataSources().getAndUpdate(name, [&](DataSource& found) {
    found.setSession(session);
    if (account != nullptr) found.setPrefixPath(prefix);
  });
  if (existing != nullptr) return existing;
  return createDataSource(name, std::move(account), session);
}

std::shared_ptr<DataSource> DataSourceManager::createDataSource(
    const std::u16string& name, std::shared_ptr<DataSourceAccount> account,
    const DataSourceSession& session) {
  if (account == nullptr) return nullptr;
  auto dataSource = account->makeDataSource(account, session);
  if (dataSource == nullptr) return nullptr;
  // Name and cache setting are in place before add makes the source visible to other threads.
  dataSource->setName(name);
  dataSource->setCacheEnabled(account->getCachingEnabled());
  if (dataSources().add(name, dataSource) == nullptr) {
    // The source never got into the map, so its account has to dispose of it here.
    account->destroyDataSource(dataSource);
    return nullptr;
  }
  return dataSource;
}

std::shared_ptr<DataSource> DataSourceManager::getOrCreateThreadDataSource(
    std::shared_ptr<DataSourceAccount> account, const DataSourceSession& session) {
  if (account == nullptr) return nullptr;
  return account->getOrCreateThreadDataSource(session);
}

// Recurses into the cache source first; null ends the recursion with OK. A failure to destroy the
// source itself outranks the cache's status.
DataSourceStatus DataSourceManager::destroyDataSource(std::shared_ptr<DataSource> dataSource) {
  if (dataSource == nullptr) return DataSourceStatus::Status_OK;
  const DataSourceStatus cacheStatus = destroyDataSource(dataSource->getCacheDataSource());
  if (!dataSources().destroy(dataSource)) return DataSourceStatus::Status_Error;
  return cacheStatus;
}

DataSourceStatus DataSourceManager::destroyDataSourcesWhere(
    const std::function<bool(const std::shared_ptr<DataSource>&)>& match) {
  // Destroying a source changes the map being walked, so each walk stops after one match and a new
  // one starts. Three matches take four walks, the last finding nothing, as long as forEach
  // reports true.
  for (;;) {
    bool destroyed = false;
    const bool walked = dataSources().forEach([&](std::shared_ptr<DataSource> dataSource) {
      if (!match(dataSource)) return true;
      destroyDataSource(dataSource);
      destroyed = true;
      return false;
    });
    if (!walked || !destroyed) break;
  }
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceManager::destroyDataSources(DataSourceAccount& account) {
  return destroyDataSourcesWhere([&account](const std::shared_ptr<DataSource>& dataSource) {
    // Matches by the account's address, not its name, so accounts with equal names in different
    // services are kept apart.
    return dataSource->getAccount().get() == &account;
  });
}

// Compares sessions by value. Since getOrCreateDataSource replaces the session, a shared source
// belongs to the session that asked for it last.
DataSourceStatus DataSourceManager::destroyDataSources(const DataSourceSession& session) {
  return destroyDataSourcesWhere([&session](const std::shared_ptr<DataSource>& dataSource) {
    return dataSource->getSession() == session;
  });
}
